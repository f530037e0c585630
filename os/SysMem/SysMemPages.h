// Blocks of the heap large enough to have pages of their own: they come from
// the system and go back to it the moment they are freed, so what a large
// piece of work (a file read whole, a symbol table) held does not stay
// resident behind it, whatever the state of the C heap.
// Thread rules: every function from any thread.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

namespace rts::sysmem {

// The smallest block given pages of its own.
constexpr RTS_SIZE kPageBlockMin = 128 * 1024;

// A zero-filled block of at least ulSize bytes on pages of its own, 64-byte
// aligned; null when the system refuses.
void* PageBlockAlloc(RTS_SIZE ulSize);
// True when p is such a block (and it is released now); false for anything
// else, which is left alone.
bool PageBlockFree(void* p);
// The bytes a block of the kind holds, 0 for any other pointer.
RTS_SIZE PageBlockSize(void* p);
// Resizes a block of the kind to ulSize bytes (at least kPageBlockMin),
// content kept up to the smaller size; null when the system refuses (the
// block stays valid).
void* PageBlockResize(void* p, RTS_SIZE ulSize);
// The bytes a block from the C heap can hold.
RTS_SIZE HeapBlockSize(void* p);

} // namespace rts::sysmem
