// The serial frame layer: escapes, the receiver, CRC16 and the extension frames.
#include <cstring>

#include "comm/CmpBlkDrvCom/CmpBlkDrvComInternal.h"
#include "runtime/CmpChecksum/CmpChecksumItf.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace rts::blkdrvcom {

namespace {

// Turns received serial bytes into framed contents and builds such frames for sending. RxFeed
// advances an RxState one byte at a time, and the frame's kind then decides which parser reads the
// content. On the way out, BuildHalfDuplexContent adds the CRC16 and BuildFrame wraps and escapes
// the result. Nothing here locks or allocates, so callers own the receive state and provide output
// buffers that are large enough.
void Discard(RxState& rx, RTS_UI32 infoId, const char* text)
{
    LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvCom, LOG_DEBUG, ERR_OK, infoId, "%s", text);
    RxReset(rx);
}

RxEvent Store(RxState& rx, RTS_UI8 byte)
{
    if (rx.iIndex < 0)
        return RxEvent::None; // outside a frame
    // The check precedes the write, so index 513 is the last one used. Discarding sets the index
    // to -1, and the rest of the oversized frame is then dropped as outside bytes.
    if (rx.iIndex >= (RTS_I32)BLKDRVCOM_MAX_CONTENT) {
        Discard(rx, 8, "ReadToReceiveBuffer: Received block exceeded max. block size");
        return RxEvent::Discarded;
    }
    rx.content[rx.iIndex++] = byte;
    return RxEvent::None;
}

} // namespace

void RxReset(RxState& rx)
{
    rx.iIndex = -1;
    rx.byKind = kKindData;
    rx.bEscape = false;
}

// On FrameComplete the index and kind stay set so the caller can read the content; it must call
// RxReset before feeding more, or later bytes are appended to the finished frame.
RxEvent RxFeed(RxState& rx, RTS_UI8 byte)
{
    if (!rx.bEscape) {
        if (byte == kEsc) {
            rx.bEscape = true;
            return RxEvent::None;
        }
        return Store(rx, byte);
    }
    // Cleared before the switch because an escape covers exactly one byte, whichever case handles
    // it.
    rx.bEscape = false;
    switch (byte) {
    case kEsc:
        Discard(rx, 9, "ReadToReceiveBuffer: Two consecutive #s received");
        return RxEvent::Discarded;
    case '<':
    case 'H':
    case 'T':
        // A start delimiter inside an open frame restarts at index 0, so a lost end delimiter
        // costs only the unfinished frame.
        rx.iIndex = 0;
        rx.byKind = byte == '<' ? kKindData : byte == 'H' ? kKindAddress : kKindHalfDuplex;
        return RxEvent::None;
    case '>':
    case 'h':
    case 't':
        if (rx.iIndex < 0) {
            LogAdd(RTS_INVALID_HANDLE, CMPID_CmpBlkDrvCom, LOG_DEBUG, ERR_OK, 10,
                   "ReadToReceiveBuffer: End delimiter without start delimiter received");
            return RxEvent::EndWithoutStart;
        }
        return RxEvent::FrameComplete;
    case '_':
        return Store(rx, 0x23);
    case '1':
        return Store(rx, 0x11);
    case '2':
        return Store(rx, 0x13);
    default:
        // An unknown escape spoils the frame; outside a frame nothing was open.
        if (rx.iIndex >= 0) {
            RxReset(rx);
            return RxEvent::Discarded;
        }
        return RxEvent::None;
    }
}

// The output must not overlap the input, since it can grow to twice the size. For example, 0x41
// 0x23 0x11 written at 2 becomes 'A', '#', '_', '#', '1' and returns 7.
RTS_UI32 Escape(const RTS_UI8* p, RTS_UI32 n, RTS_UI8* out, RTS_UI32 at)
{
    for (RTS_UI32 i = 0; i < n; ++i) {
        RTS_UI8 b = p[i];
        if (b == 0x23 || b == 0x11 || b == 0x13) {
            out[at++] = kEsc;
            out[at++] = b == 0x23 ? '_' : b == 0x11 ? '1' : '2';
        } else {
            out[at++] = b;
        }
    }
    return at;
}

// byKind indexes both delimiter tables and must be 0 to 2. No CRC is added here; the content must
// already carry one where its kind needs it.
RTS_UI32 BuildFrame(RTS_UI8 byKind, const RTS_UI8* content, RTS_UI32 n, RTS_UI8* out)
{
    static const char kStart[] = {'<', 'H', 'T'};
    static const char kEnd[] = {'>', 'h', 't'};
    RTS_UI32 at = 0;
    out[at++] = kEsc;
    out[at++] = (RTS_UI8)kStart[byKind];
    at = Escape(content, n, out, at);
    out[at++] = kEsc;
    out[at++] = (RTS_UI8)kEnd[byKind];
    return at;
}

RTS_UI16 Crc16(const RTS_UI8* p, RTS_UI32 n) { return CRC16Finish(CRC16Update(CRC16Init(), p, n)); }

bool CrcValid(const RTS_UI8* p, RTS_UI32 n, RTS_UI32 minLength) { return n >= minLength && Crc16(p, n) == 0; }

bool IsFastPollBlock(const RTS_UI8* p, RTS_UI32 n) { return n >= 4 && p[0] == 0xC5 && p[3] >= 5; }

AddressFrame ParseAddressFrame(const RTS_UI8* p, RTS_UI32 n)
{
    AddressFrame f;
    // Complements guard these short frames instead of a CRC: 05 FA announces sender 5, while 07 05
    // F8 FA assigns 7 from sender 5. The casts matter because ~ promotes to int, and ~5 would be
    // -6, not 0xFA.
    if (n == 2 && (RTS_UI8)~p[0] == p[1]) {
        f.bValid = true;
        f.bySender = p[0];
    } else if (n == 4 && (RTS_UI8)~p[0] == p[2] && (RTS_UI8)~p[1] == p[3]) {
        f.bValid = true;
        f.bAssignment = true;
        f.byAssigned = p[0];
        f.bySender = p[1];
    }
    return f;
}

HalfDuplexFrame ParseHalfDuplexFrame(const RTS_UI8* p, RTS_UI32 n)
{
    HalfDuplexFrame f;
    // The shortest known content is 6 bytes: the leading 1, command, two token bytes and CRC16.
    if (n <= 5)
        return f;
    if (Crc16(p, n) != 0) {
        f.bCrcError = true;
        return f;
    }
    if (p[0] != 1)
        return f;
    f.byCommand = p[1];
    switch (p[1]) {
    case kHdRequest:
    case kHdAnswer:
        if (n != 4 + BLKDRVCOM_IDENTITY_SIZE)
            return f;
        std::memcpy(f.identity, p + 2, BLKDRVCOM_IDENTITY_SIZE);
        break;
    case kHdStart:
    case kHdStartConfirm:
        if (n != 7)
            return f;
        // The token travels low byte first, unlike the CRC: 34 12 gives 0x1234.
        f.usToken = (RTS_UI16)(p[2] | p[3] << 8);
        f.byAddress = p[4];
        break;
    case kHdTurnToAnswerer:
    case kHdTurnToRequester:
        if (n != 6)
            return f;
        f.usToken = (RTS_UI16)(p[2] | p[3] << 8);
        break;
    default:
        return f;
    }
    f.bValid = true;
    return f;
}

// out needs n + 4 bytes. A two-byte token gives 6, the length the parser demands for turn
// commands.
RTS_UI32 BuildHalfDuplexContent(RTS_UI8 byCommand, const RTS_UI8* data, RTS_UI32 n, RTS_UI8* out)
{
    out[0] = 1;
    out[1] = byCommand;
    if (n > 0)
        std::memcpy(out + 2, data, n);
    RTS_UI16 crc = Crc16(out, n + 2);
    // High byte first makes the CRC over the whole content 0, which ParseHalfDuplexFrame checks.
    out[n + 2] = (RTS_UI8)(crc >> 8);
    out[n + 3] = (RTS_UI8)crc;
    return n + 4;
}

} // namespace rts::blkdrvcom
