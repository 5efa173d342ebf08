#include "endpoint/framework/FrameworkEventLog.h"

#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "endpoint/framework/ByteBuffer.h"
#include "legacy/OsFormat.h"
#include "legacy/platform/OsEventLog.h"
#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/CBuffer.h"

EventLogBase* frameworkEventLog = nullptr;

namespace {

constexpr std::size_t kUserLookupBufferSize = 4095;

struct UserNameCache {
    std::mutex mutex;
    bool valid = false;
    uid_t uid = 0;
    std::string name;
};

UserNameCache& userNameCache() {
    static UserNameCache cache;
    return cache;
}

char* checkedMalloc(std::size_t size) {
    auto* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) {
        fatalOutOfMemory();
    }
    return block;
}

#pragma pack(push, 1)
struct WarningLogRecordHeader {
    std::uint32_t headerSize;
    std::uint32_t sourcePluginId;
    std::uint32_t level;
    std::uint32_t parameterOffset;
    std::uint32_t userNameOffset;
    std::uint32_t emptyTextOffset;
    std::uint32_t parameterCount;
};
struct WarningLogParamString {
    std::uint32_t headSize;
    std::uint32_t length;
    std::uint32_t code;
    std::uint32_t textOffset;
};
#pragma pack(pop)
static_assert(sizeof(WarningLogRecordHeader) == 28);
static_assert(sizeof(WarningLogParamString) == 16);

}  // namespace

void EventLogCMacroData::addText(const char* name, const char* text) {
    args_.AddText(name, text);
}

void EventLogCMacroData::addCode(const char* name, std::uint32_t code) {
    args_.AddNumber(name, code);
}

void EventLogCMacroData::addCodeValue(const char* name, std::uint32_t code, std::int32_t value) {
    args_.AddNumberPair(name, code, value);
}

EventLogArg::EventLogArg(const char* name, const char* text)
    : name_(name), text_(text != nullptr ? text : ""), code_(-1), kind_(0) {}

EventLogArg::EventLogArg(const char* name, std::int32_t code)
    : name_(name), code_(code), kind_(1) {}

void EventLogArg::emit(EventLogData& data) const {
    switch (kind_) {
        case 0:
            data.addText(name_, text_.c_str());
            return;
        case 1:
            data.addCode(name_, static_cast<std::uint32_t>(code_));
            return;
        default:
            std::abort();
    }
}

EventLogArgErrno::EventLogArgErrno()
    : EventLogArg("Reason", static_cast<std::int32_t>(eventCodeFromErrno(errno))) {}

EventLogArgGaiError::EventLogArgGaiError(const char* name, int gaiError)
    : EventLogArg(name, static_cast<std::int32_t>(eventCodeFromGaiError(gaiError))) {}

EventLogArgFmt::EventLogArgFmt(const char* name, const char* format, ...) : name_(name) {
    va_list args;
    va_start(args, format);
    const int length = FormatAlloc(&text_, format, args);
    va_end(args);
    if (length < 0) {
        std::abort();
    }
}

EventLogArgFmt::~EventLogArgFmt() {
    std::free(text_);
}

void EventLogArgFmt::emit(EventLogData& data) const {
    data.addText(name_, text_);
}

void EventLogBase::logAt(std::uint32_t level, const char*, int, std::uint32_t code,
                         const EventLogArgBase& a1, const EventLogArgBase& a2,
                         const EventLogArgBase& a3, const EventLogArgBase& a4,
                         const EventLogArgBase& a5, const EventLogArgBase& a6,
                         const EventLogArgBase& a7) {
    log(level, code, a1, a2, a3, a4, a5, a6, a7);
}

void EventLogBase::logFormatted(std::uint32_t, const char*, ...) {}

void logFrameworkEvent(std::uint32_t level, std::uint32_t code) {
    recordFrameworkEvent(level, code);
}

std::uint32_t eventCodeFromErrno(int error) {
    if (error == ENAMETOOLONG) {
        return kEventNameTooLong;
    }
    return OsErrorToResultCode(OsErrnoToErrorCode(error));
}

std::uint32_t eventCodeFromGaiError(int gaiError) {
    // By name: the resolver's numbers differ between systems.
    switch (gaiError) {
        case EAI_ADDRFAMILY:
            return 0x15100120;
        case EAI_AGAIN:
            return 0x14100010;
        case EAI_BADFLAGS:
            return 0x15100119;
        case EAI_FAIL:
            return 0x1510011B;
        case EAI_FAMILY:
            return 0x1510011C;
        case EAI_MEMORY:
            return kEventOutOfMemory;
        case EAI_NODATA:
            return 0x1510011F;
        case EAI_NONAME:
            return 0x1510011A;
        case EAI_SERVICE:
            return 0x1510011E;
        case EAI_SOCKTYPE:
            return 0x1510011D;
        case EAI_SYSTEM:
            return eventCodeFromErrno(errno);
        case EAI_OVERFLOW:
            return 0x14100043;
        default:
            return 0x14100001;
    }
}

void InstallPlatformLayerEventLog() {
    OsSetEventLogHook(&logFrameworkEvent);
}

void fatalExit(int status, std::uint32_t code) {
    logFrameworkEvent(kEventLevelFailure, code);
    _exit(status);
}

void fatalOutOfMemory() {
    fatalExit(kExitOutOfMemory, kEventOutOfMemory);
}

int formatAllocCheckedV(char** out, const char* format, va_list args) {
    const int length = FormatAlloc(out, format, args);
    if (length < 0) {
        fatalOutOfMemory();
    }
    return length;
}

int formatAllocChecked(char** out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = formatAllocCheckedV(out, format, args);
    va_end(args);
    return length;
}

char* duplicateString(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::size_t size = std::strlen(text) + 1;
    char* copy = checkedMalloc(size);
    std::memcpy(copy, text, size);
    return copy;
}

void* duplicateBytes(const void* bytes, std::size_t length) {
    if (bytes == nullptr) {
        return nullptr;
    }
    char* copy = checkedMalloc(length > 0 ? length : 1);
    std::memcpy(copy, bytes, length);
    return copy;
}

char* copyUntilNul(const void* bytes, std::size_t length) {
    if (bytes == nullptr) {
        return nullptr;
    }
    const void* nul = std::memchr(bytes, '\0', length);
    const std::size_t count = nul != nullptr
                                  ? static_cast<std::size_t>(static_cast<const char*>(nul) -
                                                             static_cast<const char*>(bytes))
                                  : length;
    char* copy = checkedMalloc(count + 1);
    std::memcpy(copy, bytes, count);
    copy[count] = '\0';
    return copy;
}

std::string userNameOfUid(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(kUserLookupBufferSize, '\0');
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return found->pw_name;
    }
    char decimal[24];
    std::snprintf(decimal, sizeof decimal, "%llu", static_cast<unsigned long long>(uid));
    return decimal;
}

char* currentUserName() {
    const uid_t uid = getuid();
    UserNameCache& cache = userNameCache();
    std::lock_guard guard(cache.mutex);
    if (!cache.valid || cache.uid != uid) {
        cache.name = userNameOfUid(uid);
        cache.uid = uid;
        cache.valid = true;
    }
    return duplicateString(cache.name.c_str());
}

void resetCurrentUserNameCache() {
    UserNameCache& cache = userNameCache();
    std::lock_guard guard(cache.mutex);
    cache.valid = false;
    cache.name.clear();
}

ByteBuffer* buildWarningLogRecord(std::uint32_t sourcePluginId, std::uint32_t level,
                                  std::uint32_t code, const EventLogArgBase& a1,
                                  const EventLogArgBase& a2, const EventLogArgBase& a3,
                                  const EventLogArgBase& a4, const EventLogArgBase& a5,
                                  const EventLogArgBase& a6, const EventLogArgBase& a7) {
    EventLogCMacroData data;
    for (const EventLogArgBase* arg : {&a1, &a2, &a3, &a4, &a5, &a6, &a7}) {
        arg->emit(data);
    }
    const char* text = data.text();

    CBuffer entry;
    WarningLogParamString head{sizeof(WarningLogParamString), 0, code, 0};
    if (entry.AddToBuffer(&head, sizeof head) < 0) {
        return nullptr;
    }
    if (text != nullptr) {
        if (entry.AddWStringToBuffer(text) < 0) {
            return nullptr;
        }
        head.textOffset = sizeof(WarningLogParamString);
    }
    head.length = static_cast<std::uint32_t>(entry.GetLength());

    CBuffer record;
    WarningLogRecordHeader header{
        sizeof(WarningLogRecordHeader), sourcePluginId, level, 0, 0, 0, 1};
    char* user = currentUserName();
    const std::int64_t headerAt = record.AddToBuffer(&header, sizeof header);
    const std::int64_t entryAt = record.AddToBuffer(&head, sizeof head);
    const std::int64_t entryTextAt =
        entry.GetLength() > sizeof head
            ? record.AddToBuffer(entry.GetData() + sizeof head, entry.GetLength() - sizeof head)
            : 0;
    const std::int64_t userAt = record.AddWStringToBuffer(user);
    const std::int64_t emptyAt = record.AddWStringToBuffer(u"");
    std::free(user);
    if (headerAt < 0 || entryAt < 0 || entryTextAt < 0 || userAt < 0 || emptyAt < 0) {
        return nullptr;
    }
    header.parameterOffset = static_cast<std::uint32_t>(entryAt);
    header.userNameOffset = static_cast<std::uint32_t>(userAt);
    header.emptyTextOffset = static_cast<std::uint32_t>(emptyAt);

    ByteBuffer* out = ByteBuffer::create(record.GetLength());
    if (out == nullptr) {
        fatalOutOfMemory();
    }
    if (ByteBuffer::append(out, &header, sizeof header) == nullptr ||
        ByteBuffer::append(out, record.GetData() + sizeof header,
                           record.GetLength() - sizeof header) == nullptr) {
        ByteBuffer::free(out);
        return nullptr;
    }
    return out;
}
