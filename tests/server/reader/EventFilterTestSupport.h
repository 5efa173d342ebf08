#pragma once
// A computer-group tree for the event filters' tests: groups and computers with database ids,
// parents owning their children as the server's tree does.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/ISqlStatementsHandler.h"
#include "server/groups/INode.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"

namespace reader_test {

class GroupTestNode : public INode, public std::enable_shared_from_this<GroupTestNode> {
public:
    GroupTestNode(int id, bool group) : id_(id), group_(group) { info_.name = std::to_wstring(id); }
    // Adds `child` below this node and returns it.
    std::shared_ptr<GroupTestNode> add(std::shared_ptr<GroupTestNode> child) {
        child->parent_ = weak_from_this();
        children_[static_cast<std::uint64_t>(child->getId())] = child;
        return child;
    }

    const NodeInfo& getNodeInfo() const override { return info_; }
    int getId() const override { return id_; }
    std::shared_ptr<INode> getParent() const override { return parent_.lock(); }
    Children getChildren() const override { return children_; }
    int getLocationType() const override { return 0; }
    void removeChild(const std::shared_ptr<INode>&) override {}
    std::shared_ptr<INode> getTenantRoot() const override { return nullptr; }
    NodeInfo::Uuid getTenantUuid() const override { return {}; }
    bool isGroup() const override { return group_; }
    bool isTenantLocation() const override { return false; }

private:
    NodeInfo info_;
    int id_;
    bool group_;
    std::weak_ptr<INode> parent_;
    Children children_;
};

// Short statement texts that show each argument between bars, for the recording connection.
class StandInStatements : public ISqlStatementsHandler {
public:
    StandInStatements() {
        set(ESqlStatement::LIMIT, "LIMIT {}, {}");
        set(ESqlStatement::TEMP_TABLE, "tmp_{}");
        set(ESqlStatement::CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS, "CREATE {} ({})");
        set(ESqlStatement::TRUNCATE_TABLE, "EMPTY {}");
        set(ESqlStatement::INSERT_VALUES, "INSERT {} {}");
        set(ESqlStatement::GET_PROCESS_CHILDREN, "CHILDREN OF {}");
        set(ESqlStatement::SELECT_EVENTS_BASIC_INFO, "ROWS {0}|{1}|{2}|{3}");
        set(ESqlStatement::SELECT_EVENTS_BASIC_INFO_WITH_LIMIT, "ROWS {0}|{1}|{2}|{3}|{4}|{5}");
        set(ESqlStatement::SELECT_EVENTS_COUNT, "COUNT {0}|{1}|{2}|{3}");
        set(ESqlStatement::GET_PROCESSES_DATA, "PROCESSES {}");
        set(ESqlStatement::GET_MODULES_METADATA, "MODULES {}");
        set(ESqlStatement::GET_FILE_RENAME_EVENTS_DATA, "RENAMES {}");
        set(ESqlStatement::GET_ADDITIONAL_MODULE_AND_FLAGS_EVENTS_DATA, "MODULE EVENTS {}");
        set(ESqlStatement::GET_USER_INFO_EVENTS_DATA, "USERS {}");
        set(ESqlStatement::GET_REGISTRY_EVENTS_DATA, "REGISTRY {}");
        set(ESqlStatement::GET_WMI_QUERY_EVENTS_DATA, "WMI QUERIES {}");
        set(ESqlStatement::GET_ADDITIONAL_MODULE_FILE_DIR_EVENTS_DATA, "MODULE FILES {}");
        set(ESqlStatement::GET_DNS_EVENTS_DATA, "DNS ?");
        set(ESqlStatement::GET_AMSI_SCRIPT, "AMSI ?");
        set(ESqlStatement::GET_WMI_PERSISTENCE_EVENTS_DATA, "WMI PERSISTENCE ?");
        set(ESqlStatement::GET_WMI_EXECUTION_EVENTS_DATA, "WMI EXECUTION ?");
        set(ESqlStatement::GET_TCP_PROTOCOL_IDENTIFIED_EVENTS_DATA, "PROTOCOL ?");
        set(ESqlStatement::GET_PROCESS_ACCESS, "ACCESS ?");
        set(ESqlStatement::GET_WIN_SERVICES_ACTIVITY_EVENTS_DATA, "SERVICE ?");
        set(ESqlStatement::GET_WIN_SCHEDULED_TASK_EVENTS_DATA, "TASK ?");
        set(ESqlStatement::GET_BITS_JOB_ADD_FILE_EVENTS_DATA, "BITS ?");
        set(ESqlStatement::GET_VOLUME_SHADOW_COPY_DELETE_EVENTS_DATA, "SHADOW COPY ?");
        set(ESqlStatement::GET_USB_MOUNT_EVENT, "USB ?");
        set(ESqlStatement::GET_USB_INTERFACES_DETAILS, "USB INTERFACES ?");
    }
    const SqlStatement& getStatement(ESqlStatement id) const override { return texts_.at(id); }
    EDbmsType getDbmsType() const override { return EDbmsType::MySql; }
    void set(ESqlStatement id, std::string text) { texts_[id] = SqlStatement{id, std::move(text)}; }

private:
    std::map<ESqlStatement, SqlStatement> texts_;
};

inline std::shared_ptr<GroupTestNode> makeGroup(int id) {
    return std::make_shared<GroupTestNode>(id, true);
}
inline std::shared_ptr<GroupTestNode> makeComputer(int id) {
    return std::make_shared<GroupTestNode>(id, false);
}

}  // namespace reader_test
