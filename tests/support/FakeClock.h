// A millisecond clock the test moves by hand, over SysTime's clock seam.
// Install it (construct), advance it, and it restores the real clock when it
// goes (or on Restore). Only the millisecond tick is replaced; microsecond and
// nanosecond ticks stay real. One fake clock at a time per process.
//
//   rts::test::FakeClock clock;       // SysTimeGetMs() answers 1000 from now on
//   clock.Advance(250);               // ... and 1250 after this
//
// Thread rules: Advance and Now from any thread; construct and destroy on one.
#pragma once

#include <atomic>

#include "os/SysTime/SysTimeItf.h"

namespace rts::test {

class FakeClock {
public:
    explicit FakeClock(RTS_UI32 ulStartMs = 1000)
    {
        Now_().store(ulStartMs);
        SysTimeSetMsSource(&FakeClock::Read);
        installed_ = true;
    }
    ~FakeClock() { Restore(); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    // Moves the clock on; it wraps at 2^32 like the real tick.
    void Advance(RTS_UI32 ulMs) { Now_().fetch_add(ulMs); }
    void Set(RTS_UI32 ulMs) { Now_().store(ulMs); }
    RTS_UI32 Now() const { return Now_().load(); }
    // Puts the real clock back (also done by the destructor).
    void Restore()
    {
        if (installed_)
            SysTimeSetMsSource(nullptr);
        installed_ = false;
    }

private:
    static std::atomic<RTS_UI32>& Now_()
    {
        static std::atomic<RTS_UI32> now{0};
        return now;
    }
    static RTS_UI32 Read() { return Now_().load(); }
    bool installed_ = false;
};

} // namespace rts::test
