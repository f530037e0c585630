/*
 * Moves router packets over a serial descriptor. Process is the pump: it reads bytes, undoes the
 * escaping, and passes each finished frame to OnFrame, which sorts it into addressing, half-duplex
 * control or data. Answers and packets from Send gather in out_, which Process writes at its end.
 * In half duplex, packets wait in packets_ until UseTurn spends a turn on one. The parser's state
 * is kept in members, so a frame may be split across reads and calls.
 */
#include "SimSerial.h"

#include <cerrno>
#include <unistd.h>

namespace simctl {

namespace {

// Counted after unescaping, so a 512-byte router packet and its two CRC bytes just fit.
constexpr size_t kMaxContent = 514;

} // namespace

uint16_t SerialCrc16(const uint8_t* p, size_t n)
{
    uint16_t crc = 0xFFFF;
    auto shiftIn = [&](uint8_t byte) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = (crc & 0x8000) != 0;
            crc = uint16_t((crc << 1) | ((byte >> bit) & 1));
            if (top)
                crc ^= 0x1021;
        }
    };
    for (size_t i = 0; i < n; ++i)
        shiftIn(p[i]);
    // The two zero bytes push the last message bits through the register. As a result, content
    // followed by its own CRC, high byte first, gives 0, which is how the receiving side checks
    // frames.
    shiftIn(0);
    shiftIn(0);
    return crc;
}

Bytes SerialFrame(char start, const Bytes& content)
{
    const char end = start == '<' ? '>' : start == 'H' ? 'h' : 't';
    Bytes f{'#', uint8_t(start)};
    for (uint8_t b : content) {
        // 0x11 and 0x13 are XON and XOFF, which a line with software flow control would swallow.
        // They travel as "#1" and "#2", and '#' itself as "#_".
        if (b == '#' || b == 0x11 || b == 0x13) {
            f.push_back('#');
            f.push_back(b == '#' ? '_' : b == 0x11 ? '1' : '2');
        } else {
            f.push_back(b);
        }
    }
    f.push_back('#');
    f.push_back(uint8_t(end));
    return f;
}

SerialCarrier::~SerialCarrier()
{
    // The carrier owns the descriptor it was given.
    if (fd_ >= 0)
        close(fd_);
}

void SerialCarrier::Send(const Bytes& packet)
{
    Bytes c = packet;
    const uint16_t crc = SerialCrc16(packet.data(), packet.size());
    c.push_back(uint8_t(crc >> 8));
    c.push_back(uint8_t(crc));
    if (!hd_) {
        Queue(SerialFrame('<', c));
        ++st_.framesOut;
        return;
    }
    // Kept with its CRC but unframed; UseTurn adds the frame. If this end already holds the turn,
    // the packet goes out at once.
    packets_.push_back(c);
    if (myTurn_)
        UseTurn();
}

void SerialCarrier::HalfDuplexFrame(uint8_t cmd, const Bytes& data)
{
    Bytes c{1, cmd};
    c.insert(c.end(), data.begin(), data.end());
    const uint16_t crc = SerialCrc16(c.data(), c.size());
    c.push_back(uint8_t(crc >> 8));
    c.push_back(uint8_t(crc));
    Queue(SerialFrame('T', c));
}

// One frame per turn: a waiting data frame, else the turn frame.
void SerialCarrier::UseTurn()
{
    // Sending either kind of frame gives the turn away.
    myTurn_ = false;
    ++st_.turnsTaken;
    if (!packets_.empty()) {
        Queue(SerialFrame('<', packets_.front()));
        packets_.pop_front();
        ++st_.framesOut;
        return;
    }
    // The token goes low byte first, unlike the CRC.
    HalfDuplexFrame(131, {uint8_t(token_), uint8_t(token_ >> 8)});
}

void SerialCarrier::OnHalfDuplex(const Bytes& c)
{
    ++st_.halfDuplexFramesIn;
    // The smallest frame has 6 bytes: the leading 1, the command, a two-byte token and the CRC.
    if (!opt_.answerHalfDuplex || c.size() < 6 || c[0] != 1 || SerialCrc16(c.data(), c.size()) != 0) {
        ++st_.badFrames;
        return;
    }
    const uint8_t cmd = c[1];
    // 34 bytes are the two leading ones, 30 of identity and the CRC; the answer repeats the 30.
    if (cmd == 1 && c.size() == 34) {
        // A negotiation request: echo the identity; the other end starts.
        hd_ = false;
        myTurn_ = false;
        HalfDuplexFrame(129, Bytes(c.begin() + 2, c.begin() + 32));
    } else if (cmd == 2 && c.size() == 7) {
        token_ = uint16_t(c[2] | c[3] << 8);
        hd_ = true;
        if (opt_.address == c[4])
            ++opt_.address; // the other end has it: take the next
        // The confirmation is this end's turn frame; the turn passes.
        HalfDuplexFrame(130, {c[2], c[3], opt_.address});
        ++st_.turnsTaken;
    } else if (cmd == 3 && c.size() == 6 && hd_ && uint16_t(c[2] | c[3] << 8) == token_) {
        // A further frame while the turn is held is counted, and the turn stays here.
        if (myTurn_)
            ++st_.outOfTurn;
        myTurn_ = true;
    }
}

void SerialCarrier::OnFrame(char kind, const Bytes& c, const PacketFn& onPacket)
{
    if (kind == 'H') {
        ++st_.addressFramesIn;
        if (!opt_.answerAddressing)
            return;
        // Address frames have no CRC; complements guard them instead. An announcement of address 5
        // is 05 FA.
        if (c.size() == 2 && uint8_t(~c[0]) == c[1]) {
            // The proposal must differ from this end's own address: if both are 5, it becomes 6,
            // and 254 wraps to 0.
            uint8_t proposed = c[0];
            if (proposed == opt_.address)
                proposed = proposed == 254 ? 0 : uint8_t(proposed + 1);
            st_.lastAssigned = proposed;
            Queue(SerialFrame('H', {proposed, opt_.address, uint8_t(~proposed), uint8_t(~opt_.address)}));
        } else if (c.size() == 4 && uint8_t(~c[0]) == c[2] && uint8_t(~c[1]) == c[3]) {
            ++st_.assignmentsIn;
            opt_.address = c[0];
        }
        return;
    }
    if (kind == 'T') {
        OnHalfDuplex(c);
        return;
    }
    if (c.size() < 3 || SerialCrc16(c.data(), c.size()) != 0) {
        ++st_.badFrames;
        return;
    }
    ++st_.framesIn;
    if (hd_) {
        if (myTurn_)
            ++st_.outOfTurn;
        // Set before onPacket runs, so a Send from inside the callback can use the turn at once.
        myTurn_ = true;
    }
    // The CRC is cut off. The pointer leads into the receive buffer, which the next frame
    // overwrites.
    onPacket(c.data(), c.size() - 2);
}

void SerialCarrier::Process(const PacketFn& onPacket)
{
    uint8_t buf[1024];
    for (;;) {
        // The loop stops only when read returns nothing or fails, so the descriptor should be
        // non-blocking.
        const ssize_t k = read(fd_, buf, sizeof buf);
        if (k <= 0)
            break;
        for (ssize_t i = 0; i < k; ++i) {
            const uint8_t b = buf[i];
            if (!esc_) {
                if (b == '#')
                    esc_ = true;
                else if (inFrame_ && rx_.size() < kMaxContent)
                    rx_.push_back(b);
                else if (inFrame_) {
                    inFrame_ = false; // too long
                    ++st_.badFrames;
                }
                continue;
            }
            esc_ = false;
            switch (b) {
            case '<':
            case 'H':
            case 'T':
                inFrame_ = true;
                kind_ = char(b);
                // A new start drops an unfinished frame without counting it as bad.
                rx_.clear();
                break;
            case '>':
            case 'h':
            case 't':
                if (inFrame_)
                    OnFrame(kind_, rx_, onPacket);
                inFrame_ = false;
                break;
            case '_':
            case '1':
            case '2':
                if (inFrame_ && rx_.size() < kMaxContent)
                    rx_.push_back(b == '_' ? 0x23 : b == '1' ? 0x11 : 0x13);
                break;
            // An unknown escape spoils the frame; what follows is skipped until the next start.
            default:
                if (inFrame_)
                    ++st_.badFrames;
                inFrame_ = false;
            }
        }
    }
    // An unused turn is passed on. Without a packet this waits until out_ is empty, so the turn
    // frame does not queue behind unsent bytes.
    if (myTurn_ && (!packets_.empty() || out_.empty()))
        UseTurn();
    while (!out_.empty()) {
        const ssize_t k = write(fd_, out_.data(), out_.size());
        if (k <= 0)
            break;
        // A partial write keeps the rest, and WantsWrite stays true until a later call sends it.
        out_.erase(out_.begin(), out_.begin() + k);
    }
}

} // namespace simctl
