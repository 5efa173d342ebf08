#!/usr/bin/python3
"""Lifts a module that lld-link linked (a PE32+ DLL for x86-64 Windows, no C runtime) into the
contents of a module container, written as <output>:

  CODE  the image from its first mapped section to the end of its writable data: the
        executable, read-only and writable sections in that order, each part a whole number of
        pages as linked; zlib-compressed
  RELO  the image's base relocations (all DIR64) as offsets into CODE; each 64-bit value they
        name is rewritten as an offset from the start of CODE, so that adding the code base
        gives the address
  DATA  the ".mdata" section, which the image does not map, stored as is
The information record names the entry point and the three part sizes; the value subtracted
from the code address in the description text is the first section's address, so the text
shows where the image base would be. Written from the PE/COFF format (headers, section
table, base-relocation blocks), not from the loader; scrambling and CRC-32 records come from
make_module_containers.py.

    make_clang_module.py <module.dll> <output>
"""

import struct
import sys

import make_module_containers as containers

PAGE = 4096
EXECUTE, WRITE, DISCARDABLE = 0x20000000, 0x80000000, 0x02000000
DIR64, PADDING = 10, 0
BASE_RELOCATION_DIRECTORY = 5


def sections_of(image):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise SystemExit("not a PE image")
    machine, count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", image, pe + 4)
    optional = pe + 24
    if machine != 0x8664 or struct.unpack_from("<H", image, optional)[0] != 0x20B:
        raise SystemExit("not a PE32+ image for x86-64")
    entry = struct.unpack_from("<I", image, optional + 16)[0]
    image_base, alignment = struct.unpack_from("<QI", image, optional + 24)
    if alignment != PAGE:
        raise SystemExit("sections must be page-aligned")
    relocation_rva, relocation_size = struct.unpack_from(
        "<II", image, optional + 112 + 8 * BASE_RELOCATION_DIRECTORY)
    sections = []
    for index in range(count):
        at = optional + optional_size + 40 * index
        name = image[at:at + 8].rstrip(b"\0").decode("ascii")
        virtual_size, rva, raw_size, raw_at = struct.unpack_from("<IIII", image, at + 8)
        flags = struct.unpack_from("<I", image, at + 36)[0]
        raw = image[raw_at:raw_at + min(raw_size, virtual_size)]
        sections.append((name, rva, virtual_size, flags, raw))
    return entry, image_base, (relocation_rva, relocation_size), sections


def read_rva(sections, rva, size):
    for _, start, virtual_size, _, raw in sections:
        if start <= rva and rva + size <= start + virtual_size:
            return raw[rva - start:rva - start + size].ljust(size, b"\0")
    raise SystemExit("RVA %#x is in no section" % rva)


def lift(image):
    entry, image_base, (reloc_rva, reloc_size), sections = sections_of(image)
    mapped = [s for s in sections if s[0] not in (".mdata", ".reloc") and not s[3] & DISCARDABLE]
    mapped.sort(key=lambda s: s[1])
    kinds = [2 if s[3] & WRITE else 0 if s[3] & EXECUTE else 1 for s in mapped]
    if not mapped or kinds != sorted(kinds) or kinds[0] != 0:
        raise SystemExit("sections are not executable, then read-only, then writable")
    base = mapped[0][1]
    # Where each part starts: the first section of its kind, or the next part's start.
    end = -(-(mapped[-1][1] + mapped[-1][2]) // PAGE) * PAGE
    starts = [end, end, end]
    for kind, section in zip(reversed(kinds), reversed(mapped)):
        starts[kind] = section[1]
    for kind in (1, 0):
        starts[kind] = min(starts[kind], starts[kind + 1])
    sizes = (starts[1] - starts[0], starts[2] - starts[1], end - starts[2])
    if not base <= entry < starts[1]:
        raise SystemExit("the entry point is not in the executable part")

    code = bytearray(end - base)
    for _, rva, _, _, raw in mapped:
        code[rva - base:rva - base + len(raw)] = raw

    offsets = []
    blocks = read_rva(sections, reloc_rva, reloc_size)
    at = 0
    while at < len(blocks):
        page, block_size = struct.unpack_from("<II", blocks, at)
        for (word,) in struct.iter_unpack("<H", blocks[at + 8:at + block_size]):
            kind, rva = word >> 12, page + (word & 0xFFF)
            if kind == PADDING:
                continue
            if kind != DIR64 or not base <= rva <= end - 8:
                raise SystemExit("relocation %d at %#x is not a DIR64 inside the image" % (kind, rva))
            target = struct.unpack_from("<Q", code, rva - base)[0] - image_base - base
            if not 0 <= target < len(code):
                raise SystemExit("relocation at %#x points outside the image" % rva)
            struct.pack_into("<Q", code, rva - base, target)
            offsets.append(rva - base)
        at += block_size
    if not offsets:
        raise SystemExit("the module has no relocations")

    handed = [s[4] for s in sections if s[0] == ".mdata"]
    if len(handed) != 1:
        raise SystemExit("one .mdata section expected")
    info = containers.info_record(entry=entry - base, sizes=sizes, describe_base=base,
                                  name=b"clangmodule")
    return containers.container([
        containers.Section(b"CODE", bytes(code), compress=True),
        containers.relocations(*offsets),
        containers.Section(b"DATA", handed[0]),
    ], info=info)


def main(module, output):
    with open(module, "rb") as f:
        content = lift(f.read())
    with open(output, "wb") as f:
        f.write(content)


if __name__ == "__main__":
    main(*sys.argv[1:])
