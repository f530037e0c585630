// The simulated controller: a controller node on 127.0.0.1 that answers the
// direct road layer by layer (TCP frames, a leaf router, the name service,
// layer-4 channels, binary-tag services of groups 1 and 9) with fault
// switches at every layer. A test runs it as a thread (Start) or steps it by
// hand with its own clock (Listen, then Step).
// Thread rules: every public call may come from any thread; one lock guards
// all state and is never held across the loop's wait or a call out; the
// wait's own registrations have a lock of their own, never taken with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SimConfig.h"
#include "SimRouter.h"
#include "SimSerial.h"
#include "SimWire.h"

namespace simctl {

class Carrier;
class UdpCarrier;
class ChannelServer;
class SerialCarrier;
class Services;
class SecureServer;
class AppServices;
class FileServices;
class SetWaiter;

class SimController {
public:
    explicit SimController(Config cfg = {});
    ~SimController();
    SimController(const SimController&) = delete;
    SimController& operator=(const SimController&) = delete;

    // Listens without a thread; false with the reason in *error.
    bool Listen(std::string* error = nullptr);
    // Listens and runs the loop on a thread of its own.
    bool Start(std::string* error = nullptr);
    // Ends the thread (when running) and closes every socket.
    void Stop();
    // One turn of the loop: waits up to waitMs for sockets, then handles input,
    // timers and output.
    void Step(int waitMs);

    uint16_t Port() const;
    // The node address the controller answers to (port, then 127.0.0.1).
    Bytes Address() const;

    // A clock in milliseconds for Step; the default is the monotonic clock.
    void SetClock(std::function<uint32_t()> clock);

    Faults GetFaults() const;
    void SetFaults(const Faults& f);
    Config GetConfig() const;
    // Faults, identity and credentials may change while running.
    void SetConfig(const Config& cfg);

    Stats GetStats() const;
    // Waits until the predicate holds for the counters, or the time-out passes.
    bool WaitFor(const std::function<bool(const Stats&)>& pred, int timeoutMs) const;
    // What happened, one line per event ("tcp connection accepted", "service 1/1", ...).
    std::vector<std::string> Log() const;

    // Variables of the model by name ("PLC_PRG.iCounter"): raw value bytes in
    // the controller's byte order.
    bool SetValue(const std::string& name, const Bytes& value);
    std::optional<Bytes> GetValue(const std::string& name) const;
    std::vector<std::string> VariableNames() const;
    // A download: a new project identity; every variable list is forgotten.
    void Download();
    // A download of a project without the variable fullName ("Application.PLC_PRG.iVar"):
    // false, and nothing downloaded, when the model has none.
    bool DownloadWithout(const std::string& fullName);
    // A reboot: every variable list is forgotten, the project identity stays.
    void Reboot();
    uint32_t ProjectIdentity() const;

    // Applications of the model, their states and the switches of the
    // application and device services (SimAppServices.h); fn runs under the lock.
    void AddApplication(const std::string& name, bool running = true);
    bool StartApplication(const std::string& name);
    bool StopApplication(const std::string& name);
    void WithApps(const std::function<void(AppServices&)>& fn);
    // The in-memory file tree and its switches (SimFileServices.h); fn runs under the lock.
    void WithFiles(const std::function<void(FileServices&)>& fn);
    // Every service model (file tree, retains, monitoring areas, the symbol
    // file of PublishSymbolFile); fn runs under the lock.
    void WithServices(const std::function<void(Services&)>& fn);

    // Layer-4 control: open channels, and a closed-by-peer notice on demand.
    std::vector<uint16_t> Channels() const;
    bool CloseChannel(uint16_t channelId, uint16_t reason);
    // The serial carrier: takes the descriptor of a line (closed with the
    // controller) and answers on it as the node opt.node.
    bool AttachSerial(int fd, const SerialOptions& opt, std::string* error = nullptr);
    SerialStats GetSerialStats() const;

    // Carrier control: drops every TCP connection.
    void DropConnections();
    size_t Connections() const;

private:
    // One turn of the loop: what to wait on, the wait, and what came.
    struct Turn;
    void Run(); // the thread of Start
    void PrepareTurn(Turn& t, int waitMs); // under mu_
    void WaitTurn(Turn& t);                // without mu_
    bool EndTurn(Turn& t);                 // under mu_; whether WaitFor calls wait
    void OnPacket(int conn, const uint8_t* p, size_t n, uint32_t now);
    void SendL3(int conn, const Bytes& receiver, const Bytes& sender, uint8_t service, const Bytes& data,
                uint32_t now);
    void AddLog(const std::string& line);
    uint32_t Now() const;
    // The own address on the road a connection belongs to (TCP, UDP or serial).
    const Bytes& OwnFor(int conn) const;

    struct Delayed {
        uint32_t at;
        int conn;
        Bytes receiver;
        Bytes sender;
        uint8_t service;
        Bytes data;
    };

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Config cfg_;
    Stats stats_;
    std::vector<std::string> log_;
    Bytes own_;
    std::vector<Delayed> delayed_;
    Bytes packet_;           // the packet SendL3 builds
    RouterHeader header_;    // the header OnPacket parses
    std::unique_ptr<Carrier> carrier_;
    std::unique_ptr<SerialCarrier> serial_;
    std::unique_ptr<UdpCarrier> udp_;
    Bytes ownUdp_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<ChannelServer> l4_;
    std::unique_ptr<SecureServer> secure_;
    std::function<uint32_t()> clock_;
    bool realClock_ = true; // clock_ is the monotonic clock: a step reads it once for both uses
    mutable int waiters_ = 0; // WaitFor calls in their wait (under mu_): a step wakes them only then
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // The loop's wait and its registrations; waitGeneration_ (under mu_)
    // moves on whenever the descriptors are closed or opened anew, and the
    // waiter forgets its registrations when it sees that.
    std::mutex waitMu_; // held around the wait on the set only (a blocking receive takes none), never with mu_
    std::unique_ptr<SetWaiter> waiter_;
    uint32_t waitGeneration_ = 0;
    uint32_t waiterGeneration_ = 0; // under waitMu_
    uint32_t lastSetWait_ = 0;      // under mu_: when the whole set was last waited on (real clock)
};

} // namespace simctl
