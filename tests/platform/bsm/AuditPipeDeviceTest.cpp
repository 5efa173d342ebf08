#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/bsm/audit_ioctl.h"
#include "platform/bsm/auditpipe_control.h"
#include "support/TempRoot.h"

namespace {

using platform_control::FakeAuditPipe;

class AuditPipeDevice : public ::testing::Test {
protected:
    // The device is declared before the reader, so its FIFO already exists when this open runs.
    AuditPipeDevice() : reader(open(device.path().c_str(), O_RDONLY | O_NONBLOCK)) {
        EXPECT_GE(reader, 0);
    }
    // The body runs before the members are destroyed, so the reader is closed while the device
    // still exists.
    ~AuditPipeDevice() override { close(reader); }

    // The request's result, and errno when it failed.
    std::pair<int, int> request(unsigned long code, void* argument) {
        // Cleared first, and read only after a failure, because a successful call need not reset
        // errno. A success therefore compares equal to the pair 0, 0.
        errno = 0;
        const int result = platform::ioctl(reader, code, argument);
        return {result, result < 0 ? errno : 0};
    }

    FakeAuditPipe device;
    int reader;
};

TEST_F(AuditPipeDevice, AnswersAndRecordsRequests) {
    int mode = AUDITPIPE_PRESELECT_MODE_LOCAL;
    EXPECT_EQ(request(AUDITPIPE_SET_PRESELECT_MODE, &mode), std::pair(0, 0));
    EXPECT_EQ(device.preselectMode(), AUDITPIPE_PRESELECT_MODE_LOCAL);

    // Raises the maximum above its default of 1024, so that the 5000 read back can then be set as
    // the limit.
    device.setQueueLimitMax(5000);
    std::uint32_t limit = 0;
    EXPECT_EQ(request(AUDITPIPE_GET_QLIMIT_MAX, &limit), std::pair(0, 0));
    EXPECT_EQ(limit, 5000u);
    EXPECT_EQ(request(AUDITPIPE_SET_QLIMIT, &limit), std::pair(0, 0));
    EXPECT_EQ(device.queueLimit(), 5000u);

    au_mask_t mask{0x400001F3, 0x10};
    EXPECT_EQ(request(AUDITPIPE_SET_PRESELECT_FLAGS, &mask), std::pair(0, 0));
    // The same struct is changed and sent again. The first flags must still hold 0x10 afterwards,
    // which shows that the device copied the mask and keeps the two sets apart.
    mask.am_failure = 0x20;
    EXPECT_EQ(request(AUDITPIPE_SET_PRESELECT_NAFLAGS, &mask), std::pair(0, 0));
    EXPECT_EQ(device.preselectFlags().am_failure, 0x10u);
    EXPECT_EQ(device.preselectNaFlags().am_success, 0x400001F3u);
    EXPECT_EQ(device.preselectNaFlags().am_failure, 0x20u);

    // Needs more than 32 bits, so a count cut to its low half would come back as 7.
    device.setDrops(0x1'0000'0007);
    std::uint64_t drops = 0;
    EXPECT_EQ(request(AUDITPIPE_GET_DROPS, &drops), std::pair(0, 0));
    EXPECT_EQ(drops, 0x1'0000'0007u);

    const auto recorded = device.requests();
    // The six requests above, in the order they were made.
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_EQ(recorded[0].code, AUDITPIPE_SET_PRESELECT_MODE);
    // A set request is recorded with its argument's bytes, here a four-byte int of 2 with the low
    // byte first.
    EXPECT_EQ(recorded[0].argument, (std::vector<std::uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(recorded[1].code, AUDITPIPE_GET_QLIMIT_MAX);
    // A get request carries nothing in, so its recorded argument is empty.
    EXPECT_TRUE(recorded[1].argument.empty());
    EXPECT_EQ(recorded[4].code, AUDITPIPE_SET_PRESELECT_NAFLAGS);
    // The success mask 0x400001F3 with its low byte first is F3 01 00 40, followed by the failure
    // mask 0x20.
    EXPECT_EQ(recorded[4].argument,
              (std::vector<std::uint8_t>{0xF3, 0x01, 0x00, 0x40, 0x20, 0, 0, 0}));
}

TEST_F(AuditPipeDevice, RefusesWhatTheDeviceDoesNotTake) {
    int mode = 7;
    EXPECT_EQ(request(AUDITPIPE_SET_PRESELECT_MODE, &mode), std::pair(-1, EINVAL));
    std::uint32_t limit = 1025;  // one past the default maximum
    EXPECT_EQ(request(AUDITPIPE_SET_QLIMIT, &limit), std::pair(-1, EINVAL));
    // Zero is refused as well, so a limit has a lower bound too.
    limit = 0;
    EXPECT_EQ(request(AUDITPIPE_SET_QLIMIT, &limit), std::pair(-1, EINVAL));
    EXPECT_EQ(request(AUDITPIPE_GET_DROPS, nullptr), std::pair(-1, EFAULT));
    int unknown = 0;
    EXPECT_EQ(request(0x40044101, &unknown), std::pair(-1, ENOTTY));
    // The refused mode 7 left the starting mode in place.
    EXPECT_EQ(device.preselectMode(), AUDITPIPE_PRESELECT_MODE_TRAIL);
}

TEST_F(AuditPipeDevice, ChosenRequestFailsUntilCleared) {
    device.failRequest(AUDITPIPE_SET_QLIMIT, EPERM);
    std::uint32_t limit = 10;
    EXPECT_EQ(request(AUDITPIPE_SET_QLIMIT, &limit), std::pair(-1, EPERM));
    // The chosen failure comes before any change to the device's state.
    EXPECT_NE(device.queueLimit(), 10u);
    // An error number of 0 lifts the failure, and the same request then works.
    device.failRequest(AUDITPIPE_SET_QLIMIT, 0);
    EXPECT_EQ(request(AUDITPIPE_SET_QLIMIT, &limit), std::pair(0, 0));
    EXPECT_EQ(device.queueLimit(), 10u);
    EXPECT_EQ(device.requests().size(), 2u);  // the failed one is recorded too
}

TEST_F(AuditPipeDevice, WrittenBytesReachTheReaderAndFlushDiscardsThem) {
    ASSERT_TRUE(device.write("record one"));
    char got[16] = {};
    // Six of the ten bytes are taken, which leaves the four of " one" pending. The buffer was
    // zeroed, so the text compared next is terminated.
    ASSERT_EQ(read(reader, got, 6), 6);
    EXPECT_STREQ(got, "record");
    EXPECT_EQ(device.pending(), 4u);

    ASSERT_TRUE(device.write("and more"));
    // Drops the four bytes left over and the eight just written.
    EXPECT_EQ(request(AUDITPIPE_FLUSH, nullptr), std::pair(0, 0));
    EXPECT_EQ(device.pending(), 0u);
    // An empty FIFO gives EAGAIN only while some descriptor has it open for writing; with none,
    // read would return 0 for end of file.
    EXPECT_EQ(read(reader, got, sizeof(got)), -1);  // empty, but not at its end
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(AuditPipeDevice, OtherDescriptorsGetTheSystemsRequests) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    int waiting = 0;
    // A request on an ordinary pipe reaches the system, which counts the three bytes waiting.
    EXPECT_EQ(platform::ioctl(fds[0], FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 3);
    int mode = AUDITPIPE_PRESELECT_MODE_LOCAL;
    // An audit request is not answered for a descriptor that is not the device, and the fake does
    // not record it either.
    EXPECT_EQ(platform::ioctl(fds[0], AUDITPIPE_SET_PRESELECT_MODE, &mode), -1);
    EXPECT_TRUE(device.requests().empty());
    close(fds[0]);
    close(fds[1]);
}

TEST_F(AuditPipeDevice, OneDeviceAtATime) {
    // The fixture's own device is still alive, so a second one is refused.
    EXPECT_THROW(FakeAuditPipe second, std::runtime_error);
}

TEST(AuditPipeDeviceLifetime, DestructionRemovesTheFifo) {
    std::string path;
    {
        // The inner scope ends the device's life while the path is kept for the check after it.
        FakeAuditPipe device;
        path = device.path();
        EXPECT_EQ(access(path.c_str(), F_OK), 0);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    FakeAuditPipe again;  // and a new one can be made
}

// The FIFO at /dev/auditpipe under the root is a device in every build, made by whoever
// feeds the agent's records.
class AuditPipeRootDevice : public ::testing::Test {
protected:
    // Each step needs the one before: the folder, the FIFO in it, then a reader on the FIFO.
    AuditPipeRootDevice() {
        std::filesystem::create_directories(root / "/dev");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(reader, 0);
    }
    ~AuditPipeRootDevice() override { close(reader); }

    std::pair<int, int> request(int fd, unsigned long code, void* argument) {
        errno = 0;
        const int result = platform::ioctl(fd, code, argument);
        return {result, result < 0 ? errno : 0};
    }

    test_support::TempRoot root;
    // Built from the root, so it has to be declared after it.
    const std::string fifo = (root / "/dev/auditpipe").string();
    int reader = -1;
};

TEST_F(AuditPipeRootDevice, AnswersRequestsAndOutlivesItsFeeders) {
    int mode = AUDITPIPE_PRESELECT_MODE_LOCAL;
    EXPECT_EQ(request(reader, AUDITPIPE_SET_PRESELECT_MODE, &mode), std::pair(0, 0));
    std::uint32_t limit = 0;
    EXPECT_EQ(request(reader, AUDITPIPE_GET_QLIMIT_MAX, &limit), std::pair(0, 0));
    EXPECT_EQ(limit, 1024u);
    limit = 1025;
    EXPECT_EQ(request(reader, AUDITPIPE_SET_QLIMIT, &limit), std::pair(-1, EINVAL));
    // Starts at 7 so that the 0 expected below must have been written by the request.
    std::uint64_t drops = 7;
    EXPECT_EQ(request(reader, AUDITPIPE_GET_DROPS, &drops), std::pair(0, 0));
    EXPECT_EQ(drops, 0u);

    // A feeder that writes and goes leaves its bytes readable and the FIFO without an end.
    const int feeder = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // Opening a FIFO for writing without blocking works only while a reader has it open, which the
    // fixture's reader provides.
    ASSERT_GE(feeder, 0);
    ASSERT_EQ(write(feeder, "record", 6), 6);
    close(feeder);
    char got[16] = {};
    ASSERT_EQ(read(reader, got, 3), 3);
    // Three of the six bytes are still waiting here, and the flush discards them.
    EXPECT_EQ(request(reader, AUDITPIPE_FLUSH, nullptr), std::pair(0, 0));
    // The feeder is closed by now, so EAGAIN rather than 0 means that the FIFO is still held open
    // for writing elsewhere.
    EXPECT_EQ(read(reader, got, sizeof(got)), -1);  // flushed, and not at an end
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(AuditPipeRootDevice, OnlyThatFifoIsTheDevice) {
    // Another FIFO, and the same FIFO once it no longer lies at the device's path.
    const std::string other = (root / "/dev/other").string();
    ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
    const int otherReader = open(other.c_str(), O_RDONLY | O_NONBLOCK);
    int mode = AUDITPIPE_PRESELECT_MODE_LOCAL;
    // Lying in the same folder and being a FIFO is not enough.
    EXPECT_EQ(request(otherReader, AUDITPIPE_SET_PRESELECT_MODE, &mode).first, -1);
    close(otherReader);
    ASSERT_EQ(rename(fifo.c_str(), (root / "/dev/moved").c_str()), 0);
    // The descriptor stays open across the rename and still refers to the same FIFO, so the
    // refusal comes from the path, not from a closed file.
    EXPECT_EQ(request(reader, AUDITPIPE_SET_PRESELECT_MODE, &mode).first, -1);
}

}  // namespace
