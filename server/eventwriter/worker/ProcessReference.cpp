#include "server/eventwriter/worker/ProcessReference.h"

void ProcessReference::markUsed() {
    // Iterative: an ancestry may be deep, and each step holds the next link alive itself.
    markUsedSelf();
    for (std::shared_ptr<ProcessReference> ancestor = parent(); ancestor;
         ancestor = ancestor->parent()) {
        ancestor->markUsedSelf();
    }
}
