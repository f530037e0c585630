// Records of the application and device services of CPLCComBase3: the
// application information with its code and data identities, the text
// arrays the transport hands out (application names, origin-reset option
// names) and the tag walk their reply readers share.
// Thread rules: plain records of one transport; the handler serialises calls.
#pragma once

#include <functional>

#include "plccom/CPLCComBase/CPLCComBase.h"

// Application information: the PrjInfo-shaped head (the value of tag 3 first,
// the five texts in the same places), then the code and data identities,
// copied as received. Freed like a PrjInfo.
struct PlcAppInfo {
    RTS_UI32 ulValue1;
    RTS_UI32 ulValue2;
    char* apszText[5];
    RTS_UI8 codeGuid[16];
    RTS_UI8 dataGuid[16];
};

// Names of one application list call, and the option names of the origin reset.
#define PLCCOM3_APP_LIST_MAX 25
#define PLCCOM3_ORIGIN_OPTIONS_MAX 33
// Node names of this many characters or more are refused.
#define PLCCOM3_NODE_NAME_MAX 50
// Command 2 of ResetPlc gives up after this many resets.
#define PLCCOM3_RESET_ROUNDS_MAX 26
// Runtime cores from this version on (packed, highest byte first) offer user
// management as an origin-reset option even without the configuration service.
#define PLCCOM3_ORIGIN_USER_MGMT_SINCE 0x03050C00u

// An owned array of heap texts handed out by pointer; freed with its owner.
struct V3TextArray {
    V3TextArray() = default;
    V3TextArray(const V3TextArray&) = delete;
    V3TextArray& operator=(const V3TextArray&) = delete;
    ~V3TextArray() { Free(); }
    // Frees every text (the array stays, all entries null).
    void ClearTexts();
    // Frees texts and array; no array, count 0.
    void Free();
    // An array of ulCapacity null entries (the old one freed first); false without memory.
    bool Make(RTS_UI32 ulCapacity);
    // Replaces entry i with a copy of the first ulLength bytes of p (up to a zero byte);
    // an equal text stays. False without memory.
    bool Set(RTS_UI32 i, const char* p, RTS_UI32 ulLength);

    char** ppsz = nullptr;
    RTS_UI32 ulCapacity = 0;
    RTS_UI32 ulCount = 0;
};

// One tag met by CPLCComBase3::WalkTags: its id, the id of the complex tag it
// lies in (PLCCOM3_TOP_LEVEL on the reply's top level), and the content of a
// data tag (null and 0 for a complex tag, whose children follow).
#define PLCCOM3_TOP_LEVEL 0xFFFFFFFFu
struct V3Tag {
    RTS_UI32 ulParent;
    RTS_UI32 ulId;
    const RTS_UI8* p;
    RTS_UI32 ulLength;
    bool bComplex;
};
// Returns false to stop the walk.
using V3TagVisitor = std::function<bool(const V3Tag&)>;
