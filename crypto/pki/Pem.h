#pragma once
// The base64 body of one PEM block ("-----BEGIN <label>-----" ... "-----END <label>-----").
//
// The first header and the first footer of the label are taken, searched from the start of
// the text; the body begins one character after the header (the line break, CR of a CR LF
// pair included) and must begin before the footer. The body is decoded leniently as to white
// space (spaces, tabs, CR and LF are skipped) and strictly as to anything else. The input is
// read as text up to its first NUL byte. Nothing throws or logs; any thread.

#include "crypto/core/ByteArray.h"

// The decoded body of the `label` block of `input` into `out`; false when the block is
// missing, out of order or empty, or its body is not base64.
bool DecodePem(const char* label, const ByteArray& input, ByteArray& out) noexcept;
