// tcpstatewatch: per-state TCP connection counts and queue sums, one data line
// per instance at every interval, until the running test's marker file is gone.
#include "tcpstatewatch_core.h"

int main(int argc, char** argv) { return tcpstatewatch::run(argc, argv); }
