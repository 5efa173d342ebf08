#include "update/repository/ManifestRenderings.h"

#include <gtest/gtest.h>

namespace {

TEST(ManifestRenderings, DefaultRecordIsTwentyThreeLines) {
    ResourceInfo record;
    record.severity = 3;
    EXPECT_EQ(formatResourceInfo(record),
              "id: \npath: \ndisplay_name: \ndescription: \nversion: \nversion_id: 0\n"
              "date: 0\nrelease_date: 0\ndev_stage: \nsize: 0\nhash: \nhash_sha256: \n"
              "language: []\nformat: 0\neula: \nterms_of_use: \nchangelog: \nlegacy: \n"
              "update: \ndependencies: \ntags: []\ntoken: \nseverity: 3\n");
}

TEST(ManifestRenderings, NestedRecordsFollowTheirLabel) {
    ResourceInfo record;
    record.version_id = -2;
    record.eula = CollectionInfo{};
    record.eula->id = "E";
    record.eula->tags = {"a", "b"};
    record.update = UpdateInfo{{{1, 5}, {7, std::nullopt}}, std::nullopt};
    record.dependencies = DependenciesInfo{};
    record.dependencies->platform = {1, 3};
    record.dependencies->eula = AgreementInfo{PackageInfo{"x", {}, {}}};
    record.changelog = DocumentInfo{};
    record.changelog->display_name = {{"en", "A"}, {"de", "B"}};
    const std::string text = formatResourceInfo(record);

    EXPECT_NE(text.find("version_id: -2\n"), std::string::npos);
    EXPECT_NE(text.find("eula: id: E\npath: \nformat: 0\nhash: \nhash_sha256: \nversion: \n"
                        "version_id: \ntags: [a,b]\n\nterms_of_use: \n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("update: base: [from: 1\nto: 5\n,from: 7\nto: \n]\nlevel: \n\n"
                        "dependencies: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("dependencies: os: []\nnon_os: []\nplatform: [1,3]\nmanager: []\n"
                        "package: []\neula: package: name: x\nversion_id_from: \n"
                        "version_id_to: \n\n\nterms_of_use: \n\ntags: []\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("display_name: {de:B,en:A}\n"), std::string::npos) << text;
}

TEST(ManifestRenderings, JsonValuesToAMaximumDepth) {
    const struct {
        const char* json;
        int maxDepth;
        bool written;
        const char* text;
    } rows[] = {
        {"[[1,[2]]]", 2, true, "[[1]]"},
        {R"({"a":1})", 0, false, ""},
        {"[null]", 2, true, "[null]"},
        {"[9223372036854775808]", 2, true, "[]"},
        {R"({"a":null,"b":"x\"y","c":[true,0.1]})", 2, true,
         R"({"a":null,"b":"x\"y","c":[true,0.10000000000000001]})"},
        {"[[null]]", 1, true, "[]"},
    };
    for (const auto& row : rows) {
        norvjson::writer<char> writer;
        const norvjson::value value = norvjson::value::from_string(row.json);
        EXPECT_EQ(writeJsonValue(value, writer, nullptr, row.maxDepth, 0), row.written) << row.json;
        EXPECT_EQ(writer.str(), row.text) << row.json;
    }

    // Scalars at the top level; an element of the document that is not a value.
    norvjson::writer<char> top;
    EXPECT_TRUE(writeJsonValue(norvjson::value::from_string("[null]").at(0), top, nullptr, 2, 0));
    EXPECT_EQ(top.str(), "null");
    norvjson::writer<char> nothing;
    EXPECT_FALSE(writeJsonValue(norvjson::value(), nothing, nullptr, 2, 0));
    EXPECT_EQ(nothing.str(), "");
}

}  // namespace
