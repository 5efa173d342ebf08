#pragma once
// The end of an engine operation's transfers, from its start until it returns: past it every
// transfer of the instance's HTTP transports fails at once with 0x2105, so a slow server
// cannot hold the instance lock, which every changing operation takes, for longer than
// UpdateTransferLimits::runTime. A modules update, a stream update and the application
// operations each set one; the transfers of the operation's steps cannot bound it themselves,
// since a transfer cut short is continued from its kept part for as long as that part grows.
//
// An instance whose steps have no download context of the engine's (a test's fake) has no
// transfers to bound. Made and ended on the operation's thread, under the instance lock.

struct UPDATER_DOWNLOAD_CONTEXT;
struct UPDATER_INSTANCE;

class UpdaterRunDeadline {
public:
    explicit UpdaterRunDeadline(UPDATER_INSTANCE& instance);
    ~UpdaterRunDeadline();
    UpdaterRunDeadline(const UpdaterRunDeadline&) = delete;
    UpdaterRunDeadline& operator=(const UpdaterRunDeadline&) = delete;

private:
    UPDATER_DOWNLOAD_CONTEXT* context_;
};
