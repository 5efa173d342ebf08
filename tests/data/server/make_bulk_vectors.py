#!/usr/bin/python3
"""Golden SQL Server native bulk-copy data files, written from the format alone (struct for the
little-endian prefixes and values, datetime for day numbers and times of day), as the oracle of
the bulk serializer's bytes. One file per case; tests/server/sql/SqlBulkLoaderTest.cpp makes the
same calls for each case name.

Usage: make_bulk_vectors.py OUTPUT_DIR
"""
import datetime
import os
import struct
import sys

MIDNIGHT = datetime.time()
# Length-prefix widths of NULL by column type code.
NULL_WIDTHS = [1, 1, 1, 1, 2, 2, 2, 1, 1, 8, 8, 2]


def integer(value, width, nullable):
    packed = struct.pack('<q', value)[:width]
    return (struct.pack('<B', width) if nullable else b'') + packed


def day_number(moment):
    # Days since 0001-01-01, which is ordinal 1.
    return moment.toordinal() - 1


def date_time(moment, digits, nullable):
    since_midnight = moment - datetime.datetime.combine(moment.date(), MIDNIGHT)
    ticks = (since_midnight.days * 86400 + since_midnight.seconds) * 10**7 + \
        since_midnight.microseconds * 10
    if digits < 7:
        unit = 10**(7 - digits)
        ticks = ticks // unit * unit
    return (b'\x08' if nullable else b'') + struct.pack('<Q', ticks)[:5] + \
        struct.pack('<I', day_number(moment))[:3]


def date(moment, nullable):
    return (b'\x03' if nullable else b'') + struct.pack('<I', day_number(moment))[:3]


def text(value, long_form):
    units = value.encode('utf-16-le')
    return struct.pack('<Q' if long_form else '<H', len(units)) + units


def binary(value):
    return struct.pack('<H', len(value)) + value


def null(type_code):
    return b'\xff' * NULL_WIDTHS[type_code]


D = datetime.datetime
DIGITS_TIME = D(2021, 3, 4, 5, 6, 7, 654321)

CASES = {
    'integers': integer(1, 4, True) + integer(1, 4, False) + integer(-2, 8, True) +
    integer(0x1234, 2, False) + integer(255, 1, True),
    'dates': date(D(1, 1, 1), False) + date(D(1970, 1, 1, 13), True) +
    date(D(1969, 12, 31, 23, 59, 59, 999999), False),
    'noon': date_time(D(1970, 1, 1, 12, 0, 0, 123456), 0, False),
    'digits': b''.join(date_time(DIGITS_TIME, d, True) for d in range(8)),
    'texts': text('abc', False) + text('a\U0001F600\u00e9', True) +
    text('\u00e9\U0001F600', False) + text('x', True) + text('', False) + text('', True) +
    null(5) + null(10),
    'nulls': b''.join(null(code) for code in range(12)),
    'before1970': date_time(D(1969, 12, 31, 23, 59, 59, 500000), 7, False) +
    date_time(D(1900, 1, 1, 1, 2, 3), 0, True),
    'bytes': binary(b'\x00\xff\x10') + binary(bytes(range(16))) + binary(b''),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in CASES.items():
        with open(os.path.join(out, name + '.bin'), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
