#pragma once
// The module loader's entries that the engine calls to read a module container, one table of
// function codes (invokeModuleFunction, modules/ModuleEntry.h). Every argument takes one
// 8-byte slot; texts are UTF-16 and stay owned by the loader until the container is closed.
//
//   kLoaderOpenContainer   (path, open flags, out handle void*, reserved null)
//   kLoaderCloseContainer  (handle)
//   kLoaderContainerInfo   (handle, out module number u32, out platform i32, out name)
//   kLoaderModuleInfo      (handle, out version text, out number u32, out build u32, null,
//                           null, null)
//   kLoaderApplyUpdate     (base path, patch path, output path, patch flags)
//
// A code other than 0 is a loader failure (6000-7020; 7015 when the loader has no entry).

#include <cstdint>

namespace loader_call {
inline constexpr std::uint32_t kLoaderOpenContainer = 3029;
inline constexpr std::uint32_t kLoaderCloseContainer = 3020;
inline constexpr std::uint32_t kLoaderContainerInfo = 3019;
inline constexpr std::uint32_t kLoaderModuleInfo = 3022;
inline constexpr std::uint32_t kLoaderApplyUpdate = 3031;

// How the engine opens a container only to read its description.
inline constexpr std::uint32_t kOpenForInformation = 0x900;
// Patch flags: the result is patched again, so the loader keeps what the next step needs.
inline constexpr std::uint32_t kPatchIntermediate = 0x10;
}  // namespace loader_call
