#include "SimController.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>

#include "SimCarrier.h"
#include "SimChannel.h"
#include "SimNameService.h"
#include "SimRouter.h"
#include "SimSecure.h"
#include "SimServices.h"
#include "SimUdpCarrier.h"
#include "SimWaiter.h"

namespace simctl {

namespace {

uint32_t MonotonicMs()
{
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr size_t kMaxLogLines = 10000;
constexpr int kSerialConn = -2; // the connection id of the serial line

} // namespace

struct SimController::Turn {
    Carrier::PollSet set;
    std::array<uint8_t, Carrier::kChunk> received; // the blocking receive's bytes, beside the loop's stack
    uint32_t generation = 0;
    int blockingFd = -1;
    int waitMs = 0;
    bool serial = false; // the set's last entry is the serial line's
    ssize_t got = -1;
    int gotErr = 0;
};

SimController::SimController(Config cfg)
    : cfg_(std::move(cfg)), carrier_(std::make_unique<Carrier>()), udp_(std::make_unique<UdpCarrier>()),
      clock_(MonotonicMs), waiter_(std::make_unique<SetWaiter>())
{
    auto log = [this](const std::string& s) { AddLog(s); };
    services_ = std::make_unique<Services>(cfg_, stats_, log);
    secure_ = std::make_unique<SecureServer>(log);
    l4_ = std::make_unique<ChannelServer>(
        cfg_, stats_,
        [this](int conn, const Bytes& peer, const Bytes& data) {
            SendL3(conn, peer, OwnFor(conn), kServiceChannel, data, Now());
        },
        ChannelServer::ServiceIntoFn([this](const Bytes& req, Bytes& reply) {
            if (cfg_.echo)
                reply = req;
            // an encrypted request is a secure-channel frame; its plaintext is an ordinary service
            else if (secure_->Loaded() && LooksLikeSecureFrame(req, cfg_.bigEndian))
                reply = secure_->Handle(req, cfg_.bigEndian, [this](const Bytes& r) { return services_->Handle(r); });
            else
                services_->Handle(req, reply);
        }),
        log);
}

SimController::~SimController() { Stop(); }

uint32_t SimController::Now() const { return clock_(); }

void SimController::AddLog(const std::string& line)
{
    if (log_.size() < kMaxLogLines)
        log_.push_back(line);
}

bool SimController::Listen(std::string* error)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (carrier_->Listening())
        return true;
    std::string err;
    if ((!cfg_.tlsCert.empty() || !cfg_.tlsKey.empty()) && !secure_->Loaded() &&
        !secure_->Load(cfg_.tlsCert, cfg_.tlsKey, &err)) {
        if (error)
            *error = err;
        return false;
    }
    ++waitGeneration_; // descriptors of an earlier run may come back under their old numbers
    if (!carrier_->Listen(cfg_.port, &err)) {
        if (error)
            *error = err;
        return false;
    }
    own_ = OwnAddress(carrier_->Port());
    if (cfg_.udpPortIndex >= 0) {
        if (!udp_->Open(uint32_t(cfg_.udpPortIndex), &err)) {
            carrier_->CloseAll();
            if (error)
                *error = err;
            return false;
        }
        ownUdp_ = udp_->OwnAddress();
    }
    return true;
}


bool SimController::Start(std::string* error)
{
    if (!Listen(error))
        return false;
    if (thread_.joinable())
        return true;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void SimController::Stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    {
        // the wait's own descriptor goes with the sockets
        std::lock_guard<std::mutex> wk(waitMu_);
        waiter_->Reset();
    }
    std::lock_guard<std::mutex> lk(mu_);
    carrier_->CloseAll();
    udp_->Close();
    ++waitGeneration_;
}

void SimController::Step(int waitMs)
{
    // kept per thread, so a loop does not allocate it again on every turn
    thread_local Turn t;
    {
        std::lock_guard<std::mutex> lk(mu_);
        PrepareTurn(t, waitMs);
    }
    WaitTurn(t);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        wake = EndTurn(t);
    }
    if (wake)
        cv_.notify_all();
}

void SimController::Run()
{
    // Steps of 10 ms, each turn's end and the next one's start under one
    // taking of the lock (a call from outside gets it between two turns, as
    // it would during the wait)
    Turn t;
    {
        std::lock_guard<std::mutex> lk(mu_);
        PrepareTurn(t, 10);
    }
    for (;;) {
        WaitTurn(t);
        bool wake = false;
        bool more = false;
        {
            std::lock_guard<std::mutex> lk(mu_);
            wake = EndTurn(t);
            more = !stop_;
            if (more)
                PrepareTurn(t, 10);
        }
        if (wake)
            cv_.notify_all();
        if (!more)
            return;
    }
}

void SimController::PrepareTurn(Turn& t, int waitMs)
{
    t.blockingFd = -1;
    t.serial = false;
    t.set.fds.clear();
    t.set.ids.clear();
    t.generation = waitGeneration_;
    const uint32_t now = Now();
    // One TCP connection and nothing that can fall due in the wait (no
    // delayed packet, no frame to write, no serial line): the wait is one
    // blocking receive on it, as a peer with one socket waits, and the set
    // stays empty. The listener and the UDP socket are not watched then, so
    // a new connection or a datagram waits up to one step: once a step's
    // time (on the real clock, whatever clock the steps run on) the whole
    // set is waited on again, however busy the connection.
    const uint32_t real = realClock_ ? now : MonotonicMs();
    if (delayed_.empty() && !serial_ && waitMs > 0 && uint32_t(real - lastSetWait_) < uint32_t(waitMs))
        t.blockingFd = carrier_->BeginBlockingReceive(cfg_.faults, waitMs);
    t.waitMs = waitMs;
    if (t.blockingFd >= 0)
        return;
    lastSetWait_ = real;
    for (const Delayed& d : delayed_)
        waitMs = std::min<int>(waitMs, std::max<int>(0, int32_t(d.at - now)));
    carrier_->Prepare(t.set, waitMs, now, cfg_.faults);
    udp_->Prepare(t.set);
    t.serial = serial_ != nullptr;
    if (t.serial) {
        t.set.fds.push_back({serial_->Fd(), short(POLLIN | (serial_->WantsWrite() ? POLLOUT : 0)), 0});
        t.set.ids.push_back(kSerialConn);
    }
    t.waitMs = waitMs;
}

void SimController::WaitTurn(Turn& t)
{
    t.got = -1;
    t.gotErr = EAGAIN;
    if (t.blockingFd >= 0) {
        // No lock: BeginBlockingReceive hands the connection to one thread
        // until EndBlockingReceive, and the waiter's registrations are not used.
        t.got = recv(t.blockingFd, t.received.data(), t.received.size(), 0);
        t.gotErr = t.got < 0 ? errno : 0;
        return;
    }
    // one thread waits through the kept registrations; another that
    // steps at the same time waits on its own
    std::unique_lock<std::mutex> wk(waitMu_, std::try_to_lock);
    if (wk.owns_lock()) {
        if (waiterGeneration_ != t.generation) {
            waiter_->Reset();
            waiterGeneration_ = t.generation;
        }
        waiter_->Wait(t.set, t.waitMs);
    } else {
        // the receive's connection is not in the set: take it in the next step
        poll(t.set.fds.data(), t.set.fds.size(), t.waitMs);
    }
}

bool SimController::EndTurn(Turn& t)
{
    Carrier::PollSet& set = t.set;
    const uint32_t now = Now();
    if (t.serial) {
        // the line's own entry; a line attached during the wait is read from the next turn on
        set.fds.pop_back();
        set.ids.pop_back();
    }
    if (serial_) {
        serial_->Process([this, now](const uint8_t* p, size_t n) { OnPacket(kSerialConn, p, n, now); });
    }
    if (t.blockingFd >= 0) {
        // as after a poll event on the connection; the set is empty, so
        // nothing is taken from the listener or the UDP socket here
        carrier_->EndBlockingReceive(
            t.received.data(), t.got, t.gotErr, stats_,
            [this, now](int conn, const uint8_t* p, size_t n) { OnPacket(conn, p, n, now); },
            [this](const std::string& s) { AddLog(s); });
        t.blockingFd = -1;
    }
    carrier_->Process(
        set, now, cfg_.faults, stats_,
        [this, now](int conn, const uint8_t* p, size_t n) { OnPacket(conn, p, n, now); },
        [this](const std::string& s) { AddLog(s); });
    udp_->Process(
        set, stats_, [this, now](int conn, const uint8_t* p, size_t n) { OnPacket(conn, p, n, now); },
        [this](const std::string& s) { AddLog(s); });
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (int32_t(now - it->at) >= 0) {
            SendL3(it->conn, it->receiver, it->sender, it->service, it->data, now);
            it = delayed_.erase(it);
        } else {
            ++it;
        }
    }
    l4_->Tick(now);
    // after the channel server's tick, so a reply it made due now leaves
    // in the same write as the acknowledgement before it
    carrier_->Flush(now, cfg_.faults, stats_);
    // a waiter that comes after this turn looks at the counters itself
    return waiters_ > 0;
}

void SimController::SendL3(int conn, const Bytes& receiver, const Bytes& sender, uint8_t service, const Bytes& data,
                           uint32_t now)
{
    Bytes& packet = packet_; // reused: every carrier copies what it queues
    if (conn != kSerialConn && !UdpCarrier::Owns(conn)) {
        // the frame takes the header and the data as they lie
        BuildRouterHeaderInto(packet, receiver, sender, service, cfg_.faults);
        carrier_->Send(conn, packet, data, now, cfg_.faults, stats_);
        return;
    }
    BuildRouterReplyInto(packet, receiver, sender, service, data, cfg_.faults);
    if (conn == kSerialConn) {
        if (serial_)
            serial_->Send(packet);
    } else {
        udp_->Send(conn, packet, stats_);
    }
}

void SimController::OnPacket(int conn, const uint8_t* p, size_t n, uint32_t now)
{
    RouterHeader& h = header_; // reused, so its address words keep their storage
    if (!ParseRouterHeader(p, n, h)) {
        ++stats_.packetsIgnored;
        AddLog("router packet not understood");
        return;
    }
    const Bytes& own = OwnFor(conn);
    const bool forMe = h.receiver == own ||
                       (h.receiver.size() > own.size() &&
                        std::equal(own.begin(), own.end(), h.receiver.end() - own.size()));
    const bool broadcast = h.receiver.empty() && h.service == kServiceNsRequest;
    if ((!forMe && !broadcast) || h.relative || h.sender.empty()) {
        ++stats_.packetsIgnored;
        return;
    }
    ++stats_.packetsIn;
    const uint8_t* data = p + h.headerLength;
    const size_t len = n - h.headerLength;
    if (h.service == kServiceNsRequest) {
        NsRequest r;
        if (!ParseNsRequest(data, len, r)) {
            ++stats_.packetsIgnored;
            return;
        }
        ++stats_.nsRequests;
        AddLog(std::string("ns request ") + (r.type == kNsIdentify ? "identify" : "resolve name"));
        auto reply = AnswerNsRequest(r, cfg_.identity, cfg_.faults);
        if (!reply)
            return;
        ++stats_.nsReplies;
        const Faults& f = cfg_.faults;
        delayed_.push_back({now + f.nsDelayMs, conn, h.sender, own, kServiceNsReply, *reply});
        if (f.nsSecondPeer) {
            // a node below this one: the extra word survives the client's rewrite of the first three
            Bytes other = own;
            other.push_back(0x00);
            other.push_back(0x01);
            ++stats_.nsReplies;
            delayed_.push_back({now + f.nsDelayMs, conn, h.sender, other, kServiceNsReply, *reply});
        }
        return;
    }
    if (h.service == kServiceChannel) {
        l4_->Handle(conn, h.sender, data, len, now);
        return;
    }
    ++stats_.packetsIgnored; // address services and anything else: a leaf node does not answer
}

const Bytes& SimController::OwnFor(int conn) const
{
    if (conn == kSerialConn && serial_)
        return serial_->Options().node;
    return UdpCarrier::Owns(conn) ? ownUdp_ : own_;
}

bool SimController::AttachSerial(int fd, const SerialOptions& opt, std::string* error)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (fd < 0 || serial_) {
        if (error)
            *error = fd < 0 ? "no serial line" : "a serial line is attached already";
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    serial_ = std::make_unique<SerialCarrier>(fd, opt);
    AddLog("serial line attached");
    return true;
}

SerialStats SimController::GetSerialStats() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return serial_ ? serial_->Stats() : SerialStats{};
}

uint16_t SimController::Port() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return carrier_->Port();
}

Bytes SimController::Address() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return own_;
}

void SimController::SetClock(std::function<uint32_t()> clock)
{
    std::lock_guard<std::mutex> lk(mu_);
    realClock_ = !clock;
    clock_ = clock ? std::move(clock) : std::function<uint32_t()>(MonotonicMs);
}

Faults SimController::GetFaults() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return cfg_.faults;
}

void SimController::SetFaults(const Faults& f)
{
    std::lock_guard<std::mutex> lk(mu_);
    cfg_.faults = f;
}

Config SimController::GetConfig() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return cfg_;
}

void SimController::SetConfig(const Config& cfg)
{
    std::lock_guard<std::mutex> lk(mu_);
    const uint16_t port = cfg_.port;
    cfg_ = cfg;
    cfg_.port = port; // the listening port stays
}

Stats SimController::GetStats() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return stats_;
}

bool SimController::WaitFor(const std::function<bool(const Stats&)>& pred, int timeoutMs) const
{
    std::unique_lock<std::mutex> lk(mu_);
    ++waiters_;
    const bool met = cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return pred(stats_); });
    --waiters_;
    return met;
}

std::vector<std::string> SimController::Log() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
}

bool SimController::SetValue(const std::string& name, const Bytes& value)
{
    std::lock_guard<std::mutex> lk(mu_);
    return services_->SetValue(name, value);
}

std::optional<Bytes> SimController::GetValue(const std::string& name) const
{
    std::lock_guard<std::mutex> lk(mu_);
    return services_->GetValue(name);
}

std::vector<std::string> SimController::VariableNames() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return services_->Names();
}

void SimController::Download()
{
    std::lock_guard<std::mutex> lk(mu_);
    services_->Download();
}

bool SimController::DownloadWithout(const std::string& fullName)
{
    std::lock_guard<std::mutex> lk(mu_);
    return services_->DownloadWithout(fullName);
}

void SimController::Reboot()
{
    std::lock_guard<std::mutex> lk(mu_);
    services_->Reboot();
}

uint32_t SimController::ProjectIdentity() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return services_->ProjectIdentity();
}

std::vector<uint16_t> SimController::Channels() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return l4_->ChannelIds();
}

bool SimController::CloseChannel(uint16_t channelId, uint16_t reason)
{
    std::lock_guard<std::mutex> lk(mu_);
    return l4_->CloseFromServer(channelId, reason, Now());
}

void SimController::DropConnections()
{
    std::lock_guard<std::mutex> lk(mu_);
    for (int id : carrier_->ConnectionIds())
        carrier_->Close(id, &stats_);
}

size_t SimController::Connections() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return carrier_->Connections();
}

} // namespace simctl
