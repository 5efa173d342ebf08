#include "ETWMonitorCommon/Utility/IState.h"

// Trims when due; the age restarts only once `expire` has returned.
void IState::expireIfOlderThan(utils::Duration maxAge) {
    if (utils::systemNow() - lastExpired_ > maxAge) {
        expire();
        lastExpired_ = utils::systemNow();
    }
}
