#include "platform/bsm/libbsm.h"

#include "platform/PosixError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// The 32-bit header: id, length, version, event type, modifier, seconds, milliseconds.
constexpr std::size_t kHeader32Size = 1 + 4 + 1 + 2 + 2 + 4 + 4;
// Records larger than this are taken for a stream out of step, not read.
constexpr std::uint32_t kMaxRecordSize = 1u << 20;

using platform_detail::failWith;

std::uint32_t loadBe32(const u_char* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
           (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
}

// Reads the token's fields in order and remembers when one ran past the end.
class Cursor {
public:
    Cursor(u_char* bytes, std::size_t length) : at_(bytes), left_(length) {}

    bool ok() const { return ok_; }
    std::size_t used(const u_char* start) const { return static_cast<std::size_t>(at_ - start); }

    u_char* take(std::size_t count) {
        if (!ok_ || count > left_) {
            ok_ = false;
            return nullptr;
        }
        u_char* taken = at_;
        at_ += count;
        left_ -= count;
        return taken;
    }
    u_char u8() {
        const u_char* byte = take(1);
        return byte != nullptr ? *byte : 0;
    }
    std::uint16_t u16() {
        const u_char* bytes = take(2);
        return bytes != nullptr ? static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]) : 0;
    }
    std::uint32_t u32() {
        const u_char* bytes = take(4);
        return bytes != nullptr ? loadBe32(bytes) : 0;
    }
    std::uint64_t u64() {
        const std::uint64_t high = u32();
        return (high << 32) | u32();
    }
    // `count` bytes that hold a NUL-terminated text.
    char* text(std::size_t count) {
        u_char* bytes = take(count);
        if (bytes != nullptr && std::memchr(bytes, '\0', count) == nullptr) {
            ok_ = false;
        }
        return ok_ ? reinterpret_cast<char*>(bytes) : nullptr;
    }
    // A text up to and with its NUL.
    char* text() {
        const void* nul = ok_ ? std::memchr(at_, '\0', left_) : nullptr;
        if (nul == nullptr) {
            ok_ = false;
            return nullptr;
        }
        return text(static_cast<std::size_t>(static_cast<const u_char*>(nul) - at_) + 1);
    }
    void raw(void* into, std::size_t count) {
        if (const u_char* bytes = take(count)) {
            std::memcpy(into, bytes, count);
        }
    }

private:
    u_char* at_;
    std::size_t left_;
    bool ok_ = true;
};

void decodeHeader32(Cursor& in, au_header32_t& header) {
    header.size = in.u32();
    header.version = in.u8();
    header.e_type = in.u16();
    header.e_mod = in.u16();
    header.s = in.u32();
    header.ms = in.u32();
}

void decodeTrailer(Cursor& in, au_trailer_t& trailer) {
    trailer.magic = in.u16();
    trailer.count = in.u32();
}

void decodePath(Cursor& in, au_path_t& path) {
    path.len = in.u16();
    path.path = in.text(path.len);
}

void decodeIds32(Cursor& in, au_ids32_t& ids) {
    for (std::uint32_t* field :
         {&ids.auid, &ids.euid, &ids.egid, &ids.ruid, &ids.rgid, &ids.pid, &ids.sid}) {
        *field = in.u32();
    }
}

void decodeSubject32(Cursor& in, au_subject32_t& subject) {
    decodeIds32(in, subject);
    subject.tid.port = in.u32();
    subject.tid.addr = in.u32();
}

void decodeReturn32(Cursor& in, au_ret32_t& result) {
    result.status = in.u8();
    result.ret = in.u32();
}

void decodeArg32(Cursor& in, au_arg32_t& argument) {
    argument.no = in.u8();
    argument.val = in.u32();
    argument.len = in.u16();
    argument.text = in.text(argument.len);
}

// A count and that many texts: the exec arguments and the exec environment.
template <int kPointed>
void decodeTexts(Cursor& in, std::uint32_t& count, char* (&texts)[kPointed]) {
    count = in.u32();
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
        char* text = in.text();
        if (i < kPointed) {
            texts[i] = text;
        }
    }
}

template <class Attributes>
void decodeAttributes(Cursor& in, Attributes& attributes) {
    for (std::uint32_t* field :
         {&attributes.mode, &attributes.uid, &attributes.gid, &attributes.fsid}) {
        *field = in.u32();
    }
    attributes.nid = in.u64();
    if constexpr (sizeof(attributes.dev) == 8) {
        attributes.dev = in.u64();
    } else {
        attributes.dev = in.u32();
    }
}

void decodeProcess32Ex(Cursor& in, au_proc32ex_t& process) {
    decodeIds32(in, process);
    process.tid.port = in.u32();
    process.tid.type = in.u32();
    std::memset(process.tid.addr, 0, sizeof(process.tid.addr));
    if (process.tid.type == 4 || process.tid.type == 16) {
        in.raw(process.tid.addr, process.tid.type);
    } else {
        in.take(static_cast<std::size_t>(-1));  // no such address type: malformed
    }
}

// Port and address stay as their bytes: in network order.
void decodeSocket(Cursor& in, au_sockinet_ex32_t& socket, std::size_t addressBytes) {
    std::memset(socket.addr, 0, sizeof(socket.addr));
    socket.family = in.u16();
    in.raw(&socket.port, sizeof(socket.port));
    in.raw(socket.addr, addressBytes);
}

}  // namespace

extern "C" int au_fetch_tok(tokenstr_t* tok, u_char* buf, int len) {
    if (tok == nullptr || buf == nullptr || len < 1) {
        return failWith(EINVAL);
    }
    Cursor in(buf, static_cast<std::size_t>(len));
    const u_char id = in.u8();
    switch (id) {
        case AUT_HEADER32:
            decodeHeader32(in, tok->tt.hdr32);
            break;
        case AUT_TRAILER:
            decodeTrailer(in, tok->tt.trail);
            break;
        case AUT_PATH:
            decodePath(in, tok->tt.path);
            break;
        case AUT_SUBJECT32:
            decodeSubject32(in, tok->tt.subj32);
            break;
        case AUT_RETURN32:
            decodeReturn32(in, tok->tt.ret32);
            break;
        case AUT_ARG32:
            decodeArg32(in, tok->tt.arg32);
            break;
        case AUT_EXEC_ARGS:
            decodeTexts(in, tok->tt.execarg.count, tok->tt.execarg.text);
            break;
        case AUT_EXEC_ENV:
            decodeTexts(in, tok->tt.execenv.count, tok->tt.execenv.text);
            break;
        case AUT_ATTR32:
            decodeAttributes(in, tok->tt.attr32);
            break;
        case AUT_ATTR64:
            decodeAttributes(in, tok->tt.attr64);
            break;
        case AUT_PROCESS32_EX:
            decodeProcess32Ex(in, tok->tt.proc32_ex);
            break;
        case AUT_SOCKINET32:
            decodeSocket(in, tok->tt.sockinet_ex32, 4);
            break;
        case AUT_SOCKINET128:
            decodeSocket(in, tok->tt.sockinet_ex32, 16);
            break;
        default:
            return failWith(EINVAL);
    }
    if (!in.ok() || (id == AUT_TRAILER && tok->tt.trail.magic != AUT_TRAILER_MAGIC)) {
        return failWith(EINVAL);
    }
    tok->id = id;
    tok->data = buf;
    tok->len = in.used(buf);
    return 0;
}

extern "C" int au_read_rec(FILE* fp, u_char** buf) {
    if (fp == nullptr || buf == nullptr) {
        return failWith(EINVAL);
    }
    // A failed or ended read leaves the stream usable for the next attempt.
    const auto streamFailed = [fp] {
        const int error = std::ferror(fp) != 0 && errno != 0 ? errno : EIO;
        std::clearerr(fp);
        return failWith(error);
    };
    u_char start[5];
    if (std::fread(start, 1, 1, fp) != 1) {
        return streamFailed();
    }
    if (start[0] != AUT_HEADER32) {
        return failWith(EINVAL);
    }
    if (std::fread(start + 1, 1, 4, fp) != 4) {
        return streamFailed();
    }
    const std::uint32_t size = loadBe32(start + 1);
    if (size < kHeader32Size || size > kMaxRecordSize) {
        return failWith(EINVAL);
    }
    auto* record = static_cast<u_char*>(std::malloc(size));
    if (record == nullptr) {
        return failWith(ENOMEM);
    }
    std::memcpy(record, start, sizeof(start));
    if (std::fread(record + sizeof(start), 1, size - sizeof(start), fp) != size - sizeof(start)) {
        std::free(record);
        return streamFailed();
    }
    *buf = record;
    return static_cast<int>(size);
}
