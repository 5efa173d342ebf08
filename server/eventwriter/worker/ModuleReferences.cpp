#include "server/eventwriter/worker/ModuleReferences.h"

#include <utility>

#include "server/eventwriter/worker/PathTokenReference.h"

NewModuleReference::NewModuleReference(const UniqueModuleIdentifier& identifier, bool systemFlag,
                                       bool fakeHashFlag,
                                       std::shared_ptr<PathTokenReference> fileToken)
    : identifier_(identifier),
      systemFlag(systemFlag),
      fakeHashFlag(fakeHashFlag),
      fileToken(std::move(fileToken)) {}

NewModuleReference::~NewModuleReference() = default;

bool NewModuleReference::setMetadata(const ModuleMetadata& offered) {
    if (metadata) {
        return false;
    }
    metadata = offered;
    return true;
}

bool NewModuleReference::setCloudData(const utils::TimePoint& time,
                                      const cloudutils::CloudData& data) {
    if (cloud && cloud->cloudTime >= time) {
        return true;
    }
    cloud = CloudBlock{data, time, std::chrono::steady_clock::now()};
    return true;
}
