/*
 * Waits on a poll set through an epoll instance that outlives the call. Wait clears the old
 * results, has Sync bring the kernel's registrations in line with the set, then maps each reported
 * event back to its entry by a key of id and descriptor. regs_ mirrors what was registered, so the
 * two must change together; when Sync fails, that turn is served by poll() and the next one tries
 * again.
 */
#include "SimWaiter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace simctl {

namespace {

// The cast to 32 bits keeps a negative fd from spreading its sign over the id half. Id 2 with fd 5
// gives 0x0000000200000005.
uint64_t Key(int fd, int id) { return (uint64_t(uint32_t(id)) << 32) | uint32_t(fd); }

} // namespace

void SetWaiter::Reset()
{
    if (ep_ >= 0)
        close(ep_);
    ep_ = -1;
    regs_.clear();
}

bool SetWaiter::Sync(const Carrier::PollSet& set)
{
    if (ep_ < 0) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0)
            return false;
    }
    auto inSet = [&](const Reg& r) {
        for (size_t i = 0; i < set.fds.size(); ++i)
            if (set.fds[i].fd == r.fd && set.ids[i] == r.id)
                return true;
        return false;
    };
    // Registrations that left the set go first: a closed descriptor has left
    // the epoll set by itself (the delete fails, which is fine), and its
    // number may be in the set again under a new id.
    for (size_t k = 0; k < regs_.size();) {
        if (inSet(regs_[k])) {
            ++k;
            continue;
        }
        epoll_ctl(ep_, EPOLL_CTL_DEL, regs_[k].fd, nullptr);
        regs_.erase(regs_.begin() + std::ptrdiff_t(k));
    }
    for (size_t i = 0; i < set.fds.size(); ++i) {
        const pollfd& p = set.fds[i];
        auto r = std::find_if(regs_.begin(), regs_.end(),
                              [&](const Reg& g) { return g.fd == p.fd && g.id == set.ids[i]; });
        if (r != regs_.end() && r->events == p.events)
            continue;
        epoll_event ev{};
        ev.events = uint32_t(p.events) & (EPOLLIN | EPOLLOUT); // errors and hang-ups come always, as with poll
        ev.data.u64 = Key(p.fd, set.ids[i]);
        if (r != regs_.end()) {
            if (epoll_ctl(ep_, EPOLL_CTL_MOD, p.fd, &ev) != 0)
                return false;
            r->events = p.events;
            continue;
        }
        // EEXIST means epoll still holds this descriptor, so the modify gives that registration
        // the new mask and key.
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, p.fd, &ev) != 0 &&
            (errno != EEXIST || epoll_ctl(ep_, EPOLL_CTL_MOD, p.fd, &ev) != 0))
            return false;
        regs_.push_back({p.fd, set.ids[i], p.events});
    }
    return true;
}

void SetWaiter::Wait(Carrier::PollSet& set, int waitMs)
{
    for (pollfd& p : set.fds)
        p.revents = 0;
    if (!Sync(set)) {
        poll(set.fds.data(), set.fds.size(), waitMs);
        return;
    }
    // epoll_wait refuses a capacity of zero, so an empty set keeps one slot and still sleeps for
    // waitMs.
    ready_.resize(std::max<size_t>(set.fds.size(), 1));
    const int n = epoll_wait(ep_, ready_.data(), int(ready_.size()), waitMs);
    // A failed or interrupted wait returns -1, which skips the loop and leaves every revents at 0.
    for (int k = 0; k < n; ++k) {
        const uint64_t key = ready_[size_t(k)].data.u64;
        for (size_t i = 0; i < set.fds.size(); ++i)
            if (Key(set.fds[i].fd, set.ids[i]) == key)
                set.fds[i].revents = short(ready_[size_t(k)].events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP));
    }
}

} // namespace simctl
