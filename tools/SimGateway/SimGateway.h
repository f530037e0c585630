// A simulated communication gateway: its own encoder and decoder of the gateway
// protocol, written from the wire tables and sharing nothing with the client.
// It reads the client's byte stream, answers every request of versions 0.5, 1.0
// and 2.0, and lets a test hold requests, send interim replies, progress
// reports, idle messages and faults of its own choosing.
// Thread rules: every member takes the gateway's own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rts::test {

using Bytes = std::vector<uint8_t>;

// One node as the gateway reports it in name-service replies.
struct SimNode {
    std::vector<uint16_t> address;       // words as numbers
    std::vector<uint16_t> parent;
    uint32_t channels = 1;
    uint32_t deviceType = 0x1234;
    uint32_t deviceId = 0x77;
    uint32_t deviceVersion = 0x03050000;
    std::u16string nodeName = u"node";
    std::u16string deviceName = u"device";
    std::u16string vendorName = u"vendor";
    std::string serial = "SN1";
    Bytes extra;
    uint32_t furtherId = 9;
    uint8_t flags = 0;
    uint16_t blkDrvType = 2, further1 = 3, further2 = 4;
    // What a block-driver resolve of type 1 names it by: port high byte first,
    // then the IPv4 address in network order (empty: never found that way).
    Bytes blkAddress;
    // Answers the resolve of the gateway's local node (flag 2).
    bool local = false;
};

enum class SimLayout { V05, V10, V20 };

// Encodes one node record of the layout (its size field as the layout asks).
Bytes EncodeSimRecord(SimLayout layout, const SimNode& n);
// A record-reply payload: the count, then the records.
Bytes EncodeSimRecords(uint32_t count, const std::vector<Bytes>& records);

struct SimRequest {
    uint32_t magic = 0;
    uint16_t service = 0;
    uint16_t command = 0;
    uint32_t id = 0;
    Bytes payload;
};

class SimGateway {
public:
    // Answers to the connect; a version outside 0.5/1.0/2.0 tests the refusal.
    uint16_t major = 2, minor = 0;
    uint16_t connectResult = 0;
    Bytes connectPayloadOverride; // when not empty, sent instead of {major, minor}
    uint16_t connectKind = 1;      // the kind of both connect replies (2: interim)
    uint32_t grantedBuffer = 4096;
    // When true, channel and name-service requests are only recorded; the test
    // answers them with Reply().
    bool hold = false;
    // When true, send requests (3/3) alone are only recorded and never answered:
    // connected, channel open, a controller that never answers.
    bool holdSends = false;
    // A gateway that keeps the session alive and answers nothing: with mute it
    // answers the connect and then no request at all, and with
    // keepAliveEveryMs it sends an idle message that often (Tick drives it).
    bool mute = false;
    uint32_t keepAliveEveryMs = 0;
    // Nodes of the network. With filterResolves a name resolve answers the
    // nodes of that name (without regard to case), a block-driver resolve
    // those of that address (or the local ones for flag 2), and a resolve of
    // all nodes every node; without it every resolve answers every node.
    std::vector<SimNode> nodes;
    bool filterResolves = false;
    // The reply to a send: by default the data with "R" in front.
    std::function<Bytes(const Bytes&)> serviceReply;

    // Bytes from the client; replies are queued for the client.
    void Feed(const uint8_t* p, size_t n);
    // Takes up to max queued reply bytes.
    size_t Take(uint8_t* p, size_t max);
    size_t Pending();

    std::vector<SimRequest> Requests();
    size_t CountOf(uint16_t service, uint16_t command);
    SimRequest Last(uint16_t service, uint16_t command);

    void Reply(uint32_t id, uint16_t kind, uint16_t result, const Bytes& payload);
    // Sets holdSends while the engine runs (the field alone is for set-up).
    void HoldSends(bool on);
    void Progress(uint32_t id, uint32_t done, uint32_t total, uint16_t status, uint8_t scale, size_t length = 12);
    // What a 2.0 gateway sends to keep an idle session alive.
    void Idle();
    // The time now, in ms of any clock: sends an idle message when one is due.
    void Tick(uint32_t nowMs);
    void Raw(const Bytes& b);

private:
    void HandleLocked(const SimRequest& r);
    void ReplyLocked(uint32_t id, uint16_t kind, uint16_t result, const Bytes& payload);
    SimLayout LayoutFor(uint16_t command) const;
    bool Answers(const SimRequest& r, const SimNode& n) const;
    std::mutex mu_;
    Bytes in_;
    Bytes out_;
    std::vector<SimRequest> seen_;
    uint32_t nextChannel_ = 0x100;
    bool ticked_ = false;
    uint32_t lastIdle_ = 0;
};

} // namespace rts::test
