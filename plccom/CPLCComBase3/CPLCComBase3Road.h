// What the direct and the gateway transports of the current controller
// generation share on their road: the scan-delivery state that outlives the
// transport until the scan's last callback, the numeric form of the
// controller's IP address text, and a wide name made printable for a log line.
// Thread rules: a scan's callbacks run on the name service's or the gateway
// client's task; Detach runs on the transport's owner.
#pragma once

#include <atomic>
#include <cstring>

#include "os/SysSocket/SysSocketItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "plccom/CPLCComBase/CPLCComBase.h"
#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/CPLCComKESP3/PlcScanRecord.h"

// The scan function and its user, reached by a scan's callbacks after the
// transport is gone. Reference-counted: the transport holds one reference and
// a running scan another; the last Release frees it.
class PlcScanDelivery {
public:
    PlcScanDelivery(PF_PLCCOM_SCAN_RESULT pfScan, void* pUser) : m_pfScan(pfScan), m_pUser(pUser) {}
    virtual ~PlcScanDelivery() = default;
    PlcScanDelivery(const PlcScanDelivery&) = delete;
    PlcScanDelivery& operator=(const PlcScanDelivery&) = delete;

    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    // The transport goes: no call starts from now on, and a running one ends
    // first, unless it is the caller's own (a scan function that deletes the
    // transport on a record).
    void Detach();
    // One record to the scan function, unless the transport has gone.
    void Report(const PlcScanRecord& rec);

private:
    std::atomic<int> m_refs{1};
    std::atomic<PF_PLCCOM_SCAN_RESULT> m_pfScan;
    std::atomic<void*> m_pUser;
    std::atomic<int> m_inCall{0};
    static thread_local PlcScanDelivery* t_reporting;
};

// How the controller's IP address text was made numeric.
enum class PlcIpText {
    Numeric,  // a dotted address
    HostName, // a host name ("localhost" without asking), resolved
    Invalid,  // neither
};
// The IPv4 address (network order) of the text; with a host name its
// resolved dotted form in pszResolved (at least 16 bytes).
PlcIpText PlcResolveIpText(const char* pszText, SysSockInAddr* pAddr, char* pszResolved, RTS_SIZE ulResolvedSize);

// A wide text as ASCII for a log line ('?' for anything else), cut to fit.
void PlcNarrowForLog(const RTS_WCHAR* pwsz, char* pszOut, RTS_SIZE ulSize);

// Polls a resolution until it has ended (with bFirstNode: or a node has
// answered), ulMaxMs have passed since its start, or aborted() holds.
template <class Aborted>
void PlcPollResolve(V3ResolveState* s, bool bFirstNode, RTS_UI32 ulMaxMs, RTS_UI32 ulPollMs, Aborted aborted)
{
    while (s->State() == 1 && !(bFirstNode && s->Nodes() > 0) && (RTS_UI32)(SysTimeGetMs() - s->StartMs()) < ulMaxMs &&
           !aborted())
        s->Wait(ulPollMs);
}

// Waits for a resolution by name that an earlier call left running (none when
// s is null); true when it is still running after the wait.
template <class Aborted>
bool PlcAwaitEarlierResolve(V3ResolveState* s, RTS_UI32 ulMaxMs, RTS_UI32 ulPollMs, Aborted aborted)
{
    if (s == nullptr || s->State() != 1)
        return false;
    PlcPollResolve(s, false, ulMaxMs, ulPollMs, aborted);
    return s->State() == 1;
}

// The peer address of a transport, kept aside and cleared while a resolution
// by name looks for a new one; Restore puts it back when none was found.
class PlcKeptPeer {
public:
    PlcKeptPeer(RTS_UI16* pWords, RTS_UI32* pCount) : m_pWords(pWords), m_pCount(pCount), m_ulCount(*pCount)
    {
        std::memcpy(m_kept, pWords, sizeof(m_kept));
        std::memset(pWords, 0, sizeof(m_kept));
        *pCount = 0;
    }
    void Restore()
    {
        std::memcpy(m_pWords, m_kept, sizeof(m_kept));
        *m_pCount = m_ulCount;
    }

private:
    RTS_UI16* m_pWords;
    RTS_UI32* m_pCount;
    RTS_UI32 m_ulCount;
    RTS_UI16 m_kept[MAX_NODEADDR_LEN];
};
