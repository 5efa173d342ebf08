#!/usr/bin/python3
"""Writes the contents (the signed payloads) of test module containers as <folder>/<case>.dat.

The code is a hand-assembled x86-64 module in the Microsoft x64 convention:
  entry (offset 0): reason 0 publishes the interface (the first 24 bytes of the writable
      part, its service entry filled in with a RIP-relative address) through the slot
      pointer, then answers the case's value; reason 1 answers it without touching memory.
  service entry (offset 0x40): stores its service id at interface + 24 and answers 0.
The writable part holds two 64-bit relocation targets at interface + 32 and + 40 (0x111
and 0x222 before relocation). Code region: 4,096 executable bytes, none read-only, 4,096
writable.

    make_module_containers.py <folder>
"""

import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                os.pardir, "support"))
import module_record_scrambler  # noqa: E402

MAGIC = 0x45FA785E
CODE_SIZE, RO_SIZE, RW_SIZE = 4096, 0, 4096
IFACE = CODE_SIZE
SERVICE = 0x40
MARKERS = (IFACE + 32, IFACE + 40)
KEY = 0x01020304  # 256 * KEY wraps past 2^32


def scramble(data, offset):
    return module_record_scrambler.descramble(data, (256 * KEY + offset) & 0xFFFFFFFF)


def with_crc(record, crc_at):
    zeroed = record[:crc_at] + b"\0\0\0\0" + record[crc_at + 4:]
    return zeroed[:crc_at] + struct.pack("<I", zlib.crc32(zeroed)) + zeroed[crc_at + 4:]


def code_bytes(answer):
    entry = bytes([0x85, 0xC9, 0x75, 0x15])  # test ecx,ecx; jnz +21
    entry += b"\x48\x8D\x05" + struct.pack("<i", IFACE - 11)  # lea rax,[rip+iface]
    entry += b"\x48\x89\x02"  # mov [rdx],rax
    entry += b"\x48\x8D\x0D" + struct.pack("<i", SERVICE - 21)  # lea rcx,[rip+service]
    entry += b"\x48\x89\x48\x10"  # mov [rax+16],rcx
    entry += b"\xB8" + struct.pack("<I", answer)  # mov eax,answer
    entry += b"\xC3"
    assert len(entry) == 31
    service = b"\x48\x8D\x05" + struct.pack("<i", IFACE - (SERVICE + 7))
    service += b"\x89\x48\x18\x31\xC0\xC3"  # mov [rax+24],ecx; xor eax,eax; ret
    code = bytearray(CODE_SIZE + 48)
    code[0:len(entry)] = entry
    code[SERVICE:SERVICE + len(service)] = service
    struct.pack_into("<QQ", code, IFACE + 32, 0x111, 0x222)
    return bytes(code)


def info_record(entry=0, sizes=(CODE_SIZE, RO_SIZE, RW_SIZE), describe_base=0x1000,
                name=b"vxcore"):
    version = "5.0.1234".encode("utf-16-le").ljust(192, b"\0")
    record = version + struct.pack("<IBBHI", 1234, 7, 9, 0x0A0B, 0)
    record += b"IDENT-01" + struct.pack("<IIII", entry, *sizes)
    record += b"\0" * 8 + struct.pack("<III", 0x33, describe_base, 0x22) + name.ljust(12, b"\0")
    record += b"\0\0\0\0"
    assert len(record) == 264
    return with_crc(record, 260)


class Section:
    def __init__(self, tag, data, compress=False, crc=None, size=None, stored=None):
        self.tag, self.data, self.compress = tag, data, compress
        self.crc = zlib.crc32(data) if crc is None else crc
        self.size = len(data) if size is None else size
        self.stored = stored  # overrides the stored bytes (already compressed)


def container(sections, version=5, flags=2, magic=MAGIC, header_crc=None, info=None,
              bad_descriptor=None):
    header = struct.pack("<IIIIIII", magic, version, 0, KEY, flags, 0, 0)
    header = with_crc(header, 24)
    if header_crc is not None:
        header = header[:24] + struct.pack("<I", header_crc)
    info = info_record() if info is None else info
    descriptors_at = 256 + 28 + 264
    body_at = descriptors_at + 36 * (len(sections) + 1)
    descriptors, body = b"", b""
    for index, s in enumerate(sections + [Section(b"NULL", b"")]):
        stored = s.stored if s.stored is not None else (
            zlib.compress(s.data) if s.compress else s.data)
        offset = body_at + len(body) if s.tag != b"NULL" else 0
        if s.tag in (b"UNPC", b"UNPR"):
            offset = 0x7FFFFFF0  # never read
        elif s.tag != b"NULL":
            body += scramble(stored, offset)
        d = s.tag + struct.pack("<IIII", offset, s.crc, len(stored), s.size)
        d += b"\0" * 8 + bytes([1 if s.compress else 0, 0, 0, 0]) + b"\0\0\0\0"
        d = with_crc(d, 32)
        if bad_descriptor == index:
            d = d[:-1] + bytes([d[-1] ^ 1])
        descriptors += scramble(d, descriptors_at + 36 * index)
    return (b"\xA5" * 256 + header + scramble(info, 256 + 28) + descriptors + body)


def relocations(*offsets, extra=b""):
    return Section(b"RELO", struct.pack("<%dI" % len(offsets), *offsets) + extra)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    data = b"module data " * 40
    code = Section(b"CODE", code_bytes(0))
    base = [code, relocations(*MARKERS), Section(b"DATA", data, compress=True)]
    deflated = zlib.compress(data)
    cases = {
        "good": container(base),
        "flags-6": container(base, flags=6),
        "flags-0fffff2": container(base, flags=0x0FFFFFF2),
        "flags-1": container(base, flags=1),
        "flags-3": container(base, flags=3),
        "flags-10000002": container(base, flags=0x10000002),
        "version-4-bad-crc": container(base, version=4, header_crc=0x12345678),
        "magic-bit": container(base, magic=MAGIC ^ 1),
        "header-crc": container(base, header_crc=0),
        "info-crc": container(base, info=info_record()[:-1] + b"\xFF"),
        "descriptor-crc": container(base, bad_descriptor=1),
        "unpacked-skipped": container([Section(b"UNPC", b"x" * 9), code,
                                       Section(b"UNPR", b"y" * 9)] + base[1:]),
        "unknown-tag": container(base + [Section(b"XTRA", b"extra bytes")]),
        "unknown-tag-bad-crc": container(base + [Section(b"XTRA", b"extra", crc=1)]),
        "relo-3": container([code, relocations(extra=b"\x00\x10\x00")]),
        "relo-9": container([code, relocations(*MARKERS, extra=b"\x08")]),
        "relo-replaced": container([code, relocations(MARKERS[0]), relocations(MARKERS[1])]),
        "relo-outside": container([code, relocations(CODE_SIZE + RW_SIZE - 7)]),
        "relo-huge": container([code, relocations(0x40000000)]),
        "zlib-bad-crc": container([code, Section(b"DATA", data, compress=True, crc=1)]),
        # zlib inflates 16 bytes fewer than stated; the CRC covers the stated size as the
        # zeroed destination would hold it.
        "zlib-short": container([code, Section(b"DATA", data, compress=True,
                                               crc=zlib.crc32(data + b"\0" * 16),
                                               size=len(data) + 16, stored=deflated)]),
        "zlib-broken": container([code, Section(b"DATA", data, compress=True,
                                                stored=deflated[:-6])]),
        "code-too-big": container([Section(b"CODE", b"\xC3" * (CODE_SIZE + RW_SIZE + 1))]),
        "two-code": container([code, code]),
        "no-code": container([Section(b"DATA", data)]),
        "refuses": container([Section(b"CODE", code_bytes(1))]),
        "no-null": container(base)[:256 + 28 + 264 + 36 * 3],
    }
    for name, content in cases.items():
        with open(os.path.join(folder, name + ".dat"), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main(sys.argv[1])
