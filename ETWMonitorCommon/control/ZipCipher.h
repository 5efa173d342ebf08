#pragma once
// The traditional PKWARE encryption of ZIP entries: three 32-bit keys initialised from the
// password and updated with every plain byte. Weak by today's measure, but it is what the
// server that reads the archives decrypts, so the format is kept.

#include <cstdint>
#include <string>
#include <string_view>

class ZipCipher {
public:
    // The password is the text up to its first NUL byte when it is not empty and all of it
    // is ASCII; any other text leaves the password empty, and the cipher not ready.
    explicit ZipCipher(std::string_view password);

    // Ready to encrypt: a password of 1 to 127 bytes.
    bool ready() const;

    // Sets the keys to their start values and feeds them the password.
    void initialiseKeys();

    // Encrypts in place, continuing with the keys left by the previous call.
    void encrypt(std::uint8_t* data, std::size_t length);

private:
    void updateKeys(std::uint8_t plain);

    std::uint32_t key0_ = 0;
    std::uint32_t key1_ = 0;
    std::uint32_t key2_ = 0;
    std::string password_;
};
