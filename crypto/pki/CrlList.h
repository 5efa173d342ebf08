#pragma once
// Certificate revocation lists as a trust store keeps them: already decoded by the certificate
// source (`CrlSource`), copied here into `CRLInfo` records (the issuer's Name encoding and the
// revoked serials), kept in a `CrlList` in the order they were added.
//
// Serials and issuers are compared byte for byte: a serial with a leading zero byte is another
// serial than the same number without it, as certificates carry their serial's content octets.
//
// Nothing is synchronised (the owning trust store guards its list). Nothing throws or logs;
// failures answer false or null and leave the list as it was.

#include <cstddef>
#include <cstdint>

#include "crypto/core/ByteArray.h"
#include "crypto/core/CArrayNoThrow.h"

// One revoked serial as a source hands it in: the serial's content octets and a word the source
// attaches to it, kept and returned unchanged.
struct CrlSourceEntry {
    size_t serialLength;
    const unsigned char* serial;
    uintptr_t value;
};

// One decoded revocation list as a source hands it in: the issuer's whole Name encoding and the
// entry table (present when the count is non-zero).
struct CrlSource {
    uint32_t issuerLength;
    const unsigned char* issuer;
    int32_t entryCount;
    const CrlSourceEntry* entries;
};

class CRLEntry {
public:
    // An entry with a private copy of the serial; null when the serial is empty or cannot be
    // copied.
    static CRLEntry* Create(const CrlSourceEntry& source) noexcept;

    bool SerialEquals(const ByteArray& serial) const noexcept { return serial_.equals(serial); }
    const ByteArray& GetSerial() const noexcept { return serial_; }
    uintptr_t GetValue() const noexcept { return value_; }

private:
    CRLEntry() noexcept = default;

    ByteArray serial_;
    uintptr_t value_ = 0;
};

class CRLInfo {
public:
    CRLInfo() noexcept = default;
    CRLInfo(const CRLInfo&) = delete;
    CRLInfo& operator=(const CRLInfo&) = delete;
    // Deletes the entries.
    ~CRLInfo();

    // A private copy of the issuer encoding; false for a null pointer or length 0.
    bool SetIssuer(uint32_t length, const unsigned char* bytes) noexcept;
    // Takes ownership of `entry` when it answers true; false for null or when the array
    // cannot grow.
    bool AddEntry(CRLEntry* entry) noexcept;
    bool IssuerEquals(const ByteArray& issuer) const noexcept { return issuer_.equals(issuer); }

    const ByteArray& GetIssuer() const noexcept { return issuer_; }
    int64_t EntryCount() const noexcept { return entries_.size(); }
    const CRLEntry* EntryAt(int64_t index) const noexcept { return entries_[index]; }

private:
    ByteArray issuer_;
    CArrayNoThrow<CRLEntry*, CRLEntry*> entries_;
};

// Owns its `CRLInfo` records.
class CrlList {
public:
    CrlList() noexcept = default;
    CrlList(const CrlList&) = delete;
    CrlList& operator=(const CrlList&) = delete;
    ~CrlList() { Empty(); }

    // Takes ownership of `info` when it answers true.
    bool Add(CRLInfo* info) noexcept { return info != nullptr && lists_.add(info); }
    // Destroys every record and frees the array.
    void Empty() noexcept;

    int64_t Count() const noexcept { return lists_.size(); }
    const CRLInfo* At(int64_t index) const noexcept { return lists_[index]; }

private:
    CArrayNoThrow<CRLInfo*, CRLInfo*> lists_;
};

// A record of `source`: null for a null source, an empty or missing issuer, a missing entry
// table with entries, or when memory runs out while it is filled. Entries whose serial cannot
// be copied are left out.
CRLInfo* CreateCrlInfo(const CrlSource* source) noexcept;
// Appends the record of `source`; false, with the list unchanged, when there is none or the
// list cannot grow.
bool AddCrl(CrlList& list, const CrlSource* source) noexcept;

// Searches the lists of `issuer`, in list order, for `serial`; the first hit writes its value
// (when `value` is given) and answers true. Nothing is written without a hit.
bool FindRevocation(const CrlList& list, const ByteArray& issuer, const ByteArray& serial,
                    uintptr_t* value) noexcept;
// `serial` in one list.
bool FindSerial(const CRLInfo& info, const ByteArray& serial, uintptr_t* value) noexcept;
// `serial` in one list whose issuer is `issuer`.
bool FindIssuerSerial(const CRLInfo& info, const ByteArray& issuer, const ByteArray& serial,
                      uintptr_t* value) noexcept;
