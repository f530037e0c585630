// The direct road as a transport walks it, on the whole runtime: the library's
// static table started by InitComponents (the idle task "RondelIdle" drives
// the communication cycle), block drivers loaded from the settings file, then
// identify through the name service, open a channel, whole messages, close.
// Every wait is bounded and wakes on the callback it waits for.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/CmpBlkDrvTcp/CmpBlkDrvTcpItf.h"
#include "comm/CmpChannelClient/CmpChannelClientItf.h"
#include "comm/CmpNameServiceClient/CmpNameServiceClientItf.h"
#include "runtime/CmpRondel/CmpRondelItf.h"

namespace rts::test {

// The runtime in a folder of its own with the given settings text.
class RoadRuntime {
  public:
    ~RoadRuntime() { Stop(); }

    // 0 when running, else the start-up state.
    RTS_I32 Start(const std::string& iniText)
    {
        char tmpl[] = "/tmp/roadXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return -1;
        m_dir = tmpl;
        m_ini = (m_dir / "Rondel.ini").string();
        std::ofstream(m_ini) << iniText;
        RondelSetSettingsFile(m_ini.c_str());
        RondelSetTimeouts(10000, 5000);
        m_running = true;
        return InitComponents();
    }
    void Stop()
    {
        if (m_running)
            ExitComponents(1);
        m_running = false;
        std::error_code ec;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ec);
        m_dir.clear();
    }

  private:
    bool m_running = false;
    std::filesystem::path m_dir;
    std::string m_ini;
};

// A controller as the name service found it.
struct RoadNode {
    RTS_RESULT result = ERR_TIMEOUT;
    NodeAddress address{};
    std::string nodeName, deviceName, vendorName;
    RTS_UI32 deviceType = 0, deviceVersion = 0;
    RTS_UI16 replyVersion = 0;
    RTS_UI8 blkDrvType = 0;
};

class RoadClient {
  public:
    RoadClient()
    {
        m_owner.self = this;
        m_owner.user = (RTS_UINTPTR)this;
        m_itf.pOwner = &m_owner;
        m_itf.pfAppMessageReceived = [](RTS_UINTPTR u, RTS_UI16, DataUnit m) -> RTS_RESULT {
            auto* self = reinterpret_cast<RoadClient*>(u);
            InCallback scope(self->m_inCallback);
            if (self->m_chainLeft.load() > 0 && self->ChainStep(m))
                return ERR_OK;
            {
                std::lock_guard<std::mutex> g(self->m_m);
                // only the latest reply is kept, in a buffer that is reused
                self->m_lastReply.assign(m.pData, m.pData + m.ulCount);
                ++self->m_replyCount;
            }
            // after the unlock: the woken thread finds the lock free
            self->m_cv.notify_all();
            return ERR_OK;
        };
        m_itf.pfAppChannelError = [](RTS_UINTPTR u, RTS_UI16, RTS_UI32 e, ChannelAppInterface*) -> RTS_RESULT {
            auto* self = reinterpret_cast<RoadClient*>(u);
            std::lock_guard<std::mutex> g(self->m_m);
            self->m_errors.push_back(e);
            self->m_cv.notify_all();
            return ERR_OK;
        };
    }
    ~RoadClient() { Close(); }

    // Identifies the node behind a block-driver address; false without an answer.
    bool Identify(RTS_UI8 byType, RTS_UI8 byBits, const BlkDrvAddress& blk, RTS_UI32 ulTimeoutMs, RoadNode* pNode,
                  RTS_RESULT* pSend = nullptr)
    {
        {
            std::lock_guard<std::mutex> g(m_m);
            m_node = RoadNode{};
            m_answered = false;
        }
        RTS_RESULT r = NSResolveBlkDrvAddress3(byType, 0, byBits, &blk, ulTimeoutMs, (RTS_UINTPTR)this, &OnAnswer);
        if (pSend != nullptr)
            *pSend = r;
        if (r != ERR_OK)
            return false;
        return Wait(ulTimeoutMs, pNode);
    }

    // Resolves a node name by broadcast, ending at the first answer.
    bool IdentifyByName(const std::u16string& name, RTS_UI32 ulTimeoutMs, RoadNode* pNode)
    {
        {
            std::lock_guard<std::mutex> g(m_m);
            m_node = RoadNode{};
            m_answered = false;
        }
        if (NSResolveName3(name.c_str(), ulTimeoutMs, 1, (RTS_UINTPTR)this, &OnAnswer) != ERR_OK)
            return false;
        return Wait(ulTimeoutMs, pNode);
    }

    // Opens a channel to the node; ERR_OK with the granted size.
    RTS_RESULT Open(const NodeAddress& node, RTS_UI32 ulSize, RTS_UI32* pGranted = nullptr, int timeoutMs = 10000)
    {
        m_peer = node;
        PeerAddress peer{0, 0, node.nCount, m_peer.address};
        RTS_UI32 req = 0;
        RTS_RESULT r = NetClientOpenChannel(peer, ulSize, &req);
        if (r != ERR_REQUEST_PENDING && r != ERR_OK)
            return r;
        // The result is polled, as a transport does: it is decided on the
        // driver's task when the response arrives, or in the cycle at the time-out.
        RTS_UI32 granted = 0;
        RTS_UI8 order = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            r = NetClientOpenChannelResult(req, &m_handle, &granted, &order);
            if (r != ERR_REQUEST_PENDING)
                break;
            std::unique_lock<std::mutex> lk(m_m);
            m_cv.wait_for(lk, std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < deadline);
        if (r != ERR_OK)
            return r;
        m_open = true;
        if (pGranted != nullptr)
            *pGranted = granted;
        return NetClientRegisterAppInterface(m_handle, &m_itf);
    }

    // Sends one message and waits for the next whole reply (or a channel error).
    bool Exchange(const std::vector<RTS_UI8>& msg, std::vector<RTS_UI8>* pReply, int timeoutMs = 20000)
    {
        size_t before;
        {
            std::lock_guard<std::mutex> g(m_m);
            before = m_replyCount + m_errors.size();
        }
        if (NetClientSend(m_handle, DataUnit{const_cast<RTS_UI8*>(msg.data()), (RTS_UI32)msg.size()}) != ERR_OK)
            return false;
        if (m_receiveHere)
            return ReceiveHereUntil(before, pReply, timeoutMs);
        // Blocks at once, no spin first: a spinning caller holds the CPU the driver's task needs to bring the reply.
        std::unique_lock<std::mutex> lk(m_m);
        if (!m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                           [&] { return m_replyCount + m_errors.size() > before; }))
            return false;
        if (m_replyCount == 0 || !m_errors.empty())
            return false;
        pReply->swap(m_lastReply);
        return true;
    }

    // From now on Exchange receives for the TCP driver on its own thread while
    // it waits, as a transport waiting for its reply does.
    void SetReceiveHere(bool on) { m_receiveHere = on; }

    // Sends the message n times back to back, as an asynchronous caller does:
    // the first from this thread, every further one from the reply callback
    // on the driver's task. True when all n replies came, each as long as
    // the message (or replyLength bytes, when given: a service, not an echo).
    bool Chain(const std::vector<RTS_UI8>& msg, RTS_UI32 n, int timeoutMs = 20000, RTS_UI32 replyLength = 0)
    {
        if (n == 0)
            return true;
        {
            std::lock_guard<std::mutex> g(m_m);
            m_chainMsg = DataUnit{const_cast<RTS_UI8*>(msg.data()), (RTS_UI32)msg.size()};
            m_chainReplyLength = replyLength != 0 ? replyLength : (RTS_UI32)msg.size();
            m_chainFailed = false;
            m_chainLeft.store(n);
        }
        if (NetClientSend(m_handle, m_chainMsg) != ERR_OK) {
            m_chainLeft.store(0);
            return false;
        }
        std::unique_lock<std::mutex> lk(m_m);
        bool done = m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_chainLeft.load() == 0 || !m_errors.empty(); });
        m_chainLeft.store(0);
        return done && !m_chainFailed && m_errors.empty();
    }

    std::vector<RTS_UI32> Errors()
    {
        std::lock_guard<std::mutex> g(m_m);
        return m_errors;
    }

    RTS_RESULT Close()
    {
        RTS_RESULT r = ERR_OK;
        if (m_open) {
            m_open = false;
            NetClientUnregisterAppInterface(m_handle, &m_itf);
            r = NetClientCloseChannel(m_handle);
        }
        // A reply callback wakes its waiter after the unlock, so it may still
        // be on its way out: this object must outlive it.
        while (m_inCallback.load() != 0)
            std::this_thread::yield();
        return r;
    }

  private:
    // The wait of Exchange that receives on this thread: while the driver's
    // task receives (ERR_IN_USE) the reply comes from there, so a few yields
    // pass before this thread blocks on the callback for a moment.
    bool ReceiveHereUntil(size_t before, std::vector<RTS_UI8>* pReply, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        auto arrived = [&] { return m_replyCount + m_errors.size() > before; };
        for (int busy = 0;;) {
            {
                std::unique_lock<std::mutex> lk(m_m);
                if (arrived())
                    break;
                if (busy > 100) {
                    m_cv.wait_for(lk, std::chrono::milliseconds(1), arrived);
                    busy = 0;
                    continue;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            if (rts::blkdrvtcp::ReceiveHere((RTS_UI32)left + 1) == ERR_OK) {
                busy = 0;
            } else {
                ++busy;
                std::this_thread::yield();
            }
        }
        std::lock_guard<std::mutex> g(m_m);
        if (m_replyCount == 0 || !m_errors.empty())
            return false;
        pReply->swap(m_lastReply);
        return true;
    }
    // Counts a reply callback from its start to its very end.
    struct InCallback {
        explicit InCallback(std::atomic<int>& n) : m_n(n) { m_n.fetch_add(1); }
        ~InCallback() { m_n.fetch_sub(1); }
        std::atomic<int>& m_n;
    };
    // One reply of a chain, on the driver's task: the next request goes out
    // from here, the last reply wakes the waiting thread.
    bool ChainStep(const DataUnit& m)
    {
        bool ok = m.ulCount == m_chainReplyLength;
        if (ok && m_chainLeft.fetch_sub(1) > 1 && NetClientSend(m_handle, m_chainMsg) == ERR_OK)
            return true;
        {
            std::lock_guard<std::mutex> g(m_m);
            m_chainFailed = m_chainFailed || !ok || m_chainLeft.load() != 0;
            m_chainLeft.store(0);
        }
        m_cv.notify_all();
        return true;
    }
    bool Wait(RTS_UI32 ulTimeoutMs, RoadNode* pNode)
    {
        std::unique_lock<std::mutex> lk(m_m);
        m_cv.wait_for(lk, std::chrono::milliseconds(ulTimeoutMs + 5000), [&] { return m_answered; });
        *pNode = m_node;
        return m_answered && m_node.result == ERR_OK;
    }
    static std::string Narrow(const RTS_UI8* p, RTS_UI32 chars)
    {
        std::string s;
        for (RTS_UI32 i = 0; i < chars; ++i)
            s += (char)p[2 * i];
        return s;
    }
    static void OnAnswer(RTS_RESULT result, const NodeAddress* pAddr, const NodeInfo* pInfo, RTS_UI16 usVersion,
                         RTS_UI8 byType, RTS_UINTPTR ulUser, RTS_UI32 bLast)
    {
        auto* self = reinterpret_cast<RoadClient*>(ulUser);
        std::lock_guard<std::mutex> g(self->m_m);
        if (self->m_answered)
            return;
        RoadNode& n = self->m_node;
        n.result = result;
        if (pAddr != nullptr)
            n.address = *pAddr;
        n.replyVersion = usVersion;
        n.blkDrvType = byType;
        if (pInfo != nullptr) {
            const NodeInfo2& h = pInfo->head;
            n.deviceType = h.dwTargetType;
            n.deviceVersion = h.dwTargetVersion;
            const RTS_UI8* p = reinterpret_cast<const RTS_UI8*>(pInfo) + sizeof(NodeInfo) + 2 * h.wParentAddrSize;
            n.nodeName = Narrow(p, h.wNodeNameLength);
            p += 2 * (h.wNodeNameLength + 1);
            n.deviceName = Narrow(p, h.wDeviceNameLength);
            p += 2 * (h.wDeviceNameLength + 1);
            n.vendorName = Narrow(p, h.wVendorNameLength);
        }
        self->m_answered = result != ERR_OK || bLast != 0 || pInfo != nullptr;
        self->m_cv.notify_all();
    }

    struct Owner {
        void* self;
        RTS_UINTPTR user;
    } m_owner{};
    ChannelAppInterface m_itf{};
    std::mutex m_m;
    std::condition_variable m_cv;
    RoadNode m_node;
    bool m_answered = false;
    NodeAddress m_peer{};
    RTS_UI16 m_handle = 0;
    bool m_open = false;
    size_t m_replyCount = 0;
    std::vector<RTS_UI8> m_lastReply;
    std::vector<RTS_UI32> m_errors;
    std::atomic<RTS_UI32> m_chainLeft{0};
    std::atomic<int> m_inCallback{0};
    DataUnit m_chainMsg{};
    RTS_UI32 m_chainReplyLength = 0;
    bool m_chainFailed = false;
    bool m_receiveHere = false;
};

// The TCP block-driver address of 127.0.0.1:port.
inline BlkDrvAddress TcpLoopback(RTS_UI16 port)
{
    BlkDrvAddress a{};
    a.nLength = 6;
    a.address[0] = (RTS_UI8)(port >> 8);
    a.address[1] = (RTS_UI8)port;
    a.address[2] = 127;
    a.address[5] = 1;
    return a;
}

} // namespace rts::test
