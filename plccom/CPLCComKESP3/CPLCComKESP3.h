// CPLCComKESP3: the direct transport of the current controller generation
// (interface type IT_KESP3). It loads the block drivers that "DriverMask"
// selects, finds the controller's node address (a configured node address, an
// IP address and port through the name service, the local node, or a node
// name), opens a layer-4 channel to it, optionally wraps the channel in the
// secure channel, and carries one service exchange at a time (SendService3).
// It also scans the network for controllers. Sessions, login and services come
// from CPLCComBase3 by way of CPLCComBase3Selector.
//
// Slots: those of CPLCComBase3Selector, with its own 0 destructor, 2 ScanNetwork,
// 7 Open, 8 Close and 82 SendService3; then 100 ResolveIpAddress and
// 101 ResolveNodename.
//
// One exchange at a time: the exchange state and the reply slot live in the
// transport under its own lock, and every exchange carries a generation
// number. A reply is taken only while its exchange waits; one that comes
// after its exchange gave up is dropped and counted (LateReplies), so it
// neither lands in a finished call nor pairs with a later request. After a
// time-out the channel refuses the next send (421, not this side's turn) until
// the late reply arrives: such exchanges give -1 until the handler reconnects.
// A reply whose header does not answer the request (group | 0x80, same
// service) is counted (ForeignReplies) and handed to the service, which judges
// it; one too large for the reply slot is dropped and counted there too.
//
// Thread rules: the handler calls under its online-access lock (or the
// encryption task of CPLCComBase3 runs SendService3). The channel callbacks
// run on the block drivers' tasks and take only the exchange lock, briefly;
// it is never held across a send or a call out. Name-service and scan
// callbacks run on communication tasks and reach only reference-counted
// state that outlives the transport.
#pragma once

#include <atomic>
#include <vector>

#include "comm/CmpChannelClient/CmpChannelClientItf.h"
#include "comm/CmpNameServiceClient/CmpNameServiceClientItf.h"
#include "os/SysSem/RtsLock.h"
#include "plccom/CPLCComBase3/CPLCComBase3Selector.h"
#include "plccom/CPLCComKESP3/PlcScanRecord.h"

// "DriverMask" bits, in the order the drivers are loaded.
#define KESP3_DRIVER_UDP 0x20
#define KESP3_DRIVER_TCP 0x02
#define KESP3_DRIVER_COM 0x04
#define KESP3_DRIVER_SHM 0x10
// Communication buffer: 0 takes the default, anything smaller the minimum.
#define KESP3_BUFFER_DEFAULT 512000u
#define KESP3_BUFFER_MIN 10000u
// Waits of Open and the exchange.
#define KESP3_RESOLVE_POLL_MS 100u
#define KESP3_RESOLVE_MAX_MS 20000u
#define KESP3_LOCAL_NODE_MIN_MS 10000u
#define KESP3_OPEN_POLL_MS 50u
#define KESP3_EXCHANGE_STEP_MS 500u
// The longest wait inside the TCP block driver before the waiter looks again
// (a reply another thread handed up meanwhile waits at most this long), and
// the exchanges in a row whose replies came up elsewhere after which the
// channel counts as one that another driver carries.
#define KESP3_HERE_STEP_MS 2u
#define KESP3_HERE_MISSES 8u
#define KESP3_DRIVER_SPIN_MS 30u
#define KESP3_DRIVER_SETTLE_MS 100u
// Channel errors that mean the connection is gone: closed by the peer, and a
// secure-channel frame that cannot be read.
#define KESP3_CHANNEL_CLOSED_BY_PEER 387u
#define KESP3_SECURE_FRAME_BAD 772u

class CPLCComKESP3 : public CPLCComBase3Selector {
public:
    CPLCComKESP3(const PlcConfig* pConfig, const DeviceDesc* pDevice, PF_PLCCOM3_VERIFY_CERT pfVerify,
                 void* pVerifyUser, PF_PLCCOM3_CREDENTIALS pfCredentials, void* pCredentialsUser,
                 RTS_HANDLE hLogger);

    /* 0 */ ~CPLCComKESP3() override;
    // 0 started; -203 when the name service has no free request slot; -1.
    /* 2 */ RTS_I32 ScanNetwork(void* pHandler, PF_PLCCOM_SCAN_RESULT pfScanResult) override;
    /* 7 */ RTS_I32 Open(RTS_UINTPTR value1 = 0, RTS_UINTPTR value2 = 0, RTS_UINTPTR value3 = 0) override;
    /* 8 */ RTS_I32 Close() override;
    /* 82 */ RTS_I32 SendService3(DataUnit* pRequest, DataUnit* pReply, RTS_I32 bCopy) override;
    // 0 with the peer address set, or -1.
    /* 100 */ virtual RTS_I32 ResolveIpAddress();
    // 0 with the peer address set; -517 without a name; -1.
    /* 101 */ virtual RTS_I32 ResolveNodename(const RTS_WCHAR* pwszName);

    // ---- not slots ---------------------------------------------------------------------
    RTS_UI16 ChannelId() const { return m_usChannel; }
    // Replies that came while no exchange waited (dropped), and replies whose
    // header did not answer the waiting request (handed on) or that did not fit
    // the reply slot (dropped).
    RTS_UI32 LateReplies() const { return m_ex.ulLate.load(std::memory_order_relaxed); }
    RTS_UI32 ForeignReplies() const { return m_ex.ulForeign.load(std::memory_order_relaxed); }
    // Replies the waiting caller took on its own thread (no hand-over from a driver's task).
    RTS_UI32 RepliesTakenHere() const { return m_ex.ulTakenHere.load(std::memory_order_relaxed); }
    // The waiting caller still receives for the TCP block driver (read between exchanges).
    bool ReceivesHere() const { return m_ex.bReceiveHere; }
    // The request buffer as allocated (the communication buffer rounded up to 8 bytes).
    RTS_UI32 RequestBufferSize() const { return m_ulRequestSize; }
    bool Secure() const { return m_hSecure != RTS_INVALID_HANDLE; }

private:
    // What the channel callbacks share with the exchange (lock-guarded but for
    // the counters and the channel id, which the callbacks compare with).
    struct Exchange {
        rts::RtsLock lock{RTS_RANK_PLCCOM, "CPLCComKESP3 exchange"};
        RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
        std::atomic<RTS_UI16> usChannel{0};
        RTS_UI32 ulGeneration = 0;   // of the exchange in progress or the last one
        bool bWaiting = false;       // an exchange waits for its reply
        bool bCheckHeader = false;   // the request carries a service header to answer
        RTS_UI16 usGroup = 0;        // the reply's expected group and service, target byte order
        RTS_UI16 usService = 0;
        bool bSecure = false;        // frames go to the secure channel, not into the reply slot
        bool bMotorola = false;
        // the reply slot: the last plaintext reply, for this generation
        std::vector<RTS_UI8> reply;
        RTS_UI32 ulReplyCount = 0;
        RTS_UI32 ulReplyGeneration = 0; // 0: no reply
        // secure frames: the one that arrived, and the one being read
        std::vector<RTS_UI8> frameIn;
        RTS_UI32 ulFrameInCount = 0;
        bool bFramePending = false;
        std::vector<RTS_UI8> frameWork;
        bool bChannelError = false;
        RTS_UI32 ulError = 0;
        std::atomic<RTS_UI32> ulLate{0};
        std::atomic<RTS_UI32> ulForeign{0};
        // The waiter receives for the TCP block driver on its own thread while
        // it waits (set at Open when that driver is selected, cleared once the
        // channel's replies are seen to come by another driver); the waiting
        // thread alone reads and writes it.
        bool bReceiveHere = false;
        bool bTakenHere = false;     // this exchange's reply came up on the waiting thread
        bool bSignalled = false;     // the event was set since the last exchange began
        RTS_UI32 ulHereMisses = 0;   // exchanges in a row that waited here for a reply that came up elsewhere
        std::atomic<RTS_UI32> ulTakenHere{0};
        // Counts, under the lock, every change the waiter looks for (a reply
        // taken, a frame arrived, a channel error); ulNewsSeen is its value at
        // the waiter's last look under the lock (the waiting thread's alone).
        // Unchanged, that look would find nothing new, so it is passed over.
        std::atomic<RTS_UI32> ulNews{0};
        RTS_UI32 ulNewsSeen = 0;
    };
    struct ScanState;

    static RTS_RESULT OnMessage(RTS_UINTPTR ulUser, RTS_UI16 usChannel, DataUnit msg);
    static RTS_RESULT OnChannelError(RTS_UINTPTR ulUser, RTS_UI16 usChannel, RTS_UI32 ulError,
                                     ChannelAppInterface* pItf);
    static RTS_RESULT SecureSend(const DataUnit* pFrame, void* pUser);
    static void SecureReceive(const DataUnit* pPlaintext, void* pUser);
    // Takes a plaintext reply into the slot when it answers the waiting request (lock held).
    static void TakeReply(Exchange& ex, const RTS_UI8* p, RTS_UI32 n);

    void LoadDrivers(const DeviceDesc* pDevice);
    RTS_I32 ResolveLocalNode();
    // Asks which node is behind a block-driver address and waits up to ulBound
    // ms: 0 with the peer address set (its word count in *pulWords), or -1.
    RTS_I32 ResolveRoute(RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits, const BlkDrvAddress& blk,
                         RTS_UI32 ulNsTimeout, RTS_UI32 ulBound, RTS_UI32* pulWords);
    RTS_I32 OpenChannel(RTS_RESULT* pResult);
    RTS_I32 FailOpen();
    void CloseChannelOnly();
    RTS_I32 WaitForReply(RTS_UI32 ulGeneration, RTS_UI32* pulError);
    // One step of that wait inside the TCP block driver, on this thread; true
    // when a cycle ran here.
    bool ReceiveHereOnce(RTS_UI32 ulStepMs);
    void PeerText(char* pszBuffer, RTS_UI32 ulSize) const;

    PF_PLCCOM_SCAN_RESULT m_pfScan;
    void* m_pScanUser;
    ScanState* m_pScan;             // one reference held
    RTS_UI16 m_usChannel;
    void* m_userHolder[2];          // the second field points to the exchange state
    ChannelAppInterface m_appItf;
    Exchange m_ex;
    RTS_I32 m_iDriverMask;
    RTS_HANDLE m_hSecure;           // SecChClientContext
    V3ResolveState* m_pRoute;       // the last IP or local-node resolution, one reference held
    RTS_UI32 m_ulRequestSize;
    bool m_bRegistered;
};
