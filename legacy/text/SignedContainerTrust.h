#pragma once
// The trust anchors of signed containers (update files, the core module container and the
// package repository's files): one certifying RSA key (2048-bit modulus, its key ID and
// creation time) and, for each kind of container, the user ID that the signer's certificate
// must carry. The update engine's own signature checks read the same key. They are deployment
// settings without built-in values: until they are set, every check fails, and a kind whose
// user ID is empty fails alone. A check reads the settings that hold when it starts; setting
// and clearing are safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IBinaryInputStream;

struct SignedContainerTrust {
    std::vector<unsigned char> modulus;   // big-endian, 2048 bits
    std::vector<unsigned char> exponent;  // big-endian, at most 17 bits
    std::array<unsigned char, 8> keyId{};
    std::int64_t creationTime = 0;
    std::string updateSignerUserId;      // the signer of update files
    std::string moduleSignerUserId;      // the signer of module containers
    std::string repositorySignerUserId;  // the signer of the package repository's metadata
};

// kAnySigner checks the key's certification alone, for the signed files whose signer the
// format does not name (version files).
enum class SignedContainerKind { kUpdateFile, kModuleContainer, kRepositoryFile, kAnySigner };

// False, leaving the previous settings, for a modulus that is not 2048 bits long or an
// exponent of 0 or wider than 17 bits.
bool SetSignedContainerTrust(const SignedContainerTrust& trust);
void ClearSignedContainerTrust();
// The settings that hold now; null while none are set.
std::shared_ptr<const SignedContainerTrust> CurrentSignedContainerTrust();

// Fills the certifying key of `trust` (numbers, key ID, creation time) from the first public
// key of an exported OpenPGP key (binary packets, as `gpg --export` writes them); the user IDs
// stay. 0; 15 when the data holds no public key; 6 for a key that is not RSA; the reader's
// code for a damaged packet. Whether the key is usable is SetSignedContainerTrust's to say.
int ReadSignedContainerKey(const void* data, std::size_t length, SignedContainerTrust* trust);

// Which check refused a signed file and what it found, in words for a log line: the check is
// one of "signature", "digest", "signer", "signer user ID" and "signer certification" here
// (update files add "header" and "payload CRC", UpdateFile.h); empty when nothing was refused.
// Keys are named by their 16-digit key IDs; nothing secret is held.
struct SignedFileRefusal {
    std::string check;
    std::string found;
};

// Runs the signed-stream check over the stream from its position with the certifying key and
// the kind's expected user ID: the check's code (0 accepted), 11 when no trust is set or the
// kind's user ID is empty. The payload's place is counted from the stream's starting position;
// `refusal` (optional) receives why a stream was refused, from what the check met and the
// trust it ran with, and is left empty when it was accepted.
int VerifySignedContainerStream(IBinaryInputStream* stream, SignedContainerKind kind,
                                const std::int64_t* minimumKeyTime, std::int64_t* keyTime,
                                std::uint64_t* payloadOffset, std::uint64_t* payloadLength,
                                SignedFileRefusal* refusal = nullptr);
