// What the list and item tests share: a handler on the direct interface whose
// transport is the scripted one with list and symbol operations of its own,
// and which counts reconnect requests instead of starting the task.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectFixture.h"
#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/RondelTransportFactory.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "support/DeviceDescBuilder.h"
#include "support/ScriptedTransport.h"

namespace rts::test {

// Key of the answer queues and of the call counters. Service is shared by the device and file
// services, so their answers come from one queue in the order the calls are made.
enum class ListOp { Define, Delete, Read, WriteList, WriteVars, Address, Expand, Release, Service };

// The scripted transport with list operations of its own: each answers the
// next scripted result (0 when none) with the exchange outcome given.
class ListTransport : public ScriptedTransport {
public:
    using ScriptedTransport::ScriptedTransport;

    // result is what the operation returns, outcome what the transport says about the exchange
    // itself. They are separate, so a test can fail an operation with or without a failed
    // exchange.
    struct Answer {
        RTS_I32 result;
        Outcome outcome;
        RTS_I32 service = 0; // the service result written by the operations that have one
    };
    // Answers queue up per operation and serve one call each: after two for Define, the third
    // define gets the default success.
    void ScriptList(ListOp op, Answer a)
    {
        std::lock_guard<std::mutex> g(mu_);
        answers_[op].push_back(a);
    }
    int ListCalls(ListOp op)
    {
        std::lock_guard<std::mutex> g(mu_);
        return calls_[op];
    }
    std::vector<RTS_I32> DeleteFlags()
    {
        std::lock_guard<std::mutex> g(mu_);
        return deleteFlags_;
    }
    // Successful defines minus deletes. A delete that is scripted to fail is counted as gone too,
    // since DeleteVarList lowers the number before it asks for the answer.
    int LiveLists() const { return live_.load(); }

    // All lists share values_, and its address is the handle of each. A define replaces the values
    // with ulCount blocks of 8 zero bytes, so a later read returns the shape of the latest define,
    // whichever list is asked for.
    PLCCOM_VARLIST DefineVarList(const char**, RTS_UI32 ulCount, RTS_I32, RTS_UI32, RTS_I32* pResult) override
    {
        const RTS_I32 r = Next(ListOp::Define);
        if (pResult != nullptr)
            *pResult = r;
        if (r != 0)
            return nullptr;
        ++live_;
        values_.assign(ulCount, std::vector<RTS_UI8>(8, 0));
        return reinterpret_cast<PLCCOM_VARLIST>(&values_);
    }
    RTS_I32 DeleteVarList(PLCCOM_VARLIST, RTS_I32 bDeleteLocalOnly = 0) override
    {
        {
            // The braces end the lock before Next, which takes mu_ itself; a std::mutex may not be
            // locked twice by one thread.
            std::lock_guard<std::mutex> g(mu_);
            deleteFlags_.push_back(bDeleteLocalOnly);
        }
        --live_;
        return Next(ListOp::Delete);
    }
    // The pointer array belongs to the transport and is rebuilt by each read, so the next read or
    // define may make the old pointers stale. The outputs are filled even when the scripted result
    // is a failure.
    RTS_I32 ReadVarList(PLCCOM_VARLIST, RTS_UI8*** pppValues, RTS_UI32* pulCount) override
    {
        const RTS_I32 r = Next(ListOp::Read);
        ptrs_.clear();
        for (auto& v : values_)
            ptrs_.push_back(v.data());
        *pppValues = ptrs_.data();
        *pulCount = (RTS_UI32)ptrs_.size();
        return r;
    }
    RTS_I32 WriteVarList(PLCCOM_VARLIST, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return Next(ListOp::WriteList); }
    RTS_I32 WriteVars(const char**, RTS_UI32, RTS_UI8**, RTS_UI32*) override { return Next(ListOp::WriteVars); }

    // The symbol table GetSymbols hands out (sorted ignoring case, as a
    // transport's is); count is what it reports (the table's size by default).
    void SetSymbols(std::vector<std::string> names, RTS_UI32 ulReportedCount = 0xFFFFFFFEu)
    {
        names_ = std::move(names);
        symbols_.assign(names_.size(), PlcSymbolDesc{});
        for (size_t i = 0; i < names_.size(); ++i) {
            symbols_[i].pszName = names_[i].data();
            symbols_[i].ulOffset = (RTS_UI32)i;
        }
        // 0xFFFFFFFE stands for the table's own size; any other number is reported as given, 0
        // included, so the reported count can differ from what the table holds.
        reported_ = ulReportedCount == 0xFFFFFFFEu ? (RTS_UI32)names_.size() : ulReportedCount;
    }
    RTS_I32 GetSymbols(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, RTS_UINTPTR v = 0) override
    {
        // The base class answers first, so its result decides. The table set here replaces its
        // output only on success and when names were given.
        const RTS_I32 r = ScriptedTransport::GetSymbols(ppSymbols, pulCount, v);
        if (r == 0 && !names_.empty()) {
            if (ppSymbols != nullptr)
                *ppSymbols = symbols_.data();
            if (pulCount != nullptr)
                *pulCount = reported_;
        }
        return r;
    }
    // Finds exact names only, so a name in other letter case takes the handler's own search.
    RTS_I32 GetSymbol(const char* pszName, PlcSymbolDesc* pSymbol) override
    {
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == pszName) {
                *pSymbol = symbols_[i];
                return 0;
            }
        return PLCCOM_FAILED;
    }
    RTS_I32 GetSymbolAddress(RTS_UI32 ulIndex, char* pszBuffer, RTS_UI32 ulSize) override
    {
        const RTS_I32 r = Next(ListOp::Address);
        // Index 3 gives %MW3, as the doubled percent sign prints one. On failure the buffer is
        // left as the caller passed it.
        if (r == 0)
            snprintf(pszBuffer, ulSize, "%%MW%u", (unsigned)ulIndex);
        return r;
    }
    RTS_I32 ExpandSymbol(const char*, PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount) override
    {
        // A failure hands out the address 0x1 with count 0, so a handler that used the pointer
        // without looking at the result would touch an invalid address. On success the whole table
        // comes back, whatever name was asked for.
        const RTS_I32 r = Next(ListOp::Expand);
        *ppSymbols = r == 0 ? symbols_.data() : reinterpret_cast<PlcSymbolDesc*>(0x1);
        *pulCount = r == 0 ? (RTS_UI32)symbols_.size() : 0;
        return r;
    }
    RTS_I32 ReleaseExpandedSymbols(PlcSymbolDesc*) override { return Next(ListOp::Release); }

    // A few device and file services, answered from the ListOp::Service script.
    RTS_I32 GetPlcStatus(RTS_I32* pStatus, RTS_UINTPTR = 0, RTS_UINTPTR = 0) override
    {
        const RTS_I32 r = Next(ListOp::Service);
        *pStatus = r == 0 ? 1 : 7; // a failed call still writes what it got
        return r;
    }
    RTS_I32 ResetPlc(RTS_I32) override { return Next(ListOp::Service); }
    RTS_I32 RenamePlc(const RTS_WCHAR*) override { return Next(ListOp::Service); }
    // There are two results: the return value is the answer's result, and plResult receives its
    // service field. With {0, Outcome::Answered, 9} the call itself succeeds and the service
    // reports 9.
    RTS_I32 SetDeviceOpMode(RTS_UI32, RTS_I32* plResult) override { return Next(ListOp::Service, plResult); }
    RTS_I32 SendEcho(RTS_UI32*, RTS_UI32*, RTS_I32* plResult) override { return Next(ListOp::Service, plResult); }
    RTS_I32 FileDelete(const char*, RTS_I32* plResult) override { return Next(ListOp::Service, plResult); }
    RTS_I32 CreateDirectory(const char*, RTS_I32* plResult) override { return Next(ListOp::Service, plResult); }
    RTS_I32 CheckTarget(RTS_UI32, RTS_UI32, RTS_UI32, RTS_I32* plResult) override
    {
        return Next(ListOp::Service, plResult);
    }
    RTS_I32 RetainRestore(char*, RTS_UI32, const char*, RTS_I32* plResult) override
    {
        return Next(ListOp::Service, plResult);
    }
    RTS_I32 ApplicationsBackup(const char*, RTS_I32, RTS_I32, RTS_I32* plResult) override
    {
        return Next(ListOp::Service, plResult);
    }
    // The boot-project output gets -401, the archive output 0.
    RTS_I32 CheckAppFileConsistency(RTS_I32* plResult, const char*, RTS_I32* plBootProject,
                                    RTS_I32* plArchive) override
    {
        if (plBootProject != nullptr)
            *plBootProject = PLCCOM_FILE_NOT_FOUND;
        if (plArchive != nullptr)
            *plArchive = 0;
        return Next(ListOp::Service, plResult);
    }

    // The services that hand out records the transport keeps, answered from the
    // ListOp::Service script. Like a transport, each call frees the records of
    // the call before and makes new ones whose texts carry the call's number
    // ("1", "2" ...); a directory listing is the caller's.
    RTS_I32 GetApplicationList(char*** pppszNames, RTS_UI32* pulCount) override
    {
        const RTS_I32 r = NextKept();
        if (pppszNames != nullptr)
            *pppszNames = kept_.names;
        *pulCount = 2;
        return r;
    }
    RTS_I32 GetAppInfo(const char* pszApp, PrjInfo** ppPrjInfo, PlcAppInfo** ppAppInfo) override
    {
        // Runs before the parameter check, so even a call refused for its parameters takes one
        // scripted answer and frees the records handed out earlier.
        const RTS_I32 r = NextKept();
        if (pszApp == nullptr || (ppPrjInfo == nullptr && ppAppInfo == nullptr))
            return PLCCOM_INVALID_PARAMETER;
        if (ppPrjInfo != nullptr)
            *ppPrjInfo = r == 0 ? kept_.prj : nullptr;
        if (ppAppInfo != nullptr)
            *ppAppInfo = r == 0 ? kept_.app : nullptr;
        return r;
    }
    RTS_I32 GetPrjInfo(PrjInfo** ppInfo) override
    {
        const RTS_I32 r = NextKept();
        *ppInfo = r == 0 ? kept_.prj : nullptr;
        return r;
    }
    RTS_I32 GetDeviceInfo(PlcDeviceInfo** ppInfo) override
    {
        const RTS_I32 r = NextKept();
        *ppInfo = kept_.device;
        return r;
    }
    RTS_I32 GetResetOriginDeviceConfig(RTS_UI32* pulOptions, RTS_UI32* pulRights, char*** pppszOptionNames,
                                       RTS_I32* plResult) override
    {
        const RTS_I32 r = NextKept(plResult);
        *pulOptions = 5;
        *pulRights = 1;
        if (pppszOptionNames != nullptr)
            *pppszOptionNames = kept_.names; // the array of 33 entries: names, then empty ones
        return r;
    }
    RTS_I32 ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32*, RTS_I32* plResult) override
    {
        resetConfig_ = ulConfig;
        return Next(ListOp::Service, plResult);
    }
    RTS_I32 ReadDirectory(StringPairList** ppList, const char* pszPath, RTS_I32* plResult) override
    {
        const RTS_I32 r = Next(ListOp::Service, plResult);
        directoryAsked_ = pszPath != nullptr ? pszPath : "(none)";
        *ppList = nullptr;
        // The list comes from PlcMemAlloc and is not remembered in kept_, so neither NextKept nor
        // the destructor frees it. On failure the pointer stays null.
        if (r == 0) {
            *ppList = static_cast<StringPairList*>(PlcMemAlloc(sizeof(StringPairList)));
            StringPairListInit(*ppList);
            StringPairListAdd(*ppList, "file", 0);
            StringPairListAdd(*ppList, "dir", 2);
        }
        return r;
    }
    RTS_UI32 ResetConfigSent() const { return resetConfig_.load(); }
    std::string DirectoryAsked() const { return directoryAsked_; }
    ~ListTransport() override { kept_.Free(); }

private:
    // The records of the last call, owned here.
    struct Kept {
        PrjInfo* prj = nullptr;
        PlcAppInfo* app = nullptr;
        PlcDeviceInfo* device = nullptr;
        char** names = nullptr;
        // Texts go before the structures that hold them. All 33 name entries are freed although
        // NextKept fills two, which relies on PlcMemAlloc handing out zeroed memory and on
        // PlcMemFree accepting null. The reset at the end makes a second Free find nothing.
        void Free()
        {
            for (int i = 0; prj != nullptr && i < 5; ++i)
                PlcMemFree(prj->apszText[i]);
            for (int i = 0; app != nullptr && i < 5; ++i)
                PlcMemFree(app->apszText[i]);
            for (int i = 0; names != nullptr && i < 33; ++i)
                PlcMemFree(names[i]);
            if (device != nullptr) {
                PlcMemFree(device->pszNodeAddress);
                PlcMemFree(device->pwszNodeName);
                PlcMemFree(device->pszSerialNumber);
                PlcMemFree(device->pIpAddresses);
            }
            PlcMemFree(prj);
            PlcMemFree(app);
            PlcMemFree(device);
            PlcMemFree(names);
            *this = Kept{};
        }
    };
    RTS_I32 NextKept(RTS_I32* plService = nullptr)
    {
        const RTS_I32 r = Next(ListOp::Service, plService);
        kept_.Free();
        const std::string n = std::to_string(++generation_);
        kept_.prj = static_cast<PrjInfo*>(PlcMemAlloc(sizeof(PrjInfo)));
        kept_.app = static_cast<PlcAppInfo*>(PlcMemAlloc(sizeof(PlcAppInfo)));
        kept_.prj->ulValue1 = kept_.app->ulValue1 = (RTS_UI32)generation_;
        for (int i = 0; i < 5; ++i) {
            kept_.prj->apszText[i] = PlcStrDup(("prj" + n).c_str());
            kept_.app->apszText[i] = PlcStrDup(("app" + n).c_str());
        }
        kept_.app->codeGuid[15] = (RTS_UI8)generation_;
        kept_.names = static_cast<char**>(PlcMemAlloc(33 * sizeof(char*)));
        kept_.names[0] = PlcStrDup(("A" + n).c_str());
        kept_.names[1] = PlcStrDup(("B" + n).c_str());
        kept_.device = static_cast<PlcDeviceInfo*>(PlcMemAlloc(sizeof(PlcDeviceInfo)));
        kept_.device->pszNodeAddress = PlcStrDup(("0001." + n).c_str());
        const RTS_WCHAR node[] = {'n', 'o', 'd', 'e', 0};
        kept_.device->pwszNodeName = PlcWStrDup(node);
        kept_.device->ulTargetId = (RTS_UI32)generation_;
        kept_.device->usNumIpAddresses = 1;
        kept_.device->pIpAddresses = static_cast<PlcIpAddress*>(PlcMemAlloc(sizeof(PlcIpAddress)));
        snprintf(kept_.device->pIpAddresses[0].szAddress, 16, "127.0.0.%s", n.c_str());
        return r;
    }
    Kept kept_;
    int generation_ = 0;
    std::atomic<RTS_UI32> resetConfig_{0};
    std::string directoryAsked_;

    // Path shared by the scripted operations: take the next answer, write the service result, set
    // the exchange outcome, return the result. The outcome is set on each call, so a failed
    // exchange does not linger into the next one.
    RTS_I32 Next(ListOp op, RTS_I32* plService = nullptr)
    {
        Answer a{0, Outcome::Answered};
        {
            std::lock_guard<std::mutex> g(mu_);
            ++calls_[op];
            auto& q = answers_[op];
            if (!q.empty()) {
                a = q.front();
                q.pop_front();
            }
        }
        if (plService != nullptr)
            *plService = a.service;
        SetOutcome(a.outcome == Outcome::Refused          ? PLCCOM3_EXCHANGE_REFUSED
                   : a.outcome == Outcome::ExchangeFailed ? PLCCOM3_EXCHANGE_FAILED
                                                          : PLCCOM3_EXCHANGE_OK);
        return a.result;
    }

    // Guards the script, the counters and deleteFlags_ against calls from several threads.
    // values_, ptrs_ and the records of kept_ are not covered and rely on one call at a time.
    std::mutex mu_;
    std::map<ListOp, std::deque<Answer>> answers_;
    std::map<ListOp, int> calls_;
    std::vector<RTS_I32> deleteFlags_;
    std::atomic<int> live_{0};
    std::vector<std::vector<RTS_UI8>> values_;
    std::vector<RTS_UI8*> ptrs_;
    std::vector<std::string> names_;
    std::vector<PlcSymbolDesc> symbols_;
    RTS_UI32 reported_ = 0;
};

// Counts reconnect requests instead of starting the task, so a row sees
// whether its answer asked for one.
class SyncRondel : public TestRondel {
public:
    // The tasks stop before this part goes (they call CreateReconnectThread through it).
    ~SyncRondel() override
    {
        // While this body runs, a task's virtual call still reaches the override below; once it
        // has ended, the call would go to the base class. Disconnecting and waiting therefore
        // cannot be left to a base destructor.
        Disconnect();
        WaitForDetachedTasks();
    }
    // Reports success as if the task were running, but nothing reconnects, so a dropped connection
    // stays down until the test connects again.
    RTS_I32 CreateReconnectThread() override
    {
        ++reconnects;
        return RESULT_OK;
    }
    RTS_UI32 LoadFlag() const { return m_bLoadSymbols.load(); }
    RTS_I32 OnlineWaiters() const { return m_onlineAccess.Waiters(); }
    std::atomic<int> reconnects{0};
};

class SyncLists : public ::testing::Test {
protected:
    void SetUp() override { Make(false); }
    // The handler goes first, since it owns the transport; the factory's lambda refers to this
    // fixture and must not outlast it.
    void TearDown() override
    {
        rondel.reset();
        factory_.reset();
    }
    // bConnectOnly: a connect-only handler, which stops in STATE_PLC_CONNECTED.
    void Make(bool bWriteThrough, bool bConnectOnly = false)
    {
        rondel.reset();
        factory_.reset(); // a scoped factory restores the one before it
        // The reset above is needed because a plain assignment would build the new factory first
        // and destroy the old one after it, and the old one's restore would then undo the new.
        factory_ = std::make_unique<RondelScopedTransportFactory>([this](const RondelTransportRequest& r) {
            transport = new ListTransport(r.pConfig, r.pDevice, r.hLogger);
            transport->SetTimeouts(20, 1);
            return static_cast<CPLCComBase*>(transport);
        });
        rondel = std::make_unique<SyncRondel>();
        device_ = std::make_unique<DeviceDescBuilder>();
        if (bWriteThrough)
            device_->Num("WriteThroughReadCache", 1);
        if (bConnectOnly)
            device_->Num("ConnectOnly", 1);
        // The ASSERT macros return only from Make. When Make is called from a test body, a failure
        // is recorded but the body goes on.
        ASSERT_EQ(RESULT_OK, ConfigureDirect(*rondel, 20000, 1000, device_->get()));
        ASSERT_EQ(RESULT_OK, rondel->Connect(0xFFFFFFFFu, &cb_, 0));
        ASSERT_EQ(bConnectOnly ? STATE_PLC_CONNECTED : STATE_RUNNING, rondel->GetState());
        // No keep-alive task beside the test: its checks would take the
        // answers the test scripts for its own calls.
        ASSERT_EQ(RESULT_OK, rondel->DisableKeepAlive());
        // Cleared last, so requests raised while connecting do not count towards the test's own.
        rondel->reconnects = 0;
    }
    // Drops the connection through a failed exchange, without a reconnect task.
    void DropConnection()
    {
        // The single answer is used by the write below. The write's own result is ignored, as the
        // check is on the state it leaves.
        transport->ScriptList(ListOp::WriteVars, {-1, Outcome::ExchangeFailed});
        RTS_UI8 v = 0;
        RTS_UI8* values[] = {&v};
        const char* names[] = {"x"};
        rondel->SyncWriteVarsToPlc(names, 1, values, nullptr);
        ASSERT_EQ(STATE_PLC_NOT_CONNECTED, rondel->GetState());
    }

    const char* names_[2] = {"Prg.a", "Prg.b"};
    // Declared before the handler, which is given its address, so it is destroyed after it.
    RecordingCallback cb_;
    std::unique_ptr<SyncRondel> rondel;
    ListTransport* transport = nullptr; // owned by the handler
    std::unique_ptr<DeviceDescBuilder> device_;
    std::unique_ptr<RondelScopedTransportFactory> factory_;
};

} // namespace rts::test
