/*
 * Answers reputation queries from records held in memory. The constructor turns configured entries
 * into table rows or the catch-all record; queryBatch looks each module up and falls back to the
 * catch-all, then to the default record. The table is one Boost multi-index container with two
 * unique hash indexes over the same rows. A lookup may rewrite or erase rows, so it needs the
 * mutex just as an insert does. The catch-all has no lock, so entries must be added before other
 * threads query.
 */
#include "ETWMonitorCommon/modinfo/cloud/NimbraMock.h"

#include <stdexcept>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudHttpTransport.h"

namespace cloudutils {

// Named, not file-local: the table's container type is a member of a class with linkage.
namespace nimbra_mock_keys {

UniqueModuleIdentifier sha1Alone(const Sha1Hash& sha1) {
    return UniqueModuleIdentifier(sha1, Sha256Hash());
}
UniqueModuleIdentifier sha256Alone(const Sha256Hash& sha256) {
    return UniqueModuleIdentifier(Sha1Hash(), sha256);
}

// The fallback keeps keys distinct: two rows that know just their SHA-1 would otherwise share the
// key of an empty SHA-256, and the unique index would refuse the second.
struct MockKeyBySha256First {
    using result_type = UniqueModuleIdentifier;
    result_type operator()(const MockModuleEntry& entry) const {
        return entry.id.sha256().isValid() ? sha256Alone(entry.id.sha256())
                                           : sha1Alone(entry.id.sha1());
    }
};

struct MockKeyBySha1First {
    using result_type = UniqueModuleIdentifier;
    result_type operator()(const MockModuleEntry& entry) const {
        return entry.id.sha1().isValid() ? sha1Alone(entry.id.sha1())
                                         : sha256Alone(entry.id.sha256());
    }
};

namespace bmi = boost::multi_index;

using MockEntryContainer = bmi::multi_index_container<
    MockModuleEntry,
    bmi::indexed_by<bmi::hashed_unique<MockKeyBySha256First, std::hash<UniqueModuleIdentifier>>,
                    bmi::hashed_unique<MockKeyBySha1First, std::hash<UniqueModuleIdentifier>>>>;

}  // namespace nimbra_mock_keys

namespace {

constexpr std::size_t kMockSha1Digits = 40;

constexpr const char* kMockFormatError =
    "Invalid parameter in MockNimbra section. Expected format: <hash> || '*' = <age>, "
    "<reputation>, <status>, <volume>";

}  // namespace

struct MockModuleTable::Entries {
    nimbra_mock_keys::MockEntryContainer container{
        nimbra_mock_keys::MockEntryContainer::ctor_args_list(
            nimbra_mock_keys::MockEntryContainer::nth_index<0>::type::ctor_args(
                53, nimbra_mock_keys::MockKeyBySha256First(), std::hash<UniqueModuleIdentifier>(),
                std::equal_to<UniqueModuleIdentifier>()),
            nimbra_mock_keys::MockEntryContainer::nth_index<1>::type::ctor_args(
                53, nimbra_mock_keys::MockKeyBySha1First(), std::hash<UniqueModuleIdentifier>(),
                std::equal_to<UniqueModuleIdentifier>()))};
};

MockModuleTable::MockModuleTable() : entries_(std::make_unique<Entries>()) {
    entries_->container.get<0>().max_load_factor(1.0f);
    entries_->container.get<1>().max_load_factor(1.0f);
}

MockModuleTable::~MockModuleTable() = default;

std::optional<MockModuleEntry> MockModuleTable::find(const UniqueModuleIdentifier& id) {
    std::lock_guard lock(mutex_);
    return findLocked(id);
}

// The caller holds mutex_. insert calls this rather than find, because one thread must not lock a
// std::mutex twice.
std::optional<MockModuleEntry> MockModuleTable::findLocked(const UniqueModuleIdentifier& id) {
    auto& bySha256 = entries_->container.get<0>();
    auto& bySha1 = entries_->container.get<1>();
    auto a = bySha256.end();
    auto b = bySha1.end();
    if (id.sha256().isValid()) {
        a = bySha256.find(nimbra_mock_keys::sha256Alone(id.sha256()));
    }
    if (id.sha1().isValid()) {
        b = bySha1.find(nimbra_mock_keys::sha1Alone(id.sha1()));
    }
    // Both indexes refer to the same stored rows, so differing addresses mean two rows for one
    // module. Erasing the SHA-256 row also frees its key for the merge below.
    if (a != bySha256.end() && b != bySha1.end() && &*a != &*b) {
        bySha256.erase(a);
        a = bySha256.end();
    }
    auto found = b != bySha1.end() ? entries_->container.project<0>(b) : a;
    if (found == bySha256.end()) {
        return std::nullopt;
    }
    // Take a row that knows just SHA-1 S. A query for S and SHA-256 H finds it through b, and the
    // merge changes its key in the first index from S to H, so a later query for H alone hits. A
    // query with one digest leaves the row as it is, so no known digest is lost.
    if (id.sha1().isValid() && id.sha256().isValid() && !(found->id == id)) {
        MockModuleEntry merged = *found;
        merged.id = id;
        // replace keeps the entry as it was should its new keys collide with another's.
        bySha256.replace(found, merged);
    }
    return *found;
}

void MockModuleTable::insert(const MockModuleEntry& entry) {
    std::lock_guard lock(mutex_);
    if (!findLocked(entry.id)) {
        entries_->container.insert(entry);
    }
}

NimbraMock::NimbraMock(const ConfigurationManager* configuration) {
    if (configuration == nullptr) {
        return;
    }
    for (const auto& [name, value] : configuration->getSectionEntries(L"MockNimbra")) {
        addEntry(name, value);
    }
}

// createCloudUtils gives the transport its configuration and log sink for a mock too, so the mock
// must release them although it sends nothing.
NimbraMock::~NimbraMock() {
    releaseCloudTransportState();
}

void NimbraMock::addEntry(const std::wstring& name, const std::wstring& value) {
    const std::vector<std::wstring> parts = utils::splitString(value, L',');
    if (parts.size() != 4) {
        throw std::runtime_error(kMockFormatError);
    }
    // std::stoi skips leading blanks, so "5, 10, 0, 100" parses. All four fields are converted
    // before the name is examined, so a bad number is thrown for "*" as well.
    const auto age = static_cast<std::uint32_t>(std::stoi(parts[0]));
    const auto reputation = static_cast<std::uint32_t>(std::stoi(parts[1]));
    const CloudDetectionStatus status{std::stoi(parts[2])};
    const auto volume = static_cast<std::uint32_t>(std::stoi(parts[3]));
    const CloudData record(age, reputation, status, std::uint64_t{volume});

    const std::string hash = utils::wideToUtf8(utils::trim(std::wstring_view(name)));
    if (hash == "*") {
        // A repeated "*" overwrites the earlier record, whereas a repeated hash keeps its first
        // one.
        wildcard_ = record;
        return;
    }
    if (hash.size() != kMockSha1Digits) {
        throw std::runtime_error(
            "Hash size incorrect (" + std::to_string(hash.size()) +
            ") in NimbraMock section. Expected size : " + std::to_string(kMockSha1Digits));
    }
    table_.insert({UniqueModuleIdentifier::fromHexText(hash.data(), hash.size()), record});
}

std::int32_t NimbraMock::queryBatch(std::span<const UniqueModuleIdentifier> ids,
                                    std::unordered_map<UniqueModuleIdentifier, CloudData>* out) {
    for (const UniqueModuleIdentifier& id : ids) {
        const std::optional<MockModuleEntry> entry = table_.find(id);
        // emplace leaves an entry already in out untouched, so a module listed twice gets one
        // entry. A module without digests matches no row and takes the fallback.
        out->emplace(id, entry ? entry->data : wildcard_.value_or(CloudData::defaultRecord()));
    }
    return 0;
}

}  // namespace cloudutils
