#include "ETWMonitorCommon/modinfo/CloudForm.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "legacy/OsAttrList.h"
#include "legacy/OsTime.h"
#include "legacy/ScrambledFile.h"
#include "legacy/platform/OsFileInfo.h"

namespace {

constexpr std::size_t kFormChunk = 16384;
constexpr std::size_t kFormPathLimit = 1023;
constexpr char kValidityFieldName[] = "chc_valid";

// The default key the service knows; deployments may set their own.
constexpr char kDefaultFormKey[] =
    "\x9c\xd2\xc6\x57\x43\xd0\x27\x5e\xb8\xc2\xde\x5f\x56\x05\x3c\xb4\xae\x4e\xe7\x99\x20\xde\x0d"
    "\x69\x5c\xc0\x4d\xaf\x9b\x16\x2f\x20\x08\x34\x54\x01\x3d\x4d\x4e\xd4\x6b\x67\x36\xd2\xfa\x77"
    "\xa0\xb0\xbb\xaa\x60\x6a\xf0\xf9\xd7\xfe\x40\xdc\xb6\x0f\xf2\xc0\x93\x43\x5f\x48\x61\x3b\xd6"
    "\x38\x89\x27\xf0\x6e\xb0\x0f\xd2\xde\xab\xdb\x61\x08\x55\xd2\xf6\xef\xb3\x85\x68\x5d\x19\xab"
    "\x6b\xeb\xb8\x71\x55\xcb\xe2\x10\x1e\x91\x9b\x2f\xb0\xff\x10\xcd\xaa\xf8\xac\x4b\xb7\xc7\xba"
    "\x54\xb4\x36\xfa\x86\xea\x03\x56\xd7\x8b\x05\xf4\x3d\x40\xd7\x5d\x60\xc6\x87\xba\xd3\x6e\xb3"
    "\x0c\x8e\xc5\x26\xeb\xee\xe5\x14\xbf\x41\xdf\xd4\xc6\xc9\x44\x03\xa0\xbc\x75\x44\xa0\xf7\x9f"
    "\x23\x17\x3e\xdc\xf3\x51\x5a\x71\x78\x61\x0d\x14\x4a\x39\x29\x7f\xe7\xfc\x9e\xb2\x6a\x30\x30"
    "\x49\xa0\x0f\xbe\xe3\xd3\x8f\xe7\xf7\xf5\x0e\xb5\x73\xcd\xc2\xce\xcb\x56\xad\xb2\xd0\x13";

std::mutex formKeyLock;
std::string& formKey() {
    static std::string key(kDefaultFormKey, sizeof(kDefaultFormKey) - 1);
    return key;
}

enum class FormField { Plain, File };

struct FormPartLayout {
    FormField field;
    bool valid;
};

FormPartLayout layoutOfKind(std::int32_t kind) {
    switch (kind) {
        case 0:
        case 3:
        case 6:
            return {FormField::Plain, true};
        case 1:
        case 2:
        case 5:
        case 7:
        case 8:
            return {FormField::File, true};
        default:
            return {FormField::Plain, false};
    }
}

const char* textOf(std::uint64_t value) {
    return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(value));
}
const char16_t* pathOf(std::uint64_t value) {
    return reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(value));
}

// The record at `offset` bytes into the caller's array, or null when it is too small to
// be a part; `offset` moves on to the next record either way.
CloudFormPart* takeFormPart(CloudFormPart* parts, std::uint64_t& offset) {
    auto* record = reinterpret_cast<CloudFormPart*>(reinterpret_cast<char*>(parts) + offset);
    offset += record->recordSize;
    return record->recordSize < sizeof(CloudFormPart) ? nullptr : record;
}

// The narrow form of a UTF-16 path, empty when it is missing, not convertible or longer
// than the file layer takes.
std::string narrowFormPath(const char16_t* path) {
    if (path == nullptr) {
        return {};
    }
    std::string narrow = utils::utf16ToUtf8(std::u16string_view(path));
    return narrow.size() > kFormPathLimit ? std::string() : narrow;
}

// Size of the file at a UTF-16 path, or -1.
std::int64_t formFileSize(const char16_t* path) {
    const std::string narrow = narrowFormPath(path);
    std::uint64_t size = 0;
    if (narrow.empty() || OsStatPath(narrow.c_str(), nullptr, nullptr, &size, nullptr) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(size);
}

// Fills in what the library owns of the part and checks it: its content length, or -1
// when the part makes the form invalid.
std::int64_t preparePart(CloudFormPart& part) {
    if (!layoutOfKind(part.partKind).valid || part.fieldName == nullptr) {
        return -1;
    }
    switch (part.partKind) {
        case 0:
            if (textOf(part.valueA) == nullptr) {
                return -1;
            }
            part.valueB = std::strlen(textOf(part.valueA));
            return static_cast<std::int64_t>(part.valueB);
        case 1:
            return textOf(part.valueC) == nullptr ? -1 : static_cast<std::int64_t>(part.valueB);
        case 3:
            return static_cast<std::int64_t>(part.valueB);
        case 2:
        case 7: {
            if (textOf(part.valueB) == nullptr) {
                return -1;
            }
            const std::int64_t size = formFileSize(pathOf(part.valueA));
            part.valueC = size < 0 ? 0 : static_cast<std::uint64_t>(size);
            return static_cast<std::int64_t>(part.valueC);
        }
        default: {  // file ranges: 5, 6, 8
            if (part.partKind != 6 && textOf(part.valueD) == nullptr) {
                return -1;
            }
            const std::int64_t size = formFileSize(pathOf(part.valueC));
            if (size < 0) {
                part.valueA = 0;
                part.valueB = 0;
            } else if (part.valueA > static_cast<std::uint64_t>(size)) {
                part.valueA = 0;
            } else if (static_cast<std::uint64_t>(size) - part.valueA < part.valueB) {
                part.valueB = 0;
            }
            return static_cast<std::int64_t>(part.valueB);
        }
    }
}

const char* fileNameOf(const CloudFormPart& part) {
    switch (part.partKind) {
        case 1:
            return textOf(part.valueC);
        case 2:
        case 7:
            return textOf(part.valueB);
        default:
            return textOf(part.valueD);
    }
}

// Everything of a part but its content, the CRLF after the content included.
std::uint64_t partFrameLength(std::size_t boundaryLength, const CloudFormPart& part) {
    const std::uint64_t name = std::strlen(part.fieldName);
    if (layoutOfKind(part.partKind).field == FormField::File) {
        return boundaryLength + 102 + name + std::strlen(fileNameOf(part));
    }
    return boundaryLength + 82 + name;
}

// The full form of the transform on one byte at a position of its part.
std::uint8_t scrambleFull(std::uint8_t byte, std::uint64_t position, const std::string& key,
                          ScrambleConstants constants) {
    const auto scrambled = static_cast<std::uint8_t>((byte ^ constants.mask) + constants.addend);
    return scrambled ^ static_cast<std::uint8_t>(key[position % key.size()]);
}

void scrambleChunk(std::uint8_t* data, std::size_t length, std::uint64_t position, bool byteWise,
                   const std::string& key) {
    const ScrambleConstants constants = GetScrambleConstants();
    for (std::size_t i = 0; i < length; ++i) {
        const auto keyByte = static_cast<std::uint8_t>(key[(position + i) % key.size()]);
        if (byteWise) {
            // A byte equal to its key byte stays, so the text never gains a NUL.
            data[i] = data[i] == keyByte ? data[i] : static_cast<std::uint8_t>(data[i] ^ keyByte);
        } else {
            data[i] = scrambleFull(data[i], position + i, key, constants);
        }
    }
}

int formResultOfTransport(int code) {
    if (code == 0 || code == legacy_transport::kEndOfData) {
        return 0;
    }
    if (code >= 20000 && code <= 20004) {
        return code - 20000 + 1;
    }
    if (code == legacy_transport::kNullHandle) {
        return cloud_form::kInvalid;
    }
    if (code == 20006) {
        return cloud_form::kWriteFailed;
    }
    if (code == 20007) {
        return 10;
    }
    if (code >= 20008 && code <= 20019) {
        return code - 20008 + 12;
    }
    if (code >= 20021 && code <= 20028) {
        return code - 20021 + 24;
    }
    return 11;
}

// Sends a text; false when the transport refused it.
bool sendText(ILegacyTransport& transport, TransportHandle* handle, std::string_view text) {
    return transport.TransportSend(handle, text.data(), text.size()) == 0;
}

bool sendZeros(ILegacyTransport& transport, TransportHandle* handle, std::uint64_t count) {
    static const std::vector<std::uint8_t> zeros(kFormChunk, 0);
    while (count > 0) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, kFormChunk));
        if (transport.TransportSend(handle, zeros.data(), piece) != 0) {
            return false;
        }
        count -= piece;
    }
    return true;
}

std::string partHead(const std::string& boundary, const CloudFormPart& part) {
    std::string head =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.fieldName;
    if (layoutOfKind(part.partKind).field == FormField::File) {
        head += std::string("\"; filename=\"") + fileNameOf(part) +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    } else {
        head += "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    }
    return head;
}

// In-memory content, scrambled in chunks when asked: 0 or 9.
int sendMemoryContent(ILegacyTransport& transport, TransportHandle* handle,
                      const CloudFormPart& part, const std::string& key) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(textOf(part.valueA));
    const std::uint64_t length = part.valueB;
    if (length == 0) {
        return 0;
    }
    if (data == nullptr) {
        return cloud_form::kWriteFailed;
    }
    if (part.scramble == 0) {
        return transport.TransportSend(handle, data, length) == 0 ? 0 : cloud_form::kWriteFailed;
    }
    std::vector<std::uint8_t> chunk(kFormChunk);
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kFormChunk));
        std::memcpy(chunk.data(), data + done, piece);
        scrambleChunk(chunk.data(), piece, done, part.partKind == 0, key);
        if (transport.TransportSend(handle, chunk.data(), piece) != 0) {
            return cloud_form::kWriteFailed;
        }
        done += piece;
    }
    return 0;
}

struct FilePartSource {
    const char16_t* path;
    std::uint64_t length;
    std::uint32_t start;
    bool localForm;
};

FilePartSource filePartSource(const CloudFormPart& part) {
    switch (part.partKind) {
        case 2:
            return {pathOf(part.valueA), part.valueC, 0, true};
        case 7:
            return {pathOf(part.valueA), part.valueC, 0, false};
        default:  // 5, 6, 8
            return {pathOf(part.valueC), part.valueB, static_cast<std::uint32_t>(part.valueA),
                    part.partKind != 8};
    }
}

// The parts and the closing line; 0, 8 (sent, but a file part fell short) or 9.
int sendFormBody(ILegacyTransport& transport, TransportHandle* handle, const std::string& boundary,
                 CloudFormPart* parts, std::uint32_t partCount, bool addValidityField) {
    const std::string key = cloudFormScrambleKey();
    bool valid = true;
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < partCount; ++i) {
        CloudFormPart* part = takeFormPart(parts, offset);
        if (part == nullptr) {
            continue;
        }
        if (!sendText(transport, handle, partHead(boundary, *part))) {
            return cloud_form::kWriteFailed;
        }
        if (part->partKind == 0 || part->partKind == 1 || part->partKind == 3) {
            if (const int result = sendMemoryContent(transport, handle, *part, key); result != 0) {
                return result;
            }
        } else {
            const FilePartSource source = filePartSource(*part);
            const int result =
                writeScrambledFilePart(transport, handle, source.path, source.length,
                                       part->scramble != 0, source.start, source.localForm);
            if (result == -1 || (result == -2 && part->partKind == 6)) {
                return cloud_form::kWriteFailed;
            }
            if (result == -2) {
                valid = false;
            }
        }
        if (!sendText(transport, handle, "\r\n")) {
            return cloud_form::kWriteFailed;
        }
    }
    if (addValidityField) {
        CloudFormPart validity{sizeof(CloudFormPart), 0, kValidityFieldName, 0, 0, 0, 0, 0};
        if (!sendText(transport, handle,
                      partHead(boundary, validity) + (valid ? "1" : "0") + "\r\n")) {
            return cloud_form::kWriteFailed;
        }
    }
    if (!sendText(transport, handle, "--" + boundary + "--\r\n")) {
        return cloud_form::kWriteFailed;
    }
    return valid ? 0 : cloud_form::kNotValid;
}

// The request path of a url: from the first "/" after an "http://" or "https://" prefix
// (any case), else the whole text.
std::string requestPathOf(const char* url) {
    const std::string_view text(url);
    for (std::string_view prefix : {"https://", "http://"}) {
        if (text.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            const std::size_t slash = text.find('/', prefix.size());
            return slash == std::string_view::npos ? std::string()
                                                   : std::string(text.substr(slash));
        }
    }
    return std::string(text);
}

// An unsigned 32-bit number at the start of the text: decimal, "0x" hexadecimal or octal
// after a leading 0.
bool parseReplyNumber(const char* text, std::uint32_t& value) {
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == '0') {
        base = 8;
    }
    std::uint64_t number = 0;
    bool digits = false;
    for (;; ++text) {
        const char c = *text;
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        if (digit >= base) {
            break;
        }
        number = number * base + digit;
        if (number > 0xFFFFFFFFu) {
            return false;
        }
        digits = true;
    }
    if (digits) {
        value = static_cast<std::uint32_t>(number);
    }
    return digits;
}

bool readReplyKey(const char* text, const char* key, std::uint32_t& value) {
    const char* at = std::strstr(text, key);
    return at != nullptr && parseReplyNumber(at + std::strlen(key), value);
}

}  // namespace

bool setCloudFormScrambleKey(std::string_view key) {
    if (key.empty()) {
        return false;
    }
    std::lock_guard lock(formKeyLock);
    formKey() = std::string(key);
    return true;
}

std::string cloudFormScrambleKey() {
    std::lock_guard lock(formKeyLock);
    return formKey();
}

int computeCloudFormLength(std::size_t boundaryLength, CloudFormPart* parts,
                           std::uint32_t partCount, bool addValidityField, std::uint64_t* length) {
    if (parts == nullptr || length == nullptr) {
        return cloud_form::kInvalid;
    }
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < partCount; ++i) {
        CloudFormPart* part = takeFormPart(parts, offset);
        if (part == nullptr) {
            continue;
        }
        const std::int64_t content = preparePart(*part);
        if (content < 0) {
            return cloud_form::kInvalid;
        }
        total += partFrameLength(boundaryLength, *part) + static_cast<std::uint64_t>(content);
    }
    if (addValidityField) {
        total += boundaryLength + 82 + (sizeof(kValidityFieldName) - 1) + 1;
    }
    *length = total + boundaryLength + 6;
    return 0;
}

int submitCloudForm(ILegacyTransport& transport, const char* host, std::uint16_t port,
                    const char* url, CloudFormPart* parts, std::uint32_t partCount,
                    char* replyBuffer, std::size_t replyCapacity, std::size_t* receivedLength,
                    bool addValidityField, const char* proxyAddress, std::uint16_t proxyPort,
                    const char* proxyUser, const char* proxyPassword, std::uint8_t transportFlag,
                    std::uint64_t transportValue1, std::uint64_t transportValue2,
                    std::uint8_t directIfProxyUnavailable) {
    if (receivedLength != nullptr) {
        *receivedLength = 0;
    }
    if (host == nullptr || url == nullptr || parts == nullptr || partCount == 0 ||
        (replyCapacity != 0 && replyBuffer == nullptr)) {
        return cloud_form::kInvalid;
    }
    char boundary[48];
    std::snprintf(boundary, sizeof(boundary), "------------------------9fFZswDr%8x",
                  static_cast<unsigned>(OsTime()));
    const std::string boundaryText(boundary);
    std::uint64_t contentLength = 0;
    if (computeCloudFormLength(boundaryText.size(), parts, partCount, addValidityField,
                               &contentLength) != 0) {
        return cloud_form::kInvalid;
    }

    const std::string path = requestPathOf(url);
    const std::string contentType = "multipart/form-data; boundary=" + boundaryText;
    TransportConnectionSettings settings;
    settings.host = host;
    settings.port = port;
    settings.path = path.c_str();
    settings.proxyAddress = proxyAddress;
    settings.proxyPort = proxyPort;
    settings.flag = transportFlag;
    settings.directIfProxyUnavailable = directIfProxyUnavailable;
    settings.proxyUser = proxyUser;
    settings.proxyPassword = proxyPassword;
    TransportBodyDescription body;
    body.contentLength = static_cast<std::int64_t>(contentLength);
    body.contentType = contentType.c_str();
    TransportHandle* handle = nullptr;
    const int connected =
        transport.TransportConnect(legacy_transport::kMethodPost, settings, body, &handle, nullptr,
                                   60, transportValue1, transportValue2, 0);
    if (connected != 0) {
        if (handle != nullptr) {
            transport.TransportClose(handle);
        }
        return formResultOfTransport(connected);
    }

    int result = sendFormBody(transport, handle, boundaryText, parts, partCount, addValidityField);
    if (result == 0 && replyBuffer != nullptr && replyCapacity != 0) {
        std::size_t received = 0;
        while (received < replyCapacity) {
            std::size_t count = 0;
            const int code = transport.TransportReceive(
                handle, replyBuffer + received, replyCapacity - received, &count, 1, nullptr);
            if (code != 0) {
                result = formResultOfTransport(code);
                break;
            }
            if (count == 0) {
                break;  // no progress: treat as the end rather than wait forever
            }
            received += std::min(count, replyCapacity - received);
        }
        if (receivedLength != nullptr) {
            *receivedLength = received;
        }
    }
    transport.TransportClose(handle);
    return result;
}

int writeScrambledFilePart(ILegacyTransport& transport, TransportHandle* handle,
                           const char16_t* path, std::uint64_t length, bool scramble,
                           std::uint32_t startOffset, bool localForm) {
    std::uint64_t sent = 0;
    // Whatever the file did not deliver goes out as zeros, so that the body keeps the
    // length announced in its head.
    const auto fallShort = [&]() { return sendZeros(transport, handle, length - sent) ? -2 : -1; };

    const std::string narrow = narrowFormPath(path);
    ScrambledFile* file =
        narrow.empty() ? nullptr
                       : ScrambledFileOpen(narrow.c_str(),
                                           localForm ? kEncodedContentDescriptor : nullptr, 1, 3);
    if (file == nullptr) {
        return fallShort();
    }
    if (startOffset != 0 && ScrambledFileSeek(file, startOffset, 0) != startOffset) {
        ScrambledFileClose(file);
        return fallShort();
    }
    const std::string key = scramble ? cloudFormScrambleKey() : std::string();
    std::vector<std::uint8_t> chunk(kFormChunk);
    int result = 0;
    for (;;) {
        const std::int64_t count = ScrambledFileRead(file, chunk.data(), chunk.size());
        if (count < 0) {
            result = fallShort();
            break;
        }
        if (count == 0) {
            result = sent < length ? fallShort() : 0;
            break;
        }
        const bool pastEnd = sent + static_cast<std::uint64_t>(count) > length;
        const auto piece =
            static_cast<std::size_t>(pastEnd ? length - sent : static_cast<std::uint64_t>(count));
        if (scramble) {
            scrambleChunk(chunk.data(), piece, sent, false, key);
        }
        if (piece > 0 && transport.TransportSend(handle, chunk.data(), piece) != 0) {
            result = -1;
            break;
        }
        sent += piece;
        if (pastEnd) {
            result = -2;
            break;
        }
    }
    ScrambledFileClose(file);
    return result;
}

int parseCloudReply(char* text, std::size_t capacity, std::size_t length, std::uint32_t* reply,
                    std::uint32_t* exitCode, std::uint32_t* waitMinutes, std::uint32_t* sessionId) {
    if (text == nullptr || length == 0 || reply == nullptr || capacity < 1) {
        return cloud_form::kBadReply;
    }
    text[std::min(length, capacity - 1)] = '\0';
    std::uint32_t value = 0;
    if (!readReplyKey(text, "chs_reply=", value)) {
        return cloud_form::kBadReply;
    }
    *reply = value;
    if (value > 6) {
        return cloud_form::kBadReply;
    }
    if (exitCode != nullptr && readReplyKey(text, "chs_exitcode=", value)) {
        *exitCode = value;
    }
    if (sessionId != nullptr && readReplyKey(text, "chs_sessionid=", value)) {
        *sessionId = value;
    }
    if (waitMinutes != nullptr && readReplyKey(text, "chs_waitminutes=", value)) {
        *waitMinutes = value;
    }
    return 0;
}
