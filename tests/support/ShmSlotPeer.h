// A node of the shared-memory block network written from the wire tables
// alone (it shares no code with the block driver): it claims a number, reads
// the blocks in its receive area and writes blocks into other nodes' areas.
// Areas and events are the operating-system layer's named objects, as the
// driver's are. Header only.
//
// Receive area: u32 state (bit 0 owned, bit 1 ready), u32 slot count 5,
// u32 claim bits, u32 full bits, five slots of 516 bytes (u16 length
// little-endian, sender byte, 0, 512 bytes). Names "SHM<base>_<n>_0" (2596
// bytes) and "EVT<base>_<n>_0".
//
// Thread rules: one thread.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "os/SysEvent/SysEventItf.h"
#include "os/SysShm/SysShmItf.h"

namespace rts::test {

class ShmSlotPeer {
  public:
    struct Block {
        int sender;
        std::vector<RTS_UI8> bytes;
    };

    ~ShmSlotPeer()
    {
        for (auto& o : m_out)
            Close(o.second);
        if (m_own.h != RTS_INVALID_HANDLE)
            SysSharedMemoryClose(m_own.h);
        if (m_event != RTS_INVALID_HANDLE)
            SysEventDelete(m_event);
    }

    // Claims number n; false when it is taken or the objects fail.
    bool Claim(const std::string& base, int n)
    {
        m_base = base;
        RTS_UI64 size = kAreaSize;
        RTS_RESULT r = 0;
        m_own.h = SysSharedMemoryCreate(AreaName(n).c_str(), 0, &size, &r);
        if (m_own.h == RTS_INVALID_HANDLE || SysSharedMemoryTakeOwnerMark(m_own.h) != ERR_OK)
            return false;
        m_own.p = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(m_own.h, nullptr));
        m_event = SysEventCreate(EventName(n).c_str(), nullptr);
        if (m_event == RTS_INVALID_HANDLE)
            return false;
        Store(m_own.p, 4, 5);
        Store(m_own.p, 8, 0);
        Store(m_own.p, 12, 0);
        Store(m_own.p, 0, 3);
        m_number = n;
        return true;
    }

    // Waits up to ms for the event, then takes every full slot.
    std::vector<Block> Receive(RTS_UI32 ms)
    {
        SysEventWait(m_event, ms);
        std::vector<Block> got;
        for (int s = 0; s < 5; ++s) {
            RTS_UI32 bit = 1u << s;
            if ((__atomic_fetch_and(Word(m_own.p, 12), ~bit, __ATOMIC_SEQ_CST) & bit) == 0)
                continue;
            const RTS_UI8* slot = m_own.p + 16 + 516 * s;
            size_t len = slot[0] | slot[1] << 8;
            Block b{slot[2], {}};
            if (len <= 512)
                b.bytes.assign(slot + 4, slot + 4 + len);
            __atomic_fetch_and(Word(m_own.p, 8), ~bit, __ATOMIC_SEQ_CST);
            got.push_back(std::move(b));
        }
        return got;
    }

    // Writes a block into node n's area: ERR_OK, ERR_NOT_INITIALIZED (nobody owns n) or
    // ERR_OVERFLOW (five slots claimed).
    RTS_RESULT Send(int n, const std::vector<RTS_UI8>& bytes, int senderOverride = -1, int lengthOverride = -1)
    {
        Area& a = m_out[n];
        if (a.h == RTS_INVALID_HANDLE) {
            RTS_UI64 size = 0;
            a.h = SysSharedMemoryOpen(AreaName(n).c_str(), 0, &size, nullptr);
            if (a.h == RTS_INVALID_HANDLE)
                return ERR_NOT_INITIALIZED;
            a.p = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(a.h, nullptr));
            a.event = SysEventCreate(EventName(n).c_str(), nullptr);
        }
        if ((__atomic_load_n(Word(a.p, 0), __ATOMIC_SEQ_CST) & 3) != 3)
            return ERR_NOT_INITIALIZED;
        for (int s = 0; s < 5; ++s) {
            RTS_UI32 bit = 1u << s;
            if ((__atomic_fetch_or(Word(a.p, 8), bit, __ATOMIC_SEQ_CST) & bit) != 0)
                continue;
            RTS_UI8* slot = a.p + 16 + 516 * s;
            size_t len = lengthOverride >= 0 ? (size_t)lengthOverride : bytes.size();
            slot[0] = (RTS_UI8)(len & 0xFF);
            slot[1] = (RTS_UI8)(len >> 8);
            slot[2] = (RTS_UI8)(senderOverride >= 0 ? senderOverride : m_number);
            slot[3] = 0;
            std::memcpy(slot + 4, bytes.data(), bytes.size() < 512 ? bytes.size() : 512);
            __atomic_fetch_or(Word(a.p, 12), bit, __ATOMIC_SEQ_CST);
            SysEventSet(a.event);
            return ERR_OK;
        }
        return ERR_OVERFLOW;
    }

    int Number() const { return m_number; }

  private:
    static constexpr RTS_UI64 kAreaSize = 2596;
    struct Area {
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        RTS_UI8* p = nullptr;
        RTS_HANDLE event = RTS_INVALID_HANDLE;
    };
    static RTS_UI32* Word(RTS_UI8* p, size_t off) { return reinterpret_cast<RTS_UI32*>(p + off); }
    static void Store(RTS_UI8* p, size_t off, RTS_UI32 v) { __atomic_store_n(Word(p, off), v, __ATOMIC_SEQ_CST); }
    static void Close(Area& a)
    {
        if (a.h != RTS_INVALID_HANDLE)
            SysSharedMemoryClose(a.h);
        if (a.event != RTS_INVALID_HANDLE)
            SysEventDelete(a.event);
        a = Area{};
    }
    std::string AreaName(int n) const { return "SHM" + m_base + "_" + std::to_string(n) + "_0"; }
    std::string EventName(int n) const { return "EVT" + m_base + "_" + std::to_string(n) + "_0"; }

    std::string m_base;
    int m_number = -1;
    Area m_own;
    RTS_HANDLE m_event = RTS_INVALID_HANDLE;
    std::map<int, Area> m_out;
};

} // namespace rts::test
