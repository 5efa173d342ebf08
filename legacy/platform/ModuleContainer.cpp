#include "legacy/platform/ModuleContainer.h"

#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "legacy/BinaryInputStream.h"
#include "legacy/HostFileServices.h"
#include "legacy/ModuleRecordScrambler.h"
#include "legacy/platform/OsCodeRegion.h"
#include "legacy/platform/OsFile.h"
#include "legacy/text/SignedContainerTrust.h"

namespace {

namespace mcr = module_container_result;

constexpr std::uint32_t kContainerMagic = 0x45FA785E;
constexpr std::uint32_t kContainerVersion = 5;
constexpr std::uint64_t kHeaderOffset = 256;
constexpr std::uint64_t kHeaderSize = 28;
constexpr std::uint64_t kInfoOffset = kHeaderOffset + kHeaderSize;
constexpr std::uint64_t kDescriptorsOffset = kInfoOffset + sizeof(ModuleInfoRecord);
constexpr std::uint64_t kDescriptorSize = 36;
constexpr std::uint32_t kMaxRelocationOffset = 0x3FFFFFFF;
constexpr std::uint32_t kInitialiseFlags = 0x8000;
constexpr std::size_t kPathUnits = 1024;
constexpr char16_t kContainerName[] = u"vx000_64.dat";

std::uint32_t readLE32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// CRC-32 of a record whose own CRC field (4 bytes at `crcAt`) counts as zero.
std::uint32_t recordCrc(const unsigned char* record, std::size_t size, std::size_t crcAt) {
    static const unsigned char kZero[4] = {};
    uLong crc = crc32(0, record, static_cast<uInt>(crcAt));
    crc = crc32(crc, kZero, 4);
    return static_cast<std::uint32_t>(
        crc32(crc, record + crcAt + 4, static_cast<uInt>(size - crcAt - 4)));
}

struct SectionDescriptor {
    char tag[4];
    std::uint32_t offset;
    std::uint32_t crc;
    std::uint32_t storedSize;
    std::uint32_t size;
    bool compressed;
};

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};
using HeapBlock = std::unique_ptr<unsigned char, FreeDeleter>;

HeapBlock allocateBlock(std::uint64_t size) {
    // One byte at least, so that an empty section still has a distinct, freeable block.
    return HeapBlock(static_cast<unsigned char*>(std::calloc(size == 0 ? 1 : size, 1)));
}

// One load in progress: the open file, the signed payload's span and what has been built so
// far, all released unless handed to the context.
class ContainerReader {
public:
    ~ContainerReader() {
        if (file_ != nullptr) {
            HostFileClose(file_);
        }
        OsCodeRegionFree(region_);
    }

    std::uint32_t open(const char16_t* path) {
        if (HostFileOpen(path, nullptr, kOsFileLock | 1, kOsOpenExisting, 5000, &file_) != 0) {
            file_ = nullptr;
            return mcr::kOpenFailed;
        }
        return 0;
    }

    std::uint32_t verify(const std::int64_t* minimumKeyTime, std::int64_t* keyTime) {
        AndvarInputStream input;
        input.Attach(file_);
        BinaryInputStream stream(&input);
        const int code =
            VerifySignedContainerStream(&stream, SignedContainerKind::kModuleContainer,
                                        minimumKeyTime, keyTime, &payloadOffset_, &payloadLength_);
        input.Close();
        return code == 0 ? 0 : mcr::kDamaged;
    }

    // Exactly `length` bytes at `offset` within the signed payload.
    bool read(std::uint64_t offset, void* buffer, std::uint64_t length) const {
        if (offset > payloadLength_ || length > payloadLength_ - offset) {
            return false;
        }
        std::uint64_t count = 0;
        return HostFileRead(file_, buffer, length, payloadOffset_ + offset, &count) == 0 &&
               count == length;
    }

    std::uint32_t readHeader() {
        unsigned char header[kHeaderSize];
        if (!read(kHeaderOffset, header, sizeof(header))) {
            return mcr::kDamaged;
        }
        if (readLE32(header + 4) != kContainerVersion) {
            return mcr::kWrongVersion;
        }
        if (recordCrc(header, sizeof(header), 24) != readLE32(header + 24) ||
            readLE32(header) != kContainerMagic) {
            return mcr::kDamaged;
        }
        scrambleKey_ = readLE32(header + 12);
        flags_ = readLE32(header + 16);
        return 0;
    }

    std::uint32_t readInfo() {
        if (!readScrambled(kInfoOffset, &info_, sizeof(info_))) {
            return mcr::kDamaged;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(&info_);
        if (recordCrc(bytes, sizeof(info_), offsetof(ModuleInfoRecord, crc)) != info_.crc ||
            (flags_ & 0xF0000003u) != 2) {
            return mcr::kDamaged;
        }
        info_.crc = 0;
        return 0;
    }

    // Walks the descriptors up to "NULL", reading the sections they describe.
    std::uint32_t readSections() {
        for (std::uint64_t at = kDescriptorsOffset;; at += kDescriptorSize) {
            SectionDescriptor descriptor{};
            if (const std::uint32_t code = readDescriptor(at, &descriptor); code != 0) {
                return code;
            }
            const std::string_view tag(descriptor.tag, 4);
            if (tag == "UNPC" || tag == "UNPR") {
                continue;
            }
            if (tag == "NULL") {
                return region_ == nullptr ? mcr::kDamaged : 0;
            }
            if (tag == "CODE") {
                if (const std::uint32_t code = readCode(descriptor); code != 0) {
                    return code;
                }
                continue;
            }
            HeapBlock block = allocateBlock(descriptor.size);
            if (block == nullptr) {
                return mcr::kNoDestination;
            }
            if (const std::uint32_t code = readSection(descriptor, block.get(), descriptor.size);
                code != 0) {
                return code;
            }
            if (tag == "RELO") {
                relocations_ = std::move(block);
                relocationsSize_ = descriptor.size;
            } else if (tag == "DATA") {
                data_ = std::move(block);
                dataSize_ = descriptor.size;
            }
        }
    }

    // Adds the code base to each 64-bit value the relocation table names.
    std::uint32_t relocate() {
        auto* base = static_cast<unsigned char*>(OsCodeRegionAddress(region_));
        const std::uint64_t count = relocationsSize_ / 4;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint32_t offset = readLE32(relocations_.get() + i * 4);
            if (offset > kMaxRelocationOffset || offset > regionSize_ ||
                regionSize_ - offset < sizeof(std::uint64_t)) {
                return mcr::kDamaged;
            }
            std::uint64_t value = 0;
            std::memcpy(&value, base + offset, sizeof(value));
            value += reinterpret_cast<std::uintptr_t>(base);
            std::memcpy(base + offset, &value, sizeof(value));
        }
        relocations_.reset();
        return 0;
    }

    const ModuleInfoRecord& info() const { return info_; }
    OsCodeRegion* releaseRegion() { return std::exchange(region_, nullptr); }
    void* releaseData() { return data_.release(); }
    std::uint64_t dataSize() const { return dataSize_; }
    OsCodeRegion* region() const { return region_; }

    void closeFile() {
        HostFileClose(file_);
        file_ = nullptr;
    }

private:
    bool readScrambled(std::uint64_t offset, void* buffer, std::uint64_t length) const {
        if (!read(offset, buffer, length)) {
            return false;
        }
        descrambleModuleRecord(buffer, position(offset), static_cast<std::size_t>(length));
        return true;
    }

    // The scrambler's position of a buffer at `offset`, kept to 32 bits as stored.
    std::uint32_t position(std::uint64_t offset) const {
        return static_cast<std::uint32_t>(scrambleKey_ * 256u + static_cast<std::uint32_t>(offset));
    }

    std::uint32_t readDescriptor(std::uint64_t at, SectionDescriptor* descriptor) const {
        unsigned char bytes[kDescriptorSize];
        if (!readScrambled(at, bytes, sizeof(bytes)) ||
            recordCrc(bytes, sizeof(bytes), 32) != readLE32(bytes + 32)) {
            return mcr::kDamaged;
        }
        std::memcpy(descriptor->tag, bytes, 4);
        descriptor->offset = readLE32(bytes + 4);
        descriptor->crc = readLE32(bytes + 8);
        descriptor->storedSize = readLE32(bytes + 12);
        descriptor->size = readLE32(bytes + 16);
        descriptor->compressed = bytes[28] == 1;
        return 0;
    }

    std::uint32_t readCode(const SectionDescriptor& descriptor) {
        if (region_ != nullptr) {
            return mcr::kDamaged;  // a second "CODE"
        }
        region_ = OsCodeRegionCreate(info_.codeSize, info_.readOnlySize, info_.writableSize);
        if (region_ == nullptr) {
            return mcr::kNoDestination;
        }
        regionSize_ = std::uint64_t{info_.codeSize} + info_.readOnlySize + info_.writableSize;
        return readSection(descriptor, static_cast<unsigned char*>(OsCodeRegionAddress(region_)),
                           regionSize_);
    }

    // The section's stored bytes, descrambled and inflated or copied into `destination`,
    // which holds `capacity` bytes; its CRC-32 over the stated size decides.
    std::uint32_t readSection(const SectionDescriptor& descriptor, unsigned char* destination,
                              std::uint64_t capacity) const {
        if (descriptor.size > capacity ||
            (!descriptor.compressed && descriptor.storedSize > capacity)) {
            return mcr::kDamaged;
        }
        HeapBlock stored = allocateBlock(descriptor.storedSize);
        if (stored == nullptr) {
            return mcr::kNoMemory;
        }
        if (!readScrambled(descriptor.offset, stored.get(), descriptor.storedSize)) {
            return mcr::kDamaged;
        }
        if (descriptor.compressed) {
            uLongf inflated = descriptor.size;
            if (uncompress(destination, &inflated, stored.get(), descriptor.storedSize) != Z_OK ||
                inflated != descriptor.size) {
                return mcr::kDamaged;
            }
        } else {
            std::memcpy(destination, stored.get(), descriptor.storedSize);
        }
        return crc32(0, destination, descriptor.size) == descriptor.crc ? 0 : mcr::kDamaged;
    }

    OsFile* file_ = nullptr;
    std::uint64_t payloadOffset_ = 0;
    std::uint64_t payloadLength_ = 0;
    std::uint32_t scrambleKey_ = 0;
    std::uint32_t flags_ = 0;
    ModuleInfoRecord info_{};
    OsCodeRegion* region_ = nullptr;
    std::uint64_t regionSize_ = 0;
    HeapBlock relocations_;
    std::uint64_t relocationsSize_ = 0;
    HeapBlock data_;
    std::uint64_t dataSize_ = 0;
};

void releaseLoaded(ModuleContainerContext* context) {
    OsCodeRegionFree(context->region);
    context->region = nullptr;
    context->codeBase = nullptr;
    std::free(context->data);
    context->data = nullptr;
    context->dataSize = 0;
    context->moduleInterface = nullptr;
    context->loaded = false;
    context->initialised = false;
}

ModuleEntryPoint entryPoint(const ModuleContainerContext* context) {
    return reinterpret_cast<ModuleEntryPoint>(static_cast<unsigned char*>(context->codeBase) +
                                              context->info.entryOffset);
}

}  // namespace

std::uint32_t LoadModuleContainer(const char16_t* folder, ModuleContainerContext* context,
                                  HostServiceEntry hostServices, const std::int64_t* minimumKeyTime,
                                  std::int64_t* keyTime) {
    if (context->loaded || context->initialised) {
        return mcr::kBusy;
    }
    if (folder == nullptr) {
        return 7010;
    }
    // A path that does not fit is refused: cut short, it would name another file.
    char16_t path[kPathUnits];
    const std::size_t folderUnits = std::char_traits<char16_t>::length(folder);
    const std::size_t nameUnits = std::char_traits<char16_t>::length(kContainerName);
    if (folderUnits + nameUnits >= kPathUnits) {
        return mcr::kOpenFailed;
    }
    std::char_traits<char16_t>::copy(path, folder, folderUnits);
    std::char_traits<char16_t>::copy(path + folderUnits, kContainerName, nameUnits + 1);

    *context = ModuleContainerContext{};
    ContainerReader reader;
    std::uint32_t code = reader.open(path);
    if (code == 0) {
        code = reader.verify(minimumKeyTime, keyTime);
    }
    if (code == 0) {
        code = reader.readHeader();
    }
    if (code == 0) {
        code = reader.readInfo();
    }
    if (code == 0) {
        code = reader.readSections();
    }
    if (code == 0 && reader.info().entryOffset >= reader.info().codeSize) {
        code = mcr::kDamaged;  // the entry point must lie in the executable part
    }
    if (code == 0) {
        code = reader.relocate();
    }
    if (code != 0) {
        return code;
    }
    if (OsCodeRegionProtect(reader.region()) != 0) {
        return 5000;
    }
    context->info = reader.info();
    context->region = reader.releaseRegion();
    context->codeBase = OsCodeRegionAddress(context->region);
    context->data = reader.releaseData();
    context->dataSize = reader.dataSize();

    char name[sizeof(context->info.name) + 1] = {};
    std::memcpy(name, context->info.name, sizeof(context->info.name));
    std::snprintf(context->description, sizeof(context->description), "%12s=0x%p,0x%x,0x%x", name,
                  static_cast<void*>(static_cast<unsigned char*>(context->codeBase) -
                                     context->info.describeBase),
                  context->info.describeSecond, context->info.describeThird);
    reader.closeFile();
    context->loaded = true;

    const ModuleEntryPoint entry = entryPoint(context);
    if (invokeModuleFunction(entry, 0, &context->moduleInterface, context->data, context->dataSize,
                             hostServices, kInitialiseFlags, nullptr) != 0) {
        releaseLoaded(context);
        return mcr::kRefused;
    }
    if (context->moduleInterface == nullptr) {
        // Accepted without publishing its interface: it cannot be reached, so it is stopped.
        invokeModuleFunction(entry, 1, 0, 0, 0, 0, 0u, nullptr);
        releaseLoaded(context);
        return mcr::kRefused;
    }
    context->moduleInterface->hostServices = hostServices;
    context->initialised = true;
    invokeModuleFunction(context->moduleInterface->serviceEntry, kModuleServiceStarted, folder);
    return 0;
}

ModuleContainerHandle OpenModuleContainer(HostServiceEntry hostServices, const char16_t* folder) {
    auto* context =
        static_cast<ModuleContainerContext*>(std::calloc(1, sizeof(ModuleContainerContext)));
    if (context == nullptr) {
        return {};
    }
    if (LoadModuleContainer(folder, context, hostServices, nullptr, nullptr) != 0) {
        std::free(context);
        return {};
    }
    return {context, GetModuleContainerEntry(context)};
}

std::uint32_t UnloadModuleContainer(ModuleContainerContext* context) {
    if (context == nullptr || !context->loaded) {
        return 0;
    }
    if (context->initialised) {
        invokeModuleFunction(entryPoint(context), 1, 0, 0, 0, 0, 0u, nullptr);
    }
    releaseLoaded(context);
    return 0;
}

void CloseModuleContainer(ModuleContainerHandle* handle) {
    if (handle == nullptr || handle->context == nullptr) {
        return;
    }
    UnloadModuleContainer(handle->context);
    std::free(handle->context);
}

const char16_t* GetModuleContainerVersion(const ModuleContainerHandle* handle) {
    return handle->context == nullptr ? nullptr : handle->context->info.version;
}

std::uint32_t GetModuleContainerBuild(const ModuleContainerHandle* handle) {
    return handle->context == nullptr ? 0 : handle->context->info.build;
}

ModuleContainerContext* GetModuleContainerContext(const ModuleContainerHandle* handle) {
    return handle->context;
}

ModuleEntryPoint GetModuleContainerEntry(const ModuleContainerContext* context) {
    if (context == nullptr || context->moduleInterface == nullptr) {
        return nullptr;
    }
    return context->moduleInterface->serviceEntry;
}

std::uint32_t GetModuleContainerInfo(const ModuleContainerContext* context, ModuleInfo* info) {
    if (context == nullptr || !context->loaded || info == nullptr ||
        info->size != kModuleInfoSize) {
        return 5000;
    }
    std::memcpy(info->version, context->info.version, sizeof(info->version) - sizeof(char16_t));
    info->version[95] = 0;
    info->build = context->info.build;
    info->flag1 = context->info.flag1;
    info->flag2 = context->info.flag2;
    info->flag3 = context->info.flag3;
    std::memcpy(info->ident, context->info.ident, sizeof(info->ident));
    return 0;
}
