/*
 * Runs a body at most once and wakes every waiting thread when it has returned normally. The
 * started flag settles whether Execute or Cancel gets the transaction, and the reported flag lets
 * only one side answer the host request. A mutex guards the completed flag that waiters test.
 */
#include "driver/Transaction/Transaction.h"

#include <chrono>
#include <utility>

#include "connector/HostInterfaces/HostInterfaces.h"

bool ITransactionBase::IsCompleted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completed;
}

void ITransactionBase::SetCompleted()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_completed = true;
    }
    m_cv.notify_all();
}

bool ITransactionBase::WaitFor(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before sleeping and after each wake, so an early completion returns
    // at once and a spurious wake does not end the wait.
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_completed; });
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
    // Once the body has started, a cancel neither interrupts it nor reports anything.
    if (m_started.exchange(true))
        return;
    ReportFailure(ZN_E_NOT_CONNECTED);
}
