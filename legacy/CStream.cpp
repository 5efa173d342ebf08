#include "legacy/CStream.h"

#include <cstdlib>
#include <cstring>

#include "legacy/OsAttrList.h"

CStream::~CStream() {
    ClearName();
}

int CStream::Open(const char*, const void*, std::uint32_t, std::uint32_t) {
    return stream_result::kFailure;
}

int CStream::OpenHandle(std::uint32_t) {
    return stream_result::kFailure;
}

int CStream::Close() {
    return 0;
}

void CStream::Flush() {}

std::int64_t CStream::Read(std::int64_t, void*, std::uint64_t) {
    return -1;
}

std::int64_t CStream::Write(std::int64_t, const void*, std::uint64_t) {
    return -1;
}

std::int64_t CStream::Seek(std::int64_t, int) {
    return -1;
}

std::int64_t CStream::GetSize() {
    return -1;
}

bool CStream::GetName(const char** name, const void** attributes) {
    if (name != nullptr) {
        *name = name_;
    }
    if (attributes != nullptr) {
        *attributes = attributes_;
    }
    return true;
}

bool CStream::SetName(const char* name, const void* attributes) {
    if (name != name_) {
        char* copy = nullptr;
        if (name != nullptr) {
            copy = ::strdup(name);
            if (copy == nullptr) {
                return false;
            }
        }
        std::free(name_);
        name_ = copy;
    }
    const std::size_t size = OsAttrListSize(attributes);
    if (size != 0 && attributes != attributes_) {
        auto* copy = static_cast<unsigned char*>(std::malloc(size));
        if (copy == nullptr) {
            return false;
        }
        std::memcpy(copy, attributes, size);
        std::free(attributes_);
        attributes_ = copy;
    }
    return true;
}

void CStream::ClearName() {
    std::free(name_);
    name_ = nullptr;
    std::free(attributes_);
    attributes_ = nullptr;
}
