/*
 * Builds the exception's text once, during construction, by joining the attributes in the order
 * given; an empty list gives an empty text.
 */
#include "ETWMonitorCommon/acquisition/MissingRawPacketProperties.h"

#include <string>

#include <fmt/format.h>

namespace {

std::string describe(const std::vector<hv::PacketAttribs>& attributes) {
    std::string text;
    for (const hv::PacketAttribs id : attributes) {
        // Written before each entry except the first, so no separator trails.
        if (!text.empty()) {
            text += ", ";
        }
        text += fmt::format("{}(0x{:08x})", hv::rawPacketAttributeName(id),
                            hv::rawPacketAttributeNumber(id));
    }
    return text;
}

}  // namespace

MissingRawPacketProperties::MissingRawPacketProperties(
    const std::vector<hv::PacketAttribs>& attributes)
    : std::runtime_error(describe(attributes)) {}
