#pragma once
// Helpers shared by the ECS schema tests: bytes as hex text, presence by field path through
// reflection, and a catcher for the protobuf runtime's error log.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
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

// A message of type T filled by `fill`, for the rows of golden tables.
template <typename T>
std::unique_ptr<google::protobuf::Message> madeWith(const std::function<void(T&)>& fill) {
    auto message = std::make_unique<T>();
    fill(*message);
    return message;
}

// One row of a golden table: a message, its encoding written by hand from the wire format, and
// the fields that must be present and absent after parsing that encoding back.
struct GoldenEncoding {
    const char* name;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* hex;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

inline void expectGoldenEncodings(const std::vector<GoldenEncoding>& table) {
    for (const auto& golden : table) {
        SCOPED_TRACE(golden.name);
        const auto made = golden.make();
        EXPECT_TRUE(made->IsInitialized());
        EXPECT_EQ(hexOfBytes(made->SerializeAsString()), golden.hex);

        std::unique_ptr<google::protobuf::Message> parsed(made->New());
        ASSERT_TRUE(parsed->ParseFromString(bytesOfHex(golden.hex)));
        EXPECT_TRUE(parsed->IsInitialized());
        for (const auto& path : golden.present) {
            EXPECT_TRUE(hasPath(*parsed, path)) << path;
        }
        for (const auto& path : golden.absent) {
            EXPECT_FALSE(hasPath(*parsed, path)) << path;
        }
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*made, *parsed));
        EXPECT_EQ(hexOfBytes(parsed->SerializeAsString()), golden.hex);
    }
}

// Input with fields the message does not know (or knows with another wire type), and what it
// must write again: its known fields, then the unknown ones as they came.
struct UnknownFieldsCase {
    const char* name;
    const google::protobuf::Message& prototype;
    const char* input;
    const char* output;
    const char* absent;  // a declared field the input must not set, or nullptr
};

inline void expectUnknownFieldsKept(const std::vector<UnknownFieldsCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<google::protobuf::Message> parsed(c.prototype.New());
        ASSERT_TRUE(parsed->ParseFromString(bytesOfHex(c.input)));
        if (c.absent != nullptr) {
            EXPECT_FALSE(hasPath(*parsed, c.absent)) << c.absent;
        }
        EXPECT_EQ(hexOfBytes(parsed->SerializeAsString()), c.output);
        // Copies keep them too.
        std::unique_ptr<google::protobuf::Message> copy(c.prototype.New());
        copy->CopyFrom(*parsed);
        EXPECT_EQ(hexOfBytes(copy->SerializeAsString()), c.output);
    }
}

// protoc on an ECS schema file, with the schema's own import roots.
inline std::string runProtocOnEcs(const std::string& schema, const std::string& mode,
                                  const std::string& input = {}) {
    return test_support::runProtocOn(schema, mode, input, {".", "ecs/third_party"});
}

}  // namespace ecs_test
