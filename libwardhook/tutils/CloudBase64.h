#pragma once
// Base64 with the standard alphabet in the caller's buffers, for the procedural callers
// (HTTP Basic authentication, the memory store, certificates, the update engine).
//
// Both directions follow the two-call convention: given no buffer or one that is too small,
// a function stores the size it needs in `written` and returns false, so that the caller can
// allocate and call again. The decoder is lenient where the strict `base64::decode` is not:
// it skips white space, skips any other foreign character but then reports false (with the
// bytes it did decode), and stops at the first "=". Plain functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the text and a terminating NUL; `written` counts both. Needs 4 * ceil(n / 3) + 2
// bytes, one more than that. False without `written` or without input.
bool cloudBase64Encode(const void* input, std::size_t inputLength, char* output,
                       std::size_t outputCapacity, std::size_t* written);

// The text alone (no NUL) in `text`, which grows as needed. An empty input gives an empty text
// and true.
bool cloudBase64EncodeToString(const void* input, std::size_t inputLength, std::string& text);

// `inputLength` -1 reads up to the terminating NUL. Tab, line feed, carriage return and space
// are skipped; "=" ends the data; a last group of fewer than four symbols without "=" gives no
// bytes. A zero capacity needs no buffer. Never writes beyond `outputCapacity`.
bool cloudBase64Decode(const char* input, std::int64_t inputLength, std::uint8_t* output,
                       std::size_t outputCapacity, std::size_t* written);
