"""Prepares and retires the private wine prefix of one test run.

  winefixture.py prepare   stops a server left from an earlier run, makes the
                           prefix with `wineboot -i` (or boots the one an earlier
                           run made with the same wine, which takes a fraction of
                           the time) and leaves a persistent wine server running,
                           so each program starts quickly
  winefixture.py cleanup   stops that server and every wine process of the prefix

Wine's own output goes to wine.log beside the prefix, never to the tests.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wineharness as wh  # noqa: E402


def wine_tool(log, args, timeout, check=True):
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                          env=wh.wine_env(), timeout=timeout, check=check).returncode


def stop_server(log):
    """Stops the prefix's wine server and its processes, if one runs."""
    if not os.path.isdir(wh.PREFIX) or not os.access(wh.WINESERVER, os.X_OK):
        return
    if wine_tool(log, [wh.WINESERVER, "-k"], 60, check=False) == 0:
        wine_tool(log, [wh.WINESERVER, "-w"], 60, check=False)


def wine_version():
    return subprocess.run([wh.WINE, "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                          env=wh.wine_env(), timeout=60).stdout.strip()


def prepare():
    for tool in (wh.WINE, wh.WINESERVER):
        if not os.access(tool, os.X_OK):
            sys.exit("%s not found: install the Debian packages wine and wine64 "
                     "(scripts/setup.sh does)" % tool)
    os.makedirs(wh.WINE_DIR, exist_ok=True)
    # Written once `wineboot -i` has made the whole prefix: a prefix without
    # it (an interrupted run) or made by another wine is made anew.
    made_by = os.path.join(wh.WINE_DIR, "prefix-made-by")
    version = wine_version()
    with open(os.path.join(wh.WINE_DIR, "wine.log"), "wb") as log:
        stop_server(log)
        try:
            with open(made_by, "rb") as f:
                reuse = f.read() == version and version != b""
        except OSError:
            reuse = False
        if not reuse:
            if os.path.exists(made_by):
                os.unlink(made_by)
            shutil.rmtree(wh.PREFIX, ignore_errors=True)
            shutil.rmtree(wh.HOME, ignore_errors=True)
            os.makedirs(wh.PREFIX)
            os.makedirs(wh.HOME)
        # The persistent server keeps the prefix's services up between the
        # tests' runs, so each program starts in a fraction of a second.
        wine_tool(log, [wh.WINESERVER, "-p"], 60)
        wine_tool(log, [wh.WINE, "wineboot"] + ([] if reuse else ["-i"]), 300)
    if not os.path.isdir(os.path.join(wh.PREFIX, "drive_c", "windows", "system32")):
        sys.exit("wineboot did not make the prefix; see %s" % os.path.join(wh.WINE_DIR, "wine.log"))
    if not reuse:
        with open(made_by, "wb") as f:
            f.write(version)
    print("wine prefix %s:" % ("booted" if reuse else "made"), wh.PREFIX)


def cleanup():
    os.makedirs(wh.WINE_DIR, exist_ok=True)
    with open(os.path.join(wh.WINE_DIR, "wine.log"), "ab") as log:
        stop_server(log)
    print("wine server stopped")


if __name__ == "__main__":
    {"prepare": prepare, "cleanup": cleanup}[sys.argv[1]]()
