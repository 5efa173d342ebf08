#pragma once
// Pieces of reading the endpoint product's module metadata replies that are worth testing
// on their own (RawPacketsParser::EventHandlerContext::readModuleMetadata reads the whole
// reply). Stateless; any thread.

#include <cstddef>
#include <set>
#include <string>

#include "ETWMonitorCommon/acquisition/RawPacketReading.h"

// The signer's common name from a certificate subject text: after the first "CN=", up to the
// next comma, or a double-quoted value with both quotes; the whole text when there is no
// "CN=" value. At most 255 characters.
std::wstring signerNameFromCertificate(const std::wstring& text);

// Inserts the narrow text of every attribute `id` of the packet into `texts`, stopping after
// the value that follows `limit` earlier ones (so at most limit + 1 are taken, duplicates
// counted). True when at least one was read.
bool readRawPacketTextSet(const CRawPacket& packet, hv::PacketAttribs id,
                          std::set<std::string>& texts, std::size_t limit);
