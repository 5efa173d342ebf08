/*
 * Puts one end time on both HTTP transports of an instance's download context while the object
 * lives: the constructor sets it, the destructor takes it away again.
 */
#include "update/run/UpdaterRunDeadline.h"

#include <chrono>
#include <optional>

#include "update/download/UpdateEngineDownloadSteps.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/transport/CHttpTransport.h"
#include "update/transport/UpdateTransferLimits.h"

namespace {

void setDeadline(UPDATER_DOWNLOAD_CONTEXT* context,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (context == nullptr)
        return;
    // A context may hold one transport or none, so each pointer is tested on its own.
    for (CHttpTransport* transport : {context->http.get(), context->https.get()})
        if (transport != nullptr)
            transport->SetRunDeadline(deadline);
}

}  // namespace

UpdaterRunDeadline::UpdaterRunDeadline(UPDATER_INSTANCE& instance)
    : context_(InstanceDownloadContext(instance)) {
    setDeadline(context_, std::chrono::steady_clock::now() + CurrentUpdateTransferLimits().runTime);
}

UpdaterRunDeadline::~UpdaterRunDeadline() {
    setDeadline(context_, std::nullopt);
}
