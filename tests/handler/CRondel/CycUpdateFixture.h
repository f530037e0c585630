// What the update-task tests share: the scripted transport with variable
// lists whose values the test sets (each list a set of records of the
// transport's form), reads that can be scripted, blocked or counted, and a
// handler on it that counts reconnect requests instead of starting the task.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectFixture.h"
#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/CRondelCycUpdate.h"
#include "handler/CRondel/CycVarList.h"
#include "handler/CRondel/RondelTransportFactory.h"
#include "os/SysEvent/SysEventItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "support/DeviceDescBuilder.h"
#include "support/ScriptedTransport.h"

namespace rts::test {

// Keeps variable lists in memory in place of a real connection, so a test decides what each read
// brings and when it returns. Define, delete, send and both value reads pass through Next, which
// counts the call, wakes waiting tests and takes the next scripted result, or 0 when none is left.
// A value the test queues stays pending until a SendVarList on its list copies it into that list's
// records; GetValues or GetChangedValues then hands out pointers to those records. One mutex
// guards the shared state except two atomic switches, and one condition variable serves tests
// waiting for calls as well as sends that are held.
enum class UpdateOp { Define, Delete, Send, GetValues, GetChanged };

class UpdateTransport : public ScriptedTransport {
public:
    using ScriptedTransport::ScriptedTransport;

    // Each entry of ptrs points into the buffer of the record with the same index, and reads hand
    // out that pointer array itself. A record must therefore keep its size once DefineVarList has
    // filled ptrs.
    struct List {
        std::vector<RTS_UI32> sizes;
        std::vector<std::vector<RTS_UI8>> records;
        std::vector<RTS_UI8*> ptrs;
        std::vector<RTS_I32> marksSeen; // every written mark a GetChangedValues carried, or-ed
    };

    // Sizes of the next defined lists' variables (every variable 4 bytes when unset).
    void SetNextSizes(std::vector<RTS_UI32> sizes)
    {
        std::lock_guard<std::mutex> g(mu_);
        nextSizes_ = std::move(sizes);
    }
    // Results are appended and used up one per call: {0, -1} lets the next call of that kind
    // succeed and the one after it fail, then calls succeed again.
    void Script(UpdateOp op, std::initializer_list<RTS_I32> results)
    {
        std::lock_guard<std::mutex> g(mu_);
        for (RTS_I32 r : results)
            script_[op].push_back(r);
    }
    // GetValues and GetChangedValues report this many records fewer than the list holds.
    void SetShortBy(RTS_UI32 n) { shortBy_ = n; }
    // SendVarList reports "not done" and leaves the update event alone.
    void SetAsync(bool b) { async_ = b; }
    // The next SendVarList calls wait inside until Release (or the destructor).
    void HoldSends(bool b)
    {
        std::lock_guard<std::mutex> g(mu_);
        hold_ = b;
        cv_.notify_all();
    }
    int Calls(UpdateOp op)
    {
        std::lock_guard<std::mutex> g(mu_);
        return calls_[op];
    }
    // n is a total since the transport was made, so to wait for further calls take Calls first and
    // add to it. A send is counted only after it leaves the hold, so a held one does not satisfy
    // this wait.
    bool WaitCalls(UpdateOp op, int n, int ms = 10000)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return calls_[op] >= n; });
    }
    // The millisecond clock at every SendVarList.
    std::vector<RTS_UI32> SendTimes()
    {
        std::lock_guard<std::mutex> g(mu_);
        return sendTimes_;
    }
    std::vector<RTS_I32> ChangedOnlyFlags()
    {
        std::lock_guard<std::mutex> g(mu_);
        return changedOnly_;
    }
    int LiveLists()
    {
        std::lock_guard<std::mutex> g(mu_);
        return (int)lists_.size();
    }
    // Sets variable i of the list made n-th (0 first): its state byte and
    // value bytes arrive with that list's next SendVarList, as a read brings them.
    void SetValue(int n, RTS_UI32 i, RTS_UI8 state, std::vector<RTS_UI8> bytes)
    {
        std::lock_guard<std::mutex> g(mu_);
        // Entries are applied in the order queued, so of two for the same variable the later wins.
        // The list need not exist yet.
        pending_.push_back(Pending{n, i, state, std::move(bytes)});
    }
    // What GetChangedValues names for the list made n-th (also before it is made).
    void ReportChanged(int n, std::vector<RTS_UI32> indices)
    {
        std::lock_guard<std::mutex> g(mu_);
        // This stays in force for every later GetChangedValues on that list until it is replaced.
        // The indices are passed on unchecked, so a test can also name some outside the list.
        changedByList_[n] = std::move(indices);
    }
    // Waits until a SendVarList is held inside (HoldSends).
    bool WaitHeld(int ms = 10000)
    {
        std::unique_lock<std::mutex> g(mu_);
        // A send raises and lowers inside_ under one hold of the mutex unless it really blocks, so
        // one that runs straight through is never seen here.
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return inside_ > 0; });
    }
    std::vector<RTS_I32> MarksSeen(int n)
    {
        std::lock_guard<std::mutex> g(mu_);
        List* l = Nth(n);
        return l != nullptr ? l->marksSeen : std::vector<RTS_I32>{};
    }

    PLCCOM_VARLIST DefineVarList(const char**, RTS_UI32 ulCount, RTS_I32, RTS_UI32, RTS_I32* pResult) override
    {
        const RTS_I32 r = Next(UpdateOp::Define);
        if (pResult != nullptr)
            *pResult = r;
        // A failed define takes no number: if the first define fails and the second succeeds, the
        // second one's list is number 0.
        if (r != 0)
            return nullptr;
        auto l = std::make_unique<List>();
        std::lock_guard<std::mutex> g(mu_);
        for (RTS_UI32 i = 0; i < ulCount; ++i) {
            // The sizes are not used up by a define. With {1, 8} set, three variables get 1, 8 and
            // 4 bytes, and so does the next list.
            const RTS_UI32 s = i < nextSizes_.size() ? nextSizes_[i] : 4u;
            l->sizes.push_back(s);
            l->records.emplace_back(CycValueRecordBytes(s), 0);
        }
        for (auto& rec : l->records)
            l->ptrs.push_back(rec.data());
        List* raw = l.get();
        order_.push_back(raw);
        lists_[raw] = std::move(l);
        return reinterpret_cast<PLCCOM_VARLIST>(raw);
    }
    RTS_I32 DeleteVarList(PLCCOM_VARLIST h, RTS_I32 = 0) override
    {
        const RTS_I32 r = Next(UpdateOp::Delete);
        std::lock_guard<std::mutex> g(mu_);
        // The list goes whatever result is scripted; a scripted failure changes only the answer.
        lists_.erase(reinterpret_cast<List*>(h));
        return r;
    }
    RTS_I32 GetVarSizes(PLCCOM_VARLIST h, RTS_UI32* pulSizes, RTS_UI32 ulCount, RTS_UI32 ulStart) override
    {
        std::lock_guard<std::mutex> g(mu_);
        List* l = Find(h);
        if (l == nullptr)
            return PLCCOM_FAILED;
        // A range running past the end is cut without an error: start 2 and count 3 on a list of
        // three writes pulSizes[0] only.
        for (RTS_UI32 i = 0; i < ulCount && ulStart + i < l->sizes.size(); ++i)
            pulSizes[i] = l->sizes[ulStart + i];
        return 0;
    }
    RTS_I32 SendVarList(PLCCOM_VARLIST h, RTS_HANDLE hUpdateEvent, RTS_HANDLE, RTS_I32* pbDone, RTS_I32 bChangedOnly,
                        RTS_I32*) override
    {
        {
            std::unique_lock<std::mutex> g(mu_);
            // Taken on arrival, before any hold, so while a send is held there is one more time
            // here than Calls reports.
            sendTimes_.push_back(SysTimeGetMs());
            changedOnly_.push_back(bChangedOnly);
            ++inside_;
            cv_.notify_all();
            // The wait gives up the mutex, so the test can go on queuing values and reading counts
            // meanwhile. closing_ ends it even while hold_ is still set.
            cv_.wait(g, [&] { return !hold_ || closing_; });
            --inside_;
            // Applied after the hold, so values set while the send was held still arrive with it,
            // and they arrive even when the scripted result is a failure.
            Apply(h);
            cv_.notify_all();
        }
        const RTS_I32 r = Next(UpdateOp::Send);
        if (pbDone != nullptr)
            *pbDone = async_ ? 0 : 1;
        (void)h;
        (void)hUpdateEvent;
        return r;
    }
    RTS_I32 ReadVarList(PLCCOM_VARLIST h, RTS_UI8*** pppValues, RTS_UI32* pulCount) override
    {
        // Counted as a GetValues call and answered from that script.
        return GetValues(h, pppValues, pulCount);
    }
    RTS_I32 GetValues(PLCCOM_VARLIST h, RTS_UI8*** pppValues, RTS_UI32* pulCount) override
    {
        const RTS_I32 r = Next(UpdateOp::GetValues);
        std::lock_guard<std::mutex> g(mu_);
        List* l = Find(h);
        if (l == nullptr)
            return PLCCOM_FAILED;
        *pppValues = l->ptrs.data();
        *pulCount = (RTS_UI32)l->ptrs.size() - shortBy_.load();
        return r;
    }
    RTS_I32 GetChangedValues(PLCCOM_VARLIST h, RTS_I32* pWrittenMarks, RTS_UI8*** pppValues, RTS_UI32* pulCount,
                             RTS_UI32** ppulChanged, RTS_UI32* pulChangedCount) override
    {
        {
            // Seen before the call counts, so a test that waits for the call sees the marks.
            std::lock_guard<std::mutex> g(mu_);
            if (List* l = Find(h)) {
                l->marksSeen.resize(l->ptrs.size(), 0);
                for (size_t k = 0; pWrittenMarks != nullptr && k < l->ptrs.size(); ++k)
                    l->marksSeen[k] |= pWrittenMarks[k];
            }
        }
        const RTS_I32 r = Next(UpdateOp::GetChanged);
        std::lock_guard<std::mutex> g(mu_);
        List* l = Find(h);
        if (l == nullptr)
            return PLCCOM_FAILED;
        // The output parameters stay untouched here, whereas GetValues fills them even with a
        // scripted failure.
        if (r != 0)
            return r;
        *pppValues = l->ptrs.data();
        *pulCount = (RTS_UI32)l->ptrs.size() - shortBy_.load();
        // The caller gets a pointer into reported_, so it has to outlive this call; the next
        // successful GetChangedValues, on whichever list, replaces its contents.
        reported_.clear();
        for (size_t k = 0; k < order_.size(); ++k)
            if (order_[k] == l && changedByList_.count((int)k) != 0)
                reported_ = changedByList_[(int)k];
        *ppulChanged = reported_.data();
        *pulChangedCount = (RTS_UI32)reported_.size();
        return 0;
    }
    RTS_I32 WriteVarList(PLCCOM_VARLIST, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return 0; }
    RTS_I32 WriteVars(const char**, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return 0; }

    ~UpdateTransport() override
    {
        std::unique_lock<std::mutex> g(mu_);
        closing_ = true;
        cv_.notify_all();
        cv_.wait(g, [this] { return inside_ == 0; });
    }

private:
    struct Pending {
        int n;
        RTS_UI32 i;
        RTS_UI8 state;
        std::vector<RTS_UI8> bytes;
    };
    // The caller holds mu_. Entries for another list, one not made yet or an index out of range
    // stay queued.
    void Apply(PLCCOM_VARLIST h)
    {
        // p moves on only past an entry that is kept, because erasing brings the next one to the
        // same place.
        for (size_t p = 0; p < pending_.size();) {
            List* l = Nth(pending_[p].n);
            if (l == nullptr || l != Find(h) || pending_[p].i >= l->records.size()) {
                ++p;
                continue;
            }
            auto& r = l->records[pending_[p].i];
            // The state is byte 4 and the value starts at byte 5. Surplus bytes are dropped and
            // missing ones keep their old content: {7} on a 4-byte variable changes byte 5 alone.
            r[4] = pending_[p].state;
            for (size_t k = 0; k < pending_[p].bytes.size() && 5 + k < r.size(); ++k)
                r[5 + k] = pending_[p].bytes[k];
            pending_.erase(pending_.begin() + (long)p);
        }
    }
    List* Find(PLCCOM_VARLIST h)
    {
        // The handle serves only as a key until it is found, so a null or deleted one yields
        // nullptr without being dereferenced.
        auto it = lists_.find(reinterpret_cast<List*>(h));
        return it == lists_.end() ? nullptr : it->second.get();
    }
    List* Nth(int n)
    {
        if (n < 0 || (size_t)n >= order_.size())
            return nullptr;
        return lists_.count(order_[n]) != 0 ? order_[n] : nullptr;
    }
    // Locks mu_ itself, and a std::mutex cannot be taken twice by one thread, so callers must call
    // this before taking the lock.
    RTS_I32 Next(UpdateOp op)
    {
        std::lock_guard<std::mutex> g(mu_);
        ++calls_[op];
        cv_.notify_all();
        auto& q = script_[op];
        RTS_I32 r = 0;
        if (!q.empty()) {
            r = q.front();
            q.pop_front();
        }
        // A failed answer is a failed exchange; -2 is the transport's own refusal.
        SetOutcome(r == 0 ? PLCCOM3_EXCHANGE_OK : r == PLCCOM_NOT_SUPPORTED ? PLCCOM3_EXCHANGE_REFUSED
                                                                            : PLCCOM3_EXCHANGE_FAILED);
        return r;
    }

    std::mutex mu_;
    // Shared by waits with different conditions, so every signal must be notify_all; waking a
    // single waiter could pick one whose condition is still false.
    std::condition_variable cv_;
    std::map<List*, std::unique_ptr<List>> lists_;
    // Never shrinks, so list 1 keeps its number after list 0 is deleted. Nth checks an entry
    // against lists_ before handing it out.
    std::vector<List*> order_;
    std::vector<RTS_UI32> nextSizes_;
    std::vector<RTS_UI32> reported_;
    std::vector<Pending> pending_;
    std::map<int, std::vector<RTS_UI32>> changedByList_;
    std::map<UpdateOp, std::deque<RTS_I32>> script_;
    std::map<UpdateOp, int> calls_;
    std::vector<RTS_UI32> sendTimes_;
    std::vector<RTS_I32> changedOnly_;
    std::atomic<bool> async_{false};
    // Subtracted as unsigned from the list's size, so it must not exceed it: 3 variables with 1
    // here report 2.
    std::atomic<RTS_UI32> shortBy_{0};
    bool hold_ = false;
    bool closing_ = false;
    int inside_ = 0;
};

} // namespace rts::test
