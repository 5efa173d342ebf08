#pragma once
// A CStream over a file of the OS layer (OsFile.h). Besides plain files it offers new
// temporary files (a null name: "<temporary folder>/QZN.XXXXXX", created empty, 0600),
// content kept scrambled on disk (an attribute list holding the encoded-content record,
// OsAttrList.h, or flag 0x2 for a temporary file: reads give the plain bytes, writes store
// the scrambled ones, the caller's buffers are never changed; ScrambledFile.h), and a check
// that a reopened, emptied or deleted file is still the file that was first opened (9016
// otherwise).
//
// Open flags: 0x10 read, 0x20 write; 0x40 create a new file, 0x80 create or truncate
// (0x40 wins), neither: open an existing file; 0x2 see above; 0x400 note whether the file
// has extended attributes (QueryExtendedAttributes); 0x800 put the file's access time back
// on close when reading moved it; 0x200000 delete the file on close. The sharing and
// caching hints 0x1000, 0x2000, 0x4000, 0x8000, 0x100000 and 0x400000 ask for an open
// (one without access or creation fails, 7010) and change nothing else; the advisory
// 0x10000 changes nothing at all. Without 0x40, 0x80, access, a hint or 0x200000 the
// stream only names the file: size, existence, security record, rename, delete and wipe
// then act on the path.
//
// Close keeps the name and the identity, so the stream can be opened again; Finalize
// empties and deletes the file. The destructor closes (deleting only with 0x200000) but
// never deletes otherwise. One thread uses a stream at a time.

#include "legacy/CStream.h"
#include "legacy/platform/OsFileInfo.h"

struct OsFile;

class CFileStream : public CStream {
public:
    CFileStream() = default;
    ~CFileStream() override;

    int Open(const char* name, const void* attributes, std::uint32_t flags,
             std::uint32_t reserved) override;
    int OpenHandle(std::uint32_t flags) override;
    int Close() override;
    void Flush() override;
    std::int64_t Read(std::int64_t offset, void* buffer, std::uint64_t length) override;
    std::int64_t Write(std::int64_t offset, const void* buffer, std::uint64_t length) override;
    std::int64_t Seek(std::int64_t offset, int whence) override;
    std::int64_t GetSize() override;
    bool QueryExtendedAttributes(std::uint32_t selector1, std::uint32_t selector2,
                                 std::uint32_t selector3, std::uint32_t selector4,
                                 bool* hasAttributes) override;
    // One attribute 0x236B0 holding the security record (GetSecurity).
    int GetMetadata(void* buffer, std::uint32_t* length) override;
    int SetMetadata(const void* buffer, std::uint32_t length) override;
    bool GetAttributes(std::uint32_t* attributes) override;
    // Attribute words carry nothing on this platform: true while the stream names a file
    // and is closed, as the call is allowed only then.
    bool SetAttributes(std::uint32_t attributes) override;
    // Whether the name, matched as a wildcard pattern, names anything.
    bool Exists() override;

    // Discards the file: closes it, empties it and, unless flag 0x200 is set, deletes it.
    // 0 also when the file was already gone; 9015 when it was emptied but not deleted.
    int Finalize(std::uint32_t flags) override;
    // Closes the stream and moves its file (flag bit 0: over an existing target), then
    // takes the new name; the attribute list stays. 7010 without a new name, 9006 without
    // a current one. Flag 0x200 moves nothing and fails (5000).
    int Rename(const char* name, const void* attributes, std::uint32_t flags) override;

    // Removes the named file when it is still the one first opened: 0, or -1.
    virtual int Delete();
    // The file's 40-byte security record (UnixAttributes of OsFileInfo.h), from the open
    // handle, else from the path: 0, or -1 (layer code 8 and the size needed when `size` is
    // below 40, layer code 11 without a name).
    virtual int GetSecurity(void* record, std::uint32_t* size);
    // Puts such a record back onto the open handle, else onto the path: 0, or -1.
    virtual int SetSecurity(const void* record, std::uint32_t size);
    // Empties the named file when it is still the one first opened.
    virtual bool Wipe();

    // Creates a new temporary file and takes its path as the name.
    bool CreateTempName();

private:
    OsFile* handle_ = nullptr;
    bool scrambled_ = false;
    bool checkExtendedAttributes_ = false;
    bool hasExtendedAttributes_ = false;
    std::uint64_t position_ = 0;
    int keepAccessTime_ = 0;
    OsFileTimes savedTimes_{};
    bool deleteOnClose_ = false;
    unsigned char* scrambleBuffer_ = nullptr;
    std::uint64_t inode_ = 0;
    std::uint64_t device_ = 0;
};
