#pragma once
// The core module container "vx000_64.dat": proven genuine, mapped, relocated and started.
//
// The file is a signed stream (SignedContainerTrust.h, module-container signer) whose payload
// holds, after 256 unread bytes, a plain 28-byte header, a scrambled information record,
// scrambled section descriptors up to one tagged "NULL", and the scrambled, optionally
// zlib-compressed, sections. Every read is bounded to the signed payload, and the code
// region is made executable only after the signature and every CRC-32 passed and the
// relocations were applied. A container is damaged (6000) unless it has exactly one "CODE"
// section, every section fits its destination, every inflated section has exactly its stated
// size and every relocation leaves room for its 64-bit value inside the code region.
//
// Module code and every host entry it receives use the Microsoft x64 calling convention.
//
// No lock: one context is loaded and unloaded by one thread at a time; different contexts
// are independent.

#include <cstdint>

#include "modules/ModuleEntry.h"

struct OsCodeRegion;

#pragma pack(push, 1)
// The information record as stored (after descrambling).
struct ModuleInfoRecord {
    char16_t version[96];
    std::uint32_t build;
    std::uint8_t flag1;
    std::uint8_t flag2;
    std::uint16_t flag3;
    std::uint32_t reserved1;
    std::uint8_t ident[8];
    std::uint32_t entryOffset;  // from the start of the code section
    std::uint32_t codeSize;
    std::uint32_t readOnlySize;
    std::uint32_t writableSize;
    std::uint8_t reserved2[8];
    std::uint32_t describeThird;
    std::uint32_t describeBase;  // subtracted from the code address in the description
    std::uint32_t describeSecond;
    char name[12];
    std::uint32_t crc;
};
#pragma pack(pop)
static_assert(sizeof(ModuleInfoRecord) == 264);

// What the module publishes at initialisation: an unused slot, the host-services entry (the
// host writes it) and the module service entry (the host calls it).
struct ModuleInterface {
    void* reserved;
    HostServiceEntry hostServices;
    ModuleEntryPoint serviceEntry;
};

struct ModuleContainerContext {
    char description[60];
    void* codeBase;
    void* data;
    OsCodeRegion* region;
    std::uint64_t dataSize;
    ModuleInterface* moduleInterface;
    ModuleInfoRecord info;
    bool loaded;
    bool initialised;
};

// What OpenModuleContainer returns: context and module service entry, both null on failure.
struct ModuleContainerHandle {
    ModuleContainerContext* context;
    ModuleEntryPoint serviceEntry;
};

// Filled by GetModuleContainerInfo; the caller sets `size` to 212.
// In a namespace of its own: the module-information store's record has the same name, and two
// types of one name in one program break the one-definition rule (a vector of either, made in
// two files, would leave one copy of its code for both sizes; the link-time optimiser reports
// the pair).
namespace module_container {
#pragma pack(push, 4)
struct ModuleInfo {
    std::uint32_t size;
    char16_t version[96];
    std::uint32_t build;
    std::uint8_t flag1;
    std::uint8_t flag2;
    std::uint16_t flag3;
    std::uint8_t ident[8];
};
#pragma pack(pop)
}  // namespace module_container
using module_container::ModuleInfo;
static_assert(sizeof(ModuleInfo) == 212);

inline constexpr std::uint32_t kModuleInfoSize = 212;

namespace module_container_result {
inline constexpr std::uint32_t kDamaged = 6000;  // signature, reads, checksums, limits
inline constexpr std::uint32_t kWrongVersion = 6001;
inline constexpr std::uint32_t kOpenFailed = 6002;
inline constexpr std::uint32_t kNoMemory = 6003;
inline constexpr std::uint32_t kBusy = 6007;
inline constexpr std::uint32_t kRefused = 7001;  // the module's entry point answered non-zero
inline constexpr std::uint32_t kNoDestination = 7002;
}  // namespace module_container_result

// The service id the loader sends the module service entry once it runs.
inline constexpr std::uint32_t kModuleServiceStarted = 3023;

// `folder` ends with "/": the file name is appended without a separator.
ModuleContainerHandle OpenModuleContainer(HostServiceEntry hostServices, const char16_t* folder);
// A host result code; the minimum key time and key-time output (both optional) go to the
// signed-stream check.
std::uint32_t LoadModuleContainer(const char16_t* folder, ModuleContainerContext* context,
                                  HostServiceEntry hostServices, const std::int64_t* minimumKeyTime,
                                  std::int64_t* keyTime);
// Unloads when loaded and frees the context; a null context is ignored.
void CloseModuleContainer(ModuleContainerHandle* handle);
std::uint32_t UnloadModuleContainer(ModuleContainerContext* context);
const char16_t* GetModuleContainerVersion(const ModuleContainerHandle* handle);
std::uint32_t GetModuleContainerBuild(const ModuleContainerHandle* handle);
ModuleContainerContext* GetModuleContainerContext(const ModuleContainerHandle* handle);
ModuleEntryPoint GetModuleContainerEntry(const ModuleContainerContext* context);
std::uint32_t GetModuleContainerInfo(const ModuleContainerContext* context, ModuleInfo* info);
