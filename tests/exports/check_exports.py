"""Checks the defined dynamic symbols of libtressel.so (nm -D --defined-only).

Usage: check_exports.py path/to/libtressel.so
"""
import subprocess
import sys

NATIVE_PREFIX = "Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_"
NATIVES = [
    "startMutexLockProfilingSession", "startMutexLockSummarySession",
    "startMutexLockDetailSession", "stopMutexLockSummarySession",
    "stopMutexLockDetailSession", "stopMutexLockProfilingSession",
    "startMemoryLeaksProfileSession", "stopMemoryLeaksProfileSession",
    "setObjectTag", "forceGarbageCollection", "enableCaptureVariableinException",
    "getExtendedMatricesFromNative",
]
# Socket statistics library: functions and variables under plain C names.
SOCKET_FUNCTIONS = [
    "gettcpdata", "get_tcp_data", "InitializeFilter", "isDNSHostName", "hostname_to_ip",
    "ignorelastdigit", "parse_rtattr", "parse_rtattr_flags", "format_host", "rt_addr_n2a",
    "dnet_ntop", "dnet_pton", "ipx_ntop",
    "get_integer", "get_unsigned", "get_u32", "get_u16", "get_s32", "mask2bits",
    "get_addr_1", "get_prefix_1", "inet_addr_match", "incomplete_command", "__get_user_hz",
    "rtnl_open_byproto", "rtnl_open", "rtnl_close", "rtnl_wilddump_req_filter",
    "rtnl_wilddump_request", "rtnl_dump_filter_l", "rtnl_dump_filter",
]
SOCKET_VARIABLES = ["default_filter", "rlist", "rcvbuf"]
# The memory profiler's heap-iteration callback is exported under its plain name.
AGENT_FUNCTIONS = ["objectCountingCallback"]


def defined_symbols(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        cols = line.split()
        if len(cols) == 3:
            symbols[cols[2]] = cols[1]
    return symbols


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    symbols = defined_symbols(sys.argv[1])
    want = {"Agent_OnLoad": "T", "Agent_OnUnload": "T"}
    want.update({NATIVE_PREFIX + n: "T" for n in NATIVES})
    want.update({n: "T" for n in SOCKET_FUNCTIONS + AGENT_FUNCTIONS})
    want.update({n: "D" for n in SOCKET_VARIABLES})

    problems = []
    for name in sorted(set(symbols) - set(want)):
        problems.append("exported but not part of the library's surface: %s" % name)
    for name in sorted(set(want) - set(symbols)):
        problems.append("missing from the exports: %s" % name)
    for name in sorted(set(want) & set(symbols)):
        kind = symbols[name]
        if want[name] == "T" and kind != "T":
            problems.append("%s should be a function, nm shows %s" % (name, kind))
        if want[name] == "D" and kind not in ("D", "B"):
            problems.append("%s should be a variable, nm shows %s" % (name, kind))
    for p in problems:
        print(p)
    print("%d symbols checked, %d problems" % (len(want), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
