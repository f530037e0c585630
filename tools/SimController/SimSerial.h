// The serial carrier: one line (a pseudo-terminal or tty descriptor) that
// carries router packets in '#'-escaped frames with a CRC16, as the other end
// of a serial block driver. It answers what the driver may try on the line:
// address announcements get an assignment, a half-duplex negotiation request
// gets its answer, and once half duplex is on it sends only in its turn, one
// data frame or one turn frame per turn.
// Frame, CRC and escape code are its own, written from the wire format.
// Thread rules: one thread at a time (the controller's lock).
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "SimWire.h"

namespace simctl {

struct SerialOptions {
    Bytes node{0x00, 0x00};      // node address (words) the controller answers to on this line
    uint8_t address = 5;         // its one-byte address for auto addressing and half duplex
    bool answerAddressing = true;
    bool answerHalfDuplex = true;
};

struct SerialStats {
    uint32_t framesIn = 0;       // data frames with a good CRC
    uint32_t framesOut = 0;
    uint32_t badFrames = 0;      // CRC errors and spoilt frames
    uint32_t addressFramesIn = 0;
    uint32_t assignmentsIn = 0;
    uint32_t halfDuplexFramesIn = 0;
    uint32_t turnsTaken = 0;     // turns this end used (half duplex)
    uint32_t outOfTurn = 0;      // frames the other end sent while this end held the turn
    uint8_t lastAssigned = 0;    // the address last proposed to the other end
};

// CRC-16 with polynomial 0x1021, start 0xFFFF and two zero bytes fed at the end.
uint16_t SerialCrc16(const uint8_t* p, size_t n);
// '#<' or another start, the escaped content, the matching end.
Bytes SerialFrame(char start, const Bytes& content);

class SerialCarrier {
public:
    using PacketFn = std::function<void(const uint8_t* p, size_t n)>;

    SerialCarrier(int fd, SerialOptions opt) : fd_(fd), opt_(std::move(opt)) {}
    ~SerialCarrier();
    int Fd() const { return fd_; }
    const SerialOptions& Options() const { return opt_; }
    const SerialStats& Stats() const { return st_; }
    bool HalfDuplex() const { return hd_; }

    // Whether it has something to write now.
    bool WantsWrite() const { return !out_.empty(); }
    // Reads what is there (handing up each packet) and writes what may go.
    void Process(const PacketFn& onPacket);
    // Queues one packet; in half duplex it waits for this end's turn.
    void Send(const Bytes& packet);

private:
    void OnFrame(char kind, const Bytes& c, const PacketFn& onPacket);
    void OnHalfDuplex(const Bytes& c);
    void Queue(const Bytes& frame) { out_.insert(out_.end(), frame.begin(), frame.end()); }
    void HalfDuplexFrame(uint8_t cmd, const Bytes& data);
    void UseTurn();

    int fd_;
    SerialOptions opt_;
    SerialStats st_;
    Bytes rx_;
    bool inFrame_ = false;
    bool esc_ = false;
    char kind_ = '<';
    Bytes out_;                 // bytes on their way out
    std::deque<Bytes> packets_; // packets waiting for a turn (half duplex)
    bool hd_ = false;
    bool myTurn_ = false;
    uint16_t token_ = 0;
};

} // namespace simctl
