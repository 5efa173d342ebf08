#include "ETWMonitorCommon/eventlog/OutputKind.h"

#include <string>

#include <gtest/gtest.h>

namespace {

int kindOf(std::wstring_view name) {
    return outputKindFromName(name.data(), name.size());
}

}  // namespace

TEST(OutputKind, FromNameIgnoresAsciiCaseAndTakesTheFirstKnownPrefix) {
    const struct {
        const wchar_t* name;
        int kind;
    } cases[] = {
        {L"pbd", 6}, {L"PBD", 6},  {L"Pbd", 6},   {L"db", 2},    {L"server", 4},  {L"stress", 5},
        {L"txt", 0}, {L"seq", 0},  {L"SEQ", 0},   {L"", 6},      {L"s", 4},       {L"st", 5},
        {L"se", 4},  {L"d", 2},    {L"t", 0},     {L"p", 6},     {L"pbdx", 11},   {L"servers", 11},
        {L"rp", 11}, {L"xml", 11}, {L" seq", 11}, {L"seq ", 11}, {L"\u00e9", 11},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kindOf(c.name), c.kind) << std::wstring(c.name).size();
    }
}

TEST(OutputKind, FromNameComparesOnlyTheGivenLength) {
    EXPECT_EQ(outputKindFromName(L"dbXYZ", 2), 2);
    EXPECT_EQ(outputKindFromName(L"txt;pbd", 3), 0);
    EXPECT_EQ(outputKindFromName(nullptr, 0), 6);
}

TEST(OutputKind, ParseCutsAtEverySemicolonAndDropsUnknownNames) {
    const struct {
        const wchar_t* text;
        std::vector<int> kinds;
    } cases[] = {
        {L"server", {4}},
        {L"pbd;seq", {6, 0}},
        {L"pbd; seq", {6}},
        {L"pbd;", {6, 6}},
        {L"", {6}},
        {L";", {6, 6}},
        {L"db;stress;txt", {2, 5, 0}},
        {L"rp;xml", {}},
        {L"pbd;pbd", {6, 6}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseOutputKinds(c.text), c.kinds) << std::wstring(c.text).size();
    }
}

TEST(OutputKind, EventLogAndSequenceOutputsOwnStandardOutput) {
    const struct {
        const wchar_t* text;
        bool onStandardOutput;
    } cases[] = {
        {L"server", false}, {L"server;pbd", true}, {L"db;stress", false},
        {L"txt", true},     {L"", true},           {L"rp;xml", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writesEventsToStandardOutput(c.text), c.onStandardOutput)
            << std::wstring(c.text).size();
    }
}

TEST(OutputKind, FromPathLooksAtTheExtension) {
    const struct {
        const char* path;
        int kind;
    } cases[] = {
        {"batch.pbd", 6}, {"/tmp/x/batch.PBD", 6},  {"dump.rp", 7},
        {"dump.RP", 7},   {"out.seq", 0},           {"out.txt", 0},
        {"noext", 0},     {"/tmp/dir.pbd/file", 0}, {"a.server", 0},
        {"a.rpx", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outputKindFromPath(boost::filesystem::path(c.path)), c.kind) << c.path;
    }
}

TEST(OutputKind, ExtensionsAndClasses) {
    const struct {
        int kind;
        const wchar_t* extension;
        bool file;
        bool database;
        bool server;
    } cases[] = {
        {0, L".seq", true, false, false},    {1, L".db", false, true, false},
        {2, L".db", false, true, false},     {3, L".db", false, true, false},
        {4, L".server", false, false, true}, {5, L".stress", false, false, true},
        {6, L".pbd", true, false, false},    {7, L".rp", true, false, false},
        {11, L".seq", true, false, false},   {-1, L".seq", true, false, false},
        {8, L".seq", true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outputKindExtension(c.kind), c.extension) << c.kind;
        EXPECT_EQ(isFileKind(c.kind), c.file) << c.kind;
        EXPECT_EQ(isDatabaseKind(c.kind), c.database) << c.kind;
        EXPECT_EQ(isServerKind(c.kind), c.server) << c.kind;
    }
}

TEST(OutputKind, NamesAreTheExtensionsWithoutTheirDot) {
    for (const int kind : {0, 2, 4, 5, 6}) {
        const std::wstring_view extension = outputKindExtension(kind);
        EXPECT_EQ(kindOf(extension.substr(1)), kind);
    }
}
