#pragma once
// The framework's structured event records and its fatal exits.
//
// A record is a 32-bit level, a 32-bit event code and up to seven named arguments (a text,
// a printf-formatted text or a 32-bit code). Records go to one process-wide sink,
// `frameworkEventLog`, which an embedding program may install; the agent installs none, so
// records are built and dropped, and the failures that matter surface through return
// values, closed descriptors and run-loop error codes instead. The sink pointer is read
// without synchronisation: install it before any framework thread starts.
//
// Event codes: 0x141000nn for the OS layer's error numbers (0x14100002 out of memory,
// 0x14100001 unspecified), 0x151000nn / 0x151001nn for framework events (0x151000EE a kqueue
// wait failed, 0x15100118 a name too long).
//
// Exhausted memory anywhere in the framework ends the process with status 71 (EX_OSERR)
// through fatalExit: no destructors or exit handlers run.

#include <sys/types.h>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "legacy/EscapedList.h"

struct ByteBuffer;

inline constexpr std::uint32_t kEventLevelFailure = 0x80000000;
inline constexpr std::uint32_t kEventOutOfMemory = 0x14100002;
inline constexpr std::uint32_t kEventKqueueWaitFailed = 0x151000EE;
inline constexpr std::uint32_t kEventNameTooLong = 0x15100118;
inline constexpr int kExitOutOfMemory = 71;

// What arguments emit into.
class EventLogData {
public:
    virtual ~EventLogData() = default;
    virtual void addText(const char* name, const char* text) = 0;
    virtual void addCode(const char* name, std::uint32_t code) = 0;
    virtual void addCodeValue(const char* name, std::uint32_t code, std::int32_t value) = 0;
};

// Collects the arguments as "$" text and "#" number definitions of one escaped list.
class EventLogCMacroData final : public EventLogData {
public:
    void addText(const char* name, const char* text) override;
    void addCode(const char* name, std::uint32_t code) override;
    void addCodeValue(const char* name, std::uint32_t code, std::int32_t value) override;
    // The joined definitions, null when there are none; valid until the next addition.
    const char* text() { return args_.GetText(); }

private:
    MacroArgList args_;
};

class EventLogArgBase {
public:
    virtual void emit(EventLogData& data) const = 0;
    virtual ~EventLogArgBase() = default;
};

// Fills the argument positions that carry nothing.
class EventLogArgNull final : public EventLogArgBase {
public:
    void emit(EventLogData&) const override {}
};

// A named text (kind 0) or code (kind 1). Names are literals and are not copied.
class EventLogArg : public EventLogArgBase {
public:
    // A null text gives an empty one.
    EventLogArg(const char* name, const char* text);
    EventLogArg(const char* name, std::int32_t code);
    void emit(EventLogData& data) const override;

    const char* name() const { return name_; }
    const std::string& text() const { return text_; }
    std::int32_t code() const { return code_; }
    std::uint32_t kind() const { return kind_; }

private:
    const char* name_;
    std::string text_;
    std::int32_t code_;
    std::uint32_t kind_;
};

// "Reason" = the event code of the current errno.
class EventLogArgErrno final : public EventLogArg {
public:
    EventLogArgErrno();
};

// A resolver (getaddrinfo) error as an event code.
class EventLogArgGaiError final : public EventLogArg {
public:
    EventLogArgGaiError(const char* name, int gaiError);
};

// A printf-formatted text; a formatting failure ends the process.
class EventLogArgFmt final : public EventLogArgBase {
public:
    EventLogArgFmt(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
    ~EventLogArgFmt() override;
    EventLogArgFmt(const EventLogArgFmt&) = delete;
    EventLogArgFmt& operator=(const EventLogArgFmt&) = delete;
    void emit(EventLogData& data) const override;
    const char* text() const { return text_; }

private:
    const char* name_;
    char* text_ = nullptr;
};

// The sink. A level of 0 logs nothing.
class EventLogBase {
public:
    virtual ~EventLogBase() = default;
    virtual void log(std::uint32_t level, std::uint32_t code, const EventLogArgBase& a1,
                     const EventLogArgBase& a2, const EventLogArgBase& a3,
                     const EventLogArgBase& a4, const EventLogArgBase& a5,
                     const EventLogArgBase& a6, const EventLogArgBase& a7) = 0;
    // The same with the reporting source location, which this base drops.
    virtual void logAt(std::uint32_t level, const char* file, int line, std::uint32_t code,
                       const EventLogArgBase& a1, const EventLogArgBase& a2,
                       const EventLogArgBase& a3, const EventLogArgBase& a4,
                       const EventLogArgBase& a5, const EventLogArgBase& a6,
                       const EventLogArgBase& a7);
    // A formatted message; nothing here.
    virtual void logFormatted(std::uint32_t level, const char* format, ...);
};

// The process-wide sink, null unless an embedding program installs one.
extern EventLogBase* frameworkEventLog;

// A record without arguments; nothing when the level is 0 or no sink is installed.
void logFrameworkEvent(std::uint32_t level, std::uint32_t code);

// Gives the platform layer below (legacy/platform/OsEventLog.h) this event log for the
// failures it reports before it ends the process. Called once by the program before its
// threads start.
void InstallPlatformLayerEventLog();

// A record with up to seven arguments. The arguments are built by the caller whether or not
// a sink is installed; the sink, when there is one, sees them padded with EventLogArgNull.
template <typename... Args>
void recordFrameworkEvent(std::uint32_t level, std::uint32_t code, const Args&... args) {
    static_assert(sizeof...(Args) <= 7, "a record carries at most seven arguments");
    EventLogBase* sink = frameworkEventLog;
    if (sink == nullptr || level == 0) {
        return;
    }
    const EventLogArgNull none;
    const EventLogArgBase* slots[7] = {&none, &none, &none, &none, &none, &none, &none};
    std::size_t next = 0;
    ((slots[next++] = &args), ...);
    sink->log(level, code, *slots[0], *slots[1], *slots[2], *slots[3], *slots[4], *slots[5],
              *slots[6]);
}

// 0x15100118 for ENAMETOOLONG; otherwise the OS layer's error number of errno as a
// 0x141000nn code.
std::uint32_t eventCodeFromErrno(int error);

// The event code of a resolver (getaddrinfo) error.
std::uint32_t eventCodeFromGaiError(int gaiError);

// Logs the code at the failure level and ends the process with `status`, running no
// destructors or exit handlers.
[[noreturn]] void fatalExit(int status, std::uint32_t code);
// fatalExit(71, 0x14100002).
[[noreturn]] void fatalOutOfMemory();

// FormatAlloc that ends the process when memory runs out: the length of the new text.
int formatAllocChecked(char** out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int formatAllocCheckedV(char** out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Heap copies (freed with std::free); null gives null; exhausted memory ends the process.
char* duplicateString(const char* text);
void* duplicateBytes(const void* bytes, std::size_t length);
// The bytes up to the first NUL within `length`, or all of them, NUL-terminated.
char* copyUntilNul(const void* bytes, std::size_t length);

// The login name of the process's real user, or the user id in decimal when it has none; a
// new string the caller frees. Cached per user id.
char* currentUserName();
// Forgets the cached name, so that the next call looks the user up again.
void resetCurrentUserNameCache();
// The name as currentUserName finds it for any user id, without the cache.
std::string userNameOfUid(uid_t uid);

// A binary warning-log record of one event: a 28-byte header {u32 header size 28, source
// plug-in id, level, offset of the parameter entry, offset of the user name, offset of an
// empty text, number of parameter entries (1)}, then one parameter entry {u32 16, u32 entry
// length, u32 event code, u32 text offset (16, or 0 without text)} with the arguments' joined
// text in UTF-16LE, then the current user's name and an empty text in UTF-16LE. Texts keep
// their terminating zero. Null when the record cannot be built.
ByteBuffer* buildWarningLogRecord(std::uint32_t sourcePluginId, std::uint32_t level,
                                  std::uint32_t code, const EventLogArgBase& a1,
                                  const EventLogArgBase& a2, const EventLogArgBase& a3,
                                  const EventLogArgBase& a4, const EventLogArgBase& a5,
                                  const EventLogArgBase& a6, const EventLogArgBase& a7);
