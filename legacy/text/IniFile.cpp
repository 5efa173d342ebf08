/*
 * Parses ini text into sections and entries, answers lookups on them, and writes the whole text
 * back to disk. Parse reads a file into one buffer, SplitNextSection cuts it at its brackets, and
 * ParseBody turns each piece into entries that own their texts; Save walks the same lists in
 * order. Sections and entries each sit in a vector with a name index beside it, and both must
 * change together. The C-style functions at the end work on a shared list of parsed files: they
 * take the mutex, fetch the file by path, and copy results out or save before the mutex is
 * released.
 */
#include "legacy/text/IniFile.h"

#include <zlib.h>

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "legacy/OsFileHelpers.h"
#include "legacy/platform/OsDirectory.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLocks.h"

namespace {

// Changes ASCII letters only and ignores the locale, so a name hashes and compares the same in
// every process; bytes above 127 pass through unchanged.
char iniUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A heap copy of `length` bytes and a terminator, in the module allocator's memory.
char* iniCopyText(const char* text, std::size_t length) {
    // The result must go back through iniFreeText, not free or delete, because it comes from the
    // module allocator.
    auto* copy = static_cast<char*>(nstd::allocator_record::m_allocator.allocate(length + 1));
    if (copy != nullptr) {
        if (length != 0) {
            std::memcpy(copy, text, length);
        }
        copy[length] = '\0';
    }
    return copy;
}

void iniFreeText(char* text) {
    nstd::allocator_record::m_allocator.deallocate(text);
}

// Accepts null and half-built entries, so storeEntry can hand over whatever it managed to
// allocate.
void iniFreeEntry(CIniEntry* entry) {
    if (entry != nullptr) {
        iniFreeText(entry->key);
        iniFreeText(entry->value);
        delete entry;
    }
}

// Base-10 signed text, leading blanks and a sign allowed, stopping at the first non-digit,
// wrapping like the 64-bit arithmetic it stands for; truncated to 32 bits.
int iniParseInt(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    bool negative = false;
    if (*text == '-' || *text == '+') {
        negative = *text == '-';
        ++text;
    }
    // Unsigned, so that a long run of digits wraps instead of being undefined as signed overflow
    // is. "4294967295" comes out as -1 and "4294967296" as 0.
    std::uint64_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(*text - '0');
        ++text;
    }
    // Negating the unsigned value gives the two's complement pattern: for "-5" the low 32 bits are
    // 0xFFFFFFFB, which is -5 as an int.
    if (negative) {
        value = 0 - value;
    }
    return static_cast<int>(static_cast<std::uint32_t>(value));
}

// Results that the packing and copying rules make smaller than 0 (buffers of 0 or 1 byte)
// would wrap to huge counts; they answer 0 instead.
std::uint32_t iniSizeLess2(std::uint32_t size) {
    return size >= 2 ? size - 2 : 0;
}

// Holds IniCacheMutex for a scope, so every early return of the C-style functions releases it.
// Scopes may nest on one thread because the mutex is recursive: IniWriteSection calls
// IniFileCacheRemove while it already holds the lock.
class IniCacheLock {
public:
    IniCacheLock() { OsMutexLock(IniCacheMutex); }
    ~IniCacheLock() { OsMutexUnlock(IniCacheMutex); }
    IniCacheLock(const IniCacheLock&) = delete;
    IniCacheLock& operator=(const IniCacheLock&) = delete;
};

// A node owns its file; both are deleted together when the path is removed or the cache is
// cleared.
struct IniCacheNode {
    CIniFile* file;
    IniCacheNode* next;
};

// Read and changed only with IniCacheMutex held. New nodes go to the tail, so the list stays in
// the order of first use.
IniCacheNode* iniCacheHead = nullptr;

// Destroys the mutex when the process ends; the cache itself is the owner's to clear.
struct IniCacheMutexOwner {
    ~IniCacheMutexOwner() { OsMutexDestroy(IniCacheMutex); }
} iniCacheMutexOwner;

}  // namespace

// Created during static initialisation, whose order between source files is not fixed, so static
// initialisers elsewhere must not use the cache.
OsMutex* const IniCacheMutex = OsMutexCreate();

// Undoes one lock of the recursive mutex; a thread that locked it twice still holds it after one
// call.
void IniCacheUnlock() {
    OsMutexUnlock(IniCacheMutex);
}

// Any two spellings that IniNameMatches should accept must hash alike here, so the folding of case
// and the skipping of quotes have to stay in step with it. A null name and an empty one both give
// 0.
std::uint32_t IniNameHash(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    Bytef chunk[256];
    std::size_t used = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '"') {
            continue;
        }
        // Folded bytes are gathered in a block so that zlib is called once per 256 of them rather
        // than once per byte. Cutting the name into blocks does not change the CRC.
        chunk[used++] = static_cast<Bytef>(iniUpper(*p));
        if (used == sizeof(chunk)) {
            crc = crc32(crc, chunk, static_cast<uInt>(used));
            used = 0;
        }
    }
    crc = crc32(crc, chunk, static_cast<uInt>(used));
    return static_cast<std::uint32_t>(crc);
}

// A key starts at its first byte that is not a blank, in the file as the reader reads it:
// given with leading blanks, it is stored and looked up without them, so that what is
// written reads back as the same key and a rewrite replaces its line.
const char* iniKeyStart(const char* key) {
    while (*key == ' ' || *key == '\t') {
        ++key;
    }
    return key;
}

bool IniWritableSectionName(const char* name) {
    // The reader ends a name at its first "]"; line breaks would read back, but a name that
    // spans lines is no name a writer means.
    return name != nullptr && std::strpbrk(name, "\r\n]") == nullptr;
}

bool IniWritableKey(const char* key) {
    // A key ends at its first "=", an entry at a line break, a section's text at any "[".
    return key != nullptr && *iniKeyStart(key) != '\0' && std::strpbrk(key, "\r\n=[") == nullptr;
}

// Unlike a key, a value may be empty or hold "=": the line "k=a=b" reads back as key "k" and value
// "a=b", since only the first "=" splits it.
bool IniWritableValue(const char* value) {
    return value != nullptr && std::strpbrk(value, "\r\n[") == nullptr;
}

// Both hashes must come from IniNameHash. They rule out most names cheaply, and the text
// comparison then settles collisions.
bool IniNameMatches(const char* stored, std::uint32_t storedHash, const char* requested,
                    std::uint32_t requestedHash) {
    if (stored == nullptr || requested == nullptr || storedHash != requestedHash) {
        return false;
    }
    if (*stored == '"') {
        ++stored;
    }
    if (*requested == '"') {
        ++requested;
    }
    // A double quote after the optional leading one ends a name just as the terminator does, so a
    // stored "Main" in quotes matches a plain main.
    for (;; ++stored, ++requested) {
        if (*stored == '"' || *stored == '\0') {
            return *requested == '"' || *requested == '\0';
        }
        if (iniUpper(*stored) != iniUpper(*requested)) {
            return false;
        }
    }
}

// ---- CIniSection ----

CIniSection::CIniSection(const char* name) {
    // If the copy fails, name_ stays null and IsValid reports it; a constructor without exceptions
    // has no other way to tell its caller.
    if (name != nullptr) {
        name_ = iniCopyText(name, std::strlen(name));
        hash_ = IniNameHash(name);
    }
}

CIniSection::~CIniSection() {
    for (CIniEntry* entry : entries_) {
        iniFreeEntry(entry);
    }
    iniFreeText(name_);
}

// Takes a key already stripped of leading blanks and does no check for writable text; SetValue
// checks before it calls, while ParseBody stores what the file holds. The key must be terminated
// because it is looked up and hashed, but the value is taken by its length alone.
bool CIniSection::storeEntry(const char* key, std::size_t keyLength, const char* value,
                             std::size_t valueLength) {
    // A repeated key replaces the first one's value; that entry keeps its place and spelling.
    if (CIniEntry* entry = FindEntry(key)) {
        // Copied before the old value is freed, so a failed allocation leaves the entry as it was,
        // and a value that points into the old text is still readable.
        char* copy = iniCopyText(value, valueLength);
        if (copy == nullptr) {
            return false;
        }
        iniFreeText(entry->value);
        entry->value = copy;
        return true;
    }
    // An allocation that fails at any point is caught by the single test below, which frees
    // whatever part exists.
    auto* entry = new (std::nothrow)
        CIniEntry{iniCopyText(key, keyLength), iniCopyText(value, valueLength), IniNameHash(key)};
    if (entry == nullptr || entry->key == nullptr || entry->value == nullptr ||
        !entries_.push_back(entry)) {
        iniFreeEntry(entry);
        return false;
    }
    // The index has to cover exactly what the vector holds. If it cannot take the new entry, the
    // entry comes out of the vector again before it is freed.
    if (!index_.Appended(entries_)) {
        entries_.erase(entries_.size() - 1);
        iniFreeEntry(entry);
        return false;
    }
    return true;
}

// One pass over the bytes with three states: no key yet, in a key, in a value. A null byte ends a
// line just as CR and LF do, which lets the same loop read the packed strings given to
// IniWriteSection. The line "  a=b=c" gives key "a" and value "b=c"; "a = 1" gives key "a " and
// value " 1".
bool CIniSection::ParseBody(char* text, std::size_t length) {
    if (text == nullptr) {
        return false;
    }
    char* key = nullptr;
    char* value = nullptr;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || c == '\0') {
            if (key != nullptr && value != nullptr) {
                text[i] = '\0';
                if (!storeEntry(key, std::strlen(key), value, std::strlen(value))) {
                    return false;
                }
            }
            // Also reached by a line without "=", whose key is dropped here without being stored.
            key = nullptr;
            value = nullptr;
        } else if (key != nullptr) {
            if (value == nullptr && c == '=') {
                // Ends the key in place. Later "=" bytes on the line fail the test above, as value
                // is set by then, and stay in the value.
                text[i] = '\0';
                if (i + 1 < length) {
                    value = text + i + 1;
                }
            }
        } else if (c != ' ' && c != '\t') {
            key = text + i;
        }
    }
    // The last line may end with the body instead of a line break. No terminator is written after
    // it, because that byte can be the "[" from which SplitNextSection goes on; the value's length
    // is computed instead.
    if (key != nullptr && value != nullptr) {
        return storeEntry(key, std::strlen(key), value,
                          static_cast<std::size_t>(text + length - value));
    }
    return true;
}

bool CIniSection::SetValue(const char* key, const char* value) {
    if (!IniWritableKey(key) || !IniWritableValue(value)) {
        return false;
    }
    // Stripped only after the check, so "  Port" is stored as "Port", while a key of blanks alone
    // has already been refused.
    key = iniKeyStart(key);
    // An equal value, compared with regard to case, is left alone: nothing is allocated, and
    // pointers handed out by GetValue stay good. A different one frees the old text and ends those
    // pointers.
    if (const CIniEntry* entry = FindEntry(key);
        entry != nullptr && std::strcmp(entry->value, value) == 0) {
        return true;
    }
    return storeEntry(key, std::strlen(key), value, std::strlen(value));
}

bool CIniSection::SetInt(const char* key, int value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%d", value);
    return SetValue(key, text);
}

bool CIniSection::SetUInt(const char* key, unsigned value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%u", value);
    return SetValue(key, text);
}

bool CIniSection::SetInt64(const char* key, long long value) {
    // The longest result, "-9223372036854775808", takes 20 characters and a terminator, so 32
    // bytes always hold it.
    char text[32];
    std::snprintf(text, sizeof(text), "%lli", value);
    return SetValue(key, text);
}

const char* CIniSection::GetValue(const char* key, const char* defaultValue) const {
    const CIniEntry* entry = FindEntry(key);
    return entry != nullptr ? entry->value : defaultValue;
}

// The default stands in only for a missing key. A value that is present but does not begin with a
// number, such as "abc", gives 0.
int CIniSection::GetInt(const char* key, int defaultValue) const {
    const CIniEntry* entry = FindEntry(key);
    return entry != nullptr ? iniParseInt(entry->value) : defaultValue;
}

const char* CIniSection::GetKeyAt(std::size_t index) const {
    return index < entries_.size() ? entries_[index]->key : nullptr;
}

const char* CIniSection::GetValueAt(std::size_t index) const {
    return index < entries_.size() ? entries_[index]->value : nullptr;
}

int CIniSection::GetIntAt(std::size_t index, int defaultValue) const {
    return index < entries_.size() ? iniParseInt(entries_[index]->value) : defaultValue;
}

// The index found is a position in the entry list and goes stale as soon as an entry before it is
// removed.
long CIniSection::FindKey(const char* key) const {
    if (key == nullptr) {
        return -1;
    }
    key = iniKeyStart(key);
    return index_.Find(entries_, key, IniNameHash(key));
}

CIniEntry* CIniSection::FindEntry(const char* key) const {
    const long index = FindKey(key);
    return index < 0 ? nullptr : entries_[static_cast<std::size_t>(index)];
}

bool CIniSection::RemoveKey(const char* key) {
    const long index = FindKey(key);
    return index >= 0 && RemoveAt(static_cast<std::size_t>(index));
}

bool CIniSection::RemoveAt(std::size_t index) {
    if (index >= entries_.size()) {
        return false;
    }
    // The index is told first, while the entry is still alive and in its place; after that the
    // entry is freed and its slot closed, which moves later entries down by one.
    index_.Erasing(entries_, index);
    iniFreeEntry(entries_[index]);
    entries_.erase(index);
    return true;
}

// ---- CIniFile ----

CIniFile::CIniFile(const char* path) {
    // The result is dropped here; callers ask IsLoaded whether the read worked and GetPath whether
    // the path could be stored.
    Parse(path);
}

CIniFile::~CIniFile() {
    Clear();
    iniFreeText(path_);
}

// Ends every section pointer and text handed out by this object. The path is kept, so Parse with
// null can read the same file again.
void CIniFile::Clear() {
    index_.Clear();
    for (CIniSection* section : sections_) {
        delete section;
    }
    while (!sections_.empty()) {
        sections_.erase(sections_.size() - 1);
    }
    loaded_ = false;
}

// Works in place: for "[A]x=1" CR LF "[B]" it yields name "A", a body of 5 bytes and a next
// position at "[B]". The name and body point into the caller's buffer and live only as long as it
// does. The body is not terminated, so its length must be used. When it returns false the outputs
// are untouched.
bool CIniFile::SplitNextSection(char* position, char** name, char** body, std::size_t* bodyLength,
                                char** next) {
    if (position == nullptr) {
        return false;
    }
    char* open = std::strchr(position, '[');
    if (open == nullptr) {
        return false;
    }
    char* close = std::strchr(open + 1, ']');
    if (close == nullptr) {
        return false;
    }
    *close = '\0';
    char* start = close + 1;
    // The "[" found here is left in place, because the next call has to find it again.
    char* end = std::strchr(start, '[');
    if (end == nullptr) {
        end = start + std::strlen(start);
    }
    *name = open + 1;
    *body = start;
    *bodyLength = static_cast<std::size_t>(end - start);
    *next = end;
    return true;
}

bool CIniFile::Parse(const char* path) {
    // The old content goes before the new file is opened, so a failed parse leaves no stale
    // sections behind.
    Clear();
    if (path == nullptr) {
        path = path_;
        if (path == nullptr) {
            return false;
        }
    } else if (path_ == nullptr || std::strcmp(path_, path) != 0) {
        // The new copy is made before the old path is freed, so running out of memory keeps the
        // old path.
        char* copy = iniCopyText(path, std::strlen(path));
        if (copy == nullptr) {
            return false;
        }
        iniFreeText(path_);
        path_ = copy;
    }
    OsFile* file = OsFileOpen(path_, nullptr, 1, kOsOpenExisting);
    if (file == nullptr) {
        return false;
    }
    // One byte more than the file's size is allocated for the terminator, which also makes an
    // empty file a valid, empty text. A negative size or a short read counts as failure.
    const std::int64_t size = OsFileGetSize(file);
    char* text =
        size < 0 ? nullptr : static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
    const bool read =
        text != nullptr && OsFileRead(file, text, static_cast<std::uint64_t>(size)) == size;
    OsFileClose(file);
    if (!read) {
        std::free(text);
        return false;
    }
    // SplitNextSection searches with strchr and needs this end. A null byte inside the file stops
    // those searches too, so no section that opens after it is found.
    text[size] = '\0';

    bool complete = true;
    char* position = text;
    char* name = nullptr;
    char* body = nullptr;
    std::size_t bodyLength = 0;
    // Text before the first "[" is skipped. Sections with the same name are not merged; each
    // becomes an object of its own, and Save writes each out again.
    while (SplitNextSection(position, &name, &body, &bodyLength, &position)) {
        auto* section = new (std::nothrow) CIniSection(name);
        if (section == nullptr || !section->IsValid() || !section->ParseBody(body, bodyLength) ||
            !sections_.push_back(section)) {
            // Sections stored before the failure stay in the list, but the file is marked as not
            // loaded, so the cache reads it again on the next request.
            delete section;
            complete = false;
            break;
        }
    }
    // Nothing looks sections up before the parse ends: the index takes them in at once, in
    // one table of the file's size. Without memory for it lookups scan, as for a short list.
    if (!index_.Appended(sections_)) {
        complete = false;
    }
    std::free(text);
    loaded_ = complete;
    return loaded_;
}

// Only sections and entries are written, so whatever the reader ignored is lost: a line ";note"
// disappears, while ";a=1" survives as an entry with key ";a".
bool CIniFile::Save(const char* path) {
    if (path == nullptr) {
        path = path_;
        if (path == nullptr) {
            return false;
        }
    }
    char folder[1024];
    // Keeps the strcpy below within the buffer: at most 1023 characters and the terminator.
    if (std::strlen(path) >= sizeof(folder)) {
        return false;
    }
    std::strcpy(folder, path);
    // For "/a/b.ini" the folder is "/a". A path without a slash, or with its only slash in front,
    // needs no folder made.
    if (char* slash = std::strrchr(folder, '/'); slash != nullptr && slash != folder) {
        *slash = '\0';
        // The platform layer's folders (0755, umask applied): a root process must not leave
        // folders that every user may write.
        if (OsCreateDirectory(folder) != 0) {
            return false;
        }
    }
    std::string text;
    // Appending to the string can throw when memory runs out, and the C-style functions that call
    // Save must not throw.
    try {
        for (const CIniSection* section : sections_) {
            text.append("[").append(section->GetName()).append("]\r\n");
            for (std::size_t i = 0; i < section->GetCount(); ++i) {
                text.append(section->GetKeyAt(i)).append("=").append(section->GetValueAt(i));
                text.append("\r\n");
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Written beside the old file and renamed over it: the update state must survive a full
    // disk whole, never cut short.
    return OsReplaceFileContents(path, text.data(), text.size()) == 0;
}

CIniSection* CIniFile::GetSection(std::size_t index) const {
    return index < sections_.size() ? sections_[index] : nullptr;
}

const char* CIniFile::GetSectionName(std::size_t index) const {
    const CIniSection* section = GetSection(index);
    return section != nullptr ? section->GetName() : nullptr;
}

long CIniFile::FindSectionIndex(const char* name) const {
    if (name == nullptr) {
        return -1;
    }
    return index_.Find(sections_, name, IniNameHash(name));
}

CIniSection* CIniFile::FindSection(const char* name) const {
    const long index = FindSectionIndex(name);
    return index < 0 ? nullptr : sections_[static_cast<std::size_t>(index)];
}

CIniSection* CIniFile::GetOrAddSection(const char* name) {
    if (!IniWritableSectionName(name)) {
        return nullptr;
    }
    if (CIniSection* found = FindSection(name)) {
        return found;
    }
    auto* section = new (std::nothrow) CIniSection(name);
    // AddSection takes the section only when it succeeds, so on failure it is still owned here.
    if (section == nullptr || !AddSection(section)) {
        delete section;
        return nullptr;
    }
    return section;
}

namespace {

// A section built apart (from packed entries, say) is checked whole before it joins a file.
bool iniWritableSection(const CIniSection& section) {
    if (!IniWritableSectionName(section.GetName())) {
        return false;
    }
    for (std::size_t i = 0; i < section.GetCount(); ++i) {
        if (!IniWritableKey(section.GetKeyAt(i)) || !IniWritableValue(section.GetValueAt(i))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// On failure the section is taken out of the list but not deleted, since it still belongs to the
// caller.
bool CIniFile::appendSection(CIniSection* section) {
    if (!sections_.push_back(section)) {
        return false;
    }
    if (!index_.Appended(sections_)) {
        sections_.erase(sections_.size() - 1);
        return false;
    }
    return true;
}

// Does not look for a section of the same name; GetOrAddSection searches first, and
// IniWriteSection removes the old one first. IsValid has to come before the text checks, which
// read the name.
bool CIniFile::AddSection(CIniSection* section) {
    return section != nullptr && section->IsValid() && iniWritableSection(*section) &&
           appendSection(section);
}

bool CIniFile::RemoveSection(const char* name) {
    const long index = FindSectionIndex(name);
    return index >= 0 && RemoveSectionAt(static_cast<std::size_t>(index));
}

bool CIniFile::RemoveSectionAt(std::size_t index) {
    if (index >= sections_.size()) {
        return false;
    }
    // Same order as CIniSection::RemoveAt: the index is told while the section still exists, then
    // the section is deleted, then its slot is closed.
    index_.Erasing(sections_, index);
    delete sections_[index];
    sections_.erase(index);
    return true;
}

const char* CIniFile::GetValue(const char* section, const char* key,
                               const char* defaultValue) const {
    const CIniSection* found = FindSection(section);
    return found != nullptr ? found->GetValue(key, defaultValue) : defaultValue;
}

int CIniFile::GetInt(const char* section, const char* key, int defaultValue) const {
    const CIniSection* found = FindSection(section);
    return found != nullptr ? found->GetInt(key, defaultValue) : defaultValue;
}

namespace {

// Needs a size of at least 1, which both callers check. Quotes are dropped anywhere in the text
// and take no room in the buffer: "abc" in quotes, copied into 3 bytes, gives "ab" and a
// terminator.
void iniCopyUnquoted(const char* value, char* buffer, std::size_t size) {
    std::size_t used = 0;
    for (; *value != '\0' && used + 1 < size; ++value) {
        if (*value != '"') {
            buffer[used++] = *value;
        }
    }
    buffer[used] = '\0';
}

}  // namespace

bool CIniFile::GetString(const char* section, const char* key, char* buffer,
                         std::size_t size) const {
    const char* value = GetValue(section, key, nullptr);
    if (value == nullptr || buffer == nullptr || size == 0) {
        return false;
    }
    iniCopyUnquoted(value, buffer, size);
    return true;
}

// The default goes through the same copying as a stored value, so it loses its double quotes too.
bool CIniFile::CopyValue(const char* section, const char* key, const char* defaultValue,
                         char* buffer, std::size_t size) const {
    const char* value = GetValue(section, key, defaultValue);
    if (value == nullptr || buffer == nullptr || size == 0) {
        return false;
    }
    iniCopyUnquoted(value, buffer, size);
    return true;
}

// Changes memory only; the file on disk stays as it is until Save.
bool CIniFile::SetValue(const char* section, const char* key, const char* value) {
    CIniSection* found = FindSection(section);
    return found != nullptr && found->SetValue(key, value);
}

const char* CIniFile::GetKeyName(const char* section, std::size_t index) const {
    const CIniSection* found = FindSection(section);
    return found != nullptr ? found->GetKeyAt(index) : nullptr;
}

// ---- cache ----

CIniFile* IniFileCacheGet(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    // Points at the link rather than the node, so when the loop finds nothing it already holds the
    // place where the new node is attached, for an empty list as well.
    IniCacheNode** link = &iniCacheHead;
    for (; *link != nullptr; link = &(*link)->next) {
        CIniFile* file = (*link)->file;
        if (strcasecmp(file->GetPath(), path) == 0) {
            // A file that was missing or unreadable earlier gets another chance on each request.
            // Parsing clears it first, so sections taken from it before are gone after this call.
            if (!file->IsLoaded()) {
                file->Parse(nullptr);
            }
            return file;
        }
    }
    auto* file = new (std::nothrow) CIniFile(path);
    if (file == nullptr) {
        return nullptr;
    }
    // Every cached file must have a path, because the searches pass it to strcasecmp unchecked. A
    // file that merely failed to parse is kept.
    if (file->GetPath() == nullptr) {
        delete file;
        return nullptr;
    }
    auto* node = new (std::nothrow) IniCacheNode{file, nullptr};
    if (node == nullptr) {
        delete file;
        return nullptr;
    }
    *link = node;
    return file;
}

// Deletes the file object, so pointers obtained from IniFileCacheGet for this path end here.
// Changes that were not saved are lost.
void IniFileCacheRemove(const char* path) {
    if (path == nullptr) {
        return;
    }
    IniCacheLock lock;
    for (IniCacheNode** link = &iniCacheHead; *link != nullptr; link = &(*link)->next) {
        IniCacheNode* node = *link;
        if (strcasecmp(node->file->GetPath(), path) == 0) {
            *link = node->next;
            delete node->file;
            delete node;
            return;
        }
    }
}

void IniFileCacheClear() {
    IniCacheLock lock;
    while (iniCacheHead != nullptr) {
        IniCacheNode* node = iniCacheHead;
        // The head moves on before the node is deleted, as the link is read from the node itself.
        iniCacheHead = node->next;
        delete node->file;
        delete node;
    }
}

// ---- C-style interface ----

int IniGetInt(const char* section, const char* key, int defaultValue, const char* path) {
    if (section == nullptr || key == nullptr) {
        return defaultValue;
    }
    IniCacheLock lock;
    const CIniFile* file = IniFileCacheGet(path);
    return file != nullptr ? file->GetInt(section, key, defaultValue) : defaultValue;
}

std::uint32_t IniGetString(const char* section, const char* key, const char* defaultValue,
                           char* buffer, std::uint32_t size, const char* path) {
    if (section == nullptr || key == nullptr || buffer == nullptr || size == 0) {
        return 0;
    }
    // Held until the copy is finished, because the text found below belongs to the cached file and
    // not to the caller.
    IniCacheLock lock;
    const CIniFile* file = IniFileCacheGet(path);
    const char* text = file != nullptr ? file->GetValue(section, key, nullptr) : nullptr;
    if (text == nullptr) {
        text = defaultValue != nullptr ? defaultValue : "";
    }
    const std::size_t length = std::strlen(text);
    // A lone double quote both begins and ends the text, but has nothing between them.
    if (length >= 2 && text[0] == '"' && text[length - 1] == '"' && length - 1 <= size) {
        // Only an enclosing pair of quotes is removed; quotes inside stay, unlike in
        // CIniFile::GetString. For "abc" in quotes the length is 5, and a size of 4 is just enough
        // for 3 characters and the terminator.
        std::memcpy(buffer, text + 1, length - 2);
        buffer[length - 2] = '\0';
        return static_cast<std::uint32_t>(length - 2);
    }
    if (length >= size && size != 2) {
        return iniSizeLess2(size);
    }
    const std::size_t stored = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, text, stored);
    buffer[stored] = '\0';
    return static_cast<std::uint32_t>(stored);
}

namespace {

// Appends `first` (and `=second` when given) with its terminator while the whole stays below
// `size`; false when it does not.
bool iniPack(char* buffer, std::uint32_t size, std::uint32_t& used, const char* first,
             const char* second) {
    const std::size_t firstLength = std::strlen(first);
    const std::size_t secondLength = second != nullptr ? std::strlen(second) : 0;
    // Counts the terminator, and the "=" when there is a second text. Packing "ab" and "c" into an
    // empty buffer needs 5 bytes, and because the test below is strict, the size must be at least
    // 6. An entry that does not fit is not written in part.
    const std::size_t needed = firstLength + secondLength + used + (second != nullptr ? 2 : 1);
    if (needed >= size) {
        return false;
    }
    char* at = buffer + used;
    std::memcpy(at, first, firstLength);
    at += firstLength;
    if (second != nullptr) {
        *at++ = '=';
        std::memcpy(at, second, secondLength);
        at += secondLength;
    }
    *at++ = '\0';
    used = static_cast<std::uint32_t>(at - buffer);
    return true;
}

std::uint32_t iniPackEnd(char* buffer, std::uint32_t size, std::uint32_t used) {
    if (used == iniSizeLess2(size) && size >= 2) {
        return used;
    }
    buffer[used] = '\0';
    return used;
}

}  // namespace

std::uint32_t IniGetSectionNames(char* buffer, std::uint32_t size, const char* path) {
    if (buffer == nullptr) {
        return 0;
    }
    IniCacheLock lock;
    const CIniFile* file = IniFileCacheGet(path);
    // A file that was only partly read is not listed at all, whereas IniGetSection would still
    // search the sections it has.
    if (file == nullptr || !file->IsLoaded()) {
        return 0;
    }
    std::uint32_t used = 0;
    for (std::size_t i = 0; i < file->GetSectionCount(); ++i) {
        if (!iniPack(buffer, size, used, file->GetSectionName(i), nullptr)) {
            return iniSizeLess2(size);
        }
    }
    return iniPackEnd(buffer, size, used);
}

std::uint32_t IniGetSection(const char* section, char* buffer, std::uint32_t size,
                            const char* path) {
    if (section == nullptr || buffer == nullptr) {
        return 0;
    }
    IniCacheLock lock;
    const CIniFile* file = IniFileCacheGet(path);
    const CIniSection* found = file != nullptr ? file->FindSection(section) : nullptr;
    if (found == nullptr) {
        return 0;
    }
    std::uint32_t used = 0;
    // Values are packed exactly as stored, with any double quotes, which IniGetString would take
    // off when they enclose the text.
    for (std::size_t i = 0; i < found->GetCount(); ++i) {
        if (!iniPack(buffer, size, used, found->GetKeyAt(i), found->GetValueAt(i))) {
            return iniSizeLess2(size);
        }
    }
    return iniPackEnd(buffer, size, used);
}

int IniWriteString(const char* section, const char* key, const char* value, const char* path) {
    if (section == nullptr && key == nullptr && value == nullptr) {
        // Drops the cached copy so that the next access reads the disk again; reports success even
        // when the path was not cached. The call takes the mutex itself.
        IniFileCacheRemove(path);
        return 1;
    }
    // Checked before the section is added, so that a refused text leaves no trace either.
    if (!IniWritableSectionName(section) || !IniWritableKey(key) || !IniWritableValue(value)) {
        return 0;
    }
    IniCacheLock lock;
    CIniFile* file = IniFileCacheGet(path);
    if (file == nullptr) {
        return 0;
    }
    CIniSection* found = file->GetOrAddSection(section);
    if (found == nullptr || !found->SetValue(key, value)) {
        return 0;
    }
    // The whole file is written again, even when SetValue found the value already equal.
    return file->Save(nullptr) ? 1 : 0;
}

int IniWriteSection(const char* section, const char* entries, const char* path) {
    if (section == nullptr) {
        return 0;
    }
    IniCacheLock lock;
    CIniFile* file = IniFileCacheGet(path);
    bool ok = file != nullptr;
    // The replacement is built and checked before the old section goes.
    CIniSection* replacement = nullptr;
    if (ok && entries != nullptr) {
        std::size_t length = 0;
        // Walks from string to string up to the empty one. For "a=1" and "b=2" the steps lead to 4
        // and then 8, so length is 8 and includes both terminators, which ParseBody needs as line
        // ends.
        while (entries[length] != '\0') {
            length += std::strlen(entries + length) + 1;
        }
        // ParseBody writes terminators into its text, so it works on a copy and the caller's
        // strings stay unchanged.
        char* text = iniCopyText(entries, length);
        replacement = new (std::nothrow) CIniSection(section);
        ok = text != nullptr && replacement != nullptr && replacement->IsValid() &&
             replacement->ParseBody(text, length) && iniWritableSection(*replacement);
        // The entries hold copies of their own, so the text can go as soon as it has been parsed.
        iniFreeText(text);
    }
    if (ok) {
        // The result is ignored on purpose: a section that does not exist yet is no error, whether
        // it is to be replaced or deleted.
        file->RemoveSection(section);
        if (replacement != nullptr) {
            ok = file->AddSection(replacement);
        }
    }
    // Must come before Save. Here a failure means that the file did not take the replacement; once
    // AddSection has succeeded the file owns it, and deleting it after a failed Save would free it
    // twice.
    if (!ok) {
        delete replacement;
    }
    ok = ok && file->Save(nullptr);
    if (!ok) {
        // The cached object may already differ from the disk, with the old section gone or the new
        // one unsaved, so it is dropped and the next access reads the file afresh.
        IniFileCacheRemove(path);
        return 0;
    }
    return 1;
}
