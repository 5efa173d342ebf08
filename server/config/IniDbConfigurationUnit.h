#pragma once
// A configuration unit kept in the server database as a flat list of stored values: key the
// setting path ("Section.Key", each character above 127 stored as "*"), value the UTF-8 text.
// Leaves with an empty value are not stored, so the database keeps what it held under such a
// key. Two setting paths whose stored keys are the same would overwrite each other: the
// first one of the tree is stored, the other refused with an Error line.
//
// Every database step makes a data access of its own through the maker the data layer
// supplies (attempt limit 10) and runs one operation; an SQL error is logged and counts as a
// failed step, so none leaves the unit. At sync a Main unit reloads; a Policy unit reads
// the stored values, brings its own changes into them (its values win for the keys it
// changed), installs the result and writes it back; a failed write keeps the changes recorded
// for the next sync. An empty tree is never written. The destructor syncs once more.
//
// Locking as in ConfigurationUnit: database steps run under the save lock only.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ETWMonitorCommon/Utility/ConfigurationUnit.h"

class ISqlStatementsHandler;

namespace da {
class IDataAccess;
}
namespace dbc {
class IConnectionManager;
}

class IniDbConfigurationUnit final : public ConfigurationUnit {
public:
    // Makes one data access (reporting, connection manager, statement lookup, attempt limit).
    using DataAccessMaker = std::function<std::unique_ptr<da::IDataAccess>(
        IReporting*, dbc::IConnectionManager*, ISqlStatementsHandler*, int)>;
    static constexpr int kAttemptLimit = 10;

    // Loads the tree from the database at once; neither pointer is owned.
    IniDbConfigurationUnit(IReporting* reporting, dbc::IConnectionManager* connections,
                           ISqlStatementsHandler* statements, Kind kind,
                           DataAccessMaker makeDataAccess);
    ~IniDbConfigurationUnit() override;

    void reportConfigPath() const override;
    // The database's temporary data folder; empty when the database does not tell.
    std::string getConfigFilePath() const override;
    bool sync() override;

protected:
    bool saveConfigImpl(const PropertyTree& tree) override;
    std::optional<PropertyTree> loadConfigImpl() override;

private:
    // The operation's answer, or none when it raised an SQL error (logged).
    std::optional<bool> runStep(const std::function<bool(da::IDataAccess&)>& operation) const;
    std::optional<std::string> temporaryDirectory() const;
    bool saveWithMerging();
    // The sink of the database steps. importText saves while it holds the tree lock, under
    // which the unit's own sink cannot be read, so the steps use the one taken at the last
    // entry that held no lock.
    IReporting* stepReporting() const { return stepReporting_.load(); }
    void refreshStepReporting() const { stepReporting_.store(reporting()); }

    dbc::IConnectionManager* connections_;
    ISqlStatementsHandler* statements_;
    DataAccessMaker makeDataAccess_;
    mutable std::atomic<IReporting*> stepReporting_;
};
