#!/usr/bin/env python3
"""Writes the raw-packet fixtures of the tests with nothing but struct, socket, hashlib
and datetime, as an encoder independent of the C++ code.

Each attribute is a little-endian u32 id, a little-endian u32 value length and the value.
Run from anywhere: python3 make_packets.py [output folder, default: beside this script].
"""
import datetime
import hashlib
import os
import socket
import struct
import sys

FILETIME_EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)


def attribute(ident, value):
    return struct.pack("<II", ident, len(value)) + value


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def filetime(moment):
    delta = moment - FILETIME_EPOCH
    return (delta // datetime.timedelta(microseconds=1)) * 10


def address(family, host, port):
    """The 30-byte socket address form: u16 size, u16 family, port in network order,
    IPv4 at 6..9 or IPv6 at 10..25, everything else zero."""
    value = bytearray(30)
    if family == socket.AF_INET:
        struct.pack_into("<HH", value, 0, 14, 2)
        value[6:10] = socket.inet_pton(socket.AF_INET, host)
    else:
        struct.pack_into("<HH", value, 0, 26, 30)
        value[10:26] = socket.inet_pton(socket.AF_INET6, host)
    struct.pack_into(">H", value, 4, port)
    return bytes(value)


MOMENT = datetime.datetime(2025, 1, 1, 0, 0, 0, 123456, tzinfo=datetime.timezone.utc)

PACKETS = {
    # A process start with every kind of value the dump prints.
    "process_exec.bin": b"".join([
        attribute(0x104, u32(0x108)),  # ATT_EVENT_TYPE: EVENT_PROCESS_EXEC
        attribute(0x205, u64(int(MOMENT.timestamp()))),  # ATT_TIMESTAMP
        attribute(0xE05, u64(filetime(MOMENT))),  # ATT_TIMESTAMP_HI_RESOLUTION
        attribute(0x10004, u32(4242)),  # ATT_PROCESS_PID
        attribute(0x10205, u64(0x0123456789ABCDEF)),  # ATT_PROCESS_START_KEY
        attribute(0x20002, "/Applications/Café.app/Contents/MacOS/Café".encode("utf-8") + b"\0"),
        attribute(0x20102, "Café --flag".encode("utf-16-le") + b"\0\0"),  # ATT_PROCESS_CMDLINE
        attribute(0x30001, b"https://example.org/x\0"),  # ATT_PROCESS_HTTP_URL
        attribute(0x60006, hashlib.sha1(b"abc").digest()),  # ATT_MODULE_HASH_SHA1
        attribute(0x60103, hashlib.sha256(b"abc").digest()),  # ATT_MODULE_HASH_SHA256
        attribute(0x1A0009, u32(9)),  # ATT_PROCESS_SIGNAL_TARGET, a type without a value form
        attribute(0x7FFF04, u32(7)),  # an attribute the vocabulary does not know
    ]),
    # A connection with both address forms, a hardware address and an empty text.
    "ip_connect.bin": b"".join([
        attribute(0x104, u32(0x400)),  # EVENT_PROCESS_IP_CONNECT
        attribute(0x10004, u32(77)),
        attribute(0x38005, u64(5)),  # ATT_PROCESS_CONNECTION_ID
        attribute(0x38108, address(socket.AF_INET, "10.0.0.1", 443)),
        attribute(0x38708, address(socket.AF_INET6, "2001:db8::1", 51000)),
        attribute(0x38602, b"example.org\0"),  # ATT_PROCESS_CONNECTION_DNS_NAME
        attribute(0x38504, u32(1)),  # ATT_PROCESS_CONNECTION_DIRECTION
        attribute(0x39703, bytes([0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E])),  # ATT_FW_LOG_SRC_MAC
        attribute(0x20302, b""),  # ATT_PROCESS_SID, empty
    ]),
    # The second attribute declares more bytes than follow it.
    "truncated.bin": attribute(0x104, u32(0x202)) + struct.pack("<II", 0x50002, 100) + b"/tmp/x\0",
    # What the packet class must write for the same calls (see CRawPacketTest).
    "built.bin": b"".join([
        attribute(0x104, u32(0x400)),
        attribute(0x205, u64(1735689600)),
        attribute(0x20002, b"a\0"),
        attribute(0x20102, "a".encode("utf-16-le") + b"\0\0"),
        attribute(0x704, bytes([0x7F])),
        attribute(0xB04, struct.pack("<H", 0xBEEF)),
        attribute(0x38108, address(socket.AF_INET, "10.0.0.1", 443)),
        attribute(0x38602, "Café".encode("utf-16-le") + b"\0\0"),
    ]),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, packet in PACKETS.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(packet)


if __name__ == "__main__":
    main()
