#pragma once
// Helpers shared by the ECS schema tests: bytes as hex text, presence by field path through
// reflection, and a catcher for the protobuf runtime's error log.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/Protoc.h"

namespace ecs_test {

// "8A 02 00" -> the three bytes; blanks are ignored.
inline std::string bytesOfHex(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    std::string bytes;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The bytes as upper-case hex pairs separated by blanks, the form the golden tables use.
inline std::string hexOfBytes(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", c);
        if (!hex.empty()) {
            hex.push_back(' ');
        }
        hex += pair;
    }
    return hex;
}

// Whether the field at a dotted path ("indicator.email.address") is present; every message on
// the way must be present too. A repeated field counts as present when it has elements.
inline bool hasPath(const google::protobuf::Message& root, const std::string& path) {
    const google::protobuf::Message* message = &root;
    std::istringstream parts(path);
    std::string name;
    bool present = false;
    while (std::getline(parts, name, '.')) {
        if (message == nullptr) {
            return false;
        }
        const auto* field = message->GetDescriptor()->FindFieldByName(name);
        if (field == nullptr) {
            ADD_FAILURE() << "no field " << name << " in " << message->GetDescriptor()->full_name();
            return false;
        }
        const auto* reflection = message->GetReflection();
        present = field->is_repeated() ? reflection->FieldSize(*message, field) > 0
                                       : reflection->HasField(*message, field);
        message = present &&
                          field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE &&
                          !field->is_repeated()
                      ? &reflection->GetMessage(*message, field)
                      : nullptr;
    }
    return present;
}

// Collects what the protobuf runtime logs while it lives (the runtime logs a field's full name
// when its text is not UTF-8) instead of letting it reach the test's output.
class RuntimeLogCatcher {
public:
    RuntimeLogCatcher() { previous_ = google::protobuf::SetLogHandler(&RuntimeLogCatcher::handle); }
    RuntimeLogCatcher(const RuntimeLogCatcher&) = delete;
    RuntimeLogCatcher& operator=(const RuntimeLogCatcher&) = delete;
    ~RuntimeLogCatcher() {
        google::protobuf::SetLogHandler(previous_);
        lines().clear();
    }

    std::string text() const {
        std::string all;
        for (const auto& line : lines()) {
            all += line + '\n';
        }
        return all;
    }

private:
    static std::vector<std::string>& lines() {
        static std::vector<std::string> collected;
        return collected;
    }
    static void handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
        lines().push_back(message);
    }

    google::protobuf::LogHandler* previous_ = nullptr;
};

// protoc on an ECS schema file, with the schema's own import roots.
inline std::string runProtocOnEcs(const std::string& schema, const std::string& mode,
                                  const std::string& input = {}) {
    return test_support::runProtocOn(schema, mode, input, {".", "ecs/third_party"});
}

}  // namespace ecs_test
