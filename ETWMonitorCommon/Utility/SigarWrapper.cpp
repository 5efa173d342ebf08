#include "ETWMonitorCommon/Utility/SigarWrapper.h"

namespace machine_data {

void SigarWrapper::SigarClose::operator()(sigar::sigar_t* instance) const {
    sigar::close(instance);
}

SigarWrapper::SigarWrapper() {
    sigar::sigar_t* instance = nullptr;
    status_ = sigar::open(&instance);
    // A failed open leaves no instance; the handle then stays empty so nothing is closed.
    if (status_ == sigar::kOk && instance != nullptr) {
        instance_ = std::shared_ptr<sigar::sigar_t>(instance, SigarClose());
    }
}

SigarWrapper::Status SigarWrapper::status() const {
    return Status{status_, sigar::errorText(instance_.get(), status_)};
}

}  // namespace machine_data
