#pragma once
// The system's list of interface addresses (getifaddrs), behind one seam so that a test can
// put a list of its own in its place. Hardware addresses come as macOS gives them, as link
// entries (AF_LINK, sockaddr_dl of platform/net/if_dl.h, with the link type of
// platform/net/if_types.h), made from the packet-socket entries that Linux lists.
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
