// tolmare-ipc-relay: does the message service's gRPC work for a forked child
// of a process that used it (see ipc_relay.h). Its standard input is a
// socket to that child.

#include "ipc_relay.h"

int main() { return qvsync::detail::serveIpcRelay(0); }
