#pragma once
// Where the completion handler of a gRPC call runs: at once on the calling thread (Sync), on an
// I/O context that the caller owns and runs (AsyncShared), or on an I/O context with a thread
// of its own (Async). `complete` may be called from gRPC's threads; the asynchronous policies
// only queue the task. Tasks queued after `stop` are not run.

#include <functional>
#include <memory>

#include "ETWMonitorCommon/Utility/StoppableThread.h"

namespace boost::asio {
class io_context;
}

namespace utils {

class GrpcTaskCompletionPolicy {
public:
    using Task = std::function<void()>;

    virtual ~GrpcTaskCompletionPolicy() = default;
    virtual void complete(Task&& task) = 0;
    virtual void stop() = 0;
};

class GrpcTaskCompletionPolicySync final : public GrpcTaskCompletionPolicy {
public:
    // An empty task throws std::bad_function_call.
    void complete(Task&& task) override;
    void stop() override {}
};

class GrpcTaskCompletePolicyAsyncShared final : public GrpcTaskCompletionPolicy {
public:
    // Borrows the context, which must outlive the policy.
    explicit GrpcTaskCompletePolicyAsyncShared(boost::asio::io_context& context);
    void complete(Task&& task) override;
    void stop() override {}

private:
    boost::asio::io_context& context_;
};

class GrpcTaskCompletionPolicyAsync final : public GrpcTaskCompletionPolicy {
public:
    // Starts the thread; std::system_error "thread constructor failed" when it cannot.
    GrpcTaskCompletionPolicyAsync();
    // Stops the context, then waits for the thread.
    ~GrpcTaskCompletionPolicyAsync() override;
    GrpcTaskCompletionPolicyAsync(const GrpcTaskCompletionPolicyAsync&) = delete;
    GrpcTaskCompletionPolicyAsync& operator=(const GrpcTaskCompletionPolicyAsync&) = delete;

    void complete(Task&& task) override;
    void stop() override;

private:
    std::unique_ptr<boost::asio::io_context> context_;
    StoppableThread thread_;
};

}  // namespace utils
