#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "legacy/norvjson/NorvjsonTestSupport.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

// Python's json module reads a generated corpus; an independent reader of the document
// layout (tests/data/norvjson/document_layout.py) decodes what the parser stored, node
// kinds, member indexes, marks and wide alignment included, and json reads back what the
// writer made of each parsed value.
TEST(NorvjsonOracle, CorpusAgreesWithPythonJson) {
    test_support::TempDir dir;
    const std::string script = test_support::dataPath("norvjson/json_oracle.py");
    const std::string corpus = (dir.path() / "corpus.txt").string();
    test_support::runPython(
        fmt::format("import runpy, sys\nsys.argv = ['{0}', 'generate', '{1}']\n"
                    "runpy.run_path('{0}', run_name='__main__')\n",
                    script, corpus));
    std::ifstream in(corpus, std::ios::binary);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        ASSERT_GT(line.size(), 2u);
        const std::string text = line.substr(2);
        const std::string stem = (dir.path() / std::to_string(count)).string();
        std::vector<std::pair<std::string, norvjson::value>> forms = {
            {"narrow", norvjson_test::parse(text)}};
        if (line[0] == 'A') {
            forms.emplace_back("wide", norvjson_test::parseWide(text));
        }
        for (const auto& [form, v] : forms) {
            ASSERT_FALSE(v.is_undefined()) << "line " << count << " (" << form << ")";
            test_support::writeFile(stem + "." + form + ".bin", norvjson_test::documentBytes(v));
            test_support::writeFile(stem + "." + form + ".out", norvjson_test::toText(v));
        }
    }
    ASSERT_GT(count, 100u);
    const std::string report =
        test_support::runPython(fmt::format("import runpy, sys\nsys.argv = ['{0}', 'check', '{1}', "
                                            "'{2}']\nrunpy.run_path('{0}', run_name='__main__')\n",
                                            script, corpus, dir.path().string()));
    EXPECT_NE(
        report.find(fmt::format("checked {} documents, 0 failures, index widths 1,2,4,", count)),
        std::string::npos)
        << report;
    EXPECT_EQ(report.find("0 with several marks"), std::string::npos) << report;
}

}  // namespace
