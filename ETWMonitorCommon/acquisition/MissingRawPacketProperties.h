#pragma once
// Thrown by a packet handler when an attribute it requires is absent (or, for values read
// in place, of the wrong length). The dispatcher catches it, logs it and drops the packet.
// The text names each attribute and its number: "ATT_PROCESS_PID(0x00000100)", several
// joined by ", ". It is formatted once; copies carry the same text.

#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "libwardhook/tutils/RawPacketFormat.h"

class MissingRawPacketProperties : public std::runtime_error {
public:
    explicit MissingRawPacketProperties(const std::vector<hv::PacketAttribs>& attributes);
    MissingRawPacketProperties(std::initializer_list<hv::PacketAttribs> attributes)
        : MissingRawPacketProperties(std::vector<hv::PacketAttribs>(attributes)) {}
};
