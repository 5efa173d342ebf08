#pragma once
// The main loop that each connector runs on its loop thread: run() fulfils a promise when the
// loop has finished, so that the connector's destructor can stop it and wait.

#include <atomic>
#include <future>
#include <memory>

#include "endpoint/framework/Service.h"

class SignalingMainLoop : public Service::MainLoop {
public:
    using Service::MainLoop::MainLoop;

    // Runs until stopped, then fulfils the loop-finished promise.
    void run() override;
    // Whoever starts the loop thread says so first, so that a stop racing the thread's start
    // still waits for it; run() says so too.
    void markThreadStarted() { started_.store(true); }
    // Stops the loop and waits for run() to finish; returns at once when no thread started.
    void stopAndWait();

private:
    std::promise<void> finished_;
    std::atomic<bool> started_{false};
    std::atomic<bool> fulfilled_{false};
};
