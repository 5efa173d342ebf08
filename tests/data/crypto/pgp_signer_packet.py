#!/usr/bin/env python3
"""Wraps a signer's `gpg --export` as the signer-certificate packet that leads a signed stream:
an OpenPGP packet of tag 15 (new header format) whose body is a version byte followed by the
exported packets (public key, user IDs, certifications) unchanged.

    pgp_signer_packet.py <export> <output> [--version N] [--marker]

--version N  writes another version byte than 1 (readers skip such a certificate whole)
--marker     puts a marker packet (tag 10, "PGP") before the exported packets

Written from RFC 4880 (4.2.2 new-format lengths, 5.8 marker packet), not from the reader
under test.
"""
import argparse


def new_format_packet(tag, body):
    n = len(body)
    if n < 192:
        length = bytes([n])
    elif n < 8384:
        n -= 192
        length = bytes([(n >> 8) + 192, n & 0xFF])
    else:
        length = b"\xff" + n.to_bytes(4, "big")
    return bytes([0xC0 | tag]) + length + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("export")
    parser.add_argument("output")
    parser.add_argument("--version", type=int, default=1)
    parser.add_argument("--marker", action="store_true")
    args = parser.parse_args()
    with open(args.export, "rb") as f:
        exported = f.read()
    if not exported:
        raise SystemExit("empty export: " + args.export)
    nested = new_format_packet(10, b"PGP") if args.marker else b""
    with open(args.output, "wb") as f:
        f.write(new_format_packet(15, bytes([args.version]) + nested + exported))


if __name__ == "__main__":
    main()
