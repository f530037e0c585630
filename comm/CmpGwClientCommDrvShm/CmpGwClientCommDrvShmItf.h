// The gateway client's comm driver over shared memory ("SharedMemory"). A
// gateway on the same computer owns a service area named after the base name,
// with ten connection slots; the client claims a slot, creates its two data
// areas (one per direction) and waits for the gateway to accept. A buffer of at
// most GWSHM_AREA_SIZE bytes then crosses at a time: the writer fills its area
// and raises the slot's flag for that direction, the reader empties it and
// lowers the flag.
//
// Everything in the service area is written by another process as well: flags
// and states are read with acquire and written with release (a raised flag
// publishes the data before it); lengths and positions the gateway writes are
// checked before use, and a bad one loses the connection. A connection handle
// is the slot number with a generation above it, so a handle of an earlier
// connection on the same slot is refused.
//
// Thread rules: the operations may be called on any thread, with the gateway
// client's lock held (taken before this driver's lock, never after); readiness
// reports and connect completions run without this driver's lock.
#pragma once

#include "comm/CmpGwClient/CmpGwClientItf.h"

#include <cstdint>

#define GWSHM_DEFAULT_BASE "GWDrvSharedMemShm"
#define GWSHM_SERVICE_SIZE 296u
#define GWSHM_MAGIC1 0xAB4621FCu
#define GWSHM_MAGIC2 0xF423121Cu
#define GWSHM_SLOTS 10u
#define GWSHM_SLOT_OFFSET(i) (16u + 28u * (i))
#define GWSHM_AREA_SIZE 10000u
#define GWSHM_CONNECT_TIMEOUT_MS 5000u
// Longest base name: every area name ("<base>_9_ToGwClient") fits 100 characters.
#define GWSHM_MAX_BASE 86u

// Field offsets inside a slot.
#define GWSHM_TOGW_FLAG 0u
#define GWSHM_TOGW_LENGTH 4u
#define GWSHM_TOGW_POSITION 8u
#define GWSHM_TOCLIENT_FLAG 12u
#define GWSHM_TOCLIENT_LENGTH 16u
#define GWSHM_TOCLIENT_POSITION 20u
#define GWSHM_STATE 24u

// Slot states.
#define GWSHM_FREE 0u
#define GWSHM_ASKED 1u
#define GWSHM_AREAS_READY 2u
#define GWSHM_CONNECTED 3u
#define GWSHM_CLOSED_BY_CLIENT 4u
#define GWSHM_CLOSED_BY_GATEWAY 5u

namespace rts::gwshm {

const GwCommDrvOps& Ops();
// The operations themselves; Ops() holds each behind its exception barrier.
RTS_RESULT CommDrvBeginConnect(RTS_UI32 nParams, const GwCommDrvParamValue* pParams, RTS_HANDLE* phConn,
                               GwAsyncResult* pAsyncRes);
RTS_RESULT CommDrvEndConnect(GwAsyncResult* pAsyncRes, RTS_HANDLE* phConn);
RTS_RESULT CommDrvSend(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32* pdwSent);
RTS_RESULT CommDrvReceive(RTS_HANDLE hConn, DataUnit* pData, RTS_UI32 dwWanted);
RTS_RESULT CommDrvClose(RTS_HANDLE hConn);
RTS_HANDLE DriverHandle();

// One pass of the task: reports slots that can be written or read (each state
// change once). Tests drive the driver with it instead of the task.
void TaskStep();
// Connect progress and clean-up, as every 47th CH_COMM_CYCLE runs them.
void ProgressStep();

// ---- test seams ----------------------------------------------------------------
using ReadyFn = RTS_RESULT (*)(RTS_HANDLE hDriver, RTS_HANDLE hConn, RTS_UI32 dwDirection);
// Replaces GWClientConnectionReady (null: the real one).
void SetReadyHook(ReadyFn fn);
// Whether CH_INIT_COMM starts the task (tests that step by hand say no).
void SetStartTask(bool bStart);
// The slot of a connection handle.
inline RTS_UI32 SlotOf(RTS_HANDLE h) { return (RTS_UI32)((RTS_UINTPTR)h & 0xF); }

} // namespace rts::gwshm

RTS_EXPORT RTS_RESULT CmpGwClientCommDrvShm__Entry(CmpEntryInfo* pInfo);
