// SyncVarList: one synchronous variable list of a handler, made by
// SyncDefineVarlist and owned by the caller until SyncDeleteVarlist.
//
// The record holds the transport's list handle; the values a read hands out
// are the transport's records (time stamp u32, a state byte at 4, the value
// from byte 5). With bKeepNames (a write list of a handler with the device
// flag "WriteThroughReadCache") it keeps a copy of the names, so a write can
// be copied into the cyclic lists that hold the same symbols.
//
// Thread rules: one caller at a time; the handler uses the transport handle
// under its online-access lock.
#pragma once

#include "plccom/CPLCComBase/CPLCComBase.h"
#include "plccom/CPLCComBase/StringPool.h"

class CRondel;

class SyncVarList {
public:
    // A null handler, null names or count 0 leaves the record invalid, and so
    // does a name copy that fails (the names and the pool are released).
    SyncVarList(CRondel* pRondel, const char** ppszNames, RTS_UI32 ulCount, RTS_UI32 ulFlags, bool bKeepNames);
    SyncVarList(const SyncVarList&) = delete;
    SyncVarList& operator=(const SyncVarList&) = delete;
    // Logs through the handler when the transport handle was never deleted.
    ~SyncVarList();

    CRondel* m_pRondel;
    RTS_UI32 m_ulCount;
    RTS_UI32 m_ulFlags;
    const char** m_ppszNames; // null unless the names are kept; the texts live in m_pool
    StringPool m_pool;
    PLCCOM_VARLIST m_hVarList;
    RTS_UI32 m_bValid;

private:
    void ReleaseNames();
};
