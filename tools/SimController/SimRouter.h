// Router-lite: the header of one router packet as a leaf node reads and
// writes it. Parses what a client sends and builds replies whose receiver is
// the request's sender words exactly as received.
// Thread rules: pure functions, any thread.
#pragma once

#include "SimConfig.h"
#include "SimWire.h"

namespace simctl {

constexpr uint8_t kRouterMagic = 0xC5;
constexpr uint8_t kServiceNsRequest = 3;
constexpr uint8_t kServiceNsReply = 4;
constexpr uint8_t kServiceChannel = 0x40;
constexpr size_t kMaxPacket = 512;

struct RouterHeader {
    uint8_t fixedWords = 3;
    uint8_t hop = 0;        // bits 3-7 of byte 1
    uint8_t priority = 0;
    bool relative = false;
    bool extension = false;
    uint8_t service = 0;
    uint8_t messageId = 0;
    Bytes receiver;         // words as bytes, high byte first
    Bytes sender;
    size_t headerLength = 0;// data starts here (behind an extension field too)
};

// False when the bytes are no router packet: short, long, wrong magic, fixed
// header not 3 or 4 words, addresses or extension beyond the packet.
bool ParseRouterHeader(const uint8_t* p, size_t n, RouterHeader& h);

// The reply header of a leaf node: 3-word fixed header, hop 15, priority 1,
// receiver = the request's sender words verbatim, sender = own address.
Bytes BuildRouterReply(const Bytes& receiver, const Bytes& ownAddress, uint8_t service, const Bytes& data,
                       const Faults& f);
// The same into b (its old content replaced), so a caller can reuse one buffer.
void BuildRouterReplyInto(Bytes& b, const Bytes& receiver, const Bytes& ownAddress, uint8_t service,
                          const Bytes& data, const Faults& f);
// Only the header of such a reply, padding included, into b: the data follows it.
void BuildRouterHeaderInto(Bytes& b, const Bytes& receiver, const Bytes& ownAddress, uint8_t service,
                           const Faults& f);

// Own address of a node listening on 127.0.0.1:port: the port, then the IPv4 octets.
Bytes OwnAddress(uint16_t port);

} // namespace simctl
