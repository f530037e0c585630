// Symbols through the browse services: the load (9/7, 9/8, 9/9), the
// name-sorted table, lookups down into elements and members, on-demand
// expansion, address texts (9/10) and the project-identity check.
//
// Settled here:
// - Names that the controller sends more than once are all kept; among names
//   equal without regard to case the table keeps arrival order (a stable sort
//   with CMUtlStrICmp, the comparison of every lookup), and a lookup finds the
//   first of them.
// - GetSymbol and ExpandSymbol search the table itself, which holds the same
//   names in the same order as the description list: they work right after
//   LoadSymbols, before GetSymbols.
// - Tag 49: the name is padded with zeros to a multiple of 4 counted, as every
//   offset of the format, from the start of the reply's content, so that the
//   type interface and node are aligned whether the tag's content begins on a
//   multiple of 4 or 2 bytes past one; they follow when the content holds 8
//   more bytes after the padding.
// - POINTER, REF and ENUM take the code of their size: WORD for 2 bytes,
//   LWORD for 8, DWORD otherwise, with the pointer or enumeration flag (the
//   runtime's numeric classes, unlike the IEC type names of a symbol file).
// - In a structure walk of GetSymbol a member name ends at the next "." or
//   "[", so "S.a[2]" selects member a and then its element.
#include "plccom/CPLCComBase3/CPLCComBase3.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Service group and service numbers that go into BeginService and ExchangeService. Both calls of
// one exchange must name the same pair, so the code passes these constants rather than bare
// numbers.
constexpr RTS_UI16 kGroup = 9;
constexpr RTS_UI16 kRootBrowse = 7;
constexpr RTS_UI16 kNodeBrowse = 8;
constexpr RTS_UI16 kTypeDesc = 9;
constexpr RTS_UI16 kAddress = 10;
// Not a service but a reply code: LoadSymbols finds it in tag 20 of a node browse and then asks
// for the same node again from the next child on.
constexpr RTS_UI16 kMore = 27;
constexpr RTS_UI32 kNameMax = 0xFFFEu; // a name travels with a 16-bit length that counts its zero
constexpr RTS_UI32 kStringPoolFirst = 10240;
constexpr RTS_UI32 kStringPoolMax = 1048576;

// Rounds up to the next multiple of 4 by adding 3 and clearing the two low bits: 19 becomes 20, 20
// stays 20.
RTS_UI32 Pad4(RTS_UI32 n) { return (n + 3u) & ~3u; }

// Only the codes 1, 2 and 3 have a letter of their own; 0 and everything above 3 ends as 'n', so
// an unknown code never shows a right the controller did not send.
char AccessLetter(RTS_UI16 a)
{
    switch (a) {
    case 1: return 'r';
    case 2: return 'w';
    case 3: return 'b';
    default: return 'n';
    }
}

// A table record: the record and its name in one allocation.
V3Symbol* NewRecord(const V3Symbol& from, const char* pszPrefix, RTS_UI32 ulPrefix, bool bDot, const char* pszSuffix,
                    RTS_UI32 ulSuffix)
{
    // The length counts the optional dot but not the final zero: prefix "App", a dot and suffix
    // "x" give 3 + 1 + 1 = 5, and 6 bytes are reserved for the text behind the record.
    RTS_SIZE len = (RTS_SIZE)ulPrefix + (bDot ? 1 : 0) + ulSuffix;
    if (len > kNameMax)
        return nullptr;
    auto* r = static_cast<V3Symbol*>(PlcMemAlloc(sizeof(V3Symbol) + len + 1));
    if (r == nullptr)
        return nullptr;
    *r = from;
    // The copied record may carry an address text that belongs to the source. Keeping the pointer
    // would make FreeRecord release the same text twice.
    r->pAddress = nullptr;
    // The name starts right behind the record. InlineName computes this same place without reading
    // pszName, so the layout must not change in one of the two alone.
    r->pszName = reinterpret_cast<char*>(r + 1);
    std::memcpy(r->pszName, pszPrefix, ulPrefix);
    if (bDot)
        r->pszName[ulPrefix] = '.';
    std::memcpy(r->pszName + ulPrefix + (bDot ? 1 : 0), pszSuffix, ulSuffix);
    r->pszName[len] = '\0';
    return r;
}

// Releases a record made by NewRecord. The name needs no call of its own because it lies in the
// record's allocation; records of NewLooseRecord have a separate name and must not rely on this
// function for it.
void FreeRecord(V3Symbol* r)
{
    if (r == nullptr)
        return;
    PlcMemFree(r->pAddress);
    PlcMemFree(r);
}

// Reads a leaf or member tag: u16 N, u32 class, u32 access, u32 size, N
// bytes of name (zero included), zeros to a multiple of 4, then optionally
// u32 interface and u32 node. False when N does not fit the content.
struct LeafFields {
    // ulInterface and ulNode are both PLCCOM3_NO_NODE when the tag ends before them; GetTypeDesc
    // refuses that value, so such a leaf has no type description to ask for.
    RTS_UI32 ulClass, ulAccess, ulSize, ulInterface, ulNode;
    // Points into the reply and is not necessarily closed by a zero within the tag. It has to be
    // copied with ulNameLen before the reply goes away.
    const char* pszName;
    RTS_UI32 ulNameLen; // without the zero
};

// ulAt: where the tag's content begins in the reply's content, modulo 4.
template <typename U16, typename U32>
bool ReadLeaf(const RTS_UI8* p, RTS_UI32 len, RTS_UI32 ulAt, U16 u16, U32 u32, LeafFields* f)
{
    // 14 bytes are the fixed part: 2 for the name length and 3 times 4 for class, access and size.
    // This test must come first, since len - 14 below would wrap around for a shorter tag.
    if (len < 14)
        return false;
    RTS_UI32 n = u16(p);
    if (n == 0 || n > len - 14)
        return false;
    f->ulClass = u32(p + 2);
    f->ulAccess = u32(p + 6);
    f->ulSize = u32(p + 10);
    f->pszName = reinterpret_cast<const char*>(p + 14);
    // The count normally includes a zero. The name ends at the first zero found, or after n bytes
    // when there is none, so the search never leaves the counted bytes.
    const void* zero = std::memchr(f->pszName, 0, n);
    f->ulNameLen = zero != nullptr ? (RTS_UI32)(static_cast<const char*>(zero) - f->pszName) : n;
    // The padding is reckoned from the reply's start and then turned back into an offset in the
    // tag. With n = 5 and ulAt = 0, 19 is padded to 20, so after is 20; with ulAt = 2, 21 is
    // padded to 24 and after is 22.
    RTS_UI32 after = Pad4((ulAt & 3u) + 14 + n) - (ulAt & 3u);
    // The first half keeps len - after from wrapping when the padding itself would reach past the
    // tag's end.
    if (after <= len && len - after >= 8) {
        f->ulInterface = u32(p + after);
        f->ulNode = u32(p + after + 4);
    } else {
        f->ulInterface = PLCCOM3_NO_NODE;
        f->ulNode = PLCCOM3_NO_NODE;
    }
    return true;
}

// CMUtlStrICmp's order, with equal bytes passed without folding their case.
inline int CompareNoCase(const char* pa, const char* pb)
{
    // Bytes are compared as unsigned, so characters above 127 sort behind the ASCII letters
    // whatever the sign of char on the platform.
    const auto* a = reinterpret_cast<const unsigned char*>(pa);
    const auto* b = reinterpret_cast<const unsigned char*>(pb);
    for (;; ++a, ++b) {
        if (*a == *b) {
            if (*a == 0)
                return 0;
            continue;
        }
        // One text has ended and the other has not: the shorter one goes first, so "ab" sorts
        // before "abc".
        if (*a == 0 || *b == 0)
            return *a != 0 ? 1 : -1;
        // Letters are folded to lower case, not upper case, and this decides where the characters
        // between 'Z' and 'a' go: '_' (95) sorts before 'a' (97). LowerBound searches with
        // CMUtlStrICmp, so a different folding here would leave names that the search cannot find.
        const int la = (*a >= 'A' && *a <= 'Z') ? *a + ('a' - 'A') : *a;
        const int lb = (*b >= 'A' && *b <= 'Z') ? *b + ('a' - 'A') : *b;
        if (la != lb)
            return la - lb;
    }
}

// A table record's name follows it in the same allocation: no load of the record to reach it.
inline const char* InlineName(const V3Symbol* r) { return reinterpret_cast<const char*>(r + 1); }

// A stable bottom-up merge sort by name without regard to case; counts what it does.
void SortRecords(std::vector<V3Symbol*>& v, V3SymbolSortStats* st)
{
    // Sorts runs of width 1, 2, 4 and so on from a into b and swaps the two buffers after each
    // pass. Each pass moves all n pointers, so 5 records take three passes and count 15 moves.
    // Only pointers move; the records stay where they are, which other holders of a record pointer
    // depend on.
    const RTS_SIZE n = v.size();
    if (n < 2)
        return;
    std::vector<V3Symbol*> buf(n);
    V3Symbol** a = v.data();
    V3Symbol** b = buf.data();
    for (RTS_SIZE width = 1; width < n; width *= 2) {
        for (RTS_SIZE lo = 0; lo < n; lo += 2 * width) {
            // Both ends are clamped to n for the last, incomplete pair. With n = 5 and width 4 the
            // second pair would start at 8 and is not visited, while the first has mid = 4 and hi
            // = 5.
            RTS_SIZE mid = lo + width < n ? lo + width : n;
            RTS_SIZE hi = lo + 2 * width < n ? lo + 2 * width : n;
            RTS_SIZE i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                st->ulComparisons++;
                // the right run's element goes first only when strictly smaller: equal names keep their order
                if (CompareNoCase(InlineName(a[j]), InlineName(a[i])) < 0)
                    b[k++] = a[j++];
                else
                    b[k++] = a[i++];
            }
            while (i < mid)
                b[k++] = a[i++];
            while (j < hi)
                b[k++] = a[j++];
            st->ulMoves += hi - lo;
        }
        std::swap(a, b);
    }
    // After an odd number of passes the result lies in the helper buffer and has to be copied
    // back; after an even number a is the vector's own storage again.
    if (a != v.data())
        std::memcpy(v.data(), a, n * sizeof(V3Symbol*));
}

// The first record of that name (without regard to case), or the end.
RTS_SIZE LowerBound(const std::vector<V3Symbol*>& v, const char* psz)
{
    // Keeps every record before lo smaller than the name and every record from hi on not smaller.
    // Equality moves hi, which is what leads to the first of several equal names. An empty table
    // gives 0, its own size, so callers test the index before they use it.
    RTS_SIZE lo = 0, hi = v.size();
    while (lo < hi) {
        RTS_SIZE mid = lo + (hi - lo) / 2;
        if (CMUtlStrICmp(v[mid]->pszName, psz) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Gives the type name and the runtime type code for a class number sent by the controller. The
// texts are literals, which is why nobody frees a pszType. Arrays do not belong here: DescribeType
// handles them first, since their text depends on bounds and element type.
const char* BaseTypeName(RTS_UI32 cls, RTS_UI32 ulSize, RTS_UI32* pulCode)
{
    struct Row {
        const char* psz;
        RTS_UI32 code;
    };
    // The class number is the index, so the order of the rows is fixed by the protocol: 0 is BOOL,
    // 6 is SINT and 21 is TOD. Inserting or sorting rows would give types the wrong name and code.
    static const Row kRows[22] = {
        {"BOOL", TYPE_CLASS_BOOL},   {"BIT", TYPE_CLASS_BIT},       {"BYTE", TYPE_CLASS_BYTE},
        {"WORD", TYPE_CLASS_WORD},   {"DWORD", TYPE_CLASS_DWORD},   {"LWORD", TYPE_CLASS_LWORD},
        {"SINT", TYPE_CLASS_SINT},   {"INT", TYPE_CLASS_INT},       {"DINT", TYPE_CLASS_DINT},
        {"LINT", TYPE_CLASS_LINT},   {"USINT", TYPE_CLASS_USINT},   {"UINT", TYPE_CLASS_UINT},
        {"UDINT", TYPE_CLASS_UDINT}, {"ULINT", TYPE_CLASS_ULINT},   {"REAL", TYPE_CLASS_REAL},
        {"LREAL", TYPE_CLASS_LREAL}, {"STRING", TYPE_CLASS_STRING}, {"WSTRING", TYPE_CLASS_WSTRING},
        {"TIME", TYPE_CLASS_TIME},   {"DATE", TYPE_CLASS_DATE},     {"DT", TYPE_CLASS_DT},
        {"TOD", TYPE_CLASS_TOD},
    };
    if (cls < 22) {
        *pulCode = kRows[cls].code;
        return kRows[cls].psz;
    }
    // Only pointers, references and enumerations use this choice. A class 22 of 8 bytes becomes
    // LWORD with the pointer flag, one of 4 bytes DWORD with the same flag.
    const RTS_UI32 bySize = ulSize == 2 ? TYPE_CLASS_WORD : ulSize == 8 ? TYPE_CLASS_LWORD : TYPE_CLASS_DWORD;
    switch (cls) {
    case 22:
        *pulCode = TYPE_CLASS_FLAG_POINTER | bySize;
        return "POINTER";
    case 23:
        *pulCode = TYPE_CLASS_FLAG_POINTER | bySize;
        return "REF";
    case 25:
        *pulCode = TYPE_CLASS_FLAG_ENUM | bySize;
        return "ENUM";
    case PLCCOM3_CLASS_STRUCT:
        *pulCode = TYPE_CLASS_STRUCT;
        return "DATA";
    case 37:
        *pulCode = TYPE_CLASS_LTIME;
        return "LTIME";
    default:
        *pulCode = TYPE_CLASS_OTHER;
        return "NONE";
    }
}

void DescInit(PlcSymbolDesc* d)
{
    SymbolDescInit(d);
}

} // namespace

// ---- CSymbolList ----------------------------------------------------------------------------

CSymbolList::CSymbolList(RTS_UI32 ulInitial, CPLCComBase3* pTransport)
    : m_pTransport(pTransport), m_ulGrowth(ulInitial == 0 ? 1 : ulInitial), m_ulCapacity(0), m_ulCount(0),
      m_pItems(nullptr)
{
}

// The list owns the names it took over in Add and the item array. The type texts are left alone:
// they are literals or lie in the store's string pool.
CSymbolList::~CSymbolList()
{
    for (RTS_UI32 i = 0; i < m_ulCount; ++i)
        PlcMemFree(m_pItems[i].pszName);
    PlcMemFree(m_pItems);
}

// Appends a description made from the record and takes over its name, leaving the record's pszName
// null. On failure nothing has been taken, so the caller still owns both record and name. The
// record itself stays with the caller in either case.
RTS_I32 CSymbolList::Add(V3Symbol* pRecord)
{
    if (pRecord == nullptr)
        return PLCCOM_FAILED;
    // Grows by a fixed step, not by doubling: with a step of 100 the 101st Add moves the items to
    // an array of 200. The array's address can therefore change with each Add, and GetItems is
    // final only after the last one.
    if (m_ulCount == m_ulCapacity) {
        // Added in 64 bits so that the sum cannot wrap; the test below then keeps the byte size of
        // the array within 32 bits.
        RTS_UI64 cap = (RTS_UI64)m_ulCapacity + m_ulGrowth;
        if (cap > 0xFFFFFFFFu / sizeof(PlcSymbolDesc))
            return PLCCOM_FAILED;
        auto* grown = static_cast<PlcSymbolDesc*>(PlcMemAlloc((RTS_SIZE)cap * sizeof(PlcSymbolDesc)));
        if (grown == nullptr)
            return PLCCOM_FAILED;
        std::memset(grown, 0, (RTS_SIZE)cap * sizeof(PlcSymbolDesc));
        if (m_ulCount > 0)
            std::memcpy(grown, m_pItems, m_ulCount * sizeof(PlcSymbolDesc));
        PlcMemFree(m_pItems);
        m_pItems = grown;
        m_ulCapacity = (RTS_UI32)cap;
    }
    // Nothing can fail from here on, so the count may rise before the item is filled.
    PlcSymbolDesc& d = m_pItems[m_ulCount++];
    DescInit(&d);
    d.pszName = pRecord->pszName;
    pRecord->pszName = nullptr;
    // For an array this can fetch type descriptions from the controller, so adding an item may
    // take service exchanges.
    m_pTransport->DescribeType(pRecord->ulTypeClass, pRecord->ulSize, pRecord->ulInterface, pRecord->ulNode,
                               &d.ulTypeClass, &d.pszType);
    d.ulSize = pRecord->ulSize;
    d.szAccess[0] = AccessLetter(pRecord->usAccess);
    return PLCCOM_OK;
}

// ---- the store ------------------------------------------------------------------------------

V3SymbolStore* CPLCComBase3::SymbolStore()
{
    // The store is created on first use and may be null when memory is out, which callers check.
    // Functions that only look something up read m_pSymbolStore directly and treat a missing store
    // as having no symbols.
    if (m_pSymbolStore == nullptr)
        m_pSymbolStore = new (std::nothrow) V3SymbolStore();
    return m_pSymbolStore;
}

// Releases everything a load and later lookups put into the store and sets it back to the state
// before a load. All descriptions handed out by GetSymbols and ExpandSymbol become invalid with
// it, names and type texts included.
RTS_I32 CPLCComBase3::DeleteSymbols(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->DeleteSymbols()");
    V3SymbolStore* s = m_pSymbolStore;
    if (s != nullptr) {
        for (CSymbolList* l : s->expanded)
            delete l;
        s->expanded.clear();
        // The descriptions borrow their names from the table records and their array texts from
        // the pool, so only the array itself is freed here.
        PlcMemFree(s->pDescs);
        s->pDescs = nullptr;
        s->ulDescs = 0;
        for (V3Symbol* r : s->table)
            FreeRecord(r);
        // The swap with an empty vector also gives back the capacity, which clear would keep;
        // after a large load that is a pointer for each record.
        std::vector<V3Symbol*>().swap(s->table);
        for (auto& e : s->cache) {
            for (V3TypeMember& m : e.second->members)
                PlcMemFree(m.pszName);
            delete e.second;
        }
        s->cache.clear();
        for (V3RootNode& n : s->roots)
            PlcMemFree(n.pszName);
        s->roots.clear();
        s->identities.clear();
        // Array type texts live in this pool, and descriptions in the cache point to them as
        // pszText. The cache is emptied before it, so no cached text outlives the pool.
        if (s->bPool)
            StringPoolFree(&s->pool);
        s->bPool = false;
        // Zero makes the next GetSymbols load again; -1 would mean that loading is switched off.
        s->lCount = 0;
        s->bLoaded = false;
    }
    // the project identity stays: CheckProjectIds compares with it after a reload too
    Log(LOG_COM, 0, "CPLCComBase3: <-DeleteSymbols()");
    return PLCCOM_OK;
}

// ---- type descriptions ---------------------------------------------------------------------

RTS_I32 CPLCComBase3::GetTypeDesc(RTS_UI32 ulInterface, RTS_UI32 ulTypeNode, V3TypeDesc** ppDesc)
{
    // Returns the cached description or fetches it. The store keeps ownership, and the pointer
    // holds until DeleteSymbols. PLCCOM_OK can come with a null description, when the controller
    // answers without a usable one, so callers must test both the result and the pointer.
    Log(LOG_COM, 0, "CPLCComBase3: ->GetTypeDesc()");
    if (ulInterface == PLCCOM3_NO_NODE || ulTypeNode == PLCCOM3_NO_NODE || ppDesc == nullptr) {
        Log(LOG_COM, 0,
            "CPLCComBase3: <-GetTypeDesc() Invalid parameter, ulInterface = %ld, ulTypeNode = %ld, ppTypedesc = %ld",
            (long)ulInterface, (long)ulTypeNode, (long)(RTS_UINTPTR)ppDesc);
        return PLCCOM_FAILED;
    }
    *ppDesc = nullptr;
    V3SymbolStore* s = SymbolStore();
    if (s == nullptr)
        return 1;
    // The type node alone is the key; the interface is needed only for the request to the
    // controller.
    auto it = s->cache.find(ulTypeNode);
    if (it != s->cache.end()) {
        *ppDesc = it->second;
        return PLCCOM_OK;
    }
    RTS_I32 r = FetchTypeDesc(ulInterface, ulTypeNode, ppDesc);
    Log(LOG_COM, 0, "CPLCComBase3: <-GetTypeDesc() returns with result %d", (int)r);
    return r;
}

// Asks for one type description and repeats the request with a growing start value until the
// controller names no further part. Expects that the store exists, which GetTypeDesc ensures. The
// description enters the cache with the first part, so every way out that gives it up must go
// through drop.
RTS_I32 CPLCComBase3::FetchTypeDesc(RTS_UI32 ulInterface, RTS_UI32 ulTypeNode, V3TypeDesc** ppDesc)
{
    V3SymbolStore& s = *m_pSymbolStore;
    V3TypeDesc* desc = nullptr; // cached by this call
    RTS_UI32 continuation = 0;
    RTS_UI16 code = 0;
    bool failed = false, noProgress = false;
    // Takes the unfinished description out of the cache before deleting it; otherwise the next
    // lookup of this node would return a freed pointer. With the entry gone, a later call asks the
    // controller again.
    auto drop = [&] {
        if (desc == nullptr)
            return;
        s.cache.erase(ulTypeNode);
        for (V3TypeMember& m : desc->members)
            PlcMemFree(m.pszName);
        delete desc;
        desc = nullptr;
    };
    for (;;) {
        BTagWriter w;
        if (BeginService(&w, kGroup, kTypeDesc) != PLCCOM_OK) {
            failed = true;
            break;
        }
        // This tag is sent only with client address resolution, the mode in which ExpandRecord
        // makes use of the members' offsets.
        if (m_bClientAddressResolution != 0) {
            RTS_UI32 one = Swap32(1);
            BTagWriteSingleTag(&w, 64, BTAG_ALIGN_0, 0, &one, 4);
        }
        RTS_UI32 cont = Swap32(continuation);
        BTagWriteSingleTag(&w, 50, BTAG_ALIGN_0, 0, &cont, 4);
        RTS_UI32 key[2] = {Swap32(ulInterface), Swap32(ulTypeNode)};
        BTagWriteSingleTag(&w, 51, BTAG_ALIGN_0, 0, key, 8);
        BTagReader rd;
        bool ok = false;
        if (ExchangeService(&w, kGroup, kTypeDesc, &rd, &ok) != PLCCOM_OK) {
            failed = true;
            break;
        }
        if (!ok)
            break; // not usable: the result stays 0
        // Reset for each reply: a reply without tag 61 leaves it at 0 and so ends the loop.
        RTS_UI32 next = 0;
        RTS_SIZE membersBefore = desc != nullptr ? desc->members.size() : 0;
        // The member that the following tags 31 and 66 belong to. It is set anew after every
        // push_back, because growth of the vector moves the members, and starts at null for each
        // reply.
        V3TypeMember* last = nullptr;
        RTS_UI32 id = 0, len = 0;
        RTS_UI8* p = nullptr;
        bool complex = false;
        int step;
        while ((step = NextTag(&rd, &id, &p, &len, &complex)) == 1) {
            if (!complex) {
                if (id == 55 && len >= 2)
                    code = TagU16(p);
                continue;
            }
            // Only complex tag 180 holds the description; others are stepped over whole so that
            // their inner tags are not taken for plain ones.
            if (id != 180) {
                SkipTag(&rd);
                continue;
            }
            ForEachDataTag(&rd, [&](RTS_UI32 tid, const RTS_UI8* d, RTS_UI32 l) {
                if (tid == 53 && l >= 4) {
                    // continuation replies repeat the class; they fill the same description
                    if (desc == nullptr) {
                        desc = new (std::nothrow) V3TypeDesc();
                        if (desc == nullptr)
                            return false;
                        desc->usTypeClass = (RTS_UI16)TagU32(d);
                        s.cache[ulTypeNode] = desc;
                    }
                } else if (tid == 54 && l >= 8 && desc != nullptr && membersBefore == 0 && continuation == 0) {
                    // Sizes, dimensions and member count are taken from the first reply only. A
                    // continuation that repeats tag 54 must not change the member count against
                    // which the collected members are checked.
                    desc->ulSize = TagU32(d);
                    desc->ulSize2 = TagU32(d + 4);
                    // The array form needs 38 bytes: two sizes at 0 and 4, the element node at 8,
                    // the number of dimensions at 12 and six bounds from 14 to 38.
                    if (desc->usTypeClass == PLCCOM3_CLASS_ARRAY && l >= 4 + 4 + 4 + 2 + 24) {
                        desc->ulElementNode = TagU32(d + 8);
                        desc->usDims = TagU16(d + 12);
                        for (int k = 0; k < 6; ++k)
                            desc->bounds[k] = (RTS_I32)TagU32(d + 14 + 4 * k); // unaligned: read by copy
                    } else if (desc->usTypeClass == PLCCOM3_CLASS_STRUCT && l >= 12) {
                        // A negative count becomes 0, so that no member is accepted. The count
                        // also limits the members collected, and tag 54 has to come before the
                        // member tags for them to be taken at all.
                        desc->lMemberCount = (RTS_I32)TagU32(d + 8);
                        if (desc->lMemberCount < 0)
                            desc->lMemberCount = 0;
                    }
                } else if (tid == 49 && desc != nullptr &&
                           (RTS_I64)desc->members.size() < (RTS_I64)desc->lMemberCount) {
                    LeafFields f{};
                    // The position within the whole reply is passed along because the padding
                    // after the name is counted from there, not from the start of the tag.
                    if (!ReadLeaf(d, l, (RTS_UI32)(d - rd.pContent), [this](const RTS_UI8* q) { return TagU16(q); },
                                  [this](const RTS_UI8* q) { return TagU32(q); }, &f))
                        return true;
                    char* name = PlcStrNDup(f.pszName, f.ulNameLen);
                    // Stopping here leaves a structure with fewer members than announced, and the
                    // comparison after the loop then drops it.
                    if (name == nullptr)
                        return false;
                    desc->members.push_back(V3TypeMember{f.ulClass, (RTS_UI16)f.ulAccess, f.ulSize, f.ulInterface,
                                                         f.ulNode, 0, 0, name});
                    last = &desc->members.back();
                } else if (tid == 31 && l >= 4 && last != nullptr) {
                    // An area without a following tag 66 means offset 0. Tag 66 has to come after
                    // tag 31, since this line resets the offset.
                    last->ulArea = TagU32(d);
                    last->ulOffset = 0;
                } else if (tid == 66 && l >= 4 && last != nullptr) {
                    last->ulOffset = TagU32(d);
                } else if (tid == 61 && l >= 4) {
                    next = TagU32(d);
                }
                return true;
            });
        }
        // A reply code or a missing continuation ends the collection; whether the members are
        // complete is decided below.
        if (code != 0 || next == 0)
            break;
        // A continuation must move forward and bring members, else the controller would keep us here.
        if (next <= continuation || desc == nullptr || desc->members.size() == membersBefore) {
            noProgress = true;
            break;
        }
        // For example, a first reply with 40 members and tag 61 = 40 leads to a second request
        // with 40 in tag 50; a second reply that names 40 again would have been refused above.
        continuation = next;
    }
    if (noProgress) {
        Log(LOG_ERROR, 0, "CPLCComBase3:GetTypeDesc(): continuation %u makes no progress, type node %u dropped",
            (unsigned)continuation, (unsigned)ulTypeNode);
        // LoadSymbols reads this flag after each expansion and stops the load. Only the start of a
        // new load clears it.
        s.bNoProgress = true;
        drop();
        return 1;
    }
    // A structure is kept only when complete. With 12 members announced and 10 received it is
    // dropped, because a missing member would silently be missing from the expansion and from name
    // lookups.
    if (desc != nullptr && desc->usTypeClass == PLCCOM3_CLASS_STRUCT &&
        (RTS_I64)desc->members.size() != (RTS_I64)desc->lMemberCount) {
        Log(LOG_ERROR, 0, "CPLCComBase3:GetTypeDesc(): struct elements are missing: Expected:%d, Read:%d",
            (int)desc->lMemberCount, (int)desc->members.size());
        drop();
        return 1;
    }
    if (failed) {
        drop();
        return 1;
    }
    *ppDesc = desc;
    return code;
}

// Sets the type code and the type text of a symbol. The text is borrowed: it is a literal or lies
// in the store's pool until DeleteSymbols, so callers never free it. For an array it may fetch two
// descriptions per level and calls itself for the element type.
void CPLCComBase3::DescribeType(RTS_UI32 ulTypeClass, RTS_UI32 ulSize, RTS_UI32 ulInterface, RTS_UI32 ulNode,
                                RTS_UI32* pulCode, char** ppszType, RTS_UI32 ulDepth)
{
    // an array of arrays is described level by level, up to the nesting cap:
    // an element type that is the array itself ends there as "ARRAY"
    if (ulTypeClass == PLCCOM3_CLASS_ARRAY) {
        V3TypeDesc* a = nullptr;
        V3TypeDesc* e = nullptr;
        if (ulDepth >= PLCCOM3_SYMBOL_DEPTH_MAX || GetTypeDesc(ulInterface, ulNode, &a) != PLCCOM_OK || a == nullptr ||
            a->usDims < 1 || a->usDims > 3 || GetTypeDesc(ulInterface, a->ulElementNode, &e) != PLCCOM_OK ||
            e == nullptr) {
            *pulCode = TYPE_CLASS_FLAG_ARRAY | TYPE_CLASS_OTHER;
            *ppszType = const_cast<char*>("ARRAY");
            return;
        }
        // An array type's text is built once and then shared by all symbols of that type; the code
        // is kept beside it because it depends on the element type too.
        if (a->pszText != nullptr) {
            *pulCode = a->ulCode;
            *ppszType = const_cast<char*>(a->pszText);
            return;
        }
        RTS_UI32 elemCode = 0;
        char* elemName = nullptr;
        // The element is described first, as its name becomes the end of this text. An array 1..3
        // of an array 0..1 of INT gives "ARRAY [1..3] OF ARRAY [0..1] OF INT".
        DescribeType(e->usTypeClass, e->ulSize, ulInterface, a->ulElementNode, &elemCode, &elemName, ulDepth + 1);
        // snprintf cuts a longer text at 511 characters, which deep nesting of arrays can reach.
        char text[512];
        const RTS_I32* b = a->bounds;
        if (a->usDims == 1)
            std::snprintf(text, sizeof(text), "ARRAY [%d..%d] OF %s", (int)b[0], (int)b[1], elemName);
        else if (a->usDims == 2)
            std::snprintf(text, sizeof(text), "ARRAY [%d..%d, %d..%d] OF %s", (int)b[0], (int)b[1], (int)b[2],
                          (int)b[3], elemName);
        else
            std::snprintf(text, sizeof(text), "ARRAY [%d..%d, %d..%d, %d..%d] OF %s", (int)b[0], (int)b[1],
                          (int)b[2], (int)b[3], (int)b[4], (int)b[5], elemName);
        *pulCode = elemCode | TYPE_CLASS_FLAG_ARRAY;
        V3SymbolStore* s = SymbolStore();
        const char* stored = nullptr;
        if (s != nullptr) {
            // The pool is opened here when no load has done so. LoadSymbols looks at the same flag
            // and clears the store first, so an open pool is never initialised over.
            if (!s->bPool) {
                StringPoolInit(&s->pool, 1, kStringPoolFirst, kStringPoolMax);
                s->bPool = true;
            }
            stored = StringPoolAdd(&s->pool, text);
        }
        // Only a stored text is remembered. After a failed store the symbol shows "NO MEMORY", and
        // the next call for this type tries again.
        if (stored != nullptr) {
            a->pszText = stored;
            a->ulCode = *pulCode;
        }
        *ppszType = const_cast<char*>(stored != nullptr ? stored : "NO MEMORY");
        return;
    }
    *ppszType = const_cast<char*>(BaseTypeName(ulTypeClass, ulSize, pulCode));
}

// ---- expansion ------------------------------------------------------------------------------

// Emits the elements of an array or the members of a structure as new
// records: 1 when it emitted, 0 when the record stays unexpanded, -1 without memory.
template <typename Emit>
RTS_I32 CPLCComBase3::ExpandRecord(const V3Symbol& r, bool bHonourDontExpand, RTS_UI64 ulTotal, Emit emit)
{
    // Works on one level only: what it emits may be an array or structure again, and the caller
    // decides whether to queue it. The record's name is the prefix of each new name, so the record
    // must stay alive and unchanged while emit runs. The store must exist already.
    V3SymbolStore& s = *m_pSymbolStore;
    const RTS_UI32 nameLen = (RTS_UI32)std::strlen(r.pszName);
    // one line per load: a hostile tree may hold any number of such arrays
    auto capReached = [&](const char* what, RTS_UI64 n) {
        if (!s.bCapLogged)
            Log(LOG_WARNING, 0, "CPLCComBase3: %s stays unexpanded: %llu records exceed the %s cap", r.pszName,
                (unsigned long long)n, what);
        s.bCapLogged = true;
        return (RTS_I32)0;
    };
    V3TypeDesc* d = nullptr;
    if (r.ulTypeClass == PLCCOM3_CLASS_ARRAY) {
        V3TypeDesc* e = nullptr;
        if (GetTypeDesc(r.ulInterface, r.ulNode, &d) != PLCCOM_OK || d == nullptr ||
            GetTypeDesc(r.ulInterface, d->ulElementNode, &e) != PLCCOM_OK || e == nullptr)
            return 0;
        const bool structElem = e->usTypeClass == PLCCOM3_CLASS_STRUCT;
        // LoadSymbols honours the two settings, ExpandSymbol does not: that is how a symbol left
        // closed by the load can be opened later on request. Which setting counts depends on the
        // element being a structure or not.
        if (bHonourDontExpand &&
            (structElem ? m_bDontExpandComplexTypeArrays != 0 : m_bDontExpandSimpleTypeArrays != 0))
            return 0;
        const RTS_UI32 dims = d->usDims >= 1 && d->usDims <= 3 ? d->usDims : 0;
        if (dims == 0)
            return 0;
        // Unused dimensions keep the bounds 0..0 and so run exactly once in the three nested loops
        // below, whatever the number of dimensions.
        RTS_I64 lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        RTS_UI64 count = 1;
        for (RTS_UI32 k = 0; k < dims; ++k) {
            lo[k] = d->bounds[2 * k];
            hi[k] = d->bounds[2 * k + 1];
            if (lo[k] > hi[k]) {
                Log(LOG_WARNING, 0, "CPLCComBase3: %s stays unexpanded: lower bound %ld above upper bound %ld",
                    r.pszName, (long)lo[k], (long)hi[k]);
                return 0;
            }
            // Both bounds count, so [1..3, 0..1] gives 3 * 2 = 6. The cap is tested after each
            // factor, which keeps the product small before the next multiplication.
            count *= (RTS_UI64)(hi[k] - lo[k] + 1); // at most 2^32 per dimension, 2^96 never reached: checked below
            if (count > m_ulMaxArrayElements)
                return capReached("per-array", count);
        }
        // Tested before the first element is emitted, so a cap leaves the array wholly unexpanded
        // instead of cut off in the middle.
        if (ulTotal + count > m_ulMaxSymbolRecords)
            return capReached("total", ulTotal + count);
        // This value is both the size given to each element record and the distance between
        // neighbouring elements. Structure elements take the second size of their description when
        // addresses are resolved on the client.
        const RTS_UI32 elemSize = m_bClientAddressResolution != 0 && structElem ? e->ulSize2 : e->ulSize;
        // Starting from a copy gives the elements the array's access, area, flags and interface;
        // only class, node, size and, with client address resolution, offset are replaced.
        V3Symbol proto = r;
        proto.ulTypeClass = e->usTypeClass;
        proto.ulNode = d->ulElementNode;
        proto.ulSize = elemSize;
        RTS_UI32 offset = r.ulOffset;
        char suffix[3 * 24 + 4];
        // The last index runs fastest, and the offset advances in that order. For [1..2, 0..1]
        // with elements of 4 bytes, [1,0] lies at 0, [1,1] at 4, [2,0] at 8 and [2,1] at 12 from
        // the array's start.
        for (RTS_I64 i = lo[0]; i <= hi[0]; ++i)
            for (RTS_I64 j = lo[1]; j <= hi[1]; ++j)
                for (RTS_I64 k = lo[2]; k <= hi[2]; ++k) {
                    int n = dims == 1   ? std::snprintf(suffix, sizeof(suffix), "[%ld]", (long)i)
                            : dims == 2 ? std::snprintf(suffix, sizeof(suffix), "[%ld,%ld]", (long)i, (long)j)
                                        : std::snprintf(suffix, sizeof(suffix), "[%ld,%ld,%ld]", (long)i, (long)j,
                                                        (long)k);
                    if (m_bClientAddressResolution != 0)
                        proto.ulOffset = offset;
                    offset += elemSize;
                    // The caller's failure ends the expansion at once. Records emitted before it
                    // remain with the caller, which has to release them.
                    if (!emit(proto, r.pszName, nameLen, false, suffix, (RTS_UI32)n))
                        return -1;
                }
        return 1;
    }
    if (r.ulTypeClass == PLCCOM3_CLASS_STRUCT) {
        // The class in the description is checked as well as the one in the record, as only a
        // description read as a structure has its members filled.
        if (GetTypeDesc(r.ulInterface, r.ulNode, &d) != PLCCOM_OK || d == nullptr ||
            d->usTypeClass != PLCCOM3_CLASS_STRUCT)
            return 0;
        if (ulTotal + d->members.size() > m_ulMaxSymbolRecords)
            return capReached("total", ulTotal + d->members.size());
        for (const V3TypeMember& m : d->members) {
            V3Symbol rec = r;
            rec.ulTypeClass = m.ulTypeClass;
            rec.usAccess = m.usAccess;
            rec.ulSize = m.ulSize;
            rec.ulInterface = m.ulInterface;
            rec.ulNode = m.ulNode;
            if (m_bClientAddressResolution != 0) {
                rec.ulArea = r.ulArea;
                // Member offsets count from the start of their structure: a member at 8 in a
                // structure at 100 gets 108. The sum is carried on when that member is itself
                // expanded.
                rec.ulOffset = m.ulOffset + r.ulOffset;
            }
            if (!emit(rec, r.pszName, nameLen, true, m.pszName, (RTS_UI32)std::strlen(m.pszName)))
                return -1;
        }
        return 1;
    }
    return 0;
}

namespace {

// A record of ExpandSymbol's work: its name is a separate text that the list takes.
V3Symbol* NewLooseRecord(const V3Symbol& from, const char* pszPrefix, RTS_UI32 ulPrefix, bool bDot,
                         const char* pszSuffix, RTS_UI32 ulSuffix)
{
    // Uses the same length rule as NewRecord, but the name is a separate allocation: CSymbolList
    // keeps the name for as long as it lives, while the record is freed as soon as it has been
    // expanded.
    RTS_SIZE len = (RTS_SIZE)ulPrefix + (bDot ? 1 : 0) + ulSuffix;
    if (len > kNameMax)
        return nullptr;
    auto* r = static_cast<V3Symbol*>(PlcMemAlloc(sizeof(V3Symbol)));
    auto* name = static_cast<char*>(PlcMemAlloc(len + 1));
    // One of the two allocations may have succeeded, so both pointers are given back.
    if (r == nullptr || name == nullptr) {
        PlcMemFree(r);
        PlcMemFree(name);
        return nullptr;
    }
    *r = from;
    r->pAddress = nullptr;
    r->pszName = name;
    std::memcpy(name, pszPrefix, ulPrefix);
    if (bDot)
        name[ulPrefix] = '.';
    std::memcpy(name + ulPrefix + (bDot ? 1 : 0), pszSuffix, ulSuffix);
    name[len] = '\0';
    return r;
}

// The classes whose records ExpandRecord can open further; for any other class it returns 0.
bool Composite(RTS_UI32 cls) { return cls == PLCCOM3_CLASS_ARRAY || cls == PLCCOM3_CLASS_STRUCT; }

// The type nodes on the path from a top record to the one being expanded.
struct PathNode {
    // Entries link to their parent by index, so many records share one chain of ancestors, and the
    // vector may grow without breaking the links.
    RTS_UI32 ulNode;
    // Index of the enclosing type's entry in the same vector, or -1 for a top record.
    RTS_I32 lParent;
};
struct Pending {
    // In LoadSymbols the table owns this record. In ExpandSymbol the work list owns it, except for
    // the record it starts with, which also belongs to the table.
    V3Symbol* pRecord;
    RTS_UI32 ulDepth;
    // Entry of the type that produced this record, or -1. The record's own node is added only when
    // its turn comes.
    RTS_I32 lPath;
};

// Tells whether a type already encloses the one to be opened. Only ancestors count: two members of
// the same type side by side are both expanded, while a type that contains itself ends at its
// second appearance on the path.
bool OnPath(const std::vector<PathNode>& paths, RTS_I32 at, RTS_UI32 node)
{
    for (; at >= 0; at = paths[(RTS_SIZE)at].lParent)
        if (paths[(RTS_SIZE)at].ulNode == node)
            return true;
    return false;
}

struct BrowseEntry {
    // Owned by the entry. The name is freed after the node has been handled, or passes on to the
    // entry pushed for the rest of its children.
    char* pszName;
    RTS_UI32 ulLen; // without the zero
    RTS_UI32 ulRootId;
    // Sent in tag 50, so that a repeated request continues behind the children already received
    // instead of bringing them again.
    RTS_UI32 ulStart; // children already received
};

} // namespace

// ---- root browse and load -------------------------------------------------------------------

RTS_I32 CPLCComBase3::BrowseRoots(V3SymbolStore& s, RTS_UI16* pusResult)
{
    // Collects the root nodes, their identities and the project identity. Returns PLCCOM_FAILED
    // when the exchange or memory fails, 1 when the controller gives no usable answer or no tags,
    // and PLCCOM_OK otherwise. A reply code is only passed out, for LoadSymbols to judge.
    BTagWriter w;
    if (BeginService(&w, kGroup, kRootBrowse) != PLCCOM_OK)
        return PLCCOM_FAILED;
    if (m_pszDeviceNameInProject != nullptr && m_pszDeviceNameInProject[0] != '\0')
        BTagWriteSingleTag(&w, 60, BTAG_ALIGN_2, 1, m_pszDeviceNameInProject,
                           (RTS_UI32)std::strlen(m_pszDeviceNameInProject) + 1);
    BTagReader rd;
    bool ok = false;
    if (ExchangeService(&w, kGroup, kRootBrowse, &rd, &ok) != PLCCOM_OK)
        return PLCCOM_FAILED;
    if (!ok)
        return 1;
    RTS_UI32 tags = 0;
    bool noMemory = false;
    ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
        ++tags;
        if (id == 20 && len >= 2) {
            *pusResult = TagU16(p);
        } else if (id == 48 && len >= 2) {
            RTS_UI32 l = TagU16(p);
            // The length comes from the reply and may claim more than the tag holds; the 2 bytes
            // of the length itself do not count.
            if (l > len - 2)
                l = len - 2; // bounded by the tag
            char* name = PlcStrNDup(reinterpret_cast<const char*>(p + 2), l);
            if (name == nullptr) {
                noMemory = true;
                return false;
            }
            s.roots.push_back(V3RootNode{name, PLCCOM3_NO_NODE});
        } else if (id == 56 && len >= 20) {
            V3AppIdentity a{};
            a.ulNodeId = TagU32(p);
            std::memcpy(a.identity, p + 4, 16);
            // Identities are matched to roots by order of arrival: with two roots and one identity
            // so far, this one belongs to the second root. The comparison also proves that a root
            // exists, so back() is not called on an empty vector.
            if (s.identities.size() < s.roots.size())
                s.roots.back().ulNodeId = a.ulNodeId;
            s.identities.push_back(a);
        } else if (id == 58 && len >= 4) {
            // CheckProjectIds later compares the controller's answer with this value. It is set
            // here, during a load, and survives DeleteSymbols.
            m_ulProjectIdentity = TagU32(p);
        }
        return true;
    });
    if (noMemory)
        return PLCCOM_FAILED;
    return tags == 0 ? 1 : PLCCOM_OK;
}

RTS_I32 CPLCComBase3::LoadSymbols()
{
    // Works in three stages: the roots, then a walk down the node tree that stores the leaves,
    // then the opening of arrays and structures. After the stages the table is sorted, and only
    // then do lookups work on it.
    Log(LOG_COM, 0, "CPLCComBase3: ->LoadSymbols()");
    V3SymbolStore* ps = SymbolStore();
    if (ps == nullptr) {
        Log(LOG_ERROR, 0, "CPLCComBase3: No memory for MemAllocaters");
        Log(LOG_COM, 0, "CPLCComBase3: <-LoadSymbols() (Result = %ld)", (long)PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    // a new load replaces what an earlier one left, never adds to it
    if (ps->bLoaded || !ps->table.empty() || !ps->roots.empty() || !ps->cache.empty() || ps->bPool)
        DeleteSymbols();
    V3SymbolStore& s = *ps;
    StringPoolInit(&s.pool, 1, kStringPoolFirst, kStringPoolMax);
    s.bPool = true;
    s.bCapLogged = false;
    s.bNoProgress = false;
    s.sort = V3SymbolSortStats{};
    // Set before the first request, so that a load that fails halfway is still recognised and
    // cleared by the next one.
    s.bLoaded = true;

    RTS_UI16 rootCode = 0;
    RTS_I32 r = BrowseRoots(s, &rootCode);
    if (r == PLCCOM_FAILED) {
        Log(LOG_ERROR, 0, "CPLCComBase3: No symbols available on PLC (browse failed)");
        Log(LOG_COM, 0, "CPLCComBase3: <-LoadSymbols() (Result = %ld)", 1L);
        return PLCCOM_FAILED;
    }
    // Returns with lCount still 0, so the next GetSymbols tries to load again.
    if (r != PLCCOM_OK || s.roots.empty()) {
        Log(LOG_ERROR, 0, "CPLCComBase3: No symbols available on PLC");
        Log(LOG_COM, 0, "CPLCComBase3: <-LoadSymbols() (Result = %ld)", (long)rootCode);
        return PLCCOM_FAILED;
    }
    Log(LOG_COM, 0, "CPLCComBase3: LoadSymbols() %ld RootNodes found", (long)s.roots.size());

    bool failed = false;
    const char* why = nullptr;
    if (m_bDontLoadSymbolsFromPlc == 0) {
        // Leaves of array or structure type wait here until the walk over the nodes is finished.
        std::vector<Pending> expand;
        std::vector<BrowseEntry> stack;
        // Counts nodes as well as leaves against the total cap, so that a tree made of nodes alone
        // cannot go on without end either.
        RTS_UI64 children = 0;
        for (const V3RootNode& n : s.roots) {
            char* name = PlcStrDup(n.pszName);
            if (name == nullptr) {
                failed = true;
                break;
            }
            stack.push_back(BrowseEntry{name, (RTS_UI32)std::strlen(name), n.ulNodeId, 0});
        }
        while (!stack.empty() && why == nullptr) {
            // A copy rather than a reference: the callback below pushes children onto the same
            // stack, which may move its entries.
            BrowseEntry e = stack.back();
            stack.pop_back();
            BTagWriter w;
            BTagReader rd;
            bool ok = false;
            RTS_I32 x = BeginService(&w, kGroup, kNodeBrowse);
            if (x == PLCCOM_OK) {
                // Mode 3 is asked for with client address resolution, mode 2 without; the other
                // tags of the request are the same.
                RTS_UI32 mode = Swap32(m_bClientAddressResolution != 0 ? 3u : 2u), root = Swap32(e.ulRootId),
                         start = Swap32(e.ulStart);
                BTagWriteSingleTag(&w, 64, BTAG_ALIGN_0, 0, &mode, 4);
                BTagWriteSingleTag(&w, 57, BTAG_ALIGN_0, 0, &root, 4);
                BTagWriteSingleTag(&w, 50, BTAG_ALIGN_0, 0, &start, 4);
                BTagWriterStartTag(&w, 48, BTAG_ALIGN_2, 0);
                // The length on the wire counts the closing zero. A joined child name is held to
                // kNameMax, so its length plus one is at most 0xFFFF and still fits 16 bits.
                RTS_UI16 nameLen = Swap16((RTS_UI16)(e.ulLen + 1));
                BTagWriterAppendBlob(&w, &nameLen, 2);
                BTagWriterAppendBlob(&w, e.pszName, e.ulLen + 1);
                BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_0);
                BTagWriterEndTag(&w, 48);
                x = ExchangeService(&w, kGroup, kNodeBrowse, &rd, &ok);
            }
            // A failed exchange loses this node only. The walk goes on with the others, but the
            // flag makes the whole load report failure at the end.
            if (x != PLCCOM_OK) {
                failed = true;
                PlcMemFree(e.pszName);
                continue;
            }
            // A node that the controller answers without success is passed over with all that lies
            // below it, and this does not count as a failure.
            if (!ok) {
                PlcMemFree(e.pszName);
                continue;
            }
            RTS_UI16 code = 0;
            RTS_UI32 got = 0;
            // The leaf that the following tags 31 and 68 describe.
            V3Symbol* last = nullptr;
            ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
                if (id == 20 && len >= 2) {
                    code = TagU16(p);
                } else if (id == 48 && len >= 2) {
                    RTS_UI32 l = TagU16(p);
                    if (l > len - 2)
                        l = len - 2;
                    const char* child = reinterpret_cast<const char*>(p + 2);
                    const void* z = std::memchr(child, 0, l);
                    RTS_UI32 cl = z != nullptr ? (RTS_UI32)(static_cast<const char*>(z) - child) : l;
                    // The child's full path is the parent's, a dot and its own name: "App" and
                    // "GVL" give 3 + 1 + 3 = 7 characters in 8 bytes.
                    RTS_SIZE full = (RTS_SIZE)e.ulLen + 1 + cl;
                    char* name = full <= kNameMax ? static_cast<char*>(PlcMemAlloc(full + 1)) : nullptr;
                    if (name == nullptr) {
                        why = "a node name too long or no memory";
                        return false;
                    }
                    std::memcpy(name, e.pszName, e.ulLen);
                    name[e.ulLen] = '.';
                    std::memcpy(name + e.ulLen + 1, child, cl);
                    name[full] = '\0';
                    stack.push_back(BrowseEntry{name, (RTS_UI32)full, e.ulRootId, 0});
                    ++got;
                    // Tags 31 and 68 that follow a node must not change the leaf received before
                    // it.
                    last = nullptr;
                } else if (id == 49) {
                    LeafFields f{};
                    if (!ReadLeaf(p, len, (RTS_UI32)(p - rd.pContent), [this](const RTS_UI8* q) { return TagU16(q); },
                                  [this](const RTS_UI8* q) { return TagU32(q); }, &f))
                        return true; // a leaf whose name does not fit its tag is skipped
                    V3Symbol proto{f.ulClass, (RTS_UI16)f.ulAccess, f.ulSize, f.ulInterface, f.ulNode, 0, 0, 0,
                                   nullptr, nullptr};
                    V3Symbol* rec = NewRecord(proto, e.pszName, e.ulLen, true, f.pszName, f.ulNameLen);
                    if (rec == nullptr) {
                        why = "a symbol name too long or no memory";
                        return false;
                    }
                    s.table.push_back(rec);
                    // The record stays in the table even when it is opened later, so an array can
                    // be found by its own name as well as by its elements'.
                    if (Composite(rec->ulTypeClass))
                        expand.push_back(Pending{rec, 0, -1});
                    last = rec;
                    ++got;
                } else if (id == 31 && len >= 4 && last != nullptr) {
                    // A leaf that came from the browse starts its area at offset 0; the offsets of
                    // elements and members build on it in ExpandRecord.
                    last->ulArea = TagU32(p);
                    last->ulOffset = 0;
                } else if (id == 68 && len >= 4 && last != nullptr) {
                    // GetSymbolAddress tests bit 0 of these flags. Elements and members inherit
                    // them, since their records begin as copies of this one.
                    last->ulFlags = TagU32(p);
                }
                return true;
            });
            children += got;
            if (why == nullptr && children > m_ulMaxSymbolRecords)
                why = "more nodes and leaves than the total cap";
            // With a start of 0 and 50 children received, the node goes back on the stack with
            // start 50. Its new entry is the next one taken, as the stack works from its end.
            if (why == nullptr && code == kMore) {
                // the same node again from the children reached; a reply that brought none would repeat forever
                if (got == 0)
                    why = "a continuation without children";
                else
                    stack.push_back(BrowseEntry{e.pszName, e.ulLen, e.ulRootId, e.ulStart + got});
                if (why == nullptr)
                    continue; // the name lives on in the pushed entry
            }
            PlcMemFree(e.pszName);
        }
        // Entries are left only when the walk was stopped; each still owns its name.
        for (BrowseEntry& e : stack)
            PlcMemFree(e.pszName);
        stack.clear();

        // Expansion of arrays and structures.
        std::vector<PathNode> paths;
        bool loggedPath = false;
        while (!expand.empty() && why == nullptr) {
            // A copy again, as the callback below pushes to the same vector. The record itself is
            // reached by pointer and does not move when the table grows.
            Pending pd = expand.back();
            expand.pop_back();
            const V3Symbol& rec = *pd.pRecord;
            // Two limits are needed: the path test ends a type that contains itself, the depth cap
            // a chain of ever different types.
            if (pd.ulDepth >= PLCCOM3_SYMBOL_DEPTH_MAX || OnPath(paths, pd.lPath, rec.ulNode)) {
                if (!loggedPath)
                    Log(LOG_WARNING, 0, "CPLCComBase3: %s stays unexpanded: its type %u nests in itself or too deep",
                        rec.pszName, (unsigned)rec.ulNode);
                loggedPath = true;
                // The record stays in the table unexpanded and the load goes on; only the first
                // such case is logged.
                continue;
            }
            // The entry must exist before the expansion, because the children queued by the
            // callback refer to it by index.
            paths.push_back(PathNode{rec.ulNode, pd.lPath});
            const RTS_I32 at = (RTS_I32)paths.size() - 1;
            RTS_I32 x = ExpandRecord(rec, true, s.table.size(),
                                     [&](const V3Symbol& proto, const char* pre, RTS_UI32 preLen, bool dot,
                                         const char* suf, RTS_UI32 sufLen) {
                                         V3Symbol* n = NewRecord(proto, pre, preLen, dot, suf, sufLen);
                                         if (n == nullptr)
                                             return false;
                                         s.table.push_back(n);
                                         if (Composite(n->ulTypeClass))
                                             expand.push_back(Pending{n, pd.ulDepth + 1, at});
                                         return true;
                                     });
            if (x < 0)
                why = "a symbol name too long or no memory";
            if (s.bNoProgress)
                why = "a type description without progress";
        }
    }
    // Sorted even when the load was stopped, because FindRecord searches the table by halves and
    // may be called on what was stored.
    SortRecords(s.table, &s.sort);
    s.lCount = (RTS_I32)s.table.size();
    if (why != nullptr) {
        Log(LOG_ERROR, 0, "CPLCComBase3: LoadSymbols() stopped: %s", why);
        Log(LOG_COM, 0, "CPLCComBase3: <-LoadSymbols() (Result = %ld)", (long)PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    if (rootCode != 0 || failed) {
        Log(LOG_ERROR, 0, "CPLCComBase3: No symbols available on PLC (browse failed)");
        Log(LOG_COM, 0, "CPLCComBase3: <-LoadSymbols() (Result = %ld)", failed ? 1L : (long)rootCode);
        return PLCCOM_FAILED;
    }
    if (m_bDontLoadSymbolsFromPlc != 0) {
        // The roots and the project identity have been read all the same. The value -1 tells
        // GetSymbols that this is an intended state and no reason to load again.
        s.lCount = -1;
        Log(LOG_COM, 0, "CPLCComBase3: <-LoadSymbols() No Symbols loaded, because DontLoadSymbolsFromPlc is set");
        return PLCCOM_OK;
    }
    Log(LOG_COM, 0, "CPLCComBase3: <-LoadSymbols() %ld LeafNodes found", (long)s.lCount);
    return PLCCOM_OK;
}

// ---- the description list and lookups -------------------------------------------------------

RTS_I32 CPLCComBase3::GetSymbols(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, RTS_UINTPTR)
{
    // Hands out the description list, loading the symbols first when none are there. The list
    // belongs to the store and is valid until DeleteSymbols. ppSymbols may be null when only the
    // count is wanted.
    Log(LOG_COM, 0, "CPLCComBase3: ->GetSymbols() ppSymbolList = 0x%p, pulNumOfSymbols = 0x%p", (void*)ppSymbols,
        (void*)pulCount);
    if (pulCount == nullptr) {
        Log(LOG_COM, 0, "CPLCComBase3: <-GetSymbols() Invalid Parameters, pulNumOfSymbols = 0x%p", (void*)pulCount);
        return PLCCOM_FAILED;
    }
    V3SymbolStore* s = SymbolStore();
    // The result of the load is read from lCount afterwards, not from its return value: 0 means
    // nothing was stored, -1 that loading is switched off.
    if (s != nullptr && s->lCount == 0)
        LoadSymbols();
    if (s != nullptr && s->lCount == -1) {
        if (ppSymbols != nullptr)
            *ppSymbols = nullptr;
        *pulCount = 0xFFFFFFFFu;
        Log(LOG_COM, 0, "CPLCComBase3: <-GetSymbols() No Symbols loaded, because DontLoadSymbolsFromPlc is set");
        return PLCCOM_OK;
    }
    if (s == nullptr || s->lCount <= 0) {
        if (ppSymbols != nullptr)
            *ppSymbols = nullptr;
        *pulCount = 0;
        Log(LOG_COM, 0, "CPLCComBase3: <-GetSymbols() No symbols");
        return PLCCOM_NO_SYMBOLS;
    }
    // Built once and handed out again on later calls. The index of a description equals that of
    // its table record, which is what GetSymbolAddress counts on.
    if (s->pDescs == nullptr) {
        const RTS_SIZE n = s->table.size();
        auto* d = static_cast<PlcSymbolDesc*>(PlcMemAlloc(n * sizeof(PlcSymbolDesc)));
        if (d == nullptr) {
            *pulCount = 0;
            Log(LOG_COM, 0, "CPLCComBase3: <-GetSymbols() No symbols");
            return PLCCOM_NO_SYMBOLS;
        }
        for (RTS_SIZE i = 0; i < n; ++i) {
            const V3Symbol& r = *s->table[i];
            DescInit(&d[i]);
            // Borrowed from the record, not copied.
            d[i].pszName = r.pszName;
            DescribeType(r.ulTypeClass, r.ulSize, r.ulInterface, r.ulNode, &d[i].ulTypeClass, &d[i].pszType);
            d[i].ulSize = r.ulSize;
            d[i].szAccess[0] = AccessLetter(r.usAccess);
        }
        s->pDescs = d;
        s->ulDescs = (RTS_UI32)n;
    }
    if (ppSymbols != nullptr)
        *ppSymbols = s->pDescs;
    *pulCount = s->ulDescs;
    Log(LOG_COM, 0, "CPLCComBase3: <-GetSymbols() %ld Symbols available", (long)s->ulDescs);
    return PLCCOM_OK;
}

// Finds the record of a name or, with bShorten, the longest leading part of it that has a record.
// ppszRest must not be null; it receives the part of the caller's own text that was not matched,
// an empty text for a full match. Never starts a load, so without a table it finds nothing.
V3Symbol* CPLCComBase3::FindRecord(const char* pszName, bool bShorten, const char** ppszRest)
{
    *ppszRest = nullptr;
    V3SymbolStore* s = m_pSymbolStore;
    if (s == nullptr || s->table.empty() || pszName == nullptr)
        return nullptr;
    RTS_SIZE at = LowerBound(s->table, pszName);
    if (at < s->table.size() && CMUtlStrICmp(s->table[at]->pszName, pszName) == 0) {
        *ppszRest = pszName + std::strlen(pszName);
        return s->table[at];
    }
    if (!bShorten)
        return nullptr;
    // Cuts at the last "." or "[" until a record fits. For "App.GVL.a[3].x" with only "App.GVL.a"
    // in the table it tries "App.GVL.a[3]", then "App.GVL.a", and the rest is "[3].x".
    std::string prefix(pszName);
    // a record is at most the depth cap of parts deep, three brackets each
    for (RTS_UI32 tries = 0; tries < 4 * PLCCOM3_SYMBOL_DEPTH_MAX; ++tries) {
        RTS_SIZE cut = prefix.find_last_of(".[");
        if (cut == std::string::npos || cut == 0)
            return nullptr;
        prefix.resize(cut);
        // A table name holds at least a root, a dot and a leaf, so a part without a dot cannot be
        // a record and the search can end.
        if (prefix.find('.') == std::string::npos)
            return nullptr;
        at = LowerBound(s->table, prefix.c_str());
        if (at < s->table.size() && CMUtlStrICmp(s->table[at]->pszName, prefix.c_str()) == 0) {
            *ppszRest = pszName + cut;
            return s->table[at];
        }
    }
    return nullptr;
}

RTS_I32 CPLCComBase3::GetSymbol(const char* pszName, PlcSymbolDesc* pSymbol)
{
    // Describes one symbol by name. A name in the table is answered from its record; with arrays
    // left unexpanded by the settings, the rest of the name is followed through the type
    // descriptions, which may be fetched from the controller on the way.
    if (pSymbol == nullptr)
        return PLCCOM_NOT_SUPPORTED;
    DescInit(pSymbol);
    // With neither setting on, the load opens arrays itself, so only an exact match is looked for.
    const bool shorten = m_bDontExpandSimpleTypeArrays != 0 || m_bDontExpandComplexTypeArrays != 0;
    const char* rest = nullptr;
    V3Symbol* rec = FindRecord(pszName, shorten, &rest);
    if (rec == nullptr)
        return PLCCOM_NOT_SUPPORTED;
    if (*rest == '\0') {
        pSymbol->pszName = rec->pszName;
        DescribeType(rec->ulTypeClass, rec->ulSize, rec->ulInterface, rec->ulNode, &pSymbol->ulTypeClass,
                     &pSymbol->pszType);
        pSymbol->ulSize = rec->ulSize;
        pSymbol->szAccess[0] = AccessLetter(rec->usAccess);
        return PLCCOM_OK;
    }
    // The rest of the name through the type descriptions, from the found record's.
    RTS_UI32 node = rec->ulNode;
    V3TypeDesc* d = nullptr;
    // DescInit is repeated so that a failure never leaves a half-filled description with the
    // caller.
    auto fail = [pSymbol] {
        DescInit(pSymbol);
        return PLCCOM_NOT_SUPPORTED;
    };
    if (GetTypeDesc(rec->ulInterface, node, &d) != PLCCOM_OK || d == nullptr)
        return fail();
    const char* p = rest;
    // At the top of each turn d describes the type reached so far and p the text still to be
    // followed; each turn consumes at least one character or fails.
    while (*p != '\0') {
        if (d->usTypeClass == PLCCOM3_CLASS_ARRAY) {
            if (*p != '[')
                return fail();
            RTS_UI32 dim = 0;
            while (*p == '[') {
                const char* close = std::strchr(p + 1, ']');
                if (close == nullptr || dim >= d->usDims || dim >= 3)
                    return fail();
                char index[100];
                RTS_SIZE n = (RTS_SIZE)(close - (p + 1));
                // The text of an index is cut to the buffer.
                if (n > 99)
                    n = 99;
                std::memcpy(index, p + 1, n);
                index[n] = '\0';
                long v = std::strtol(index, nullptr, 10);
                // The bounds lie in pairs: dimension 0 uses bounds[0] and bounds[1], dimension 1
                // uses bounds[2] and bounds[3]. The index is only checked and then forgotten, as
                // all elements have the same type.
                if (v < d->bounds[2 * dim] || v > d->bounds[2 * dim + 1])
                    return fail();
                ++dim;
                p = close + 1;
            }
            node = d->ulElementNode;
            if (GetTypeDesc(rec->ulInterface, node, &d) != PLCCOM_OK || d == nullptr)
                return fail();
        } else if (d->usTypeClass == PLCCOM3_CLASS_STRUCT) {
            // Optional, because the rest begins with a dot after a structure record and after an
            // element, as in "[3].x".
            if (*p == '.')
                ++p;
            RTS_SIZE n = std::strcspn(p, ".[");
            if (n == 0)
                return fail(); // every step takes a part of the name, so the walk ends
            const V3TypeMember* found = nullptr;
            // The lengths are compared first, since a comparison of only n characters would take
            // member "abc" for the name "ab".
            for (const V3TypeMember& m : d->members)
                if (std::strlen(m.pszName) == n && CMUtlStrNICmp(m.pszName, p, n) == 0) {
                    found = &m;
                    break;
                }
            if (found == nullptr)
                return fail();
            p += n;
            node = found->ulNode;
            if (GetTypeDesc(found->ulInterface, node, &d) != PLCCOM_OK || d == nullptr)
                return fail();
        } else {
            return fail();
        }
    }
    // Here the name is the caller's own text, not one from the table, so the description is valid
    // only as long as that text.
    pSymbol->pszName = const_cast<char*>(pszName);
    DescribeType(d->usTypeClass, d->ulSize, rec->ulInterface, node, &pSymbol->ulTypeClass, &pSymbol->pszType);
    pSymbol->ulSize = d->ulSize;
    // The access right is that of the record found in the table.
    pSymbol->szAccess[0] = AccessLetter(rec->usAccess);
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::ExpandSymbol(const char* pszName, PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount)
{
    // Opens a symbol on request and returns all that lies below it as a list of its own, without
    // adding to the table. The settings that keep arrays closed during a load do not apply here.
    // The symbol itself is not part of the list.
    if (pszName == nullptr || ppSymbols == nullptr || pulCount == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    const bool shorten = m_bDontExpandSimpleTypeArrays != 0 || m_bDontExpandComplexTypeArrays != 0;
    const char* rest = nullptr;
    V3Symbol* found = FindRecord(pszName, shorten, &rest);
    if (found == nullptr)
        return PLCCOM_SYMBOL_NOT_EXPANDED;
    auto* list = new (std::nothrow) CSymbolList(100, this);
    if (list == nullptr)
        return PLCCOM_FAILED;
    std::vector<Pending> work;
    std::vector<PathNode> paths;
    work.push_back(Pending{found, 0, -1});
    bool noMemory = false;
    // After a failure the loop still runs until the work list is empty, without expanding, so that
    // each waiting record is freed.
    while (!work.empty()) {
        Pending pd = work.back();
        work.pop_back();
        if (!noMemory && pd.ulDepth < PLCCOM3_SYMBOL_DEPTH_MAX && !OnPath(paths, pd.lPath, pd.pRecord->ulNode)) {
            paths.push_back(PathNode{pd.pRecord->ulNode, pd.lPath});
            const RTS_I32 at = (RTS_I32)paths.size() - 1;
            const bool isArray = pd.pRecord->ulTypeClass == PLCCOM3_CLASS_ARRAY;
            RTS_I32 x = ExpandRecord(*pd.pRecord, false, list->GetCount(),
                                     [&](const V3Symbol& proto, const char* pre, RTS_UI32 preLen, bool dot,
                                         const char* suf, RTS_UI32 sufLen) {
                                         V3Symbol* n = NewLooseRecord(proto, pre, preLen, dot, suf, sufLen);
                                         if (n == nullptr)
                                             return false;
                                         // Add takes the name away from the record, so the pointer
                                         // is kept here: to free it when Add fails, and to give it
                                         // back to the record for use as prefix of its own
                                         // children.
                                         char* name = n->pszName;
                                         if (list->Add(n) != PLCCOM_OK) {
                                             PlcMemFree(name);
                                             PlcMemFree(n);
                                             return false;
                                         }
                                         n->pszName = name; // the list's text, alive as long as the list
                                         // Elements of an array are opened further only when they
                                         // are structures; an array directly inside an array stays
                                         // one item. Members of a structure are opened for both
                                         // kinds.
                                         const bool more = isArray ? n->ulTypeClass == PLCCOM3_CLASS_STRUCT
                                                                   : Composite(n->ulTypeClass);
                                         if (more)
                                             work.push_back(Pending{n, pd.ulDepth + 1, at});
                                         else
                                             PlcMemFree(n);
                                         return true;
                                     });
            if (x < 0)
                noMemory = true;
        }
        // The first record belongs to the table; the others were made for this call, and their
        // names stay with the list.
        if (pd.pRecord != found)
            PlcMemFree(pd.pRecord);
    }
    // An empty list counts as failure: the symbol has a simple type, or its array or structure
    // could not be opened.
    if (noMemory || list->GetCount() == 0) {
        delete list;
        return PLCCOM_FAILED;
    }
    V3SymbolStore* s = SymbolStore();
    if (s == nullptr) {
        delete list;
        return PLCCOM_FAILED;
    }
    // From here the store owns the list, until ReleaseExpandedSymbols or DeleteSymbols. The items
    // are read only now, as each Add may have moved them.
    s->expanded.push_back(list);
    *ppSymbols = list->GetItems();
    *pulCount = list->GetCount();
    return PLCCOM_OK;
}

// The list is recognised by the address of its items, so the caller must pass the very pointer
// ExpandSymbol returned. Any other pointer gives PLCCOM_FAILED and frees nothing.
RTS_I32 CPLCComBase3::ReleaseExpandedSymbols(PlcSymbolDesc* pSymbols)
{
    if (pSymbols == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    V3SymbolStore* s = m_pSymbolStore;
    if (s == nullptr)
        return PLCCOM_FAILED;
    for (RTS_SIZE i = 0; i < s->expanded.size(); ++i)
        if (s->expanded[i]->GetItems() == pSymbols) {
            delete s->expanded[i];
            // The last list fills the gap. The order of the lists has no meaning, so nothing needs
            // to be shifted.
            s->expanded[i] = s->expanded.back();
            s->expanded.pop_back();
            return PLCCOM_OK;
        }
    return PLCCOM_FAILED;
}

// ---- addresses and the project identity ------------------------------------------------------

RTS_I32 CPLCComBase3::GetSymbolAddress(RTS_UI32 ulIndex, char* pszBuffer, RTS_UI32 ulSize)
{
    // Asks the controller for the address text of one symbol, given by its index in the list of
    // GetSymbols. Once the parameters are accepted the result is PLCCOM_OK, and an empty text
    // means that no address was obtained.
    Log(LOG_COM, 0, "CPLCComBase3: ->GetSymbolAddress()");
    V3SymbolStore* s = m_pSymbolStore;
    // The sign of lCount is tested before the cast: -1, for loading switched off, would turn into
    // 0xFFFFFFFF and let nearly any index through to an empty table.
    if (s == nullptr || s->lCount <= 0 || ulIndex >= (RTS_UI32)s->lCount || pszBuffer == nullptr || ulSize < 1)
        return PLCCOM_INVALID_PARAMETER;
    std::memset(pszBuffer, 0, ulSize);
    const V3Symbol& r = *s->table[ulIndex];
    // Without this flag no request is sent, and the caller gets the empty text.
    if ((r.ulFlags & 1u) == 0)
        return PLCCOM_OK;
    BTagWriter w;
    if (BeginService(&w, kGroup, kAddress) != PLCCOM_OK)
        return PLCCOM_OK;
    BTagWriteSingleTag(&w, 33, BTAG_ALIGN_0, 1, r.pszName, (RTS_UI32)std::strlen(r.pszName) + 1);
    BTagReader rd;
    bool ok = false;
    if (ExchangeService(&w, kGroup, kAddress, &rd, &ok) != PLCCOM_OK || !ok)
        return PLCCOM_OK;
    ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
        if (id != 59 || len < 2)
            return true;
        RTS_UI32 l = TagU16(p);
        // Cut twice: to what the tag really holds, then to the buffer less one byte for the zero.
        // A text of 12 characters in a buffer of 8 leaves 7 and the zero.
        if (l > len - 2)
            l = len - 2;
        if (l > ulSize - 1)
            l = ulSize - 1;
        const char* text = reinterpret_cast<const char*>(p + 2);
        RTS_UI32 i = 0;
        for (; i < l && text[i] != '\0'; ++i)
            pszBuffer[i] = text[i];
        pszBuffer[i] = '\0';
        // The first address tag is enough, so the walk over the reply ends here.
        return false;
    });
    return PLCCOM_OK;
}

// Browses the roots again and compares the project identity with the one stored by the last load.
// It does not store the new value, so a change is reported on each call until a load takes it
// over.
RTS_I32 CPLCComBase3::CheckProjectIds(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->CheckProjectIds()");
    RTS_I32 result = PLCCOM_FAILED;
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    if (BeginService(&w, kGroup, kRootBrowse) == PLCCOM_OK && ExchangeService(&w, kGroup, kRootBrowse, &rd, &ok) == PLCCOM_OK &&
        ok) {
        RTS_UI16 code = 0;
        bool haveId = false;
        RTS_UI32 id = 0;
        ForEachDataTag(&rd, [&](RTS_UI32 t, const RTS_UI8* p, RTS_UI32 len) {
            if (t == 20 && len >= 2)
                code = TagU16(p);
            else if (t == 58 && len >= 4) {
                id = TagU32(p);
                haveId = true;
            }
            return true;
        });
        // A reply code goes before the comparison. When the reply has no code and no identity,
        // there is nothing to compare and the result is PLCCOM_OK.
        if (code != 0)
            result = code;
        else if (haveId && id != m_ulProjectIdentity)
            result = PLCCOM_PROJECT_CHANGED;
        else
            result = PLCCOM_OK;
    }
    if (result == PLCCOM_OK)
        Log(LOG_COM, 1, "CPLCComBase3: <-CheckProjectIds() successful");
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-CheckProjectIds() failed, lResult=%ld", (long)result);
    return result;
}
