// A millisecond clock the test moves by hand, over SysTime's clock seam.
// Install it (construct), advance it, and it restores the real clock when it
// goes (or on Restore). Only the millisecond tick is replaced; microsecond and
// nanosecond ticks stay real. One fake clock at a time per process.
//
//   rts::test::FakeClock clock;       // SysTimeGetMs() answers 1000 from now on
//   clock.Advance(250);               // ... and 1250 after this
//
// It can also count the reads made by the threads a test picks
// (CountReadsBy): a waiter that has read the moved clock and read it again
// has seen the time and gone back to its wait, which shows that nothing is
// due yet without sleeping for it (WaitReads).
//
// Thread rules: Advance and Now from any thread; construct and destroy on one.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "os/SysTime/SysTimeItf.h"

namespace rts::test {

class FakeClock {
public:
    explicit FakeClock(RTS_UI32 ulStartMs = 1000)
    {
        Now_().store(ulStartMs);
        Reads_().store(0);
        Counts_().store(nullptr);
        Installer_() = std::this_thread::get_id();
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
        Counts_().store(nullptr);
        installed_ = false;
    }

    // Counts the reads of the threads for which counts() is true.
    void CountReadsBy(bool (*counts)()) { Counts_().store(counts); }
    // A filter for CountReadsBy: every thread but the one that made the clock.
    static bool NotTheInstaller() { return std::this_thread::get_id() != Installer_(); }
    // Waits (at most 10 s) until the counted threads have read the clock n more times.
    bool WaitReads(int n) const
    {
        const int target = Reads_().load() + n;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Reads_().load() < target) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    static std::atomic<RTS_UI32>& Now_()
    {
        static std::atomic<RTS_UI32> now{0};
        return now;
    }
    static std::atomic<int>& Reads_()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<bool (*)()>& Counts_()
    {
        static std::atomic<bool (*)()> f{nullptr};
        return f;
    }
    static std::thread::id& Installer_()
    {
        static std::thread::id id;
        return id;
    }
    static RTS_UI32 Read()
    {
        bool (*counts)() = Counts_().load();
        if (counts != nullptr && counts())
            Reads_().fetch_add(1);
        return Now_().load();
    }
    bool installed_ = false;
};

} // namespace rts::test
