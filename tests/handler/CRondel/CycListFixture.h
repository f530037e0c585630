// What the cyclic-list tests share: a scripted transport that keeps real
// variable lists (value records of size + 7 bytes, 8 for a refused variable),
// answers each list operation from a script, and lets a test put values into
// the records; and a handler on it whose update task can be left out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectFixture.h"
#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/CycVarList.h"
#include "handler/CRondel/RondelTransportFactory.h"
#include "support/DeviceDescBuilder.h"
#include "support/ScriptedTransport.h"

namespace rts::test {

// Keys for the scripted answers and the call counts of CycListTransport.
enum class CycListOp { Define, Delete, Add, Remove, Sizes, Send, Values, Changed, WriteVars };

// Lists are identified by the address of their List object. One mutex guards all tables, because
// the handler's tasks and the test thread both come in here; the private helpers ending in Locked
// expect it to be held already. An operation without a scripted answer succeeds with 0.
class CycListTransport : public ScriptedTransport {
public:
    using ScriptedTransport::ScriptedTransport;

    // names, records and ptrs run in parallel: index i means the same variable in all three. ptrs
    // is the array handed to the handler as its values, so it has to follow each change of
    // records.
    struct List {
        std::vector<std::string> names;
        std::vector<std::vector<RTS_UI8>> records;
        std::vector<RTS_UI8*> ptrs;
        RTS_UI32 flags = 0;
        RTS_I32 dataChange = 0;
        // Refilling may move the pointer array itself, which is why adding and removing give the
        // handler a new values pointer. One taken earlier must not be used after such a change.
        void Relink()
        {
            ptrs.clear();
            for (auto& r : records)
                ptrs.push_back(r.data());
        }
    };

    // The size of a known symbol; a name not given is refused by the controller.
    void SetSize(const std::string& name, RTS_UI32 size)
    {
        std::lock_guard<std::mutex> g(m_);
        // Set the size before the name goes into a list: the record is allocated from the size
        // known at that moment and does not grow later.
        sizes_[name] = size;
    }
    // Answers are queued behind those already waiting, and one is used up per call. After -1 and 0
    // for Send, the first send fails, the second succeeds, and later ones succeed by default.
    void ScriptCyc(CycListOp op, std::initializer_list<RTS_I32> results)
    {
        std::lock_guard<std::mutex> g(m_);
        for (RTS_I32 r : results)
            script_[op].push_back(r);
    }
    // Calls that were answered with a failure are counted too.
    int CycCalls(CycListOp op)
    {
        std::lock_guard<std::mutex> g(m_);
        return calls_[op];
    }
    int LiveLists()
    {
        std::lock_guard<std::mutex> g(m_);
        return (int)lists_.size();
    }
    // The flags come back as a copy, in call order, so a test can compare them while the handler
    // goes on working.
    std::vector<RTS_I32> DeleteFlags()
    {
        std::lock_guard<std::mutex> g(m_);
        return deleteFlags_;
    }
    // The names of the live list h, as the transport holds them.
    std::vector<std::string> Names(PLCCOM_VARLIST h)
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = lists_.find(h);
        return it == lists_.end() ? std::vector<std::string>{} : it->second->names;
    }
    // The pointer is good until the list is deleted. The lock is released on return, so the caller
    // reads the list without it.
    const List* Find(PLCCOM_VARLIST h)
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = lists_.find(h);
        return it == lists_.end() ? nullptr : it->second.get();
    }

    PLCCOM_VARLIST DefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_I32 bDataChange, RTS_UI32 ulFlags,
                                 RTS_I32* pResult) override
    {
        std::lock_guard<std::mutex> g(m_);
        // The script decides first: a failed define leaves no list behind and returns null, with
        // the reason in pResult.
        const RTS_I32 r = NextLocked(CycListOp::Define);
        if (pResult != nullptr)
            *pResult = r;
        if (r != 0)
            return nullptr;
        auto l = std::make_unique<List>();
        l->flags = ulFlags;
        l->dataChange = bDataChange;
        for (RTS_UI32 i = 0; i < ulCount; ++i)
            AppendLocked(*l, ppszNames[i]);
        l->Relink();
        // The address is taken before the pointer moves into the map. Moving a unique_ptr leaves
        // the object where it is, so the handle stays valid as key and as pointer.
        PLCCOM_VARLIST h = l.get();
        lists_[h] = std::move(l);
        return h;
    }
    // The list goes before the scripted answer is fetched, so it is gone even if the delete
    // reports a failure. The flag is recorded for unknown handles as well.
    RTS_I32 DeleteVarList(PLCCOM_VARLIST h, RTS_I32 bDeleteLocalOnly = 0) override
    {
        std::lock_guard<std::mutex> g(m_);
        deleteFlags_.push_back(bDeleteLocalOnly);
        lists_.erase(h);
        return NextLocked(CycListOp::Delete);
    }
    RTS_I32 AddVarsToVarList(PLCCOM_VARLIST h, const char** ppszNames, RTS_UI32 ulCount,
                             RTS_UI8*** pppValues) override
    {
        std::lock_guard<std::mutex> g(m_);
        // On a scripted failure the list and the caller's values pointer stay as they were. An
        // unknown handle gives PLCCOM_FAILED, but still counts as a call and uses up an answer.
        const RTS_I32 r = NextLocked(CycListOp::Add);
        auto it = lists_.find(h);
        if (r != 0 || it == lists_.end())
            return r != 0 ? r : PLCCOM_FAILED;
        // New names go to the end, so the indices of the existing variables do not change.
        for (RTS_UI32 i = 0; i < ulCount; ++i)
            AppendLocked(*it->second, ppszNames[i]);
        it->second->Relink();
        *pppValues = it->second->ptrs.data();
        return 0;
    }
    RTS_I32 RemoveVarsFromVarList(PLCCOM_VARLIST h, const RTS_UI32* pulIndices, RTS_UI32 ulCount,
                                  RTS_UI8*** pppValues) override
    {
        std::lock_guard<std::mutex> g(m_);
        const RTS_I32 r = NextLocked(CycListOp::Remove);
        auto it = lists_.find(h);
        if (r != 0 || it == lists_.end())
            return r != 0 ? r : PLCCOM_FAILED;
        List& l = *it->second;
        // Removal runs from the last index to the first, since each erase shifts what follows.
        // With indices 1 and 3, erasing 1 first would move the old 3 to 2 and the wrong variable
        // would go. This needs ascending indices, all within the list.
        for (RTS_UI32 k = ulCount; k-- > 0;) {
            l.names.erase(l.names.begin() + pulIndices[k]);
            l.records.erase(l.records.begin() + pulIndices[k]);
        }
        l.Relink();
        *pppValues = l.ptrs.data();
        return 0;
    }
    RTS_I32 GetVarSizes(PLCCOM_VARLIST h, RTS_UI32* pulSizes, RTS_UI32 ulCount, RTS_UI32 ulStart) override
    {
        std::lock_guard<std::mutex> g(m_);
        // The count is raised directly and the script is not consulted, so answers queued for
        // Sizes have no effect.
        ++calls_[CycListOp::Sizes];
        auto it = lists_.find(h);
        if (it == lists_.end() || pulSizes == nullptr)
            return PLCCOM_FAILED;
        // pulSizes is indexed by position in the list, not from the start of the request: start 3
        // and count 2 fill elements 3 and 4. The array must therefore reach that far; the loop
        // ends early where the list does.
        for (RTS_UI32 i = ulStart; i < ulStart + ulCount && i < it->second->names.size(); ++i)
            pulSizes[i] = SizeLocked(it->second->names[i]);
        return 0;
    }
    RTS_I32 GetSymbol(const char* pszName, PlcSymbolDesc* pSymbol) override
    {
        std::lock_guard<std::mutex> g(m_);
        // This uses the same size table as the lists, so a symbol that can be looked up is also
        // one a list accepts. The name must match exactly, letter case included.
        auto it = sizes_.find(pszName);
        if (it == sizes_.end())
            return PLCCOM_FAILED;
        *pSymbol = PlcSymbolDesc{};
        pSymbol->ulSize = it->second;
        return 0;
    }
    RTS_I32 SendVarList(PLCCOM_VARLIST h, RTS_HANDLE, RTS_HANDLE, RTS_I32* pbDone, RTS_I32 = 0,
                        RTS_I32* = nullptr) override
    {
        // The exchange is finished within the call, so done is reported whatever the result, and
        // the two handles are not used.
        std::lock_guard<std::mutex> g(m_);
        if (pbDone != nullptr)
            *pbDone = 1;
        // A good read: every record the controller accepted is valid.
        auto it = lists_.find(h);
        // Refused variables keep state byte 0, which lets one list hold valid and invalid records
        // side by side.
        if (it != lists_.end())
            for (size_t i = 0; i < it->second->names.size(); ++i)
                if (SizeLocked(it->second->names[i]) != CYCVARLIST_SIZE_REFUSED)
                    it->second->records[i][CYCVARLIST_STATE_OFFSET] = 1;
        // The answer is fetched after the records are marked, so a scripted failure does not take
        // the marks back.
        return NextLocked(CycListOp::Send);
    }
    // Changed values are not offered: the handler reads them all.
    RTS_I32 GetChangedValues(PLCCOM_VARLIST, RTS_I32*, RTS_UI8***, RTS_UI32*, RTS_UI32**, RTS_UI32*) override
    {
        return PLCCOM_NOT_SUPPORTED;
    }
    // The handler gets the list's own pointer array, not a copy. It stays usable until variables
    // are added or removed or the list is deleted.
    RTS_I32 GetValues(PLCCOM_VARLIST h, RTS_UI8*** pppValues, RTS_UI32* pulCount) override
    {
        std::lock_guard<std::mutex> g(m_);
        const RTS_I32 r = NextLocked(CycListOp::Values);
        auto it = lists_.find(h);
        if (r != 0 || it == lists_.end())
            return r != 0 ? r : PLCCOM_FAILED;
        *pppValues = it->second->ptrs.data();
        *pulCount = (RTS_UI32)it->second->ptrs.size();
        return 0;
    }
    RTS_I32 ReadVarList(PLCCOM_VARLIST h, RTS_UI8*** pppValues, RTS_UI32* pulCount) override
    {
        // The call counts as Values and takes its answer from that script. No lock may be taken
        // here, because GetValues locks the same mutex, which is not recursive.
        return GetValues(h, pppValues, pulCount);
    }
    RTS_I32 WriteVarList(PLCCOM_VARLIST, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return 0; }
    // The values are not stored in any record; the call serves to give a scripted answer, which
    // DropConnection relies on.
    RTS_I32 WriteVars(const char**, RTS_UI32, RTS_UI8**, RTS_UI32*) override
    {
        std::lock_guard<std::mutex> g(m_);
        return NextLocked(CycListOp::WriteVars);
    }

private:
    RTS_UI32 SizeLocked(const std::string& name)
    {
        auto it = sizes_.find(name);
        return it == sizes_.end() ? CYCVARLIST_SIZE_REFUSED : it->second;
    }
    // The record starts as zeros, so it is not valid until a send marks it. A size of 4 gives 11
    // bytes. The caller has to call Relink afterwards, as ptrs does not know the new record yet.
    void AppendLocked(List& l, const char* pszName)
    {
        l.names.emplace_back(pszName);
        l.records.emplace_back(CycValueRecordBytes(SizeLocked(pszName)), 0);
    }
    RTS_I32 NextLocked(CycListOp op)
    {
        // The call is counted before the script is looked at, so counts do not depend on whether
        // an answer was queued.
        ++calls_[op];
        auto& q = script_[op];
        if (q.empty())
            return 0;
        const RTS_I32 r = q.front();
        q.pop_front();
        return r;
    }

    std::mutex m_;
    std::map<std::string, RTS_UI32> sizes_;
    std::map<CycListOp, std::deque<RTS_I32>> script_;
    std::map<CycListOp, int> calls_;
    // The map owns the lists; erasing an entry frees the records the handler was given pointers
    // to.
    std::map<PLCCOM_VARLIST, std::unique_ptr<List>> lists_;
    std::vector<RTS_I32> deleteFlags_;
};

// A handler whose update tasks are left out unless a test asks for them, and
// whose reconnect requests are counted instead of starting the task.
class CycListRondel : public TestRondel {
public:
    ~CycListRondel() override
    {
        Disconnect();
        WaitForDetachedTasks();
    }
    // Success is reported although nothing was started, so a dropped connection stays down and the
    // test can look at that state in peace.
    RTS_I32 CreateReconnectThread() override
    {
        ++reconnects;
        return RESULT_OK;
    }
    // Without real tasks the attempt is counted and taskResult returned, so a test can make task
    // creation fail. tasksMade includes such failed attempts.
    RTS_I32 CreateUpdateThread(CycVarList* pList) override
    {
        if (realTasks)
            return CRondel::CreateUpdateThread(pList);
        ++tasksMade;
        return taskResult.load();
    }
    RTS_I32 ExitUpdateThread(CycVarList* pList) override
    {
        if (realTasks)
            return CRondel::ExitUpdateThread(pList);
        ++tasksEnded;
        return RESULT_OK;
    }
    RTS_I32 ExitAllUpdateThreads(RTS_I32 bWait) override
    {
        return realTasks ? CRondel::ExitAllUpdateThreads(bWait) : 0;
    }
    // Any loadResult other than RESULT_OK is returned in place of a real load; the attempt counts
    // either way.
    RTS_I32 LoadSymbolsOnline() override
    {
        ++loads;
        const RTS_I32 r = loadResult.load();
        return r == RESULT_OK ? CRondel::LoadSymbolsOnline() : r;
    }
    size_t TableSize() { return CycGetNumOfVarLists(); }
    // While a test keeps the returned shared_ptr, the list object stays alive, even if the handler
    // lets go of it.
    std::shared_ptr<CycVarList> Ref(CycVarList* p) { return CycAcquire(p); }
    // The protected write-through step is run under the online-access lock, which this wrapper
    // takes and gives back around it.
    void WriteThrough(const char* const* names, RTS_UI32 n, RTS_UI8** values, const RTS_UI32* sizes)
    {
        EnterOnlineAccess(rts::RondelOnlineLock::kInfinite);
        CycWriteThrough(names, n, values, sizes);
        LeaveOnlineAccess();
    }
    RTS_I32 OnlineWaiters() const { return m_onlineAccess.Waiters(); }
    void OnlineEnter() { EnterOnlineAccess(rts::RondelOnlineLock::kInfinite); }
    void OnlineLeave() { LeaveOnlineAccess(); }

    // Choose this before the first list is defined. Creating and ending a task both look at it, so
    // a change in between would start a real task and then merely count its end.
    bool realTasks = false;
    std::atomic<int> reconnects{0};
    std::atomic<int> tasksMade{0};
    std::atomic<int> tasksEnded{0};
    std::atomic<int> loads{0};
    std::atomic<RTS_I32> taskResult{RESULT_OK};
    std::atomic<RTS_I32> loadResult{RESULT_OK};
};

// Records the list events it is told and answers a data-change event with `answer`.
class ListEvents : public CRondelCallback {
public:
    RTS_I32 Notify(CRondel* r, RondelCallbackEvent* e) override
    {
        // The lock is held during the read of the changed list too, so Count and LastChanged see a
        // change event either completely or not at all.
        std::lock_guard<std::mutex> g(mu_);
        events.push_back({e->ulType, reinterpret_cast<CycVarList*>(e->data)});
        // The changed indices are copied out during the event. If the read fails nothing is added,
        // so changed can hold fewer entries than there were change events.
        if (e->ulType == RONDEL_EVENT_LIST_CHANGED && r != nullptr) {
            RTS_UI8** v = nullptr;
            RTS_UI32* x = nullptr;
            RTS_I32 n = 0;
            // The callback reads its list without CycEnterVarAccess, as the connector does.
            if (r->CycGetChangedList(reinterpret_cast<CycVarList*>(e->data), &v, &x, &n) == RESULT_OK)
                changed.emplace_back(x, x + n);
        }
        // The same answer goes back for every type of event, not just for changes.
        return answer;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(mu_);
        return changed.size();
    }
    // An empty result can mean that no change was recorded or that the last one named no index;
    // Count tells the two apart.
    std::vector<RTS_UI32> LastChanged()
    {
        std::lock_guard<std::mutex> g(mu_);
        return changed.empty() ? std::vector<RTS_UI32>{} : changed.back();
    }
    std::vector<std::pair<RTS_UI32, CycVarList*>> events;
    std::vector<std::vector<RTS_UI32>> changed;
    RTS_I32 answer = 0;

private:
    std::mutex mu_;
};

// The two switches become device parameters and loadSymbols goes to Connect. The defaults give a
// handler on IT_KESP3 with both switches off.
struct CycOptions {
    bool writeThrough = false;
    bool checkOnPlc = false;
    InterfaceType it = IT_KESP3;
    RTS_UI32 loadSymbols = 0;
};

class CycLists : public ::testing::Test {
protected:
    void SetUp() override { Make(CycOptions{}); }
    void TearDown() override
    {
        // The handler goes before the factory. It owns the transport, so the transport pointer
        // must not be used after this.
        rondel.reset();
        factory_.reset();
    }
    // A test calls this again to get a new handler with other options; lists and pointers from the
    // earlier handler are invalid from then on.
    void Make(const CycOptions& o)
    {
        rondel.reset();
        factory_.reset();
        factory_ = std::make_unique<RondelScopedTransportFactory>([this](const RondelTransportRequest& r) {
            transport = new CycListTransport(r.pConfig, r.pDevice, r.hLogger);
            transport->SetTimeouts(20, 1);
            // These five names are accepted with 4 bytes each. Any other name is refused until a
            // test gives it a size.
            for (const char* n : {"Prg.a", "Prg.b", "Prg.c", "Prg.d", "Prg.e"})
                transport->SetSize(n, 4);
            return static_cast<CPLCComBase*>(transport);
        });
        rondel = std::make_unique<CycListRondel>();
        device_ = std::make_unique<DeviceDescBuilder>();
        // A parameter is written only when its option is on, so with the defaults the handler
        // finds neither of them in the device description.
        if (o.writeThrough)
            device_->Num("WriteThroughReadCache", 1);
        if (o.checkOnPlc)
            device_->Num("CheckDataChangeOnPlc", 1);
        PlcConfig c;
        PlcConfigInit(&c);
        c.ulId = 1;
        c.pszName = PlcStrDup("PLC1");
        c.it = o.it;
        c.bActive = 1;
        c.bLogin = 1;
        c.ulTimeout = 1000;
        c.ulNumTries = 1;
        c.ulReconnectTime = 20000;
        c.ulWaitTime = 1000;
        // The result is kept and checked after the record is freed, because a failing ASSERT
        // leaves the function at once.
        const RTS_I32 set = rondel->SetConfig(&c, device_->get());
        PlcConfigFree(&c);
        ASSERT_EQ(RESULT_OK, set);
        ASSERT_EQ(RESULT_OK, rondel->Connect(0xFFFFFFFFu, &state_, o.loadSymbols));
        ASSERT_EQ(STATE_RUNNING, rondel->GetState());
        // Keep-alive is switched off so that its passes do not mix with the exchanges a test
        // scripts and counts.
        ASSERT_EQ(RESULT_OK, rondel->DisableKeepAlive());
        // Tests count reconnect requests from here, without any made while connecting.
        rondel->reconnects = 0;
    }
    CycVarList* Define(std::vector<const char*> names, RTS_UI32 flags = 0, CRondelCallback* change = nullptr,
                       CRondelCallback* reactivate = nullptr, RTS_I32* pResult = nullptr)
    {
        // If the define leaves the result unset, the caller of this helper sees -99.
        RTS_I32 r = -99;
        CycVarList* l = rondel->CycDefineVarList(names.data(), (RTS_UI32)names.size(), 0, nullptr, change, nullptr,
                                                 flags, &r, reactivate);
        if (pResult != nullptr)
            *pResult = r;
        return l;
    }
    // The connection drops through a failed exchange (the reconnect task is not started).
    // The online-access lock is held throughout, so a keep-alive pass (turned
    // on again when a test deletes its last list) neither reads the outcome
    // while it is set nor replaces it before the write.
    void DropConnection()
    {
        ASSERT_EQ(RESULT_OK, rondel->EnterOnlineAccess(0xFFFFFFFFu));
        // Both settings are needed: -1 makes the write fail, and the failed exchange is what turns
        // this into a lost connection rather than a refusal.
        transport->ScriptCyc(CycListOp::WriteVars, {-1});
        transport->SetExchangeOutcome(Outcome::ExchangeFailed);
        RTS_UI8 v = 0;
        RTS_UI8* values[] = {&v};
        // The name need not exist, since the transport's WriteVars answers from the script without
        // looking at names.
        const char* names[] = {"x"};
        rondel->SyncWriteVarsToPlc(names, 1, values, nullptr);
        rondel->LeaveOnlineAccess();
        ASSERT_EQ(STATE_PLC_NOT_CONNECTED, rondel->GetState());
    }

    // Declared before the handler, so it is destroyed after it; the handler may still report
    // states while it shuts down.
    RecordingCallback state_;
    std::unique_ptr<CycListRondel> rondel;
    CycListTransport* transport = nullptr; // owned by the handler
    std::unique_ptr<DeviceDescBuilder> device_;
    std::unique_ptr<RondelScopedTransportFactory> factory_;
};

} // namespace rts::test
