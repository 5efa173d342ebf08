#pragma once
// A module's identity: an optional SHA-1 and an optional SHA-256 of its file. Each part's
// validity flag tells whether that hash is known. A plain value.

#include "ETWMonitorCommon/Utility/StaticBufferHash.h"

class UniqueModuleIdentifier {
public:
    UniqueModuleIdentifier() = default;
    UniqueModuleIdentifier(const Sha1Hash& sha1, const Sha256Hash& sha256)
        : sha1_(sha1), sha256_(sha256) {}

    Sha1Hash& sha1() { return sha1_; }
    const Sha1Hash& sha1() const { return sha1_; }
    Sha256Hash& sha256() { return sha256_; }
    const Sha256Hash& sha256() const { return sha256_; }

    friend bool operator==(const UniqueModuleIdentifier&, const UniqueModuleIdentifier&) = default;

private:
    Sha1Hash sha1_;
    Sha256Hash sha256_;
};
