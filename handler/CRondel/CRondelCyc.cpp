// CRondel: cyclic variable lists. A list is defined on the controller through
// the transport, read by its own update task (CRondelCycUpdate.cpp) and kept
// in the handler's table; kept lists outlive a lost connection as inactive
// records and are defined again after the next connect.
#include <cstring>
#include <new>

#include "handler/CRondel/CRondel.h"
#include "handler/CRondel/CycVarList.h"
#include "os/SysEvent/SysEventItf.h"
#include "plccom/PlcConfig/PlcMem.h"

// ---- the record ------------------------------------------------------------------------------

CycVarList::CycVarList(CRondel* pRondel) : m_pRondel(pRondel) {}

CycVarList::~CycVarList()
{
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

bool CycVarList::SetNames(const char* const* ppszNames, RTS_UI32 ulCount)
{
    char** names = AllocArray<char*>(ulCount);
    if (ulCount != 0 && names == nullptr)
        return false;
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        names[i] = PlcStrDup(ppszNames[i]);
        if (names[i] == nullptr) {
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

bool CycVarList::AppendNames(const char* const* ppszNames, RTS_UI32 ulCount)
{
    const RTS_UI64 total = (RTS_UI64)m_ulCount + ulCount;
    if (total > 0xFFFFFFFFu)
        return false;
    char** names = AllocArray<char*>((RTS_UI32)total);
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
    if (m_ulCount != 0 && m_ppszNames != nullptr)
        std::memcpy(names, m_ppszNames, (size_t)m_ulCount * sizeof(char*));
    PlcMemFree(m_ppszNames);
    m_ppszNames = names;
    return true;
}

void CycVarList::FreeNames()
{
    if (m_ppszNames != nullptr) {
        for (RTS_UI32 i = 0; i < m_ulCount; ++i)
            PlcMemFree(m_ppszNames[i]);
        PlcMemFree(m_ppszNames);
    }
    m_ppszNames = nullptr;
}

void CycVarList::FreePrevValue(RTS_UI32 ulIndex)
{
    if (m_ppPrevValues == nullptr || ulIndex >= m_ulCount)
        return;
    PlcMemFree(m_ppPrevValues[ulIndex]);
    m_ppPrevValues[ulIndex] = nullptr;
    if (m_pulPrevBytes != nullptr)
        m_pulPrevBytes[ulIndex] = 0;
}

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
    if (pList == nullptr)
        return nullptr;
    for (const std::shared_ptr<CycVarList>& p : m_cycVarLists)
        if (p.get() == pList)
            return p;
    return nullptr;
}
