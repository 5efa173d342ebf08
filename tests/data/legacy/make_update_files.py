#!/usr/bin/python3
"""Writes the contents of test update files, written from the container's description: an
ini header opened by "[update_info]", the 17-byte data marker ("[update_data]" CR LF 0x1A
0x00) and the payload, whose length and CRC-32 (zlib.crc32) the header states. Each file is
then signed as it stands (make_signed_containers.sh).

    make_update_files.py <folder>
"""

import os
import sys
import zlib

DATA_MARKER = b"[update_data]\r\n\x1a\x00"
PAYLOAD = bytes((i * 13 + 5) & 0xFF for i in range(3000))


def header(size, crc, extra=b"", opening=b"[update_info]"):
    text = opening + b"\r\nbuild=712\r\nfilename=engine.bin\r\n" + extra
    text += b"filesize=%d\r\n" % size
    if crc is not None:
        text += b"crc=" + crc + b"\r\n"
    return text


def container(payload=PAYLOAD, size=None, crc=None, marker=DATA_MARKER, **options):
    size = len(payload) if size is None else size
    crc = b"%d" % zlib.crc32(payload[:size]) if crc is None else crc
    return header(size, crc, **options) + marker + payload


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # Padding that puts the data marker at 4,078 of the content: past the 4,096 bytes that a
    # header-only read sees, in the signed file and in the raw one alike.
    base = container().index(DATA_MARKER)
    pad = b";" + b"p" * (4078 - base - 3) + b"\r\n"
    cases = {
        "plain": container(),
        "capitals": container(opening=b"[UPDATE_INFO]", marker=b"[Update_DATA]\r\n\x1a\x00"),
        "stray": b"[[upd[" + container(),
        "no-zero": container(marker=b"[update_data]\r\n\x1a") + b"\x01" * 4,
        "far-marker": container(extra=pad),
        "empty": container(payload=b"", crc=b"0"),
        "empty-no-crc": header(0, None) + DATA_MARKER,
        "hex-crc": container(crc=b"0x%08X" % zlib.crc32(PAYLOAD)),
        "short": container(size=len(PAYLOAD) + 1, crc=b"%d" % zlib.crc32(PAYLOAD)),
    }
    for name, data in cases.items():
        with open(os.path.join(out, name + ".nup"), "wb") as f:
            f.write(data)
    assert cases["far-marker"].index(b"[update_data]") == 4078


if __name__ == "__main__":
    main()
