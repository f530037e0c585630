// Change detection of the cyclic variable lists, over plain arrays of value
// records, so that the rule can be run and tested without a handler.
//
// Value records and their lengths are as CycVarList.h gives them; every
// compare and copy below is bounded by the record's length and by the bytes
// the previous copy holds, also for a refused variable (size 0xFFFFFFFF).
//
// The rule: a symbol counts as changed when it has no previous copy, when the
// state bytes differ, or when the state is equal and non-zero and the value
// bytes differ over the symbol's size (1 byte below a size of 2).
//
// Thread rules: any thread; the caller holds the list's lock over the arrays.
#pragma once

#include "handler/CRondel/CycVarList.h"

namespace rts {

// Whether the current record differs from the previous copy by the rule; a
// null previous copy: changed. ulPrevBytes is what the copy holds: the value
// bytes compared never reach past it nor past the record of ulSize.
bool CycRecordChanged(const RTS_UI8* pCurrent, const RTS_UI8* pPrevious, RTS_UI32 ulPrevBytes, RTS_UI32 ulSize);

// The arrays of one list that the change detection reads and writes.
struct CycChangeArrays {
    RTS_UI8** ppCurrent = nullptr; // the transport's records, ulCount of them
    RTS_UI32 ulCount = 0;
    RTS_UI8** ppPrevious = nullptr;        // owned copies (null entries: none yet); may be null
    RTS_UI32* pulPrevBytes = nullptr;      // the bytes of each copy; may be null
    const RTS_UI32* pulSizes = nullptr;    // may be null: then every symbol is changed
    RTS_UI8** ppChanged = nullptr;         // out: the changed records, room for ulCount
    RTS_UI32* pulChangedIndices = nullptr; // out: their indices, room for ulCount
};

// Fills the changed arrays over every symbol; returns how many changed. A null
// current record is never reported.
RTS_UI32 CycCollectChanges(const CycChangeArrays& a);

// The same for the given indices only, in their order. Indices outside the
// list are skipped; more indices than the list holds give 0 and change nothing.
RTS_UI32 CycCollectChangesFromIndex(const CycChangeArrays& a, const RTS_UI32* pulIndices, RTS_UI32 ulCount);

// Copies every current record into its previous copy over the record's
// length (a copy is allocated at first use, PlcMemAlloc, and again when it is
// shorter than the record). False when a copy could not be allocated (that
// symbol keeps no copy and is reported again).
bool CycSaveRecords(const CycChangeArrays& a);

} // namespace rts
