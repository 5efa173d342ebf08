/*
 * Turns a packet's hash attributes into a file identity, with three answers to missing hashes:
 * accept whatever is there, throw, or make an identity up from a name. The optional reading is the
 * base of the other two. Making one up takes two steps: a shared helper reads, logs and raises
 * `fakeHash`, then the public overload fills in the identity, so the two overloads differ only in
 * where a made-up identity comes from.
 */
#include "ETWMonitorCommon/acquisition/ModuleHashesReading.h"

#include <array>

UniqueModuleIdentifier readOptionalModuleIdentifier(const RawPacketReader& reader,
                                                    hv::PacketAttribs sha1Attribute,
                                                    hv::PacketAttribs sha256Attribute) {
    UniqueModuleIdentifier id;
    // Holds no value until the read succeeds; the && below keeps it from being used when the
    // attribute is absent or refused.
    std::array<std::uint8_t, 20> sha1;
    if (const auto attribute = reader.find(sha1Attribute);
        attribute && readRawPacketSha1(*attribute, sha1)) {
        id.sha1() = Sha1Hash(StaticBufferHash<20>(sha1));
    }
    std::array<std::uint8_t, 32> sha256;
    if (const auto attribute = reader.find(sha256Attribute);
        attribute && readRawPacketSha256(*attribute, sha256)) {
        id.sha256() = Sha256Hash(StaticBufferHash<32>(sha256));
    }
    return id;
}

UniqueModuleIdentifier readModuleIdentifier(const RawPacketReader& reader) {
    UniqueModuleIdentifier id =
        readOptionalModuleIdentifier(reader, hv::ATT_MODULE_HASH_SHA1, hv::ATT_MODULE_HASH_SHA256);
    if (!id.isValid()) {
        throw MissingRawPacketProperties({hv::ATT_MODULE_HASH_SHA1, hv::ATT_MODULE_HASH_SHA256});
    }
    return id;
}

namespace {

// The packet's hashes, or nothing when neither is usable, with the Debug lines of a file
// whose identity is to be made up.
ModuleHashes readPacketModuleHashes(IReporting* reporting, const RawPacketReader& reader,
                                    std::uint32_t eventType, std::wstring_view name,
                                    std::wstring_view pathText) {
    ModuleHashes hashes;
    hashes.id =
        readOptionalModuleIdentifier(reader, hv::ATT_MODULE_HASH_SHA1, hv::ATT_MODULE_HASH_SHA256);
    // One usable hash is enough to end here, before either Debug line is written and with
    // `fakeHash` untouched.
    if (hashes.id.isValid()) {
        return hashes;
    }

    if (const auto attribute = reader.find(hv::ATT_IS_IN_PERFORMANCE_EXCLUDED_PATH)) {
        bool excluded = false;
        // An attribute that cannot be read as a flag counts as not excluded.
        hashes.performanceExcluded = readRawPacketFlag(*attribute, excluded) && excluded;
    }
    if (hashes.performanceExcluded) {
        logFormatted(reporting, ReportingLevelDebug,
                     "RawPacketsParser: Forcing fake hash for file in performance excluded "
                     "directory. {}",
                     pathText);
    }
    logFormatted(reporting, ReportingLevelDebug, "Missing SHA1/SHA256 property for {} on {}", name,
                 rawPacketEventName(eventType));
    // `id` still holds no usable hash here; the caller must replace it when it sees this flag.
    hashes.fakeHash = true;
    return hashes;
}

}  // namespace

ModuleHashes readModuleHashes(IReporting* reporting, const RawPacketReader& reader,
                              std::uint32_t eventType, std::wstring_view name,
                              std::wstring_view pathText) {
    ModuleHashes hashes = readPacketModuleHashes(reporting, reader, eventType, name, pathText);
    if (hashes.fakeHash) {
        hashes.id = makeFakeModuleIdentifier(name);
    }
    return hashes;
}

ModuleHashes readModuleHashes(IReporting* reporting, const RawPacketReader& reader,
                              std::uint32_t eventType, std::wstring_view name,
                              std::wstring_view pathText,
                              std::optional<UniqueModuleIdentifier>& keptIdentity) {
    ModuleHashes hashes = readPacketModuleHashes(reporting, reader, eventType, name, pathText);
    if (hashes.fakeHash) {
        // Made on the first call that needs it and reused from then on, when `name` no longer
        // matters. One optional must therefore serve one file only, or two files would share an
        // identity.
        if (!keptIdentity) {
            keptIdentity = makeFakeModuleIdentifier(name);
        }
        hashes.id = *keptIdentity;
    }
    return hashes;
}
