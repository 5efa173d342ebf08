#pragma once
// Test-only steering of the paired sends of Service.h, in builds with tests. Not for
// production code.

#include <functional>

#include "endpoint/framework/Service.h"

namespace framework_control {

// Every paired send calls `hook` on its own thread once it has the connection and before it
// registers its handler there, so that a test can make the connection close in between. An
// empty function removes it.
void setBeforePairedRegistration(std::function<void(Service::MainLoop::ServerConnSocket&)> hook);

}  // namespace framework_control
