// Transactions: the unit of work the client's pool runs (an asynchronous body,
// a subscription publication, a connector task, a service reply).
//
// A transaction runs its body at most once. It is completed when the body
// returned normally; a body that throws leaves it not completed. Either way a
// host request never stays pending: when the body throws before it reported,
// or the pool drops the transaction unrun, its failure report runs once with
// an error status (ZN_E_FAILED, ZN_E_NOT_CONNECTED).
// Thread rules: Execute on one pool worker; everything else from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "connector/WorkThreadPool/WorkThreadPool.h"
#include "os/SysSem/RtsLock.h"

class ITransaction : public IWorkTask {
public:
    ~ITransaction() override = default;
    virtual bool IsCompleted() const = 0;
    virtual void SetCompleted() = 0;
    // True when completed within the time-out (milliseconds); at once when already completed.
    virtual bool WaitFor(uint32_t timeoutMs) = 0;
};

// Everything but Execute: the completed flag and the wait. The event a waiter
// sleeps on is made by the first WaitFor, so a transaction nobody waits for
// costs no OS object.
class ITransactionBase : public ITransaction {
public:
    ITransactionBase() = default;
    ~ITransactionBase() override;
    ITransactionBase(const ITransactionBase&) = delete;
    ITransactionBase& operator=(const ITransactionBase&) = delete;

    bool IsCompleted() const override;
    void SetCompleted() override;
    bool WaitFor(uint32_t timeoutMs) override;

private:
    mutable rts::RtsLock m_lock{RTS_RANK_CONNECTOR, "ITransactionBase"};  // guards both fields
    bool m_completed = false;
    RTS_HANDLE m_event = RTS_INVALID_HANDLE;  // auto-reset; each woken waiter passes the signal on
};

// A task without result: a body and, for a host request, its failure report.
class CTransaction : public ITransactionBase {
public:
    using Body = std::function<void()>;
    using FailureReport = std::function<void(uint32_t status)>;

    void SetTransactionId(uint32_t id) { m_id.store(id); }
    uint32_t GetTransactionId() const { return m_id.load(); }
    void SetBody(Body body);
    // Answers the host request with an error status when the body cannot.
    void SetFailureReport(FailureReport report);
    // The body calls this right before it calls the host's completion: true the
    // first time only, and from then on the failure report no longer runs.
    bool BeginReport();

    void Execute() override;
    void Cancel() override;

private:
    void ReportFailure(uint32_t status);

    std::atomic<uint32_t> m_id{0};
    std::atomic<bool> m_started{false};   // Execute or Cancel has taken the transaction
    std::atomic<bool> m_reported{false};  // the host request has been (or is being) answered
    Body m_body;                          // set before the transaction is posted
    FailureReport m_failureReport;
};
