// Generation-counted handle table: the one way a handle that outside callers
// or other threads hold is turned back into its object.
//
// A handle encodes a table tag, a slot and the slot's generation; it is never
// a pointer, so checking it reads nothing through it. Acquire gives a counted
// reference to the object, or nothing for a closed, stale, foreign or
// never-issued handle. Close retires the slot (its generation moves on, so the
// handle never becomes valid again, not even for the next object put in the
// same slot); the object itself is freed when the last reference goes.
//
// Thread rules: any thread. The table's own lock is a leaf: nothing is called
// while it is held, and no object is freed under it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "os/SysSem/RtsLock.h"
#include "runtime/CmpStd/CmpErrors.h"

namespace rts {

class RtsHandleTable {
public:
    // Matches an object of any kind.
    static constexpr RTS_UI32 kAnyKind = 0;

    // tag tells the tables apart, so a handle of one table is foreign to
    // another; maxSlots caps how many objects can be open at once.
    explicit RtsHandleTable(RTS_UI8 tag, RTS_UI32 maxSlots = kSlotMask);
    RtsHandleTable(const RtsHandleTable&) = delete;
    RtsHandleTable& operator=(const RtsHandleTable&) = delete;

    // A new handle for the object (kind is not kAnyKind); RTS_INVALID_HANDLE
    // with ERR_NO_MEMORY when the table is full.
    RTS_HANDLE Add(std::shared_ptr<void> pObject, RTS_UI32 kind, RTS_RESULT* pResult = nullptr);

    // A counted reference to the handle's object when the handle is live and
    // (unless kAnyKind) of that kind; empty otherwise.
    std::shared_ptr<void> AcquireAny(RTS_HANDLE h, RTS_UI32 kind = kAnyKind, RTS_UI32* pKind = nullptr) const;
    template <class T> std::shared_ptr<T> Acquire(RTS_HANDLE h, RTS_UI32 kind) const
    {
        return std::static_pointer_cast<T>(AcquireAny(h, kind));
    }

    // Retires a live handle and hands back the table's reference (empty when
    // the handle was not live or not of that kind). Dropping it frees the
    // object unless someone still holds a reference.
    std::shared_ptr<void> Close(RTS_HANDLE h, RTS_UI32 kind = kAnyKind, RTS_UI32* pKind = nullptr);

    // Every live handle, oldest slot first.
    std::vector<RTS_HANDLE> Handles() const;
    size_t Count() const;

    static constexpr RTS_UI32 kSlotMask = 0xFFFFFF;

private:
    struct Slot {
        RTS_UI32 generation = 1;
        RTS_UI32 kind = kAnyKind; // kAnyKind while the slot is free
        std::shared_ptr<void> pObject;
    };
    bool Decode(RTS_HANDLE h, RTS_UI32* pSlot, RTS_UI32* pGeneration) const;
    RTS_HANDLE Encode(RTS_UI32 slot, RTS_UI32 generation) const;

    const RTS_UI8 tag_;
    const RTS_UI32 maxSlots_;
    // A leaf under the os layer's own locks (tasks, events, files), so it ranks lowest.
    mutable RtsLock lock_{RTS_RANK_OS, "handle table"};
    std::vector<Slot> slots_;
    std::vector<RTS_UI32> free_; // retired slots, reused last retired first
    size_t count_ = 0;
};

// Tags of the tables in use; one per handle space.
enum : RTS_UI8 {
    RTS_HTAG_SYSEVENT = 1, // events and process locks (one space: SysEventDelete closes both)
    RTS_HTAG_SYSTASK = 2,
    RTS_HTAG_SYSFILE = 3,
    RTS_HTAG_SYSSHM = 0x10,
    RTS_HTAG_BLKDRVCOM = 0x20, // the serial driver's ports
    RTS_HTAG_GWTCPCONN = 0x22, // connections of the gateway client's TCP comm driver
};

} // namespace rts
