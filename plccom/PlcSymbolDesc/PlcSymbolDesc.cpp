/*
 * Maps IEC type names to type class numbers by way of a chained hash table that ignores case.
 * IecTypeTableBuild fills the table once with the elementary names; GetIecTypeClass then looks a
 * type text up in it and falls back to pattern tests for pointers, enumerations, arrays and sized
 * strings. The table owns its keys and contents, and Enter takes over the content it is given even
 * when it fails.
 */
#include "plccom/PlcSymbolDesc/PlcSymbolDesc.h"

#include <cstring>
#include <new>

#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CM/CMUtils.h"

void SymbolDescInit(PlcSymbolDesc* pDesc)
{
    // Only clears the memory; anything the description pointed to before is not freed.
    if (pDesc != nullptr)
        std::memset(pDesc, 0, sizeof(*pDesc));
}

// One link of a bucket's chain. The key and the link come from PlcMemAlloc, while the content is a
// C++ object released with delete, so the two kinds of release must not be mixed.
struct HashTable::Element {
    char* pszKey;
    HashContent* pContent;
    Element* pNext;
};

namespace {

unsigned UpperByte(char c)
{
    // Through unsigned char, so that bytes above 127 do not turn negative and distort the hash.
    auto u = (unsigned char)c;
    return (u >= 'a' && u <= 'z') ? u - ('a' - 'A') : u;
}

} // namespace

// Hashes the upper-case form, because Lookup compares without regard to case: "int" and "INT" must
// land in the same chain. With 10 buckets "INT" gives (17 * 73 + 78) % 10 = 9, then (17 * 9 + 84)
// % 10 = 7.
RTS_UI32 HashTable::Bucket(const char* pszKey, RTS_UI32 ulBuckets)
{
    if (pszKey == nullptr || ulBuckets == 0 || pszKey[0] == '\0')
        return 0;
    // A one-character key is handled apart, since the loop below starts at the third character and
    // would begin past the terminator.
    if (pszKey[1] == '\0')
        return (17u * UpperByte(pszKey[0])) % ulBuckets;
    RTS_UI32 h = (17u * UpperByte(pszKey[0]) + UpperByte(pszKey[1])) % ulBuckets;
    for (const char* p = pszKey + 2; *p != '\0'; ++p)
        h = (17u * h + UpperByte(*p)) % ulBuckets;
    return h;
}

HashTable::HashTable(RTS_UI32 ulBuckets) : m_ulBuckets(ulBuckets), m_ppChains(nullptr)
{
    // The block is zero-filled, so each chain starts out empty.
    if (ulBuckets > 0)
        m_ppChains = static_cast<Element**>(PlcMemAlloc(sizeof(Element*) * ulBuckets));
    // With no chains the bucket count is forced to 0, so Clear has nothing to walk and the table
    // acts as an empty one that accepts no entries.
    if (m_ppChains == nullptr)
        m_ulBuckets = 0;
}

HashTable::~HashTable()
{
    Clear();
    PlcMemFree(m_ppChains);
}

void HashTable::Clear()
{
    for (RTS_UI32 i = 0; i < m_ulBuckets; ++i) {
        Element* e = m_ppChains[i];
        while (e != nullptr) {
            // The link is read before its element is freed.
            Element* next = e->pNext;
            PlcMemFree(e->pszKey);
            delete e->pContent;
            PlcMemFree(e);
            e = next;
        }
        // Resetting the chain head leaves the table ready for new entries after a Clear.
        m_ppChains[i] = nullptr;
    }
}

// The result still belongs to the table and is valid only until Clear or the destructor runs.
HashContent* HashTable::Lookup(const char* pszKey) const
{
    if (m_ppChains == nullptr || pszKey == nullptr)
        return nullptr;
    for (Element* e = m_ppChains[Bucket(pszKey, m_ulBuckets)]; e != nullptr; e = e->pNext)
        if (CMUtlStrICmp(e->pszKey, pszKey) == 0)
            return e->pContent;
    return nullptr;
}

HashContent* HashTable::Enter(const char* pszKey, HashContent* pContent)
{
    if (pContent == nullptr)
        return nullptr;
    // A key that is already present, in either case, is refused: the existing entry stays and the
    // new content is deleted. The caller must not touch its pointer after a null result.
    if (m_ppChains == nullptr || pszKey == nullptr || Lookup(pszKey) != nullptr) {
        delete pContent;
        return nullptr;
    }
    auto* e = static_cast<Element*>(PlcMemAlloc(sizeof(Element)));
    char* key = PlcStrDup(pszKey);
    // Both allocations are checked before anything is linked, so a failure leaves the chains
    // unchanged. Whichever one succeeded is released.
    if (e == nullptr || key == nullptr) {
        PlcMemFree(e);
        PlcMemFree(key);
        delete pContent;
        return nullptr;
    }
    e->pszKey = key;
    e->pContent = pContent;
    e->pNext = nullptr;
    Element** link = &m_ppChains[Bucket(pszKey, m_ulBuckets)];
    // Walks to the null link at the end of the chain. Working on the link itself lets an empty
    // chain and a filled one share the same store.
    while (*link != nullptr)
        link = &(*link)->pNext;
    *link = e;
    // Called once the entry is in place, with the table's own key copy, so the text passed in may
    // be released by its owner.
    pContent->OnEnter(e->pszKey);
    return pContent;
}

bool IecTypeTableBuild(HashTable* pTable)
{
    struct Name {
        const char* psz;
        RTS_UI32 ulClass;
    };
    // Two names may share a class: DT and DATE_AND_TIME, as well as TOD and TIME_OF_DAY.
    static const Name kNames[] = {
        {"BOOL", TYPE_CLASS_BOOL},   {"SINT", TYPE_CLASS_SINT},     {"USINT", TYPE_CLASS_USINT},
        {"BYTE", TYPE_CLASS_BYTE},   {"INT", TYPE_CLASS_INT},       {"UINT", TYPE_CLASS_UINT},
        {"WORD", TYPE_CLASS_WORD},   {"DINT", TYPE_CLASS_DINT},     {"UDINT", TYPE_CLASS_UDINT},
        {"DWORD", TYPE_CLASS_DWORD}, {"DATE", TYPE_CLASS_DATE},     {"DT", TYPE_CLASS_DT},
        {"TOD", TYPE_CLASS_TOD},     {"TIME", TYPE_CLASS_TIME},     {"REAL", TYPE_CLASS_REAL},
        {"LREAL", TYPE_CLASS_LREAL}, {"STRING", TYPE_CLASS_STRING}, {"LINT", TYPE_CLASS_LINT},
        {"ULINT", TYPE_CLASS_ULINT}, {"LTIME", TYPE_CLASS_LTIME},   {"WSTRING", TYPE_CLASS_WSTRING},
        {"LWORD", TYPE_CLASS_LWORD}, {"BIT", TYPE_CLASS_BIT},       {"DATE_AND_TIME", TYPE_CLASS_DT},
        {"TIME_OF_DAY", TYPE_CLASS_TOD},
    };
    if (pTable == nullptr || !pTable->Valid())
        return false;
    for (const Name& n : kNames) {
        auto* content = new (std::nothrow) HashVarType(n.ulClass);
        // A refused content was already deleted by Enter, so it is not deleted here. A name
        // already in the table also counts as a failure.
        if (content == nullptr || pTable->Enter(n.psz, content) == nullptr) {
            // All or nothing: entries made before this call are dropped too.
            pTable->Clear();
            return false;
        }
    }
    return true;
}

namespace {

bool StartsWithNoCase(const char* psz, const char* pszPrefix)
{
    return CMUtlStrNICmp(psz, pszPrefix, std::strlen(pszPrefix)) == 0;
}

// STRING(...) and WSTRING(...): a '(' with a ')' somewhere after it.
bool HasParenthesis(const char* psz)
{
    const char* open = std::strchr(psz, '(');
    return open != nullptr && std::strchr(open, ')') != nullptr;
}

} // namespace

RTS_UI32 GetIecTypeClass(const HashTable* pTable, const char* pszType, RTS_UI32 ulSize)
{
    if (pszType == nullptr)
        return TYPE_CLASS_OTHER;
    RTS_UI32 flags = 0;
    // Arrays are unwound in a loop, not by recursion: the text is outside
    // input, and its nesting is bounded.
    for (int depth = 0;; ++depth) {
        const HashContent* found = pTable != nullptr ? pTable->Lookup(pszType) : nullptr;
        // The cast relies on the table holding HashVarType contents only, as IecTypeTableBuild
        // enters them.
        if (found != nullptr)
            return static_cast<const HashVarType*>(found)->TypeClass() | flags;
        if (CMUtlStrICmp(pszType, "POINTER") == 0 || CMUtlStrICmp(pszType, "REF") == 0)
            return (ulSize == 2 ? 0x40006u : 0x40009u) | flags;
        if (CMUtlStrICmp(pszType, "ENUM") == 0)
            return (ulSize == 4 ? 0x80009u : ulSize == 1 ? 0x80003u : 0x80006u) | flags;
        if (CMUtlStrICmp(pszType, "DATA") == 0)
            return TYPE_CLASS_STRUCT | flags;
        // Sized strings such as "STRING(80)" are not table names, so they are recognised here by
        // prefix and parentheses. Plain "STRING" was already found by the lookup.
        if (!StartsWithNoCase(pszType, "ARRAY")) {
            if (StartsWithNoCase(pszType, "STRING") && HasParenthesis(pszType))
                return TYPE_CLASS_STRING | flags;
            if (StartsWithNoCase(pszType, "WSTRING") && HasParenthesis(pszType))
                return TYPE_CLASS_WSTRING | flags;
            return TYPE_CLASS_OTHER | flags;
        }
        // The last bracket is used, so "ARRAY [0..3] OF ARRAY [0..1] OF INT" leads straight to
        // "INT" and gives its class with the array flag.
        const char* close = std::strrchr(pszType, ']');
        if (close == nullptr)
            return 0x30003u | flags;
        // Kept in flags across the passes, so whichever return ends the loop reports the array as
        // well.
        flags |= TYPE_CLASS_FLAG_ARRAY;
        // The element type follows "] OF "; anything else is an array of an
        // unknown type, never a read past the text.
        if (CMUtlStrNICmp(close, "] OF ", 5) != 0 || depth + 1 >= IEC_ARRAY_MAX_DEPTH)
            return TYPE_CLASS_OTHER | flags;
        // Skips the five characters just matched, so the pointer reaches the terminator at the
        // furthest. An empty element type then ends as TYPE_CLASS_OTHER with the array flag.
        pszType = close + 5;
    }
}
