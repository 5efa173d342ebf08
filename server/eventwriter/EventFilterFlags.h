#pragma once
// The event families that are not to be stored in the server database: a mask of fifteen
// bits, one per family. 0 keeps everything ("full"); all fifteen set is the lightest
// profile ("lightweight"), normally held as 0xffffffff; anything else is "custom".
//
// A value type, copied freely. Only the constructor checks validity: add and remove may
// leave a mask that isValid rejects.

#include <cstdint>
#include <string_view>

class ISerializer;

class EventFilterFlags {
public:
    static constexpr std::uint32_t kFilesystem = 0x0001;
    static constexpr std::uint32_t kRegistry = 0x0002;
    static constexpr std::uint32_t kTcp = 0x0004;
    static constexpr std::uint32_t kHttp = 0x0008;
    static constexpr std::uint32_t kDns = 0x0010;
    static constexpr std::uint32_t kCodeInjection = 0x0020;
    static constexpr std::uint32_t kOpenProcess = 0x0040;
    static constexpr std::uint32_t kDllLoad = 0x0080;
    static constexpr std::uint32_t kUserActivity = 0x0100;
    static constexpr std::uint32_t kAmsi = 0x0200;
    static constexpr std::uint32_t kWmi = 0x0400;
    static constexpr std::uint32_t kModuleDrop = 0x0800;
    static constexpr std::uint32_t kDriver = 0x1000;
    static constexpr std::uint32_t kSystemApiCall = 0x2000;
    static constexpr std::uint32_t kBehavioral = 0x4000;
    static constexpr std::uint32_t kAllFamilies = 0x7fff;

    EventFilterFlags() = default;
    // Throws std::runtime_error "not supported value to initialize event filters!" for a
    // mask above 0x7fff other than 0xffffffff.
    explicit EventFilterFlags(std::uint32_t mask);

    // 0 to 0x7fff, or 0xffffffff.
    bool isValid() const;
    void add(std::uint32_t bits) { mask_ |= bits; }
    // Removing exactly all fifteen families clears the mask, normalised or not.
    void remove(std::uint32_t bits);
    std::uint32_t value() const { return mask_; }
    // True when every bit of `bits` is filtered out.
    bool filtersOut(std::uint32_t bits) const { return (bits & ~mask_) == 0; }
    // 0x7fff becomes 0xffffffff.
    void normalize();
    // "lightweight", "full" or "custom".
    std::string_view name() const;
    // One object of fifteen booleans named after the families.
    void serialize(ISerializer& serializer) const;

private:
    std::uint32_t mask_ = 0;
};
