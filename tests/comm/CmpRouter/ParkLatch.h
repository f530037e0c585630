// A thread of the stack parked at a chosen point (a callback, a clock read)
// until the test lets it go, so the test can act in between.
#pragma once

#include <condition_variable>
#include <mutex>

namespace rts::test {

struct ParkLatch {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    // On the parked thread: tells the test it is here, then waits.
    void EnterAndWait()
    {
        std::unique_lock<std::mutex> g(m);
        entered = true;
        cv.notify_all();
        cv.wait(g, [&] { return released; });
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
};

} // namespace rts::test
