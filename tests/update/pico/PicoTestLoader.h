#pragma once
// The loader entry of the pico tests: function 3042 reads the stream id and number that a
// test's pico file holds as "PICO <id> <number>"; 6000 for any other file.

#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <string>

#include "legacy/TextConversion.h"
#include "update/pico/PicoManager.h"

namespace pico_test {

inline std::string picoContent(std::uint32_t id, std::uint32_t number) {
    return "PICO " + std::to_string(id) + " " + std::to_string(number);
}

__attribute__((ms_abi)) inline std::int32_t picoLoaderEntry(std::uint32_t code, ...) {
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, code);
    std::int32_t status = 7000;
    if (code == kLoaderCheckPicoFile) {
        const std::string path = Utf16ToUtf8String(__builtin_va_arg(args, const char16_t*));
        auto* id = __builtin_va_arg(args, std::uint32_t*);
        auto* number = __builtin_va_arg(args, std::uint32_t*);
        std::ifstream in(path);
        std::string word;
        status = in >> word >> *id >> *number && word == "PICO" ? 0 : 6000;
    }
    __builtin_ms_va_end(args);
    return status;
}

}  // namespace pico_test
