// portpresence: at every interval, whether each configured ip:port (or every
// local port) has a listening TCP socket.
#include "portpresence_core.h"

int main(int argc, char** argv) { return portpresence::run(argc, argv); }
