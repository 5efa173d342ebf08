#pragma once
// The trust anchors of signed containers (update files and the core module container): one
// certifying RSA key (2048-bit modulus, its key ID and creation time) and, for each kind of
// container, the user ID that the signer's certificate must carry. They are deployment
// settings without built-in values: until they are set, every check fails. A check reads
// the settings that hold when it starts; setting and clearing are safe from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class IBinaryInputStream;

struct SignedContainerTrust {
    std::vector<unsigned char> modulus;   // big-endian, 2048 bits
    std::vector<unsigned char> exponent;  // big-endian, at most 17 bits
    std::array<unsigned char, 8> keyId{};
    std::int64_t creationTime = 0;
    std::string updateSignerUserId;  // the signer of update files
    std::string moduleSignerUserId;  // the signer of module containers
};

enum class SignedContainerKind { kUpdateFile, kModuleContainer };

// False, leaving the previous settings, for a modulus that is not 2048 bits long, an
// exponent of 0 or wider than 17 bits, or an empty user ID.
bool SetSignedContainerTrust(const SignedContainerTrust& trust);
void ClearSignedContainerTrust();

// Runs the signed-stream check over the stream from its position with the certifying key and
// the kind's expected user ID: the check's code (0 accepted), 11 when no trust is set. The
// payload's place is counted from the stream's starting position.
int VerifySignedContainerStream(IBinaryInputStream* stream, SignedContainerKind kind,
                                const std::int64_t* minimumKeyTime, std::int64_t* keyTime,
                                std::uint64_t* payloadOffset, std::uint64_t* payloadLength);
