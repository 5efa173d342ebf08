#pragma once
// BSM audit records: reading one record from a stream and decoding its tokens.
//
// A record is a 32-bit header token (which carries the record's whole length), further
// tokens and a trailer; every number in it is big-endian. au_read_rec(stream, &buffer)
// reads one whole record and returns its length with a buffer from malloc (the caller
// frees it), or -1 with errno set: EINVAL when the stream does not start with a 32-bit
// header or the header's length is implausible, EIO (or what the stream said) when the
// stream ends or fails inside the record. It reads no further than the record.
//
// au_fetch_tok(&token, bytes, length) decodes the token at `bytes`, reading at most
// `length` bytes, and returns 0, or -1 with errno EINVAL when the token is of a kind not
// offered here or does not fit (texts must end with their NUL inside the token). The
// decoded texts point into `bytes`. Offered kinds: the 32-bit header, trailer, path,
// 32-bit subject, 32-bit return, 32-bit argument, exec arguments, exec environment, the
// 32-bit and 64-bit attribute tokens, 32-bit extended process, and the IPv4 and IPv6 socket
// address tokens.
//
// The attribute tokens, which the kernel writes after the path of each file it looked up,
// hold the file's mode in 4 bytes (one manual's table of the format gives it 1; the records
// hold 4), then the owner's uid and gid, the file system id, an 8-byte node id and the
// device, in 4 bytes in the 32-bit token and in 8 in the 64-bit one.
//
// Byte order of the decoded fields: numbers are in host order, except in the two socket
// address tokens, whose ports and addresses are left as their bytes stand in the token, so
// both ports read in network order (port 80 is the bytes 00 50 in memory). Stateless; any
// thread may call.

#include <cstddef>
#include <cstdint>
#include <cstdio>

using u_char = unsigned char;

inline constexpr u_char AUT_TRAILER = 0x13;
inline constexpr u_char AUT_HEADER32 = 0x14;
inline constexpr u_char AUT_HEADER32_EX = 0x15;
inline constexpr u_char AUT_HEADER64 = 0x74;
inline constexpr u_char AUT_HEADER64_EX = 0x79;
inline constexpr u_char AUT_PATH = 0x23;
inline constexpr u_char AUT_SUBJECT32 = 0x24;
inline constexpr u_char AUT_RETURN32 = 0x27;
inline constexpr u_char AUT_ARG32 = 0x2d;
inline constexpr u_char AUT_EXEC_ARGS = 0x3c;
inline constexpr u_char AUT_EXEC_ENV = 0x3d;
inline constexpr u_char AUT_ATTR32 = 0x3e;
inline constexpr u_char AUT_ATTR64 = 0x73;
inline constexpr u_char AUT_PROCESS32_EX = 0x7b;
inline constexpr u_char AUT_SOCKINET32 = 0x80;
inline constexpr u_char AUT_SOCKINET128 = 0x81;

inline constexpr std::uint16_t AUT_TRAILER_MAGIC = 0xb105;

// Texts of an exec-arguments or exec-environment token beyond this many are checked but
// not pointed to.
inline constexpr int AUDIT_MAX_ARGS = 128;
inline constexpr int AUDIT_MAX_ENV = 128;

struct au_header32_t {
    std::uint32_t size;  // the whole record, in bytes
    u_char version;
    std::uint16_t e_type;  // audit event number
    std::uint16_t e_mod;
    std::uint32_t s;   // seconds since 1970
    std::uint32_t ms;  // milliseconds within the second
};

struct au_trailer_t {
    std::uint16_t magic;
    std::uint32_t count;  // the whole record, in bytes
};

struct au_path_t {
    std::uint16_t len;  // bytes of the text with its NUL
    char* path;
};

struct au_tid32_t {
    std::uint32_t port;
    std::uint32_t addr;
};

// The identity of a process, as subject and process tokens begin.
struct au_ids32_t {
    std::uint32_t auid;  // audit user
    std::uint32_t euid;
    std::uint32_t egid;
    std::uint32_t ruid;
    std::uint32_t rgid;
    std::uint32_t pid;
    std::uint32_t sid;  // session
};

struct au_subject32_t : au_ids32_t {
    au_tid32_t tid;
};

struct au_ret32_t {
    u_char status;      // error number
    std::uint32_t ret;  // return value
};

struct au_arg32_t {
    u_char no;  // argument number
    std::uint32_t val;
    std::uint16_t len;
    char* text;
};

struct au_execarg_t {
    std::uint32_t count;  // as the token says; at most AUDIT_MAX_ARGS are in `text`
    char* text[AUDIT_MAX_ARGS];
};

struct au_execenv_t {
    std::uint32_t count;  // as the token says; at most AUDIT_MAX_ENV are in `text`
    char* text[AUDIT_MAX_ENV];
};

struct au_attr32_t {
    std::uint32_t mode;  // file type and permissions
    std::uint32_t uid;   // owner
    std::uint32_t gid;
    std::uint32_t fsid;  // file system
    std::uint64_t nid;   // node
    std::uint32_t dev;
};

struct au_attr64_t {
    std::uint32_t mode;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t fsid;
    std::uint64_t nid;
    std::uint64_t dev;
};

struct au_tidaddr32_t {
    std::uint32_t port;
    std::uint32_t type;     // 4 or 16: bytes of `addr` in use
    std::uint32_t addr[4];  // bytes as in the token
};

struct au_proc32ex_t : au_ids32_t {
    au_tidaddr32_t tid;
};

// Both socket address tokens decode into this; the IPv4 one fills only addr[0].
struct au_sockinet_ex32_t {
    std::uint16_t family;
    std::uint16_t port;     // network byte order
    std::uint32_t addr[4];  // bytes as in the token
};

struct tokenstr_t {
    u_char id;
    u_char* data;     // the token's first byte
    std::size_t len;  // the token's bytes
    union {
        au_header32_t hdr32;
        au_trailer_t trail;
        au_path_t path;
        au_subject32_t subj32;
        au_ret32_t ret32;
        au_arg32_t arg32;
        au_execarg_t execarg;
        au_execenv_t execenv;
        au_attr32_t attr32;
        au_attr64_t attr64;
        au_proc32ex_t proc32_ex;
        au_sockinet_ex32_t sockinet_ex32;
    } tt;
};

extern "C" {
int au_read_rec(FILE* fp, u_char** buf);
int au_fetch_tok(tokenstr_t* tok, u_char* buf, int len);
}
