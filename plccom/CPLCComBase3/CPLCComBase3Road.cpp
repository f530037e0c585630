/*
 * Delivers scan records to a function that can be withdrawn while calls run, turns address text
 * into an IPv4 address, and narrows wide text. Report and Detach share the function pointer, a
 * count of running calls and a per-thread mark of the object now reporting. Detach clears the
 * pointer first and then waits for the count to fall.
 */
#include "plccom/CPLCComBase3/CPLCComBase3Road.h"

#include <cstring>

#include "os/SysTask/SysTaskItf.h"
#include "runtime/CmpStd/CmpNoCase.h"

thread_local PlcScanDelivery* PlcScanDelivery::t_reporting = nullptr;

void PlcScanDelivery::Detach()
{
    m_pfScan.store(nullptr);
    // A scan function that calls Detach is itself counted, so waiting for 0 here would never end.
    const int own = t_reporting == this ? 1 : 0;
    while (m_inCall.load() > own)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
}

void PlcScanDelivery::Report(const PlcScanRecord& rec)
{
    // Counted before the pointer is read; otherwise Detach could see 0 and return just before the
    // call starts.
    m_inCall.fetch_add(1);
    PF_PLCCOM_SCAN_RESULT pf = m_pfScan.load();
    if (pf != nullptr) {
        PlcScanDelivery* outer = t_reporting;
        t_reporting = this;
        pf(m_pUser.load(), &rec);
        t_reporting = outer;
    }
    m_inCall.fetch_sub(1);
}

PlcIpText PlcResolveIpText(const char* pszText, SysSockInAddr* pAddr, char* pszResolved, RTS_SIZE ulResolvedSize)
{
    const char* text = pszText != nullptr ? pszText : "";
    if (ulResolvedSize > 0)
        pszResolved[0] = '\0';
    if (SysSockInetAddr(text, pAddr) == ERR_OK)
        return PlcIpText::Numeric;
    SysSockHostent host{};
    if (rts::EqualNoCase(text, "localhost")) {
        SysSockInetAddr("127.0.0.1", pAddr);
    } else if (text[0] != '\0' && SysSockGetHostByName(text, &host) == ERR_OK && host.h_addr_list != nullptr &&
               host.h_addr_list[0] != nullptr && host.h_length == 4) {
        std::memcpy(pAddr, host.h_addr_list[0], 4);
    } else {
        return PlcIpText::Invalid;
    }
    SysSockInetNtoa(pAddr, pszResolved, (RTS_I32)ulResolvedSize);
    return PlcIpText::HostName;
}

void PlcNarrowForLog(const RTS_WCHAR* pwsz, char* pszOut, RTS_SIZE ulSize)
{
    RTS_SIZE i = 0;
    for (; pwsz != nullptr && pwsz[i] != 0 && i + 1 < ulSize; ++i)
        pszOut[i] = pwsz[i] < 0x80 ? (char)pwsz[i] : '?';
    pszOut[i] = '\0';
}
