#pragma once
// Link-level socket addresses (AF_LINK), as BSD systems give an interface's hardware address in
// the list of interface addresses: the interface's name, then the address, in one data field.
// Linux has no such family; the interface-address stand-in (platform/ifaddrs) makes these
// from the system's packet-socket entries.
//
// The record is laid over this system's socket address (its 16-bit family first), not byte
// for byte as macOS lays it out; sdl_len, which nothing here reads, is left out.

#include <sys/socket.h>

#include <cstdint>

#ifndef AF_LINK
// macOS's number; Linux gives it to no family that an interface address can have.
#define AF_LINK 18
#endif

struct sockaddr_dl {
    sa_family_t sdl_family;   // AF_LINK
    std::uint16_t sdl_index;  // the interface's index, 0 when not known
    std::uint8_t sdl_type;    // the link's type (net/if_types.h)
    std::uint8_t sdl_nlen;    // bytes of the name at the start of sdl_data
    std::uint8_t sdl_alen;    // bytes of the link-level address after the name
    std::uint8_t sdl_slen;    // bytes of the link-level selector after the address
    char sdl_data[46];
};
static_assert(sizeof(sockaddr_dl) <= sizeof(sockaddr_storage));

// The link-level address of a record: sdl_alen bytes.
#define LLADDR(s) ((char*)((s)->sdl_data + (s)->sdl_nlen))
