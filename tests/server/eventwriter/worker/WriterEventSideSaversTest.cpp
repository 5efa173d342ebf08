// The savers of single events' additional data on a recording connection: what each kind
// binds, the text ids it looks up first, and that a record leaves its queue once written, so
// that a flush after a failed one writes nothing twice.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlEventSideRecords.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"

namespace {

using writer_worker_test::SharedRecordingPool;
using writer_worker_test::WorkerEnvironment;
using Bindings = test_support::RecordingConnection::Bindings;
using Binding = test_support::RecordingConnection::Binding;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kEventTime = 1'700'000'000'000'000;
// Base of the ids that addStoredRecord hands out: the record at position 0 gets 900, the next one
// 901. A bound 900 therefore shows which event a row was written for.
constexpr std::int64_t kEventId = 900;

// A side record of the event at `index` with every other field default.
template <typename Record>
Record sideRecord(std::uint64_t index) {
    Record record;
    record.eventIndex = index;
    return record;
}

// The using declarations open the queues and insertEventsAdditionalData to the tests, which fill a
// queue by hand and run the savers without the rest of a flush. A further queue has to be named
// here before a test can fill it.
class SideSavingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::amsiScriptRecords;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::insertEventsAdditionalData;
    using SqlWriterWorker::scheduledTasks;
    using SqlWriterWorker::servicesActivity;
    using SqlWriterWorker::shadowCopyDeletions;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::usbMounts;
    using SqlWriterWorker::wmiExecutions;
    using SqlWriterWorker::wmiPersistence;
};

// A test queues side records on worker_, scripts the look-ups with answer(), runs
// insertEventsAdditionalData() and reads the recorded bindings back through runs() and values().
// Bindings are compared as text, where a null shows as "NULL".
class WriterEventSideSavers : public ::testing::Test {
protected:
    void SetUp() override {
        // The worker shares env_.statements with answer(), so the statement texts it prepares are
        // the same ones the scripted answers are filed under.
        worker_ = writer_worker_test::makeDatabaseWorker<SideSavingWorker>(env_, &pool_,
                                                                           &env_.statements);
    }

    // A stored event (id kEventId + position) of `process`.
    std::uint64_t addStoredRecord(std::shared_ptr<ProcessReference> process = nullptr) {
        // The kind of event does not matter here. The side rows take only its id, its time and,
        // for scripts, its process, so a plain rename event serves them all.
        const FileRenameEvent event(nullptr, utils::toTimePoint(kEventTime));
        SqlEventRecord& record = worker_->eventRecords.emplace_back(
            event, 1, RecordTarget{}, process ? process : emptyProcessReference(),
            emptyProcessReference());
        const std::uint64_t index = worker_->eventRecords.size() - 1;
        // No test here inserts the event itself, so the row id that the side rows refer to is set
        // by hand. It has to be there before the savers run.
        record.id = kEventId + static_cast<std::int64_t>(index);
        return index;
    }

    // Each run of the statement answers the next of `ids` as a one-column row; "" answers no
    // row.
    void answer(ESqlStatement id, const std::vector<std::string>& ids) {
        // Answers are filed under the statement's text, and operator[] creates the list on first
        // use. A second call for the same statement appends to the answers already there instead
        // of replacing them.
        auto& runs = pool_.connection->log->preparedAnswers[env_.statements.getStatement(id).text];
        for (const std::string& value : ids) {
            runs.push_back(value.empty() ? std::vector<test_support::TableResultSet::Row>{}
                                         : std::vector<test_support::TableResultSet::Row>{{value}});
        }
    }

    // The log covers the whole test, so after two flushes the counts are sums over both.
    std::vector<Bindings> runs(ESqlStatement id) const { return pool_.runsOf(id); }

    static std::vector<std::string> values(const Bindings& run) {
        return writer_worker_test::boundValues(run);
    }

    // worker_ is declared last and so destroyed first, while the pool and the statements it points
    // to still exist.
    WorkerEnvironment env_;
    SharedRecordingPool pool_;
    std::unique_ptr<SideSavingWorker> worker_;
};

TEST_F(WriterEventSideSavers, WmiExecutionBindsTheTextIdsOfItsNames) {
    const auto client = std::make_shared<ExistingProcessReference>(77, 0, 0, nullptr, nullptr);
    const std::uint64_t index = addStoredRecord();
    // Longer than the 768 characters a name may have, so the cut shows in the look-up below.
    const std::wstring longClass(1000, L'c');
    worker_->wmiExecutions.push_back(WmiExecutionRecord{
        index, longClass, L"Create", std::wstring(5000, L'x'), true, L"host", client});
    // The answers are used up in the order of the look-ups: 11 for the class, 12 for the method,
    // 13 for the host. The command line has its own statement and gets 21.
    answer(ESqlStatement::GET_WMI_STRING_ID, {"11", "12", "13"});
    answer(ESqlStatement::GET_WMI_TEXT_ID, {"21"});
    worker_->insertEventsAdditionalData();

    const auto inserts = runs(ESqlStatement::INSERT_WMI_EXECUTION_EVENTS);
    ASSERT_EQ(inserts.size(), 1u);
    // The host is looked up third but bound last, after the client's process id 77, so 13 closes
    // the row although 21 stands before it.
    EXPECT_EQ(values(inserts[0]), (std::vector<std::string>{"900", "2023-11-14 22:13:20", "11",
                                                            "12", "21", "true", "77", "13"}));
    // Names are cut to 768 characters, the command line is looked up whole.
    const auto names = runs(ESqlStatement::GET_WMI_STRING_ID);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].at(0).value, std::string(768, 'c'));
    EXPECT_EQ(names[0].at(1).value, "0");
    EXPECT_EQ(runs(ESqlStatement::GET_WMI_TEXT_ID).at(0).at(0).value.size(), 5000u);
    EXPECT_TRUE(worker_->wmiExecutions.empty());
}

TEST_F(WriterEventSideSavers, AWmiNameWithoutIdEndsTheSaverUnretried) {
    // The class is the first name looked up, so the missing id hits before the method, the command
    // line or the host is reached.
    worker_->wmiExecutions.push_back(
        WmiExecutionRecord{addStoredRecord(), L"a", L"b", L"c", false, L"d", nullptr});
    answer(ESqlStatement::GET_WMI_STRING_ID, {""});
    try {
        worker_->insertEventsAdditionalData();
        // FAIL() records the failure and returns from the test. An exception of another type is
        // not caught below and fails the test as well.
        FAIL() << "no error";
    } catch (const SqlWriterError& error) {
        // rfind with position 0 finds the text only at the very start, which makes this a prefix
        // check. The rest of the message is left open.
        EXPECT_EQ(std::string(error.what()).rfind("Failed to normalize WMI string at ", 0), 0u)
            << error.what();
    }
    // A single look-up proves two things: the failed one was not repeated, and the remaining names
    // were not tried.
    EXPECT_EQ(runs(ESqlStatement::GET_WMI_STRING_ID).size(), 1u);
    EXPECT_TRUE(runs(ESqlStatement::INSERT_WMI_EXECUTION_EVENTS).empty());
    // The record leaves its queue only once written, so after the error it is still there.
    EXPECT_EQ(worker_->wmiExecutions.size(), 1u);
}

TEST_F(WriterEventSideSavers, PersistenceOfTheEmptyUserWritesNull) {
    const std::uint64_t index = addStoredRecord();
    worker_->wmiPersistence.push_back(
        WmiPersistenceRecord{index, emptyUserReference(), L"filter", L"query", L"consumer", L"h"});
    // Both records belong to the same event: persistence accepts several rows per event, so the
    // shared index is intended.
    worker_->wmiPersistence.push_back(WmiPersistenceRecord{
        index, std::make_shared<ExistingUserReference>(5, L"jo", L""), L"f", L"q", L"c", L"h"});
    // Four look-ups per record, one for each text: 31 to 34 go to the first record and 41 to 44 to
    // the second.
    answer(ESqlStatement::GET_WMI_STRING_ID, {"31", "32", "33", "34", "41", "42", "43", "44"});
    worker_->insertEventsAdditionalData();
    const auto inserts = runs(ESqlStatement::INSERT_WMI_PERSISTENCE_EVENTS);
    ASSERT_EQ(inserts.size(), 2u);
    EXPECT_EQ(values(inserts[0]), (std::vector<std::string>{"900", "2023-11-14 22:13:20", "NULL",
                                                            "31", "32", "33", "34"}));
    // Position 2 is the user: NULL for the empty reference above, the stored id 5 here.
    EXPECT_EQ(values(inserts[1])[2], "5");
}

TEST_F(WriterEventSideSavers, ScheduledTaskArgumentsAreCut) {
    WinScheduledTaskRecord task;
    task.eventIndex = addStoredRecord();
    task.taskName = L"t";
    task.taskLocation = L"\\";
    task.isEnabled = 1;
    task.arguments = std::wstring(20000, L'a');
    // The queue takes a copy, so the same object is changed and pushed again below. Fields not
    // touched in between, such as the name and the location, are equal in both records.
    worker_->scheduledTasks.push_back(task);
    task.arguments.reset();
    // Bound as the plain number, not turned into a date text as the event's time is.
    task.boundary = 86'400'000'000;
    task.workingDirectory = std::wstring(20000, L'w');
    // Sixteen different byte values, so that a swapped byte order would show in the hex text.
    task.comHandler = boost::uuids::uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    worker_->scheduledTasks.push_back(task);
    worker_->insertEventsAdditionalData();

    const auto inserts = runs(ESqlStatement::INSERT_WIN_SCHEDULED_TASK_EVENTS);
    ASSERT_EQ(inserts.size(), 2u);
    const auto first = values(inserts[0]);
    // Of the 20000 characters 16384 are left. The working directory of the second task has the
    // same length and is bound whole, so the limit belongs to the arguments alone.
    EXPECT_EQ(first[6], std::string(16384, 'a'));
    // Positions 4, 5, 7 and 8 are the enabled flag, the boundary, the working directory and the
    // COM handler. The optional ones that were not set become NULL rather than 0 or an empty text.
    EXPECT_EQ((std::vector<std::string>{first[4], first[5], first[7], first[8]}),
              (std::vector<std::string>{"1", "NULL", "NULL", "NULL"}));
    const auto second = values(inserts[1]);
    EXPECT_EQ(second[5], "86400000000");
    EXPECT_EQ(second[6], "NULL");
    EXPECT_EQ(second[7].size(), 20000u);
    // The handler is bound as 32 upper-case hex digits in byte order, without dashes.
    EXPECT_EQ(second[8], "0102030405060708090A0B0C0D0E0F10");
}

TEST_F(WriterEventSideSavers, ServiceActivityBindsItsNameAndTypes) {
    worker_->servicesActivity.push_back(
        WinServicesActivityRecord{addStoredRecord(), L"svc", 1, 16, 2});
    worker_->insertEventsAdditionalData();
    const auto inserts = runs(ESqlStatement::INSERT_WIN_SERVICES_ACTIVITY_EVENTS);
    ASSERT_EQ(inserts.size(), 1u);
    // Of the record's three numbers 1, 16 and 2 only the last two reach the row.
    EXPECT_EQ(values(inserts[0]),
              (std::vector<std::string>{"900", "2023-11-14 22:13:20", "svc", "16", "2"}));
}

TEST_F(WriterEventSideSavers, UsbMountMapsTheInterfacesThatGotAnId) {
    USBMountRecord mount;
    mount.eventIndex = addStoredRecord();
    mount.deviceName = L"disk";
    mount.className = L"USB";
    mount.interfaces = {{L"if0", L"p0"}, {L"if1", L"p1"}};
    worker_->usbMounts.push_back(mount);
    // The two numbers share one 64-bit value: the upper half 0x1234 is bound as 4660, the lower
    // half 0xABCD as 43981. Without a value both columns are NULL, as for the first mount.
    mount.vendorAndProduct = 0x0000'1234'0000'ABCDull;
    mount.bluetoothAddress = L"aa:bb";
    // The second mount has no interfaces, so the look-ups and mappings counted below come from the
    // first one.
    mount.interfaces.clear();
    worker_->usbMounts.push_back(mount);
    // The first interface gets no row back and so no id, the second gets 61.
    answer(ESqlStatement::INSERT_AND_GET_USB_INTERFACE_ID, {"", "61"});
    worker_->insertEventsAdditionalData();

    const auto mounts = runs(ESqlStatement::INSERT_USB_MOUNT_EVENT);
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(values(mounts[0]), (std::vector<std::string>{"900", "2023-11-14 22:13:20", "disk",
                                                           "USB", "NULL", "NULL", "NULL"}));
    EXPECT_EQ(values(mounts[1]), (std::vector<std::string>{"900", "2023-11-14 22:13:20", "disk",
                                                           "USB", "4660", "43981", "aa:bb"}));
    const auto lookups = runs(ESqlStatement::INSERT_AND_GET_USB_INTERFACE_ID);
    // The missing id of if0 did not stop the look-up of if1. This differs from the WMI names,
    // where a missing id ends the saver with an error.
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(values(lookups[1]), (std::vector<std::string>{"if1", "p1", "0"}));
    const auto mappings = runs(ESqlStatement::INSERT_USB_EVENT_TO_INTERFACE_MAPPING);
    // Only the interface with an id is mapped, to event 900. For if0 there is nothing a mapping
    // row could refer to.
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(values(mappings[0]), (std::vector<std::string>{"900", "61"}));
}

TEST_F(WriterEventSideSavers, AmsiWritesOneRowPerPieceWithTheNameIds) {
    const auto process = std::make_shared<ExistingProcessReference>(55, 0, 0, nullptr, nullptr);
    // The process belongs to the event record, not to the script record: its id 55 reaches the
    // script's rows through the index.
    const std::uint64_t index = addStoredRecord(process);
    // The script is two full pieces and five characters long, so it is split into three. The
    // application name exceeds 768 characters, and the script's own name is empty.
    const AmsiTriggerEvent event(nullptr, utils::toTimePoint(kEventTime), std::wstring(1000, L'p'),
                                 L"", std::wstring(2 * kScriptContentPieceLength + 5, L's'),
                                 UniqueModuleIdentifier{});
    worker_->amsiScriptRecords.emplace_back(index, event);
    answer(ESqlStatement::INSERT_AMSI_SCRIPT_APPLICATION, {"3"});
    answer(ESqlStatement::INSERT_AMSI_SCRIPT_FRAGMENT, {"101", "", "103"});
    worker_->insertEventsAdditionalData();

    // An empty name is not looked up at all.
    EXPECT_TRUE(runs(ESqlStatement::INSERT_AMSI_SCRIPT_NAME).empty());
    const auto application = runs(ESqlStatement::INSERT_AMSI_SCRIPT_APPLICATION);
    // The application is looked up once for the record, though all three rows carry its id 3.
    ASSERT_EQ(application.size(), 1u);
    EXPECT_EQ(values(application[0]), (std::vector<std::string>{std::string(768, 'p'), "-1"}));
    const auto pieces = runs(ESqlStatement::INSERT_AMSI_SCRIPT_FRAGMENT);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].at(0).value.size(), kScriptContentPieceLength);
    EXPECT_EQ(pieces[2].at(0).value.size(), 5u);
    const auto rows = runs(ESqlStatement::INSERT_AMSI_EVENT);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(values(rows[0]), (std::vector<std::string>{"900", "55", "2023-11-14 22:13:20", "101",
                                                         "NULL", "NULL", "3", "NULL"}));
    // A piece without id is written with 0.
    EXPECT_EQ(values(rows[1])[3], "0");
    EXPECT_EQ(values(rows[2])[3], "103");
}

TEST_F(WriterEventSideSavers, RecordsOfFilteredOutEventsWriteNothingAndLeave) {
    const std::uint64_t index = addStoredRecord();
    // The flag sits on the event record, and the savers find it through the index that each side
    // record holds.
    worker_->eventRecords[index].filteredOut = true;
    worker_->wmiExecutions.push_back(
        WmiExecutionRecord{index, L"a", L"b", L"c", false, L"d", nullptr});
    worker_->wmiPersistence.push_back(WmiPersistenceRecord{index, nullptr, L"", L"", L"", L""});
    worker_->servicesActivity.push_back(WinServicesActivityRecord{index, L"s", 0, 0, 0});
    worker_->scheduledTasks.push_back(sideRecord<WinScheduledTaskRecord>(index));
    worker_->shadowCopyDeletions.push_back(sideRecord<VolumeShadowCopyDeleteRecord>(index));
    worker_->usbMounts.push_back(sideRecord<USBMountRecord>(index));
    worker_->amsiScriptRecords.emplace_back(
        index, AmsiTriggerEvent(nullptr, utils::toTimePoint(kEventTime), L"a", L"n", L"script",
                                UniqueModuleIdentifier{}));
    worker_->insertEventsAdditionalData();
    // Not even a look-up was prepared, so a filtered-out event leaves no texts behind that no row
    // uses.
    EXPECT_TRUE(pool_.connection->log->prepared.empty());
    EXPECT_TRUE(worker_->wmiExecutions.empty());
    EXPECT_TRUE(worker_->usbMounts.empty());
    EXPECT_TRUE(worker_->amsiScriptRecords.empty());
}

// Shadow copies, USB mounts and scripts refuse a second row of one event: a flush that failed
// after writing some of them must not hand them over again.
TEST_F(WriterEventSideSavers, AFlushAfterAFailedOneWritesEachRowOnce) {
    const std::uint64_t index = addStoredRecord();
    // One character more than a piece holds, which makes two pieces and so two rows for this one
    // event.
    worker_->amsiScriptRecords.emplace_back(
        index, AmsiTriggerEvent(nullptr, utils::toTimePoint(kEventTime), L"a", L"n",
                                std::wstring(kScriptContentPieceLength + 1, L's'),
                                UniqueModuleIdentifier{}));
    worker_->shadowCopyDeletions.push_back(sideRecord<VolumeShadowCopyDeleteRecord>(index));
    // The second deletion gets an event of its own, as one event can have only one such row.
    worker_->shadowCopyDeletions.push_back(
        sideRecord<VolumeShadowCopyDeleteRecord>(addStoredRecord()));
    USBMountRecord mount;
    mount.eventIndex = index;
    mount.interfaces = {{L"if0", L"p0"}, {L"if1", L"p1"}};
    worker_->usbMounts.push_back(mount);
    answer(ESqlStatement::INSERT_AND_GET_USB_INTERFACE_ID, {"61", "62"});
    // The mapping comes after the mount row, so the first flush fails with the mount written and
    // its interfaces still unmapped.
    pool_.connection->log->failOn = "INSERT INTO usb_event_interfaces";
    EXPECT_THROW(worker_->insertEventsAdditionalData(), dbc::SQLException);
    EXPECT_EQ(runs(ESqlStatement::INSERT_USB_MOUNT_EVENT).size(), 1u);
    // Scripts and shadow copies were written before the failure and have left their queues. The
    // mount stays queued because its mappings are still owed.
    EXPECT_TRUE(worker_->amsiScriptRecords.empty());
    EXPECT_TRUE(worker_->shadowCopyDeletions.empty());
    ASSERT_EQ(worker_->usbMounts.size(), 1u);

    pool_.connection->log->failOn.clear();
    worker_->insertEventsAdditionalData();
    // Counted over both flushes: two pieces and two deletions, each written by the first flush and
    // not again by the second.
    EXPECT_EQ(runs(ESqlStatement::INSERT_AMSI_EVENT).size(), 2u);
    EXPECT_EQ(runs(ESqlStatement::INSERT_VOLUME_SHADOW_COPY_DELETE_EVENT).size(), 2u);
    // The retried mount goes on with its mappings without inserting its own row a second time.
    // Both interfaces end up mapped once.
    EXPECT_EQ(runs(ESqlStatement::INSERT_USB_MOUNT_EVENT).size(), 1u);
    EXPECT_EQ(runs(ESqlStatement::INSERT_USB_EVENT_TO_INTERFACE_MAPPING).size(), 2u);
    EXPECT_TRUE(worker_->usbMounts.empty());
}

}  // namespace
