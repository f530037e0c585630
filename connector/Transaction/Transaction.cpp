/*
 * Runs a body at most once, records whether it finished, and lets other threads wait for that with
 * a time-out. Execute and Cancel compete for one started flag: the first to set it either runs the
 * body or reports a failure status, and the other returns at once. The completed flag and the
 * waiters' event share one lock, so a completion cannot slip in unseen between a waiter's check
 * and its wait. The body and the failure report are read without a lock, so both setters must be
 * done before Execute or Cancel can run.
 */
#include "connector/Transaction/Transaction.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "connector/HostInterfaces/HostInterfaces.h"
#include "os/SysEvent/SysEventItf.h"

namespace {
using Guard = rts::RtsLockGuard;
}

ITransactionBase::~ITransactionBase()
{
    if (m_event != RTS_INVALID_HANDLE)
        SysEventDelete(m_event);
}

bool ITransactionBase::IsCompleted() const
{
    Guard guard(m_lock);
    return m_completed;
}

void ITransactionBase::SetCompleted()
{
    RTS_HANDLE event;
    {
        Guard guard(m_lock);
        m_completed = true;
        event = m_event;
    }
    // The event lives as long as the transaction, and the one who completes it holds a reference.
    if (event != RTS_INVALID_HANDLE)
        SysEventSet(event);
}

bool ITransactionBase::WaitFor(uint32_t timeoutMs)
{
    RTS_HANDLE event;
    {
        Guard guard(m_lock);
        if (m_completed)
            return true;
        if (m_event == RTS_INVALID_HANDLE)
            m_event = SysEventCreate(nullptr, nullptr);
        event = m_event;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Rounded up, so a rest of 0.4 ms waits 1 ms instead of giving up early. The cap below
        // keeps a long time-out from becoming the infinite one. A time-out of 0 makes one zero
        // wait and one check of the flag.
        const long long left = now < deadline ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count() : 0;
        const RTS_RESULT r = SysEventWait(event, static_cast<RTS_UI32>(std::min<long long>(left, SYSEVENT_WAIT_INFINITE - 1)));
        if (r != ERR_OK && r != ERR_TIMEOUT && left > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no event (no memory for one): poll
        {
            // The flag decides, not the wait result: a completion that lands just as the wait
            // times out still returns true.
            Guard guard(m_lock);
            if (m_completed) {
                if (r == ERR_OK)
                    SysEventSet(event);  // wake the next waiter too
                return true;
            }
        }
        if (left == 0)
            return false;
    }
}

void CTransaction::SetBody(Body body)
{
    m_body = std::move(body);
}

void CTransaction::SetFailureReport(FailureReport report)
{
    m_failureReport = std::move(report);
}

bool CTransaction::BeginReport()
{
    return !m_reported.exchange(true);
}

void CTransaction::ReportFailure(uint32_t status)
{
    // A body that called BeginReport and then threw stops here, so the host request is not
    // answered twice.
    if (!m_failureReport || !BeginReport())
        return;
    try {
        m_failureReport(status);
    } catch (...) {
        // the report is the last resort; nothing is left to tell
    }
}

void CTransaction::Execute()
{
    if (m_started.exchange(true))
        return;
    try {
        if (m_body)
            m_body();
    } catch (...) {
        // The transaction stays not completed, but its host request is answered.
        ReportFailure(ZN_E_FAILED);
        return;
    }
    SetCompleted();
}

void CTransaction::Cancel()
{
    if (m_started.exchange(true))
        return;
    ReportFailure(ZN_E_NOT_CONNECTED);
}
