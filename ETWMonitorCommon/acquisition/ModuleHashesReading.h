#pragma once
// The identity of the file a module, process-image, driver, service or exploit packet
// names. Packets carry the file's SHA-1 and SHA-256 when the library could hash it; when
// neither is usable the identity is made up from a name (makeFakeModuleIdentifier), so
// the handlers always have something to key the file by. Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/acquisition/RawPacketReading.h"
#include "ETWMonitorCommon/acquisition/process/ModuleHashes.h"

// A hash counts only at its exact size (20 bytes SHA-1, 32 bytes SHA-256); either one
// alone is enough. Otherwise the identity is made up from `name`, with a Debug line that
// names the packet's event (`eventType`); `pathText` only appears in the extra Debug line
// for a file the library left unhashed because it lies in a performance-excluded folder.
// `reporting` is borrowed.
ModuleHashes readModuleHashes(IReporting* reporting, const RawPacketReader& reader,
                              std::uint32_t eventType, std::wstring_view name,
                              std::wstring_view pathText);
// The same, with the made-up identity taken from `keptIdentity` when it holds one, and kept
// there when it is made: for a caller that keeps it beside the reading `name` came from.
ModuleHashes readModuleHashes(IReporting* reporting, const RawPacketReader& reader,
                              std::uint32_t eventType, std::wstring_view name,
                              std::wstring_view pathText,
                              std::optional<UniqueModuleIdentifier>& keptIdentity);

// The parts present at their exact sizes; neither is required.
UniqueModuleIdentifier readOptionalModuleIdentifier(const RawPacketReader& reader,
                                                    hv::PacketAttribs sha1Attribute,
                                                    hv::PacketAttribs sha256Attribute);
// ATT_MODULE_HASH_SHA1 and ATT_MODULE_HASH_SHA256 as above; throws MissingRawPacketProperties
// naming both when neither is usable.
UniqueModuleIdentifier readModuleIdentifier(const RawPacketReader& reader);
