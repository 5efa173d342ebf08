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
// it, and a connected daemon must run as root (SO_PEERCRED); anything else is treated as no
// daemon.
//
// Legacy frame: little-endian u32 fields {total length (header included), kind, request id,
// sender, text offset, error}, then the payload; texts in the payload are referred to by their
// offset from the frame's start.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct ByteBuffer;
class RecvSendLoopDescriptor;

inline constexpr std::size_t kLegacyDaemonBlockSize = 512;
inline constexpr int kLegacyDaemonProjectId = 50;
inline constexpr std::size_t kLegacyHeaderSize = 24;
// The fewest bytes that hold a frame's total length and kind.
inline constexpr std::size_t kLegacyMinimumFrame = 8;
// Consumed input moves back to the front of the receive buffer past this much.
inline constexpr std::size_t kLegacyCompactionThreshold = 512000;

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
// the 24-byte header can never be read further: null, nothing consumed, and `malformed` (when
// given) set to true; it is false otherwise.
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
