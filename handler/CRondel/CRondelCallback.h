// CRondelCallback: how a handler reports to its user. One object serves the
// connection (state changes, credentials, certificates); further objects serve
// each cyclic list, each asynchronous request, a network scan and the
// application-information watch. Derived classes override what they need.
//
// Thread rules: Notify runs on the thread that caused the event (a caller or
// the reconnect task for states, a list's update task with the online-access
// lock and the list lock held, the asynchronous manager task, the transport's
// scan thread, the keep-alive task). VerifyCertificate runs inside the TLS
// handshake of the connection's transport, GetCredentials on the thread that
// connects (a caller or the reconnect task, with the online-access lock held).
// An implementation returns quickly and never calls back into an operation
// that waits for the thread that called it.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

class CRondel;

// Event types of RondelCallbackEvent.
#define RONDEL_EVENT_STATE 0              // data: the new state (RTS_I32)
#define RONDEL_EVENT_LIST_UPDATED 1       // data: the CycVarList
#define RONDEL_EVENT_LIST_CHANGED 2       // data: the CycVarList
#define RONDEL_EVENT_ASYNC_REPLY 3        // data: the invoke id (RTS_I32)
#define RONDEL_EVENT_SCAN_RECORD 4        // data: the transport's scan record
#define RONDEL_EVENT_APP_INFO_CHANGED 5   // data: the reference count (RTS_I32) followed by the reference list
#define RONDEL_EVENT_LIST_REACTIVATION 6  // data: the CycVarList whose reactivation failed

// Kinds of GetCredentials.
#define RONDEL_CREDENTIALS_GATEWAY_PASSWORD 0 // the gateway password of the legacy gateway transport
#define RONDEL_CREDENTIALS_LEGACY_LOGIN 1     // user name and password, interface types 2 and 3
#define RONDEL_CREDENTIALS_LOGIN 2            // user name and password, the other interface types
// Size of each credential buffer, in characters with the terminator.
#define RONDEL_CREDENTIALS_SIZE 256
// What GetCredentials answers when it supplies nothing.
#define RONDEL_NO_CREDENTIALS 58
// What a data-change callback answers when it did not take the changes.
#define RONDEL_CHANGES_NOT_TAKEN 56

typedef struct {
    RTS_UI32 ulType;
    RTS_UINTPTR data; // a 32-bit value or a pointer, by type
} RondelCallbackEvent;

class CRondelCallback {
public:
    // bOwnEvent: the destructor deletes the event.
    CRondelCallback(RTS_HANDLE hEvent = RTS_INVALID_HANDLE, RTS_UI32 bOwnEvent = 0);
    CRondelCallback(const CRondelCallback&) = delete;
    CRondelCallback& operator=(const CRondelCallback&) = delete;

    /* 0 */ virtual ~CRondelCallback();
    // Default: sets the event and returns true (1); false (0) without a valid event.
    /* 1 */ virtual RTS_I32 Notify(CRondel* pRondel, RondelCallbackEvent* pEvent);
    // Default: the pre-verification result unchanged (0 accepts).
    /* 2 */ virtual RTS_I32 VerifyCertificate(CRondel* pRondel, const char* pCertificate, RTS_UI32 ulLength,
                                             RTS_I32 preVerifyResult);
    // 0 when the buffers were filled; anything else refuses. Default: RONDEL_NO_CREDENTIALS.
    /* 3 */ virtual RTS_I32 GetCredentials(CRondel* pRondel, RTS_UI32 ulKind, char* pszUser, RTS_UI32 ulUserSize,
                                          char* pszPassword, RTS_UI32 ulPasswordSize);

    RTS_HANDLE GetEvent() const { return m_hEvent; }

protected:
    RTS_HANDLE m_hEvent;
    RTS_UI32 m_bOwnEvent;
};
