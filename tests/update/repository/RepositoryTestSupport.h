#pragma once
// Helpers of the repository-manifest tests: a logger that keeps every formatted message with
// its level, and the fixtures that tests/data/repository/make_manifests.py writes.

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/TestPaths.h"
#include "update/repository/RepositoryLogger.h"

namespace repository_test {

class RecordingLogger : public Repository::ILoggable {
public:
    void log(int level, const char* format, va_list args) override {
        char text[8192];
        std::vsnprintf(text, sizeof text, format, args);
        messages.emplace_back(level, text);
    }
    bool saw(int level, const std::string& text) const {
        for (const auto& [seenLevel, seen] : messages) {
            if (seenLevel == level && seen == text) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::pair<int, std::string>> messages;
};

inline std::string readRepositoryFixture(const std::string& name) {
    std::ifstream in(test_support::dataPath("repository/" + name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace repository_test
