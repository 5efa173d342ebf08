// Module metadata and cloud reputation as they come back: the endpoint product's metadata
// replies (EVENT_METADATA_MODULE, which may carry cloud data too) and the metadata
// collector's cloud answers (EVENT_METADATA_MODULE_NB_ONLY). Both update the module cache,
// hand on what they learnt, and release the queued packets that waited for it.

#include <string>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/ModuleHashesReading.h"
#include "ETWMonitorCommon/acquisition/PacketDependencies.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"

namespace {

// Brings module metadata and cloud ratings from packets into the module's cached record and sends
// the resulting events. handleNimbraData stores and announces a rating, then releases the packets
// waiting for it; onModuleMetadata merges the metadata, may wait for the rating, and derives the
// whitelist type from it. A packet with both goes through them in that order. Caches are updated
// before waiters are released, so that those find the new data.
constexpr std::size_t kMaxOriginUrlLength = 2048;

std::string metadataHexText(const UniqueModuleIdentifier& id) {
    return id.writeHex(true, false).value_or("<empty>");
}

// The cloud attributes of a packet; nothing unless the rating is present and not 0 and the
// prevalence and age have their sizes.
std::optional<cloudutils::CloudData> readNimbraData(const RawPacketReader& reader) {
    const std::optional<std::uint32_t> reputation =
        readRawPacketDword(reader, hv::ATT_MODULE_NB_REPUTATION);
    if (!reputation || *reputation == 0) {
        return std::nullopt;
    }
    const auto volume = reader.find(hv::ATT_MODULE_NB_VOLUME);
    const std::optional<std::uint32_t> age = readRawPacketDword(reader, hv::ATT_MODULE_NB_AGE);
    if (!volume || volume->length != sizeof(std::uint64_t) || !age) {
        return std::nullopt;
    }
    cloudutils::CloudData data;
    data.age = *age;
    data.reputation = *reputation;
    data.status = cloudutils::CloudDetectionStatus{0};
    std::uint64_t prevalence = 0;
    // The length check above guarantees the eight bytes copied here. Copying, rather than casting
    // the pointer, makes no demand on the alignment of the packet's data.
    std::memcpy(&prevalence, volume->data, sizeof(prevalence));
    data.volume = prevalence;
    return data;
}

}  // namespace

void RawPacketsParser::onModuleMetadataPacket(EventHandlerContext& context) {
    const UniqueModuleIdentifier id = readModuleIdentifier(context.reader);
    // The rating goes first so that onModuleMetadata, which waits for it and looks it up, can
    // already find what this same packet brought.
    handleNimbraData(context, id, false);
    onModuleMetadata(context, id);
}

void RawPacketsParser::onModuleMetadataNimbraOnly(EventHandlerContext& context) {
    const UniqueModuleIdentifier id = readModuleIdentifier(context.reader);
    handleNimbraData(context, id, true);
}

void RawPacketsParser::handleNimbraData(EventHandlerContext& context,
                                        const UniqueModuleIdentifier& id, bool cloudOnly) {
    const std::optional<cloudutils::CloudData> data = readNimbraData(context.reader);
    if (data) {
        std::shared_ptr<const cloudutils::CloudData> stored;
        if (moduleInfoCache_ != nullptr) {
            const SteadyTime start = clock_();
            stored = moduleInfoCache_->updateModuleNimbra(id, *data, packetTimestamp_,
                                                          receiveTimeCount(), true);
            checkBlockingCall("Cloud data update", id, start);
        }
        // The event prefers the record the cache returned. Without a cache, or when it returned
        // nothing, the packet's own values are sent.
        NimbraEvent event(packetTimestamp_, id,
                          std::make_shared<cloudutils::CloudData>(stored ? *stored : *data));
        send(event);
    } else if (!cloudOnly) {
        // A metadata reply without a rating says nothing about the cloud's answer, so waiters stay
        // queued. A cloud-only answer goes on to release them even when it is empty, since they
        // would otherwise keep waiting for a rating this answer did not bring.
        return;
    }
    resolveDependency(event_dependencies::WaitingForNimbra{id});
    logFormatted(log(), ReportingLevelDebug, "Nimbra info for {} {}", metadataHexText(id),
                 data ? "delivered" : "skipped");
}

void RawPacketsParser::onModuleMetadata(EventHandlerContext& context,
                                        const UniqueModuleIdentifier& id) {
    DetectionObject object = readDetectionObjectPath(context, hv::ATT_PROCESS_PATH);
    if (object.path.isEmpty()) {
        logFormatted(log(), ReportingLevelDebug,
                     "Missing path/url/display name property in metadata for {}",
                     metadataHexText(id));
        throw MissingRawPacketProperties({hv::ATT_PROCESS_PATH});
    }
    std::shared_ptr<const ModuleMetadata> merged =
        updateModuleMetadata(id, [&context, &object](ModuleMetadata* cached) {
            bool changed = cached->merge(context.readModuleMetadata());
            // Flags are guessed from the path only if the merge left none, so known flags are not
            // overwritten. If the merge changed nothing but the path yields flags, the result is
            // still true.
            if (!cached->moduleFlags) {
                cached->moduleFlags = moduleFlagsFromPath(object.path);
                changed = changed || cached->moduleFlags.has_value();
            }
            return changed;
        });
    const bool final = hasSufficientModuleMetadata(*merged);
    logFormatted(log(), ReportingLevelDebug, "Metadata for module {} ({}) merged {}",
                 metadataHexText(merged->identifier),
                 utils::wideToUtf8(object.path.toString(false)), final ? "(final)" : "");

    PacketDependencies dependencies(context);
    dependencies.takeNoPlaceInQueue();
    // The merge above is already done, so a packet that has to wait here has left its metadata in
    // the cache. Whitelisting, filtering and events are reached only when commit returns false.
    dependencies.waitForNimbra(id).resolveFinalMetadata(final, id);
    if (dependencies.commit()) {
        return;
    }

    std::optional<cloudutils::CloudData> cloudData;
    if (moduleInfoCache_ != nullptr) {
        const SteadyTime start = clock_();
        if (const auto held = moduleInfoCache_->getModuleNimbra(id, nullptr)) {
            cloudData = *held;
        }
        checkBlockingCall("Cloud data lookup", id, start);
    }
    // A second update, because the whitelist type depends on a rating that may have come after the
    // merge. Its result replaces merged, so the filter and the event below see the derived type;
    // with no rating held, cloudData is empty.
    merged = updateModuleMetadata(id, [&cloudData](ModuleMetadata* cached) {
        return cached->deriveWhitelistType(cloudData);
    });
    // Comes before the filter, so that packets waiting for final metadata are released even when
    // the module itself is filtered out and no event is sent for it.
    if (final) {
        resolveDependency(event_dependencies::WaitingFinalMetadata{merged->identifier});
    }
    if (isFilteredLibrary(*merged, object.path)) {
        if (configuration_.debugModules) {
            logFormatted(
                log(), ReportingLevelDebug, "Module has been filtered out, name: '{}', hash: '{}'",
                utils::wideToUtf8(object.path.fileNameW()), metadataHexText(merged->identifier));
        }
        return;
    }
    if (merged->originParent.isValid()) {
        collectMetadata(merged->originParent, std::nullopt);
    }
    MetadataEvent event(packetTimestamp_, std::make_shared<ModuleMetadata>(*merged),
                        Path(object.path), object.source);
    send(event);
    if (object.source == PathSourceField::SourceUrl) {
        // Shortens only the text for the origin event: a URL of 3000 characters is cut to its
        // first 2048. The metadata event was given the path separately and is not affected.
        if (object.text.size() > kMaxOriginUrlLength) {
            object.text.resize(kMaxOriginUrlLength);
        }
        OriginUrlEvent origin(id, packetTimestamp_, object.text);
        send(origin);
    }
}
