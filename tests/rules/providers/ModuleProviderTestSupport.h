#pragma once
// Events on modules for the module, reputation and enterprise providers' tests (a module
// load names the module itself, so a test chooses the identity each event carries), and
// computer-group nodes with database ids, as the server's are.

#include <memory>
#include <string>
#include <utility>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/groups/INode.h"
#include "support/ProcessTestSupport.h"

namespace rules_test {

// A node of a computer-group tree with a database id, as the server's groups have.
class GroupTreeNode : public INode {
public:
    GroupTreeNode(std::wstring name, int id, std::shared_ptr<INode> parent,
                  NodeInfo::Uuid uuid = {})
        : id_(id), parent_(std::move(parent)) {
        info_.name = std::move(name);
        info_.uuid = uuid;
    }
    const NodeInfo& getNodeInfo() const override { return info_; }
    int getId() const override { return id_; }
    std::shared_ptr<INode> getParent() const override { return parent_; }
    Children getChildren() const override { return {}; }
    int getLocationType() const override { return 0; }
    void removeChild(const std::shared_ptr<INode>&) override {}
    std::shared_ptr<INode> getTenantRoot() const override { return nullptr; }
    NodeInfo::Uuid getTenantUuid() const override { return {}; }
    bool isGroup() const override { return true; }
    bool isTenantLocation() const override { return false; }

private:
    NodeInfo info_;
    int id_;
    std::shared_ptr<INode> parent_;
};

// The SHA-1 of 40 times `digit` (when `withSha1`) and the SHA-256 of 64 times `digit` (when
// `withSha256`).
inline UniqueModuleIdentifier moduleIdentity(char digit, bool withSha1 = true,
                                             bool withSha256 = false) {
    UniqueModuleIdentifier id;
    if (withSha1) {
        const std::string hex(40, digit);
        id = UniqueModuleIdentifier::fromHexText(hex.c_str(), hex.size());
    }
    if (withSha256) {
        const std::string hex(64, digit);
        id.sha256() = UniqueModuleIdentifier::fromHexText(hex.c_str(), hex.size()).sha256();
    }
    return id;
}

inline std::unique_ptr<DllLoadEvent> moduleLoad(const UniqueModuleIdentifier& id,
                                                bool substituteHash = false) {
    auto event = event_samples::makeSample<DllLoadEvent>(test_support::makeProcess(20),
                                                         event_samples::kTime);
    event->umid = id;
    event->fakeHash = substituteHash;
    return event;
}

}  // namespace rules_test
