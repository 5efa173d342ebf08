#include "update/transport/HttpAuthentication.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/Md5.h"
#include "ETWMonitorCommon/Utility/Sha2.h"

namespace {

enum class DigestHash { kMd5, kSha256, kSha512_256 };

bool sameNoCase(std::string_view first, std::string_view second) {
    if (first.size() != second.size()) {
        return false;
    }
    for (std::size_t i = 0; i < first.size(); ++i) {
        const auto a = static_cast<unsigned char>(first[i]);
        const auto b = static_cast<unsigned char>(second[i]);
        if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != (b >= 'A' && b <= 'Z' ? b + 32 : b)) {
            return false;
        }
    }
    return true;
}

bool digestHex(DigestHash kind, std::string_view text, std::string& hex) {
    std::uint8_t out[32];
    std::size_t length = 32;
    if (kind == DigestHash::kMd5) {
        md5_context context;
        if (md5_init(&context) != 0) {
            return false;
        }
        md5_update(&context, text.data(), text.size());
        length = 16;
        if (md5_final(&context, out, length) != 0) {
            return false;
        }
    } else if (kind == DigestHash::kSha256) {
        if (sha256(text.data(), text.size(), out, length) != 0) {
            return false;
        }
    } else if (sha512_256(text.data(), text.size(), out, length) != 0) {
        return false;
    }
    hex = utils::toHex(out, length, true, '\0');
    return true;
}

struct DigestChallenge {
    std::string algorithm;
    std::string realm;
    std::string nonce;
    std::string opaque;
    std::string userhash;
    std::string qop;
    bool hasAlgorithm = false;
    bool hasUserhash = false;
    // False when a field that the answer copies is not one token or one quoted string.
    bool copyable = true;
};

// The answer copies the algorithm, realm, nonce, opaque and qop into its own header line: a
// control byte there (a bare CR or LF starts a header of the sender's choosing) or a quote
// inside a quoted string (which ends it early) would change that line. Such a field's text is
// refused whole rather than mended; a tab, which a quoted string may hold, stays.
bool copyableFieldText(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            return false;
        }
    }
    const std::size_t quote = text.find('"');
    return quote == std::string_view::npos ||
           (quote == 0 && text.size() >= 2 && text.find('"', 1) == text.size() - 1);
}

// Splits at commas outside double quotes; each part is a name and a value separated by
// spaces, "=" and quotes, where quotes keep spaces and "=" inside the value.
DigestChallenge parseDigestChallenge(std::string_view text) {
    DigestChallenge challenge;
    std::vector<std::string_view> parts;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || (text[i] == ',' && !quoted)) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        } else if (text[i] == '"') {
            quoted = !quoted;
        }
    }
    for (const std::string_view part : parts) {
        std::size_t at = part.find_first_not_of(" \t");
        if (at == std::string_view::npos) {
            continue;
        }
        const std::size_t nameEnd = std::min(part.find_first_of(" \t=\"", at), part.size());
        const std::string name(part.substr(at, nameEnd - at));
        at = std::min(part.find_first_not_of(" \t=", nameEnd), part.size());
        const std::string_view valueText = part.substr(at);
        std::string value;
        bool inQuotes = false;
        for (const char c : valueText) {
            if (c == '"') {
                inQuotes = !inQuotes;
            } else if (inQuotes || (c != ' ' && c != '\t')) {
                value.push_back(c);
            }
        }
        if (!copyableFieldText(valueText) &&
            (sameNoCase(name, "algorithm") || sameNoCase(name, "realm") ||
             sameNoCase(name, "nonce") || sameNoCase(name, "opaque") || sameNoCase(name, "qop"))) {
            challenge.copyable = false;
        }
        if (sameNoCase(name, "algorithm")) {
            challenge.algorithm = value;
            challenge.hasAlgorithm = true;
        } else if (sameNoCase(name, "realm")) {
            challenge.realm = value;
        } else if (sameNoCase(name, "nonce")) {
            challenge.nonce = value;
        } else if (sameNoCase(name, "opaque")) {
            challenge.opaque = value;
        } else if (sameNoCase(name, "userhash")) {
            challenge.userhash = value;
            challenge.hasUserhash = true;
        } else if (sameNoCase(name, "qop")) {
            challenge.qop.clear();
            std::string first;
            std::size_t from = 0;
            while (from <= value.size()) {
                std::size_t comma = value.find(',', from);
                if (comma == std::string::npos) {
                    comma = value.size();
                }
                std::string_view element = std::string_view(value).substr(from, comma - from);
                while (!element.empty() && element.front() == ' ') {
                    element.remove_prefix(1);
                }
                while (!element.empty() && element.back() == ' ') {
                    element.remove_suffix(1);
                }
                if (first.empty()) {
                    first = element;
                }
                if (element == "auth") {
                    challenge.qop = "auth";
                    break;
                }
                from = comma + 1;
            }
            if (challenge.qop.empty()) {
                challenge.qop = first;
            }
        }
    }
    return challenge;
}

}  // namespace

void MakeClientNonce(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    static std::mutex guard;
    static std::mt19937_64 generator{std::random_device{}()};
    const std::lock_guard<std::mutex> lock(guard);
    std::size_t at = 0;
    while (at + 1 < size) {
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llx",
                      static_cast<unsigned long long>(generator()));
        for (std::size_t i = 0; i < 16 && at + 1 < size; ++i) {
            buffer[at++] = digits[i];
        }
    }
    buffer[at] = '\0';
}

bool BuildDigestLine(std::string_view headerName, std::string_view request,
                     std::string_view challengeText, std::string_view user,
                     std::string_view password, std::string_view clientNonce, std::string& line) {
    const DigestChallenge challenge = parseDigestChallenge(challengeText);
    if (!challenge.copyable || challenge.realm.empty() || challenge.nonce.empty()) {
        return false;
    }
    const std::string algorithm = challenge.hasAlgorithm ? challenge.algorithm : "MD5";
    DigestHash kind = DigestHash::kMd5;
    std::string_view emptyBody = ":d41d8cd98f00b204e9800998ecf8427e";
    if (sameNoCase(algorithm, "SHA-256") || sameNoCase(algorithm, "SHA-256-sess")) {
        kind = DigestHash::kSha256;
        emptyBody = ":e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    } else if (sameNoCase(algorithm, "SHA-512-256") || sameNoCase(algorithm, "SHA-512-256-sess")) {
        kind = DigestHash::kSha512_256;
        emptyBody = ":c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a";
    }
    const bool session =
        algorithm.size() >= 5 &&
        sameNoCase(std::string_view(algorithm).substr(algorithm.size() - 5), "-sess");
    const std::string userText(user);
    const std::string passwordText(password);
    const std::string cnonce(clientNonce);

    std::string ha1;
    if (!digestHex(kind, userText + ":" + challenge.realm + ":" + passwordText, ha1)) {
        return false;
    }
    if (session && !digestHex(kind, ha1 + ":" + challenge.nonce + ":" + cnonce, ha1)) {
        return false;
    }
    const std::size_t firstSpace = request.find(' ');
    const std::string_view method = request.substr(0, firstSpace);
    std::string_view target;
    if (firstSpace != std::string_view::npos) {
        const std::size_t secondSpace = request.find(' ', firstSpace + 1);
        target = request.substr(firstSpace + 1, secondSpace == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : secondSpace - firstSpace - 1);
    }
    std::string a2 = std::string(method) + ":" + std::string(target);
    if (challenge.qop == "auth-int") {
        a2 += emptyBody;
    }
    std::string ha2;
    if (!digestHex(kind, a2, ha2)) {
        return false;
    }
    std::string response;
    const std::string responseInput =
        challenge.qop.empty()
            ? ha1 + ":" + challenge.nonce + ":" + ha2
            : ha1 + ":" + challenge.nonce + ":00000001:" + cnonce + ":" + challenge.qop + ":" + ha2;
    if (!digestHex(kind, responseInput, response)) {
        return false;
    }
    std::string shownUser = userText;
    const bool hashedUser = sameNoCase(challenge.userhash, "true");
    if (hashedUser && !digestHex(kind, userText + ":" + challenge.realm, shownUser)) {
        return false;
    }
    std::string text = std::string(headerName) + ": Digest username=\"" + shownUser +
                       "\", realm=\"" + challenge.realm + "\", nonce=\"" + challenge.nonce +
                       "\", uri=\"" + std::string(target) + "\", algorithm=" + algorithm +
                       ", response=\"" + response + "\"";
    if (!challenge.qop.empty()) {
        text += ", qop=" + challenge.qop + ", nc=00000001, cnonce=\"" + cnonce + "\"";
    }
    if (!challenge.opaque.empty()) {
        text += ", opaque=\"" + challenge.opaque + "\"";
    }
    if (challenge.hasUserhash) {
        text += std::string(", userhash=\"") + (hashedUser ? "true" : "false") + "\"";
    }
    line = text + "\r\n";
    return true;
}

void ReplaceCredentialsLine(std::string& request, std::string_view headerName,
                            std::string_view line, std::size_t limit) {
    std::string kept;
    std::size_t from = 0;
    while (from < request.size()) {
        std::size_t end = request.find("\r\n", from);
        end = end == std::string::npos ? request.size() : end + 2;
        const std::string_view current = std::string_view(request).substr(from, end - from);
        const std::size_t colon = current.find(':');
        if (colon == std::string_view::npos || !sameNoCase(current.substr(0, colon), headerName)) {
            kept += current;
        }
        from = end;
    }
    kept += line;
    if (limit > 0 && kept.size() > limit - 1) {
        kept.resize(limit - 1);
    }
    request = std::move(kept);
}
