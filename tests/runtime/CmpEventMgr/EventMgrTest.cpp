/*
 * Follows events from creation and opening through registering callbacks and posting to removal,
 * including removal while a post is running. The callbacks append to g_trace and copy the last
 * post data into globals, so a test acts first and then reads the order of calls and the copied
 * data. The EventCalls fixture empties the trace before the body; a test that needs a clean trace
 * between posts clears it itself. The final test repeats the self-removal case with the event
 * manager alone, without the pool component.
 */
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "support/LogCapture.h"
#include "EventMgrFixture.h"

// Declared by hand with C linkage. Both functions take a pointer to a parameter struct whose
// layout the tests spell out themselves.
extern "C" void eventopen(void*);
extern "C" void eventregistercallbackfunction(void*);

namespace {

constexpr CMPID kOwner = 0x99;

// Records the order of calls: each callback appends its user value.
struct Trace {
    // Guards Add only. The tests read and clear calls without it, so they must do that when no
    // post is running.
    std::mutex m;
    std::vector<std::string> calls;
    void Add(const std::string& s)
    {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(s);
    }
};
Trace g_trace;
EventPostData g_last{};
EventParamEvent g_lastParam{}; // copied: the poster's record lives only during the post

void Named(EventPostData* p)
{
    g_last = *p;
    // The manager's own events other than the cycle carry an EventParamEvent. The component check
    // keeps a test's own parameter, such as the int posted below, from being read as one.
    if (p->ulComponentId == CMPID_CmpEventMgr && p->ulEventId != EVT_EventCycle && p->pParameter != nullptr)
        g_lastParam = *static_cast<EventParamEvent*>(p->pParameter);
    // Builds a string from the user value, so Named must be registered with a non-null C string.
    g_trace.Add(static_cast<const char*>(p->pUserParameter));
}

RTS_HANDLE g_selfEvent = RTS_INVALID_HANDLE;
RTS_RESULT g_selfResult = ERR_FAILED;
void UnregistersItself(EventPostData* p)
{
    g_trace.Add("self");
    // Passes its own user value so that this very registration is meant. The result goes into a
    // global because a callback returns nothing.
    g_selfResult = EventUnregisterCallbackFunction2(g_selfEvent, UnregistersItself, p->pUserParameter);
}

void UnregistersNamed(EventPostData* p)
{
    g_trace.Add("remover");
    // "A" was registered first, so it comes last in this post.
    g_selfResult = EventUnregisterCallbackFunction2(g_selfEvent, Named, (void*)"A");
}

// The trace starts empty in every test, also when tests share a process.
class EventCalls : public Events {
  protected:
    void SetUp() override
    {
        // The base runs first because it brings the manager up. The trace is cleared after that,
        // so the body starts without entries from setup or an earlier test.
        Events::SetUp();
        g_trace.calls.clear();
        g_selfResult = ERR_FAILED;
    }
};

} // namespace

TEST_F(EventCalls, CreateOpenAndDuplicates)
{
    RTS_RESULT r = ERR_FAILED;
    // The id holds the class in its upper 16 bits and the event number in the lower 16: 0x20001 is
    // class 2, event 1.
    RTS_HANDLE h = EventCreate(0x20001, kOwner, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(EventCreate(0x20001, kOwner, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_DUPLICATE);
    EXPECT_EQ(EventOpen(0x20001, kOwner, &r), h);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(EventOpen(0x20002, kOwner, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_FOUND);
    // Closing does not remove the event, as the successful delete further down shows.
    EXPECT_EQ(EventClose(h), ERR_OK);
    EXPECT_EQ(EventGetClass(0x20001), 2);
    EXPECT_EQ(EventGetEvent(0x20001), 1);
    // The event manager's own events exist.
    EXPECT_NE(EventOpen(EVT_EventCycle, CMPID_CmpEventMgr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(EventDelete(h), ERR_OK);
    EXPECT_EQ(EventDelete(h), ERR_PARAMETER);
    EXPECT_TRUE(rts::test::LogContains("EventDelete() is called with an invalid event handle or invalid event pool",
                                       CMPID_CmpEventMgr, LOG_ERROR));
}

TEST_F(EventCalls, PostCallsNewestRegistrationFirstWithItsUserValue)
{
    RTS_HANDLE h = EventCreate(0x20001, kOwner, nullptr);
    for (const char* name : {"A", "B", "C"})
        ASSERT_EQ(EventRegisterCallbackFunction2(h, Named, 0, (void*)name), ERR_OK);
    EXPECT_EQ(EventRegisteredCallbacks(h, nullptr), 3u);
    int param = 5;
    EXPECT_EQ(EventPost2(h, 7, 2, &param), ERR_OK);
    EXPECT_EQ(g_trace.calls, (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(g_last.ulEventId, 0x20001u);
    EXPECT_EQ(g_last.ulComponentId, kOwner);
    EXPECT_EQ(g_last.usParamId, 7);
    EXPECT_EQ(g_last.usVersion, 2);
    EXPECT_EQ(g_last.pParameter, &param);

    g_trace.calls.clear();
    // The user value here is null, yet Named needs a string, so the post has to put in the value
    // stored with each registration.
    EventPostData d{0x20001, kOwner, 1, 1, nullptr, nullptr};
    EXPECT_EQ(EventPostByEvent(0x20001, kOwner, &d), ERR_OK);
    EXPECT_EQ(g_trace.calls.size(), 3u);
    EXPECT_EQ(EventPostByEvent(0x20009, kOwner, &d), ERR_NOT_FOUND);

    EXPECT_EQ(EventUnregisterCallbackFunction2(h, Named, (void*)"B"), ERR_OK);
    EXPECT_EQ(EventUnregisterCallbackFunction2(h, Named, (void*)"B"), ERR_NOT_FOUND);
    // Takes out one matching registration, not both: A and C are left before the call, and one of
    // them after it.
    EXPECT_EQ(EventUnregisterCallbackFunction(h, Named), ERR_OK); // any user value
    EXPECT_EQ(EventRegisteredCallbacks(h, nullptr), 1u);
}

TEST_F(EventCalls, CallbackThatUnregistersItselfDuringThePost)
{
    g_selfEvent = EventCreate(0x20001, kOwner, nullptr);
    // Since the newest runs first, the post calls C, then the self-remover, then A. The removal
    // therefore happens in mid-walk with A still to come.
    EventRegisterCallbackFunction2(g_selfEvent, Named, 0, (void*)"A");
    EventRegisterCallbackFunction2(g_selfEvent, UnregistersItself, 0, (void*)"x");
    EventRegisterCallbackFunction2(g_selfEvent, Named, 0, (void*)"C");
    ASSERT_EQ(EventRegisteredCallbacks(g_selfEvent, nullptr), 3u);

    EXPECT_EQ(EventPost2(g_selfEvent, 1, 1, nullptr), ERR_OK);
    // The post is still using the record, so the removal is deferred until it ends. The walk goes
    // on to A, and only then does the count drop from 3 to 2.
    EXPECT_EQ(g_selfResult, ERR_REQUEST_PENDING);
    EXPECT_EQ(g_trace.calls, (std::vector<std::string>{"C", "self", "A"}));
    EXPECT_EQ(EventRegisteredCallbacks(g_selfEvent, nullptr), 2u) << "gone once the post is over";

    g_trace.calls.clear();
    EventPost2(g_selfEvent, 1, 1, nullptr);
    EXPECT_EQ(g_trace.calls, (std::vector<std::string>{"C", "A"}));
    // The freed record can be registered anew.
    EXPECT_EQ(EventRegisterCallbackFunction2(g_selfEvent, UnregistersItself, 0, (void*)"x"), ERR_OK);
}

TEST_F(EventCalls, CallbackRemovedByAnotherDuringThePostIsNotCalled)
{
    g_selfEvent = EventCreate(0x20001, kOwner, nullptr);
    EventRegisterCallbackFunction2(g_selfEvent, Named, 0, (void*)"A");
    EventRegisterCallbackFunction2(g_selfEvent, UnregistersNamed, 0, nullptr);
    // The remover was registered last and runs first, before A is reached. The deferred removal
    // must already keep A from being called, even though its record is still in place.
    EventPost2(g_selfEvent, 1, 1, nullptr);
    EXPECT_EQ(g_selfResult, ERR_REQUEST_PENDING);
    EXPECT_EQ(g_trace.calls, (std::vector<std::string>{"remover"}));
    EXPECT_EQ(EventRegisteredCallbacks(g_selfEvent, nullptr), 1u);
}

// A wildcard matches on the event id alone: the component it was opened with
// names it, but posts of other components' events of its class reach it too.
TEST_F(EventCalls, WildcardsMatchTheEventIdWhateverComponentPosts)
{
    RTS_RESULT r = ERR_FAILED;
    // The low half 0xFFFF stands for every event number of class 1. No create call is needed for a
    // wildcard: the first open sets it up, and a second returns the same handle.
    RTS_HANDLE own = EventOpen(0x1FFFF, CMPID_CmpEventMgr, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(EventOpen(0x1FFFF, CMPID_CmpEventMgr, &r), own);
    ASSERT_EQ(EventRegisterCallbackFunction2(own, Named, 0, (void*)"mgr"), ERR_OK);
    // A second wildcard goes into an extension of the one-block pool.
    RTS_HANDLE all = EventOpen(0x10007, EVT_ANY_COMPONENT, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction2(all, Named, 0, (void*)"any"), ERR_OK);
    RTS_HANDLE cycle = EventOpen(EVT_EventCycle, CMPID_CmpEventMgr, nullptr);
    // Two entries, because mgr was registered before 0x10007 and the cycle event were opened; the
    // earlier opens had no listener yet.
    EXPECT_EQ(g_trace.calls, (std::vector<std::string>{"mgr", "mgr"})) << "the two opens are announced";
    g_trace.calls.clear();

    // Creating an event posts the manager's 0x10001; the cycle posts 0x10005.
    RTS_HANDLE other = EventCreate(0x10007, 0x77, nullptr);
    EXPECT_EQ(g_trace.calls, (std::vector<std::string>{"mgr"}));
    EXPECT_EQ(g_last.ulEventId, EVT_EventCreate);
    EXPECT_EQ(g_lastParam.ulEventId, 0x10007u);
    EXPECT_EQ(g_lastParam.ulComponentId, 0x77u);
    m_hook(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(g_last.ulEventId, EVT_EventCycle);

    // A class-1 event of another component reaches the manager's wildcard as
    // well as the open-for-all one (the newer wildcard first); the post data
    // names the poster.
    g_trace.calls.clear();
    EXPECT_EQ(EventPost2(other, 9, 1, nullptr), ERR_OK);
    EXPECT_EQ(g_trace.calls, (std::vector<std::string>{"any", "mgr"}));
    EXPECT_EQ(g_last.ulComponentId, 0x77u);
    EXPECT_EQ(g_last.usParamId, 9u);

    // An event of another class reaches neither; the open-for-all one only
    // hears number 7.
    RTS_HANDLE otherClass = EventCreate(0x20007, 0x77, nullptr);
    RTS_HANDLE otherNumber = EventCreate(0x10008, 0x77, nullptr);
    // Creating the two events was itself announced to mgr, so the trace is cleared before the
    // posts that matter.
    g_trace.calls.clear();
    EventPost2(otherClass, 9, 1, nullptr);
    EXPECT_TRUE(g_trace.calls.empty());
    EventPost2(otherNumber, 9, 1, nullptr);
    EXPECT_EQ(g_trace.calls, (std::vector<std::string>{"mgr"}));
    EXPECT_EQ(EventDelete(otherClass), ERR_OK);
    EXPECT_EQ(EventDelete(otherNumber), ERR_OK);

    g_trace.calls.clear();
    EventPost2(cycle, 1, 1, nullptr);
    EXPECT_EQ(g_trace.calls, (std::vector<std::string>{"mgr"}));
    EXPECT_EQ(EventDelete(other), ERR_OK);
}

TEST_F(EventCalls, RegistrationLimitsAndHandleChecks)
{
    RTS_HANDLE one = EventCreate2(0x20001, kOwner, 1, nullptr);
    EXPECT_EQ(EventRegisterCallbackFunction2(one, Named, 0, (void*)"A"), ERR_OK);
    // The event is already full with its one callback, yet the repeat is reported as a duplicate:
    // that check takes precedence over the limit.
    EXPECT_EQ(EventRegisterCallbackFunction2(one, Named, 0, (void*)"A"), ERR_DUPLICATE);
    EXPECT_EQ(EventRegisterCallbackFunction2(one, Named, 0, (void*)"B"), ERR_LIMIT_REACHED);

    const RTS_I32 noIec[2] = {-1, EVENT_FLAG_NO_IEC};
    RTS_HANDLE cOnly = EventCreate3(0x20002, kOwner, noIec, nullptr);
    // The third argument marks an IEC callback. With the flag set the event refuses those, while
    // the C callback on the next line is accepted.
    EXPECT_EQ(EventRegisterCallbackFunction(cOnly, Named, 1), ERR_NOT_SUPPORTED);
    EXPECT_EQ(EventRegisterCallbackFunction(cOnly, Named, 0), ERR_OK);

    EXPECT_EQ(EventPost2(RTS_INVALID_HANDLE, 1, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(EventPost(RTS_INVALID_HANDLE, nullptr), ERR_PARAMETER);
    EXPECT_EQ(EventRegisterCallbackFunction(RTS_INVALID_HANDLE, Named, 0), ERR_PARAMETER);
    EXPECT_EQ(EventRegisterCallbackFunction(one, nullptr, 0), ERR_PARAMETER);
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(EventRegisteredCallbacks(RTS_INVALID_HANDLE, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);

    // A handle kept after its delete names a freed block: refused, not read.
    ASSERT_EQ(EventDelete(one), ERR_OK);
    g_trace.calls.clear();
    EXPECT_EQ(EventPost2(one, 1, 1, nullptr), ERR_PARAMETER);
    EventPostData d{};
    EXPECT_EQ(EventPost(one, &d), ERR_PARAMETER);
    EXPECT_EQ(EventRegisterCallbackFunction(one, Named, 0), ERR_PARAMETER);
    EXPECT_TRUE(g_trace.calls.empty());
}

namespace {
// The order of the fields is part of the test: reserved keeps self in the second pointer-sized
// slot.
struct Listener {
    void* reserved;
    Listener* self; // the instance, second pointer-sized field
    int calls;
};
// Casts without a check, so whichever way the callback was registered, the instance passed in has
// to be the Listener itself.
void OnEvent(void* pInstance, EventPostData*) { ++static_cast<Listener*>(pInstance)->calls; }
} // namespace

TEST_F(EventCalls, InterfaceCallbacks)
{
    RTS_HANDLE h = EventCreate(0x20001, kOwner, nullptr);
    Listener l{nullptr, nullptr, 0};
    l.self = &l;
    ICmpEventCallback itf{&l, OnEvent};
    EXPECT_EQ(EventRegisterCallback(h, &itf), ERR_OK);
    EXPECT_EQ(EventRegisterCallback(h, &itf), ERR_DUPLICATE);
    // The user value makes this a separate registration, although the interface is the same as
    // before.
    EXPECT_EQ(EventRegisterCallback2(h, &itf, &l), ERR_OK);
    // IEC callbacks are accepted from C callers but never called here.
    EXPECT_EQ(EventRegisterCallback3(h, &itf, 1, &h), ERR_OK);
    EventPost2(h, 1, 1, nullptr);
    EXPECT_EQ(l.calls, 2);
    // Takes out one registration of the interface, so the count goes from 3 to 2.
    EXPECT_EQ(EventUnregisterCallback(h, &itf), ERR_OK);
    EXPECT_EQ(EventRegisteredCallbacks(h, nullptr), 2u);
}

TEST_F(EventCalls, LowerCaseRegistrationsAreRefused)
{
    const RTS_I32 noIec[2] = {-1, EVENT_FLAG_NO_IEC};
    // The event exists, so the refused open below cannot be a failed lookup.
    EventCreate3(0x20002, kOwner, noIec, nullptr);
    struct {
        RTS_UI32 id;
        CMPID cmp;
        RTS_RESULT* pResult;
        RTS_HANDLE result;
    } open{0x20002, kOwner, nullptr, nullptr};
    RTS_RESULT r = ERR_OK;
    open.pResult = &r;
    eventopen(&open);
    EXPECT_EQ(open.result, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOT_SUPPORTED);

    // Created without the no-IEC flag, so the refusal below does not depend on that flag.
    RTS_HANDLE h = EventCreate(0x20001, kOwner, nullptr);
    struct {
        RTS_HANDLE h;
        void* pf;
        RTS_UI32 iec;
        RTS_RESULT result;
    } reg{h, (void*)Named, 1, ERR_OK};
    eventregistercallbackfunction(&reg);
    EXPECT_EQ(reg.result, ERR_NOT_SUPPORTED);
    // A refused call must leave nothing behind in the event's list.
    EXPECT_EQ(EventRegisteredCallbacks(h, nullptr), 0u);
}

// Before the pool component is enabled nothing is locked (one thread), and a
// callback that removes itself during the post is still deferred safely.
TEST(EventsBeforePoolsAreEnabled, SelfRemovalDuringAPostIsDeferred)
{
    // The manager's own entry and hook are enough here to create, register and post; the pool
    // component's entry is not called.
    CmpEntryInfo em{};
    ASSERT_EQ(CmpEventMgr__Entry(&em), ERR_OK);
    ASSERT_EQ(em.pfHookFunction(CH_INIT, 0, 0), ERR_OK);
    g_trace.calls.clear();
    g_selfEvent = EventCreate(0x20001, kOwner, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction2(g_selfEvent, Named, 0, (void*)"A"), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction2(g_selfEvent, UnregistersItself, 0, (void*)"x"), ERR_OK);
    EXPECT_EQ(EventPost2(g_selfEvent, 1, 1, nullptr), ERR_OK);
    EXPECT_EQ(g_selfResult, ERR_REQUEST_PENDING);
    EXPECT_EQ(g_trace.calls, (std::vector<std::string>{"self", "A"}));
    EXPECT_EQ(EventRegisteredCallbacks(g_selfEvent, nullptr), 1u);
    // Shuts the manager down before the log is searched, so that a leak reported during shutdown
    // would be counted.
    em.pfHookFunction(CH_EXIT, 0, 0);
    EXPECT_EQ(rts::test::LogCount("**** Pool leak"), 0);
}
