#pragma once
// The kinds of output the agent can produce, as chosen by the setting Agent.OutputFormat
// ("pbd;seq" and the like): a plain int per kind, its name, its file extension and the
// class it belongs to (file, database or server output). Kinds without a name of their own
// (1, 3, 7) exist only as classes and extensions; 11 stands for a name that is none of ours.

#include <cstddef>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace output_kind {
constexpr int Sequence = 0;
constexpr int Database = 2;
constexpr int Server = 4;
constexpr int Stress = 5;
constexpr int EventLog = 6;
constexpr int RawPackets = 7;
constexpr int Unknown = 11;
}  // namespace output_kind

// Compares the first `length` characters of `name`, ignoring ASCII letter case, with "pbd",
// "db", "server", "stress", "txt" and "seq" in this order; the first known name that begins
// with them gives its kind, so an empty name is "pbd" and "s" is "server". A name longer than
// a known name never agrees with it. No agreement gives output_kind::Unknown.
int outputKindFromName(const wchar_t* name, std::size_t length);

// The kinds of a ';'-separated list, in order, without the unknown ones. Nothing is trimmed:
// " seq" is unknown. An empty text, or an empty last piece after a ';', selects "pbd".
std::vector<int> parseOutputKinds(std::wstring_view text);

// The kind a file's extension names: "pbd" gives EventLog, "rp" RawPackets, anything else
// and no extension give Sequence. The extension is compared as outputKindFromName compares.
int outputKindFromPath(const boost::filesystem::path& path);

// ".seq", ".db", ".server", ".stress", ".pbd" or ".rp"; ".seq" for every kind without one
// (11, negative kinds). The text is static.
std::wstring_view outputKindExtension(int kind);

// True when the list names a kind whose writer the agent leaves on its standard output (the
// event log and sequence text): nothing else may then write there, or readers of that stream
// find stray bytes in it.
bool writesEventsToStandardOutput(std::wstring_view outputFormat);

// Kinds 1 to 3.
bool isDatabaseKind(int kind);
// Kinds 4 and 5.
bool isServerKind(int kind);
// Every kind outside 1 to 5.
bool isFileKind(int kind);
