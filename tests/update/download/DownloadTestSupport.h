#pragma once
// The download tests' peer and settings: the loopback server serving the repository fixture
// (tests/data/update/make_repository.py), a settings block whose state callback counts the
// host questions (code 23) and answers them, and python3's configparser as the outside reader
// of the ini files the engine writes.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "legacy/text/IniFile.h"
#include "platform/Security/Security_control.h"
#include "support/LoopbackHttpsServer.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"

namespace update_download_test {

namespace fs = std::filesystem;

inline std::string repositoryFile(const std::string& relative) {
    return test_support::readFile(fs::path(test_support::updateRepositoryFixturesDir()) /
                                  "repository" / relative);
}

// The plan that serves the repository folder, with more keys when given.
inline std::string servePlan(const std::string& more = "") {
    return "{\"folder\": \"" + test_support::updateRepositoryFixturesDir() +
           "/repository\", \"cert\": \"ip-san\"" + more + "}";
}

struct HostQuestions {
    int asked = 0;
    std::int64_t answer = 0;
    std::uint64_t addressCount = 0;
    std::uint16_t firstFamily = 0;
    std::vector<std::uint8_t> firstAddress;
    std::string server;
};

inline std::int64_t answerHostQuestions(std::uint32_t code, void* payload, std::uintptr_t context) {
    auto* questions = reinterpret_cast<HostQuestions*>(context);
    if (code == updater_callback::kServerContact) {
        const auto* contact = static_cast<const UpdaterServerContactPayload*>(payload);
        ++questions->asked;
        questions->server = contact->server;
        if (contact->address != nullptr) {
            const auto* bytes = static_cast<const std::uint8_t*>(contact->address);
            std::memcpy(&questions->addressCount, bytes, 8);
            UpdaterResolvedAddress first{};
            std::memcpy(&first, bytes + 8, sizeof first);
            questions->firstFamily = first.family;
            questions->firstAddress.assign(first.address, first.address + first.length);
        }
        return questions->answer;
    }
    return 0;
}

// Messages as they were logged.
class RecordingReporting : public IReporting {
public:
    RecordingReporting() : IReporting(ReportingLevelDebug) {}
    void report(int, const std::string& message) override { messages.push_back(message); }
    std::vector<std::string> messages;
};

// The sections of an ini file and their keys, as configparser reads them: one line per
// section "name: key=value, ...".
inline std::vector<std::string> iniSections(const std::string& path) {
    return test_support::runPython(
        "import configparser,sys\n"
        "p=configparser.ConfigParser(interpolation=None, delimiters=('=',))\n"
        "p.optionxform=str\n"
        "p.read(sys.stdin.read().strip())\n"
        "for s in p.sections():\n"
        "    print(s+': '+', '.join(k+'='+v for k,v in p.items(s)))\n",
        path);
}

class DownloadServerSuite : public transport_test::LoopbackServerSuite {
protected:
    void SetUp() override {
        platform_control::setSystemRootCertificatesFolder(test_support::tlsFixturesDir() + "/ca");
        settings_.stateCallback = &answerHostQuestions;
        settings_.callbackContext = reinterpret_cast<std::uintptr_t>(&questions_);
        CreateDownloadContext(context_, (fs::path(root_.path()) / "cache").c_str());
        server_->plan(servePlan());
    }
    void TearDown() override {
        platform_control::setSystemRootCertificatesFolder(std::nullopt);
        ClearDownloadState(context_, true);
        // Embedded data is read through the shared ini cache.
        IniFileCacheClear();
    }

    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    // The recorded requests' targets, with the Range header when one was sent.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const std::string& line : server_->requests()) {
            const auto method = line.find("\"method\": \"");
            const auto target = line.find("\"target\": \"");
            std::string text = line.substr(method + 11, line.find('"', method + 11) - method - 11) +
                               " " +
                               line.substr(target + 11, line.find('"', target + 11) - target - 11);
            if (const auto range = line.find("[\"Range\", \""); range != std::string::npos)
                text += " " + line.substr(range + 11, line.find('"', range + 11) - range - 11);
            out.push_back(text);
        }
        return out;
    }

    test_support::TempDir root_;
    HostQuestions questions_;
    UPDATER_SETTINGS settings_{};
    UPDATER_DOWNLOAD_CONTEXT context_;
};

}  // namespace update_download_test
