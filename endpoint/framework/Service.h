#pragma once
// The Service layer: application sockets over the loop descriptors, the main loop that keeps
// every live socket and reaches other components by plug-in id, and the message layer that
// carries one Kelda::Message per length-prefixed frame.
//
// Frame: a u32 body length in host order, then the serialised envelope; bodies above
// 0x400000 bytes are refused on sending (last error 60) and end the connection on receipt
// (65). A frame whose `has_fd` is set takes the oldest descriptor the socket received.
//
// Tokens: the two top bits give the kind. 00 (and 01, whose bit 62 is cleared on receipt) a
// plain message; 11 a paired request, 0xC000... + the request id of the connection that sent
// it; 10 its reply, which a handler makes by copying the received token.
//
// Ownership: the main loop's descriptor set holds the reference that keeps a socket alive
// between events; a socket's onClosed() takes it out. The envelope's generated header stays
// out of here: an FDMessage holds it through a pointer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "endpoint/framework/InternalLogs.h"
#include "endpoint/framework/LoopDescriptor.h"
#include "endpoint/framework/RefObj.h"
#include "endpoint/framework/RunLoop.h"

namespace Kelda {
class Message;
}

struct ByteBuffer;
class ClientRozerededBase;
class SLoopSocket;

inline constexpr std::uint32_t kIpcMaxFrameBody = 0x400000;
inline constexpr std::uint64_t kIpcPairedToken = 0xC000000000000000ULL;
inline constexpr std::uint64_t kIpcReplyToken = 0x8000000000000000ULL;
inline constexpr std::uint64_t kIpcTokenKindMask = 0xC000000000000000ULL;
inline constexpr std::uint64_t kIpcFirstPairedToken = 0x4000000000000000ULL;

// A received envelope and the holder of the descriptor that came with its frame (-1 when
// none). The holder's last copy closes the descriptor: a handler that wants it keeps a copy.
struct FDMessage {
    FDMessage();
    FDMessage(std::unique_ptr<Kelda::Message> message, RefFD descriptor);
    FDMessage(FDMessage&&) noexcept;
    FDMessage& operator=(FDMessage&&) noexcept;
    ~FDMessage();

    std::unique_ptr<Kelda::Message> message;
    RefFD descriptor;
};

namespace Service {

class MainLoop;

class DataProcessor {
public:
    virtual ~DataProcessor() = default;
    // 0 more input is needed, 1 progress (call again while input remains), 2 close.
    virtual int processData(ByteBuffer& buffer) = 0;
};

inline constexpr int kProcessNeedMore = 0;
inline constexpr int kProcessProgress = 1;
inline constexpr int kProcessClose = 2;

// Feeds the buffer to the processor until it is empty, the processor waits (0) or asks to
// close (2, which requests the descriptor's close).
void drainInput(DataProcessor& processor, LoopDescriptor& descriptor, ByteBuffer& buffer);

// A Unix stream socket with descriptor passing, served by a main loop.
class RecvSendSocket : public RecvSendLoopDescriptor, public DataProcessor {
public:
    // Reads at once.
    RecvSendSocket(MainLoop* mainLoop, int fd);

    void onClosed() override;
    // An ended input closes without processing what is left; otherwise processData runs
    // while it makes progress and input remains.
    void onData(ByteBuffer& input) override;
    // Just before the main loop drops the socket; nothing here.
    virtual void onSocketClosed() {}

    MainLoop* mainLoop() const { return mainLoop_; }

protected:
    // Without `registerRead`, the creator enables reading once the whole object is built.
    RecvSendSocket(MainLoop* mainLoop, int fd, bool registerRead);
    ~RecvSendSocket() override = default;

private:
    MainLoop* mainLoop_;  // outlives its sockets
};

// A plain read/write descriptor (pipes, files), served by a main loop.
class ReadWriteSocket : public ReadWriteLoopDescriptor, public DataProcessor {
public:
    ReadWriteSocket(MainLoop* mainLoop, int fd);

    void onClosed() override;
    void onData(ByteBuffer& input) override;
    virtual void onSocketClosed() {}

    MainLoop* mainLoop() const { return mainLoop_; }

protected:
    ~ReadWriteSocket() override = default;

private:
    MainLoop* mainLoop_;
};

// A listening socket served by a main loop.
class AcceptSocket : public AcceptLoopDescriptor {
public:
    AcceptSocket(MainLoop* mainLoop, int listeningFd);

    void onClosed() override;
    virtual void onSocketClosed() {}

    MainLoop* mainLoop() const { return mainLoop_; }

protected:
    ~AcceptSocket() override = default;

private:
    MainLoop* mainLoop_;
};

// Waits for the reply of one paired request: at most one of the two is called, on the loop
// thread (or, for a connection that closed before the handler was registered there, on the
// sending thread before the send returns).
class PairedMessageHandler : public RefObj {
public:
    virtual void onReply(FDMessage& reply) = 0;
    virtual void onConnectionClosed() = 0;

protected:
    ~PairedMessageHandler() override = default;
};

// Turns received bytes into envelopes and dispatches them.
class MessageReadSocket : public RecvSendSocket {
public:
    MessageReadSocket(MainLoop* mainLoop, int fd);

    // Sends a CloseNotification with the reason, token 0.
    void sendClose(int reason) override;
    // Every message that is not a matched reply.
    virtual void handleMessage(FDMessage& message) = 0;
    // A decoding failure; the connection closes after it. Nothing here.
    virtual void onError(int errorCode);
    // The waiting handler of the request id, now the caller's; none here.
    virtual Ref<PairedMessageHandler> takePairedHandler(std::uint64_t requestId);
    // The frame loop.
    int processData(ByteBuffer& buffer) override;

protected:
    MessageReadSocket(MainLoop* mainLoop, int fd, bool registerRead);
    ~MessageReadSocket() override = default;
};

class MainLoop {
public:
    class ServerConnSocket;

    // Adopts the caller's reference to the loop; the connector is not owned.
    MainLoop(ERunLoop* runLoop, const ClientRozerededBase* connector,
             std::shared_ptr<InternalLogs::Logger> logger);
    virtual ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Takes the reference into the set; adding one socket twice ends the process.
    void addDescriptor(Ref<LoopDescriptor> descriptor);
    // Adds, then posts read interest to the loop.
    void addDescriptorAndPostRead(Ref<LoopDescriptor> descriptor);
    // Adds, then calls the descriptor's enableRead.
    void addDescriptorAndEnableRead(Ref<IOLoopDescriptor> descriptor);
    // True when it was in the set (and is no longer).
    virtual bool removeDescriptor(LoopDescriptor* descriptor);
    // Runs the loop on the calling thread until it is stopped.
    virtual void run();
    // Calls the function once per descriptor, outside the set's lock (it may add or remove).
    void forEachDescriptor(const std::function<void(const Ref<LoopDescriptor>&)>& function);
    bool hasDescriptor(LoopDescriptor* descriptor);

    // ---- connections to plug-ins ----
    virtual Ref<ServerConnSocket> createServerConnSocket(std::int32_t pluginId, int fd);
    // The connection to the plug-in, opened when there is none; none on failure.
    Ref<ServerConnSocket> GetServerConnSocket(std::int32_t pluginId);
    // Stores a connection on an already connected descriptor (replacing any) and reads.
    Ref<ServerConnSocket> attachServerConnSocket(std::int32_t pluginId, int fd);
    void erasePluginSocket(std::int32_t pluginId);
    // Forgets the entry only while it is still this connection.
    void erasePluginSocket(std::int32_t pluginId, ServerConnSocket* only);

    // A plain message (token below 0x4000...): true when queued. A descriptor that the
    // framework owns (bit 30) is closed whenever the send fails.
    bool sendMessage(std::int32_t pluginId, Kelda::Message& message, int descriptor = -1);
    bool sendMessage(std::int32_t pluginId, Kelda::Message& message, const RefFD& descriptor);
    // The descriptor goes to the framework whatever comes of the send: the variable becomes -1,
    // and a refused or failed send closes it.
    bool sendMessageHandingOver(std::int32_t pluginId, Kelda::Message& message, int& descriptor);
    // A request with token 0: true when queued; the handler then hears the reply or the
    // close. On a refusal it is dropped untold, except when the connection closed after it
    // was found: the handler then hears of the close at once, on the sending thread, and the
    // send fails with last error 28.
    bool sendPairedMessage(std::int32_t pluginId, Kelda::Message& message,
                           Ref<PairedMessageHandler> handler, int descriptor = -1);
    bool sendPairedMessage(std::int32_t pluginId, Kelda::Message& message,
                           Ref<PairedMessageHandler> handler, const RefFD& descriptor);
    bool sendPairedMessageHandingOver(std::int32_t pluginId, Kelda::Message& message,
                                      Ref<PairedMessageHandler> handler, int& descriptor);
    // The same on that connection only, whichever one the plug-in has now.
    bool sendPairedMessageOn(ServerConnSocket& socket, Kelda::Message& message,
                             Ref<PairedMessageHandler> handler, const RefFD& descriptor);
    // With the file opened (mode 0 read, 1 write, 2 read-write) as the frame's descriptor.
    bool SendFileMessage(std::int32_t pluginId, Kelda::Message& message, const char* path,
                         int mode);
    bool SendFilePairedMessage(std::int32_t pluginId, Kelda::Message& message,
                               Ref<PairedMessageHandler> handler, const char* path, int mode);

    ERunLoop* runLoop() const { return runLoop_.get(); }
    InternalLogs::Logger* logger() const { return logger_.get(); }

private:
    // `send` runs only once a connection was found; `attempted` says whether it ran.
    template <typename Send>
    bool sendPlain(std::int32_t pluginId, Kelda::Message& message, bool& attempted, Send&& send);
    template <typename Send>
    bool sendPaired(std::int32_t pluginId, Kelda::Message& message,
                    Ref<PairedMessageHandler> handler, const char* refusedText,
                    const char* noSocketText, Send&& send);
    // Registers the handler on the connection, then sends.
    template <typename Send>
    bool sendPairedOn(ServerConnSocket& socket, Kelda::Message& message,
                      Ref<PairedMessageHandler> handler, Send&& send);

    Ref<ERunLoop> runLoop_;
    const ClientRozerededBase* connector_;
    std::shared_ptr<InternalLogs::Logger> logger_;
    std::shared_mutex pluginsMutex_;
    std::map<std::int32_t, Ref<ServerConnSocket>> plugins_;
    std::mutex descriptorsMutex_;
    std::map<LoopDescriptor*, Ref<LoopDescriptor>> descriptors_;
};

// The agent's connection to another component's socket, one per plug-in id.
class MainLoop::ServerConnSocket : public MessageReadSocket {
public:
    // Reads only once its creator enables it (GetServerConnSocket and attachServerConnSocket
    // do): it is made on whichever thread sends, while the loop runs, and the loop must not
    // call it before it is whole.
    ServerConnSocket(MainLoop* mainLoop, std::int32_t pluginId, int fd);

    // Forgets the plug-in entry, tells every pending handler in id order that the
    // connection closed (and refuses new ones from then on), then onServerConnClosed, then
    // leaves the main loop.
    void onClosed() override;
    Ref<PairedMessageHandler> takePairedHandler(std::uint64_t requestId) override;
    // Nobody here serves requests: the message is recorded as unknown and dropped.
    void handleMessage(FDMessage& message) override;
    virtual void onServerConnClosed() {}

    // The new request id (0, 1, ... per connection); none once the connection has closed
    // (its pending handlers were told then), when the handler is not kept.
    std::optional<std::uint64_t> registerPairedHandler(const Ref<PairedMessageHandler>& handler);
    std::int32_t pluginId() const { return pluginId_; }
    std::size_t pendingCount();

protected:
    ~ServerConnSocket() override = default;

private:
    std::int32_t pluginId_;
    std::uint64_t nextRequestId_ = 0;
    std::map<std::uint64_t, Ref<PairedMessageHandler>> pending_;
    bool closed_ = false;  // set by onClosed: nothing waits here any more
    std::mutex pendingMutex_;
};

}  // namespace Service

// ---- frames (0 or 1 on success, -1 with the layer's last error set) ----

// Queues one frame; never blocks. Descriptor forms: a plain int is borrowed (-1 none), an
// int with bit 30 set is owned and closed after sending or on failure; the int& form hands
// the descriptor to the queue (the variable becomes -1, also on failure, when it is closed);
// a RefFD is shared until sent.
int writeIpcFrame(RecvSendLoopDescriptor* socket, const Kelda::Message& message, int descriptor);
int writeIpcFrameHandingOver(RecvSendLoopDescriptor* socket, const Kelda::Message& message,
                             int& descriptor);
int writeIpcFrame(RecvSendLoopDescriptor* socket, const Kelda::Message& message,
                  const RefFD& descriptor);
// 1 one message decoded and its frame consumed, 0 no whole frame yet, -1 error.
int readIpcFrame(ByteBuffer& buffer, Kelda::Message& message);
// Sets has_fd when a descriptor is given (never clears it), then writes the frame.
int service_send(RecvSendLoopDescriptor* socket, Kelda::Message& message, int descriptor);
int service_send(RecvSendLoopDescriptor* socket, Kelda::Message& message, const RefFD& descriptor);
// has_fd when the variable is not -1; the descriptor is handed over as by
// writeIpcFrameHandingOver.
int service_send_handing_over(RecvSendLoopDescriptor* socket, Kelda::Message& message,
                              int& descriptor);
// Opens the file (mode 0 read, 1 write, 2 read-write, other read) and sends it owned.
int sendFileFrame(RecvSendLoopDescriptor* socket, Kelda::Message& message, const char* path,
                  int mode);
// Header and payload queued under one lock, a descriptor (not negative) first.
void queueFrame(RecvSendLoopDescriptor* descriptor, const void* header, std::size_t headerLength,
                const void* payload, std::size_t payloadLength, int& passedDescriptor);

// Synchronous readers over a socket whose private loop the caller owns. A close notification
// fails with its reason as the last error; messages of another case than the wanted one are
// discarded with their descriptors. readIpcMessage: 1, 0 (no whole frame) or -1.
int readIpcMessage(SLoopSocket* socket, std::optional<int> wantedCase, Kelda::Message& message,
                   int* descriptorOut = nullptr);
// 0 when a message arrived; -1 on error, time-out (15) or a closed socket (28).
int waitIpcMessage(SLoopSocket* socket, std::optional<int> wantedCase, Kelda::Message& message,
                   int timeoutMs, int* descriptorOut = nullptr);

// A framework event record naming the unknown request's case.
void logUnknownRequest(const Kelda::Message& message);
