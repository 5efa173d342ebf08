#pragma once
// `ByteArray`: a view (offset and length) on counted, shared byte storage.
//
// Copies and slices share the storage and copy nothing, so a parsed element, its content and
// its children's contents are views on one buffer. There is no copy-on-write: writing through
// one view changes what every view on the same storage sees. The writing operations
// (`setLength`, `assignBytes`, `appendBytes`, `appendStorage`, and `copyTo` when it grows its
// target) create storage when there is none, resize the storage itself and then set the
// view to offset 0; the bytes they keep are the first bytes of the storage. Arrays that are
// written are therefore built at offset 0, and slices are read. `copyFrom`, `copyTail` and
// `copyArray` give the array new storage of its own.
//
// Nothing throws: operations answer false (or as stated) and, when memory runs out, leave the
// view as it was (a storage created on demand stays attached). `at` and `itemAt` do not
// check their index. The storage's reference count is atomic; everything else belongs to
// whoever holds the array, and holders of one storage keep concurrent writers apart.

#include <cstdint>
#include <type_traits>

#include "crypto/core/CArrayNoThrow.h"
#include "crypto/core/CountedPtr.h"

using ByteStorage = CArrayNoThrow<unsigned char, unsigned char const&>;

class ByteArray {
public:
    // No storage, offset 0, length 0.
    ByteArray() noexcept = default;
    ByteArray(const ByteArray& other) noexcept = default;
    // Shares `other`'s storage with a view whose offset counts from the start of the storage
    // (not from `other`'s view). Unchecked: the caller keeps offset + length within it.
    ByteArray(const ByteArray& other, int64_t offset, int64_t length) noexcept;
    ByteArray& operator=(const ByteArray& other) noexcept {
        assign(other);
        return *this;
    }
    virtual ~ByteArray() = default;

    // Shares `other`'s storage, offset and length.
    void assign(const ByteArray& other) noexcept;
    // A view of `length` bytes at `offset` within `source`'s view. Fails, changing nothing,
    // for a negative offset or length, a source without storage, or a range past the
    // source's end.
    bool assignSlice(const ByteArray& source, int64_t offset, int64_t length) noexcept;

    int64_t length() const noexcept { return length_; }
    int64_t offset() const noexcept { return offset_; }
    // The view's first byte; null without storage.
    unsigned char* data() noexcept;
    const unsigned char* data() const noexcept;
    bool isEmpty() const noexcept { return length_ == 0; }
    bool isNull() const noexcept { return storage_.isNull(); }
    unsigned char at(int64_t index) const noexcept { return data()[index]; }
    unsigned char* itemAt(int64_t index) noexcept { return data() + index; }
    const unsigned char* itemAt(int64_t index) const noexcept { return data() + index; }

    // Storage size `length` (new bytes 0), then the view is the whole storage. `growBy` -1
    // keeps the storage's growth step; length 0 with a step makes an empty array that has
    // storage and that step.
    bool setLength(int64_t length, int64_t growBy = -1) noexcept;
    // Storage size `length` holding a copy of `bytes`. Fails for length <= 0 or null bytes.
    bool assignBytes(int64_t length, const void* bytes, int64_t growBy = -1) noexcept;
    // Storage size old length + `length`, with `bytes` copied after the first old-length
    // bytes. Fails for length <= 0 or null bytes. `bytes` may point into this storage.
    bool appendBytes(int64_t length, const void* bytes, int64_t growBy = -1) noexcept;
    // Appends `other`'s view.
    bool appendBytes(const ByteArray& other, int64_t growBy = -1) noexcept;
    // Appends `other`'s whole storage (not only its view) to this storage and views all of
    // it; answers the old length. Without storage here, or there, nothing changes and the
    // answer is the length; -1 when both share one storage or growing fails.
    int64_t appendStorage(const ByteArray& other) noexcept;

    // New storage holding a copy of `other`'s whole storage, with `other`'s offset and
    // length. Fails, changing nothing, when `other` has no storage or memory runs out.
    bool copyFrom(const ByteArray& other) noexcept;
    // New storage holding `source`'s view from `position` to its end. An empty source
    // succeeds and changes nothing; a position outside the source's view fails.
    bool copyTail(const ByteArray& source, int64_t position) noexcept;
    // New storage holding a copy of `bytes`.
    bool copyArray(const ByteStorage& bytes) noexcept;
    // Releases the current storage and takes ownership of `bytes` (made with `new`) as the
    // new storage, viewed whole. Null changes nothing and fails. When the holder cannot be
    // allocated, `bytes` is deleted, this array is left empty and the result is false.
    bool attach(ByteStorage* bytes) noexcept;
    // Copies `count` bytes of this view from `sourceIndex` to `target` at `targetIndex`,
    // growing the target (a writing operation) when the copy runs past its end. Count 0
    // succeeds; fails when the source range runs past this view or `targetIndex` is not
    // within the target's view.
    bool copyTo(int64_t sourceIndex, ByteArray& target, int64_t targetIndex,
                int64_t count) const noexcept;

    // Equal lengths and bytes; two empty arrays are equal.
    bool equals(const ByteArray& other) const noexcept;
    bool equalsBytes(int64_t length, const void* bytes) const noexcept;
    // -2 when either array is missing, else the difference of the lengths when they differ
    // (held within 32 bits), else the byte comparison (negative, 0 or positive).
    static int32_t compare(const ByteArray* first, const ByteArray* second) noexcept;

    // Copies the view and a NUL into `buffer` and answers the length; 0 for a null buffer or
    // one smaller than length + 1.
    int64_t copyToText(char* buffer, int64_t size) const noexcept;
    // Reverses the view's bytes in place (little-endian numbers to big-endian and back).
    void reverse() noexcept;
    // Releases the storage; the array is as new.
    void clear() noexcept;

private:
    // Creates an empty storage when there is none; false when memory runs out.
    bool ensureStorage() noexcept;
    // Makes the storage `keep` + `length` bytes long and copies `bytes` after the first
    // `keep`, also when `bytes` lies in the storage that the resize may move.
    bool writeAfter(int64_t keep, int64_t length, const void* bytes, int64_t growBy) noexcept;

    CountedPtr<ByteStorage> storage_;
    int64_t offset_ = 0;
    int64_t length_ = 0;
};

// The storage pointer pair and two counts: a byte move keeps the reference.
template <>
struct IsBytewiseMovable<ByteArray> : std::true_type {};
