// The symbol table of a V3 transport: the records loaded through the browse
// services (9/7 roots, 9/8 nodes and leaves, 9/9 type descriptions), the
// type-description cache, the description list handed to the handler and the
// lists that ExpandSymbol hands out. Everything here is owned by one
// CPLCComBase3 and used under the caller's online-access lock; no lock.
//
// The tree comes from the controller and may be hostile: expansion counts in
// 64 bits and stops at a per-array and a total cap ("MaxArrayElements",
// "MaxSymbolRecords"), nesting stops at PLCCOM3_SYMBOL_DEPTH_MAX and at a type
// node already on the current path, and every continuation must make progress.
#pragma once

#include <unordered_map>
#include <vector>

#include "plccom/CPLCComBase/StringPool.h"
#include "plccom/PlcSymbolDesc/PlcSymbolDesc.h"

class CPLCComBase3;

// Runtime type classes of the browse replies.
#define PLCCOM3_CLASS_ARRAY 26u
#define PLCCOM3_CLASS_STRUCT 28u
#define PLCCOM3_NO_NODE 0xFFFFFFFFu
// Caps of the expansion: device parameters with these defaults.
#define PLCCOM3_MAX_ARRAY_ELEMENTS_KEY "MaxArrayElements"
#define PLCCOM3_MAX_ARRAY_ELEMENTS_DEFAULT 16777216u
#define PLCCOM3_MAX_SYMBOL_RECORDS_KEY "MaxSymbolRecords"
#define PLCCOM3_MAX_SYMBOL_RECORDS_DEFAULT 33554432u
// Arrays and structures nested deeper than this stay unexpanded.
#define PLCCOM3_SYMBOL_DEPTH_MAX 64u

// One variable, node element or member. The name follows the record in the
// same allocation for records of the table; ExpandSymbol's records own a
// separate copy that the list takes.
struct V3Symbol {
    RTS_UI32 ulTypeClass;
    RTS_UI16 usAccess;
    RTS_UI32 ulSize;
    RTS_UI32 ulInterface;
    RTS_UI32 ulNode;
    RTS_UI32 ulFlags;
    RTS_UI32 ulArea;   // with "ClientAddressResolution"
    RTS_UI32 ulOffset;
    void* pAddress;    // with "RecallAddressInformation": the owned address block
    char* pszName;
};

struct V3TypeMember {
    RTS_UI32 ulTypeClass;
    RTS_UI16 usAccess;
    RTS_UI32 ulSize;
    RTS_UI32 ulInterface;
    RTS_UI32 ulNode;
    RTS_UI32 ulArea;
    RTS_UI32 ulOffset;
    char* pszName; // owned
};

struct V3TypeDesc {
    RTS_UI16 usTypeClass = 0;
    RTS_UI32 ulSize = 0;
    RTS_UI32 ulSize2 = 0; // with "ClientAddressResolution" the stride of structure elements
    RTS_UI16 usDims = 0;
    RTS_I32 bounds[6] = {}; // lower and upper of each of three dimensions
    RTS_UI32 ulElementNode = PLCCOM3_NO_NODE;
    RTS_I32 lMemberCount = 0;
    std::vector<V3TypeMember> members;
    const char* pszText = nullptr; // an array's type text once described (in the string pool)
    RTS_UI32 ulCode = 0;           // and its type code
};

// One root node of the 9/7 reply and the application identities.
struct V3RootNode {
    char* pszName;
    RTS_UI32 ulNodeId;
};
struct V3AppIdentity {
    RTS_UI32 ulNodeId;
    RTS_UI8 identity[16];
};

// Counters of the final sort, for the tests that show the load stays linear.
struct V3SymbolSortStats {
    RTS_UI64 ulComparisons;
    RTS_UI64 ulMoves;
};

// What ExpandSymbol hands out: slots 0 ~CSymbolList, 1 Add, 2 GetItems, 3 GetCount.
class CSymbolList {
public:
    CSymbolList(RTS_UI32 ulInitial, CPLCComBase3* pTransport);
    virtual ~CSymbolList();
    CSymbolList(const CSymbolList&) = delete;
    CSymbolList& operator=(const CSymbolList&) = delete;
    // Appends the record's description; the list takes the record's name. 0, or -1 without memory.
    virtual RTS_I32 Add(V3Symbol* pRecord);
    virtual PlcSymbolDesc* GetItems() { return m_pItems; }
    virtual RTS_UI32 GetCount() { return m_ulCount; }

private:
    CPLCComBase3* m_pTransport;
    RTS_UI32 m_ulGrowth;
    RTS_UI32 m_ulCapacity;
    RTS_UI32 m_ulCount;
    PlcSymbolDesc* m_pItems;
};

struct V3SymbolStore {
    std::vector<V3Symbol*> table;      // name-sorted (case-insensitive) once loaded
    RTS_I32 lCount = 0;                // -1 when "DontLoadSymbolsFromPlc" stopped the load
    bool bLoaded = false;
    PlcSymbolDesc* pDescs = nullptr;   // built by GetSymbols
    RTS_UI32 ulDescs = 0;
    std::unordered_map<RTS_UI32, V3TypeDesc*> cache; // by type node alone
    std::vector<V3RootNode> roots;
    std::vector<V3AppIdentity> identities;
    std::vector<CSymbolList*> expanded;
    StringPool pool{};
    bool bPool = false;
    bool bCapLogged = false;
    bool bNoProgress = false; // a type-description continuation made no progress
    V3SymbolSortStats sort{};
};
