/*
 * Drives ConfigurationUnit through a subclass that keeps its storage in memory, so loads and saves
 * can be counted, inspected and made to fail. A typical test puts parsed ini text into `stored`,
 * calls loadConfig() to take it into the unit, changes the tree, and then compares the recorded
 * keys, the ini text and what sync() wrote back. The kind of unit decides the outcome: a Main unit
 * refuses setValue and records no removals, while a Policy unit records each change until a save
 * succeeds. The tree helpers forEachValue and applyModifiedKeys are static and are tested on bare
 * trees.
 */
#include "ETWMonitorCommon/Utility/ConfigurationUnit.h"

#include <map>

#include <gtest/gtest.h>
#include <boost/property_tree/ini_parser.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationTestSupport.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "support/MockReporting.h"

namespace {

using Kind = ConfigurationUnit::Kind;
using Tree = ConfigurationUnit::PropertyTree;

// A unit whose storage is a tree in memory; a save can be made to fail.
class MemoryUnit final : public ConfigurationUnit {
public:
    explicit MemoryUnit(Kind kind, IReporting* reporting = nullptr)
        : ConfigurationUnit(reporting, kind) {}
    void reportConfigPath() const override {}
    std::string getConfigFilePath() const override { return {}; }
    // Holds the save mutex for the whole of saveModified(), so two syncs of one unit cannot
    // overlap.
    bool sync() override {
        std::lock_guard lock(saveMutex_);
        return saveModified();
    }
    const ModifiedKeys& modified() const { return modifiedKeys_; }

    // Plays the part of the file. While it is nullopt there is nothing to read and loadConfig()
    // returns false.
    std::optional<Tree> stored;
    bool saveSucceeds = true;
    bool saveThrows = false;
    int saves = 0;

protected:
    // Counts the attempt before anything can fail, so `saves` also includes refused and throwing
    // saves. `stored` changes only on success.
    bool saveConfigImpl(const Tree& tree) override {
        ++saves;
        if (saveThrows) {
            throw boost::property_tree::ini_parser_error("refused", "", 0);
        }
        if (saveSucceeds) {
            stored = tree;
        }
        return saveSucceeds;
    }
    std::optional<Tree> loadConfigImpl() override { return stored; }
};

// Keys ahead of the first section become leaves directly under the root. A line without an equals
// sign makes read_ini throw ini_parser_error.
Tree parse(const std::wstring& text) {
    std::wistringstream in(text);
    Tree tree;
    boost::property_tree::read_ini(in, tree);
    return tree;
}

using test_support::valueOr;

TEST(ConfigurationUnit, PathsIgnoreAsciiLetterCase) {
    MemoryUnit unit(Kind::Main);
    // "Top" precedes every section, so its path has no dot. "Empty=" is a present key with an
    // empty value: it reads as "" rather than absent and counts as one of the two children of
    // Agent.
    unit.stored = parse(L"Top=t\n[Agent]\nLogToFile=1\nEmpty=\n[Server_X]\nk=v\n");
    ASSERT_TRUE(unit.loadConfig());
    EXPECT_EQ(valueOr(unit, L"agent.logtofile"), L"1");
    EXPECT_EQ(valueOr(unit, L"AGENT.Empty"), L"");
    EXPECT_EQ(valueOr(unit, L"Agent.Missing"), L"<absent>");
    EXPECT_EQ(valueOr(unit, L"top"), L"t");
    EXPECT_TRUE(unit.hasPath(L"Server_x.K"));
    EXPECT_EQ(unit.getChildCount(L"agent"), 2u);
    EXPECT_EQ(unit.getChildCount(L"nothing"), 0u);
    EXPECT_TRUE(unit.hasSectionContaining(L"_X"));
    EXPECT_FALSE(unit.hasSectionContaining(L"_x"));  // exact, unlike key lookups
    ASSERT_TRUE(unit.getSubtree(L"Agent"));
    EXPECT_EQ(unit.getSubtree(L"Agent")->size(), 2u);

    // Nothing read: the tree stays.
    unit.stored.reset();
    EXPECT_FALSE(unit.loadConfig());
    EXPECT_EQ(valueOr(unit, L"agent.logtofile"), L"1");
}

TEST(ConfigurationUnit, MainUnitRefusesWrites) {
    MemoryUnit unit(Kind::Main);
    // The refusal leaves no trace: not even the section is created, so sync() has nothing to save
    // and never reaches saveConfigImpl.
    EXPECT_FALSE(unit.setValue(L"Agent.Key", true));
    EXPECT_FALSE(unit.hasPath(L"Agent"));
    EXPECT_FALSE(unit.sync());
    EXPECT_EQ(unit.saves, 0);
}

TEST(ConfigurationUnit, PolicyRecordsAndSavesChanges) {
    MemoryUnit unit(Kind::Policy);
    unit.stored = parse(L"[Old]\nA=1\n");
    unit.loadConfig();
    EXPECT_FALSE(unit.sync());  // nothing changed: storage untouched
    EXPECT_EQ(unit.saves, 0);

    EXPECT_TRUE(unit.setValue(L"agent.Cl\u00e9", true));
    // The largest 32-bit value must come out as unsigned decimal text, not as -1.
    EXPECT_TRUE(unit.setValue(L"Old.a", std::uint32_t{4294967295u}));
    // A literal stays text rather than turning into "true".
    EXPECT_TRUE(unit.setValue(L"Old.State", L"3:0 7:2"));
    // Recorded keys are UTF-8 and keep the caller's spelling: the accented letter becomes the
    // bytes c3 a9, and "Old.a" is recorded although the tree goes on calling the key "A".
    EXPECT_EQ(unit.modified(),
              (ConfigurationUnit::ModifiedKeys{"agent.Cl\xc3\xa9", "Old.a", "Old.State"}));
    // The existing key keeps its spelling; the new section goes to the end.
    EXPECT_EQ(unit.toIniString(), L"[Old]\nA=4294967295\nState=3:0 7:2\n[agent]\nCl\u00e9=true\n");

    // A successful save empties the record. The next sync() then returns false without saving, so
    // false can mean "nothing to do" as well as "failed".
    EXPECT_TRUE(unit.sync());
    EXPECT_TRUE(unit.modified().empty());
    EXPECT_EQ(unit.stored->get<std::wstring>(L"agent.Cl\u00e9"), L"true");
    EXPECT_FALSE(unit.sync());
    EXPECT_EQ(unit.saves, 1);

    // A failed save keeps its keys, together with those recorded since.
    unit.saveSucceeds = false;
    unit.setValue(L"Old.B", false);
    EXPECT_FALSE(unit.sync());
    unit.setValue(L"Old.C", false);
    EXPECT_EQ(unit.modified(), (ConfigurationUnit::ModifiedKeys{"Old.B", "Old.C"}));
    unit.saveSucceeds = true;
    EXPECT_TRUE(unit.sync());
    EXPECT_EQ(unit.stored->get<std::wstring>(L"Old.B"), L"false");
}

TEST(ConfigurationUnit, RemovingKeysAndSections) {
    MemoryUnit unit(Kind::Policy);
    unit.stored = parse(L"Top=1\n[A]\nx=1\n[B]\ny=1\nz=2\n");
    unit.loadConfig();

    // A miss in either the key or the section returns false and records nothing, as the list of
    // modified keys below shows.
    EXPECT_FALSE(unit.removeValue(L"A", L"missing"));
    EXPECT_FALSE(unit.removeValue(L"Missing", L"x"));
    EXPECT_TRUE(unit.removeValue(L"a", L"X"));  // only key: the section goes too
    EXPECT_FALSE(unit.hasPath(L"A"));
    EXPECT_TRUE(unit.removeValue(L"", L"top"));  // the empty section is the root
    EXPECT_EQ(unit.toIniString(), L"[B]\ny=1\nz=2\n");
    // The record is section, dot, key as the caller wrote them, so removing from the root gives
    // ".top" with a leading dot.
    EXPECT_EQ(unit.modified(), (ConfigurationUnit::ModifiedKeys{"a.X", ".top"}));

    EXPECT_FALSE(unit.removeSection(L""));
    EXPECT_FALSE(unit.removeSection(L"Nope"));
    EXPECT_TRUE(unit.removeSection(L"b"));
    EXPECT_EQ(unit.toIniString(), L"");
    // Removing a section records one entry for each key it held, here b.y and b.z, added to the
    // removals recorded earlier.
    EXPECT_EQ(unit.modified(), (ConfigurationUnit::ModifiedKeys{"a.X", ".top", "b.y", "b.z"}));

    // A section without keys is recorded by its name.
    MemoryUnit keyless(Kind::Policy);
    // Lone is a top-level leaf: it has a value but no child keys, and removeSection takes it like
    // a section.
    keyless.stored = parse(L"Lone=1\n");
    keyless.loadConfig();
    EXPECT_TRUE(keyless.removeSection(L"Lone"));
    EXPECT_EQ(keyless.modified(), (ConfigurationUnit::ModifiedKeys{"Lone"}));

    // A Main unit removes too, without recording.
    MemoryUnit main(Kind::Main);
    main.stored = parse(L"[A]\nx=1\n");
    main.loadConfig();
    EXPECT_TRUE(main.removeValue(L"A", L"x"));
    EXPECT_TRUE(main.modified().empty());
}

TEST(ConfigurationUnit, ImportReplacesTreeAndSaves) {
    MemoryUnit unit(Kind::Policy);
    // This change is still unsaved when the import comes. The import replaces the whole tree,
    // saves it at once and drops the pending record, so the sync() afterwards has nothing left to
    // do.
    unit.setValue(L"Pending.Key", true);
    unit.importText(L"[New]\nk=v\n");
    EXPECT_EQ(unit.saves, 1);
    EXPECT_EQ(unit.stored->get<std::wstring>(L"New.k"), L"v");
    EXPECT_FALSE(unit.hasPath(L"Pending"));
    EXPECT_TRUE(unit.modified().empty());
    EXPECT_FALSE(unit.sync());

    // Text that fails to parse must leave both the current tree and the storage as they were.
    EXPECT_THROW(unit.importText(L"[New]\nno equals sign\n"),
                 boost::property_tree::ini_parser_error);
    EXPECT_EQ(valueOr(unit, L"New.k"), L"v");
    EXPECT_EQ(unit.saves, 1);
}

// What the ini file cannot keep as it is never enters the tree: read back, it would be other
// settings than the ones stored (or a file the reader refuses as a whole).
TEST(ConfigurationUnit, RefusesPathsAndValuesTheIniFileCannotKeep) {
    // Gives the tree a known content, so the comparison at the end proves that no refused path or
    // value got in.
    MemoryUnit unit(Kind::Policy);
    unit.importText(L"[A]\nk=v\n");
    // A path must be exactly one section and one key. The list covers too many dots, no dot, an
    // empty half, blanks at the ends of either half, and characters with a meaning in ini text:
    // the equals sign, brackets, comment starts, a line break and NUL. The last entry needs its
    // explicit length, because a plain literal would end at the NUL and give the valid path
    // "Agent.K".
    const std::wstring refusedPaths[] = {L"Deep.Er.Key", L"NoDot",
                                         L".Key",        L"Section.",
                                         L"Agent .Key",  L"Agent. Key",
                                         L"Agent.Key ",  L"\tAgent.Key",
                                         L"Agent.K=ey",  L"[Agent].Key",
                                         L"Agent.;Key",  L"Agent.#Key",
                                         L"Agent.K\ney", std::wstring(L"Agent.K\0ey", 11)};
    for (const std::wstring& path : refusedPaths) {
        // Text and bool values go through different overloads, and both have to check the path.
        EXPECT_FALSE(unit.setValue(path, L"1")) << utils::wideToUtf8(path);
        EXPECT_FALSE(unit.setValue(path, true)) << utils::wideToUtf8(path);
    }
    // Written out as it is, the first value would end its own line after "1" and open an [Agent]
    // section holding a setting of its own.
    for (const std::wstring& value : {std::wstring(L"1\n[Agent]\nIgnoreRemoteClientConfiguration="),
                                      std::wstring(L"a\rb"), std::wstring(L"a\0b", 3)}) {
        EXPECT_FALSE(unit.setValue(L"A.k", value));
    }
    EXPECT_TRUE(unit.modified().empty());
    EXPECT_EQ(unit.toIniString(), L"[A]\nk=v\n");
    // Blanks inside a key and at the ends of a value are accepted, unlike blanks at the ends of a
    // key.
    EXPECT_TRUE(unit.setValue(L"Agent.Key_2-x y", L" spaced value "));
}

// A save that throws must not forget what it was to save (upload progress, database id).
TEST(ConfigurationUnit, ThrowingSaveKeepsTheChangesRecorded) {
    MemoryUnit unit(Kind::Policy);
    unit.setValue(L"Upload.Progress", L"42");
    unit.saveThrows = true;
    // The exception passes through sync() to the caller. Unwinding releases the save mutex, so the
    // later sync() can take it again.
    EXPECT_THROW(unit.sync(), boost::property_tree::ini_parser_error);
    EXPECT_EQ(unit.modified().size(), 1u);
    unit.saveThrows = false;
    EXPECT_TRUE(unit.sync());
    EXPECT_EQ(unit.stored->get<std::wstring>(L"Upload.Progress"), L"42");
}

TEST(ConfigurationUnit, ForEachValueVisitsNonEmptyLeaves) {
    std::vector<std::wstring> seen;
    // The visitor's result says whether to go on. It records before it answers, so the value that
    // stops the walk is still in `seen`.
    const auto record = [&](const std::wstring& path, const std::wstring& value) {
        seen.push_back(path + L"=" + value);
        return value != L"stop";
    };
    EXPECT_TRUE(ConfigurationUnit::forEachValue(parse(L"[A]\nk=\n"), record));
    EXPECT_TRUE(seen.empty());

    EXPECT_TRUE(ConfigurationUnit::forEachValue(parse(L"r=0\n[A]\nk=1\ne=\n[B]\nj=2\n"), record));
    // A root leaf is reported by its bare name, a key in a section as "A.k", and the empty "e" is
    // skipped.
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"r=0", L"A.k=1", L"B.j=2"}));

    seen.clear();
    EXPECT_FALSE(ConfigurationUnit::forEachValue(parse(L"[A]\nk=stop\nl=1\n"), record));
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"A.k=stop"}));
}

TEST(ConfigurationUnit, ApplyModifiedKeysCopiesOrRemoves) {
    Tree target = parse(L"top=1\n[A]\nx=old\ny=keep\n[B]\nz=1\n[C]\nw=1\n");
    const Tree source = parse(L"[A]\nx=new\n[D]\nnew=1\n");
    // Each listed key takes the state it has in the source. A.x and D.new exist there and are
    // copied, creating section D; B.z and top do not and are removed; A.gone is in neither tree
    // and changes nothing. Keys that are not listed, such as A.y and C.w, stay.
    ConfigurationUnit::applyModifiedKeys(target, source, {"A.x", "D.new", "B.z", "top", "A.gone"});
    EXPECT_EQ(target.get<std::wstring>(L"A.x"), L"new");
    EXPECT_EQ(target.get<std::wstring>(L"A.y"), L"keep");
    EXPECT_EQ(target.get<std::wstring>(L"D.new"), L"1");
    EXPECT_FALSE(target.get_child_optional(L"B"));  // its only key removed
    EXPECT_FALSE(target.get_child_optional(L"top"));
    EXPECT_TRUE(target.get_child_optional(L"C"));
}

TEST(ConfigurationUnit, TimeOfDayOrDefaultWithMessage) {
    // Declared before the unit, which reports through this pointer, so the log is destroyed after
    // it.
    RecordingReporting log;
    MemoryUnit unit(Kind::Main, &log);
    unit.stored = parse(L"[T]\nok=7:05:03\nbad=25:61:00\nempty=\n");
    unit.loadConfig();
    const utils::Duration fallback = std::chrono::minutes(90);
    // 7 * 3600 + 5 * 60 + 3 is 25503 seconds, and the duration counts microseconds.
    EXPECT_EQ(unit.getTime(L"T.ok", fallback).count(), 25503000000);
    EXPECT_TRUE(log.lines.empty());
    // A time out of range, an empty value and a missing key all end in the fallback, with one
    // message each.
    for (const wchar_t* path : {L"T.bad", L"T.empty", L"T.none"}) {
        EXPECT_EQ(unit.getTime(path, fallback), fallback);
    }
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], RecordingReporting::Line(
                                ReportingLevelDebug,
                                "Unable to read time from ini file! Using default 1h30m..."));
}

}  // namespace
