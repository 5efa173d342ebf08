#pragma once
// A file or registry path in the known-path encoding: the id of a well-known location the
// path starts in and the remainder after it. Ids 0, 64 and 256 are the roots of the
// Windows, macOS and Linux families (no known location: the remainder is the whole path).
// Windows and macOS remainders are kept in lower case, Linux ones unchanged.
//
// Only the value itself lives here so far: construction, the file name and emptiness.
// A plain value; no shared state.

#include <cstdint>
#include <string>

// '/' for the macOS (64 to 101) and Linux (256 to 270) ids, '\' for every other id.
wchar_t separatorFor(std::uint32_t id);
// The id is 0, 64 or 256.
bool isRootId(std::uint32_t id);

class Path {
public:
    Path() = default;
    // For ids other than 0, 64 and 256 one leading separator of the id's family is
    // dropped; outside the Linux ids the text is lower-cased character by character.
    Path(std::uint32_t id, std::wstring text);

    std::uint32_t knownPathId() const { return id_; }
    const std::wstring& remainderW() const { return remainder_; }
    wchar_t separator() const { return separatorFor(id_); }

    // The characters after the last separator (the whole remainder when it has none).
    std::wstring fileNameW() const;
    // A root id with an empty remainder.
    bool isEmpty() const;
    void clear();

private:
    std::uint32_t id_ = 0;
    std::wstring remainder_;
};
