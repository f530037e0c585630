// Events between components: an event is identified by (event id, component
// id); the owner creates it, others open it and register callbacks, and a post
// calls every callback synchronously in the poster's thread, the newest
// registration first. Wildcard events (0xFFFF in a half of the id, or
// component id -1, at open) receive the posts of every matching event.
//
// Posts hold no lock while calling callbacks: the lists are held by
// references, so a callback may post, register or unregister meanwhile; a
// removal during a post is deferred (ERR_REQUEST_PENDING) and finished after the post,
// at the next CH_COMM_CYCLE or at CH_EXIT3. Deleting an event that is being
// posted is deferred the same way.
//
// Needs the memory-pool component enabled (its CH_INIT_SYSTEM comes first).
// Thread rules: any thread.
#pragma once

#include "runtime/CM/CmpEntryKit.h"


// Event id: class in the high 16 bits, event in the low 16 bits.
#define EVTCLASS_INFO 0x00010000u
#define EVTCLASS_WARNING 0x00020000u
#define EVTCLASS_ERROR 0x00040000u
#define EVTCLASS_EXCEPTION 0x00080000u
#define EVTCLASS_VENDOR_SPEC 0x10000000u
#define EVT_ANY 0xFFFFu
#define EVT_ANY_COMPONENT ((CMPID)-1)

// The event manager's own events (`CMPID_CmpEventMgr`, parameter id 1, version 1;
// parameter {u32 event id, u32 component id} or, for 0x10005, 8 zero bytes).
#define EVT_EventCreate 0x10001u
#define EVT_EventDelete 0x10002u
#define EVT_EventOpen 0x10003u
#define EVT_EventClose 0x10004u
#define EVT_EventCycle 0x10005u

// Event flags (EventCreate3): not for IEC code.
#define EVENT_FLAG_NO_IEC 0x1

typedef struct {
    RTS_UI32 ulEventId;
    RTS_UI32 ulComponentId;
    RTS_UI16 usParamId;
    RTS_UI16 usVersion;
    void* pParameter;
    void* pUserParameter; // written by the event manager before each call
} EventPostData;

typedef struct {
    RTS_UI32 ulEventId;
    RTS_UI32 ulComponentId;
} EventParamEvent;

typedef void (*PF_EVENTCALLBACKFUNCTION)(EventPostData* pEventPostData);

// An interface callback: pBase points to a record whose second pointer-sized
// field is the instance handed to pfOnEvent.
typedef void (*PF_EVENTCALLBACKMETHOD)(void* pInstance, EventPostData* pEventPostData);
typedef struct {
    void* pBase;
    PF_EVENTCALLBACKMETHOD pfOnEvent;
} ICmpEventCallback;

RTS_API RTS_HANDLE EventCreate(RTS_UI32 ulEventId, CMPID cmpId, RTS_RESULT* pResult);
RTS_API RTS_HANDLE EventCreate2(RTS_UI32 ulEventId, CMPID cmpId, RTS_I32 nMaxCallbacks, RTS_RESULT* pResult);
// pParams: {maximum callbacks (-1 unlimited), event flags}; null is EventCreate.
RTS_API RTS_HANDLE EventCreate3(RTS_UI32 ulEventId, CMPID cmpId, const RTS_I32* pParams, RTS_RESULT* pResult);
// ERR_REQUEST_PENDING when a post is running: the delete is finished afterwards.
RTS_API RTS_RESULT EventDelete(RTS_HANDLE hEvent);
RTS_API RTS_RESULT EventDeleteAll(void);
// ERR_NOT_FOUND when the pair does not exist and is no wildcard.
RTS_API RTS_HANDLE EventOpen(RTS_UI32 ulEventId, CMPID cmpId, RTS_RESULT* pResult);
RTS_API RTS_RESULT EventClose(RTS_HANDLE hEvent);

RTS_API RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback,
                                                 RTS_UI32 bIec);
// ERR_DUPLICATE for the same function and user value, ERR_LIMIT_REACHED at the
// maximum, ERR_NOT_SUPPORTED for an IEC callback on an event not for IEC code.
RTS_API RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback,
                                                  RTS_UI32 bIec, void* pUserParameter);
RTS_API RTS_RESULT EventRegisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pInterface);
RTS_API RTS_RESULT EventRegisterCallback2(RTS_HANDLE hEvent, ICmpEventCallback* pInterface, void* pUserParameter);
RTS_API RTS_RESULT EventRegisterCallback3(RTS_HANDLE hEvent, ICmpEventCallback* pInterface, RTS_UI32 bIec,
                                          void* pUserParameter);
RTS_API RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback);
// User value null matches any. ERR_REQUEST_PENDING when the removal is deferred, ERR_NOT_FOUND when not
// registered.
RTS_API RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback,
                                                    void* pUserParameter);
RTS_API RTS_RESULT EventUnregisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pInterface);
RTS_API RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT* pResult);
RTS_API RTS_UI32 EventRegisteredCallbacks2(RTS_HANDLE hEvent, RTS_UI32 bCheck, RTS_RESULT* pResult);

// ERR_PARAMETER for RTS_INVALID_HANDLE or a handle that is not (or no longer) an event.
RTS_API RTS_RESULT EventPost(RTS_HANDLE hEvent, EventPostData* pEventPostData);
RTS_API RTS_RESULT EventPost2(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter);
RTS_API RTS_RESULT EventPostByEvent(RTS_UI32 ulEventId, CMPID cmpId, EventPostData* pEventPostData);
RTS_API RTS_UI16 EventGetEvent(RTS_UI32 ulEventId);
RTS_API RTS_UI16 EventGetClass(RTS_UI32 ulEventId);

CMP_DECLARE_ENTRY(CmpEventMgr)
