#include "platform/unistd/getpeereid.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(Getpeereid, NamesTheConnectingProcessesUserAndGroup) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    uid_t uid = 12345;
    gid_t gid = 12345;
    EXPECT_EQ(getpeereid(ends[0], &uid, &gid), 0);
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(gid, getegid());
    close(ends[0]);
    close(ends[1]);

    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    errno = 0;
    EXPECT_EQ(getpeereid(pipeEnds[0], &uid, &gid), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

}  // namespace
