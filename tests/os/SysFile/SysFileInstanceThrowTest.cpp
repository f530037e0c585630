// The file component's instance tables hand out barriers: a function behind a
// slot that throws answers its failure code, and the process and the instance
// go on working.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "os/SysFile/SysFileItf.h"
#include "os/SysFile/SysFileLog.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CM/CMLock.h"
#include "support/SysFileTestSupport.h"

namespace {

// This test program's allocator fails on request, on the asking thread only:
// the seam that makes the kit's own code throw std::bad_alloc.
thread_local bool t_failNew = false;

void* Allocate(std::size_t n)
{
    if (t_failNew)
        throw std::bad_alloc();
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* AllocateNoThrow(std::size_t n) noexcept
{
    return t_failNew ? nullptr : std::malloc(n != 0 ? n : 1);
}

} // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateNoThrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateNoThrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// The file interface: the instance, then slots 1-24.
struct FileItf {
    void* self;
    RTS_VOID_FCTPTR slots[24];
};

typedef RTS_HANDLE (*PF_Open)(const char*, RTS_UI32, RTS_RESULT*);
typedef RTS_RESULT (*PF_Close)(RTS_HANDLE);
typedef RTS_RESULT (*PF_Delete)(const char*);
typedef RTS_RESULT (*PF_Rename)(const char*, const char*);
typedef RTS_RESULT (*PF_GetTime)(const char*, SysFileTimes*);

struct Instance {
    CmpEntryInfo info{};
    void* inst = nullptr;
    CmpInstanceBase* base = nullptr;

    Instance()
    {
        EXPECT_EQ(SysFile__Entry(&info), ERR_OK);
        RTS_RESULT r = 99;
        inst = info.pfCreateInstance(CLASSID_CSysFile, &r);
        base = static_cast<CmpInstanceBase*>(inst);
    }
    ~Instance()
    {
        if (inst != nullptr)
            info.pfDeleteInstance(inst);
    }
    void* Query(RTS_UI32 id)
    {
        RTS_RESULT r = 99;
        return base != nullptr ? base->pfQueryInterface(inst, id, &r) : nullptr;
    }
};

// Names longer than a short string, so that every call below allocates.
TEST(SysFileInstanceBarrier, SlotWhoseAllocationThrowsAnswersNoMemory)
{
    rts::test::TempDir dir;
    const std::string name = dir / "a-file-name-longer-than-a-short-string.txt";
    const std::string other = dir / "another-file-name-longer-than-a-short-string.txt";
    dir.Write("a-file-name-longer-than-a-short-string.txt", "kept");
    Instance in;
    auto* itf = static_cast<FileItf*>(in.Query(CLASSID_CSysFile));
    ASSERT_NE(itf, nullptr);
    auto open = reinterpret_cast<PF_Open>(itf->slots[0]);
    auto close = reinterpret_cast<PF_Close>(itf->slots[2]);
    auto del = reinterpret_cast<PF_Delete>(itf->slots[8]);
    auto rename = reinterpret_cast<PF_Rename>(itf->slots[11]);
    auto getTime = reinterpret_cast<PF_GetTime>(itf->slots[18]);

    // Each case calls one slot and gives back the code it answered.
    const std::pair<const char*, std::function<RTS_RESULT()>> cases[] = {
        {"open",
         [&] {
             RTS_RESULT r = ERR_OK;
             RTS_HANDLE h = open(name.c_str(), AM_READ, &r);
             return h == RTS_INVALID_HANDLE ? r : ERR_OK;
         }},
        {"get time",
         [&] {
             SysFileTimes t{};
             return getTime(name.c_str(), &t);
         }},
        {"rename", [&] { return rename(name.c_str(), other.c_str()); }},
        {"delete", [&] { return del(name.c_str()); }},
    };
    for (const auto& c : cases) {
        t_failNew = true;
        RTS_RESULT r = c.second();
        t_failNew = false;
        EXPECT_EQ(r, ERR_NO_MEMORY) << c.first;
    }

    // Nothing was touched, and the same slots work once memory is back.
    EXPECT_EQ(dir.Read("a-file-name-longer-than-a-short-string.txt"), "kept");
    EXPECT_FALSE(dir.Exists("another-file-name-longer-than-a-short-string.txt"));
    RTS_RESULT r = 99;
    RTS_HANDLE h = open(name.c_str(), AM_READ, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(close(h), ERR_OK);
    EXPECT_EQ(rename(name.c_str(), other.c_str()), ERR_OK);
    EXPECT_EQ(del(other.c_str()), ERR_OK);
}

// The log-file backend as the logger finds it: an add whose dated rotation
// reads a clock that throws answers the failure, and the backend goes on.
TEST(SysFileInstanceBarrier, LogBackendAddThatThrowsAnswersItsCode)
{
    rts::test::TempDir dir;
    Instance in;
    auto* itf = static_cast<LogBackendItf*>(in.Query(ITFID_ILogBackend));
    ASSERT_NE(itf, nullptr);

    LogOptions opt{};
    std::snprintf(opt.szName, sizeof(opt.szName), "%s", "thrown");
    opt.bEnable = 1;
    opt.uiFilter = 0xFFFFFFFF;
    opt.iMaxEntries = 10;
    opt.iMaxFileSize = 1; // the header alone is larger: every add rotates
    opt.iMaxFiles = 0;    // dated names, which read the clock
    const std::string path = dir.Path();
    opt.pszPath = path.c_str();
    RTS_HANDLE h = itf->pfLogBackendOpen(itf->pInstance, LOG_BACKEND_CLASS_FILE, &opt);
    ASSERT_NE(h, RTS_INVALID_HANDLE);

    LogEntry e{};
    e.CmpId = 0x104;
    e.iClassID = LOG_INFO;
    const struct {
        PF_SysFileLogNow clock;
        RTS_RESULT expected;
    } cases[] = {
        {[](SysTimeRtcDate*) -> RTS_RESULT { throw std::bad_alloc(); }, ERR_NO_MEMORY},
        {[](SysTimeRtcDate*) -> RTS_RESULT { throw std::runtime_error("clock"); }, ERR_EXCEPTION},
        {[](SysTimeRtcDate*) -> RTS_RESULT { throw 7; }, ERR_EXCEPTION},
    };
    // With the component manager's locks live, as in a running runtime: a throw inside the
    // backend's locked section must leave its lock, or the next writer waits for ever.
    CMLockSetEnabled(1);
    for (const auto& c : cases) {
        SysFileLogSetClock(c.clock);
        std::snprintf(e.szInfo, sizeof(e.szInfo), "lost to the clock");
        RTS_RESULT r = ERR_OK;
        EXPECT_EQ(itf->pfLogBackendAdd(h, &opt, &e, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, c.expected);
    }
    SysFileLogSetClock(nullptr);

    // The handle the logger holds still writes, from another thread too, and closes.
    std::snprintf(e.szInfo, sizeof(e.szInfo), "after the throw");
    RTS_RESULT r = 99;
    std::thread writer([&] { h = itf->pfLogBackendAdd(h, &opt, &e, &r); });
    writer.join();
    CMLockSetEnabled(0);
    EXPECT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(itf->pfLogBackendClose(h), ERR_OK);
    EXPECT_NE(dir.Read("thrown.log").find("after the throw"), std::string::npos);
    EXPECT_EQ(dir.Read("thrown.log").find("lost to the clock"), std::string::npos);
}

} // namespace
