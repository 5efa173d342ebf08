#include "endpoint/framework/SignalingMainLoop.h"

#include <chrono>

void SignalingMainLoop::run() {
    started_.store(true);
    Service::MainLoop::run();
    if (!fulfilled_.exchange(true)) {
        finished_.set_value();
    }
}

void SignalingMainLoop::stopAndWait() {
    if (!started_.load()) {
        return;
    }
    std::future<void> finished = finished_.get_future();
    // A stop that reaches the loop before it runs is forgotten, so it is repeated.
    do {
        runLoop()->stop();
    } while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
}
