/*
 * Keeps the records in one container under two unique hashed indexes, whose keys are the
 * identifier reduced to a single hash. Finding, updating and erasing go through the first index;
 * the second serves to refuse an insert whose SHA-256 key is taken.
 */
#include "server/eventwriter/worker/PendingCloudData.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index_container.hpp>

#include "server/eventwriter/worker/ModuleReference.h"

// Named, not anonymous: the container is a member of PendingCloudData::Records.
namespace pending_cloud_detail {

// The SHA-1 key: the identifier reduced to its SHA-1, or to its SHA-256 when it has none.
struct CloudSha1Key {
    using result_type = UniqueModuleIdentifier;
    // Only one hash goes into the key, so an identifier with a SHA-1 alone and one with the same
    // SHA-1 plus a SHA-256 reduce to the same key.
    result_type operator()(const PendingCloudDataRecord& record) const {
        const UniqueModuleIdentifier& id = record.identifier;
        return id.sha1().isValid() ? UniqueModuleIdentifier(id.sha1(), Sha256Hash())
                                   : UniqueModuleIdentifier(Sha1Hash(), id.sha256());
    }
};

// The mirror image of the first key: SHA-256 is preferred and SHA-1 is the fallback. With A/B
// stored, C/B has a new first key but reduces to B here, so its insert is refused.
struct CloudSha256Key {
    using result_type = UniqueModuleIdentifier;
    result_type operator()(const PendingCloudDataRecord& record) const {
        const UniqueModuleIdentifier& id = record.identifier;
        return id.sha256().isValid() ? UniqueModuleIdentifier(Sha1Hash(), id.sha256())
                                     : UniqueModuleIdentifier(id.sha1(), Sha256Hash());
    }
};

namespace bmi = boost::multi_index;

using CloudRecordContainer = bmi::multi_index_container<
    PendingCloudDataRecord,
    bmi::indexed_by<bmi::hashed_unique<CloudSha1Key, std::hash<UniqueModuleIdentifier>,
                                       std::equal_to<UniqueModuleIdentifier>>,
                    bmi::hashed_unique<CloudSha256Key, std::hash<UniqueModuleIdentifier>,
                                       std::equal_to<UniqueModuleIdentifier>>>>;

// The extractor accepts records only, so the identifier is wrapped in a temporary one. Searches
// thereby use exactly the reduction the index was built with.
UniqueModuleIdentifier sha1KeyOf(const UniqueModuleIdentifier& identifier) {
    return CloudSha1Key()(PendingCloudDataRecord{identifier, nullptr, 0, {}});
}

}  // namespace pending_cloud_detail

struct PendingCloudData::Records {
    pending_cloud_detail::CloudRecordContainer container;
};

PendingCloudData::PendingCloudData() : records_(std::make_unique<Records>()) {}

// Defaulted here because the unique_ptr can delete Records only where that type is complete.
PendingCloudData::~PendingCloudData() = default;

// The pointer leads to the stored record itself: a later store for the same key changes what it
// shows, and erasing that record or clearing the container ends its validity.
const PendingCloudDataRecord* PendingCloudData::find(
    const UniqueModuleIdentifier& identifier) const {
    const auto& bySha1 = records_->container.get<0>();
    const auto found = bySha1.find(pending_cloud_detail::sha1KeyOf(identifier));
    return found != bySha1.end() ? &*found : nullptr;
}

bool PendingCloudData::store(const PendingCloudDataRecord& record) {
    auto& bySha1 = records_->container.get<0>();
    const auto found = bySha1.find(pending_cloud_detail::sha1KeyOf(record.identifier));
    if (found == bySha1.end()) {
        return records_->container.insert(record).second;
    }
    // The keys do not change, so the record stays where it is.
    return bySha1.modify(found, [&](PendingCloudDataRecord& stored) {
        stored.module = record.module;
        stored.cloudTime = record.cloudTime;
        stored.cloudData = record.cloudData;
    });
}

bool PendingCloudData::erase(const UniqueModuleIdentifier& identifier) {
    return records_->container.get<0>().erase(pending_cloud_detail::sha1KeyOf(identifier)) > 0;
}

// The visitor must not store, erase or clear, since the loop is walking the container. The order
// follows the first index's hashing, not the order of storing.
void PendingCloudData::forEach(
    const std::function<void(const PendingCloudDataRecord&)>& visit) const {
    for (const PendingCloudDataRecord& record : records_->container) {
        visit(record);
    }
}

std::size_t PendingCloudData::size() const {
    return records_->container.size();
}

void PendingCloudData::clear() {
    records_->container.clear();
}
