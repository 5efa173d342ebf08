#pragma once
// Helpers of the IPC schema tests: bytes as hex, the generated class of a type found by name,
// and the parse errors that the protobuf runtime logs, which name the field at fault.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ipc_test {

// "0a 01 61" -> the three bytes; "none" and "" are zero bytes.
inline std::string fromHex(const std::string& text) {
    std::istringstream words(text);
    std::string bytes;
    for (std::string word; words >> word;) {
        if (word == "none") {
            continue;
        }
        if (word.size() != 2 ||
            word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            throw std::invalid_argument("not a hex byte: " + word);
        }
        bytes.push_back(static_cast<char>(std::stoi(word, nullptr, 16)));
    }
    return bytes;
}

inline std::string toHex(const std::string& bytes) {
    if (bytes.empty()) {
        return "none";
    }
    std::string text;
    char byte[4];
    for (const char c : bytes) {
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(c));
        text += text.empty() ? "" : " ";
        text += byte;
    }
    return text;
}

// A fresh message of the generated class that the linked schema files declare under
// `fullName`, or null when no file declares it.
inline std::unique_ptr<google::protobuf::Message> newMessage(const std::string& fullName) {
    const auto* type =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
    if (type == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<google::protobuf::Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// Collects what the protobuf runtime logs while it lives (it reports a string field that is
// not UTF-8 by its full name); one at a time.
class RuntimeLogCapture {
public:
    RuntimeLogCapture() {
        captured().clear();
        previous_ = google::protobuf::SetLogHandler(&collect);
    }
    RuntimeLogCapture(const RuntimeLogCapture&) = delete;
    RuntimeLogCapture& operator=(const RuntimeLogCapture&) = delete;
    ~RuntimeLogCapture() { google::protobuf::SetLogHandler(previous_); }

    const std::string& text() const { return captured(); }

private:
    static std::string& captured() {
        static std::string text;
        return text;
    }
    static void collect(google::protobuf::LogLevel, const char*, int, const std::string& message) {
        captured() += message + "\n";
    }

    google::protobuf::LogHandler* previous_;
};

}  // namespace ipc_test
