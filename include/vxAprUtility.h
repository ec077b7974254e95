// Static helpers of the agent: local-time texts, a tokeniser, directory
// making and the build-file reader.
#ifndef TRESSEL_VXAPRUTILITY_H
#define TRESSEL_VXAPRUTILITY_H

#include <ctime>
#include <string>

class vxAprUtility {
public:
    // Current local time as YYYYMMDDHHMMSS in one static buffer that each
    // call overwrites ("Error" when the local time cannot be had). Meant for
    // the loading thread only.
    static char* vxlb_get_cur_date_time();
    // Current local time as "MM/DD/YY hh:mm:ss" in the caller's buffer, cut
    // to len bytes; safe for concurrent callers.
    static char* get_cur_date_time_r(char* cur_date_time, int len);
    // The two texts above for a given broken-down time (null gives "Error").
    static char* format_date_time(const struct tm* t, char* out, int len);
    static char* format_date_time_r(const struct tm* t, char* out, int len);

    static int vxlb_get_tokens_with_multi_delimiter(char* buf, char** fields, const char* token,
                                                    int max_flds);
    // Makes every directory of a path but its last component (the last too
    // when the path ends with "/"). 1 done, 0 failed.
    static int mkdir_ex(const char* path);
    // Reads <home>/etc/version into value; false (value unchanged) when the
    // file cannot be read.
    static bool setVxBuild(std::string& value, const char* vxHomePath);
};

#endif
