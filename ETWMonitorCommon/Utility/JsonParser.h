#pragma once
// The JSON reader: one recursive-descent pass from text to the value tree of JsonValue.h.
//
// The grammar is standard JSON with these fixed differences: any escaped character other
// than the named ones stands for itself ("\q" is "q"); leading zeros and a trailing point
// are accepted in numbers ("01", "1."); a number is its longest valid prefix, so a bare
// exponent mark is dropped ("1e" is 1.0); integers above the signed 64-bit range become
// unsigned values; nothing after the root value is read. Raw tab, line feed, vertical tab,
// form feed, carriage return and DEL are taken inside strings, and vertical tab and form
// feed also separate tokens; string bytes are taken as they are, not checked as UTF-8.
// The root must be an array or an object. Escaped UTF-16 surrogate pairs are combined into
// one character; a lone surrogate is an error. Nesting is limited to 255 values, so server
// input cannot exhaust the stack.
//
// Every failure throws JsonParserError with the line, the column and the text of the
// failing line and the line before it. A repeated member name is found when its object
// closes and reported at the place where the repeated member's value ended; an object
// that also holds a syntax error after that place reports the syntax error. Each call has its own
// parser: calls on different inputs may run at once.
//
// The values of one parsed document share their memory, which is held until the last of
// them dies: a value kept from a large document keeps the memory of all its values. Values
// may be kept, moved into other documents and dropped on any thread. Up to 17 MiB of the
// memory of documents that died is kept for the next ones, for the whole process.

#include <istream>
#include <memory>
#include <string_view>

#include "ETWMonitorCommon/Utility/JsonValue.h"

// Reads one document from the stream's current position. The stream should be seekable:
// error context is read back from it (without that, errors carry no context lines).
// `caseSensitive` is handed to every object built.
std::shared_ptr<JsonValue> parseJson(std::istream& input, bool caseSensitive);

std::shared_ptr<JsonValue> parseJsonText(std::string_view text, bool caseSensitive);
