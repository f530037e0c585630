// The walker over the node records of a name-service reply, kept apart from the
// engine so that it can be fed any bytes.
// Thread rules: pure functions.
#pragma once

#include "comm/CmpGwClient/CmpGwClientItf.h"

#include <cstddef>

namespace rts::gw {

enum class RecordLayout { V05, V10, V20 };

// One accepted record; pointers point into the walked payload.
struct NodeRecord {
    GwNodeAddress node;
    GwNodeAddress parent;
    GwNodeInfo info; // fields the layout lacks are 0, flags 0xFF before the newest layout
    const RTS_WCHAR* pwszNodeName;
    const RTS_WCHAR* pwszDeviceName;
    const RTS_WCHAR* pwszVendorName; // empty text before layout 1.0
    const char* pszSerial;           // empty text before layout 2.0
    const RTS_UI8* pExtra;           // null when there are none
    RTS_UI32 dwExtraLen;
};

// Walks payload (the u32 record count, then the records), calling pfVisit for
// each accepted record, stopping at the first record that is not accepted and
// after the announced count. Returns the number of records visited.
// The payload must be 2-byte aligned; the texts are handed out in place.
typedef void (*PF_NodeRecordVisit)(void* pCtx, const NodeRecord& rec);
size_t WalkNodeRecords(const RTS_UI8* pPayload, size_t len, RecordLayout layout, RTS_UI32 dwGatewayVersion,
                       PF_NodeRecordVisit pfVisit, void* pCtx);

} // namespace rts::gw
