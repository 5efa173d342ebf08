#include "ETWMonitorCommon/control/ZipCipher.h"

#include <algorithm>

#include "ETWMonitorCommon/Utility/Crc.h"

namespace {

constexpr std::size_t kZipPasswordLimit = 127;

// One step of the raw CRC-32 register, without the inversions that crc32_update applies
// around a whole checksum.
std::uint32_t crcStep(std::uint32_t crc, std::uint8_t byte) {
    return ~crc32_update(&byte, 1, ~crc);
}

}  // namespace

ZipCipher::ZipCipher(std::string_view password) {
    const bool ascii = std::all_of(password.begin(), password.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!password.empty() && ascii) {
        password_ = std::string(password.substr(0, password.find('\0')));
    }
}

bool ZipCipher::ready() const {
    return !password_.empty() && password_.size() <= kZipPasswordLimit;
}

void ZipCipher::initialiseKeys() {
    key0_ = 0x12345678;
    key1_ = 0x23456789;
    key2_ = 0x34567890;
    for (char c : password_) {
        updateKeys(static_cast<std::uint8_t>(c));
    }
}

void ZipCipher::updateKeys(std::uint8_t plain) {
    key0_ = crcStep(key0_, plain);
    key1_ = (key1_ + (key0_ & 0xFF)) * 134775813 + 1;
    key2_ = crcStep(key2_, static_cast<std::uint8_t>(key1_ >> 24));
}

void ZipCipher::encrypt(std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t temp = (key2_ | 2) & 0xFFFF;
        const auto keystream = static_cast<std::uint8_t>((temp * (temp ^ 1)) >> 8);
        const std::uint8_t plain = data[i];
        data[i] = plain ^ keystream;
        updateKeys(plain);
    }
}
