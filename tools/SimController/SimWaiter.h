// The wait of the controller's loop: the descriptors of a poll set waited on
// through one epoll instance whose registrations follow the set from turn to
// turn, so a turn that changes nothing costs one system call and does not
// hand every descriptor to the kernel again. Where epoll refuses a
// descriptor, that turn waits with poll().
// Thread rules: one thread at a time.
#pragma once

#include <sys/epoll.h>

#include <vector>

#include "SimCarrier.h"

namespace simctl {

class SetWaiter {
public:
    SetWaiter() = default;
    ~SetWaiter() { Reset(); }
    SetWaiter(const SetWaiter&) = delete;
    SetWaiter& operator=(const SetWaiter&) = delete;

    // Waits up to waitMs for the set's events and writes each entry's revents
    // as poll() would. An entry is one descriptor under one id; a descriptor
    // number seen again under another id is registered again.
    void Wait(Carrier::PollSet& set, int waitMs);
    // Forgets every registration (descriptors were closed and may come back
    // under the same number and id).
    void Reset();

private:
    struct Reg {
        int fd;
        int id;
        short events;
    };
    bool Sync(const Carrier::PollSet& set);

    int ep_ = -1;
    std::vector<Reg> regs_;
    std::vector<epoll_event> ready_;
};

} // namespace simctl
