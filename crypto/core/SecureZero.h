#pragma once
// Wiping of secrets (passwords, seeds, secret scalars) from memory that is about to be freed or
// left on the stack.

#include <cstddef>

// Zeroes `count` bytes where the compiler may not drop the stores. A null pointer or a count of
// 0 does nothing.
void SecureZero(void* bytes, std::size_t count) noexcept;
