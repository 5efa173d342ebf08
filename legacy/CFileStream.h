#pragma once
// A CStream over a file of the OS layer (OsFile.h). Besides plain files it offers new
// temporary files (a null name: "<temporary folder>/QZN.XXXXXX", created empty), content
// kept scrambled on disk (an attribute list holding the encoded-content record,
// OsAttrList.h, or flag 0x2 for a temporary file: reads give the plain bytes, writes store
// the scrambled ones, the caller's buffers are never changed), and a check that a reopened,
// emptied or deleted file is still the file that was first opened (9016 otherwise).
//
// Open flags: 0x10 read, 0x20 write; 0x40 create a new file, 0x80 create or truncate
// (0x40 wins), neither: open an existing file; 0x2 see above; sharing and caching hints are
// accepted and ignored. Without 0x40, 0x80, 0x10 and 0x20 the stream only names the file.
//
// Close keeps the name and the identity, so the stream can be opened again; Finalize
// empties and deletes the file. The destructor closes but never deletes. One thread uses a
// stream at a time.

#include "legacy/CStream.h"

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

    // Discards the file: closes it, empties it and, unless flag 0x200 is set, deletes it.
    // 0 also when the file was already gone; 9015 when it was emptied but not deleted.
    virtual int Finalize(std::uint32_t flags);

    // Removes the named file when it is still the one first opened: 0, or -1.
    int Delete();
    // Empties the named file when it is still the one first opened.
    bool Wipe();

    // Creates a new temporary file and takes its path as the name.
    bool CreateTempName();

private:
    OsFile* handle_ = nullptr;
    bool scrambled_ = false;
    std::uint64_t position_ = 0;
    unsigned char* scrambleBuffer_ = nullptr;
    std::uint64_t inode_ = 0;
    std::uint64_t device_ = 0;
};
