#include "platform/unistd/getpeerpid.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Getpeerpid, NamesTheProcessAtTheOtherEnd) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    pid_t pid = 0;
    EXPECT_EQ(getpeerpid(ends[0], &pid), 0);
    EXPECT_EQ(pid, getpid());  // the pair's maker
    close(ends[0]);
    close(ends[1]);

    // An accepted connection names the process that connected, not the listener.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "norvs-getpeerpid-" + std::to_string(getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: no file
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(release[1]);  // else its own copy would keep the read below from ending
        const int connection = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool connected =
            connect(connection, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        char byte = 0;
        (void)!read(release[0], &byte, 1);  // stays connected until the parent has looked
        _exit(connected ? 0 : 1);
    }
    pollfd waiting{listener, POLLIN, 0};
    // Bounded: a child that failed to connect is released below all the same.
    const int accepted = poll(&waiting, 1, 10000) == 1 ? accept(listener, nullptr, nullptr) : -1;
    EXPECT_GE(accepted, 0);
    pid = 0;
    EXPECT_EQ(getpeerpid(accepted, &pid), accepted >= 0 ? 0 : -1);
    EXPECT_EQ(pid, accepted >= 0 ? child : 0);
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (accepted >= 0) {
        close(accepted);
    }
    close(listener);
    close(release[0]);

    errno = 0;
    EXPECT_EQ(getpeerpid(-1, &pid), -1);
    EXPECT_EQ(errno, EBADF);
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    EXPECT_EQ(getpeerpid(pipeEnds[0], &pid), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

}  // namespace
