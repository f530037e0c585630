// The serial block driver: configuration, the port state machine with the
// auto-addressing and half-duplex extensions, the receive and send passes and
// the task.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "comm/CmpBlkDrvCom/CmpBlkDrvComInternal.h"
#include "os/SysCom/SysComItf.h"
#include "os/SysSem/RtsLock.h"
#include "os/SysTask/RtsTask.h"
#include "os/SysTask/SysTaskItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpChecksum/CmpChecksumItf.h"
#include "runtime/CmpHandleTable/RtsHandleTable.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"

namespace rts::blkdrvcom {
namespace {

// Carries router blocks over serial lines. A cycle reads frames, steps each port's state machine
// and writes queued frames, in that order; it runs on the driver's task or, if that did not start,
// from the communication cycle hook. Received data frames go to the router without their CRC,
// while address and half-duplex frames change the port's mode and state. Each port has one send
// buffer, which BlkDrvSend and the extensions fill and the send pass empties. All ports live in
// one record under one lock, and calls into the router are made with that lock released.
constexpr const char* kSection = "CmpBlkDrvCom";
constexpr RTS_UI32 kReopenMs = 1500;
constexpr RTS_UI32 kAnnounceMs = 5000;
constexpr RTS_UI32 kAssignMs = 7000;
constexpr RTS_UI32 kHdStartWaitMs = 500;
constexpr RTS_UI32 kHdTurnGapMs = 50;
constexpr RTS_UI32 kHdRetryMs = 2000;
constexpr RTS_UI32 kHdGiveUpMs = 3000;
constexpr RTS_UI32 kSendGapMs = 4;
constexpr RTS_UI32 kFastPollMs = 5000;
// Bytes one receive pass reads from one port: one data frame at its longest.
constexpr RTS_UI32 kRxBytesPerPass = BLKDRVCOM_MAX_FRAME;

// The driver's record, shared by the hooks and the task: a task that outlives
// its stop keeps the record it runs on, and the record closes the ports it
// still holds when the last of them lets it go.
struct ModuleState {
    ModuleState() = default;
    ~ModuleState();
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

    rts::RtsLock lock{RTS_RANK_COMM_DRIVER, "CmpBlkDrvCom"}; // every port record but its receive state
    Port ports[BLKDRVCOM_MAX_PORTS];
    RTS_UI32 nPorts = 0;
    bool bTask = false;     // the task runs the cycles, not the communication cycle
    bool bTaskLeft = false; // the task did not stop in time and still runs
    bool bStarted = false;
    // Set by BlkDrvSend on the router's threads as well as by the task.
    std::atomic<RTS_UI32> ulFastPollTime{0};
    // Needed beside the time because a time of 0 cannot be told from a real one. Once set it stays
    // set, and Cycle ends the fast phase by the age of ulFastPollTime.
    std::atomic<bool> bFastPoll{false};
};

// Null before CH_INIT and after CH_EXIT3.
std::shared_ptr<ModuleState>& DriverState()
{
    // Never destroyed: the runtime may unload this driver at the process's
    // exit, after the static destructors, and its exit hooks still use it.
    static auto* s = new std::shared_ptr<ModuleState>();
    return *s;
}

rts::RtsTask& DriverTask()
{
    static auto* task = new rts::RtsTask(); // never destroyed, as the state above
    return *task;
}

// The ports' handles, across every start of the driver, so that a handle of
// an earlier start is refused rather than taken for a port of this one.
struct PortSlot {
    // Weak, so that a handle still in the table does not keep the record and its open ports alive;
    // BlkDrvSend finds it expired and refuses the call.
    std::weak_ptr<ModuleState> state;
    RTS_UI32 index;
};
constexpr RTS_UI32 kPortKind = 1;

rts::RtsHandleTable& PortHandles()
{
    static auto* t = new rts::RtsHandleTable(rts::RTS_HTAG_BLKDRVCOM); // never destroyed: handles may outlive exit
    return *t;
}

void ClosePortHandle(Port& p)
{
    // Resets the field after closing, so a second call does nothing. That matters because both
    // ExitPorts and the record's destructor come through here.
    if (p.hPort != RTS_INVALID_HANDLE)
        PortHandles().Close(p.hPort, kPortKind);
    p.hPort = RTS_INVALID_HANDLE;
}

void Log(RTS_UI32 ulClass, RTS_UI32 infoId, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Log(RTS_UI32 ulClass, RTS_UI32 infoId, const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvCom, ulClass, ERR_OK, infoId, "%s", text);
}

void SetFastPoll(ModuleState& s)
{
    // The time is stored before the flag: Cycle reads the flag first, so when it sees the flag it
    // also finds a time that belongs to it.
    s.ulFastPollTime = SysTimeGetMs();
    s.bFastPoll = true;
}

// Steps through 0 to 254 in a ring and skips 255, which is no node's address: 7 gives 8, 254 gives
// 0.
RTS_UI8 NextAddress(RTS_UI8 a) { return a == 254 ? 0 : (RTS_UI8)(a + 1); }

// Condenses the millisecond and microsecond clocks into 16 bits. The value marks a half-duplex
// session and also spreads the waiting time between requests in NegotiationStep.
RTS_UI16 NewToken()
{
    RTS_UI32 ms = SysTimeGetMs();
    RTS_UI64 us = 0;
    SysTimeGetUs(&us);
    RTS_UI8 b[12];
    std::memcpy(b, &ms, 4);
    std::memcpy(b + 4, &us, 8);
    return Crc16(b, sizeof b);
}

// Marks a request as this port's own, so that its echo and the answer to it can be recognised.
// Bytes 0 to 19 stay zero; the two clocks follow low byte first, so a millisecond count of
// 0x01020304 is stored as 04 03 02 01 from byte 20 on.
void NewIdentity(Port& p)
{
    std::memset(p.identity, 0, sizeof p.identity);
    RTS_UI32 ms = SysTimeGetMs();
    RTS_UI64 us = 0;
    SysTimeGetUs(&us);
    RTS_UI32 us32 = (RTS_UI32)us;
    RTS_UI16 init = CRC16Init();
    for (int i = 0; i < 4; ++i) {
        p.identity[20 + i] = (RTS_UI8)(ms >> (8 * i));
        p.identity[24 + i] = (RTS_UI8)(us32 >> (8 * i));
    }
    p.identity[28] = (RTS_UI8)init;
    p.identity[29] = (RTS_UI8)(init >> 8);
}

// Puts a frame into the send buffer (the caller checked that it is free or
// drops what waits).
void QueueFrame(Port& p, RTS_UI8 byKind, const RTS_UI8* content, RTS_UI32 n)
{
    // A length other than zero marks the buffer as taken, and ulSendDone counts what SendPass has
    // already written of it.
    p.ulSendLength = BuildFrame(byKind, content, n, p.send);
    p.ulSendDone = 0;
}

void QueueHalfDuplex(Port& p, RTS_UI8 byCommand, const RTS_UI8* data, RTS_UI32 n)
{
    RTS_UI8 content[4 + BLKDRVCOM_IDENTITY_SIZE];
    RTS_UI32 len = BuildHalfDuplexContent(byCommand, data, n, content);
    QueueFrame(p, kKindHalfDuplex, content, len);
}

// The token goes out low byte first, followed by the own address in the start and confirm frames
// only; turn frames carry just the two token bytes.
void QueueTokenFrame(Port& p, RTS_UI8 byCommand, bool bWithAddress)
{
    RTS_UI8 d[3] = {(RTS_UI8)p.usToken, (RTS_UI8)(p.usToken >> 8), p.byLocalAddress};
    QueueHalfDuplex(p, byCommand, d, bWithAddress ? 3 : 2);
}

bool SendFree(const Port& p) { return p.ulSendLength == 0; }

void DropSend(Port& p) { p.ulSendLength = p.ulSendDone = 0; }

const char* Key(const Port& p, RTS_UI32 index, const char* name, char* buf, size_t size)
{
    // Older settings use the bare name, others a prefixed one such as Com.0.Baudrate. The result
    // may point into buf, so buf must live as long as the result is used. The longest name read
    // here, EnableRtsToggleHandshake, makes 30 characters with a one-digit index and fits the
    // callers' 32 bytes.
    if (p.bLegacyKeys)
        return name;
    std::snprintf(buf, size, "%s.%d.%s", "Com", (int)index, name);
    return buf;
}

// ---- what the router has to hear, done outside the lock --------------------------------
struct RouterOps {
    // StateMachine carries out the unregistering before the registering, so one step can ask for
    // both and thereby replace an interface.
    RTS_HANDLE hUnregister = RTS_INVALID_HANDLE;
    bool bRegister = false;
    NetworkInterfaceDesc desc{};
};

void PlanRegister(Port& p, RouterOps& ops)
{
    ops.bRegister = true;
    ops.desc.pfBlkDrvSend = RTS_NOTHROW_FN(BlkDrvSend);
    // The router gets the port's table handle, not a pointer, and BlkDrvSend looks it up again on
    // each call. The handle must therefore exist before the first registration, which Configure
    // sees to.
    ops.desc.hBlkDrv = reinterpret_cast<RTS_UINTPTR>(p.hPort);
    ops.desc.ulMaxBlockSize = BLKDRVCOM_MAX_BLOCK;
    ops.desc.ulAddressSize = p.ulRegBits;
    ops.desc.addrOwn.nLength = 1;
    ops.desc.addrOwn.address[0] = p.byRegAddress;
    std::snprintf(ops.desc.szName, sizeof ops.desc.szName, "%.19s", p.szName);
    ops.desc.usType = BLKDRV_TYPE_SERIAL;
}

void PlanUnregister(Port& p, RouterOps& ops)
{
    // Clearing the field while the lock is held stops ReceivePass from handing further blocks to
    // an interface that is about to go.
    ops.hUnregister = p.hInterface;
    p.hInterface = RTS_INVALID_HANDLE;
}

void ClosePort(Port& p)
{
    if (p.hCom != RTS_INVALID_HANDLE)
        SysComClose(p.hCom);
    p.hCom = RTS_INVALID_HANDLE;
}

// Leaves hCom invalid on failure; PortStep then waits before it tries again. The extended settings
// are passed only when the RTS toggle is configured as exactly 1.
bool OpenPort(Port& p)
{
    SysComSettings s{(RTS_UI16)p.ulComPort, p.byStopBits, p.byParity, p.ulBaudrate, p.ulPortTimeout, 1024};
    // One and a half stop bits do not exist here: two come closest.
    if (s.byStopBits == SYSCOM_STOPBITS_1_5) {
        Log(LOG_WARNING, 4, "COM interface (<com>%d</com>): one and a half stop bits are not available, using two",
            (int)p.ulComPort);
        s.byStopBits = SYSCOM_STOPBITS_2;
    }
    SysComSettingsEx ex{8, 1, 0, 0, SYSCOM_DTR_ON, 0, SYSCOM_RTS_TOGGLE, 0, 0, 0, 0x11, 0x13, 2048, 512};
    RTS_RESULT r = ERR_OK;
    p.hCom = SysComOpen2(&s, p.iRtsToggle == 1 ? &ex : nullptr, &r);
    if (p.hCom == RTS_INVALID_HANDLE)
        return false;
    Log(LOG_INFO, 4, "Successfully opened COM interface (<com>%d</com>)", (int)p.ulComPort);
    return true;
}

// The mode, own address and address bits at opening.
void DecideMode(Port& p, RTS_UI32 now)
{
    p.ulMode = BLKDRVCOM_MODE_BASIC;
    p.ulRegBits = 1;
    if (p.iHalfDuplex == 1) {
        p.ulMode = BLKDRVCOM_MODE_HALF_DUPLEX;
        p.byRegAddress = p.byLocalAddress;
        p.ulRegBits = 8;
        p.ulInterval = 0;
    } else if (p.iAutoAddressing == 1) {
        p.ulMode = BLKDRVCOM_MODE_AUTO_ADDRESSING;
        p.byRegAddress = p.byLocalAddress;
        p.ulRegBits = 8;
        p.ulInterval = kAnnounceMs;
    } else if (p.iAutoAddressing == 2) {
        p.byRegAddress = 0;
        p.ulInterval = kAnnounceMs;
    } else if (p.iHalfDuplex == 2) {
        p.byRegAddress = 0;
        p.ulTime = now;
        p.usToken = NewToken();
        p.byRetries = 0;
        p.ulInterval = 0;
    } else {
        p.byRegAddress = 1;
    }
    p.ulAnnounceTime = now;
    if (p.ulMode == BLKDRVCOM_MODE_HALF_DUPLEX)
        Log(LOG_DEBUG, 17, "Instance <com>%d</com> using half duplex extension, local address: 0x%02d",
            (int)p.ulComPort, (int)p.byRegAddress);
    else if (p.ulMode == BLKDRVCOM_MODE_AUTO_ADDRESSING)
        Log(LOG_DEBUG, 16, "Instance <com>%d</com> using auto addressing extension, local address: 0x%02d",
            (int)p.ulComPort, (int)p.byRegAddress);
    else
        Log(LOG_DEBUG, 16, "Instance <com>%d</com> using basic protocol, local address: 0x%1d", (int)p.ulComPort,
            (int)p.byRegAddress);
}

// ---- the extensions ------------------------------------------------------------------
void AutoAddressingStep(Port& p, RTS_UI32 now)
{
    if (p.bAnswerPending && SendFree(p)) {
        // The peer keeps its address unless it equals the own one. With both at 5 the peer is
        // offered 6, and the frame content is 06 05 F9 FA: the two addresses, then their
        // complements as a check.
        RTS_UI8 proposed = p.byPeerAddress;
        if (proposed == p.byLocalAddress)
            proposed = NextAddress(proposed);
        else
            p.ulAnnounceTime = now;
        RTS_UI8 a[4] = {proposed, p.byLocalAddress, (RTS_UI8)~proposed, (RTS_UI8)~p.byLocalAddress};
        QueueFrame(p, kKindAddress, a, 4);
        p.bAnswerPending = false;
        // An answer stretches the wait for the next own announcement from 5000 to 7000 ms; the
        // next announcement sets it back.
        p.ulInterval = kAssignMs;
    }
    if (now - p.ulAnnounceTime >= p.ulInterval && SendFree(p)) {
        RTS_UI8 a[2] = {p.byLocalAddress, (RTS_UI8)~p.byLocalAddress};
        QueueFrame(p, kKindAddress, a, 2);
        p.ulAnnounceTime = now;
        p.ulInterval = kAnnounceMs;
    }
}

// Asks for a half-duplex session again and again until an answer changes the state. It runs in the
// negotiating state and also beside normal traffic on a port that only detects the extension.
void NegotiationStep(Port& p, RTS_UI32 now)
{
    // The token adds 0 to 1008 ms to a base of 500, so requests come 500 to 1508 ms apart. A fresh
    // token after each round keeps two ends that started together from asking in step for long.
    if (now - p.ulTime < (RTS_UI32)p.usToken / 65 + 500)
        return;
    p.byPendingTurn = 0;
    // While negotiating, a frame left in the buffer would hold up the request and is dropped. In
    // the running state it is kept instead, and the request is left out for this round.
    if (p.ulState == BLKDRVCOM_STATE_HD_NEGOTIATING)
        DropSend(p);
    if (SendFree(p)) {
        NewIdentity(p);
        QueueHalfDuplex(p, kHdRequest, p.identity, BLKDRVCOM_IDENTITY_SIZE);
    }
    p.ulTime = now;
    p.usToken = NewToken();
}

// Handles both kinds of address frame: an announcement only notes that an answer is due, while an
// assignment may change the own address. Either one, if valid, moves the port into auto
// addressing.
void EvaluateAddress(Port& p, const RTS_UI8* c, RTS_UI32 n)
{
    AddressFrame f = ParseAddressFrame(c, n);
    if (!f.bValid)
        return;
    p.byPeerAddress = f.bySender;
    // With an own address of 5, an assigned 5 changes nothing and an assigned 6 is taken over and
    // registered. From 128 upwards the port registers again even if the address is the same.
    if (!f.bAssignment)
        p.bAnswerPending = true;
    else if (f.byAssigned >= 128 || f.byAssigned != p.byLocalAddress) {
        p.byLocalAddress = f.byAssigned;
        p.ulState = BLKDRVCOM_STATE_TO_REREGISTER;
    }
    if (p.ulMode == BLKDRVCOM_MODE_AUTO_ADDRESSING)
        return;
    if (p.ulMode == BLKDRVCOM_MODE_HALF_DUPLEX) {
        Log(LOG_DEBUG, 16, "EvaluateAddrRequestHeader: Switching from HalfDuplex to AutoAddressing");
        // A re-registration already asked for above must not be lost, since PortStep enters the
        // running state by itself afterwards.
        if (p.ulState != BLKDRVCOM_STATE_TO_REREGISTER)
            p.ulState = BLKDRVCOM_STATE_RUNNING;
    } else {
        Log(LOG_DEBUG, 14, "EvaluateAddrRequestHeader: Switching from None to AutoAddressing");
        // In basic mode the interface is registered with 1 address bit, so the change to 8 bits
        // needs a new registration even when the address stays.
        p.ulState = BLKDRVCOM_STATE_TO_REREGISTER;
    }
    p.ulInterval = kAnnounceMs;
    p.ulMode = BLKDRVCOM_MODE_AUTO_ADDRESSING;
}

// Changes the mode but leaves ulState to the handshake. A port from basic mode needs a
// registration with 8 address bits; bReregister remembers that until the start or its confirmation
// has arrived, because asking for it now would overwrite the handshake state.
void SwitchToHalfDuplex(Port& p)
{
    if (p.ulMode == BLKDRVCOM_MODE_AUTO_ADDRESSING)
        Log(LOG_DEBUG, 15, "EvaluateHalfDuplexHeader: Switching from AutoAddressing to HalfDuplex");
    else if (p.ulMode == BLKDRVCOM_MODE_BASIC) {
        Log(LOG_DEBUG, 13, "EvaluateHalfDuplexHeader: Switching from None to HalfDuplex");
        p.bReregister = true;
    }
    p.ulInterval = 0;
    p.ulMode = BLKDRVCOM_MODE_HALF_DUPLEX;
}

// Runs the handshake. One end sends a request, the other echoes its identity as the answer, the
// requester sends a token and its address as the start, and the answerer confirms with the same
// token. From then on byPendingTurn holds the role, 1 for the requester and 2 for the answerer,
// and turn frames or data frames pass the line back and forth. A frame that does not fit the state
// sends the port back to negotiating.
void EvaluateHalfDuplex(Port& p, const RTS_UI8* c, RTS_UI32 n, RTS_UI32 now)
{
    HalfDuplexFrame f = ParseHalfDuplexFrame(c, n);
    if (f.bCrcError)
        Log(LOG_DEBUG, 3, "CRC error");
    if (!f.bValid)
        return;
    // Set for any valid frame, even an echo, so the send gap and the timeouts of the state machine
    // count from the last one heard.
    p.ulTime = now;
    switch (f.byCommand) {
    case kHdRequest:
        if (std::memcmp(f.identity, p.identity, BLKDRVCOM_IDENTITY_SIZE) == 0)
            return; // our own request, echoed by the line
        // A peer's request is accepted in whichever state it arrives and ends a running session:
        // what waits to be sent is dropped and the role is cleared.
        DropSend(p);
        p.byPendingTurn = 0;
        QueueHalfDuplex(p, kHdAnswer, f.identity, BLKDRVCOM_IDENTITY_SIZE);
        p.ulState = BLKDRVCOM_STATE_HD_WAIT_START;
        SwitchToHalfDuplex(p);
        return;
    case kHdAnswer:
        // Only an answer that carries the identity of the own latest request counts, so an answer
        // meant for an older request or another port cannot start a session.
        if ((p.ulState == BLKDRVCOM_STATE_RUNNING || p.ulState == BLKDRVCOM_STATE_HD_NEGOTIATING) &&
            std::memcmp(f.identity, p.identity, BLKDRVCOM_IDENTITY_SIZE) == 0) {
            DropSend(p);
            p.usToken = NewToken();
            QueueTokenFrame(p, kHdStart, true);
            p.ulState = BLKDRVCOM_STATE_HD_WAIT_CONFIRM;
            SwitchToHalfDuplex(p);
        } else {
            p.ulState = BLKDRVCOM_STATE_HD_NEGOTIATING;
        }
        return;
    case kHdStart:
        if (p.ulState != BLKDRVCOM_STATE_HD_WAIT_START) {
            p.ulState = BLKDRVCOM_STATE_HD_NEGOTIATING;
            return;
        }
        p.usToken = f.usToken;
        p.byPeerAddress = f.byAddress;
        // Equal addresses are settled here by the answerer giving way: with 7 on both ends it
        // moves to 8 and registers again.
        if (p.byPeerAddress == p.byLocalAddress) {
            p.byLocalAddress = NextAddress(p.byLocalAddress);
            p.ulState = BLKDRVCOM_STATE_TO_REREGISTER;
        } else if (p.bReregister) {
            p.bReregister = false;
            p.ulState = BLKDRVCOM_STATE_TO_REREGISTER;
        } else {
            p.ulState = BLKDRVCOM_STATE_HD_OWN_TURN;
        }
        // Queued after the address is settled, so the confirmation carries the new one. It leaves
        // only once the port is in its own turn, after any re-registration, and sending it passes
        // the turn to the requester.
        QueueTokenFrame(p, kHdStartConfirm, true);
        p.byPendingTurn = 2;
        p.byRetries = 0;
        return;
    case kHdStartConfirm:
        // The token must come back unchanged; a confirmation from another session would otherwise
        // give this end the turn while the peer still holds it.
        if (p.ulState != BLKDRVCOM_STATE_HD_WAIT_CONFIRM || f.usToken != p.usToken) {
            p.ulState = BLKDRVCOM_STATE_HD_NEGOTIATING;
            return;
        }
        p.byPeerAddress = f.byAddress;
        p.byPendingTurn = 1;
        p.byRetries = 0;
        if (p.bReregister) {
            p.bReregister = false;
            p.ulState = BLKDRVCOM_STATE_TO_REREGISTER;
        } else {
            p.ulState = BLKDRVCOM_STATE_HD_OWN_TURN;
        }
        return;
    default: {
        // The requester sends the turn to the answerer, role 2, and the reverse for role 1. The
        // turn is taken only when it is addressed to the own role, the peer held it and the token
        // matches.
        RTS_UI8 want = f.byCommand == kHdTurnToAnswerer ? 2 : 1;
        if (p.ulState == BLKDRVCOM_STATE_HD_PEER_TURN && p.byPendingTurn == want && f.usToken == p.usToken) {
            p.ulState = BLKDRVCOM_STATE_HD_OWN_TURN;
            p.byRetries = 0;
        } else {
            p.ulState = BLKDRVCOM_STATE_HD_NEGOTIATING;
        }
        return;
    }
    }
}

// ---- the passes --------------------------------------------------------------------------
// Reads and unescapes until no byte comes (ERR_REQUEST_PENDING), a frame ends
// (ERR_OK) or the pass has read its share of bytes (ERR_REQUEST_PENDING: the frame
// goes on in the next pass); a read error is returned. One whole frame at its
// longest fits into one share, so a line that never stops sending costs each
// cycle at most that much, and the other ports and the send pass still run.
RTS_RESULT ReadToReceiveBuffer(RTS_HANDLE hCom, RxState& rx)
{
    for (RTS_UI32 left = kRxBytesPerPass; left > 0; --left) {
        RTS_UI8 b = 0;
        RTS_RESULT r = ERR_OK;
        // One byte at a time and without waiting, so reading stops exactly at the frame's end and
        // the bytes of the next frame stay with the serial port for the next pass.
        RTS_UI32 n = SysComRead(hCom, &b, 1, 0, &r);
        if (r != ERR_OK && r != ERR_TIMEOUT) {
            Log(LOG_DEBUG, 11, "ReadToReceiveBuffer: SysComRead failed with result <result>%d</result>", (int)r);
            return r;
        }
        if (n == 0)
            return ERR_REQUEST_PENDING;
        // rx keeps a partly received frame between passes, so a frame may arrive over several
        // cycles.
        if (RxFeed(rx, b) == RxEvent::FrameComplete)
            return ERR_OK;
    }
    return ERR_REQUEST_PENDING;
}

// Called with the lock held. Returns the length of a data block copied to pBlock, or 0 for
// extension frames and for frames that fail the check. pBlock needs room for the largest frame
// content.
RTS_UI32 TakeFrameImpl(Port& p, RTS_UI32 now, RTS_UI8* pBlock)
{
    RTS_UI32 n = (RTS_UI32)p.rx.iIndex;
    RTS_UI32 blockLen = 0;
    if (p.rx.byKind == kKindAddress) {
        if (p.iAutoAddressing != 0)
            EvaluateAddress(p, p.rx.content, n);
    } else if (p.rx.byKind == kKindHalfDuplex) {
        if (p.iHalfDuplex != 0)
            EvaluateHalfDuplex(p, p.rx.content, n, now);
    } else if (CrcValid(p.rx.content, n, 3)) {
        // The last two content bytes are the CRC: a content of 12 bytes gives a block of 10.
        blockLen = n - 2;
        std::memcpy(pBlock, p.rx.content, blockLen);
        // A data frame hands over the turn just as a turn frame does. The interval of 0 lets the
        // requester reply at once instead of holding the turn for 50 ms.
        if (p.ulMode == BLKDRVCOM_MODE_HALF_DUPLEX && p.ulState == BLKDRVCOM_STATE_HD_PEER_TURN) {
            p.ulState = BLKDRVCOM_STATE_HD_OWN_TURN;
            p.ulInterval = 0;
            p.byRetries = 0;
        }
        if (p.ulState != BLKDRVCOM_STATE_RUNNING)
            p.ulTime = now;
    } else if (n >= 3) {
        Log(LOG_DEBUG, 3, "CRC error");
    }
    // Done for each frame, accepted or not, because the next read would otherwise add to the old
    // content.
    RxReset(p.rx);
    return blockLen;
}

bool Receives(RTS_UI32 state)
{
    // Relies on the numeric order of the state constants: a new state placed between these two
    // bounds would receive as well.
    return (state >= BLKDRVCOM_STATE_RUNNING && state <= BLKDRVCOM_STATE_HD_WAIT_CONFIRM) ||
           state == BLKDRVCOM_STATE_HD_OWN_TURN || state == BLKDRVCOM_STATE_HD_PEER_TURN;
}

// Takes at most one frame from each port per cycle. The lock is held to look at the port and again
// to evaluate the frame, but not while reading or while the router handles the block.
void ReceivePass(ModuleState& s)
{
    for (RTS_UI32 i = 0; i < s.nPorts; ++i) {
        RTS_UI8 block[BLKDRVCOM_MAX_CONTENT];
        RTS_UI32 blockLen = 0;
        RTS_HANDLE hItf = RTS_INVALID_HANDLE;
        Port& p = s.ports[i];
        RTS_HANDLE hCom = RTS_INVALID_HANDLE;
        {
            rts::RtsLockGuard g(s.lock);
            if (!Receives(p.ulState) || p.hCom == RTS_INVALID_HANDLE)
                continue;
            hCom = p.hCom;
        }
        // The read runs without the lock, which BlkDrvSend needs: the port's
        // handle and receive state change only on this thread.
        RTS_RESULT r = ReadToReceiveBuffer(hCom, p.rx);
        {
            rts::RtsLockGuard g(s.lock);
            if (r == ERR_OK) {
                blockLen = TakeFrame(p, SysTimeGetMs(), block);
                // Copied under the lock for the call below, which runs after its release so that
                // the router can call BlkDrvSend from inside it.
                hItf = p.hInterface;
            } else if (r != ERR_TIMEOUT && r != ERR_REQUEST_PENDING) {
                p.ulState = BLKDRVCOM_STATE_TO_CLOSE;
            }
        }
        if (blockLen > 0 && hItf != RTS_INVALID_HANDLE) {
            if (IsFastPollBlock(block, blockLen))
                SetFastPoll(s);
            BlkDrvAddress from{};
            from.nLength = 1;
            from.address[0] = 1;
            RouterHandleData(hItf, from, DataUnit{block, blockLen}, 0);
        }
    }
}

// Writes with a timeout of 0 because the lock is held throughout. While the peer has the turn, or
// while the port is opening, closing or registering, a frame stays in the buffer.
void SendPass(ModuleState& s)
{
    rts::RtsLockGuard g(s.lock);
    RTS_UI32 now = SysTimeGetMs();
    for (RTS_UI32 i = 0; i < s.nPorts; ++i) {
        Port& p = s.ports[i];
        if (p.ulSendLength == 0 || p.hCom == RTS_INVALID_HANDLE)
            continue;
        switch (p.ulState) {
        case BLKDRVCOM_STATE_RUNNING:
            break;
        case BLKDRVCOM_STATE_HD_NEGOTIATING:
        case BLKDRVCOM_STATE_HD_WAIT_START:
        case BLKDRVCOM_STATE_HD_WAIT_CONFIRM:
        case BLKDRVCOM_STATE_HD_OWN_TURN:
            // A half-duplex line needs a short gap for the other end to turn round.
            if (now - p.ulTime < kSendGapMs)
                continue;
            break;
        default:
            continue;
        }
        RTS_RESULT r = ERR_OK;
        RTS_UI32 n = SysComWrite(p.hCom, p.send + p.ulSendDone, p.ulSendLength - p.ulSendDone, 0, &r);
        if (r != ERR_OK && r != ERR_TIMEOUT && r != ERR_REQUEST_PENDING) {
            Log(LOG_DEBUG, 12, "Send: SysComWrite failed with result <result>%d</result>", (int)r);
            p.ulState = BLKDRVCOM_STATE_TO_CLOSE;
            continue;
        }
        // A short write goes on in the next cycle: of 100 bytes with 60 written, the next call
        // starts at byte 60 and asks for 40.
        p.ulSendDone += n;
        if (p.ulSendDone < p.ulSendLength)
            continue;
        DropSend(p);
        // Any complete frame sent in the own turn gives the turn away. The interval then makes the
        // requester hold its next turn for 50 ms, unless a data frame arrives first.
        if (p.ulMode == BLKDRVCOM_MODE_HALF_DUPLEX && p.ulState == BLKDRVCOM_STATE_HD_OWN_TURN) {
            p.ulState = BLKDRVCOM_STATE_HD_PEER_TURN;
            p.ulInterval = kHdTurnGapMs;
        }
        // Starts the wait for the peer's reaction, which PortStep measures against ulTime in the
        // handshake and peer-turn states.
        if (p.ulState != BLKDRVCOM_STATE_RUNNING)
            p.ulTime = now;
    }
}

void StoreLocalAddress(RTS_UI32 index, const Port& p)
{
    char buf[32];
    SettgSetIntValue(kSection, Key(p, index, "LocalAddress", buf, sizeof buf), p.byLocalAddress, 10);
}

// One port's step; what the router must hear is planned into ops.
void PortStep(RTS_UI32 index, Port& p, RTS_UI32 now, RouterOps& ops)
{
    switch (p.ulState) {
    case BLKDRVCOM_STATE_OPEN_FAILED:
        // The difference is unsigned and so stays right when the millisecond counter wraps: from
        // 0xFFFFFF00 to 0x00000100 it gives 512.
        if (now - p.ulTime >= kReopenMs)
            p.ulState = BLKDRVCOM_STATE_TO_OPEN;
        break;
    case BLKDRVCOM_STATE_TO_OPEN:
        // A port still open is only closed and taken from the router here. The state stays as it
        // is, so the next cycle opens it.
        if (p.hCom != RTS_INVALID_HANDLE) {
            ClosePort(p);
            PlanUnregister(p, ops);
            break;
        }
        if (!OpenPort(p)) {
            p.ulState = BLKDRVCOM_STATE_OPEN_FAILED;
            p.ulTime = now;
            break;
        }
        // Must come before PlanRegister, which copies the address and address bits chosen here.
        DecideMode(p, now);
        DropSend(p);
        RxReset(p.rx);
        p.ulState = BLKDRVCOM_STATE_RUNNING;
        PlanRegister(p, ops);
        break;
    case BLKDRVCOM_STATE_TO_CLOSE:
        p.ulState = BLKDRVCOM_STATE_TO_OPEN;
        if (p.hCom != RTS_INVALID_HANDLE) {
            ClosePort(p);
            PlanUnregister(p, ops);
            Log(LOG_INFO, 5, "Close port <com>%d</com>", (int)p.ulComPort);
        }
        break;
    case BLKDRVCOM_STATE_TO_REREGISTER:
        // In half duplex both ends go on as if in their own turn: the answerer still has its
        // confirmation queued, and sending that passes the turn.
        p.ulState = p.ulMode == BLKDRVCOM_MODE_HALF_DUPLEX ? BLKDRVCOM_STATE_HD_OWN_TURN : BLKDRVCOM_STATE_RUNNING;
        if (p.hCom != RTS_INVALID_HANDLE) {
            StoreLocalAddress(index, p);
            Log(LOG_INFO, 6, "Reregister port <com>%d</com>, local address: 0x%02d", (int)p.ulComPort,
                (int)p.byLocalAddress);
            PlanUnregister(p, ops);
            // Set before PlanRegister copies it into the description for the router.
            p.byRegAddress = p.byLocalAddress;
            p.ulRegBits = 8;
            PlanRegister(p, ops);
        }
        break;
    case BLKDRVCOM_STATE_RUNNING:
        // For a port in half-duplex mode the running state means that there is no session, either
        // at the start or after a timeout, so negotiation begins from here.
        if (p.ulMode == BLKDRVCOM_MODE_HALF_DUPLEX) {
            p.ulState = BLKDRVCOM_STATE_HD_NEGOTIATING;
            p.ulTime = now;
            p.usToken = NewToken();
            p.byRetries = 0;
            break;
        }
        if (p.iAutoAddressing != 0)
            AutoAddressingStep(p, now);
        if (p.iHalfDuplex == 2)
            NegotiationStep(p, now);
        break;
    case BLKDRVCOM_STATE_HD_NEGOTIATING:
        NegotiationStep(p, now);
        break;
    case BLKDRVCOM_STATE_HD_WAIT_START:
    case BLKDRVCOM_STATE_HD_WAIT_CONFIRM:
        // If the start or its confirmation is not heard within 500 ms, the running state leads
        // back to negotiating in the next step.
        if (now - p.ulTime >= kHdStartWaitMs)
            p.ulState = BLKDRVCOM_STATE_RUNNING;
        break;
    case BLKDRVCOM_STATE_IDLE:
    case BLKDRVCOM_STATE_NOT_CONFIGURED:
        break;
    case BLKDRVCOM_STATE_HD_OWN_TURN:
        // A waiting data frame passes the turn as well as a turn frame does.
        if (!SendFree(p))
            break;
        // With nothing to send, the answerer returns the turn at once and the requester after its
        // interval, so an idle line exchanges turns about every 50 ms instead of without pause.
        if (p.byPendingTurn == 2)
            QueueTokenFrame(p, kHdTurnToRequester, false);
        else if (p.byPendingTurn == 1 && now - p.ulTime >= p.ulInterval)
            QueueTokenFrame(p, kHdTurnToAnswerer, false);
        break;
    case BLKDRVCOM_STATE_HD_PEER_TURN:
        if (p.byPendingTurn == 1) {
            // After 2000 ms of silence the requester takes the turn back once, in case a frame was
            // lost. A second silence ends the session; a turn or data frame from the peer resets
            // the count.
            if (now - p.ulTime >= kHdRetryMs) {
                p.ulTime = now;
                if (p.byRetries++ == 0)
                    p.ulState = BLKDRVCOM_STATE_HD_OWN_TURN;
                else
                    p.ulState = BLKDRVCOM_STATE_RUNNING;
            }
        } else if (now - p.ulTime >= kHdGiveUpMs) {
            p.ulState = BLKDRVCOM_STATE_RUNNING;
        }
        break;
    default:
        // An unknown state is brought back to a defined one by closing and reopening the port.
        p.ulState = BLKDRVCOM_STATE_TO_CLOSE;
        break;
    }
}

// Steps each port under the lock and carries out the planned router calls after releasing it,
// since the router may call back into BlkDrvSend.
void StateMachine(ModuleState& s)
{
    for (RTS_UI32 i = 0; i < s.nPorts; ++i) {
        RouterOps ops;
        {
            rts::RtsLockGuard g(s.lock);
            PortStep(i, s.ports[i], SysTimeGetMs(), ops);
        }
        if (ops.hUnregister != RTS_INVALID_HANDLE)
            RouterUnregisterNetworkInterface(ops.hUnregister);
        if (ops.bRegister) {
            RTS_HANDLE h = RTS_INVALID_HANDLE;
            if (RouterRegisterNetworkInterface2(&ops.desc, &h) != ERR_OK && h != RTS_INVALID_HANDLE) {
                // Registered under that name already (a slot left over): start afresh.
                RouterUnregisterNetworkInterface(h);
                h = RTS_INVALID_HANDLE;
                if (RouterRegisterNetworkInterface2(&ops.desc, &h) != ERR_OK)
                    h = RTS_INVALID_HANDLE;
            }
            rts::RtsLockGuard g(s.lock);
            // If no registration succeeded this stores the invalid handle, and ReceivePass then
            // drops the port's data blocks.
            s.ports[i].hInterface = h;
        }
    }
}

// ---- configuration -----------------------------------------------------------------
RTS_I32 ReadInt(const Port& p, RTS_UI32 index, const char* name, RTS_I32 def)
{
    char buf[32];
    RTS_I32 v = def;
    SettgGetIntValue(kSection, Key(p, index, name, buf, sizeof buf), &v, def, 0);
    return v;
}

// Returns false when the port number is not set, which means that the port is not configured. The
// whole record is reset first, so a handle it holds must have been closed before.
bool ConfigurePort(Port& p, RTS_UI32 index, bool bLegacy)
{
    p = Port{};
    // Must be set before the first use of Key, which picks the form of the setting's name by it.
    p.bLegacyKeys = bLegacy;
    char buf[32];
    RTS_I32 port = 0;
    if (SettgGetIntValue(kSection, bLegacy ? "ComPort" : Key(p, index, "Port", buf, sizeof buf), &port, 0, 0) !=
        ERR_OK)
        return false;
    p.ulComPort = (RTS_UI32)port;
    char defName[ROUTER_MAX_NAME];
    std::snprintf(defName, sizeof defName, "COM<%d>", (int)port);
    RTS_I32 size = sizeof p.szName;
    SettgGetStringValue(kSection, Key(p, index, "Name", buf, sizeof buf), p.szName, &size, defName, 0);
    p.szName[sizeof p.szName - 1] = 0;
    p.ulBaudrate = (RTS_UI32)ReadInt(p, index, "Baudrate", 57600);
    p.byParity = bLegacy ? 0 : (RTS_UI8)ReadInt(p, index, "Parity", 0);
    p.byStopBits = bLegacy ? 1 : (RTS_UI8)ReadInt(p, index, "Stopbit", 1);
    p.ulPortTimeout = bLegacy ? 0 : (RTS_UI32)ReadInt(p, index, "PortTimeout", 1);
    // Without a setting the port number serves as the address, so COM port 3 starts as node 3;
    // only the low 8 bits are kept.
    RTS_I32 local = ReadInt(p, index, "LocalAddress", port);
    p.byLocalAddress = (RTS_UI8)local;
    if (p.byLocalAddress == 255) {
        // 255 is no node's address.
        p.byLocalAddress = 0;
        StoreLocalAddress(index, p);
    }
    p.iAutoAddressing = ReadInt(p, index, "EnableAutoAddressing", 2);
    p.iHalfDuplex = ReadInt(p, index, "HalfDuplexAutoNegotiate", 2);
    if (!bLegacy)
        p.iRtsToggle = ReadInt(p, index, "EnableRtsToggleHandshake", 0);
    // A forced extension excludes detecting the other.
    if (p.iHalfDuplex == 1)
        p.iAutoAddressing = 0;
    else if (p.iAutoAddressing == 1)
        p.iHalfDuplex = 0;
    p.ulState = BLKDRVCOM_STATE_TO_OPEN;
    return true;
}

void Configure(const std::shared_ptr<ModuleState>& d)
{
    ModuleState& s = *d;
    for (RTS_UI32 i = 0; i < s.nPorts; ++i)
        ClosePortHandle(s.ports[i]);
    s.nPorts = 0;
    for (RTS_UI32 i = 0; i < BLKDRVCOM_MAX_PORTS; ++i)
        if (ConfigurePort(s.ports[s.nPorts], i, false))
            ++s.nPorts;
    // The keys without prefix stand for the one port of older settings files,
    // read only when no prefixed port is configured.
    if (s.nPorts == 0 && ConfigurePort(s.ports[0], 0, true))
        s.nPorts = 1;
    for (RTS_UI32 i = 0; i < s.nPorts; ++i)
        s.ports[i].hPort = PortHandles().Add(std::make_shared<PortSlot>(PortSlot{d, i}), kPortKind);
}

// Takes the ports from the router, and closes them unless a task that did not
// stop in time may still read them: they close with the task's record then.
void ExitPorts(ModuleState& s, bool bClose)
{
    for (RTS_UI32 i = 0; i < s.nPorts; ++i) {
        RTS_HANDLE h;
        {
            rts::RtsLockGuard g(s.lock);
            h = s.ports[i].hInterface;
            s.ports[i].hInterface = RTS_INVALID_HANDLE;
        }
        if (h != RTS_INVALID_HANDLE)
            RouterUnregisterNetworkInterface(h);
        // From here on BlkDrvSend refuses the old handle, before the port itself is closed.
        ClosePortHandle(s.ports[i]);
        if (!bClose)
            continue;
        rts::RtsLockGuard g(s.lock);
        ClosePort(s.ports[i]);
        s.ports[i].ulState = BLKDRVCOM_STATE_NOT_CONFIGURED;
    }
    // The count is kept when the ports stay open, because the record's destructor uses it to find
    // the ports it has to close.
    if (bClose)
        s.nPorts = 0;
}

ModuleState::~ModuleState()
{
    // Takes no lock: when this runs nobody holds the record any more. After a normal exit nPorts
    // is 0 and nothing is left to do.
    for (RTS_UI32 i = 0; i < nPorts; ++i) {
        ClosePortHandle(ports[i]);
        ClosePort(ports[i]);
    }
}

// ---- the task ------------------------------------------------------------------------
bool Cycle(ModuleState& s)
{
    ReceivePass(s);
    StateMachine(s);
    SendPass(s);
    return s.bFastPoll && SysTimeGetMs() - s.ulFastPollTime < kFastPollMs;
}

// Starts the task; without it the communication cycle does the work.
void StartTask(const std::shared_ptr<ModuleState>& d)
{
    SetFastPoll(*d); // the first seconds poll fast
    rts::RtsTaskConfig cfg;
    cfg.pszName = "BlkDrvCom";
    cfg.cmpId = CMPID_CmpBlkDrvCom;
    cfg.ulExceptionInfoId = 2;
    cfg.pszExceptionFormat = "*EXCEPTION* task=<task>%s</task>, IP=<IP>0x%x</IP>, BP=<BP>0x%x</BP>, SP=<SP>0x%x</SP>";
    // The task's function holds its own reference to the record, so a task that runs on after the
    // exit hooks still has valid memory.
    d->bTask = DriverTask().Start(cfg, [d] {
        const bool bFast = Cycle(*d);
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        SysTaskGetCurrent(&h);
        // Sleeps 1 ms in the fast phase and 20 ms otherwise, which bounds how soon a received byte
        // or a queued block is noticed.
        SysTaskWaitSleep(h, bFast ? 1 : 20);
        return true;
    }) == ERR_OK;
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    std::shared_ptr<ModuleState>& d = DriverState();
    if (ulHook == CH_INIT) {
        // A record of a task that did not stop in time stays with that task.
        d = std::make_shared<ModuleState>();
        return ERR_OK;
    }
    if (d == nullptr)
        return ERR_OK;
    ModuleState& s = *d;
    switch (ulHook) {
    case CH_INIT2:
        Configure(d);
        return ERR_OK;
    case CH_INIT3:
        // Opens and registers the ports before the task exists, so no other thread runs the state
        // machine at this point.
        StateMachine(s);
        return ERR_OK;
    case CH_INIT_COMM:
        if (s.nPorts > 0 && !s.bStarted) {
            s.bStarted = true;
            StartTask(d);
        }
        return ERR_OK;
    case CH_COMM_CYCLE:
        // Only without a task: the receive state is not locked, so two threads must not run cycles
        // at the same time.
        if (s.bStarted && !s.bTask)
            Cycle(s);
        return ERR_OK;
    case CH_EXIT_COMM:
        // Cleared before the stop, so the communication cycle does not start doing the work beside
        // a task that failed to stop.
        s.bStarted = false;
        s.bTaskLeft = DriverTask().Stop(1000) == ERR_TIMEOUT;
        s.bTask = false;
        return ERR_OK;
    case CH_EXIT3:
        ExitPorts(s, !s.bTaskLeft);
        d.reset();
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace

// Queues one block and returns before it is sent. ERR_OVERFLOW means that the buffer is taken or,
// in half duplex, that it is not this end's turn, ERR_FAILED that the port is not open and
// ERR_PARAMETER that the handle is no longer valid or the block is empty or too long.
RTS_RESULT BlkDrvSend(RTS_UINTPTR hBlkDrv, BlkDrvAddress, DataUnit data)
{
    auto slot = PortHandles().Acquire<PortSlot>(reinterpret_cast<RTS_HANDLE>(hBlkDrv), kPortKind);
    // Holding the record for the whole call keeps it alive even if the exit hook lets go of it
    // meanwhile.
    std::shared_ptr<ModuleState> d = slot != nullptr ? slot->state.lock() : nullptr;
    if (d == nullptr || slot->index >= d->nPorts)
        return ERR_PARAMETER;
    if (data.pData == nullptr || data.ulCount == 0 || data.ulCount > BLKDRVCOM_MAX_BLOCK)
        return ERR_PARAMETER;
    ModuleState& s = *d;
    {
        rts::RtsLockGuard g(s.lock);
        Port& p = s.ports[slot->index];
        if (p.hCom == RTS_INVALID_HANDLE)
            return ERR_FAILED;
        // In half duplex only the own turn takes a block (negotiating is no turn either).
        if (!SendFree(p) || (p.ulMode == BLKDRVCOM_MODE_HALF_DUPLEX && p.ulState != BLKDRVCOM_STATE_HD_OWN_TURN))
            return ERR_OVERFLOW;
        RTS_UI8 content[BLKDRVCOM_MAX_CONTENT];
        std::memcpy(content, data.pData, data.ulCount);
        RTS_UI16 crc = Crc16(data.pData, data.ulCount);
        // The CRC follows the data high byte first, so 0x1234 is appended as 12 34. The content
        // buffer must hold two bytes more than the largest block.
        content[data.ulCount] = (RTS_UI8)(crc >> 8);
        content[data.ulCount + 1] = (RTS_UI8)crc;
        QueueFrame(p, kKindData, content, data.ulCount + 2);
    }
    if (IsFastPollBlock(data.pData, data.ulCount))
        SetFastPoll(s);
    return ERR_OK;
}

// Runs one cycle on the caller's thread. It must not run beside the task, because the receive
// state is used without the lock.
bool CycleStep()
{
    std::shared_ptr<ModuleState> d = DriverState();
    return d != nullptr && Cycle(*d);
}

RTS_UI32 TakeFrame(Port& p, RTS_UI32 ulNow, RTS_UI8* pBlock) { return TakeFrameImpl(p, ulNow, pBlock); }

RTS_UI32 PortCount()
{
    std::shared_ptr<ModuleState> d = DriverState();
    return d != nullptr ? d->nPorts : 0;
}

// Copies the port's values under the lock, so they belong together. The pending length counts only
// the bytes not yet written, for example 40 of a 100-byte frame after 60.
bool GetPort(RTS_UI32 ulIndex, PortView* pView)
{
    std::shared_ptr<ModuleState> d = DriverState();
    if (d == nullptr)
        return false;
    ModuleState& s = *d;
    rts::RtsLockGuard g(s.lock);
    if (ulIndex >= s.nPorts || pView == nullptr)
        return false;
    const Port& p = s.ports[ulIndex];
    *pView = PortView{reinterpret_cast<RTS_UINTPTR>(p.hPort),
                      p.ulState,       p.ulMode,       p.ulComPort, p.byLocalAddress,
                      p.byPeerAddress, p.byPendingTurn, p.usToken,  p.ulSendLength - p.ulSendDone,
                      p.hInterface,    {}};
    std::memcpy(pView->szName, p.szName, sizeof p.szName);
    return true;
}

} // namespace rts::blkdrvcom

// The driver exports no function.
#define CMPBLKDRVCOM_EXPORTS(BOTH, LC, OWN, C)
CMP_EXPORT_TABLES(CmpBlkDrvCom, CMPBLKDRVCOM_EXPORTS)

CMP_ENTRY(CmpBlkDrvCom, {.pfHook = rts::blkdrvcom::Hook})
