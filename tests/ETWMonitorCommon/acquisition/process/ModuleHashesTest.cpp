#include "ETWMonitorCommon/acquisition/process/ModuleHashes.h"

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

namespace {

TEST(ModuleHashes, FakeIdentityHashesTheNameAsUtf32LittleEndian) {
    // Each name twice, with others between, as a thread asks again for names it asked before.
    const std::wstring names[] = {
        L"libfoo.dylib", L"", L"caf\u00e9\U0001F600", L"zsh", L"libfoo.dylib",
        L"zsh",          L"", L"caf\u00e9\U0001F600"};
    std::string input;
    std::string actual;
    for (const auto& name : names) {
        input += test_support::hexOf(name) + "\n";
        const auto id = makeFakeModuleIdentifier(name);
        ASSERT_TRUE(id.sha1().isValid() && id.sha256().isValid());
        actual += *id.writeHex(true, true) + " " + *id.writeHex(false, true) + "\n";
    }
    const auto lines = test_support::runPython(
        "import hashlib, sys\n"
        "for line in sys.stdin:\n"
        "    d = bytes.fromhex(line.strip())\n"
        "    print(hashlib.sha1(d).hexdigest(), hashlib.sha256(d).hexdigest())\n",
        input);
    std::string expected;
    for (const auto& line : lines) {
        expected += line + "\n";
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(makeFakeModuleIdentifier(L"libfoo.dylib"), makeFakeModuleIdentifier(L"libfoo.dylib"));
}

}  // namespace
