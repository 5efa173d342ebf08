#pragma once
// The library's whole surface towards its host: C functions over an opaque engine handle.
// Every function but create checks the handle first and gives false (or does nothing) for
// a null or foreign one. Packets reach the host through the callback given at create.

#include <cstdint>

#define MACOS_HIPS_EXPORT __attribute__((visibility("default")))

extern "C" {

typedef void (*macOS_hips_callback)(const void* data, std::uint64_t length, void* context);

MACOS_HIPS_EXPORT void* macOS_hips_create(const char* name, macOS_hips_callback callback,
                                          void* context);
MACOS_HIPS_EXPORT void* macOS_hips_create2(macOS_hips_callback callback, void* context);
MACOS_HIPS_EXPORT void macOS_hips_destroy(void* handle);
MACOS_HIPS_EXPORT bool macOS_hips_is_valid(void* handle);
MACOS_HIPS_EXPORT bool macOS_hips_start(void* handle);
MACOS_HIPS_EXPORT bool macOS_hips_stop(void* handle);
MACOS_HIPS_EXPORT bool macOS_hips_kill_by_hash(void* handle, const std::uint8_t* sha1);
MACOS_HIPS_EXPORT bool macOS_hips_kill_by_hash_v2(void* handle, const std::uint8_t* digest,
                                                  std::uint64_t length);
MACOS_HIPS_EXPORT bool macOS_hips_kill_by_pid(void* handle, std::int32_t pid);
MACOS_HIPS_EXPORT bool macOS_hips_kill_by_pid_and_hash(void* handle, std::int32_t pid,
                                                       const std::uint8_t* sha1);
MACOS_HIPS_EXPORT bool macOS_hips_kill_by_pid_and_hash_v2(void* handle, std::int32_t pid,
                                                          const std::uint8_t* digest,
                                                          std::uint64_t length);
MACOS_HIPS_EXPORT bool macOS_hips_set_bool_option(void* handle, std::uint32_t option, bool value);
MACOS_HIPS_EXPORT bool macOS_hips_serialize_start(void* handle);
MACOS_HIPS_EXPORT bool macOS_hips_serialize_stop(void* handle);

}  // extern "C"
