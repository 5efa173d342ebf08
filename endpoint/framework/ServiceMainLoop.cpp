#include <cstdlib>
#include <utility>
#include <vector>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/Service.h"

namespace Service {

void drainInput(DataProcessor& processor, LoopDescriptor& descriptor, ByteBuffer& buffer) {
    while (!ByteBuffer::isEmpty(&buffer)) {
        const int result = processor.processData(buffer);
        if (result == kProcessNeedMore) {
            return;
        }
        if (result == kProcessClose) {
            descriptor.requestClose();
            return;
        }
    }
}

namespace {

// Half a frame in an ended buffer is never offered: the peer is gone.
void serviceOnData(DataProcessor& processor, LoopDescriptor& descriptor, ByteBuffer& input) {
    if (ByteBuffer::isEnded(&input)) {
        descriptor.requestClose();
        return;
    }
    drainInput(processor, descriptor, input);
}

}  // namespace

// ---- sockets ----

RecvSendSocket::RecvSendSocket(MainLoop* mainLoop, int fd) : RecvSendSocket(mainLoop, fd, true) {}

RecvSendSocket::RecvSendSocket(MainLoop* mainLoop, int fd, bool registerRead)
    : RecvSendLoopDescriptor(fd, mainLoop->runLoop(), registerRead), mainLoop_(mainLoop) {}

void RecvSendSocket::onData(ByteBuffer& input) {
    serviceOnData(*this, *this, input);
}

void RecvSendSocket::onClosed() {
    onSocketClosed();
    mainLoop_->removeDescriptor(this);
}

ReadWriteSocket::ReadWriteSocket(MainLoop* mainLoop, int fd)
    : ReadWriteLoopDescriptor(fd, mainLoop->runLoop(), true), mainLoop_(mainLoop) {}

void ReadWriteSocket::onData(ByteBuffer& input) {
    serviceOnData(*this, *this, input);
}

void ReadWriteSocket::onClosed() {
    onSocketClosed();
    mainLoop_->removeDescriptor(this);
}

AcceptSocket::AcceptSocket(MainLoop* mainLoop, int listeningFd)
    : AcceptLoopDescriptor(listeningFd, mainLoop->runLoop()), mainLoop_(mainLoop) {}

void AcceptSocket::onClosed() {
    onSocketClosed();
    mainLoop_->removeDescriptor(this);
}

// ---- main loop ----

MainLoop::MainLoop(ERunLoop* runLoop, const ClientRozerededBase* connector,
                   std::shared_ptr<InternalLogs::Logger> logger)
    : runLoop_(Ref<ERunLoop>::adopt(runLoop)), connector_(connector), logger_(std::move(logger)) {}

MainLoop::~MainLoop() {
    // Never both locks at once; the sockets go outside them.
    std::map<std::int32_t, Ref<ServerConnSocket>> plugins;
    {
        std::unique_lock lock(pluginsMutex_);
        plugins.swap(plugins_);
    }
    plugins.clear();
    std::map<LoopDescriptor*, Ref<LoopDescriptor>> descriptors;
    {
        std::lock_guard lock(descriptorsMutex_);
        descriptors.swap(descriptors_);
    }
    descriptors.clear();
}

void MainLoop::addDescriptor(Ref<LoopDescriptor> descriptor) {
    std::lock_guard lock(descriptorsMutex_);
    LoopDescriptor* key = descriptor.get();
    if (!descriptors_.emplace(key, std::move(descriptor)).second) {
        std::abort();  // one socket added twice: a broken invariant
    }
}

void MainLoop::addDescriptorAndPostRead(Ref<LoopDescriptor> descriptor) {
    LoopDescriptor* raw = descriptor.get();
    addDescriptor(std::move(descriptor));
    runLoop_->postChange(raw, kLoopEnableRead);
}

void MainLoop::addDescriptorAndEnableRead(Ref<IOLoopDescriptor> descriptor) {
    const Ref<IOLoopDescriptor> kept = descriptor;
    addDescriptor(Ref<LoopDescriptor>::retain(descriptor.get()));
    kept->enableRead();
}

bool MainLoop::removeDescriptor(LoopDescriptor* descriptor) {
    // The caller keeps its own reference, so the socket is not destroyed under the lock; the
    // entry's reference is still dropped outside it to be safe.
    Ref<LoopDescriptor> dropped;
    {
        std::lock_guard lock(descriptorsMutex_);
        const auto found = descriptors_.find(descriptor);
        if (found == descriptors_.end()) {
            return false;
        }
        dropped = std::move(found->second);
        descriptors_.erase(found);
    }
    return true;
}

bool MainLoop::hasDescriptor(LoopDescriptor* descriptor) {
    std::lock_guard lock(descriptorsMutex_);
    return descriptors_.count(descriptor) != 0;
}

void MainLoop::run() {
    runLoop_->run();
}

void MainLoop::forEachDescriptor(const std::function<void(const Ref<LoopDescriptor>&)>& function) {
    if (!function) {
        throw std::bad_function_call();
    }
    std::vector<Ref<LoopDescriptor>> copies;
    {
        std::lock_guard lock(descriptorsMutex_);
        copies.reserve(descriptors_.size());
        for (const auto& entry : descriptors_) {
            copies.push_back(entry.second);
        }
    }
    for (const Ref<LoopDescriptor>& descriptor : copies) {
        function(descriptor);
    }
}

}  // namespace Service
