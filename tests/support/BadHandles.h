// Handles a converted call must refuse without touching freed memory: a
// closed one, a stale one (its slot already reused by a newer object), a live
// one of another handle space, one never issued, a plain pointer, null and
// RTS_INVALID_HANDLE. Used by the handle tests of every component whose
// handles are slots of a handle table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/CmpStd/CmpErrors.h"

namespace rts::test {

struct BadHandle {
    std::string label;
    RTS_HANDLE h;
};

// open() makes a live object of the space under test, close() closes it;
// foreign is a live handle of another space. The list holds no live handle of
// the space; what reuses a slot stays open in *pKeep for the caller to close.
inline std::vector<BadHandle> MakeBadHandles(const std::function<RTS_HANDLE()>& open,
                                             const std::function<void(RTS_HANDLE)>& close, RTS_HANDLE foreign,
                                             std::vector<RTS_HANDLE>* pKeep)
{
    static int s_plain = 0;
    std::vector<BadHandle> out;
    RTS_HANDLE closed = open();
    close(closed);
    out.push_back({"closed", closed});
    // The next open reuses the freed slot: the old handle must stay dead.
    RTS_HANDLE reused = open();
    pKeep->push_back(reused);
    out.push_back({"stale", closed});
    out.push_back({"foreign", foreign});
    // Same space and slot as a live handle, a generation never issued yet.
    auto v = reinterpret_cast<RTS_UINTPTR>(reused);
    out.push_back({"never_issued", reinterpret_cast<RTS_HANDLE>(v + ((RTS_UINTPTR)0x1000 << 24))});
    out.push_back({"far_slot", reinterpret_cast<RTS_HANDLE>((v & ~(RTS_UINTPTR)0xFFFFFF) | 0xFFFFF0)});
    out.push_back({"plain_pointer", &s_plain});
    out.push_back({"null", nullptr});
    out.push_back({"invalid", RTS_INVALID_HANDLE});
    return out;
}

} // namespace rts::test
