// Events between components: an event is identified by (event id, component id);
// callbacks are registered on it and called, in registration order, by posts.
// Posts call callbacks without holding the event manager's locks.
// Thread rules: any thread.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

// Event id: class in the high 16 bits, event in the low 16 bits.
#define EVTCLASS_INFO 0x00010000u
#define EVTCLASS_WARNING 0x00020000u
#define EVTCLASS_ERROR 0x00040000u
#define EVTCLASS_EXCEPTION 0x00080000u
#define EVTCLASS_VENDOR_SPEC 0x10000000u

typedef struct {
    RTS_UI32 ulEventId;
    RTS_UI32 ulComponentId;
    RTS_UI16 usParamId;
    RTS_UI16 usVersion;
    void* pParameter;
    void* pUserParameter; // written by the event manager before each call
} EventPostData;

typedef void (*PF_EVENTCALLBACKFUNCTION)(EventPostData* pEventPostData);

RTS_API RTS_HANDLE EventCreate(RTS_UI32 ulEventId, CMPID cmpId, RTS_RESULT* pResult);
RTS_API RTS_HANDLE EventCreate2(RTS_UI32 ulEventId, CMPID cmpId, RTS_I32 nMaxCallbacks, RTS_RESULT* pResult);
RTS_API RTS_HANDLE EventOpen(RTS_UI32 ulEventId, CMPID cmpId, RTS_RESULT* pResult);
RTS_API RTS_RESULT EventClose(RTS_HANDLE hEvent);
RTS_API RTS_RESULT EventDelete(RTS_HANDLE hEvent);
RTS_API RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback, RTS_UI32 bIec);
RTS_API RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback, RTS_UI32 bIec,
                                                  void* pUserParameter);
RTS_API RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback);
RTS_API RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback,
                                                    void* pUserParameter);
RTS_API RTS_RESULT EventPost(RTS_HANDLE hEvent, EventPostData* pEventPostData);
RTS_API RTS_RESULT EventPost2(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter);
RTS_API RTS_RESULT EventPostByEvent(RTS_UI32 ulEventId, CMPID cmpId, EventPostData* pEventPostData);
