/*
 * Checks the three groups of file properties through the provider interface: an event and a
 * process go into a fake context, a provider is bound to it, and its eight values are read back as
 * one line of text. The first two tests cover how a path is cut into name, extension, directory
 * and stream, and how letter case follows the mount point id. The others cover which file an event
 * stands for and when a group does not apply. Providers are reused between events, so a live
 * binding is reset before the next one is made.
 */
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using rules_test::printedProperties;

// A dual string with the form it was handed in: "cs:" case-sensitive, "ci:" the other.
std::string fileItemDualText(IPropertiesProvider& provider, std::uint32_t id) {
    // The view carries two optional texts and a valid answer fills just one of them: casePreserved
    // for mount points from 256 on, lowered below that.
    DualStringView value;
    if (!provider.typed<PT_DualString>().getProperty(id, value)) {
        return "absent";
    }
    // Equal flags mean that both texts are set or neither is, so a provider that breaks the
    // one-form rule yields a text that matches no expected line.
    if (value.casePreserved.has_value() == value.lowered.has_value()) {
        return "both or neither";
    }
    return value.casePreserved ? "cs:" + utils::wideToUtf8(*value.casePreserved)
                               : "ci:" + utils::wideToUtf8(*value.lowered);
}

// The eight values in one line, in id order, "|" between them.
std::string fileItemLine(IPropertiesProvider& provider) {
    using rules_test::printedProperty;
    // A value the provider does not give prints as "absent" in its own place, so the line keeps
    // its eight parts even after a reset.
    return fileItemDualText(provider, 0) + "|" + fileItemDualText(provider, 1) + "|" +
           printedProperty<PT_Path>(provider, 2) + "|" + printedProperty<PT_Path>(provider, 3) +
           "|" + fileItemDualText(provider, 4) + "|" + printedProperty<PT_Integer>(provider, 5) +
           "|" + fileItemDualText(provider, 6) + "|" + printedProperty<PT_Bool>(provider, 7);
}

// Supplies the process that fileItemWrite puts on its events. Its image differs from the written
// paths in the tests, which keeps isSelf false for them.
std::shared_ptr<ProcessInfo> fileItemActor() {
    return test_support::makeProcess(20, L"/Applications/Actor.app/Contents/MacOS/Actor");
}

// Builds a create event and replaces the sample's path with the given one. The path is taken by
// value, so NameSplitting still has its own copy for the failure message.
std::unique_ptr<FileIoCreateEvent> fileItemWrite(Path path) {
    auto event =
        event_samples::makeSample<FileIoCreateEvent>(fileItemActor(), event_samples::kTime);
    event->path = std::move(path);
    return event;
}

// Binds at event scope, the event's process in context; empty when the group does not apply.
std::string boundFileItem(IPropertiesProvider& provider, const BaseEvent& event) {
    // processScope stays at the fake's default here. The provider may still be read after this
    // function returns, as DualFormFollowsThePathFamily does, so the caller keeps the event alive
    // for as long as it asks for values.
    rules_test::FakeEvaluationContext context;
    context.event = &event;
    context.process = event.process;
    // Drops the binding to the previous event, because the tests pass one provider through many
    // rows.
    provider.resetContext();
    return provider.setContext(context) ? fileItemLine(provider) : "not applied";
}

// The first row shows the cuts: the last backslash ends the directory c:\docs\, the last dot parts
// archive.tar from gz, and 11 is the length of archive.tar. A dot at the very end starts no
// extension, so "name." keeps its dot and counts 5, while a leading dot leaves an empty name of
// length 0.
TEST(FileItemValues, NameSplitting) {
    struct Row {
        Path path;
        // Fields in the order of fileItemLine: name, extension, Path, FullPath, whole file name,
        // length of the name, stream name, isSelf.
        std::string expected;
    };
    // In Report.docx:Zone.Identifier a dot comes before the colon, so the name is report with
    // length 6 and the extension docx. In data:stream.txt no dot comes before the colon, so there
    // is no extension and the whole text counts as the name, 15 characters, though stream.txt is
    // still given as the stream.
    const std::vector<Row> rows{
        {Path(0, L"c:\\docs\\archive.tar.gz"),
         R"(ci:archive.tar|ci:gz|0:c:\docs\|0:c:\docs\archive.tar.gz|ci:archive.tar.gz|11|ci:|false)"},
        {Path(64, L"/Users/u/.profile"),
         "ci:|ci:profile|64:/users/u/|64:/users/u/.profile|ci:.profile|0|ci:|false"},
        {Path(0, L"c:\\readme"), R"(ci:readme|ci:|0:c:\|0:c:\readme|ci:readme|6|ci:|false)"},
        {Path(0, L"c:\\name."), R"(ci:name.|ci:|0:c:\|0:c:\name.|ci:name.|5|ci:|false)"},
        // The extension search stops at the first colon.
        {Path(0, L"c:\\Report.docx:Zone.Identifier"),
         R"(ci:report|ci:docx|0:c:\|0:c:\report.docx:zone.identifier|)"
         R"(ci:report.docx:zone.identifier|6|ci:zone.identifier|false)"},
        {Path(0, L"c:\\data:stream.txt"),
         R"(ci:data:stream.txt|ci:|0:c:\|0:c:\data:stream.txt|ci:data:stream.txt|15|)"
         R"(ci:stream.txt|false)"},
        // A remainder ending in its separator names no file: Path equals FullPath.
        {Path(0, L"c:\\docs\\"), R"(ci:|ci:|0:c:\docs\|0:c:\docs\|ci:|0|ci:|false)"},
        // A file directly under a known location.
        {Path(77, L"Disk.dmg"), "ci:disk|ci:dmg|77:|77:disk.dmg|ci:disk.dmg|4|ci:|false"},
        // Only the family's own separator splits.
        {Path(0, L"c:\\dir\\a/b.txt"),
         R"(ci:a/b|ci:txt|0:c:\dir\|0:c:\dir\a/b.txt|ci:a/b.txt|3|ci:|false)"},
        {Path(256, L"/tmp/A\\B.Txt"),
         R"(cs:A\B|cs:Txt|256:/tmp/|256:/tmp/A\B.Txt|cs:A\B.Txt|3|cs:|false)"},
        // macOS names are stored lower-cased, Linux ones as given.
        {Path::fromText(L"/Users/Shared/Setup.PKG", kOsKindMac),
         "ci:setup|ci:pkg|64:/users/shared/|64:/users/shared/setup.pkg|ci:setup.pkg|5|ci:|false"},
    };
    const auto provider = createFileItemProvider();
    for (const Row& row : rows) {
        const auto event = fileItemWrite(row.path);
        EXPECT_EQ(boundFileItem(*provider, *event), row.expected)
            << utils::wideToUtf8(row.path.toString(false));
    }
}

// The ids lie on both sides of 256, the first one whose names keep their case: 101 still gives
// "ext", while 256 gives "Ext".
TEST(FileItemValues, DualFormFollowsThePathFamily) {
    const auto provider = createFileItemProvider();
    for (const std::uint32_t id : {0u, 5u, 30u, 64u, 90u, 101u, 256u, 257u, 270u}) {
        // Under mount point 0 the slash does not split, as the a/b.txt row above shows, but the
        // extension is what follows the last dot either way, so one text serves for the whole list
        // of ids.
        const auto event = fileItemWrite(Path(id, L"Dir/Name.Ext"));
        ASSERT_NE(boundFileItem(*provider, *event), "not applied");
        const bool linux = id >= 256;
        // Three characters are enough to tell the forms apart, and an absent value would give
        // "abs" and fail as well.
        EXPECT_EQ(fileItemDualText(*provider, 4).substr(0, 3), linux ? "cs:" : "ci:") << id;
        // Both plain string types hand out the same stored text.
        std::wstring_view insensitive;
        std::wstring_view sensitive;
        // These are ASSERTs because two failed reads would leave both views empty, and the
        // comparison below would then find them equal.
        ASSERT_TRUE(provider->typed<PT_CaseInsensitiveString>().getProperty(1, insensitive));
        ASSERT_TRUE(provider->typed<PT_CaseSensitiveString>().getProperty(1, sensitive));
        EXPECT_EQ(insensitive, sensitive);
        EXPECT_EQ(utils::wideToUtf8(insensitive), linux ? "Ext" : "ext") << id;
    }

    // The rule's platform types the four names: Any 3, Linux 2, OSX 1, Windows 0.
    for (const auto& create :
         {&createFileItemProvider, &createDestFileItemProvider, &createClientFileItemProvider}) {
        // The three factories share one signature, so their addresses fit in one list and the
        // groups get identical checks.
        const auto group = create();
        EXPECT_EQ(group->getPropertiesCount(), 8u);
        // With Any, a path of either family may turn up, so the type stays dual and the binding
        // settles which form is filled.
        EXPECT_EQ(group->getPropertyType(4, 3), PT_DualString);
        EXPECT_EQ(group->getPropertyType(4, 2), PT_CaseSensitiveString);
        EXPECT_EQ(group->getPropertyType(4, 1), PT_CaseInsensitiveString);
        EXPECT_EQ(group->getPropertyType(4, 0), PT_CaseInsensitiveString);
        for (const std::uint32_t os : {0u, 1u, 2u, 3u}) {
            EXPECT_EQ(group->getPropertyType(5, os), PT_Integer);
            // Valid ids run from 0 to 7, so 8 is the first one past the end: its type falls back
            // to the case-insensitive string, and its name, checked below, is null.
            EXPECT_EQ(group->getPropertyType(8, os), PT_CaseInsensitiveString);
        }
        EXPECT_EQ(group->getPropertyName(8), nullptr);
        // 99 is not a valid id, so a lookup that returned true without writing its result would
        // fail the check for 7. The upper-case spelling shows that the search ignores case.
        std::uint32_t id = 99;
        EXPECT_TRUE(group->findProperty(L"ISSELF", id));
        EXPECT_EQ(id, 7u);
        EXPECT_TRUE(group->getSupportedOperations().empty());
    }
}

// The file each event class names, the actor's image standing for "none".
TEST(FileItemBinding, FilePerEventClass) {
    // Target, client and actor have different images, so picking the wrong process changes the
    // printed line.
    const auto target = test_support::makeProcess(30, L"/usr/bin/Target");
    const auto client = test_support::makeProcess(31, L"/usr/bin/Client");
    const auto actor = fileItemActor();
    const Path file(64, L"/tmp/File.txt");
    const std::string fileLine = "ci:file|ci:txt|64:/tmp/|64:/tmp/file.txt|ci:file.txt|4|ci:|false";
    const std::string targetLine =
        "ci:target|ci:|64:/usr/bin/|64:/usr/bin/target|ci:target|6|ci:|false";
    // isSelf is true because the fallback file is the image of the very process that boundFileItem
    // puts in the context.
    const std::string actorLine =
        "ci:actor|ci:|64:/applications/actor.app/contents/macos/|"
        "64:/applications/actor.app/contents/macos/actor|ci:actor|5|ci:|true";

    // E cannot be deduced from a lambda handed over as a std::function, hence the explicit
    // sample.operator()<E> calls. The fill step sees the concrete event type and can set its
    // fields before the event is returned as a BaseEvent.
    const auto sample = [&]<class E>(std::function<void(E&)> fill) -> std::unique_ptr<BaseEvent> {
        auto event = event_samples::makeSample<E>(actor, event_samples::kTime);
        fill(*event);
        return event;
    };
    struct Row {
        std::string what;
        std::unique_ptr<BaseEvent> event;
        std::string fileItem;
    };
    std::vector<Row> rows;
    rows.push_back({"process", sample.operator()<ProcessEvent>([](auto&) {}), actorLine});
    rows.push_back({"open process",
                    sample.operator()<OpenProcessEvent>([&](auto& e) { e.targetProcess = target; }),
                    targetLine});
    // A missing target does not make the group refuse the event; it falls back to the actor.
    rows.push_back({"open process without target",
                    sample.operator()<OpenProcessEvent>([](auto&) {}), actorLine});
    rows.push_back({"create", sample.operator()<FileIoCreateEvent>([&](auto& e) { e.path = file; }),
                    fileLine});
    rows.push_back(
        {"info", sample.operator()<FileIoInfoEvent>([&](auto& e) { e.path = file; }), fileLine});
    rows.push_back({"read write",
                    sample.operator()<FileIoReadWriteEvent>([&](auto& e) { e.path = file; }),
                    fileLine});
    // newPath names another file so that reading the wrong field would show; the new name belongs
    // to the destination group.
    rows.push_back({"rename, the old name", sample.operator()<FileRenameEvent>([&](auto& e) {
                        e.path = file;
                        e.newPath = Path(64, L"/tmp/new.bin");
                    }),
                    fileLine});
    rows.push_back(
        {"dll", sample.operator()<DllLoadEvent>([&](auto& e) { e.modulePath = file; }), fileLine});
    rows.push_back(
        {"drop", sample.operator()<ModuleDropEvent>([&](auto& e) { e.path = file; }), fileLine});
    // Both processes are set to show that the target is chosen and the client ignored.
    rows.push_back({"wmi execution", sample.operator()<WmiExecutionEvent>([&](auto& e) {
                        e.targetProcess = target;
                        e.clientProcess = client;
                    }),
                    targetLine});
    rows.push_back({"injection", sample.operator()<CodeInjectionEvent>([&](auto& e) {
                        e.targetProcess = target;
                    }),
                    targetLine});
    rows.push_back({"driver", sample.operator()<DriverEvent>([&](auto& e) { e.driverPath = file; }),
                    fileLine});
    rows.push_back({"attribute",
                    sample.operator()<FileAttributeEvent>([&](auto& e) { e.path = file; }),
                    fileLine});
    rows.push_back({"service", sample.operator()<WinServicesActivityEvent>([&](auto& e) {
                        e.modulePath = file;
                    }),
                    fileLine});
    // The kind of action decides for a task: this one carries a program path to describe, while
    // the uuid in the next row carries none and leads back to the actor.
    rows.push_back({"task program", sample.operator()<WinScheduledTaskEvent>([&](auto& e) {
                        e.action = ScheduledTaskExecAction{file, {}, 0, "", Path()};
                    }),
                    fileLine});
    rows.push_back({"task COM handler", sample.operator()<WinScheduledTaskEvent>([](auto& e) {
                        e.action = boost::uuids::uuid{};
                    }),
                    actorLine});
    rows.push_back({"disk image",
                    sample.operator()<WinVirtualDiskMountedEvent>([&](auto& e) { e.path = file; }),
                    fileLine});
    rows.push_back({"dns", sample.operator()<DnsResolveEvent>([](auto&) {}), actorLine});
    // The client is set but does not count for this group; the client group, tested further down,
    // is the one that reports it.
    rows.push_back({"wmi query",
                    sample.operator()<WmiQueryEvent>([&](auto& e) { e.clientProcess = client; }),
                    actorLine});

    const auto provider = createFileItemProvider();
    for (const Row& row : rows) {
        EXPECT_EQ(boundFileItem(*provider, *row.event), row.fileItem) << row.what;
    }
}

TEST(FileItemBinding, ProcessScopeAndMissingProcess) {
    const auto provider = createFileItemProvider();
    const auto write = fileItemWrite(Path(64, L"/tmp/written.txt"));
    rules_test::FakeEvaluationContext context;
    context.event = write.get();

    // On a process the file is that process's image, whatever the event wrote.
    context.processScope = true;
    context.process = test_support::makeProcess(40, L"/sbin/Parent");
    ASSERT_TRUE(provider->setContext(context));
    EXPECT_EQ(fileItemLine(*provider),
              "ci:parent|ci:|64:/sbin/|64:/sbin/parent|ci:parent|6|ci:|true");

    // At event scope the written file is not the image of the process in context.
    provider->resetContext();
    context.processScope = false;
    // The context still holds /sbin/Parent while the event writes /tmp/written.txt; only
    // processScope has changed since the first binding.
    ASSERT_TRUE(provider->setContext(context));
    EXPECT_EQ(printedProperties(*provider).back(), "isSelf: false");

    // An event naming no file, with no process in context: nothing to describe.
    provider->resetContext();
    // The event is made without a process too, so neither it nor the context offers an image to
    // fall back on.
    const auto dns = event_samples::makeSample<DnsResolveEvent>(nullptr, event_samples::kTime);
    context.event = dns.get();
    context.process = nullptr;
    EXPECT_FALSE(provider->setContext(context));

    // isSelf ignores letter case, on Linux paths too.
    provider->resetContext();
    const auto linuxWrite = fileItemWrite(Path(256, L"/opt/Tool"));
    context.event = linuxWrite.get();
    context.process = test_support::makeProcess(41);
    // Mount point 256 keeps letter case, so the two paths are stored as different texts and only a
    // comparison that folds case can find them equal.
    context.process->imagePath = Path(256, L"/opt/tool");
    ASSERT_TRUE(provider->setContext(context));
    EXPECT_EQ(printedProperties(*provider).back(), "isSelf: true");

    // A clone points at the same file and answers without a new binding.
    const auto clone = provider->clone();
    // The clone is read while the original is still bound so that the two lines can be compared;
    // the reset below then empties the original.
    EXPECT_EQ(fileItemLine(*clone), fileItemLine(*provider));
    provider->resetContext();
    EXPECT_EQ(fileItemLine(*provider), "absent|absent|absent|absent|absent|absent|absent|absent");
}

TEST(FileItemBinding, DestAndClientGroups) {
    const auto actor = fileItemActor();
    const auto client = test_support::makeProcess(50, L"/usr/bin/Client");
    auto rename = event_samples::makeSample<FileRenameEvent>(actor, event_samples::kTime);
    rename->path = Path(64, L"/tmp/old.txt");
    // The new name is the actor's own image: isSelf still answers false for this group.
    rename->newPath = actor->imagePath;
    const auto write = fileItemWrite(Path(64, L"/tmp/x.txt"));
    // The client is also the event's own process and so the one in context. Its image would count
    // as isSelf if this group compared the two, yet the expected line ends in false.
    auto wmiCall = event_samples::makeSample<WmiExecutionEvent>(client, event_samples::kTime);
    wmiCall->clientProcess = client;
    auto wmiQuery = event_samples::makeSample<WmiQueryEvent>(actor, event_samples::kTime);
    wmiQuery->clientProcess = client;
    // clientProcess is left unset, and the client group then refuses the event instead of turning
    // to the actor as the main group does.
    const auto anonymousQuery =
        event_samples::makeSample<WmiQueryEvent>(actor, event_samples::kTime);

    const auto dest = createDestFileItemProvider();
    EXPECT_EQ(boundFileItem(*dest, *rename),
              "ci:actor|ci:|64:/applications/actor.app/contents/macos/|"
              "64:/applications/actor.app/contents/macos/actor|ci:actor|5|ci:|false");
    EXPECT_EQ(boundFileItem(*dest, *write), "not applied");
    EXPECT_EQ(boundFileItem(*dest, *wmiCall), "not applied");

    const auto clientItem = createClientFileItemProvider();
    const std::string clientLine =
        "ci:client|ci:|64:/usr/bin/|64:/usr/bin/client|ci:client|6|ci:|false";
    EXPECT_EQ(boundFileItem(*clientItem, *wmiCall), clientLine);
    EXPECT_EQ(boundFileItem(*clientItem, *wmiQuery), clientLine);
    EXPECT_EQ(boundFileItem(*clientItem, *anonymousQuery), "not applied");
    EXPECT_EQ(boundFileItem(*clientItem, *write), "not applied");

    // Neither applies to conditions on a process.
    rules_test::FakeEvaluationContext context;
    // The rename and the WMI call both bound at event scope above, so the process scope alone is
    // what gets them refused here.
    context.processScope = true;
    context.process = actor;
    context.event = rename.get();
    EXPECT_FALSE(dest->setContext(context));
    context.event = wmiCall.get();
    EXPECT_FALSE(clientItem->setContext(context));
}

}  // namespace
}  // namespace rules
