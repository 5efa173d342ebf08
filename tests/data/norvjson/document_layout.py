#!/usr/bin/env python3
"""An independent reader of the norvjson document layout, written from the format alone,
with nothing but struct: the oracle for the bytes the C++ parser stores.

Header: u16 version (4), u16 text width (0: one byte per character, 1: four), u32 root.
Nodes: one kind byte, then the payload, all fields little-endian and unaligned:
  0 bool (1 byte)   1 signed int (8)   2 double (8)   3 string (u32 length, text, one zero
  character)   4 array (u32 count, count u32 offsets)   5 object (u32 count, count pairs of
  u32 key offset and u32 value offset, then for more than 32 members a permutation of the
  positions sorted by key length and then key bytes, entries of 1 byte up to 256 members,
  2 up to 65536, else 4)   6 null   7 undefined   8 unsigned int (8)   255 mark (u32 own
  offset).
Children lie before their container. Wide documents start string text at multiples of 4.
A mark follows any node whose end lies more than 10000 bytes past the last mark (the first
reference being offset 0), and the document ends with a mark.
"""
import struct

KIND_BOOL, KIND_INT, KIND_DOUBLE, KIND_STRING, KIND_ARRAY, KIND_OBJECT = 0, 1, 2, 3, 4, 5
KIND_NULL, KIND_UNDEFINED, KIND_UINT, KIND_MARK = 6, 7, 8, 255
MARK_DISTANCE = 10000


class LayoutError(Exception):
    pass


class Int(int):
    """A signed-integer node's value (kind 1)."""


class UInt(int):
    """An unsigned-integer node's value (kind 8)."""


def u32(data, at):
    if at + 4 > len(data):
        raise LayoutError("u32 at %d runs past the end" % at)
    return struct.unpack_from("<I", data, at)[0]


class Document:
    def __init__(self, data):
        self.data = bytes(data)
        if len(self.data) < 8:
            raise LayoutError("no header")
        version, width, self.root = struct.unpack_from("<HHI", self.data, 0)
        if version != 4:
            raise LayoutError("version %d" % version)
        if width not in (0, 1):
            raise LayoutError("width %d" % width)
        self.char_size = 4 if width else 1
        self.index_widths = []  # (member count, entry width) of every indexed object
        self.string_text_offsets = []

    def string_at(self, offset):
        """The text (str) and the raw text bytes of a string node."""
        if self.data[offset] != KIND_STRING:
            raise LayoutError("node at %d is not a string" % offset)
        length = u32(self.data, offset + 1)
        start = offset + 5
        end = start + length * self.char_size
        terminator = self.data[end:end + self.char_size]
        if terminator != b"\0" * self.char_size:
            raise LayoutError("string at %d is not terminated" % offset)
        raw = self.data[start:end]
        self.string_text_offsets.append(start)
        if self.char_size == 1:
            return raw.decode("utf-8", "surrogatepass"), raw
        units = struct.unpack_from("<%dI" % length, raw)
        return "".join(chr(u) for u in units), raw

    def value(self, offset=None):
        if offset is None:
            offset = self.root
        data = self.data
        kind = data[offset]
        if kind == KIND_BOOL:
            if data[offset + 1] not in (0, 1):
                raise LayoutError("boolean byte %d" % data[offset + 1])
            return data[offset + 1] == 1
        if kind == KIND_INT:
            return Int(struct.unpack_from("<q", data, offset + 1)[0])
        if kind == KIND_UINT:
            return UInt(struct.unpack_from("<Q", data, offset + 1)[0])
        if kind == KIND_DOUBLE:
            return struct.unpack_from("<d", data, offset + 1)[0]
        if kind == KIND_STRING:
            return self.string_at(offset)[0]
        if kind == KIND_NULL:
            return None
        if kind == KIND_ARRAY:
            count = u32(data, offset + 1)
            items = []
            for i in range(count):
                child = u32(data, offset + 5 + 4 * i)
                if child >= offset:
                    raise LayoutError("element %d of %d lies behind it" % (i, offset))
                items.append(self.value(child))
            return items
        if kind == KIND_OBJECT:
            count = u32(data, offset + 1)
            members = []
            raw_keys = []
            for i in range(count):
                key_at = u32(data, offset + 5 + 8 * i)
                value_at = u32(data, offset + 9 + 8 * i)
                if key_at >= offset or value_at >= offset:
                    raise LayoutError("member %d of %d lies behind it" % (i, offset))
                key, raw = self.string_at(key_at)
                raw_keys.append((len(raw) // self.char_size, raw))
                members.append((key, self.value(value_at)))
            if count > 32:
                width = 1 if count <= 256 else (2 if count <= 65536 else 4)
                fmt = {1: "B", 2: "H", 4: "I"}[width]
                start = offset + 5 + 8 * count
                if start + width * count > len(data):
                    raise LayoutError("index of %d runs past the end" % offset)
                index = list(struct.unpack_from("<%d%s" % (count, fmt), data, start))
                if sorted(index) != list(range(count)):
                    raise LayoutError("index of %d is not a permutation" % offset)
                ordered = [raw_keys[p] for p in index]
                if ordered != sorted(raw_keys):
                    raise LayoutError("index of %d is not sorted by length, then bytes" % offset)
                self.index_widths.append((count, width))
            return members
        raise LayoutError("kind %d at %d" % (kind, offset))

    def node_size(self, offset):
        data = self.data
        kind = data[offset]
        if kind in (KIND_BOOL,):
            return 2
        if kind in (KIND_INT, KIND_UINT, KIND_DOUBLE):
            return 9
        if kind == KIND_STRING:
            return 5 + (u32(data, offset + 1) + 1) * self.char_size
        if kind == KIND_ARRAY:
            return 5 + 4 * u32(data, offset + 1)
        if kind == KIND_OBJECT:
            count = u32(data, offset + 1)
            width = 0 if count <= 32 else (1 if count <= 256 else (2 if count <= 65536 else 4))
            return 5 + 8 * count + width * count
        if kind in (KIND_NULL, KIND_UNDEFINED):
            return 1
        if kind == KIND_MARK:
            return 5
        raise LayoutError("kind %d at %d" % (kind, offset))

    def marks(self):
        """Walks a narrow document node by node and checks every mark against the rule;
        answers the mark offsets."""
        if self.char_size != 1:
            raise LayoutError("the walk reads narrow documents only")
        data = self.data
        offset = 8
        last_mark = 0
        due = None
        found = []
        while offset < len(data):
            kind = data[offset]
            if kind == KIND_MARK:
                if u32(data, offset + 1) != offset:
                    raise LayoutError("mark at %d holds %d" % (offset, u32(data, offset + 1)))
                if due is not None and due != offset:
                    raise LayoutError("mark at %d, expected at %d" % (offset, due))
                found.append(offset)
                last_mark = offset
                due = None
            elif due is not None:
                raise LayoutError("no mark at %d" % due)
            end = offset + self.node_size(offset)
            if kind != KIND_MARK and end > last_mark + MARK_DISTANCE:
                due = end
            offset = end
        if offset != len(data):
            raise LayoutError("last node runs past the end")
        if not found or found[-1] + 5 != len(data):
            raise LayoutError("the document does not end with a mark")
        return found
