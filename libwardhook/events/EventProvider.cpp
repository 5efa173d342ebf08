#include "libwardhook/events/EventProvider.h"

namespace macOS_hips {

bool EventProvider::reset() {
    stop();
    return start();
}

}  // namespace macOS_hips
