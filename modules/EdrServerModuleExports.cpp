/*
 * Fetches a resource from a loaded module through the loader's entry point and turns its scrambled
 * bytes into a parsed XML document. loadXmlResource gets a ModuleResource from getResource,
 * decodes the bytes into a string of its own and parses that; the handle's destructor then calls
 * back into releaseResource. Both loader calls take the current instance first, then acquire the
 * loader, call it and release it. The handle keeps a bare pointer to the exports object, which
 * must therefore stay at its address while the handle lives.
 */
#include "modules/EdrServerModuleExports.h"

#include <string>
#include <utility>

namespace {

constexpr std::uint32_t kLoaderGetResource = 3032;
constexpr std::uint32_t kLoaderReleaseResource = 3033;
constexpr std::uint32_t kXmlResourceKind = 1;
// parse_default with parse_comments.
constexpr unsigned kXmlResourceParseOptions = 0x76;
static_assert(kXmlResourceParseOptions == (pugi::parse_default | pugi::parse_comments));

// The module keeps its XML resources scrambled byte by byte, without a key: each stored byte
// is the plain byte XORed with 0x5C and then rotated left by three bits.
char unscrambleResourceByte(unsigned char stored) {
    // The left shift runs in int, so the cast drops the bits above the low eight. A stored 0x03
    // rotates to 0x60, and XOR with 0x5C gives 0x3C, the '<' character.
    const auto rotated = static_cast<unsigned char>((stored >> 3) | (stored << 5));
    return static_cast<char>(rotated ^ 0x5C);
}

}  // namespace

ModuleResource::ModuleResource(ModuleResource&& other) noexcept
    : found_(std::exchange(other.found_, false)),
      data_(std::exchange(other.data_, nullptr)),
      owner_(std::exchange(other.owner_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ModuleResource& ModuleResource::operator=(ModuleResource&& other) noexcept {
    if (this != &other) {
        // The bytes held so far go back through their own owner before the fields that name them
        // are overwritten.
        release();
        found_ = std::exchange(other.found_, false);
        data_ = std::exchange(other.data_, nullptr);
        owner_ = std::exchange(other.owner_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

ModuleResource::~ModuleResource() {
    release();
}

void ModuleResource::release() noexcept {
    if (found_ && data_ != nullptr && owner_ != nullptr) {
        owner_->releaseResource(data_);
    }
    found_ = false;
    data_ = nullptr;
    size_ = 0;
}

ModuleResource ResourceModuleExports::getResource(std::uint32_t resourceId, std::uint32_t kind) {
    // The local shared pointer keeps the instance object alive until the loader call that uses its
    // handle has returned.
    const std::shared_ptr<ModuleServiceInstance> instance = currentInstance();
    if (!instance) {
        return {};
    }
    const LoadedModule loader = acquireCurrentModule();
    const void* data = nullptr;
    std::uint32_t size = 0;
    const std::int32_t answer = invokeModuleFunction(
        loader.entry, kLoaderGetResource, instance->handle(), resourceId, kind, &data, &size);
    // Released before the answer is examined, so the failure return does not leave the loader
    // acquired.
    releaseCurrentModule(loader);
    if (answer != 0 || size == 0) {
        return {};
    }
    return ModuleResource(data, size, this);
}

void ResourceModuleExports::releaseResource(const void* data) {
    const std::shared_ptr<ModuleServiceInstance> instance = currentInstance();
    if (!instance) {
        return;
    }
    const LoadedModule loader = acquireCurrentModule();
    invokeModuleFunction(loader.entry, kLoaderReleaseResource, instance->handle(), data);
    releaseCurrentModule(loader);
}

std::uint32_t ResourceModuleExports::currentBuild() const {
    const std::shared_ptr<ModuleServiceInstance> instance = currentInstance();
    return instance ? instance->optionWord() : 0;
}

EdrServerModuleExports::EdrServerModuleExports(INorvModulesFramework* framework)
    : ResourceModuleExports(framework != nullptr ? framework->findModuleManager(kModuleId)
                                                 : nullptr) {}

pugi::xml_document EdrServerModuleExports::loadXmlResource(std::uint32_t resourceId) {
    pugi::xml_document document;
    const ModuleResource resource = getResource(resourceId, kXmlResourceKind);
    if (!resource.found()) {
        return document;
    }
    const auto* stored = static_cast<const unsigned char*>(resource.data());
    // The module's bytes are const, so decoding goes into a copy. load_buffer copies the text
    // again, so the returned document does not depend on this string.
    std::string text(resource.size(), '\0');
    for (std::uint32_t index = 0; index < resource.size(); ++index) {
        text[index] = unscrambleResourceByte(stored[index]);
    }
    if (!document.load_buffer(text.data(), text.size(), kXmlResourceParseOptions,
                              pugi::encoding_auto)) {
        // A failed parse can leave the nodes read so far; the reset keeps callers from taking half
        // a tree for the whole.
        document.reset();
    }
    return document;
}
