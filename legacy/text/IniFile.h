#pragma once
// The update engine's ini text: version files, update-file headers and its own settings, held
// in memory as CIniFile objects of CIniSection objects, and a process-wide cache of loaded
// files keyed by path behind one recursive mutex.
//
// Reading is lenient and never trims: blanks around "=" stay part of key and value, a line
// without "=" is ignored, a "[" anywhere (inside a value too) opens a section. Section names
// and keys match without regard to ASCII case and with or without surrounding double quotes,
// by a CRC-32 hash first and by text after that.
//
// Writing is strict: a name, key or value that would not read back as itself is refused
// where it is added or set (the call fails and changes nothing), so that a text from outside
// (a server's header, a manifest's field) can never make a saved file parse into sections or
// keys of its own. Files as they exist are read as before.
//
// Finding a section or a key costs the same however many a file or a section holds (see
// IniNameIndex), so reading a file costs what its size does.
//
// Sections and entries live in the module boundary's containers and allocator, because the
// update engine and the agent hand CIniFile objects to one another. CIniFile and CIniSection
// have no lock of their own: a cached file and the texts it hands out are valid only while
// the caller holds IniCacheMutex. The C-style functions take that mutex for their whole run,
// never throw, and report failure by their result alone.

#include <cstddef>
#include <cstdint>

#include "legacy/text/IniNameIndex.h"
#include "modules/ModuleContainers.h"

struct OsMutex;

// CRC-32 of the name without its double quotes and with a to z made capitals.
std::uint32_t IniNameHash(const char* name);
// True when the stored name (with its hash) names the requested one.
bool IniNameMatches(const char* stored, std::uint32_t storedHash, const char* requested,
                    std::uint32_t requestedHash);

// What the writer accepts, by the reading rules: a section name without CR, LF or "]"; a key
// that, after its leading blanks (which are never stored), is not empty and holds no CR, LF,
// "=" or "["; a value without CR, LF or "[". Null is never writable.
bool IniWritableSectionName(const char* name);
bool IniWritableKey(const char* key);
bool IniWritableValue(const char* value);

struct CIniEntry {
    char* key;
    char* value;
    std::uint32_t hash;
};

class CIniSection {
public:
    // Without a name (null) the section is invalid and is never added to a file.
    explicit CIniSection(const char* name);
    CIniSection(const CIniSection&) = delete;
    CIniSection& operator=(const CIniSection&) = delete;
    ~CIniSection();

    bool IsValid() const { return name_ != nullptr; }
    const char* GetName() const { return name_; }
    std::uint32_t GetHash() const { return hash_; }
    std::size_t GetCount() const { return static_cast<std::size_t>(entries_.size()); }

    // Adds the entries of a section's text of `length` bytes, writing terminators into it.
    // False when an entry cannot be stored.
    bool ParseBody(char* text, std::size_t length);

    // Replaces the value of the matching key (only when it differs) or appends an entry.
    // False, changing nothing, when the key or the value is not writable or memory runs out.
    bool SetValue(const char* key, const char* value);
    bool SetInt(const char* key, int value);
    bool SetUInt(const char* key, unsigned value);
    bool SetInt64(const char* key, long long value);

    const char* GetValue(const char* key, const char* defaultValue) const;
    int GetInt(const char* key, int defaultValue) const;
    const char* GetKeyAt(std::size_t index) const;
    const char* GetValueAt(std::size_t index) const;
    int GetIntAt(std::size_t index, int defaultValue) const;

    // Index of the matching key, or -1.
    long FindKey(const char* key) const;
    CIniEntry* FindEntry(const char* key) const;
    bool RemoveKey(const char* key);
    bool RemoveAt(std::size_t index);

private:
    bool storeEntry(const char* key, std::size_t keyLength, const char* value,
                    std::size_t valueLength);

    char* name_ = nullptr;
    std::uint32_t hash_ = 0;
    nstd::vector<CIniEntry*> entries_;
    IniNameIndex<CIniEntry> index_;
};

class CIniFile {
public:
    CIniFile() = default;
    // Stores the path and parses the file.
    explicit CIniFile(const char* path);
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;
    ~CIniFile();

    void Clear();
    // Reads the file (null: the stored path; another path replaces it). Sets and answers the
    // loaded flag: false when the file cannot be read or a section cannot be stored.
    bool Parse(const char* path = nullptr);
    // Writes the text form (null: the stored path), creating missing parent folders. False
    // when there is no path, a folder cannot be made or the file cannot be opened; a failed
    // write does not change the result.
    bool Save(const char* path = nullptr);

    bool IsLoaded() const { return loaded_; }
    const char* GetPath() const { return path_; }

    std::size_t GetSectionCount() const { return static_cast<std::size_t>(sections_.size()); }
    CIniSection* GetSection(std::size_t index) const;
    const char* GetSectionName(std::size_t index) const;
    CIniSection* FindSection(const char* name) const;
    long FindSectionIndex(const char* name) const;
    // The matching section, or a new empty one at the end; null when the name is not
    // writable or memory runs out.
    CIniSection* GetOrAddSection(const char* name);
    // Takes ownership of a valid section and appends it; false (the caller keeps it) when it
    // is invalid or its name, a key or a value is not writable.
    bool AddSection(CIniSection* section);
    bool RemoveSection(const char* name);
    bool RemoveSectionAt(std::size_t index);

    // The stored text (not a copy), or the default.
    const char* GetValue(const char* section, const char* key, const char* defaultValue) const;
    int GetInt(const char* section, const char* key, int defaultValue) const;
    // The value without any double quote, cut to size - 1 characters and terminated; false,
    // the buffer untouched, when absent.
    bool GetString(const char* section, const char* key, char* buffer, std::size_t size) const;
    // As GetString, with the default when the value is absent; false when both are.
    bool CopyValue(const char* section, const char* key, const char* defaultValue, char* buffer,
                   std::size_t size) const;
    // Sets the value in an existing section; false when the section is absent.
    bool SetValue(const char* section, const char* key, const char* value);
    const char* GetKeyName(const char* section, std::size_t index) const;

    // From `position` in terminated text: the next bracketed name (terminated at its "]"),
    // the section text after it up to the next "[" or the end, and where to go on. False
    // when no "[" with a later "]" remains.
    static bool SplitNextSection(char* position, char** name, char** body, std::size_t* bodyLength,
                                 char** next);

private:
    // Appends with the index; false (the section not taken) when memory runs out.
    bool appendSection(CIniSection* section);

    bool loaded_ = false;
    char* path_ = nullptr;
    nstd::vector<CIniSection*> sections_;
    IniNameIndex<CIniSection> index_;
};

// The process-wide lock of the cache and of every cached file; recursive.
extern OsMutex* const IniCacheMutex;
void IniCacheUnlock();

// The cached file of the path (ASCII case ignored), read again when its last parse failed,
// or a new one read and appended whether or not it parsed. Null only for a null path or no
// memory. The caller holds IniCacheMutex.
CIniFile* IniFileCacheGet(const char* path);
void IniFileCacheRemove(const char* path);
void IniFileCacheClear();

int IniGetInt(const char* section, const char* key, int defaultValue, const char* path);
std::uint32_t IniGetString(const char* section, const char* key, const char* defaultValue,
                           char* buffer, std::uint32_t size, const char* path);
std::uint32_t IniGetSectionNames(char* buffer, std::uint32_t size, const char* path);
std::uint32_t IniGetSection(const char* section, char* buffer, std::uint32_t size,
                            const char* path);
// 1 on success, 0 on failure (a text that is not writable included, the file unchanged).
// All three of section, key and value null drop the path from the cache.
int IniWriteString(const char* section, const char* key, const char* value, const char* path);
// Replaces the section by packed "key=value" strings closed by an empty one (null: deletes
// it) at the end of the file. 1 on success; on failure (an entry or name that is not
// writable included, the file unchanged) 0, and the path leaves the cache.
int IniWriteSection(const char* section, const char* entries, const char* path);
