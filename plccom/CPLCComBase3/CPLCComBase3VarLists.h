// Variable lists of a V3 transport through the variable services of group 9:
// define (9/1), delete (9/2), read (9/3), write (9/4, also by name without a
// list) and remove (9/11). A list that does not fit one define request becomes
// a chain of pieces on a controller that cannot extend lists (online flag
// 0x10 missing), or grows by further requests on one that can.
//
// Everything here belongs to one CPLCComBase3 and is used under the caller's
// online-access lock; the list lock handed to SendVarList guards only the
// value records against the handler's readers (held for one reply at a time,
// for the whole read of a consistent list).
//
// Replies are outside input: every tag is checked against the bytes it holds,
// tags 27/28/29/32 past the last variable are ignored, a value size is taken
// in 64 bits and refused above "MaxValueSize", and every continuation must
// make progress.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

// The value record of one variable (KitValueRecord): u32 time stamp, u8 valid
// flag, then the value bytes in the controller's byte order right behind the
// flag. It is allocated with the value's size plus 7 bytes.
#define KIT_VALUE_TIME_OFFSET 0u
#define KIT_VALUE_VALID_OFFSET 4u
#define KIT_VALUE_DATA_OFFSET 5u
#define KIT_VALUE_EXTRA 7u
#pragma pack(push, 1)
struct KitValueRecord {
    RTS_UI32 ulTimeStamp;
    RTS_UI8 byValid;
    RTS_UI8 abyValue[3]; // the value continues past the record's declared end
};
#pragma pack(pop)
static_assert(sizeof(KitValueRecord) == 8, "a refused variable's record is 8 bytes");

// A refused variable: 8-byte record, this class and size in its entry.
#define PLCCOM3_VAR_REFUSED_CLASS 50u
#define PLCCOM3_VAR_REFUSED_SIZE 0xFFFFFFFFu
#define PLCCOM3_NO_LIST_ID 0xFFFFFFFFu

// The largest value record a controller's size may ask for: a device
// parameter with this default (above what split transfers carry today).
#define PLCCOM3_MAX_VALUE_SIZE_KEY "MaxValueSize"
#define PLCCOM3_MAX_VALUE_SIZE_DEFAULT 16777216u

// List flags as sent in tag 19.
#define PLCCOM3_VL_BASE 0x10048u
#define PLCCOM3_VL_BIG_ENDIAN_HOST 0x1u
#define PLCCOM3_VL_CONSISTENT 0x2u
#define PLCCOM3_VL_DATA_CHANGE 0x4u
#define PLCCOM3_VL_EXTENSIBLE 0x10u
#define PLCCOM3_VL_SELECTIVE 0x20u
#define PLCCOM3_VL_CONSISTENT_ALL 0x80u
#define PLCCOM3_VL_SYNC_WRITE 0x100u
#define PLCCOM3_VL_CONSISTENT_OK 0x200u
#define PLCCOM3_VL_FIRST_READ 0x400u
#define PLCCOM3_VL_LAST_WRITE 0x800u
#define PLCCOM3_VL_RECALL 0x1000u
// WriteVars' flag on a big-endian host.
#define PLCCOM3_WV_BIG_ENDIAN_HOST 0x1u

// The handler's written marks: bit 0 written through, bit 1 re-read since.
#define PLCCOM3_MARK_WRITTEN 0x1
#define PLCCOM3_MARK_REREAD 0x2

// One entry of the variable information array.
struct V3VarInfo {
    RTS_UI32 ulTypeClass;
    RTS_UI32 ulSize;
    RTS_UI64 ulVarId; // the u32 the controller assigned
};
static_assert(sizeof(V3VarInfo) == 16, "16-byte entries");

// One piece of a list; the first piece is the list (the handle) and holds the
// arrays, which cover every variable of the whole list.
struct V3VarList {
    RTS_UI32 ulListId = PLCCOM3_NO_LIST_ID;
    RTS_UI32 ulFirst = 0;     // index of the piece's first variable in the whole list
    RTS_UI32 ulCount = 0;     // variables in this piece
    RTS_UI32 ulTotal = 0;     // variables in the whole list (first piece)
    RTS_UI32 ulCapacity = 0;  // entries the arrays hold (first piece)
    RTS_UI8** ppValues = nullptr;
    V3VarInfo* pInfo = nullptr;
    V3VarList* pMaster = nullptr;
    V3VarList* pNext = nullptr;
    RTS_UI32 ulFlags = 0;
    RTS_UI32* pulChanged = nullptr; // only for a list defined for data change
    RTS_I32 lChanged = -1;          // -1: every variable counts as changed
    RTS_I32 bFullRead = 1;
};

// The lists a transport handed out: a handle not in the set is refused, and
// the set frees what is left when the transport goes.
class V3VarListSet {
public:
    V3VarListSet() = default;
    ~V3VarListSet();
    V3VarListSet(const V3VarListSet&) = delete;
    V3VarListSet& operator=(const V3VarListSet&) = delete;
    bool Add(V3VarList* pList);
    void Remove(V3VarList* pList);
    V3VarList* Find(void* hList) const;
    // Frees a list's pieces, arrays and value records.
    static void Free(V3VarList* pList);

private:
    V3VarList** m_ppLists = nullptr;
    RTS_UI32 m_ulCount = 0;
    RTS_UI32 m_ulCapacity = 0;
};
