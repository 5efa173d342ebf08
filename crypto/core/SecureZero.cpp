#include "crypto/core/SecureZero.h"

void SecureZero(void* bytes, std::size_t count) noexcept {
    if (bytes != nullptr && count != 0) {
        // The compiler may not drop stores through a volatile pointer, even right before free().
        volatile unsigned char* cursor = static_cast<volatile unsigned char*>(bytes);
        while (count-- != 0) {
            *cursor++ = 0;
        }
    }
}
