// The logging component's frame: entry and tables, hooks, start-up from the
// settings, the per-component filter, the class-21 instance and the
// lower-case functions.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "os/SysMem/SysMemItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpEventMgr/CmpEventMgrItf.h"
#include "runtime/CmpLog/CmpLogInternal.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

// Runs the logging component's life through Hook and offers its functions to other code as export
// tables and as an interface instance. Start-up creates the logger pool and the default logger,
// then walks the settings by index and gives the loggers found there their options and backends. A
// later hook opens those backends and only then lets new registrations open at once. Exit dumps
// the loggers, deletes them and empties the module state. The hooks share the State that S()
// returns, whose poolExists flag decides whether start-up and exit have anything to do.
CMP_DECLARE_ENTRY(CmpLog)

// How the functions whose type leaves it open answer a throw, for the export
// rows and the instance table alike.
RTS_ON_THROW(LogConvertTimestamp, Value)
RTS_ON_THROW(LogCreate, Handle)
RTS_ON_THROW(LogGetFirstLogger, Handle)
RTS_ON_THROW(LogGetNextLogger, Handle)
RTS_ON_THROW(LogOpen, Handle)
RTS_ON_THROW_VA(LogAdd, LogAddArg)
RTS_ON_THROW_VA(LogAdd2, LogAdd2Arg)
RTS_ON_THROW_VA(LogAdd3, LogAdd3Arg)

namespace rts::log {

namespace {

constexpr const char* kSection = "CmpLog";

// Starts from a zeroed record, so a field not set here is 0. snprintf cuts a name that is too long
// for szName and still ends it with a NUL.
LogOptions DefaultOptions(const char* pszName)
{
    LogOptions o{};
    std::snprintf(o.szName, sizeof(o.szName), "%s", pszName);
    o.bEnable = 1;
    o.uiType = LOG_STD_TYPE;
    o.uiFilter = LOG_STD_FILTER;
    o.iMaxEntries = LOG_STD_MAX_ENTRIES;
    o.iMaxFileSize = LOG_STD_MAX_FILE_SIZE;
    o.iMaxFiles = LOG_STD_MAX_FILES;
    return o;
}

// Builds a key such as Logger.2.Filter for n = 2. The longest field used here, MaxFileSize, with a
// ten-digit index needs 30 bytes with its NUL, so the callers' 32-byte buffers hold it; a longer
// field name needs a larger buffer.
void Key(char* buf, size_t size, int n, const char* field)
{
    std::snprintf(buf, size, "%s.%d.%s", "Logger", n, field);
}

// Tells whether the settings name a logger n. StartUp stops at the first false, so the indexes
// must have no gap: names at 0, 1 and 3 give only the first two.
bool ReadName(int n, char* pszName, RTS_I32 size)
{
    char key[32];
    Key(key, sizeof(key), n, "Name");
    RTS_I32 len = size;
    // A longer name is used cut to the buffer (31 characters), not taken as the end of the list.
    RTS_RESULT r = SettgGetStringValue(kSection, key, pszName, &len, "", 0);
    return r == ERR_OK || r == ERR_BUFFER_TOO_SMALL;
}

// Both the preset of v and the default handed to the settings are the current value, so a missing
// key leaves the option as it was. That is why the result code can be ignored.
RTS_I32 ReadInt(int n, const char* field, RTS_I32 current)
{
    char key[32];
    Key(key, sizeof(key), n, field);
    RTS_I32 v = current;
    SettgGetIntValue(kSection, key, &v, current, 0);
    return v;
}

// Writes the options into the logger they belong to, one entry per tag, so that its own output
// shows the settings it runs with. ApplySettings calls it only after the options changed and the
// ring has its final size.
void LogOptionsText(Logger* p)
{
    const LogOptions& o = p->options;
    // The text goes in as an argument of "%s", never as the format itself.
    auto line = [p](const char* text) { LogAdd(p, CMPID_CmpLog, LOG_INFO, 0, 0, "%s", text); };
    LogAdd(p, CMPID_CmpLog, LOG_INFO, 0, 0, "<logoptions>");
    LogAdd(p, CMPID_CmpLog, LOG_INFO, 0, 0, "<bEnable>%d</bEnable>", (int)o.bEnable);
    // The first matching bit wins here and in the timestamp and dump chains below. With none of
    // the bits set, the tag is left out.
    if (o.uiType & LT_NORMAL)
        line("<type>normal</type>");
    else if (o.uiType & LT_HIGHSPEED)
        line("<type>highspeed</type>");
    else if (o.uiType & LT_SAFE)
        line("<type>safe</type>");
    if (o.uiType & LT_TIMESTAMP_RTC)
        line("<timestamp>rtc</timestamp>");
    else if (o.uiType & LT_TIMESTAMP_RTC_HIGH_RES)
        line("<timestamp>rtc high resolution</timestamp>");
    else if (o.uiType & LT_TIMESTAMP_MS)
        line("<timestamp>milliseconds</timestamp>");
    else if (o.uiType & LT_TIMESTAMP_US)
        line("<timestamp>microseconds</timestamp>");
    else if (o.uiType & LT_TIMESTAMP_NS)
        line("<timestamp>nanoseconds</timestamp>");
    // The sense is turned round: the bit says "not disableable", the tag says "disableable", so a
    // set bit is written as 0.
    line((o.uiType & LT_NOT_DISABLEABLE) ? "<disableable>0</disableable>" : "<disableable>1</disableable>");
    if (o.uiType & LT_DUMP_ALWAYS)
        line("<dump>always</dump>");
    else if (o.uiType & LT_DUMP_ON_CLOSE)
        line("<dump>on close</dump>");
    else if (o.uiType & LT_DUMP_ON_REQUEST)
        line("<dump>on request</dump>");
    LogAdd(p, CMPID_CmpLog, LOG_INFO, 0, 0, "<Filter>0x%08x</Filter>", (unsigned)o.uiFilter);
    LogAdd(p, CMPID_CmpLog, LOG_INFO, 0, 0, "<MaxEntries>%d</MaxEntries>", (int)o.iMaxEntries);
    LogAdd(p, CMPID_CmpLog, LOG_INFO, 0, 0, "<MaxFiles>%d</MaxFiles>", (int)o.iMaxFiles);
    LogAdd(p, CMPID_CmpLog, LOG_INFO, 0, 0, "<MaxFileSize>%d</MaxFileSize>", (int)o.iMaxFileSize);
    LogAdd(p, CMPID_CmpLog, LOG_INFO, 0, 0, "</logoptions>");
}

// n: the smallest index whose Logger.<n>.Name is the logger's name.
void ApplySettings(Logger* p, int n)
{
    LogOptions& o = p->options;
    // Kept for two uses: to see whether the settings changed anything, and to put the entry count
    // back when the ring cannot be resized.
    LogOptions before = o;
    o.bEnable = ReadInt(n, "Enable", o.bEnable);
    o.uiFilter = (RTS_UI32)ReadInt(n, "Filter", (RTS_I32)o.uiFilter);
    o.uiType = (RTS_UI32)ReadInt(n, "Type", (RTS_I32)o.uiType);
    // Clamped before the comparison with the ring size below, so a setting of 0 or -5 asks for a
    // ring of one entry.
    o.iMaxEntries = ClampEntries(ReadInt(n, "MaxEntries", o.iMaxEntries));
    o.iMaxFileSize = ReadInt(n, "MaxFileSize", o.iMaxFileSize);
    o.iMaxFiles = ReadInt(n, "MaxFiles", o.iMaxFiles);
    // Backends are numbered from 0 under keys such as Logger.0.Backend.1.ClassId, and the first
    // missing index ends the list. This runs before the early return below, so a logger whose
    // options stay at their defaults still gets its backends.
    for (int m = 0;; ++m) {
        char key[64];
        std::snprintf(key, sizeof(key), "%s.%d.%s.%d.%s", "Logger", n, "Backend", m, "ClassId");
        RTS_I32 classId = 0;
        if (SettgGetIntValue(kSection, key, &classId, 0, 0) != ERR_OK)
            break;
        LogRegisterBackend(p, (CLASSID)classId);
    }
    if (std::memcmp(&before, &o, sizeof(o)) == 0)
        return;
    // Rings are resized here only, in CH_INIT_SYSTEM2, before any task runs.
    if (o.iMaxEntries != p->ringSize && ResizeRing(p, o.iMaxEntries) != ERR_OK) {
        LogAdd(nullptr, CMPID_CmpLog, LOG_ERROR, 0, 0, "Could not allocate new log buffer, the old settings are used!");
        // The ring kept its old size, so the option goes back too and the text written next
        // reports the size really in use.
        o.iMaxEntries = before.iMaxEntries;
    }
    LogOptionsText(p);
}

// Hook calls this only while poolExists is false. When the pool cannot be created the flag stays
// false, and CH_EXIT_SYSTEM then skips ExitSystem as well.
void StartUp()
{
    State& st = S();
    RTS_RESULT rp = CreatePool();
    if (rp != ERR_OK) {
        LogAdd(nullptr, CMPID_CmpLog, LOG_ERROR, rp, 0, "Could not create the logger pool");
        return;
    }
    LogOptions def = DefaultOptions(LOG_STD_LOGGER_NAME);
    // Created before the settings are read, so a default logger is there even when they name none.
    Logger* pDefault = CreateLogger(&def, nullptr);
    // Stored before poolExists, so a thread that sees the pool as existing also finds the default
    // logger, unless its creation failed.
    st.defaultLogger.store(pDefault);
    st.poolExists.store(true);
    char name[LOG_MAX_NAME_LEN];
    // The first index of each name, found as the list is read: a search of
    // the list per logger made start-up quadratic in the number of loggers.
    std::unordered_map<std::string, int> first;
    // Entry 0 describes the default logger. Its name is copied into that logger first, so that
    // CreateLogger below finds it by name and gives it back instead of making a second one.
    for (int n = 0; ReadName(n, name, sizeof(name)); ++n) {
        if (n == 0 && pDefault != nullptr && std::strcmp(pDefault->options.szName, name) != 0)
            std::snprintf(pDefault->options.szName, sizeof(pDefault->options.szName), "%s", name);
        // A logger of that name that exists already is the one CreateLogger gives.
        LogOptions o = DefaultOptions(name);
        Logger* p = CreateLogger(&o, nullptr);
        if (p != nullptr)
            ApplySettings(p, first.emplace(name, n).first->second);
    }
    // Checked after the whole list was read, so the default backend is added only when the
    // settings gave the default logger none.
    if (pDefault != nullptr && pDefault->backendCount == 0)
        LogRegisterBackend(pDefault, LOG_BACKEND_CLASS_DEFAULT);
}

// Works in two steps: the loggers are collected and counted under the pool lock, then their
// backends are opened without it, so the pool is not locked while backends open.
void OpenAll()
{
    // A logger whose backend cannot be opened does not keep the others closed.
    std::vector<Logger*> all;
    {
        PoolLock g;
        for (Logger* p = FirstLogger(); p != nullptr; p = NextLogger(p)) {
            // The count is raised while the pool lock still keeps the list steady. LogDelete waits
            // for it to drop, so the pointer stays valid until the matching fetch_sub after
            // OpenBackends.
            p->users.fetch_add(1);
            all.push_back(p);
        }
    }
    for (Logger* p : all) {
        OpenBackends(p);
        p->users.fetch_sub(1);
    }
}

// Called from CH_EXIT_SYSTEM while the pool exists. The order matters: dump while loggers and
// backends are still there, then delete the loggers, then reset the state, and delete the pool
// after poolExists went false.
void ExitSystem()
{
    State& st = S();
    LogDumpAll(LT_DUMP_ALWAYS | LT_DUMP_ON_CLOSE);
    // The list is read from its head on every pass, because each pass takes a logger out of it and
    // the lock is released in between.
    for (;;) {
        Logger* p = nullptr;
        {
            PoolLock g;
            p = FirstLogger();
            if (p != nullptr) {
                RTS_UI32 live = kLoggerLive;
                // Only one caller can move the magic word away from kLoggerLive, so a logger is
                // never deleted twice. The new value also makes the handle stale for other calls.
                if (!p->magic.compare_exchange_strong(live, kLoggerLive + 1)) {
                    MemPoolRemoveUsedBlock(p); // already being deleted elsewhere
                    continue;
                }
            }
        }
        if (p == nullptr)
            break;
        // Called after the pool lock taken above has been released.
        DeleteLogger(p);
    }
    st.defaultLogger.store(nullptr);
    // Back to the early ring, empty.
    std::memset(static_cast<void*>(EarlyRing()), 0, sizeof(RingSlot) * LOG_EARLY_ENTRIES);
    // A write index of 0 together with a cleared full flag is what OldestIndex reports as an empty
    // ring (-1).
    st.early.writeIndex.store(0);
    st.early.full.store(false);
    st.poolExists.store(false);
    st.backendsOpen.store(false);
    // The retired list links records that lie in the pool's blocks, so it must not outlive the
    // pool.
    st.retired = nullptr; // their blocks go with the pool
    DeletePool();
    rts::RtsLockGuard n(st.notifyLock);
    st.hasNotify = false;
}

bool AnswersBackend(void* pInstance) { return QueryBackend(pInstance) != nullptr; }

// Serves a backend instance that is registered after the settings were read: the configured class
// ids are compared with the new one, and a match registers the backend. Instances that answer no
// backend interface are ignored.
void OnRegisterInstance(CLASSID classId, void* pInstance)
{
    if (!AnswersBackend(pInstance))
        return;
    std::vector<Logger*> all;
    {
        PoolLock g;
        for (Logger* p = FirstLogger(); p != nullptr; p = NextLogger(p))
            all.push_back(p);
    }
    for (size_t k = 0; k < all.size(); ++k) {
        for (int m = 0;; ++m) {
            char key[64];
            std::snprintf(key, sizeof(key), "%s.%d.%s.%d.%s", "Logger", (int)k, "Backend", m, "ClassId");
            RTS_I32 id = 0;
            if (SettgGetIntValue(kSection, key, &id, 0, 0) != ERR_OK)
                break;
            if ((CLASSID)id == classId) {
                LogRegisterBackend(all[k], classId);
                // One match is enough for a logger, so the search goes on with the next one.
                break;
            }
        }
    }
}

// ---- the CLASSID_CCmpLog instance: base interface and ITFID_ICmpLog -----------------
struct CmpLogInstance {
    CmpInstanceBase base;
    RTS_VOID_FCTPTR itf[18];
};

// Declared ahead because the instance table names this function while its body needs the table.
void* QueryCmpLog(void* pInstance, RTS_UI32 ulInterfaceId, RTS_RESULT* pResult);

} // namespace
} // namespace rts::log

RTS_ON_THROW(rts::log::QueryCmpLog, Value)

namespace rts::log {
namespace {

#define CMPLOG_SLOT(fn) reinterpret_cast<RTS_VOID_FCTPTR>(RTS_NOTHROW_FN(fn))
// Callers reach the functions by position, so the null entries must stay: they keep LogAdd at
// index 10 and LogDumpAll at index 16. A function put in or taken out would shift all those behind
// it.
CmpLogInstance s_instance = {
    {nullptr, 1, nullptr, nullptr, RTS_NOTHROW_FN(QueryCmpLog)},
    {CMPLOG_SLOT(LogCreate), CMPLOG_SLOT(LogOpen), nullptr, CMPLOG_SLOT(LogDelete), CMPLOG_SLOT(LogGetOptions),
     CMPLOG_SLOT(LogEnable), CMPLOG_SLOT(LogDisable), CMPLOG_SLOT(LogSetFilter), CMPLOG_SLOT(LogGetFilter), nullptr,
     CMPLOG_SLOT(LogAdd), nullptr, nullptr, nullptr, nullptr, nullptr, CMPLOG_SLOT(LogDumpAll),
     CMPLOG_SLOT(LogDumpEntries)},
};
#undef CMPLOG_SLOT

// Returns pointers into the static instance whatever pInstance is, so the caller has nothing to
// free. An unknown interface id gives null and ERR_NOT_SUPPORTED.
void* QueryCmpLog(void* pInstance, RTS_UI32 ulInterfaceId, RTS_RESULT* pResult)
{
    if (ulInterfaceId == 0) {
        RTS_SETRESULT(pResult, ERR_OK);
        return &s_instance.base;
    }
    if (ulInterfaceId == ITFID_ICmpLog) {
        RTS_SETRESULT(pResult, ERR_OK);
        return s_instance.itf;
    }
    RTS_SETRESULT(pResult, ERR_NOT_SUPPORTED);
    return nullptr;
}

// There is one static instance, and every successful call returns the same address. Any other
// class id gives null and ERR_PARAMETER.
void* CreateInstance(CLASSID classId, RTS_RESULT* pResult)
{
    if (classId != CLASSID_CCmpLog) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RTS_SETRESULT(pResult, ERR_OK);
    return &s_instance;
}

// Nothing to release, as CreateInstance allocates nothing.
RTS_RESULT DeleteInstance(void*) { return ERR_OK; }

// Answers ERR_OK to every hook, known or not, so a failed start-up step shows only in the log or
// the state. The two parameters carry a class id and an instance pointer, and only the instance
// hooks read them.
RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    State& st = S();
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        // The class is registered with the first hook: the entry function is the kit's.
        if (g_CmpLog_CM.pfCMRegisterClass != nullptr)
            g_CmpLog_CM.pfCMRegisterClass(CMPID_CmpLog, CLASSID_CCmpLog);
        st.backendsOpen.store(false);
        break;
    case CH_INIT_SYSTEM2:
        // A repeated hook must not build a second pool over the live one.
        if (!st.poolExists.load())
            StartUp();
        break;
    case CH_INIT2: {
        // Runs before backendsOpen is set: the backends registered so far are opened here in one
        // go, later ones by their registration.
        OpenAll();
        RTS_RESULT r = ERR_OK;
        if (st.hEvent.load() == RTS_INVALID_HANDLE) {
            RTS_HANDLE h = EventCreate(EVT_LOG_ADD, CMPID_CmpLog, &r);
            // A null result is turned into RTS_INVALID_HANDLE, the one value that the test above
            // and CH_EXIT2 take as "no event".
            st.hEvent.store(h == nullptr ? RTS_INVALID_HANDLE : h);
        }
        st.backendsOpen.store(true);
        break;
    }
    case CH_COMM_CYCLE:
        LogDumpAll(LT_DUMP_CYCLIC);
        break;
    case CH_EXIT3: {
        Logger* p = st.defaultLogger.load();
        if (p != nullptr) {
            RTS_UI32 t = __atomic_load_n(&p->options.uiType, __ATOMIC_RELAXED);
            // The other dump modes are cleared and replaced by LT_DUMP_ALWAYS for the default
            // logger. The remaining type bits, such as the timestamp kind, are kept.
            t = (t & ~(RTS_UI32)(LT_DUMP_CYCLIC | LT_DUMP_ON_CLOSE | LT_DUMP_ON_REQUEST)) | LT_DUMP_ALWAYS;
            __atomic_store_n(&p->options.uiType, t, __ATOMIC_RELAXED);
        }
        break;
    }
    case CH_EXIT2: {
        // The exchange takes the handle out of the state before the event is deleted, so no later
        // reader picks it up there and a repeated hook finds nothing to delete.
        RTS_HANDLE h = st.hEvent.exchange(RTS_INVALID_HANDLE);
        if (h != RTS_INVALID_HANDLE)
            EventDelete(h);
        break;
    }
    case CH_EXIT_SYSTEM:
        if (st.poolExists.load())
            ExitSystem();
        break;
    case CH_ON_REGISTER_INSTANCE:
        OnRegisterInstance((CLASSID)ulParam1, (void*)ulParam2);
        break;
    case CH_ON_UNREGISTER_INSTANCE:
        // The same test as on registration, so an instance without a backend interface costs no
        // search.
        if (AnswersBackend((void*)ulParam2))
            for (int i = 0; i < LOG_MAX_BACKENDS; ++i)
                LogUnregisterBackend(RTS_INVALID_HANDLE, (CLASSID)ulParam1);
        break;
    default:
        break;
    }
    return ERR_OK;
}

} // namespace

// Without the service the result is null and pResult is left untouched, so callers must test the
// pointer and not only the code.
void* CmCreateInstance(CLASSID classId, RTS_RESULT* pResult)
{
    if (g_CmpLog_CM.pfCMCreateInstance == nullptr)
        return nullptr;
    return g_CmpLog_CM.pfCMCreateInstance(classId, pResult);
}

RTS_RESULT CmDeleteInstance(CLASSID classId, void* pInstance)
{
    if (g_CmpLog_CM.pfCMDeleteInstance2 == nullptr)
        return ERR_FAILED;
    return g_CmpLog_CM.pfCMDeleteInstance2(classId, pInstance);
}

} // namespace rts::log

using namespace rts::log;

// Starts from the logger's filter and lets the settings override it for one component. A bad
// logger handle still returns pFilter, holding filter 0, with ERR_PARAMETER; null comes back only
// for a null pFilter.
LogFilter* LogGetFilter2(LogFilter* pFilter, RTS_HANDLE hLogger, CMPID cmpId, RTS_RESULT* pResult)
{
    if (pFilter == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return nullptr;
    }
    *pFilter = LogFilter{hLogger, cmpId, 0, 0x7FFFFFFF};
    RTS_UI32 loggerFilter = 0;
    {
        // The logger is held only for this one read and let go before the settings and LogAdd are
        // called.
        LoggerRef ref(hLogger);
        if (!ref) {
            RTS_SETRESULT(pResult, ERR_PARAMETER);
            return pFilter;
        }
        loggerFilter = __atomic_load_n(&ref->options.uiFilter, __ATOMIC_RELAXED);
    }
    // Without a setting of its own a component gets at most the standard classes, even when the
    // logger's filter is wider.
    pFilter->uiFilter = loggerFilter & LOG_STD_FILTER;
    // Set before the name lookup: a component whose name cannot be found is no error and keeps the
    // filter just computed.
    RTS_SETRESULT(pResult, ERR_OK);
    typedef RTS_RESULT (*PF_CMGetCmpName)(CMPID, char*, RTS_I32);
    RTS_VOID_FCTPTR pf = nullptr;
    if (cmpId == 0 || g_CmpLog_CM.pfCMGetAPI == nullptr ||
        g_CmpLog_CM.pfCMGetAPI("CMGetCmpName", &pf, 0) != ERR_OK || pf == nullptr)
        return pFilter;
    char name[64];
    if (((PF_CMGetCmpName)pf)(cmpId, name, (RTS_I32)sizeof(name)) != ERR_OK)
        return pFilter;
    char key[96];
    RTS_I32 v = 0;
    // For a component named Foo the keys are Foo.Filter and Foo.Mask in the section CmpLog.
    std::snprintf(key, sizeof(key), "%s.%s", name, "Filter");
    SettgGetIntValue("CmpLog", key, &v, (RTS_I32)pFilter->uiFilter, 0);
    // The settings hold signed integers, so the bits pass through a cast: 0xFFFFFFFF arrives as -1
    // and becomes 0xFFFFFFFF again.
    pFilter->uiFilter = (RTS_UI32)v;
    std::snprintf(key, sizeof(key), "%s.%s", name, "Mask");
    SettgGetIntValue("CmpLog", key, &v, 0x7FFFFFFF, 0);
    pFilter->uiMask = (RTS_UI32)v;
    if (pFilter->uiFilter < loggerFilter)
        LogAdd(nullptr, CMPID_CmpLog, LOG_DEBUG, 0, 0,
               "Component <%s> could log more info with additional setting %s.%s=0xFFFFFFFF!", name, name, "Filter");
    return pFilter;
}

// ---- lower-case functions --------------------------------------------------------

void logadd(logadd_struct* p)
{
    // The text field of the record need not hold a NUL.
    p->result = LogAdd(p->hLogger, CMPID_IEC_BIT, p->ulClassId, p->errorId, p->infoId, "%.*s",
                       (int)sizeof(p->szInfo), p->szInfo);
}

// Unlike logadd, which enters CMPID_IEC_BIT, this takes the component id from the caller. The text
// is an argument of "%s", so percent signs in it are printed as they are, and a null text becomes
// an empty one.
void logadd2(logadd2_struct* p)
{
    p->result = LogAdd(p->hLogger, p->cmpId, p->ulClassId, p->errorId, p->infoId, "%s",
                       p->pszInfo != nullptr ? p->pszInfo : "");
}

// Copies the caller's options field by field into a local record before LogCreate sees them. Null
// options set the handle to RTS_INVALID_HANDLE, so the caller never reads an old value from it.
void logcreate(logcreate_struct* p)
{
    if (p->pOptions == nullptr) {
        RTS_SETRESULT(p->pResult, ERR_PARAMETER);
        p->hLogger = RTS_INVALID_HANDLE;
        return;
    }
    LogOptions o{};
    std::memcpy(o.szName, p->pOptions->szName, sizeof(o.szName));
    // The caller's name may fill the whole field without a NUL, so the last byte is forced to one.
    o.szName[sizeof(o.szName) - 1] = '\0';
    o.bEnable = p->pOptions->bEnable;
    o.uiType = p->pOptions->uiType;
    o.uiFilter = p->pOptions->uiFilter;
    o.iMaxEntries = p->pOptions->iMaxEntries;
    o.iMaxFileSize = p->pOptions->iMaxFileSize;
    o.iMaxFiles = p->pOptions->iMaxFiles;
    p->hLogger = LogCreate(&o, p->pResult);
}

// Every exported function of the component, once.
// (how the exports answer a throw is declared above, before the instance table)

#define CMPLOG_EXPORTS(BOTH, LC, OWN, C) \
    BOTH(logopen, LogOpen)               \
    BOTH(logclose, LogClose)             \
    BOTH(logdelete, LogDelete)           \
    OWN(logcreate)                       \
    OWN(logadd)                          \
    OWN(logadd2)                         \
    C(LogCreate)                         \
    C(LogGetOptions)                     \
    C(LogEnable)                         \
    C(LogDisable)                        \
    C(LogSetFilter)                      \
    C(LogGetFilter)                      \
    C(LogGetFilter2)                     \
    C(LogAdd)                            \
    C(LogAdd2)                           \
    C(LogAdd3)                           \
    C(LogAddArg)                         \
    C(LogAdd2Arg)                        \
    C(LogAdd3Arg)                        \
    C(LogDumpAll)                        \
    C(LogDumpEntries)                    \
    C(LogRegisterInterface)              \
    C(LogUnregisterInterface)            \
    C(LogRegisterBackend)                \
    C(LogUnregisterBackend)              \
    C(LogGetEntryByIndex)                \
    C(LogGetEntryByQueueIndex)           \
    C(LogGetFirstEntry)                  \
    C(LogGetNextEntry)                   \
    C(LogGetEntry)                       \
    C(LogGetFirstLogger)                 \
    C(LogGetNextLogger)                  \
    C(LogGetName)                        \
    C(LogGetUserNotify)                  \
    C(LogConvertTimestamp)               \
    C(LogFormatTimestamp)                \
    C(LogFormatCsvMessage)
// Expands the list above into the tables, so a new export needs one row there. BOTH rows pair a
// lower-case name with its C function, OWN rows name a lower-case function defined here, and C
// rows have only the C name.
CMP_EXPORT_TABLES(CmpLog, CMPLOG_EXPORTS)

CMP_ENTRY(CmpLog, {.pfHook = Hook, .pfCreate = CreateInstance, .pfDelete = DeleteInstance})
