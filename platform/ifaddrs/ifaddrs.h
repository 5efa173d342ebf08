#pragma once
// The system's list of interface addresses (getifaddrs), behind one seam so that a test can
// put a list of its own in its place. On Linux a hardware address comes as a packet-socket
// entry (AF_PACKET, sockaddr_ll with its hardware type), where BSD systems give a link entry.
//
// A list from getInterfaceAddresses is freed with freeInterfaceAddresses, whichever source
// it came from. Any thread may call.

#include <ifaddrs.h>

namespace platform {

// 0 with the list in `list` (null when the system has no addresses), or -1 with errno set.
int getInterfaceAddresses(struct ifaddrs** list);
// Frees a list of getInterfaceAddresses; null is ignored.
void freeInterfaceAddresses(struct ifaddrs* list);

}  // namespace platform
