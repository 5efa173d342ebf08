#include "crypto/pki/CrlList.h"

#include <new>

CRLEntry* CRLEntry::Create(const CrlSourceEntry& source) noexcept {
    if (source.serial == nullptr || source.serialLength == 0 ||
        source.serialLength > static_cast<size_t>(INT64_MAX)) {
        return nullptr;
    }
    CRLEntry* entry = new (std::nothrow) CRLEntry();
    if (entry == nullptr) {
        return nullptr;
    }
    if (!entry->serial_.assignBytes(static_cast<int64_t>(source.serialLength), source.serial)) {
        delete entry;
        return nullptr;
    }
    entry->value_ = source.value;
    return entry;
}

CRLInfo::~CRLInfo() {
    for (CRLEntry* entry : entries_) {
        delete entry;
    }
}

bool CRLInfo::SetIssuer(uint32_t length, const unsigned char* bytes) noexcept {
    if (bytes == nullptr || length == 0) {
        return false;
    }
    return issuer_.assignBytes(length, bytes);
}

bool CRLInfo::AddEntry(CRLEntry* entry) noexcept {
    return entry != nullptr && entries_.add(entry);
}

void CrlList::Empty() noexcept {
    for (CRLInfo* info : lists_) {
        delete info;
    }
    lists_.setSize(0);
}

CRLInfo* CreateCrlInfo(const CrlSource* source) noexcept {
    if (source == nullptr || source->issuerLength == 0 || source->issuer == nullptr ||
        (source->entryCount > 0 && source->entries == nullptr)) {
        return nullptr;
    }
    CRLInfo* info = new (std::nothrow) CRLInfo();
    if (info == nullptr) {
        return nullptr;
    }
    if (!info->SetIssuer(source->issuerLength, source->issuer)) {
        delete info;
        return nullptr;
    }
    for (int32_t i = 0; i < source->entryCount; ++i) {
        CRLEntry* entry = CRLEntry::Create(source->entries[i]);
        if (entry == nullptr) {
            continue;
        }
        if (!info->AddEntry(entry)) {
            delete entry;
            delete info;
            return nullptr;
        }
    }
    return info;
}

bool AddCrl(CrlList& list, const CrlSource* source) noexcept {
    CRLInfo* info = CreateCrlInfo(source);
    if (info == nullptr) {
        return false;
    }
    if (!list.Add(info)) {
        delete info;
        return false;
    }
    return true;
}

bool FindSerial(const CRLInfo& info, const ByteArray& serial, uintptr_t* value) noexcept {
    for (int64_t i = 0; i < info.EntryCount(); ++i) {
        const CRLEntry* entry = info.EntryAt(i);
        if (entry->SerialEquals(serial)) {
            if (value != nullptr) {
                *value = entry->GetValue();
            }
            return true;
        }
    }
    return false;
}

bool FindIssuerSerial(const CRLInfo& info, const ByteArray& issuer, const ByteArray& serial,
                      uintptr_t* value) noexcept {
    return info.IssuerEquals(issuer) && FindSerial(info, serial, value);
}

bool FindRevocation(const CrlList& list, const ByteArray& issuer, const ByteArray& serial,
                    uintptr_t* value) noexcept {
    for (int64_t i = 0; i < list.Count(); ++i) {
        if (FindIssuerSerial(*list.At(i), issuer, serial, value)) {
            return true;
        }
    }
    return false;
}
