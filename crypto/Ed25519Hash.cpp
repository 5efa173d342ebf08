/*
 * Computes SHA-512 over input that arrives in pieces. Update tops up a partly filled block, hands
 * complete blocks straight from the input to the block function and keeps the rest; Final appends
 * the padding and the bit length, then writes the chain words out as the digest. Init must come
 * before the first Update, and again after Final.
 */
#include "crypto/Ed25519Hash.h"

#include <cstring>

#include "ETWMonitorCommon/Utility/Sha2.h"
#include "crypto/core/SecureZero.h"

namespace {

void ed25519HashStoreBe64(std::uint8_t* bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    }
}

// Adds `bits` to the 128-bit count.
void ed25519HashCount(Ed25519HashState& state, std::uint64_t bits) {
    state.bitCount[0] += bits;
    // An unsigned sum smaller than the addend just added has wrapped, which carries one into the
    // high word.
    state.bitCount[1] += state.bitCount[0] < bits ? 1 : 0;
}

void ed25519HashBlocks(Ed25519HashState& state, const std::uint8_t* blocks, std::size_t count) {
    sha512_blocks(state.chain, blocks, count);
    // At most 2^64 / 1024 blocks in one call: the product fits, and the wrap is counted.
    ed25519HashCount(state, std::uint64_t{count} * kEd25519HashBlockBytes * 8);
}

}  // namespace

void Ed25519HashInit(Ed25519HashState& state) {
    std::memcpy(state.chain, kSha512InitialHash, sizeof(state.chain));
    state.bitCount[0] = 0;
    state.bitCount[1] = 0;
    // `block` needs no clearing: its first `pending` bytes alone are meaningful.
    state.pending = 0;
}

void Ed25519HashUpdate(Ed25519HashState& state, const void* data, std::size_t length) {
    if (length == 0) {
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // With 100 bytes waiting and 200 arriving, 28 complete the block, 128 go through as one whole
    // block and 44 stay waiting.
    if (state.pending != 0) {
        const std::size_t room = kEd25519HashBlockBytes - state.pending;
        const std::size_t taken = length < room ? length : room;
        std::memcpy(state.block + state.pending, bytes, taken);
        state.pending += static_cast<std::uint32_t>(taken);
        bytes += taken;
        length -= taken;
        if (state.pending < kEd25519HashBlockBytes) {
            return;
        }
        ed25519HashBlocks(state, state.block, 1);
        state.pending = 0;
    }
    const std::size_t whole = length / kEd25519HashBlockBytes;
    if (whole != 0) {
        ed25519HashBlocks(state, bytes, whole);
        bytes += whole * kEd25519HashBlockBytes;
        length -= whole * kEd25519HashBlockBytes;
    }
    // Fewer than 128 bytes remain, so `pending` stays below a full block between calls and Final
    // has room for its 0x80.
    std::memcpy(state.block, bytes, length);
    state.pending = static_cast<std::uint32_t>(length);
}

void Ed25519HashFinal(Ed25519HashState& state, std::uint8_t digest[kEd25519HashBytes]) {
    // The length field counts the waiting bytes too; the blocks below must not count again.
    std::uint64_t low = state.bitCount[0];
    std::uint64_t high = state.bitCount[1];
    const std::uint64_t waitingBits = std::uint64_t{state.pending} * 8;
    low += waitingBits;
    high += low < waitingBits ? 1 : 0;

    std::size_t at = state.pending;
    state.block[at++] = 0x80;
    // The last 16 bytes belong to the length: 111 waiting bytes leave the 0x80 just room before
    // it, 112 force an extra block.
    if (at > kEd25519HashBlockBytes - 16) {
        std::memset(state.block + at, 0, kEd25519HashBlockBytes - at);
        sha512_blocks(state.chain, state.block, 1);
        at = 0;
    }
    std::memset(state.block + at, 0, kEd25519HashBlockBytes - 16 - at);
    ed25519HashStoreBe64(state.block + kEd25519HashBlockBytes - 16, high);
    ed25519HashStoreBe64(state.block + kEd25519HashBlockBytes - 8, low);
    sha512_blocks(state.chain, state.block, 1);
    for (int i = 0; i < 8; ++i) {
        ed25519HashStoreBe64(digest + 8 * i, state.chain[i]);
    }
    SecureZero(&state, sizeof(state));
}
