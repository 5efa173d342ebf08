#include "ETWMonitorCommon/transport/SecurityNotificationHandler.h"

#include <mutex>

namespace {

std::mutex& securityHandlerMutex() {
    static std::mutex mutex;
    return mutex;
}

SecurityNotificationHandler* dummySecurityHandler() {
    static DummySecurityNotificationHandler* handler = new DummySecurityNotificationHandler();
    return handler;
}

SecurityNotificationHandler*& currentSecurityHandler() {
    static SecurityNotificationHandler* handler = dummySecurityHandler();
    return handler;
}

}  // namespace

SecurityNotificationHandler::~SecurityNotificationHandler() = default;

void setSecurityNotificationHandler(SecurityNotificationHandler* handler) {
    std::lock_guard lock(securityHandlerMutex());
    currentSecurityHandler() = handler != nullptr ? handler : dummySecurityHandler();
}

SecurityNotificationHandler* securityNotificationHandler() {
    std::lock_guard lock(securityHandlerMutex());
    return currentSecurityHandler();
}
