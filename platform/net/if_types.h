#pragma once
// The link types of a link-level socket address (sockaddr_dl's sdl_type), with macOS's numbers,
// as far as the interface-address stand-in tells them apart.

#define IFT_OTHER 0x1
#define IFT_ETHER 0x6
#define IFT_LOOP 0x18
#define IFT_IEEE1394 0x90
