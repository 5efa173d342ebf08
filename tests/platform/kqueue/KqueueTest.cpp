#include "platform/kqueue/kqueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct Queue {
    Queue() : kq(kqueue()) { EXPECT_GE(kq, 0); }
    ~Queue() { close(kq); }
    int kq;
};

struct SocketPair {
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
};

struct kevent change(int fd, std::int16_t filter, std::uint16_t flags = EV_ADD | EV_ENABLE,
                     std::uint32_t fflags = 0, std::intptr_t data = 0, void* udata = nullptr) {
    return {static_cast<std::uintptr_t>(fd), filter, flags, fflags, data, udata};
}

const timespec kShortWait{0, 20'000'000};

TEST(Kqueue, ReadAndWriteReadinessAreSeparateRecords) {
    Queue queue;
    SocketPair pair;
    int marker = 0;
    const struct kevent changes[] = {
        change(pair.fds[0], EVFILT_READ, EV_ADD | EV_ENABLE, NOTE_LOWAT, 1, &marker),
        change(pair.fds[0], EVFILT_WRITE)};
    ASSERT_EQ(kevent(queue.kq, changes, 2, nullptr, 0, nullptr), 0);

    struct kevent records[4];
    // Nothing to read yet: only the write side is ready.
    ASSERT_EQ(kevent(queue.kq, nullptr, 0, records, 4, &kShortWait), 1);
    EXPECT_EQ(records[0].filter, EVFILT_WRITE);
    EXPECT_EQ(records[0].ident, static_cast<std::uintptr_t>(pair.fds[0]));

    ASSERT_EQ(write(pair.fds[1], "abc", 3), 3);
    ASSERT_EQ(kevent(queue.kq, nullptr, 0, records, 4, &kShortWait), 2);
    const struct kevent& read = records[0].filter == EVFILT_READ ? records[0] : records[1];
    EXPECT_EQ(read.filter, EVFILT_READ);
    EXPECT_EQ(read.flags, EV_ADD | EV_ENABLE);
    EXPECT_EQ(read.fflags, NOTE_LOWAT);
    EXPECT_EQ(read.data, 3);  // bytes waiting
    EXPECT_EQ(read.udata, &marker);

    // Room for one record: one now, and the level-triggered rest at the next wait.
    ASSERT_EQ(kevent(queue.kq, nullptr, 0, records, 1, &kShortWait), 1);
    ASSERT_EQ(kevent(queue.kq, nullptr, 0, records, 1, &kShortWait), 1);
}

TEST(Kqueue, AddingAgainModifiesInPlace) {
    Queue queue;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int first = 1;
    int second = 2;
    const struct kevent changes[] = {
        change(fds[0], EVFILT_READ, EV_ADD, 0, 0, &first),
        change(fds[0], EVFILT_READ, EV_ADD | EV_ENABLE, 0, 0, &second)};
    ASSERT_EQ(kevent(queue.kq, changes, 2, nullptr, 0, nullptr), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    struct kevent records[4];
    ASSERT_EQ(kevent(queue.kq, nullptr, 0, records, 4, &kShortWait), 1);
    EXPECT_EQ(records[0].udata, &second);
    close(fds[0]);
    close(fds[1]);
}

TEST(Kqueue, TimeoutWithNothingReadyGivesNoRecords) {
    Queue queue;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const struct kevent add = change(fds[0], EVFILT_READ);
    struct kevent records[1];
    EXPECT_EQ(kevent(queue.kq, &add, 1, records, 1, &kShortWait), 0);
    // A hung-up pipe is reported to its read registration.
    close(fds[1]);
    EXPECT_EQ(kevent(queue.kq, nullptr, 0, records, 1, &kShortWait), 1);
    close(fds[0]);
}

TEST(Kqueue, UnsupportedChangesAreRefused) {
    Queue queue;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const struct kevent refused[] = {
        change(fds[0], -3),                                   // another filter
        change(fds[0], EVFILT_READ, EV_ENABLE),               // no EV_ADD
        change(fds[0], EVFILT_READ, EV_ADD | 0x0010),         // an unknown action
        change(fds[0], EVFILT_READ, EV_ADD, NOTE_LOWAT, 64),  // a real low-water mark
        change(fds[1], EVFILT_WRITE, EV_ADD, NOTE_LOWAT, 1),  // low water on write
    };
    for (const auto& one : refused) {
        errno = 0;
        EXPECT_EQ(kevent(queue.kq, &one, 1, nullptr, 0, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    const struct kevent closed = change(999, EVFILT_READ);
    EXPECT_EQ(kevent(queue.kq, &closed, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    close(fds[0]);
    close(fds[1]);
}

TEST(Kqueue, DeleteRemovesOneFilterAndRefusesWhatIsNotRegistered) {
    Queue queue;
    SocketPair pair;
    const struct kevent both[] = {change(pair.fds[0], EVFILT_READ),
                                  change(pair.fds[0], EVFILT_WRITE)};
    ASSERT_EQ(kevent(queue.kq, both, 2, nullptr, 0, nullptr), 0);
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);

    const struct kevent dropWrite = change(pair.fds[0], EVFILT_WRITE, EV_DELETE);
    ASSERT_EQ(kevent(queue.kq, &dropWrite, 1, nullptr, 0, nullptr), 0);
    struct kevent records[4];
    ASSERT_EQ(kevent(queue.kq, nullptr, 0, records, 4, &kShortWait), 1);
    EXPECT_EQ(records[0].filter, EVFILT_READ);

    errno = 0;
    EXPECT_EQ(kevent(queue.kq, &dropWrite, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    // With no filter left the descriptor is out of the queue and can be added afresh.
    const struct kevent dropRead = change(pair.fds[0], EVFILT_READ, EV_DELETE);
    ASSERT_EQ(kevent(queue.kq, &dropRead, 1, nullptr, 0, nullptr), 0);
    EXPECT_EQ(kevent(queue.kq, nullptr, 0, records, 4, &kShortWait), 0);
    ASSERT_EQ(kevent(queue.kq, both, 1, nullptr, 0, nullptr), 0);
    EXPECT_EQ(kevent(queue.kq, nullptr, 0, records, 4, &kShortWait), 1);

    const struct kevent deleteWithAdd = change(pair.fds[0], EVFILT_READ, EV_DELETE | EV_ADD);
    errno = 0;
    EXPECT_EQ(kevent(queue.kq, &deleteWithAdd, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Kqueue, HangUpReachesADescriptorThatOnlyWaitsToWrite) {
    Queue queue;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe's write end whose buffer is full is not writable until its reader goes away.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    char block[4096] = {};
    while (write(fds[1], block, sizeof block) > 0) {
    }
    const struct kevent add = change(fds[1], EVFILT_WRITE);
    struct kevent records[2];
    ASSERT_EQ(kevent(queue.kq, &add, 1, records, 2, &kShortWait), 0);
    close(fds[0]);
    ASSERT_EQ(kevent(queue.kq, nullptr, 0, records, 2, &kShortWait), 1);
    EXPECT_EQ(records[0].filter, EVFILT_WRITE);
    close(fds[1]);
}

}  // namespace
