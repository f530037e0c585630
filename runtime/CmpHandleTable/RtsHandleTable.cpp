/*
 * Turns shared objects into opaque 64-bit handle values and back, checking each decoded handle
 * against a slot vector under one lock. Add stores an object in a slot and encodes the slot's
 * index and generation. AcquireAny and Close decode without the lock, then compare generation and
 * kind under it. Close advances the generation and puts the slot on the free list, from which Add
 * takes its next one.
 */
#include "runtime/CmpHandleTable/RtsHandleTable.h"

#include <new>

namespace rts {

namespace {
// Layout of a handle: marker byte, table tag, 24-bit generation, 24-bit slot.
// The marker sets bits no user-space address has, so a pointer passed as a
// handle never decodes as one of ours.
constexpr RTS_UI64 kMarker = 0xA5;
constexpr RTS_UI32 kGenerationMask = 0xFFFFFF;
} // namespace

RtsHandleTable::RtsHandleTable(RTS_UI8 tag, RTS_UI32 maxSlots)
    : tag_(tag), maxSlots_(maxSlots == 0 || maxSlots > kSlotMask ? kSlotMask : maxSlots)
{
}

RTS_HANDLE RtsHandleTable::Encode(RTS_UI32 slot, RTS_UI32 generation) const
{
    // Tag 3, generation 1 and slot 5 give 0xA503000001000005.
    RTS_UI64 v = kMarker << 56 | (RTS_UI64)tag_ << 48 | (RTS_UI64)(generation & kGenerationMask) << 24 |
                 (slot & kSlotMask);
    return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(v));
}

bool RtsHandleTable::Decode(RTS_HANDLE h, RTS_UI32* pSlot, RTS_UI32* pGeneration) const
{
    RTS_UI64 v = static_cast<RTS_UI64>(reinterpret_cast<RTS_UINTPTR>(h));
    // A null handle fails here because its top byte is zero. The outputs are written only on
    // success.
    if ((v >> 56) != kMarker || ((v >> 48) & 0xFF) != tag_)
        return false;
    *pSlot = (RTS_UI32)(v & kSlotMask);
    *pGeneration = (RTS_UI32)((v >> 24) & kGenerationMask);
    return true;
}

RTS_HANDLE RtsHandleTable::Add(std::shared_ptr<void> pObject, RTS_UI32 kind, RTS_RESULT* pResult)
{
    if (pObject == nullptr || kind == kAnyKind) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    RtsLockGuard g(lock_);
    RTS_UI32 index;
    try {
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            // Retired slots stay in the vector, so its size limits the slots ever made, not the
            // objects now open.
            if (slots_.size() >= maxSlots_) {
                RTS_SETRESULT(pResult, ERR_NO_MEMORY);
                return RTS_INVALID_HANDLE;
            }
            slots_.emplace_back();
            index = (RTS_UI32)(slots_.size() - 1);
        }
    } catch (const std::bad_alloc&) {
        RTS_SETRESULT(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    Slot& s = slots_[index];
    s.kind = kind;
    s.pObject = std::move(pObject);
    ++count_;
    RTS_SETRESULT(pResult, ERR_OK);
    return Encode(index, s.generation);
}

std::shared_ptr<void> RtsHandleTable::AcquireAny(RTS_HANDLE h, RTS_UI32 kind, RTS_UI32* pKind) const
{
    RTS_UI32 index, generation;
    if (!Decode(h, &index, &generation))
        return {};
    RtsLockGuard g(lock_);
    // The slot field can hold any value up to 0xFFFFFF, far past the vector's end, so it is
    // checked before indexing.
    if (index >= slots_.size())
        return {};
    const Slot& s = slots_[index];
    if (s.kind == kAnyKind || s.generation != generation || (kind != kAnyKind && s.kind != kind))
        return {};
    if (pKind != nullptr)
        *pKind = s.kind;
    return s.pObject;
}

std::shared_ptr<void> RtsHandleTable::Close(RTS_HANDLE h, RTS_UI32 kind, RTS_UI32* pKind)
{
    RTS_UI32 index, generation;
    if (!Decode(h, &index, &generation))
        return {};
    // Declared before the guard and so destroyed after it, which keeps the object's destructor out
    // of the lock.
    std::shared_ptr<void> out;
    RtsLockGuard g(lock_);
    if (index >= slots_.size())
        return {};
    Slot& s = slots_[index];
    if (s.kind == kAnyKind || s.generation != generation || (kind != kAnyKind && s.kind != kind))
        return {};
    if (pKind != nullptr)
        *pKind = s.kind;
    out = std::move(s.pObject);
    s.pObject.reset();
    s.kind = kAnyKind;
    // Generation 0 is never issued, so a zeroed handle word stays foreign.
    s.generation = (s.generation + 1) & kGenerationMask;
    // After 0xFFFFFF the masked sum is 0, and the count restarts at 1.
    if (s.generation == 0)
        s.generation = 1;
    --count_;
    try {
        free_.push_back(index);
    } catch (const std::bad_alloc&) {
        // The slot is only lost for reuse.
    }
    return out; // released by the caller, outside the lock
}

std::vector<RTS_HANDLE> RtsHandleTable::Handles() const
{
    std::vector<RTS_HANDLE> out;
    RtsLockGuard g(lock_);
    // count_ equals the number of occupied slots, so the loop never reallocates. The result is a
    // snapshot: another thread may close a listed handle before the caller uses it.
    out.reserve(count_);
    for (RTS_UI32 i = 0; i < slots_.size(); ++i)
        if (slots_[i].kind != kAnyKind)
            out.push_back(Encode(i, slots_[i].generation));
    return out;
}

size_t RtsHandleTable::Count() const
{
    RtsLockGuard g(lock_);
    return count_;
}

} // namespace rts
