// Symbol descriptions and IEC type names: the 40-byte PlcSymbolDesc that the
// transports hand to the handler, the type-class numbering, and the
// case-insensitive table of IEC type names through which a type text becomes
// its type class.
//
// A type class keeps the element type code in its low 16 bits and the flags
// above. Type texts come from the controller (symbol files, browse replies),
// so GetIecTypeClass accepts any text: unknown names give TYPE_CLASS_OTHER.
// Thread rules: a table is built once by its owner and afterwards only read;
// it takes no lock. Descriptions belong to the list that handed them out.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

// Element type codes (14 and 18 are given to no name).
#define TYPE_CLASS_BOOL 0
#define TYPE_CLASS_SINT 1
#define TYPE_CLASS_USINT 2
#define TYPE_CLASS_BYTE 3
#define TYPE_CLASS_INT 4
#define TYPE_CLASS_UINT 5
#define TYPE_CLASS_WORD 6
#define TYPE_CLASS_DINT 7
#define TYPE_CLASS_UDINT 8
#define TYPE_CLASS_DWORD 9
#define TYPE_CLASS_REAL 10
#define TYPE_CLASS_LREAL 11
#define TYPE_CLASS_TIME 12
#define TYPE_CLASS_STRING 13
#define TYPE_CLASS_DATE 15
#define TYPE_CLASS_TOD 16
#define TYPE_CLASS_DT 17
#define TYPE_CLASS_OTHER 19
#define TYPE_CLASS_LINT 20
#define TYPE_CLASS_ULINT 21
#define TYPE_CLASS_LTIME 22
#define TYPE_CLASS_WSTRING 23
#define TYPE_CLASS_LWORD 24
#define TYPE_CLASS_BIT 25

#define TYPE_CLASS_CODE_MASK 0xFFFFu
#define TYPE_CLASS_FLAG_STRUCT 0x10000u
#define TYPE_CLASS_FLAG_ARRAY 0x20000u
#define TYPE_CLASS_FLAG_POINTER 0x40000u
#define TYPE_CLASS_FLAG_ENUM 0x80000u
// A structure: the structure flag with the code of BYTE.
#define TYPE_CLASS_STRUCT (TYPE_CLASS_FLAG_STRUCT | TYPE_CLASS_BYTE)
// The class of a type missing in a legacy symbol file.
#define TYPE_CLASS_MISSING 0xFFFFFFFFu

// Memory areas of a legacy symbol.
#define SYMBOL_AREA_MEMORY 0 // %M
#define SYMBOL_AREA_INPUT 1  // %I
#define SYMBOL_AREA_OUTPUT 2 // %Q

// The texts belong to whoever built the array (a symbol list or parser);
// receivers of a description never free them.
typedef struct {
    char* pszName; // full symbol name
    RTS_UI32 ulTypeClass;
    char* pszType; // INT, STRING(80), ARRAY [0..9] OF INT; "DATA" a structure, "NONE" missing
    RTS_UI16 usArea;
    RTS_UI32 ulOffset; // bit symbols: 16 x byte offset + bit number
    RTS_UI32 ulSize;   // bytes
    char szAccess[2];  // 'r', 'w', 'b' both, 'n' none, and the terminator
    RTS_UI8 ucSwapUnit; // element size reversed when the byte orders differ; 0 none
} PlcSymbolDesc;
static_assert(sizeof(PlcSymbolDesc) == 40, "a symbol description is 40 bytes");

// Every field zero or null (the access text empty).
void SymbolDescInit(PlcSymbolDesc* pDesc);

// What the type-name table stores. Entered objects belong to the table.
class HashContent {
public:
    virtual ~HashContent() = default;
    // Told the stored key when the object is entered.
    virtual void OnEnter(const char* pszKey) {}
};

class HashVarType : public HashContent {
public:
    explicit HashVarType(RTS_UI32 ulTypeClass) : m_ulTypeClass(ulTypeClass) {}
    ~HashVarType() override = default;
    RTS_UI32 TypeClass() const { return m_ulTypeClass; }

private:
    RTS_UI32 m_ulTypeClass;
};

// Chained table keyed by text without regard to case; the first entry of a
// key stays. A table whose bucket array could not be made finds and enters
// nothing.
class HashTable {
public:
    static constexpr RTS_UI32 kStandardBuckets = 37;

    explicit HashTable(RTS_UI32 ulBuckets = kStandardBuckets);
    ~HashTable();
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    // The content, or null when the key is present already (the new content
    // is then destroyed) or the table cannot take it.
    HashContent* Enter(const char* pszKey, HashContent* pContent);
    HashContent* Lookup(const char* pszKey) const;
    bool Valid() const { return m_ppChains != nullptr; }
    RTS_UI32 BucketCount() const { return m_ulBuckets; }
    void Clear();

    // The bucket of a key: over its upper-cased bytes, (17 x h + c) mod n.
    static RTS_UI32 Bucket(const char* pszKey, RTS_UI32 ulBuckets);

private:
    struct Element;
    RTS_UI32 m_ulBuckets;
    Element** m_ppChains;
};

// Fills a table with the 25 standard IEC names; false (and the table empty
// again) when it could not.
bool IecTypeTableBuild(HashTable* pTable);

// The type class of a type text of the given size, in this order: the table;
// POINTER or REF; ENUM; DATA; STRING(n) and WSTRING(n); ARRAY [..] OF <type>
// (the element's class with the array flag; nested arrays are followed up to
// IEC_ARRAY_MAX_DEPTH levels). A text that is not recognised gives 19.
#define IEC_ARRAY_MAX_DEPTH 32
RTS_UI32 GetIecTypeClass(const HashTable* pTable, const char* pszType, RTS_UI32 ulSize);
