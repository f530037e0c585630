// The controller loop's wait: epoll registrations that follow a poll set from
// turn to turn must report what poll() would, also when descriptor numbers
// come back under other ids and when epoll refuses a descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "SimWaiter.h"

using namespace simctl;

namespace {

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair() { Close(); }
    void Close()
    {
        for (int& f : fd)
            if (f >= 0)
                close(f), f = -1;
    }
    void Poke() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
};

void Put(Carrier::PollSet& set, int fd, int id, short events)
{
    set.fds.push_back({fd, events, 0});
    set.ids.push_back(id);
}

short Revents(const Carrier::PollSet& set, int id)
{
    for (size_t i = 0; i < set.fds.size(); ++i)
        if (set.ids[i] == id)
            return set.fds[i].revents;
    return -1;
}

TEST(SimWaiter, ReportsWhatPollReportsAsTheSetChanges)
{
    SetWaiter w;
    Pair a, b;
    Carrier::PollSet set;
    Put(set, a.fd[0], 1, POLLIN);
    Put(set, b.fd[0], 2, POLLIN);
    w.Wait(set, 0);
    EXPECT_EQ(Revents(set, 1), 0);
    EXPECT_EQ(Revents(set, 2), 0);

    b.Poke();
    w.Wait(set, 1000);
    EXPECT_EQ(Revents(set, 1), 0) << "a quiet descriptor reports nothing, also after an earlier turn";
    EXPECT_EQ(Revents(set, 2), POLLIN);

    // the interest in writing comes and goes with pending output
    set.fds[0].events = POLLIN | POLLOUT;
    w.Wait(set, 1000);
    EXPECT_EQ(Revents(set, 1), POLLOUT);
    set.fds[0].events = POLLIN;
    char c;
    ASSERT_EQ(read(b.fd[0], &c, 1), 1);
    w.Wait(set, 0);
    EXPECT_EQ(Revents(set, 1), 0) << "no writing reported once it is no longer asked for";
    EXPECT_EQ(Revents(set, 2), 0) << "level-triggered: read empty, nothing more";

    // a peer that goes away is seen without any interest asked for, as with poll
    set.fds[1].events = 0;
    close(b.fd[1]);
    b.fd[1] = -1;
    w.Wait(set, 1000);
    EXPECT_TRUE(Revents(set, 2) & POLLHUP);
}

TEST(SimWaiter, ANumberThatComesBackUnderAnotherIdIsWatchedAgain)
{
    SetWaiter w;
    Carrier::PollSet set;
    auto first = std::make_unique<Pair>();
    const int number = first->fd[0];
    Put(set, number, 1, POLLIN);
    w.Wait(set, 0);
    first.reset(); // closed: epoll forgets it by itself
    Pair second;   // the lowest free numbers come back
    ASSERT_TRUE(second.fd[0] == number || second.fd[1] == number);
    const int reader = second.fd[0] == number ? 0 : 1;
    set.fds.clear();
    set.ids.clear();
    Put(set, number, 2, POLLIN);
    ASSERT_EQ(write(second.fd[1 - reader], "x", 1), 1);
    w.Wait(set, 1000);
    EXPECT_EQ(Revents(set, 2), POLLIN);

    // the same number under the same id after the descriptors were renewed: Reset
    close(second.fd[reader]);
    second.fd[reader] = -1;
    Pair third;
    const int again = third.fd[0] == number ? 0 : 1;
    ASSERT_EQ(third.fd[again], number);
    ASSERT_EQ(write(third.fd[1 - again], "x", 1), 1);
    w.Reset();
    w.Wait(set, 1000);
    EXPECT_EQ(Revents(set, 2), POLLIN);
}

TEST(SimWaiter, ADescriptorEpollRefusesIsWaitedOnWithPoll)
{
    char path[] = "/tmp/simwaiterXXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    Pair a;
    a.Poke();
    SetWaiter w;
    Carrier::PollSet set;
    Put(set, a.fd[0], 1, POLLIN);
    Put(set, file, 2, POLLIN); // a regular file: always ready for poll, refused by epoll
    w.Wait(set, 1000);
    EXPECT_EQ(Revents(set, 1), POLLIN);
    EXPECT_EQ(Revents(set, 2), POLLIN);
    // once it is gone, the turns go through epoll again
    set.fds.pop_back();
    set.ids.pop_back();
    w.Wait(set, 1000);
    EXPECT_EQ(Revents(set, 1), POLLIN);
    close(file);
}

} // namespace
