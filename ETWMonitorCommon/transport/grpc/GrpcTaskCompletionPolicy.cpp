/*
 * Runs a completion task inline or posts it to an I/O context, whose running thread then executes
 * it. The policy with its own context keeps one thread in run() until the context is stopped.
 */
#include "ETWMonitorCommon/transport/grpc/GrpcTaskCompletionPolicy.h"

#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace utils {

void GrpcTaskCompletionPolicySync::complete(Task&& task) {
    task();
}

GrpcTaskCompletePolicyAsyncShared::GrpcTaskCompletePolicyAsyncShared(
    boost::asio::io_context& context)
    : context_(context) {}

void GrpcTaskCompletePolicyAsyncShared::complete(Task&& task) {
    boost::asio::post(context_, std::move(task));
}

GrpcTaskCompletionPolicyAsync::GrpcTaskCompletionPolicyAsync()
    : context_(std::make_unique<boost::asio::io_context>()) {
    try {
        // The thread holds a bare pointer to the context, so the context must outlive it.
        thread_ = StoppableThread([context = context_.get()] {
            // Counts as outstanding work, so the context runs until it is stopped.
            const auto work = boost::asio::make_work_guard(*context);
            context->run();
        });
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
}

GrpcTaskCompletionPolicyAsync::~GrpcTaskCompletionPolicyAsync() {
    // The order matters: run() returns only once the context is stopped, and the context is freed
    // last because the thread still uses it.
    context_->stop();
    thread_ = StoppableThread();
    context_.reset();
}

void GrpcTaskCompletionPolicyAsync::complete(Task&& task) {
    boost::asio::post(*context_, std::move(task));
}

void GrpcTaskCompletionPolicyAsync::stop() {
    context_->stop();
}

}  // namespace utils
