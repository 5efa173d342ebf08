#pragma once
// The step before a real file path is encoded as a Path: lower-case it and, with the
// mount-aware normaliser, cut a path on a volume mounted under "/Volumes" down to the part
// inside the volume and mark it, so that it is encoded as "%VOLUMES%" whatever the volume
// is called.
//
// MacPathNormalizer reads the mount points lazily, on its first call, through an enumerator
// it does not own; volumes mounted after that are not recognised. Neither normaliser locks:
// one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class MountPointEnumeratorBase;

struct NormalizedPath {
    static constexpr std::int32_t kNotOnVolume = 0;
    static constexpr std::int32_t kOnVolume = 4;

    // The lower-cased path, or for a path on a mounted volume the part after the volume's
    // mount path and its '/'.
    std::wstring text;
    std::int32_t mountKind = kNotOnVolume;
    // Set by the normalizers below, whose text utils::toLower folded: encoding it into a Path
    // need not fold it again. A text made elsewhere is folded there.
    bool lowerCased = false;
};

class IPathNormalizer {
public:
    virtual ~IPathNormalizer() = default;
    // Copies `length` characters; they need not be NUL-terminated.
    NormalizedPath normalize(const wchar_t* path, std::size_t length) {
        NormalizedPath result;
        normalizeInto(path, length, result);
        return result;
    }
    // The same into `out`, every field of it set again: a caller that normalises path after path
    // keeps one and its text's memory.
    virtual void normalizeInto(const wchar_t* path, std::size_t length, NormalizedPath& out) = 0;
};

class LowercaseNormalizer : public IPathNormalizer {
public:
    void normalizeInto(const wchar_t* path, std::size_t length, NormalizedPath& out) override;
};

class MacPathNormalizer : public IPathNormalizer {
public:
    explicit MacPathNormalizer(MountPointEnumeratorBase* enumerator) : enumerator_(enumerator) {}
    void normalizeInto(const wchar_t* path, std::size_t length, NormalizedPath& out) override;

private:
    MountPointEnumeratorBase* enumerator_;
};

// The mount-aware normaliser over `enumerator` when `mountAware` is set, otherwise the
// lower-casing one (which ignores the enumerator).
std::unique_ptr<IPathNormalizer> createPathNormalizer(MountPointEnumeratorBase* enumerator,
                                                      bool mountAware);
