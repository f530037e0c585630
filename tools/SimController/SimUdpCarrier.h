// The UDP carrier: one datagram socket on 127.0.0.1, port 1740 + index, one
// router packet per datagram, no header of its own. Every sender (address
// and port) becomes a connection id of its own, so replies go back to the
// port the request came from. Datagrams from ports outside 1740 to 1743 are
// ignored, as a controller does.
// Thread rules: as the TCP carrier (the controller's lock).
#pragma once

#include <netinet/in.h>

#include <map>
#include <string>

#include "SimCarrier.h"

namespace simctl {

constexpr uint16_t kUdpBasePort = 1740;
// Connection ids of UDP senders start here, far above those of TCP connections.
constexpr int kUdpConnBase = 1 << 24;

class UdpCarrier {
public:
    ~UdpCarrier() { Close(); }

    // Binds 127.0.0.1:1740 + portIndex. False with the reason.
    bool Open(uint32_t portIndex, std::string* error);
    bool IsOpen() const { return fd_ >= 0; }
    static bool Owns(int conn) { return conn >= kUdpConnBase; }

    // The controller's own address on the UDP road: the port index above the
    // host part of 127.0.0.1 on a network of 8 host bits.
    Bytes OwnAddress() const { return {uint8_t(portIndex_), 1}; }

    // Adds the socket to the poll set (id kPollId).
    void Prepare(Carrier::PollSet& set) const;
    // Reads every datagram waiting, handing up each packet.
    void Process(const Carrier::PollSet& set, Stats& st, const Carrier::PacketFn& onPacket,
                 const Carrier::LogFn& log);
    // Sends one packet to the sender behind a connection id; false when unknown.
    bool Send(int conn, const Bytes& packet, Stats& st);
    void Close();

    static constexpr int kPollId = -2;

private:
    int fd_ = -1;
    uint32_t portIndex_ = 0;
    std::map<uint64_t, int> ids_;        // sender (address << 16 | port) -> id
    std::map<int, sockaddr_in> peers_;   // id -> sender
};

} // namespace simctl
