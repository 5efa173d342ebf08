#pragma once
// Runs the current test case again, alone, in a new process of the same test executable: for a
// case whose process is unfit for it (a setting read once per process, a pid the case's fixture
// holds). The new process has a pid of its own and starts from nothing.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

namespace test_support {

struct CurrentTestRun {
    int status = -1;     // std::system's
    std::string output;  // standard output and error
};

// `environment` is put before the command ("NAME=1 "), empty for none; the run is bounded by
// `timeoutSeconds`.
inline CurrentTestRun runCurrentTestAlone(const std::string& environment, int timeoutSeconds) {
    CurrentTestRun run;
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        run.output = "the test executable's path is unknown";
        return run;
    }
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    TempDir scratch;
    const auto output = scratch.path() / "output.txt";
    const std::string command = environment + "timeout " + std::to_string(timeoutSeconds) + " '" +
                                self + "' --gtest_filter='" + info->test_suite_name() + "." +
                                info->name() + "' > '" + output.string() + "' 2>&1";
    run.status = std::system(command.c_str());
    std::ifstream in(output);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

// Whether a run passed its one case.
inline bool passedAlone(const CurrentTestRun& run) {
    return run.status == 0 && run.output.find("[  PASSED  ] 1 test") != std::string::npos;
}

}  // namespace test_support
