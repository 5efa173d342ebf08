#pragma once
// Percent-escaping of the path part of request URLs before they go to the server.
//
// Only the text before the first "?" (or, without one, the first "#") is escaped; the
// query or fragment is appended unchanged. Escaped are the space, '"', '%', '&', '<',
// '>', '[', '\', ']', '^', '`', '{', '|', '}' and every byte of 0x80 or more, as "%"
// and two upper-case hex digits. Everything else, control characters and "~" included,
// stays. Pure functions, any thread.

#include <string>
#include <string_view>

namespace utils {

std::string escapeUrl(const std::string& url);
// The wide text as UTF-8 (empty when it does not convert), then escaped.
std::string escapeUrl(const std::wstring& url);

// One path segment (a computer's identity, a file name) for a request path: the UTF-8 form
// with every byte but the unreserved ones of RFC 3986 (letters, digits, "-", ".", "_", "~")
// written as "%" and two upper-case hex digits, so that "/", "?", "#" and control bytes
// cannot change the path, the query or the request line. Not to be escaped again.
std::string escapeUrlPathSegment(const std::string& segment);
std::string escapeUrlPathSegment(const std::wstring& segment);

// A URL as the events hold, show and log it: the scheme and the host in lower case (they name
// the same resource in any case; the path, query and fragment may not), and the user
// information dropped, with its "@", for it may hold a password. The authority is what follows
// "scheme://" or "//" up to the first of "/", "?", "#" and "\"; its user information ends at
// its last "@". A text without "//" is taken as starting with the authority ("host/path") when
// it has no scheme or when its first segment holds an "@" (so "user:secret@host" loses its
// password too); any other such text ("mailto:", "about:") only has its scheme lower-cased.
// Applying it again changes nothing.
std::wstring eventUrl(std::wstring_view url);

}  // namespace utils
