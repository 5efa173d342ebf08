/*
 * Finds the older daemon through a block in shared memory, connects to the Unix socket named
 * there, and builds and reads the frames spoken over it. The block is found by a key made from the
 * key path, copied and cached, and both connecting and peer checking start from that copy. Path,
 * key and block share one state behind one mutex, and the path must be set before the first read.
 * Outgoing frames are completed by sendLegacyFrame and queued on a loop descriptor; incoming ones
 * are cut from a byte buffer by extractLegacyFrame, on which the synchronous receive and request
 * calls build.
 */
#include "endpoint/framework/LegacyDaemon.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/FrameworkEventLog.h"
#include "endpoint/framework/LoopDescriptor.h"
#include "endpoint/framework/PluginIds.h"
#include "endpoint/framework/SLoopSocket.h"
#include "endpoint/framework/Service.h"
#include "endpoint/framework/StructList.h"
#include "legacy/OsSocket.h"
#include "legacy/platform/OsLastError.h"
#include "platform/unistd/getpeereid.h"

namespace {

// Only root may publish the daemon's socket, and only root may serve on it.
constexpr uid_t kLegacyDaemonOwner = 0;
constexpr std::uint32_t kLegacyDaemonSocketFlags = 0x103;
// The OS layer's number for a message too long.
constexpr std::uint32_t kLegacyFrameTooLong = 65;

struct LegacyRendezvous {
    std::mutex mutex;
    std::optional<std::string> keyPath;
    // Kept apart from `key` because -1 is also a result: with no path, or after a failed ftok, the
    // -1 stands and is not worked out again until a reset.
    bool keyComputed = false;
    key_t key = -1;
    bool cached = false;
    LegacyDaemonBlock block{};
};

LegacyRendezvous& legacyRendezvous() {
    static LegacyRendezvous* state = new LegacyRendezvous;  // lives to the process's end
    return *state;
}

// Takes the mutex itself, so callers must not hold it. A call before the key path is set fixes the
// key at -1, and a path set afterwards has no effect without a reset.
key_t legacyDaemonKey() {
    LegacyRendezvous& state = legacyRendezvous();
    std::lock_guard lock(state.mutex);
    if (!state.keyComputed) {
        state.keyComputed = true;
        // The system's ftok, though it keeps only the low 16 bits of the inode: the daemon
        // publishes its block under that very key, and any other derivation would miss it.
        // A segment that merely shares the key is not taken on trust (legacyBlockIsTrusted)
        // and its socket must be served by root (legacyPeerIsRoot).
        state.key = state.keyPath ? ftok(state.keyPath->c_str(), kLegacyDaemonProjectId) : -1;
    }
    return state.key;
}

// The exact size also keeps the later copy of 512 bytes inside the segment. The mask 022 covers
// the write bits of group and others: mode 0644 gives 0 and passes, 0664 gives 020 and is refused.
bool legacyBlockIsTrusted(const shmid_ds& status) {
    return status.shm_segsz == kLegacyDaemonBlockSize &&
           status.shm_perm.uid == kLegacyDaemonOwner &&
           status.shm_perm.cuid == kLegacyDaemonOwner && (status.shm_perm.mode & 022) == 0;
}

// On false the last error tells why: the errno of a failed getpeereid, or EACCES for a peer under
// another user.
bool legacyPeerIsRoot(int socket) {
    uid_t user = 0;
    gid_t group = 0;
    if (getpeereid(socket, &user, &group) != 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        return false;
    }
    if (user != kLegacyDaemonOwner) {
        OsSetLastError(LastErrorKind::System, EACCES);
        return false;
    }
    return true;
}

}  // namespace

void setLegacyDaemonKeyPath(std::optional<std::string> path) {
    LegacyRendezvous& state = legacyRendezvous();
    std::lock_guard lock(state.mutex);
    state.keyPath = std::move(path);
}

std::optional<std::string> legacyDaemonKeyPath() {
    LegacyRendezvous& state = legacyRendezvous();
    std::lock_guard lock(state.mutex);
    return state.keyPath;
}

void resetLegacyDaemonRendezvous() {
    LegacyRendezvous& state = legacyRendezvous();
    std::lock_guard lock(state.mutex);
    state.keyComputed = false;
    state.key = -1;
    state.cached = false;
    std::memset(state.block.bytes, 0, sizeof state.block.bytes);
}

// Asking for the creator's process id skips the cache, since the id is not kept with the block and
// has to come from the live segment.
const LegacyDaemonBlock* readLegacyDaemonBlock(int* creatorPid) {
    LegacyRendezvous& state = legacyRendezvous();
    if (creatorPid == nullptr) {
        std::lock_guard lock(state.mutex);
        if (state.cached) {
            return &state.block;
        }
    }
    const key_t key = legacyDaemonKey();
    if (key == -1) {
        return nullptr;
    }
    const int id = shmget(key, 0, 0);
    if (id == -1) {
        return nullptr;
    }
    shmid_ds status{};
    // The status is taken by id and the attach below uses the same id, so the segment checked is
    // the one copied.
    if (shmctl(id, IPC_STAT, &status) != 0 || !legacyBlockIsTrusted(status)) {
        return nullptr;
    }
    void* attached = shmat(id, nullptr, SHM_RDONLY);
    if (attached == reinterpret_cast<void*>(-1)) {
        return nullptr;
    }
    {
        std::lock_guard lock(state.mutex);
        std::memcpy(state.block.bytes, attached, kLegacyDaemonBlockSize);
        // The path must end inside the block, whatever the daemon wrote.
        state.block.bytes[kLegacyDaemonBlockSize - 1] = '\0';
        state.cached = true;
    }
    if (shmdt(attached) != 0) {
        std::abort();
    }
    if (creatorPid != nullptr) {
        *creatorPid = static_cast<int>(status.shm_cpid);
    }
    return &state.block;
}

// A round picks up where the last one stopped: the block is looked up until it yields an address,
// the socket is created once, and after that just the connect is repeated. With `attempts` 3 and
// no block, there are three lookups with two sleeps between them; 1 or less means a single try.
int connectLegacyDaemon(int attempts, const LegacyDaemonBlock** block) {
    OsAddress* address = nullptr;
    int socket = -1;
    for (;; --attempts) {
        if (address == nullptr) {
            const LegacyDaemonBlock* found = readLegacyDaemonBlock();
            if (found == nullptr) {
                OsSetLastError(LastErrorKind::System, ECONNREFUSED);
                if (attempts > 1) {
                    sleep(1);
                    continue;
                }
                break;
            }
            address = OsUnixSocketAddress(found->bytes);
            if (address == nullptr) {
                // A path too long for a socket address names no socket that can be reached.
                if (OsGetLastErrorPair() != static_cast<std::uint64_t>(ENOMEM) << 32) {
                    break;
                }
                fatalOutOfMemory();
            }
            if (block != nullptr) {
                *block = found;
            }
        }
        if (socket == -1) {
            socket = OsSocketCreate(kLegacyDaemonSocketFlags);
            if (socket == -1) {
                break;
            }
        }
        if (OsSocketConnect(socket, address) == 0) {
            OsAddressFree(address);
            if (!legacyPeerIsRoot(socket)) {
                // OsClose may replace the last error, and the caller is to see why the peer was
                // refused.
                const std::uint64_t reason = OsGetLastErrorPair();
                OsClose(socket);
                OsSetLastErrorPair(reason);
                return -1;
            }
            return socket;
        }
        if (attempts <= 1) {
            break;
        }
        sleep(1);
    }
    // The breaks above arrive here, some before a socket exists. The error of the step that failed
    // is carried across the close.
    if (socket != -1) {
        const std::uint64_t reason = OsGetLastErrorPair();
        OsClose(socket);
        OsSetLastErrorPair(reason);
    }
    OsAddressFree(address);
    return -1;
}

// The index counts u32 fields, not bytes: 1 reads bytes 4 to 7, the kind. Copying with memcpy
// allows frames at unaligned addresses.
std::uint32_t legacyFrameField(const std::uint8_t* frame, std::size_t index) {
    std::uint32_t value = 0;
    std::memcpy(&value, frame + index * sizeof value, sizeof value);
    return value;
}

// Reads the total in place and takes the frame out once all of it has arrived. With 30 bytes
// buffered and a total of 24, the caller gets 24 and 6 stay for the next call; with a total of 40,
// nothing moves until 10 more arrive.
std::uint8_t* extractLegacyFrame(ByteBuffer& input, bool* malformed) {
    if (malformed != nullptr) {
        *malformed = false;
    }
    const std::size_t buffered = ByteBuffer::size(&input);
    if (buffered < kLegacyMinimumFrame) {
        return nullptr;
    }
    const std::uint8_t* bytes = ByteBuffer::data(&input);
    const std::uint32_t total = legacyFrameField(bytes, 0);
    if (total < kLegacyHeaderSize || total > kLegacyMaximumFrame) {
        // A short total would either never be consumed or hand out less than a header; a
        // larger one than any frame would have the agent buffer whatever the peer declares.
        if (total > kLegacyMaximumFrame) {
            OsSetLastErrorCode(kLegacyFrameTooLong);
        }
        if (malformed != nullptr) {
            *malformed = true;
        }
        return nullptr;
    }
    if (total > buffered) {
        return nullptr;
    }
    auto* frame = static_cast<std::uint8_t*>(std::malloc(total));
    if (frame == nullptr) {
        fatalOutOfMemory();
    }
    // `bytes` points into the input buffer, so the copy must come before the consume, which may
    // move what lies there.
    std::memcpy(frame, bytes, total);
    ByteBuffer::consume(&input, total, kLegacyCompactionThreshold);
    return frame;
}

// Completes the header in place, so a caller's array is changed and cannot be sent again as it is.
// For the text "hi" with neither header nor payload, the text offset is 24, the payload grows to 3
// bytes and the total becomes 27.
void sendLegacyFrame(RecvSendLoopDescriptor* descriptor, std::uint32_t kind, std::uint32_t pluginId,
                     const char* text, std::uint32_t* header, std::size_t headerSize,
                     ByteBuffer* payload) {
    std::uint32_t ownHeader[kLegacyHeaderSize / sizeof(std::uint32_t)] = {
        static_cast<std::uint32_t>(kLegacyHeaderSize), kind, 0, pluginId, 0, 0};
    if (header == nullptr) {
        header = ownHeader;
        headerSize = kLegacyHeaderSize;
    }
    if (payload == nullptr) {
        payload = ByteBuffer::create(0);
        if (payload == nullptr) {
            fatalOutOfMemory();
        }
    }
    if (text != nullptr) {
        // The first field does not count the payload yet, so adding the payload's present size
        // gives the place where the text will start. This has to happen before the append and
        // before the total is raised.
        header[4] = header[0] + static_cast<std::uint32_t>(ByteBuffer::size(payload));
        if (ByteBuffer::appendStringWithNul(payload, text) == nullptr) {
            fatalOutOfMemory();
        }
    } else {
        header[4] = 0;
    }
    if (pluginId != 0) {
        header[3] = pluginId;
    }
    header[0] += static_cast<std::uint32_t>(ByteBuffer::size(payload));
    int noDescriptor = -1;
    // The payload is freed right after this call, so queueFrame must be done with its bytes when
    // it returns.
    queueFrame(descriptor, header, headerSize,
               ByteBuffer::size(payload) != 0 ? ByteBuffer::data(payload) : nullptr,
               ByteBuffer::size(payload), noDescriptor);
    ByteBuffer::free(payload);
}

// ---- the older synchronous exchange and frame readers ----

namespace {

// The OS layer's numbers for a closed connection and a time-out.
constexpr std::uint32_t kLegacyClosedError = 28;
constexpr std::uint32_t kLegacyTimedOutError = 15;

// Leaves `layerError` as the last error.
std::uint8_t* localLegacyFrame(std::uint32_t kind, std::uint32_t layerError) {
    const EventLogArgNull none;
    ByteBuffer* record =
        buildWarningLogRecord(PLUGIN_ID_UHV, kEventLevelFailure, OsErrorToResultCode(layerError),
                              none, none, none, none, none, none, none);
    const std::size_t recordSize = record != nullptr ? ByteBuffer::size(record) : 0;
    const std::size_t total = kLegacyHeaderSize + recordSize;
    auto* frame = static_cast<std::uint8_t*>(std::malloc(total));
    if (frame == nullptr) {
        fatalOutOfMemory();
    }
    const std::uint32_t header[kLegacyHeaderSize / sizeof(std::uint32_t)] = {
        static_cast<std::uint32_t>(total),
        kind,
        kLegacyNoRequest,
        0,
        0,
        static_cast<std::uint32_t>(kLegacyHeaderSize)};
    std::memcpy(frame, header, sizeof header);
    if (recordSize != 0) {
        std::memcpy(frame + kLegacyHeaderSize, ByteBuffer::data(record), recordSize);
    }
    ByteBuffer::free(record);
    // Comes last because building and freeing the record may change the last error.
    OsSetLastErrorCode(layerError);
    return frame;
}

void freeLegacyFrameString(void* text) {
    std::free(text);
}

}  // namespace

// Looks in the buffer before it waits, so frames that arrived together are handed out one per
// call, and those received before a close are still delivered ahead of the closed frame.
std::uint8_t* receiveLegacyFrame(SLoopSocket* socket, int milliseconds) {
    SLoopSocket::SLoopSocketDescriptor* descriptor = socket->descriptor();
    // The limit holds for the whole frame: a peer that trickles it in byte by byte must not
    // start the wait over with every byte.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        bool malformed = false;
        if (std::uint8_t* frame = extractLegacyFrame(*descriptor->input(), &malformed)) {
            return frame;
        }
        if (malformed) {
            // Nothing after such a total can be read: the stream is as good as closed.
            const bool tooLong =
                legacyFrameField(ByteBuffer::data(descriptor->input()), 0) > kLegacyMaximumFrame;
            // The total is read above while its bytes are still there. Clearing them keeps the
            // next call from meeting the same total again.
            ByteBuffer::clear(descriptor->input());
            descriptor->requestClose();
            return localLegacyFrame(kLegacyClosedKind,
                                    tooLong ? kLegacyFrameTooLong : kLegacyClosedError);
        }
        if (descriptor->fd() == -1) {
            return localLegacyFrame(kLegacyClosedKind, kLegacyClosedError);
        }
        int wait = 0;  // no limit
        if (milliseconds > 0) {
            // Rounded up, because 0.4 ms cut down to 0 would be passed on as a wait without limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return localLegacyFrame(kLegacyTimeoutKind, kLegacyTimedOutError);
            }
            wait = static_cast<int>(left.count());
        }
        if (socket->waitForData(wait) == 0) {
            return localLegacyFrame(kLegacyTimeoutKind, kLegacyTimedOutError);
        }
    }
}

// A reply is known by its kind alone, as the request id is not compared; frames of other kinds are
// dropped. A timeout of 0 or less becomes 1 ms, unlike in receiveLegacyFrame, where it lifts the
// limit.
int legacyRequest(SLoopSocket* socket, std::uint32_t pluginId, const char* text, int timeoutMs) {
    sendLegacyFrame(socket->descriptor(), 1, pluginId, text);
    // One deadline for the whole exchange: a daemon that keeps sending other frames must not
    // hold the caller any longer than one that sends nothing.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 1));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A wait of 0 would be one without limit.
        std::uint8_t* frame = left.count() > 0
                                  ? receiveLegacyFrame(socket, static_cast<int>(left.count()))
                                  : localLegacyFrame(kLegacyTimeoutKind, kLegacyTimedOutError);
        const std::uint32_t kind = legacyFrameField(frame, 1);
        std::free(frame);  // the last error of a local frame stays
        if (kind == 1) {
            return 0;
        }
        if (kind == kLegacyClosedKind || kind == kLegacyTimeoutKind) {
            return 1;
        }
    }
}

// Adds a seventh field for the second text. With `secondText` "b" and `text` "a", the second text
// lies at 28, the first at 30, and the total is 32.
void sendLegacyStatusFrame(RecvSendLoopDescriptor* descriptor, std::uint32_t pluginId,
                           const char* text, std::uint32_t status, const char* secondText) {
    constexpr std::uint32_t kStatusHeaderSize = 28;
    std::uint32_t header[kStatusHeaderSize / sizeof(std::uint32_t)] = {
        kStatusHeaderSize, kLegacyStatusKind, status, pluginId, 0, 0, 0};
    ByteBuffer* payload = ByteBuffer::create(0);
    if (payload == nullptr) {
        fatalOutOfMemory();
    }
    // The second text goes first in the payload; sendLegacyFrame appends the first after it.
    if (secondText != nullptr) {
        header[6] = appendLegacyPayloadString(payload, kStatusHeaderSize, secondText);
    }
    sendLegacyFrame(descriptor, kLegacyStatusKind, pluginId, text, header, sizeof header, payload);
}

// With base 24 and 5 bytes already in the payload, the offset is 29. Zero can stand for nothing as
// long as `base` is not 0, because a real offset then lies behind a header.
std::uint32_t appendLegacyPayload(ByteBuffer* payload, std::uint32_t base, const void* bytes,
                                  std::size_t length) {
    if (bytes == nullptr || length == 0) {
        return 0;
    }
    const auto offset = static_cast<std::uint32_t>(base + ByteBuffer::size(payload));
    return ByteBuffer::append(payload, bytes, length) != nullptr ? offset : 0;
}

std::uint32_t appendLegacyPayloadBuffer(ByteBuffer* payload, std::uint32_t base,
                                        const ByteBuffer* other) {
    if (other == nullptr || ByteBuffer::size(other) == 0) {
        return 0;
    }
    return appendLegacyPayload(payload, base, other->bytes + other->start, ByteBuffer::size(other));
}

// Null gives 0, but an empty text is stored as its lone NUL and gets an offset, so a reader can
// tell the two apart.
std::uint32_t appendLegacyPayloadString(ByteBuffer* payload, std::uint32_t base, const char* text) {
    return text == nullptr ? 0 : appendLegacyPayload(payload, base, text, std::strlen(text) + 1);
}

// The length comes from the frame's own first field, so the memory must hold as many bytes as that
// declares, as it does for frames from extractLegacyFrame. With a total of 30, offset 24 gives 6
// bytes. The pointer is borrowed and ends with the frame.
std::pair<const std::uint8_t*, std::size_t> legacyFrameBytesAt(const std::uint8_t* frame,
                                                               std::uint32_t offset) {
    const std::uint32_t total = legacyFrameField(frame, 0);
    if (offset == 0 || offset >= total) {
        return {nullptr, 0};
    }
    return {frame + offset, total - offset};
}

ByteBuffer* copyLegacyFrameBytesAt(const std::uint8_t* frame, std::uint32_t offset) {
    const auto [bytes, length] = legacyFrameBytesAt(frame, offset);
    if (bytes == nullptr) {
        return nullptr;
    }
    ByteBuffer* copy = ByteBuffer::create(length);
    if (copy == nullptr || ByteBuffer::append(copy, bytes, length) == nullptr) {
        fatalOutOfMemory();
    }
    return copy;
}

const char* legacyFrameStringAt(const std::uint8_t* frame, std::uint32_t offset) {
    const auto [bytes, length] = legacyFrameBytesAt(frame, offset);
    // A text that runs past the frame is the peer's fault, not a reason to end the process.
    if (bytes == nullptr || std::memchr(bytes, '\0', length) == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const char*>(bytes);
}

// Walks texts that lie back to back. With a total of 30 and "ab" and "cd" from offset 24, the
// offset moves to 27 and then to 30, the end, so a `count` of 5 still gives two entries. If the
// first text is missing, the list is empty.
struct_list* legacyFrameStrings(const std::uint8_t* frame, std::uint32_t offset,
                                std::size_t count) {
    struct_list* list = StructListCreate(nullptr, freeLegacyFrameString);
    for (std::size_t i = 0; i < count; ++i) {
        const char* text = legacyFrameStringAt(frame, offset);
        if (text == nullptr) {
            break;
        }
        char* copy = strdup(text);
        if (copy == nullptr) {
            fatalOutOfMemory();
        }
        StructListPushBack(list, copy);
        offset += static_cast<std::uint32_t>(std::strlen(text) + 1);
    }
    return list;
}
