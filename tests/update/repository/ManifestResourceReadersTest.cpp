#include "update/repository/ManifestResourceReaders.h"

#include <gtest/gtest.h>

#include "update/repository/RepositoryTestSupport.h"

namespace {

using repository_test::readRepositoryFixture;

class ManifestResourceReaders : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string text = readRepositoryFixture("records.json");
        root = norvjson::value::from_string(text.c_str(), text.size(), 0, 500);
        ASSERT_TRUE(root.is_object());
    }
    norvjson::value section(const char* name, const char* kind) const {
        return root[norvjson::value(name)][norvjson::value(kind)];
    }
    norvjson::value root;
};

TEST_F(ManifestResourceReaders, ApplicationFillsEveryField) {
    ResourceInfo app;
    parseApplicationInfo(root, section("app", "application"), app);
    EXPECT_EQ(app.description, "The app");
    EXPECT_EQ(app.version_id, 5);
    EXPECT_EQ(app.dev_stage, 2);  // low 32 bits of 4294967298
    EXPECT_EQ(app.format, 9);     // low 32 bits of 4294967305
    EXPECT_EQ(app.language, (std::vector<std::string>{"en", "", "de"}));
    EXPECT_EQ(app.tags, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(app.legacy, 1);
    EXPECT_EQ(app.token, (TokenInfo{"t", "d"}));

    ASSERT_TRUE(app.eula);
    EXPECT_EQ(app.eula->id, "eula-id");
    EXPECT_FALSE(app.eula->version);
    EXPECT_EQ(app.eula->version_id, 3);
    EXPECT_FALSE(app.terms_of_use) << "names a section holding only a document";
    ASSERT_TRUE(app.changelog);
    EXPECT_EQ(app.changelog->display_name,
              (std::map<std::string, std::string>{{"de", ""}, {"en", "A"}}));
    EXPECT_EQ(app.changelog->package, (PackageInfo{"p", std::nullopt, 9}));

    ASSERT_TRUE(app.update);
    EXPECT_EQ(app.update->base, (std::vector<VersionRange>{{1, 5}, {}}));
    EXPECT_EQ(app.update->level, 1);

    ASSERT_TRUE(app.dependencies);
    const DependenciesInfo& dependencies = *app.dependencies;
    ASSERT_EQ(dependencies.os.size(), 2u);
    EXPECT_EQ(dependencies.os[0], (OsInfo{1, 2, "macOS", 3, 10, std::nullopt, 64}));
    EXPECT_EQ(dependencies.os[1], OsInfo{});
    EXPECT_EQ(dependencies.platform, (std::vector<std::int32_t>{1, 0, 3}));
    EXPECT_EQ(dependencies.package, (std::vector<PackageInfo>{{"base", {}, {}}}));
    ASSERT_TRUE(dependencies.eula);
    EXPECT_FALSE(dependencies.eula->package);
    ASSERT_TRUE(dependencies.terms_of_use);
    EXPECT_EQ(dependencies.terms_of_use->package, (PackageInfo{"tou", {}, {}}));
}

TEST_F(ManifestResourceReaders, MistypedMembersKeepTheirDefaults) {
    ResourceInfo mistyped;
    parseApplicationInfo(root, section("mistyped", "application"), mistyped);
    ResourceInfo expected;
    expected.update = UpdateInfo{};  // an empty object is a present record
    EXPECT_EQ(mistyped, expected);

    ResourceInfo empty;
    parseApplicationInfo(root, section("empty_app", "application"), empty);
    EXPECT_EQ(empty, ResourceInfo{});
}

TEST_F(ManifestResourceReaders, CollectionResourceAgainstCollectionReference) {
    ResourceInfo resource;
    parseCollectionResource(root, section("coll", "collection"), resource);
    EXPECT_EQ(resource.id, "c-id");
    EXPECT_EQ(resource.format, 2);
    EXPECT_EQ(resource.tags, std::vector<std::string>{"x"});
    EXPECT_EQ(resource.display_name, "") << "not a member a collection fills";
    EXPECT_EQ(resource.version, "");
    EXPECT_EQ(resource.version_id, 0);

    CollectionInfo collection;
    ASSERT_TRUE(parseCollectionInfo(root, norvjson::value("coll"), collection));
    EXPECT_EQ(collection.id, "c-id");
    EXPECT_FALSE(collection.version);
    EXPECT_FALSE(collection.version_id);

    CollectionInfo untouched;
    untouched.id = "kept";
    EXPECT_FALSE(parseCollectionInfo(root, norvjson::value("document_only"), untouched));
    EXPECT_FALSE(parseCollectionInfo(root, section("coll", "collection"), untouched));
    EXPECT_FALSE(parseCollectionInfo(root, norvjson::value("nowhere"), untouched));
    EXPECT_EQ(untouched.id, "kept");
    DocumentInfo document;
    EXPECT_TRUE(parseDocumentInfo(root, norvjson::value("document_only"), document));
    EXPECT_EQ(document.path, "/doc");
}

TEST(ManifestResourceScalars, IntegersAreOnlySignedJsonIntegers) {
    const struct {
        const char* json;
        bool read;
        std::int64_t value;
    } rows[] = {
        {"5", true, 5},     {"-5", true, -5},
        {"5.0", false, 0},  {"\"5\"", false, 0},
        {"true", false, 0}, {"9223372036854775808", false, 0},
        {"null", false, 0}, {"9223372036854775807", true, INT64_MAX},
    };
    for (const auto& row : rows) {
        const std::string text = std::string("[") + row.json + "]";
        const norvjson::value element = norvjson::value::from_string(text.c_str()).at(0);
        std::int64_t out = 0;
        EXPECT_EQ(readJsonInteger(element, out), row.read) << row.json;
        EXPECT_EQ(out, row.value) << row.json;
    }
}

TEST(ManifestResourceScalars, ContainersAppendAndMapsKeepTheFirstKey) {
    const norvjson::value map = norvjson::value::from_string(R"({"k":"a","k":"b","n":1})");
    std::map<std::string, std::string> read{{"n", "before"}};
    ASSERT_TRUE(readTextMap(map, read));
    EXPECT_EQ(read, (std::map<std::string, std::string>{{"k", "a"}, {"n", "before"}}));

    std::vector<std::string> texts{"x"};
    EXPECT_TRUE(readTextList(norvjson::value::from_string(R"(["y"])"), texts));
    EXPECT_FALSE(readTextList(map, texts));
    EXPECT_EQ(texts, (std::vector<std::string>{"x", "y"}));

    bool flag = false;
    EXPECT_FALSE(readJsonBool(norvjson::value::from_string("[1]").at(0), flag));
    EXPECT_TRUE(readJsonBool(norvjson::value::from_string("[true]").at(0), flag));
    EXPECT_TRUE(flag);

    std::vector<OsInfo> systems;
    EXPECT_FALSE(parseOsInfoList(map, systems));
    EXPECT_TRUE(parseOsInfoList(norvjson::value::from_string(R"([{"bits":32},7])"), systems));
    ASSERT_EQ(systems.size(), 2u);
    EXPECT_EQ(systems[0].bits, 32);
    VersionRange range;
    EXPECT_FALSE(parseVersionRange(norvjson::value::from_string("[1]"), range));
}

}  // namespace
