// Static helpers of the agent: local-time texts, a tokeniser, directory
// making and the build-file reader.
#ifndef TRESSEL_VXAPRUTILITY_H
#define TRESSEL_VXAPRUTILITY_H

#include <string>

class vxAprUtility {
public:
    static char* vxlb_get_cur_date_time();
    static char* get_cur_date_time_r(char* cur_date_time, int len);
    static int vxlb_get_tokens_with_multi_delimiter(char* buf, char** fields, const char* token,
                                                    int max_flds);
    static int mkdir_ex(const char* path);
    static bool setVxBuild(std::string& value, const char* vxHomePath);
};

#endif
