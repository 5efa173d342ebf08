#pragma once
// The endpoint product's older main daemon: where it listens, and the frames it speaks.
//
// Rendezvous. The daemon publishes the path of its Unix-domain socket at the start of a
// System V shared-memory segment of exactly 512 bytes, keyed by ftok(key file, 50). The key
// file is `legacyDaemonKeyPath`, set by the legacy connection's owner. The key is computed
// once per process, at the first read, from the path in force then; the first block read is
// cached for the life of the process (a daemon that moves its socket later is not followed).
//
// The agent runs as root and would talk to whatever socket the block names, so the block is
// trusted only when its owner and creator are root and neither group nor others may write
// it, and a connected daemon must run as root (getpeereid); anything else is treated as no
// daemon.
//
// Legacy frame: little-endian u32 fields {total length (header included), kind, request id,
// sender, text offset, error}, then the payload; texts in the payload are referred to by their
// offset from the frame's start.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

struct ByteBuffer;
class RecvSendLoopDescriptor;

inline constexpr std::size_t kLegacyDaemonBlockSize = 512;
inline constexpr int kLegacyDaemonProjectId = 50;
inline constexpr std::size_t kLegacyHeaderSize = 24;
// The fewest bytes that hold a frame's total length and kind.
inline constexpr std::size_t kLegacyMinimumFrame = 8;
// Consumed input moves back to the front of the receive buffer past this much.
inline constexpr std::size_t kLegacyCompactionThreshold = 512000;
// The largest total a frame may declare, as for the IPC's own frames: a peer cannot make the
// agent buffer more for one frame.
inline constexpr std::uint32_t kLegacyMaximumFrame = 0x400000;
// How long a request waits for its reply.
inline constexpr int kLegacyRequestTimeoutMs = 60000;

struct LegacyDaemonBlock {
    char bytes[kLegacyDaemonBlockSize];
};

// The key file path; none clears it. Written by the legacy connection's owner on one thread.
void setLegacyDaemonKeyPath(std::optional<std::string> path);
std::optional<std::string> legacyDaemonKeyPath();

// For tests: forgets the computed key and the cached block, so that the next read starts
// over with the key path then in force.
void resetLegacyDaemonRendezvous();

// The cached block, or null when there is none to read (no key path, no segment, a segment
// that is not 512 bytes or not root's alone, a failed attach). With `creatorPid` the segment
// is read again and the creator's process id stored. The block stays valid for the process's
// life; once cached its bytes do not change.
const LegacyDaemonBlock* readLegacyDaemonBlock(int* creatorPid = nullptr);

// A connected, blocking socket to the daemon, or -1 with the OS layer's last error set:
// ECONNREFUSED when there is no block, EACCES when the daemon is not root, or the failing
// call's. Makes at most `attempts` tries, one second apart; the legacy connection passes 6.
// `block` receives the block the address was built from.
int connectLegacyDaemon(int attempts, const LegacyDaemonBlock** block = nullptr);

// One complete frame removed from the input, in new memory that the caller frees with
// std::free; null when no complete frame is buffered. A stream that declares a total below
// the 24-byte header, or above kLegacyMaximumFrame (last error 65, message too long), can never
// be read further: null, nothing consumed, and `malformed` (when given) set to true; it is
// false otherwise.
std::uint8_t* extractLegacyFrame(ByteBuffer& input, bool* malformed = nullptr);

// Queues one frame on the descriptor: the caller's header (its first u32 the total so far),
// or a 24-byte {24, kind, 0, pluginId, 0, 0}; then the payload (none: empty) and the text with
// its NUL, whose offset goes into the fifth field (0 without a text). A non-zero plug-in id is
// written into the fourth field. The payload buffer is freed.
void sendLegacyFrame(RecvSendLoopDescriptor* descriptor, std::uint32_t kind, std::uint32_t pluginId,
                     const char* text, std::uint32_t* header = nullptr,
                     std::size_t headerSize = kLegacyHeaderSize, ByteBuffer* payload = nullptr);

// Reads of a frame in memory (the first u32 is its total length).
std::uint32_t legacyFrameField(const std::uint8_t* frame, std::size_t index);

// ---- The older synchronous exchange and frame readers. The agent itself uses none of them;
// they serve the framework's other embedders.

class struct_list;
class SLoopSocket;

// Frames made locally by receiveLegacyFrame, and the status frame's kind.
inline constexpr std::uint32_t kLegacyClosedKind = 0x1001;
inline constexpr std::uint32_t kLegacyTimeoutKind = 0x1002;
inline constexpr std::uint32_t kLegacyStatusKind = 0x1000;
inline constexpr std::uint32_t kLegacyNoRequest = 0xFFFFFFFF;

// The next frame on the synchronous socket, in new memory (std::free), waiting at most
// `milliseconds` (0 or less: no limit). When the socket is closed (or its stream declares a
// total that cannot be read, which closes it) a local frame of kind 0x1001, and when the time
// passes one of kind 0x1002: {total, kind, 0xFFFFFFFF, 0, 0, 24} followed by a warning-log
// record of the error: the closed connection (28), a total above the largest frame (65), or
// the time-out (15), which is also left as the last error.
std::uint8_t* receiveLegacyFrame(SLoopSocket* socket, int milliseconds);
// Sends a kind-1 frame with the text, then reads frames until one of kind 1 (0), or the
// close or the end of `timeoutMs` over all frames read (1, the last error 28, 65 or 15).
int legacyRequest(SLoopSocket* socket, std::uint32_t pluginId, const char* text,
                  int timeoutMs = kLegacyRequestTimeoutMs);
// A 28-byte header {28, 0x1000, status, pluginId, text offset, 0, second text offset}.
void sendLegacyStatusFrame(RecvSendLoopDescriptor* descriptor, std::uint32_t pluginId,
                           const char* text, std::uint32_t status, const char* secondText);

// Appends to a payload that will follow `base` bytes of header: the offset of what was
// appended (base + the payload's size before), or 0 for empty input or a failed append.
std::uint32_t appendLegacyPayload(ByteBuffer* payload, std::uint32_t base, const void* bytes,
                                  std::size_t length);
std::uint32_t appendLegacyPayloadBuffer(ByteBuffer* payload, std::uint32_t base,
                                        const ByteBuffer* other);
// The text with its NUL.
std::uint32_t appendLegacyPayloadString(ByteBuffer* payload, std::uint32_t base, const char* text);

// The bytes from the offset to the frame's end; none (null, 0) for offset 0 or at or past the
// total.
std::pair<const std::uint8_t*, std::size_t> legacyFrameBytesAt(const std::uint8_t* frame,
                                                               std::uint32_t offset);
// The same in a new buffer; null for none.
ByteBuffer* copyLegacyFrameBytesAt(const std::uint8_t* frame, std::uint32_t offset);
// The NUL-terminated text at the offset; null when there is none or no NUL before the end.
const char* legacyFrameStringAt(const std::uint8_t* frame, std::uint32_t offset);
// Up to `count` consecutive texts from the offset, copied into a new list that frees them;
// the list stops at the frame's end or at a text without its NUL.
struct_list* legacyFrameStrings(const std::uint8_t* frame, std::uint32_t offset, std::size_t count);
