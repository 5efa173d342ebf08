#pragma once
// One heap block that holds a record followed by the texts its pointer fields point to, so
// that the receiver frees the whole of it with one free(). The texts are appended first and
// the pointers set when the block is handed over, since the block moves while it grows.
//
// Nothing throws; a failed append leaves the helper unusable (Detach then gives null). Up to
// kMaxTexts texts.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libwardhook/tutils/CBuffer.h"

template <typename T>
class CParamStructHelper : public CBuffer {
public:
    static constexpr std::size_t kMaxTexts = 8;

    // Starts the block with a copy of `fixed`; its pointer fields are set by Detach.
    explicit CParamStructHelper(const T& fixed) { failed_ = AddToBuffer(&fixed, sizeof(T)) < 0; }

    // Appends a copy of `text` (NUL included) for `field` to point to; a null text leaves the
    // field null.
    void AddText(const char* T::*field, const char* text) {
        if (failed_ || text == nullptr) {
            return;
        }
        if (count_ == kMaxTexts) {
            failed_ = true;
            return;
        }
        const std::int64_t offset = AddToBuffer(text, std::strlen(text) + 1);
        if (offset < 0) {
            failed_ = true;
            return;
        }
        texts_[count_++] = {field, static_cast<std::size_t>(offset)};
    }

    // The block, with every text field pointing into it; null when an append failed.
    T* DetachRecord() {
        if (failed_) {
            return nullptr;
        }
        auto* block = static_cast<char*>(Detach());
        if (block == nullptr) {
            return nullptr;
        }
        T* record = reinterpret_cast<T*>(block);
        for (std::size_t i = 0; i < count_; ++i) {
            record->*(texts_[i].field) = block + texts_[i].offset;
        }
        return record;
    }

private:
    struct Text {
        const char* T::*field;
        std::size_t offset;
    };
    Text texts_[kMaxTexts] = {};
    std::size_t count_ = 0;
    bool failed_ = false;
};
