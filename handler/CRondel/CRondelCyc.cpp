// CRondel: cyclic variable lists. A list is defined on the controller through
// the transport, read by its own update task and kept in the handler's table;
// kept lists outlive a lost connection as inactive records and are defined
// again after the next connect.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/CycVarList.h"
#include "os/SysEvent/SysEventItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "plccom/PlcConfig/PlcMem.h"

// ---- the record ------------------------------------------------------------------------------

CycVarList::CycVarList(CRondel* pRondel) : m_pRondel(pRondel) {}

CycVarList::~CycVarList()
{
    // The destructor does not delete the transport's list; whoever drops the last reference must
    // have done that and nulled m_hVarList. m_ppValues is just forgotten, because the block came
    // from the transport and is not freed by this class.
    if (m_hVarList != nullptr && m_pRondel != nullptr)
        m_pRondel->Log(RONDEL_LOG_ERROR, 0,
                       "CycVarList::~CycVarList: hVarList was not NULL in destructor - memory may leak");
    m_hVarList = nullptr;
    m_ppValues = nullptr;
    FreeNames();
    FreeArrays();
    if (m_hUpdateEvent != RTS_INVALID_HANDLE) {
        SysEventDelete(m_hUpdateEvent);
        m_hUpdateEvent = RTS_INVALID_HANDLE;
    }
}

namespace {

// A block of n entries of T, zeroed; null for n 0 or when memory runs out.
template <typename T> T* AllocArray(RTS_UI32 n)
{
    return n == 0 ? nullptr : static_cast<T*>(PlcMemAlloc((RTS_SIZE)n * sizeof(T)));
}

} // namespace

// Copies all names before it touches the old ones, so a failure leaves the record as it was.
// FreeNames then releases the old strings by m_ulCount, so the caller must set the new count after
// this call and not before.
bool CycVarList::SetNames(const char* const* ppszNames, RTS_UI32 ulCount)
{
    char** names = AllocArray<char*>(ulCount);
    if (ulCount != 0 && names == nullptr)
        return false;
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        names[i] = PlcStrDup(ppszNames[i]);
        if (names[i] == nullptr) {
            // Undoes the copies made so far: if the copy for index 3 fails, the strings 0 to 2 are
            // freed and then the block.
            for (RTS_UI32 j = 0; j < i; ++j)
                PlcMemFree(names[j]);
            PlcMemFree(names);
            return false;
        }
    }
    FreeNames();
    m_ppszNames = names;
    return true;
}

// Makes a larger block with the old names in front and copies of the new ones behind them.
// m_ulCount is left unchanged: the caller raises it once the transport has accepted the symbols,
// and until then the new strings lie beyond the count.
bool CycVarList::AppendNames(const char* const* ppszNames, RTS_UI32 ulCount)
{
    const RTS_UI64 total = (RTS_UI64)m_ulCount + ulCount;
    // The sum is taken in 64 bits, so it cannot wrap: 0xFFFFFFFF names plus 1 give 0x100000000,
    // which is refused, where 32 bits would give 0.
    if (total > 0xFFFFFFFFu)
        return false;
    char** names = AllocArray<char*>((RTS_UI32)total);
    // A null block means either a total of 0, which is fine when nothing was to be added, or no
    // memory.
    if (names == nullptr)
        return ulCount == 0;
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        names[m_ulCount + i] = PlcStrDup(ppszNames[i]);
        if (names[m_ulCount + i] == nullptr) {
            for (RTS_UI32 j = 0; j < i; ++j)
                PlcMemFree(names[m_ulCount + j]);
            PlcMemFree(names);
            return false;
        }
    }
    // The old strings change blocks by pointer and are not copied, so just the old block is freed
    // afterwards, not what it points to.
    if (m_ulCount != 0 && m_ppszNames != nullptr)
        std::memcpy(names, m_ppszNames, (size_t)m_ulCount * sizeof(char*));
    PlcMemFree(m_ppszNames);
    m_ppszNames = names;
    return true;
}

// Relies on m_ulCount still being the number of strings in the block, so it has to run before the
// count is changed. The count and the name index are left to the caller.
void CycVarList::FreeNames()
{
    if (m_ppszNames != nullptr) {
        for (RTS_UI32 i = 0; i < m_ulCount; ++i)
            PlcMemFree(m_ppszNames[i]);
        PlcMemFree(m_ppszNames);
    }
    m_ppszNames = nullptr;
}

namespace {

void FoldInto(const char* psz, std::string& out)
{
    out.assign(psz != nullptr ? psz : "");
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 0x7F can have.
    for (char& c : out)
        c = (char)std::tolower((unsigned char)c);
}

} // namespace

// Files each position under its lower-case name, so "Main.X" is found as "main.x". It has to run
// after every change of names or positions, as the stored numbers are positions in m_ppszNames.
// Without memory the index is left empty, not half filled.
bool CycVarList::RebuildNameIndex()
{
    m_nameIndex.clear();
    if (m_ppszNames == nullptr)
        return true;
    try {
        m_nameIndex.reserve(m_ulCount);
        std::string key;
        for (RTS_UI32 i = 0; i < m_ulCount; ++i) {
            FoldInto(m_ppszNames[i], key);
            m_nameIndex.emplace(key, i);
        }
    } catch (const std::bad_alloc&) {
        m_nameIndex.clear();
        return false;
    }
    return true;
}

// The caller supplies the string for the folded name, so a loop over many names can use one buffer
// again. The range returned is good until the index is next rebuilt or cleared.
CycVarList::NameRange CycVarList::FindFolded(const char* pszName, std::string& scratch) const
{
    FoldInto(pszName, scratch);
    return m_nameIndex.equal_range(scratch);
}

// Checks the index against m_ulCount, so it must be called before the count is lowered for a
// removed symbol.
void CycVarList::FreePrevValue(RTS_UI32 ulIndex)
{
    if (m_ppPrevValues == nullptr || ulIndex >= m_ulCount)
        return;
    PlcMemFree(m_ppPrevValues[ulIndex]);
    m_ppPrevValues[ulIndex] = nullptr;
    if (m_pulPrevBytes != nullptr)
        m_pulPrevBytes[ulIndex] = 0;
}

// The previous values are copies owned one by one and are freed by m_ulCount, so the count must
// still match the arrays. Of the changed values only the block of pointers is owned. All pointers
// end up null, so a second call does nothing.
void CycVarList::FreeArrays()
{
    if (m_ppPrevValues != nullptr) {
        for (RTS_UI32 i = 0; i < m_ulCount; ++i)
            PlcMemFree(m_ppPrevValues[i]);
        PlcMemFree(m_ppPrevValues);
    }
    m_ppPrevValues = nullptr;
    PlcMemFree(m_pulPrevBytes);
    m_pulPrevBytes = nullptr;
    PlcMemFree(m_ppChangedValues);
    m_ppChangedValues = nullptr;
    PlcMemFree(m_pulChangedIndices);
    m_pulChangedIndices = nullptr;
    m_ulChangedCount = 0;
    PlcMemFree(m_pulSizes);
    m_pulSizes = nullptr;
    PlcMemFree(m_piWrittenMarks);
    m_piWrittenMarks = nullptr;
}

// ---- the table -------------------------------------------------------------------------------

std::shared_ptr<CycVarList> CRondel::CycFindVarList(const CycVarList* pList)
{
    // The caller holds the table lock. pList is compared by address and not read through, so a
    // pointer to a list that was deleted long ago is answered with null.
    if (pList == nullptr)
        return nullptr;
    for (const std::shared_ptr<CycVarList>& p : m_cycVarLists)
        if (p.get() == pList)
            return p;
    return nullptr;
}

// ---- helpers -----------------------------------------------------------------------------------

namespace {

constexpr RTS_I32 kInterfaceSizesFromList1 = 5; // interface types whose transport reports the sizes
constexpr RTS_I32 kInterfaceSizesFromList2 = 7;

// The result of a failed transport call of a list operation.
RTS_I32 FailedListResult(RTS_I32 code)
{
    return code == PLCCOM_NOT_SUPPORTED ? RONDEL_NOT_SUPPORTED : RESULT_FAILED;
}

// Holds a list's lock for one scope (nothing when the list has none).
class ListLockGuard {
public:
    // CycUpdateVarList holds such a guard while CycClearVarList takes another one for the same
    // list, so the list's lock is entered twice by one thread there.
    explicit ListLockGuard(CycVarList& l) : list_(l), held_(l.Lock()) {}
    ~ListLockGuard()
    {
        if (held_)
            list_.Unlock();
    }
    ListLockGuard(const ListLockGuard&) = delete;
    ListLockGuard& operator=(const ListLockGuard&) = delete;
    bool Held() const { return held_; }

private:
    CycVarList& list_;
    bool held_;
};

// Grows a block of oldCount entries of T to newCount, keeping the old ones and
// zeroing the rest; the old block is freed. Null when memory runs out (the old
// block then stays as it is and the caller still owns it).
template <typename T> T* GrowArray(T* pOld, RTS_UI32 ulOld, RTS_UI32 ulNew)
{
    // Copies entries byte by byte, so for an array of pointers both blocks point to the same
    // objects for a moment. The caller then has to free the old block alone and not those objects.
    T* p = AllocArray<T>(ulNew);
    if (p == nullptr)
        return nullptr;
    if (pOld != nullptr && ulOld != 0)
        std::memcpy(p, pOld, (size_t)std::min(ulOld, ulNew) * sizeof(T));
    return p;
}

} // namespace

// Fills m_pulSizes from ulFrom to the end, so that an add needs to ask for the new symbols alone.
// With a count of 10 and ulFrom 8 the transport is asked for 2 sizes starting at 8. m_ulCount and
// m_hVarList have to be set before.
RTS_I32 CRondel::CycFillSizes(CycVarList& l, RTS_UI32 ulFrom)
{
    if (l.m_pulSizes == nullptr || ulFrom >= l.m_ulCount)
        return RESULT_OK;
    const RTS_I32 it = m_pPlcConfig != nullptr ? m_pPlcConfig->it : -1;
    CPLCComBase* t = m_pplccom;
    if ((it == kInterfaceSizesFromList1 || it == kInterfaceSizesFromList2) && t != nullptr)
        return t->GetVarSizes(l.m_hVarList, l.m_pulSizes, l.m_ulCount - ulFrom, ulFrom);
    for (RTS_UI32 i = ulFrom; i < l.m_ulCount; ++i) {
        PlcSymbolDesc d{};
        // A symbol that cannot be found gets size 0, and CycWriteThrough then copies nothing into
        // its value.
        l.m_pulSizes[i] = GetItem(l.m_ppszNames[i], &d) == RESULT_OK ? d.ulSize : 0;
    }
    return RESULT_OK;
}

// Makes the arrays this list needs: the changed values need a data-change callback; the previous
// values and sizes need that or the write-through cache; the written marks need the cache together
// with the change check on the controller. An array left null means the feature is off for this
// list, and the other methods test for that. The count and the callbacks must be set first.
bool CRondel::CycMakeArrays(CycVarList& l)
{
    l.FreeArrays();
    const RTS_UI32 n = l.m_ulCount;
    const bool change = l.m_pDataChangeCallback != nullptr;
    const bool prev = change || m_bWriteThroughReadCache != 0;
    const bool marks = m_bWriteThroughReadCache != 0 && m_bCheckDataChangeOnPlc != 0;
    bool ok = true;
    if (change && n != 0) {
        l.m_ppChangedValues = AllocArray<RTS_UI8*>(n);
        l.m_pulChangedIndices = AllocArray<RTS_UI32>(n);
        ok = ok && l.m_ppChangedValues != nullptr && l.m_pulChangedIndices != nullptr;
    }
    if (prev && n != 0) {
        l.m_ppPrevValues = AllocArray<RTS_UI8*>(n);
        l.m_pulPrevBytes = AllocArray<RTS_UI32>(n);
        l.m_pulSizes = AllocArray<RTS_UI32>(n);
        ok = ok && l.m_ppPrevValues != nullptr && l.m_pulPrevBytes != nullptr && l.m_pulSizes != nullptr;
    }
    if (marks && n != 0) {
        l.m_piWrittenMarks = AllocArray<RTS_I32>(n);
        ok = ok && l.m_piWrittenMarks != nullptr;
    }
    // All or nothing: if one array is missing, the others go too, so no list is left with a part
    // of them.
    if (!ok) {
        l.FreeArrays();
        return false;
    }
    CycFillSizes(l, 0);
    return true;
}

bool CRondel::CycGrowArrays(CycVarList& l, RTS_UI32 ulOld, RTS_UI32 ulNew)
{
    // The changed-value arrays are made anew; the others keep their entries.
    if (l.m_ppChangedValues != nullptr || l.m_pulChangedIndices != nullptr) {
        RTS_UI8** v = AllocArray<RTS_UI8*>(ulNew);
        RTS_UI32* x = AllocArray<RTS_UI32>(ulNew);
        // Both new blocks must exist before either old one is freed, so that a failure leaves the
        // old pair complete.
        if (v == nullptr || x == nullptr) {
            PlcMemFree(v);
            PlcMemFree(x);
            return false;
        }
        PlcMemFree(l.m_ppChangedValues);
        PlcMemFree(l.m_pulChangedIndices);
        l.m_ppChangedValues = v;
        l.m_pulChangedIndices = x;
        l.m_ulChangedCount = 0;
    }
    bool ok = true;
    auto grow = [&](auto*& p) {
        // An array the list does not have stays absent, and after one failure the remaining arrays
        // are left alone.
        if (p == nullptr || !ok)
            return;
        auto* q = GrowArray(p, ulOld, ulNew);
        if (q == nullptr) {
            ok = false;
            return;
        }
        PlcMemFree(p);
        p = q;
    };
    grow(l.m_ppPrevValues);
    grow(l.m_pulPrevBytes);
    grow(l.m_pulSizes);
    grow(l.m_piWrittenMarks);
    // After a failure some arrays may already have the new length and others the old one. All
    // still hold the old entries, so the caller can free them with FreeArrays as long as m_ulCount
    // is the old count.
    return ok;
}

// Turns a caller's pointer into a reference under the table lock. The record then stays alive
// after the lock is left, even if another thread takes the list out of the table.
std::shared_ptr<CycVarList> CRondel::CycAcquire(const CycVarList* pList)
{
    if (pList == nullptr)
        return nullptr;
    CycEnterListAccess();
    std::shared_ptr<CycVarList> p = CycFindVarList(pList);
    CycLeaveListAccess();
    return p;
}

std::shared_ptr<CycVarList> CRondel::CycAcquireValid(const CycVarList* pList)
{
    std::shared_ptr<CycVarList> p = CycAcquire(pList);
    return p != nullptr && p->HasStatus(CYCVARLIST_STATUS_VALID) ? p : nullptr;
}

// ---- table access ----------------------------------------------------------------------------

void CRondel::CycEnterListAccess()
{
    Log(RONDEL_LOG_LOCK, 0, "CRondel: ->CycEnterListAccess()");
    m_cycTableLock.Enter();
}

void CRondel::CycLeaveListAccess()
{
    m_cycTableLock.Leave();
    Log(RONDEL_LOG_LOCK, 0, "CRondel: <-CycLeaveListAccess()");
}

// The new record enters the table without the valid status, so methods that go through
// CycAcquireValid refuse it until its definition has succeeded. A full table and missing memory
// both give null.
CycVarList* CRondel::CycCreateVarList()
{
    CycEnterListAccess();
    CycVarList* p = nullptr;
    if (m_cycVarLists.size() < CYCVARLIST_MAX_LISTS) {
        try {
            std::shared_ptr<CycVarList> l = std::make_shared<CycVarList>(this);
            m_cycVarLists.push_back(l);
            p = l.get();
        } catch (const std::bad_alloc&) {
            p = nullptr;
        }
    }
    CycLeaveListAccess();
    return p;
}

void CRondel::CycRemoveVarListFromTable(CycVarList* pList)
{
    if (pList == nullptr)
        return;
    CycEnterListAccess();
    for (auto it = m_cycVarLists.begin(); it != m_cycVarLists.end(); ++it)
        if (it->get() == pList) {
            // The status goes first, so a thread that already has a reference can see that the
            // list is no longer valid. The caller needs a reference of its own, as the table's may
            // be the last one.
            pList->ClearStatus(CYCVARLIST_STATUS_VALID);
            m_cycVarLists.erase(it); // the caller still holds its own reference
            break;
        }
    CycLeaveListAccess();
}

RTS_UI32 CRondel::CycGetNumOfVarLists()
{
    CycEnterListAccess();
    const RTS_UI32 n = (RTS_UI32)m_cycVarLists.size();
    CycLeaveListAccess();
    return n;
}

// Positions move down when a list before them is erased, and the pointer returned carries no
// reference. It serves as a handle for the other methods, which look it up again.
CycVarList* CRondel::CycGetVarListByIndex(RTS_UI32 ulIndex)
{
    CycEnterListAccess();
    CycVarList* p = ulIndex < m_cycVarLists.size() ? m_cycVarLists[ulIndex].get() : nullptr;
    CycLeaveListAccess();
    return p;
}

RTS_I32 CRondel::CycGetVarListIndex(CycVarList* pList)
{
    RTS_I32 index = -1;
    CycEnterListAccess();
    for (size_t i = 0; i < m_cycVarLists.size(); ++i)
        if (m_cycVarLists[i].get() == pList) {
            index = (RTS_I32)i;
            break;
        }
    CycLeaveListAccess();
    return index;
}

bool CRondel::CycIsVarListValid(CycVarList* pList)
{
    return CycAcquireValid(pList) != nullptr;
}

// ---- define and update -------------------------------------------------------------------------

namespace {

// The refusals shared by define and update: 0, or 9 with its line.
RTS_I32 CheckDefineParameters(CRondel& r, const char* pszOp, const char** ppszNames, RTS_UI32 ulCount,
                              RTS_UI32 ulFlags, CRondelCallback* pReactivateCallback)
{
    if (ppszNames == nullptr || ulCount == 0) {
        r.Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-%s(Result=%ld), invalid parameter", pszOp,
              (long)RONDEL_INVALID_PARAMETER);
        return RONDEL_INVALID_PARAMETER;
    }
    // Null names are refused before any lock is taken or record created, so the copying further on
    // can count on real strings.
    for (RTS_UI32 i = 0; i < ulCount; ++i)
        if (ppszNames[i] == nullptr) {
            r.Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-%s(Result=%ld), invalid parameter", pszOp,
                  (long)RONDEL_INVALID_PARAMETER);
            return RONDEL_INVALID_PARAMETER;
        }
    if ((ulFlags & CYCVARLIST_REFUSED_FLAGS) != 0) {
        r.Log(RONDEL_LOG_ENTRY_EXIT, 0,
              "CRondel: <-%s(Result=%ld), flags VARLIST_FLAG_WRITE_ACCESS and "
              "VARLIST_FLAG_CONSISTENT_SYNCHRONIZED_WRITE are not allowed",
              pszOp, (long)RONDEL_INVALID_PARAMETER);
        return RONDEL_INVALID_PARAMETER;
    }
    // A list without the keep flag is deleted at disconnect and never reactivated, so a
    // reactivation callback for it could not be called.
    if (pReactivateCallback != nullptr && (ulFlags & VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT) == 0) {
        r.Log(RONDEL_LOG_ENTRY_EXIT, 0,
              "CRondel: <-%s(Result=%ld), pReactivateInactiveListCallback requires flag "
              "VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT",
              pszOp, (long)RONDEL_INVALID_PARAMETER);
        return RONDEL_INVALID_PARAMETER;
    }
    return RESULT_OK;
}

void SetResult(RTS_I32* pResult, RTS_I32 r)
{
    if (pResult != nullptr)
        *pResult = r;
}

} // namespace

// Shared by define and update, which call it with the online-access and the list lock held. It
// fills the record, defines the list on the transport and makes the arrays. pbLocal is set to true
// for failures inside the handler, such as missing memory, so that the caller does not treat them
// as communication errors.
RTS_I32 CRondel::CycDefineOnTransport(CycVarList& l, const char** ppszNames, RTS_UI32 ulCount,
                                      RTS_UI32 ulUpdateRate, CRondelCallback* pUpdateCallback,
                                      CRondelCallback* pDataChangeCallback, RTS_HANDLE hEvent, RTS_UI32 ulFlags,
                                      CRondelCallback* pReactivateCallback, bool* pbLocal)
{
    *pbLocal = false;
    // Must come before m_ulCount is set, because SetNames frees the previous strings by the old
    // count.
    if (!l.SetNames(ppszNames, ulCount)) {
        *pbLocal = true;
        return PLCCOM_FAILED;
    }
    l.m_ulCount = ulCount;
    l.m_ulUpdateRate.store(ulUpdateRate == 0 ? CYCVARLIST_DEFAULT_RATE_MS : ulUpdateRate);
    l.m_pUpdateCallback = pUpdateCallback;
    l.m_pDataChangeCallback = pDataChangeCallback;
    l.m_pReactivateCallback = pReactivateCallback;
    l.m_hCallerEvent = hEvent == nullptr ? RTS_INVALID_HANDLE : hEvent;
    if (!l.RebuildNameIndex()) {
        *pbLocal = true;
        return PLCCOM_FAILED;
    }
    CPLCComBase* t = m_pplccom;
    RTS_I32 r = PLCCOM_OK;
    PLCCOM_VARLIST h = t != nullptr ? t->DefineVarList(const_cast<const char**>(l.m_ppszNames), l.m_ulCount,
                                                       (RTS_I32)m_bCheckDataChangeOnPlc, ulFlags, &r)
                                    : nullptr;
    // A null handle is a failure even when the transport reported no error; PLCCOM_FAILED then
    // stands in, so the caller cannot take it for success.
    if (h == nullptr)
        return r != PLCCOM_OK ? r : PLCCOM_FAILED;
    l.m_hVarList = h;
    l.m_ulFlags = ulFlags;
    // The handle and the count are in the record by now because the arrays are sized and filled
    // from them. If they cannot be made, the transport's list is deleted again, so it does not
    // stay behind on the controller.
    if (!CycMakeArrays(l)) {
        t->DeleteVarList(h, 0);
        l.m_hVarList = nullptr;
        *pbLocal = true;
        return PLCCOM_FAILED;
    }
    return PLCCOM_OK;
}

// Takes the locks in the order online access, table, list. The record is created without the valid
// status, defined under its own lock, marked valid and then given its update task. A failure at
// one of these steps takes the record out of the table again.
CycVarList* CRondel::CycDefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_UI32 ulUpdateRate,
                                      CRondelCallback* pUpdateCallback, CRondelCallback* pDataChangeCallback,
                                      RTS_HANDLE hEvent, RTS_UI32 ulFlags, RTS_I32* pResult,
                                      CRondelCallback* pReactivateCallback)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: ->CycDefineVarList(ppszSymbols=0x%p, ulNumOfSymbols=%ld, ulUpdateRate=%ld, "
        "pUpdateReadyCallback=%p, pDataChangeCallback=%p, hUpdateEvent=0x%x, ulFlags=0x%lx)",
        (void*)ppszNames, (long)ulCount, (long)ulUpdateRate, (void*)pUpdateCallback, (void*)pDataChangeCallback,
        (unsigned)(RTS_UINTPTR)hEvent, (unsigned long)ulFlags);
    RTS_I32 e = CheckDefineParameters(*this, "CycDefineVarList", ppszNames, ulCount, ulFlags, pReactivateCallback);
    if (e != RESULT_OK) {
        SetResult(pResult, e);
        return nullptr;
    }
    const RTS_UI32 start = SysTimeGetMs();
    e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycDefineVarList(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
            (long)e);
        SetResult(pResult, e);
        return nullptr;
    }
    const RTS_UI32 online = SysTimeGetMs();
    // The table lock is held up to the look-up and CycCreateVarList enters it again inside, so it
    // has to allow nesting. Holding it turns the raw pointer into a reference before another
    // thread can remove the list.
    CycEnterListAccess();
    if (ExitAllUpdateThreads(0) != 0) {
        CycLeaveListAccess();
        LeaveOnlineAccess();
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-CycDefineVarList(Result=%ld), old var list thread could not be gracefully exited",
            (long)RESULT_FAILED);
        SetResult(pResult, RESULT_FAILED);
        return nullptr;
    }
    std::shared_ptr<CycVarList> l = CycFindVarList(CycCreateVarList());
    CycLeaveListAccess();
    if (l == nullptr) {
        LeaveOnlineAccess();
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycDefineVarList(Result=%ld), CycCreateVarList() failed",
            (long)RESULT_FAILED);
        SetResult(pResult, RESULT_FAILED);
        return nullptr;
    }
    bool local = false;
    RTS_I32 code;
    {
        ListLockGuard g(*l);
        code = CycDefineOnTransport(*l, ppszNames, ulCount, ulUpdateRate, pUpdateCallback, pDataChangeCallback, hEvent,
                                    ulFlags, pReactivateCallback, &local);
    }
    if (code != PLCCOM_OK) {
        CycRemoveVarListFromTable(l.get()); // after the list lock: the table lock is never taken under it
        // A local failure says nothing about the connection, so it neither changes the state here
        // nor starts a reconnect below.
        if (!local)
            code = HandleCommError(code);
    }
    LeaveOnlineAccess();
    if (code != PLCCOM_OK) {
        if (!local)
            StartReconnect(code);
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycDefineVarList (Result=%ld)", (long)code);
        SetResult(pResult, FailedListResult(code));
        return nullptr;
    }
    // Has to be set before the update task is started: if that start fails, CycDeleteVarList
    // removes the list, and it removes only lists with this status.
    l->SetStatus(CYCVARLIST_STATUS_VALID);
    if (CreateUpdateThread(l.get()) != RESULT_OK) {
        CycDeleteVarList(l.get(), 1);
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-CycDefineVarList, list was deleted again, because UpdateThread could not be started "
            "(Result=%ld)",
            (long)RESULT_FAILED);
        SetResult(pResult, RESULT_FAILED);
        return nullptr;
    }
    DisableKeepAlive();
    const RTS_UI32 end = SysTimeGetMs();
    Log(RONDEL_LOG_DURATION, 0, "CRondel: CycDefineVarList: Duration: %ld ms, online-duration: %ld ms",
        (long)SysTimeAgeMs(end, start), (long)SysTimeAgeMs(end, online));
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: <-CycDefineVarList(pCycVarList=0x%p: set valid, UpdateThread started with hVarList=0x%p)",
        (void*)l.get(), l->m_hVarList);
    SetResult(pResult, RESULT_OK);
    // The table keeps the reference. The caller gets a bare pointer as a handle, which the other
    // methods check against the table before they use it.
    return l.get();
}

// Gives an existing list new names, callbacks and flags. The record and its update task stay, so
// the caller's pointer remains the same; the transport's list is deleted and defined anew.
// Clearing and defining happen under one hold of the list lock, so no other holder sees the
// emptied record in between.
CycVarList* CRondel::CycUpdateVarList(CycVarList* pList, const char** ppszNames, RTS_UI32 ulCount,
                                      RTS_UI32 ulUpdateRate, CRondelCallback* pUpdateCallback,
                                      CRondelCallback* pDataChangeCallback, RTS_HANDLE hEvent, RTS_UI32 ulFlags,
                                      RTS_I32* pResult, CRondelCallback* pReactivateCallback)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: ->CycUpdateVarList(ppszSymbols=0x%p, ulNumOfSymbols=%ld, ulUpdateRate=%ld, "
        "pUpdateReadyCallback=%p, pDataChangeCallback=%p, hUpdateEvent=0x%x, ulFlags=0x%lx)",
        (void*)ppszNames, (long)ulCount, (long)ulUpdateRate, (void*)pUpdateCallback, (void*)pDataChangeCallback,
        (unsigned)(RTS_UINTPTR)hEvent, (unsigned long)ulFlags);
    RTS_I32 e = CheckDefineParameters(*this, "CycUpdateVarList", ppszNames, ulCount, ulFlags, pReactivateCallback);
    if (e != RESULT_OK) {
        SetResult(pResult, e);
        return nullptr;
    }
    e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycUpdateVarList(Result=%ld), EnterOnlineAccessWithStateCheck() failed",
            (long)e);
        SetResult(pResult, e);
        return nullptr;
    }
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    if (l == nullptr) {
        LeaveOnlineAccess();
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycUpdateVarList(Result=NULL), invalid parameter hCycVarList");
        return nullptr;
    }
    bool local = false;
    RTS_I32 code;
    bool cleared = true;
    {
        ListLockGuard g(*l);
        // Without a successful clear nothing new is defined. The flag keeps this case apart from a
        // failed definition, as the two are reported differently below.
        code = HandleCommError(CycClearVarList(l.get()));
        if (code != PLCCOM_OK) {
            cleared = false;
        } else {
            code = CycDefineOnTransport(*l, ppszNames, ulCount, ulUpdateRate, pUpdateCallback, pDataChangeCallback,
                                        hEvent, ulFlags, pReactivateCallback, &local);
            if (code != PLCCOM_OK && !local)
                code = HandleCommError(code);
        }
    }
    LeaveOnlineAccess();
    if (!cleared) {
        StartReconnect(code);
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycUpdateVarList(Result=%ld): CycClearVarList failed (Result=NULL)",
            (long)code);
        SetResult(pResult, code);
        return nullptr;
    }
    // Unlike a failed define, a failed update leaves the record in the table; the null result
    // tells the caller that the new definition is not in place.
    if (code != PLCCOM_OK) {
        if (!local)
            StartReconnect(code);
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycUpdateVarList (Result=%ld)", (long)code);
        SetResult(pResult, FailedListResult(code));
        return nullptr;
    }
    l->SetStatus(CYCVARLIST_STATUS_VALID);
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: <-CycUpdateVarList(pCycVarList=0x%p: set valid, UpdateThread runs with hVarList=0x%p)",
        (void*)l.get(), l->m_hVarList);
    SetResult(pResult, RESULT_OK);
    return l.get();
}

// ---- delete ------------------------------------------------------------------------------------

RTS_I32 CRondel::CycDeleteVarList(CycVarList* pList, RTS_I32 bKeepAlive)
{
    return CycDeleteVarListInternal(pList, bKeepAlive, 1);
}

RTS_I32 CRondel::CycClearVarList(CycVarList* pList)
{
    if (pList == nullptr)
        return PLCCOM_FAILED;
    // The record is emptied even when the transport fails to delete its list; the code returned
    // then tells the caller, which decides about the state and a reconnect.
    RTS_I32 code = PLCCOM_OK;
    ListLockGuard g(*pList);
    pList->m_ppValues = nullptr;
    if (pList->m_hVarList != nullptr) {
        CPLCComBase* t = m_pplccom;
        code = t != nullptr ? t->DeleteVarList(pList->m_hVarList, 0) : PLCCOM_FAILED;
        pList->m_hVarList = nullptr;
    }
    // The strings and the previous values are freed by m_ulCount, so the count may be set to 0
    // only after both calls; the other way round they would leak.
    pList->FreeNames();
    pList->FreeArrays();
    pList->m_ulCount = 0;
    pList->m_nameIndex.clear();
    pList->m_hCallerEvent = RTS_INVALID_HANDLE;
    // The update event belongs to the running update task, which waits on it.
    return code;
}

// With bForce 0 a list flagged to be kept loses its update task and its transport list, but the
// record stays in the table for reactivation. Other valid lists are removed as well. bKeepAlive
// asks for the keep-alive to be switched on again once the table is empty.
RTS_I32 CRondel::CycDeleteVarListInternal(CycVarList* pList, RTS_I32 bKeepAlive, RTS_I32 bForce)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->CycDeleteVarListInternal(hCycVarList=0x%ld, bKeepalive=%d)",
        (long)(RTS_UINTPTR)pList, (int)bKeepAlive);
    if (pList == nullptr)
        return RONDEL_INVALID_VARLIST;
    // The delete goes on even without the online-access lock; the flag ensures that the lock is
    // left only if it was obtained.
    const bool locked = EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) == RESULT_OK;
    CycEnterListAccess();
    // The caller's reference: a pointer that is no longer in the table is not touched.
    std::shared_ptr<CycVarList> l = CycFindVarList(pList);
    const bool valid = l != nullptr && l->HasStatus(CYCVARLIST_STATUS_VALID);
    if (valid && ((l->m_ulFlags & VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT) == 0 || bForce != 0))
        CycRemoveVarListFromTable(l.get());
    const bool empty = m_cycVarLists.empty();
    // The list lock is never waited for under the table lock: a caller
    // between CycEnterVarAccess and CycLeaveVarAccess looks lists up.
    CycLeaveListAccess();
    RTS_I32 code = PLCCOM_OK;
    if (valid) {
        // The update task has to end before the transport list it reads is deleted, and it is
        // waited for before the list lock is taken.
        ExitUpdateThread(l.get());
        ListLockGuard g(*l);
        if (l->m_hVarList != nullptr) {
            CPLCComBase* t = m_pplccom;
            // A transport that is already gone has no list left to delete, so this counts as
            // success. The last argument is 1 when the handler is not in STATE_RUNNING.
            code = t != nullptr ? t->DeleteVarList(l->m_hVarList, GetState() != STATE_RUNNING ? 1 : 0) : PLCCOM_OK;
            l->m_hVarList = nullptr;
            l->m_ppValues = nullptr;
        }
    }
    const bool found = l != nullptr;
    if (locked)
        LeaveOnlineAccess();
    // If the table has let the list go, this may be the last reference. The destructor then runs
    // here, outside the list lock and with m_hVarList already null.
    l.reset();
    if (!found) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycDeleteVarListInternal(Result=%ld), invalid parameter hCycVarList",
            (long)RONDEL_INVALID_VARLIST);
        return RONDEL_INVALID_VARLIST;
    }
    code = HandleCommError(code);
    if (bKeepAlive != 0 && empty && GetState() == STATE_RUNNING)
        EnableKeepAlive();
    if (code != PLCCOM_OK)
        StartReconnect(code);
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycDeleteVarListInternal(Result=%ld: UpdateThread terminated)",
        (long)code);
    // A failed delete on the transport is not returned: the list is gone from the handler's view,
    // and the error has been passed to HandleCommError and StartReconnect.
    return RESULT_OK;
}

void CRondel::CycDeleteVarListTable(RTS_I32 bDeleteKept)
{
    // The online-access lock before the table lock, the order every other
    // path takes: the reconnect step and LoadSymbols call this without it.
    const bool locked = EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) == RESULT_OK;
    // Works on a copy of the table, because the delete inside erases entries from the table, which
    // would invalidate an iteration over it. The copy also keeps each record alive until the loop
    // ends.
    for (const std::shared_ptr<CycVarList>& l : CycSnapshot()) {
        if (bDeleteKept == 0 && (l->m_ulFlags & VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT) != 0) {
            // fetch_or returns the status from before, so the log line appears for a list that
            // becomes inactive now and not again for one that already was.
            const RTS_UI32 before = l->m_ulStatus.fetch_or(CYCVARLIST_STATUS_INACTIVE);
            if ((before & CYCVARLIST_STATUS_INACTIVE) == 0)
                Log(RONDEL_LOG_ENTRY_EXIT, 0,
                    "CRondel: <-CycDeleteVarListTable(pCycVarList=0x%p: set inactive, not deleted at disconnect)",
                    (void*)l.get());
        }
        CycDeleteVarListInternal(l.get(), 0, bDeleteKept);
    }
    if (locked)
        LeaveOnlineAccess();
}

std::vector<std::shared_ptr<CycVarList>> CRondel::CycSnapshot()
{
    std::vector<std::shared_ptr<CycVarList>> lists;
    CycEnterListAccess();
    try {
        lists = m_cycVarLists;
    } catch (const std::bad_alloc&) {
        // Without memory for the copy the result is empty, so the callers visit no list in that
        // pass.
        lists.clear();
    }
    CycLeaveListAccess();
    return lists;
}

// ---- reactivation ------------------------------------------------------------------------------

RTS_I32 CRondel::CallReactivateCallback(CycVarList* pList)
{
    // Tells the owner of a kept list that it could not be defined again; the event carries the
    // list but no error code. The result is 1 if the callback was called and 0 if the list has
    // none or lacks the flag.
    if (pList == nullptr || (pList->m_ulFlags & VARLIST_FLAG_KEEP_VARLIST_ON_DISCONNECT) == 0 ||
        pList->m_pReactivateCallback == nullptr)
        return 0;
    RondelCallbackEvent ev{};
    ev.ulType = RONDEL_EVENT_LIST_REACTIVATION;
    ev.data = (RTS_UINTPTR)pList;
    pList->m_pReactivateCallback->Notify(this, &ev);
    return 1;
}

RTS_I32 CRondel::CycReactivateInactiveVarLists()
{
    // The symbols are loaded at most once per pass, and not at all when the
    // caller has just loaded them; every inactive list gets the outcome of that one load.
    const bool fresh = m_bCycSymbolsFresh.exchange(0) != 0;
    bool loaded = fresh;
    RTS_I32 load = RESULT_OK;
    const bool locked = EnterOnlineAccess(rts::RondelOnlineLock::kInfinite) == RESULT_OK;
    CycEnterListAccess();
    for (;;) {
        // The next list this pass has not seen: lists added while the table
        // lock was left are taken in the same pass.
        std::shared_ptr<CycVarList> l;
        // The search starts from the front each time, since the table may have changed while its
        // lock was left and an old position would no longer fit. The mark shows which lists are
        // done.
        for (const std::shared_ptr<CycVarList>& p : m_cycVarLists)
            if (!p->HasStatus(CYCVARLIST_STATUS_MARK)) {
                l = p;
                break;
            }
        if (l == nullptr)
            break;
        // Marked before the inactive test, so active lists are passed over once and the loop comes
        // to an end.
        l->SetStatus(CYCVARLIST_STATUS_MARK);
        if (!l->HasStatus(CYCVARLIST_STATUS_INACTIVE))
            continue;
        // Loading symbols and defining a list take the list lock and call the transport, so the
        // table lock is left for both.
        CycLeaveListAccess();
        if (!loaded) {
            load = LoadSymbolsOnline();
            loaded = true;
        }
        // A failed symbol load does not stop the attempt to define the list. After another error
        // the list stays inactive and a later pass can take it up again.
        if (load == RESULT_OK || load == RONDEL_SYMBOLS_FAILED)
            CycReactivateOne(*l);
        l.reset();
        CycEnterListAccess();
    }
    // The marks are valid for one pass; left in place they would make the next pass skip these
    // lists.
    for (const std::shared_ptr<CycVarList>& p : m_cycVarLists)
        p->ClearStatus(CYCVARLIST_STATUS_MARK);
    CycLeaveListAccess();
    if (locked)
        LeaveOnlineAccess();
    return RESULT_OK;
}

// Defines one kept list again from the names and flags in its record and starts its update task.
// The inactive status is cleared only when both have worked, so a list that failed is tried again
// in the next pass.
void CRondel::CycReactivateOne(CycVarList& l)
{
    RTS_I32 r = PLCCOM_OK;
    PLCCOM_VARLIST h = nullptr;
    {
        ListLockGuard g(l);
        CPLCComBase* t = m_pplccom;
        if (t != nullptr && l.m_hVarList == nullptr)
            h = t->DefineVarList(const_cast<const char**>(l.m_ppszNames), l.m_ulCount,
                                 (RTS_I32)m_bCheckDataChangeOnPlc, l.m_ulFlags, &r);
        if (h != nullptr) {
            l.m_hVarList = h;
            l.m_ppValues = nullptr;
            // A new transport list: the previous copies start again, the sizes are read anew.
            CycMakeArrays(l);
        }
    }
    if (h == nullptr) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-CycReactivateInactiveVarLists(pCycVarList=0x%p: list could not be reactivated, Result=%ld)",
            (void*)&l, (long)(r != PLCCOM_OK ? r : PLCCOM_FAILED));
        // Called after the list lock has been left, so the callback is free to work with this
        // list.
        CallReactivateCallback(&l);
        return;
    }
    if (CreateUpdateThread(&l) != RESULT_OK) {
        ListLockGuard g(l);
        if (m_pplccom != nullptr)
            m_pplccom->DeleteVarList(l.m_hVarList, 0);
        l.m_hVarList = nullptr;
        l.m_ppValues = nullptr;
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-CycReactivateInactiveVarLists, list was deleted again, because UpdateThread could not be "
            "started (Result=%ld)",
            (long)RESULT_FAILED);
        return;
    }
    DisableKeepAlive();
    l.ClearStatus(CYCVARLIST_STATUS_INACTIVE);
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: <-CycReactivateInactiveVarLists(pCycVarList=0x%p: set active, UpdateThread started with "
        "hVarList=0x%p)",
        (void*)&l, l.m_hVarList);
}

// ---- enable, disable, accessors ----------------------------------------------------------------

RTS_I32 CRondel::CycEnableVarList(CycVarList* pList)
{
    // Sets a status bit on the record and leaves the transport and the update task alone. Since a
    // kept, inactive list is still valid, it can be enabled too.
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    if (l == nullptr)
        return RONDEL_INVALID_VARLIST;
    l->SetStatus(CYCVARLIST_STATUS_ENABLED);
    return RESULT_OK;
}

RTS_I32 CRondel::CycDisableVarList(CycVarList* pList)
{
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    if (l == nullptr)
        return RONDEL_INVALID_VARLIST;
    l->ClearStatus(CYCVARLIST_STATUS_ENABLED);
    return RESULT_OK;
}

RTS_I32 CRondel::CycEnterVarAccess(CycVarList* pList)
{
    Log(RONDEL_LOG_LOCK, 0, "CRondel: ->CycEnterVarAccess(hCycVarList=0x%p)", (void*)pList);
    // Returns 1 with the list's lock still held after the call, so each success must be matched by
    // one CycLeaveVarAccess. A result of 0 means that nothing is held and no leave may follow.
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    if (l == nullptr || !l->Lock())
        return 0;
    // A reference for as long as the caller holds the lock: a delete meanwhile
    // takes the list out of the table, and the leave still finds the record.
    m_cycAccessLock.Enter();
    // If the reference cannot be stored, the lock is released again, because the leave finds the
    // list through this table and could not unlock it.
    try {
        m_cycAccessRefs.push_back(l);
    } catch (const std::bad_alloc&) {
        m_cycAccessLock.Leave();
        l->Unlock();
        return 0;
    }
    m_cycAccessLock.Leave();
    return 1;
}

RTS_I32 CRondel::CycLeaveVarAccess(CycVarList* pList)
{
    Log(RONDEL_LOG_LOCK, 0, "CRondel: <-CycLeaveVarAccess(hCycVarList=0x%p)", (void*)pList);
    std::shared_ptr<CycVarList> l;
    m_cycAccessLock.Enter();
    // Searches from the newest entry and removes just one, so nested access works: two enters for
    // a list store two references, and each leave takes one. pList is compared by address, so this
    // also works after the list has been deleted.
    for (auto it = m_cycAccessRefs.end(); it != m_cycAccessRefs.begin();) {
        --it;
        if (it->get() == pList) {
            l = std::move(*it);
            m_cycAccessRefs.erase(it);
            break;
        }
    }
    m_cycAccessLock.Leave();
    if (l == nullptr)
        return 0;
    // The local reference lasts until the function returns, so the record cannot be destroyed
    // before its own lock has been released.
    l->Unlock();
    return 1;
}

RTS_I32 CRondel::CycReadVars(CycVarList* pList, RTS_UI8*** pppValues, RTS_UI32* pulCount)
{
    // The array handed out is the list's current one and not a copy, and the list lock is left on
    // return. Adding, removing or deleting replaces or drops it under that lock, so a caller
    // should read the values between CycEnterVarAccess and CycLeaveVarAccess.
    if (pppValues == nullptr || pulCount == nullptr)
        return RONDEL_INVALID_PARAMETER;
    *pppValues = nullptr;
    *pulCount = 0;
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    if (l == nullptr || l->m_ulCount == 0)
        return RONDEL_INVALID_VARLIST;
    if (GetState() != STATE_RUNNING)
        return RONDEL_NOT_IN_STATE;
    ListLockGuard g(*l);
    // Null after a define or a reactivation, until the record has been given a block of values.
    if (l->m_ppValues == nullptr)
        return RONDEL_NOT_READY;
    *pppValues = l->m_ppValues;
    *pulCount = l->m_ulCount;
    return RESULT_OK;
}

RTS_I32 CRondel::CycGetChangedList(CycVarList* pList, RTS_UI8*** pppValues, RTS_UI32** ppulIndices, RTS_I32* piCount)
{
    if (pppValues == nullptr || ppulIndices == nullptr || piCount == nullptr)
        return RONDEL_INVALID_PARAMETER;
    *pppValues = nullptr;
    *ppulIndices = nullptr;
    *piCount = 0;
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    if (l == nullptr)
        return RONDEL_INVALID_VARLIST;
    ListLockGuard g(*l);
    // The array exists for lists with a data-change callback, so other lists get RONDEL_NOT_READY.
    // With success a count of 0 means that no change is recorded. Unlike CycReadVars this does not
    // ask for STATE_RUNNING.
    if (l->m_ppChangedValues == nullptr)
        return RONDEL_NOT_READY;
    *pppValues = l->m_ppChangedValues;
    *ppulIndices = l->m_pulChangedIndices;
    *piCount = (RTS_I32)l->m_ulChangedCount;
    return RESULT_OK;
}

RTS_I32 CRondel::CycGetOperatingRate(CycVarList* pList)
{
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    return l != nullptr ? l->m_iOperatingRate.load() : -1;
}

RTS_I32 CRondel::CycGetUpdateRate(CycVarList* pList)
{
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    return l != nullptr ? (RTS_I32)l->m_ulUpdateRate.load() : -1;
}

RTS_I32 CRondel::CycSetUpdateRate(CycVarList* pList, RTS_UI32 ulUpdateRate)
{
    // A rate of 0 is refused here, whereas CycDefineVarList replaces it by
    // CYCVARLIST_DEFAULT_RATE_MS.
    if (ulUpdateRate == 0)
        return RONDEL_INVALID_PARAMETER;
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    if (l == nullptr)
        return RONDEL_INVALID_VARLIST;
    l->m_ulUpdateRate.store(ulUpdateRate);
    return RESULT_OK;
}

RTS_I32 CRondel::CycGetSymbolList(CycVarList* pList, const char*** pppszNames)
{
    if (pppszNames == nullptr)
        return RONDEL_INVALID_PARAMETER;
    *pppszNames = nullptr;
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    if (l == nullptr)
        return RONDEL_INVALID_VARLIST;
    ListLockGuard g(*l);
    // The caller receives the record's own array. Adding symbols frees this block and removing
    // them shifts its entries, so the pointer should not be kept across such calls.
    if (l->m_ppszNames == nullptr)
        return RESULT_FAILED;
    *pppszNames = const_cast<const char**>(l->m_ppszNames);
    return RESULT_OK;
}

// ---- add and remove symbols ----------------------------------------------------------------------

RTS_I32 CRondel::CycAddSymbolsToVarList(CycVarList* pList, const char** ppszNames, RTS_UI32 ulCount)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: ->CycAddSymbolsToVarList(hCycVarList=%ld, ppszSymbols=0x%p, ulNumOfSymbolsToAdd=%ld)",
        (long)(RTS_UINTPTR)pList, (void*)ppszNames, (long)ulCount);
    bool bad = ppszNames == nullptr || ulCount == 0;
    for (RTS_UI32 i = 0; !bad && i < ulCount; ++i)
        bad = ppszNames[i] == nullptr;
    if (bad) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycAddSymbolsToVarList (Result=%ld), invalid parameter",
            (long)RONDEL_INVALID_PARAMETER);
        return RONDEL_INVALID_PARAMETER;
    }
    const RTS_I32 e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK)
        return e;
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    // A kept list that is inactive passes the validity test but has no transport list to add to,
    // so it is refused as well.
    if (l == nullptr || l->m_hVarList == nullptr) {
        LeaveOnlineAccess();
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycAddSymbolsToVarList(Result=%ld), invalid parameter hCycVarList",
            (long)RONDEL_INVALID_VARLIST);
        return RONDEL_INVALID_VARLIST;
    }
    RTS_I32 code = PLCCOM_OK;
    bool local = false;
    RTS_UI32 total = 0;
    {
        ListLockGuard g(*l);
        const RTS_UI32 old = l->m_ulCount;
        // The handler's copies are made before the transport is asked, so missing memory is found
        // while the list on the controller is still unchanged.
        if (!l->AppendNames(ppszNames, ulCount)) {
            local = true;
            code = PLCCOM_FAILED;
        } else {
            CPLCComBase* t = m_pplccom;
            RTS_UI8** values = nullptr;
            code = t != nullptr ? t->AddVarsToVarList(l->m_hVarList, ppszNames, ulCount, &values) : PLCCOM_FAILED;
            code = HandleCommError(code);
            if (code != PLCCOM_OK) {
                // The old names return: the new copies go, the old ones stay.
                for (RTS_UI32 i = 0; i < ulCount; ++i)
                    PlcMemFree(l->m_ppszNames[old + i]);
                // With 5 old names and 2 new ones, the copies in slots 5 and 6 are freed and
                // m_ulCount stays 5. The larger block remains, but nothing beyond the count is
                // read or freed later.
                l->m_ppszNames[old] = nullptr;
            } else {
                // The arrays grow while the count is still the old one, so
                // that a failure frees exactly what they hold.
                if (!CycGrowArrays(*l, old, old + ulCount)) {
                    Log(RONDEL_LOG_ERROR, 0, "CRondel: CycAddSymbolsToVarList: the per-symbol arrays could not grow");
                    // The transport has already accepted the symbols, so the add still succeeds;
                    // the list goes on without its per-symbol arrays. FreeArrays runs before the
                    // count is raised and so matches what they hold.
                    l->FreeArrays();
                }
                l->m_ppValues = values;
                l->m_ulCount = old + ulCount;
                // Comes after the new count is set, because the sizes are read from the old end up
                // to m_ulCount.
                CycFillSizes(*l, old);
                l->RebuildNameIndex();
            }
        }
        total = l->m_ulCount;
    }
    LeaveOnlineAccess();
    if (code != PLCCOM_OK) {
        if (!local)
            StartReconnect(code);
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycAddSymbolsToVarList(Result=%ld) failed", (long)code);
        return FailedListResult(code);
    }
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: <-CycAddSymbolsToVarList: Symbols successfully added, list contains now %ld symbols",
        (long)total);
    return RESULT_OK;
}

RTS_I32 CRondel::CycRemoveSymbolsFromVarList(CycVarList* pList, const RTS_UI32* pulIndices, RTS_UI32 ulCount)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->CycRemoveSymbolsFromVarList(hCycVarList=0x%p, ulNumOfSymbols=%ld)",
        (void*)pList, (long)ulCount);
    if (pList == nullptr || ulCount == 0 || pulIndices == nullptr) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycRemoveSymbolsFromVarList (Result=%ld), invalid parameter",
            (long)RONDEL_INVALID_PARAMETER);
        return RONDEL_INVALID_PARAMETER;
    }
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    if (l == nullptr) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-CycRemoveSymbolsFromVarList(Result=%ld), invalid parameter hCycVarList",
            (long)RONDEL_INVALID_VARLIST);
        return RONDEL_INVALID_VARLIST;
    }
    bool inside;
    {
        ListLockGuard g(*l);
        // Testing the last index is enough here: the loop below demands strictly ascending order,
        // which makes the last one the largest. For 8 symbols and the indices 1, 4, 7 the test is
        // 7 < 8.
        inside = ulCount <= l->m_ulCount && pulIndices[ulCount - 1] < l->m_ulCount;
    }
    if (!inside) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-CycRemoveSymbolsFromVarList (Result=%ld), invalid parameter, list contain invalid index",
            (long)RONDEL_INVALID_PARAMETER);
        return RONDEL_INVALID_PARAMETER;
    }
    // Equal neighbours are refused too, as a repeated index would remove a second, unrelated
    // symbol.
    for (RTS_UI32 i = 1; i < ulCount; ++i)
        if (pulIndices[i] <= pulIndices[i - 1]) {
            Log(RONDEL_LOG_ENTRY_EXIT, 0,
                "CRondel: <-CycRemoveSymbolsFromVarList (Result=%ld), invalid parameter, index list is not sorted",
                (long)RONDEL_INVALID_PARAMETER);
            return RONDEL_INVALID_PARAMETER;
        }
    return CycRemoveSymbolsFromVarListWorker(pList, pulIndices, ulCount);
}

RTS_I32 CRondel::CycRemoveSymbolsFromVarList(CycVarList* pList, const char** ppszNames, RTS_UI32 ulCount)
{
    Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: ->CycRemoveSymbolsFromVarList(hCycVarList=0x%p, ppszSymbols=0x%p, "
        "ulNumOfSymbols=%ld)", (void*)pList, (void*)ppszNames, (long)ulCount);
    if (pList == nullptr || ulCount == 0 || ppszNames == nullptr) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycRemoveSymbolsFromVarList (Result=%ld), invalid parameter",
            (long)RONDEL_INVALID_PARAMETER);
        return RONDEL_INVALID_PARAMETER;
    }
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    if (l == nullptr) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-CycRemoveSymbolsFromVarList(Result=%ld), invalid parameter hCycVarList",
            (long)RONDEL_INVALID_VARLIST);
        return RONDEL_INVALID_VARLIST;
    }
    // One index per given name: the first symbol of that exact name (case
    // counts) not taken by an earlier name; a name without one refuses the
    // whole call. The indices go to the worker in ascending order.
    std::vector<RTS_UI32> indices;
    bool ok = true;
    {
        ListLockGuard g(*l);
        try {
            // Marks the positions already chosen, so repeated names take different symbols. For
            // the names a, b, a a request for a and a yields 0 and 2, and a third a refuses the
            // call.
            std::vector<char> taken(l->m_ulCount, 0);
            indices.reserve(ulCount);
            for (RTS_UI32 n = 0; ok && n < ulCount; ++n) {
                RTS_UI32 i = 0;
                for (; i < l->m_ulCount; ++i)
                    if (taken[i] == 0 && ppszNames[n] != nullptr && l->m_ppszNames[i] != nullptr &&
                        std::strcmp(l->m_ppszNames[i], ppszNames[n]) == 0)
                        break;
                if (i == l->m_ulCount) {
                    ok = false;
                    break;
                }
                taken[i] = 1;
                indices.push_back(i);
            }
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-CycRemoveSymbolsFromVarList(Result=%ld), remove list contains invalid symbols",
            (long)RONDEL_INVALID_PARAMETER);
        return RONDEL_INVALID_PARAMETER;
    }
    // The worker tests the last index as the largest and removes from the back, so both need
    // ascending order.
    std::sort(indices.begin(), indices.end());
    return CycRemoveSymbolsFromVarListWorker(pList, indices.data(), (RTS_UI32)indices.size());
}

// Both overloads end here with indices that are ascending and free of duplicates. The list lock
// was left since they were checked, so the list is looked up again and the range is tested once
// more. The record is changed only after the transport has removed the symbols.
RTS_I32 CRondel::CycRemoveSymbolsFromVarListWorker(CycVarList* pList, const RTS_UI32* pulIndices, RTS_UI32 ulCount)
{
    const RTS_I32 e = EnterOnlineAccessWithStateCheck(0);
    if (e != RESULT_OK)
        return e;
    std::shared_ptr<CycVarList> l = CycAcquireValid(pList);
    if (l == nullptr || l->m_hVarList == nullptr) {
        LeaveOnlineAccess();
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-CycRemoveSymbolsFromVarList(Result=%ld), invalid parameter hCycVarList",
            (long)RONDEL_INVALID_VARLIST);
        return RONDEL_INVALID_VARLIST;
    }
    RTS_I32 code = PLCCOM_OK;
    RTS_UI32 total = 0;
    bool refused = false;
    {
        ListLockGuard g(*l);
        // The list may have changed since the indices were checked.
        refused = ulCount > l->m_ulCount || pulIndices[ulCount - 1] >= l->m_ulCount;
        if (!refused) {
            CPLCComBase* t = m_pplccom;
            RTS_UI8** values = nullptr;
            code = t != nullptr ? t->RemoveVarsFromVarList(l->m_hVarList, pulIndices, ulCount, &values)
                                : PLCCOM_FAILED;
            code = HandleCommError(code);
            if (code == PLCCOM_OK) {
                l->m_ppValues = values;
                CycVarList& r = *l;
                // Goes from the highest index down, so the lower ones still fit. Removing 1 and 3
                // from a, b, c, d, e: index 3 has tail 5 - 3 - 1 = 1 and e moves to 3; then index
                // 1 has tail 4 - 1 - 1 = 2 and c and e move down, leaving a, c, e.
                for (RTS_UI32 k = ulCount; k-- > 0;) {
                    const RTS_UI32 x = pulIndices[k];
                    const RTS_UI32 tail = r.m_ulCount - x - 1;
                    // The name and the previous value must be freed before the shift, which
                    // overwrites their pointers.
                    PlcMemFree(r.m_ppszNames[x]);
                    r.FreePrevValue(x);
                    // Moves the entries behind x down by one. The generic parameter gives the
                    // element size for each array, and an array this list does not have is
                    // skipped.
                    auto close = [&](auto* p) {
                        if (p != nullptr && tail != 0)
                            std::memmove(p + x, p + x + 1, (size_t)tail * sizeof(*p));
                    };
                    close(r.m_ppszNames);
                    close(r.m_ppPrevValues);
                    close(r.m_pulPrevBytes);
                    close(r.m_ppChangedValues);
                    close(r.m_pulSizes);
                    close(r.m_piWrittenMarks);
                    --r.m_ulCount;
                    // The slot past the new end no longer owns anything.
                    r.m_ppszNames[r.m_ulCount] = nullptr;
                    if (r.m_ppPrevValues != nullptr)
                        r.m_ppPrevValues[r.m_ulCount] = nullptr;
                }
                // The recorded changes refer to positions from before the removal, so they are
                // dropped and not converted.
                r.m_ulChangedCount = 0;
                r.RebuildNameIndex();
            }
        }
        total = l->m_ulCount;
    }
    LeaveOnlineAccess();
    if (refused) {
        Log(RONDEL_LOG_ENTRY_EXIT, 0,
            "CRondel: <-CycRemoveSymbolsFromVarList(Result=%ld), remove list contains invalid symbols",
            (long)RONDEL_INVALID_PARAMETER);
        return RONDEL_INVALID_PARAMETER;
    }
    if (code != PLCCOM_OK) {
        StartReconnect(code);
        Log(RONDEL_LOG_ENTRY_EXIT, 0, "CRondel: <-CycRemoveSymbolsFromVarList(Result=%ld) failed", (long)code);
        return FailedListResult(code);
    }
    Log(RONDEL_LOG_ENTRY_EXIT, 0,
        "CRondel: <-CycRemoveSymbolsFromVarList: Symbols successfully removed, list contains now %ld symbols",
        (long)total);
    return RESULT_OK;
}

// ---- write-through -----------------------------------------------------------------------------

void CRondel::CycWriteThrough(const char* const* ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues,
                              const RTS_UI32* pulSizes)
{
    // Copies values just written to the controller into the lists that contain them, so readers
    // see them before the next update. The caller holds the online-access lock; the methods here
    // that rebuild a name index hold it too, so the indexes stand still during the look-ups.
    if (ppszNames == nullptr || ppValues == nullptr || ulCount == 0)
        return;
    // The table does not change while the online-access lock is held; the
    // list locks are taken outside the table lock (see CycDeleteVarListInternal).
    std::string key;
    for (const std::shared_ptr<CycVarList>& l : CycSnapshot()) {
        bool locked = false;
        for (RTS_UI32 n = 0; n < ulCount; ++n) {
            if (ppszNames[n] == nullptr)
                continue;
            // Names match without regard to case here, while removal by name compares them
            // exactly.
            const CycVarList::NameRange range = l->FindFolded(ppszNames[n], key);
            for (auto it = range.first; it != range.second; ++it) {
                // The list is locked at its first match and once for all names, so lists without
                // any of the written variables are not locked at all.
                if (!locked) {
                    if (!l->Lock())
                        break;
                    locked = true;
                }
                const RTS_UI32 i = it->second;
                if (i >= l->m_ulCount)
                    continue;
                if (l->m_ppValues != nullptr && l->m_ppValues[i] != nullptr && ppValues[n] != nullptr &&
                    l->m_pulSizes != nullptr) {
                    // No more than the list's record holds: a refused variable takes nothing.
                    const RTS_UI32 size = l->m_pulSizes[i];
                    // The smaller of the list's size and the written size is copied: with 4 bytes
                    // in the list and 2 written, 2 bytes change. Without pulSizes the list's size
                    // is used, so the caller's value must be at least that long.
                    RTS_UI32 bytes = size == CYCVARLIST_SIZE_REFUSED ? 0 : size;
                    if (pulSizes != nullptr && pulSizes[n] < bytes)
                        bytes = pulSizes[n];
                    if (bytes != 0)
                        std::memcpy(l->m_ppValues[i] + CYCVARLIST_VALUE_OFFSET, ppValues[n], bytes);
                }
                // Set for each match, also when no bytes were copied. The OR leaves other bits of
                // the mark as they are.
                if (l->m_piWrittenMarks != nullptr)
                    l->m_piWrittenMarks[i] |= 1;
            }
        }
        if (locked) {
            // Runs once per list after all names are done and before the lock is left, so the
            // changed list is built from the complete write and no reader comes in between.
            CycBuildChangedList(l.get());
            l->Unlock();
        }
    }
}
