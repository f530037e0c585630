// The ring of the handler's asynchronous service manager: 32 entries, each a
// queued raw request, the request in flight or a reply waiting to be fetched,
// with the counters that walk it. The handler's operations over it are in
// CRondelAsync.cpp (AsyncSendService, AsyncGetServiceReply and the
// "%s_AsyncMgrThread" task).
//
// Ownership: an entry owns its copy of the request until it has been sent and
// its reply until it is fetched; the ring frees what it still holds when the
// handler goes (a request never sent stays queued until then).
// Thread rules: every field is under the handler's ring lock.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

class CRondelCallback;

#define RONDEL_ASYNC_ENTRIES 32

// Entry states.
#define RONDEL_ASYNC_FREE 0
#define RONDEL_ASYNC_QUEUED 1
#define RONDEL_ASYNC_SENDING 2
#define RONDEL_ASYNC_COMPLETE 3

struct RondelAsyncEntry {
    RTS_I32 iInvokeId = 0;
    RTS_I32 iState = RONDEL_ASYNC_FREE;
    CRondelCallback* pCallback = nullptr; // not owned; may be null
    RTS_I32 lServiceResult = 0;           // -1 while queued, then the result of the exchange
    RTS_UI32 ulSendSize = 0;
    RTS_UI32 ulRecvSize = 0;
    RTS_UI8* pbySend = nullptr; // owned copy of the request, released once sent
    RTS_UI8* pbyRecv = nullptr; // owned reply, until fetched
};

struct RondelAsyncRing {
    RondelAsyncRing() = default;
    ~RondelAsyncRing();
    RondelAsyncRing(const RondelAsyncRing&) = delete;
    RondelAsyncRing& operator=(const RondelAsyncRing&) = delete;

    RondelAsyncEntry entries[RONDEL_ASYNC_ENTRIES];
    RTS_I32 iRead = 0;    // the next reply to hand out
    RTS_I32 iWrite = 0;   // the next entry to fill
    RTS_I32 iInUse = 0;   // queued, in flight or complete, not yet fetched
    RTS_I32 iProcess = 0; // the next entry to send
    RTS_I32 iQueued = 0;  // not yet taken by the task
};
