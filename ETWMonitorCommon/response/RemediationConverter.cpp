#include "ETWMonitorCommon/response/RemediationConverter.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/ControllableConsumerFromVisitor.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ecs_management/events_storage/IRewindableStorage.h"
#include "ipc/Halvik.pb.h"

namespace {

using RemediationAction = GetRemediationActionsResponse::RemediationAction;
using RemediationHash = GetRemediationActionsResponse::Hash;
using RemediationModuleMetadata = GetRemediationActionsResponse::ModuleMetadata;

std::string remediationHexText(const UniqueModuleIdentifier::Bytes& bytes) {
    return utils::toHex(bytes.first, bytes.second, false, 0);
}

class RemediationConverter : public ControllableConsumerFromVisitor<RemediationConverter>,
                             public ConstVisitor {
public:
    RemediationConverter(events_storage::IRewindableStorage* store,
                         ConfigurationManager* configuration, IModuleInfoCache* moduleInfoCache)
        : ControllableConsumerFromVisitor(configuration, L"RemediationStorage.Enabled"),
          store_(store),
          moduleInfoCache_(moduleInfoCache) {}

    bool visitBlockProcessExecutableEvent(const BlockProcessExecutableEvent* event) override {
        std::vector<UniqueModuleIdentifier> modules;
        if (event->process) {
            modules.push_back(event->process->umid);
        }
        storeAction(*event, modules, event->shouldClean);
        return true;
    }

    bool visitBlockModuleEvent(const BlockModuleEvent* event) override {
        storeAction(*event, {event->umid}, event->shouldClean);
        return true;
    }

    bool visitBlockProcessSuspiciousModulesEvent(
        const BlockProcessSuspiciousModulesEvent* event) override {
        storeAction(*event, event->suspiciousModules, event->shouldClean);
        return true;
    }

private:
    std::optional<RemediationHash> hashFromIdentifier(const RuleActionEvent& event,
                                                      const UniqueModuleIdentifier& id) const {
        if (!id.sha1().isValid() && !id.sha256().isValid()) {
            return std::nullopt;
        }
        RemediationHash hash;
        if (id.sha1().isValid()) {
            hash.set_sha1(remediationHexText(id.sha1Bytes()));
        }
        if (id.sha256().isValid()) {
            hash.set_sha256(remediationHexText(id.sha256Bytes()));
        }
        if (event.process) {
            *hash.mutable_metadata() = moduleMetadataFor(event, id);
        }
        return hash;
    }

    RemediationModuleMetadata moduleMetadataFor(const RuleActionEvent& event,
                                                const UniqueModuleIdentifier& id) const {
        RemediationModuleMetadata metadata;
        metadata.set_name(utils::wideToUtf8(event.process->imageFileName()));
        if (event.description) {
            metadata.set_blocked_by(utils::wideToUtf8(event.description->name));
        }
        cloudutils::CloudData cloud;
        if (moduleInfoCache_->getCloudData(id, &cloud)) {
            if (const auto popularity = cloud.hvPopularity()) {
                metadata.set_popularity(*popularity);
            }
            if (const auto reputation = cloud.hvReputation()) {
                metadata.set_reputation(*reputation);
            }
        }
        ModuleMetadata known(id);
        if (moduleInfoCache_->getModuleMetadata(id, &known)) {
            if (const auto* pe = boost::get<PEMetadata>(&known.moduleTypeMetaData);
                pe != nullptr && pe->fileVersionInfo.fileDescription) {
                metadata.set_file_description(
                    utils::wideToUtf8(*pe->fileVersionInfo.fileDescription));
            }
            if (known.processSignType) {
                metadata.set_signature_type(static_cast<std::int32_t>(*known.processSignType));
            }
            if (known.processSignerName) {
                metadata.set_signer_name(utils::wideToUtf8(*known.processSignerName));
            }
        }
        return metadata;
    }

    void storeAction(const RuleActionEvent& event, const std::vector<UniqueModuleIdentifier>& ids,
                     bool shouldClean) {
        RemediationAction action;
        action.set_uuid(boost::uuids::to_string(event.actionUuid));
        if (event.description) {
            action.mutable_triggering_rule()->set_uuid(
                boost::uuids::to_string(event.description->guid));
        }
        auto* block = action.mutable_block_hashes();
        for (const auto& id : ids) {
            if (auto hash = hashFromIdentifier(event, id)) {
                *block->add_hashes() = std::move(*hash);
            }
        }
        block->set_should_clean(shouldClean);
        // The store logs its own failures, among them a record too large to keep.
        store_->append({action.SerializeAsString()});
    }

    events_storage::IRewindableStorage* store_;
    IModuleInfoCache* moduleInfoCache_;
};

}  // namespace

std::unique_ptr<IControllableConsumer> createRemediationConverter(
    events_storage::IRewindableStorage* store, ConfigurationManager* configuration,
    IModuleInfoCache* moduleInfoCache) {
    return std::make_unique<RemediationConverter>(store, configuration, moduleInfoCache);
}
