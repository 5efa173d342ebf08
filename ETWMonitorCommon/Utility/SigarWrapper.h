#pragma once
// One opened instance of the system-information library, shared by every copy of the
// wrapper that holds it. The instance is closed once, by whichever copy goes last, and
// only when opening succeeded; a failed open keeps its status and leaves nothing to close.
//
// Thread safety: copies may be made and dropped on any thread; the instance itself is
// used as the library allows.

#include <memory>
#include <string>

#include "platform/sigar/sigar.h"

namespace machine_data {

class SigarWrapper {
public:
    struct Status {
        int code = sigar::kOk;  // what opening returned; sigar::kOk for success
        std::string text;       // the library's text for it
    };

    SigarWrapper();

    // Null when opening failed.
    sigar::sigar_t* get() const { return instance_.get(); }
    Status status() const;

    // The shared handle's deleter.
    struct SigarClose {
        void operator()(sigar::sigar_t* instance) const;
    };

private:
    std::shared_ptr<sigar::sigar_t> instance_;
    int status_ = sigar::kOk;
};

}  // namespace machine_data
