// The layer-4 channel server: open and close meta packets, a request received
// as acknowledged blocks (out of order within a window), the reply sent as
// blocks of exactly the channel's block size with a fixed window and a fixed
// retransmission time-out, keep-alives when idle.
// Thread rules: one thread at a time (the controller's lock).
#pragma once

#include <functional>
#include <map>
#include <random>

#include "SimConfig.h"
#include "SimWire.h"

namespace simctl {

constexpr uint8_t kMetaOpen = 0xC3;
constexpr uint8_t kMetaOpenResponse = 0x83;
constexpr uint8_t kMetaClose = 0xC4;
constexpr uint8_t kMetaClosedByPeer = 0x84;
constexpr uint8_t kBlockData = 1;
constexpr uint8_t kBlockAck = 2;
constexpr uint8_t kBlockKeepAlive = 3;
constexpr uint8_t kFlagFirst = 0x01;
constexpr uint8_t kFlagClient = 0x80;
constexpr uint16_t kChannelVersion = 0x0102;
constexpr uint32_t kReceiveSlots = 16; // blocks a client may send ahead of the last in-order one

// The block size both ends use: a router packet less a header with W address words.
inline uint16_t BlockSizeFor(uint8_t addressWords) { return uint16_t(512 - RoundUp4(6 + 2 * size_t(addressWords))); }

// Writes the CRC-32 of a meta packet (computed with its own field 0) at offset 4.
void SealMeta(Bytes& packet);
// True when the CRC-32 at offset 4 matches.
bool MetaCrcOk(const uint8_t* p, size_t n);

class ChannelServer {
public:
    // Sends layer-4 data to a peer over a connection; the controller wraps it.
    using SendFn = std::function<void(int conn, const Bytes& peer, const Bytes& data)>;
    // Answers one whole request message; an empty result sends no reply.
    using ServiceFn = std::function<Bytes(const Bytes& request)>;
    // The same into reply (a buffer the server keeps, with its old content),
    // so a steady exchange allocates nothing.
    using ServiceIntoFn = std::function<void(const Bytes& request, Bytes& reply)>;
    using LogFn = std::function<void(const std::string&)>;

    ChannelServer(Config& cfg, Stats& stats, SendFn send, ServiceFn service, LogFn log);
    ChannelServer(Config& cfg, Stats& stats, SendFn send, ServiceIntoFn service, LogFn log);

    // One service-0x40 packet from a peer (sender words as received) on a connection.
    void Handle(int conn, const Bytes& peer, const uint8_t* p, size_t n, uint32_t now);
    // Retransmissions, delayed replies, keep-alives and forgetting idle channels.
    void Tick(uint32_t now);

    size_t OpenChannels() const { return channels_.size(); }
    std::vector<uint16_t> ChannelIds() const;
    // Sends a closed-by-peer notice with the reason and forgets the channel; false when unknown.
    bool CloseFromServer(uint16_t channelId, uint16_t reason, uint32_t now);
    void Clear() { channels_.clear(); responses_.clear(); }

private:
    struct Slot {
        uint32_t number;
        uint32_t pos;
        uint32_t len;
        uint32_t sentAt;
    };
    struct Channel {
        uint16_t id = 0;
        uint32_t check = 0;
        uint8_t words = 0;
        uint16_t blockSize = 0;
        uint32_t granted = 0;
        int conn = -1;
        Bytes peer;
        uint32_t lastRecv = 0;
        uint32_t lastSend = 0;
        // receiving
        uint32_t lastInOrder = 0;
        bool ackOwed = false; // a data block came in this visit and nothing has acknowledged it yet
        bool rxStarted = false;
        uint32_t rxSize = 0;
        uint32_t rxCrc = 0;
        Bytes rx;
        std::map<uint32_t, Bytes> early; // out-of-order blocks, whole packets
        // sending
        bool sending = false;
        bool replyPending = false;
        uint32_t replyAt = 0;
        Bytes tx;
        uint32_t txAssigned = 0;
        uint32_t nextBlock = 1;
        std::vector<Slot> inFlight;
        Bytes held; // a block kept back to be sent after the next one
        Bytes late; // a block kept back until lateAt
        uint32_t lateAt = 0;
    };

    void HandleMeta(int conn, const Bytes& peer, const uint8_t* p, size_t n, uint32_t now);
    void HandleOpen(int conn, const Bytes& peer, const uint8_t* p, size_t n, uint32_t now);
    void HandleBlock(Channel& ch, const uint8_t* p, size_t n, uint32_t now);
    void TakeInOrder(Channel& ch, const uint8_t* p, size_t n, uint32_t now);
    void TakeAck(Channel& ch, uint32_t ack);
    void Complete(Channel& ch, uint32_t now);
    void Pump(Channel& ch, uint32_t now);
    // Both build into block_ (reused for every block sent) and stay valid
    // until the next block is built.
    void BlockHeader(Bytes& b, const Channel& ch, uint8_t type, uint8_t flags) const;
    const Bytes& DataBlock(const Channel& ch, const Slot& s);
    void Emit(Channel& ch, const Bytes& data, uint32_t now);
    void SendAck(Channel& ch, uint32_t now);
    void SealMetaReply(Bytes& packet) const;
    void Forget(std::map<uint16_t, Channel>::iterator it);

    Config& cfg_;
    Stats& stats_;
    SendFn send_;
    ServiceIntoFn service_;
    LogFn log_;
    std::map<uint16_t, Channel> channels_;
    std::map<uint32_t, Bytes> responses_; // open responses by request id, for repeated requests
    uint16_t nextId_ = 1;
    uint32_t firstSends_ = 0;             // data blocks sent the first time, for the block faults
    std::mt19937 rng_;
    Bytes block_;
    Bytes reply_; // the next reply is written here, then swapped with the channel's spent one
};

} // namespace simctl
