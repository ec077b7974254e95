#include "vxAprLog.h"

std::atomic<int> vxAprLog::trace_level{1};
std::string vxAprLog::vxbuild = "1.0";
vxAprLog* vxAprLog::aprInst = nullptr;

vxAprLog::vxAprLog() : trace_log_key(nullptr), pool(nullptr) {}
vxAprLog::~vxAprLog() {}
vxAprLog* vxAprLog::getInstance() {
    static vxAprLog* inst = new vxAprLog();
    aprInst = inst;
    return inst;
}
MTTraceLogKey* vxAprLog::getTraceKey() { return trace_log_key; }
void vxAprLog::setPool(apr_pool_t* p) { pool = p; }
void vxAprLog::setLevel(int level) { trace_level = level; }
int vxAprLog::getLevel() { return trace_level; }
void vxAprLog::vxlb_mt_trace_log(const char*, long long, const char*, const char*, const char*,
                                 int, const char*, const char*, ...) {}
