#include "plccom/CXmlSymbolParser/CXmlSymbolParser.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "plccom/CPLCComBase/StringPool.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpXMLParser/CmpXMLParserItf.h"

namespace {

// Log lines of the parser go to the default logger under the transports' id.
constexpr CMPID kLogCmpId = 42;
constexpr RTS_UI32 kKindArray = 26;
constexpr RTS_UI32 kKindUserDef = 28;
constexpr RTS_UI32 kKindSimple = 30;
constexpr RTS_UI32 kMaxDims = 3;
constexpr size_t kMaxFolderPath = 252;
constexpr size_t kMaxAppName = 99;
constexpr size_t kMaxGuidText = 64; // longer than any text form of a GUID
constexpr RTS_UI32 kFlagInOut = 0x200000;    // VAR_IN_OUT member
constexpr RTS_UI32 kFlagProperty = 0x100000; // property member
constexpr RTS_UI32 kFlagReference = 0x200000;
constexpr RTS_UI32 kTextChunk = 64 * 1024;
// Bytes of the file given to expat at a time. expat copies each piece into
// its buffer, so the read holds two pieces, not the file twice; with what
// expat keeps of the piece before (a partial token and its context) a piece
// fits a buffer of 64 KiB, which expat would otherwise double.
constexpr size_t kReadPiece = 64 * 1024 - 4096;

enum State : int {
    kBeforeRoot = 0,
    kRoot = 1,
    kHeader = 2,
    kTypeList = 3,
    kNodeList = 4,
    kTypeSimple = 5,
    kTypeUserDef = 6,
    kTypeArray = 7,
    kUserDefElement = 8,
    kArrayDim = 9,
    kNode = 10,
    kProjectInfo = 11,
    kPassOver = 12,
    kDone = 99,
    kError = -1,
};

enum Element {
    kOther,
    kSymbolconfiguration,
    kHeaderEl,
    kProjectInfoEl,
    kTypeListEl,
    kTypeSimpleEl,
    kTypeUserDefEl,
    kUserDefElementEl,
    kTypeArrayEl,
    kArrayDimEl,
    kNodeListEl,
    kNodeEl,
    kCommentEl,
    kAttributeEl,
};

using WView = std::u16string_view;

WView View(const RTS_WCHAR* p) { return p == nullptr ? WView() : WView(p); }

Element ElementOf(WView name)
{
    static const struct {
        WView name;
        Element id;
    } kNames[] = {
        {u"Node", kNodeEl},
        {u"Comment", kCommentEl},
        {u"Attribute", kAttributeEl},
        {u"UserDefElement", kUserDefElementEl},
        {u"ArrayDim", kArrayDimEl},
        {u"TypeSimple", kTypeSimpleEl},
        {u"TypeUserDef", kTypeUserDefEl},
        {u"TypeArray", kTypeArrayEl},
        {u"NodeList", kNodeListEl},
        {u"TypeList", kTypeListEl},
        {u"Header", kHeaderEl},
        {u"ProjectInfo", kProjectInfoEl},
        {u"Symbolconfiguration", kSymbolconfiguration},
    };
    for (const auto& n : kNames)
        if (n.name == name)
            return n.id;
    return kOther;
}

// Names are kept as UTF-8: what the handler's names are when the host asks
// for encoded names, and the same bytes as the file for ASCII names.
void Narrow(WView w, std::string* out)
{
    // ASCII, the common case, is copied in the same pass that checks it.
    out->resize(w.size());
    char* dst = out->data();
    size_t i = 0;
    for (; i < w.size() && w[i] < 0x80; ++i)
        dst[i] = (char)w[i];
    if (i == w.size())
        return;
    out->clear();
    out->resize(w.size() * 3 + 1);
    CMUtlWToUtf8(reinterpret_cast<const RTS_WCHAR*>(w.data()), w.size(), out->data(), out->size());
    out->resize(std::strlen(out->c_str()));
}

// Whether the terminated text is the literal, without measuring the text first.
template <size_t N>
bool Is(const RTS_WCHAR* a, const char16_t (&lit)[N])
{
    for (size_t i = 0; i + 1 < N; ++i)
        if (a[i] != lit[i])
            return false;
    return a[N - 1] == 0;
}

// Decimal number with optional blanks and sign; reading stops at the first
// other character, the terminator among them (no digits give 0). False when
// it does not fit in 64 bits. The text is read once, not measured first.
bool ParseDecimal(const RTS_WCHAR* w, RTS_I64* pValue)
{
    size_t i = 0;
    if (w == nullptr)
        w = u"";
    while (w[i] == u' ' || w[i] == u'\t')
        ++i;
    bool neg = false;
    if (w[i] == u'-' || w[i] == u'+')
        neg = w[i++] == u'-';
    RTS_UI64 v = 0;
    for (; w[i] >= u'0' && w[i] <= u'9'; ++i) {
        if (v > (0x7FFFFFFFFFFFFFFFull - 9) / 10)
            return false;
        v = v * 10 + (RTS_UI64)(w[i] - u'0');
    }
    *pValue = neg ? -(RTS_I64)v : (RTS_I64)v;
    return true;
}

unsigned char LowerByte(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c; }

// A name to sort: eight lowered bytes of it from the depth being sorted
// (zeros behind its end), packed so that comparing the words compares the
// bytes in order.
struct SortKey {
    RTS_UI64 chunk;
    const char* name;
    RTS_UI32 length;
    RTS_UI32 index;
};

RTS_UI64 ChunkAt(const char* name, size_t length, size_t depth)
{
    if (depth + 8 <= length) {
        // Eight bytes at once: each of 'A' to 'Z' gains 0x20, the rest stay.
        RTS_UI64 x;
        std::memcpy(&x, name + depth, 8);
        constexpr RTS_UI64 kHigh = 0x8080808080808080ull;
        const RTS_UI64 low = x & ~kHigh;                      // no carry leaves a byte below
        const RTS_UI64 fromA = low + 0x3F3F3F3F3F3F3F3Full;    // high bit: at least 'A'
        const RTS_UI64 pastZ = low + 0x2525252525252525ull;    // high bit: above 'Z'
        x |= (fromA & ~pastZ & ~x & kHigh) >> 2;
        if constexpr (std::endian::native == std::endian::little)
            x = __builtin_bswap64(x);
        return x;
    }
    RTS_UI64 v = 0;
    for (size_t k = 0; k < 8 && depth + k < length; ++k)
        v |= (RTS_UI64)LowerByte((unsigned char)name[depth + k]) << (56 - 8 * k);
    return v;
}

// Puts the keys in the order of CMUtlStrICmp (the lookups' compare), equal
// names by index: a radix sort by eight bytes at a time, so that the long
// prefixes that members and elements share are compared once per group and
// not once per comparison.
void SortNoCase(SortKey* first, SortKey* last, size_t depth)
{
    // Groups that share the next bytes wait here rather than on the stack: a
    // name may be long enough to make the groups deep.
    struct Group {
        SortKey* first;
        SortKey* last;
        size_t depth;
    };
    std::vector<Group> open{{first, last, depth}};
    while (!open.empty()) {
        const Group g = open.back();
        open.pop_back();
        std::sort(g.first, g.last, [](const SortKey& a, const SortKey& b) { return a.chunk < b.chunk; });
        for (SortKey* run = g.first; run != g.last;) {
            SortKey* end = run + 1;
            while (end != g.last && end->chunk == run->chunk)
                ++end;
            if (end - run > 1) {
                if (run->length < g.depth + 8) {
                    // The names end within these bytes: they are equal.
                    std::sort(run, end, [](const SortKey& a, const SortKey& b) { return a.index < b.index; });
                } else {
                    constexpr ptrdiff_t kAhead = 8; // the names lie apart: their loads overlap
                    for (SortKey* k = run; k != end; ++k) {
                        if (end - k > kAhead)
                            __builtin_prefetch(k[kAhead].name + g.depth + 8);
                        k->chunk = ChunkAt(k->name, k->length, g.depth + 8);
                    }
                    open.push_back({run, end, g.depth + 8});
                }
            }
            run = end;
        }
    }
}

// Whether the first n bytes of a and b are equal without regard to case.
bool SamePrefixNoCase(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i] && LowerByte((unsigned char)a[i]) != LowerByte((unsigned char)b[i]))
            return false;
    return true;
}

void LowerAscii(std::string* s)
{
    for (char& c : *s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
}

struct TypeRec {
    std::string name;
    const char* pszIec = nullptr; // in the result texts, shared by every symbol of the type
    std::string baseName;
    RTS_UI32 kind = 0;
    RTS_I64 size = 0;
    RTS_I64 swap = 0;
    bool isEnum = false;
    RTS_UI32 dims = 0;
    RTS_I64 bounds[kMaxDims][2] = {};
    RTS_UI32 firstElement = 0;
    RTS_UI32 elementCount = 0;
    RTS_I32 baseIndex = -1; // resolved after the document
    bool classKnown = false;
    RTS_UI32 typeClass = 0;
    bool onPath = false; // being expanded: a type met again here refers to itself
};

struct ElementRec {
    std::string type;
    std::string member;
    RTS_UI64 offset = 0;
    RTS_UI32 flags = 0;
    RTS_I32 typeIndex = -1;
};

// Texts of a variable are kept one after another in its page.
struct TextRef {
    RTS_UI32 offset = 0;
    RTS_UI32 length = 0;
};

struct VarRec {
    TextRef name; // full name
    TextRef type;
    TextRef address;
    RTS_UI64 offset = 0;
    RTS_UI32 flags = 0;
    RTS_UI16 area = 0;
    char access = 'n';
    bool hasAddress = false;
    RTS_I32 typeIndex = -1; // its type's record, or -1: resolved after the document
    RTS_UI32 first = 0;     // the place of its first symbol (placed build)
};

// Elements that are value-initialised are left as the memory has them. With
// kZeroed the memory is handed out zeroed: an array of null pointers costs no
// page until one of them is written. Without, the records are written once,
// by whoever fills the places (every place is).
template <typename T, bool kZeroed>
struct ResultAllocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = ResultAllocator<U, kZeroed>;
    };
    ResultAllocator() = default;
    template <typename U>
    ResultAllocator(const ResultAllocator<U, kZeroed>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        if (!kZeroed)
            return static_cast<T*>(::operator new(n * sizeof(T)));
        void* p = PlcMemAlloc(n * sizeof(T));
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept
    {
        if (kZeroed)
            PlcMemFree(p);
        else
            ::operator delete(p);
    }
    template <typename U>
    void construct(U*) noexcept
    {
    }
    template <typename U, typename... A>
    void construct(U* p, A&&... a)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <typename U>
    bool operator==(const ResultAllocator<U, kZeroed>&) const noexcept
    {
        return true;
    }
};
using SymbolArray = std::vector<PlcSymbolDesc, ResultAllocator<PlcSymbolDesc, false>>;
using AddressArray = std::vector<char*, ResultAllocator<char*, true>>;

// The variables are kept in pages: records from the front, their texts from
// the back. A page is as large as a chunk of the result's names, so each page
// that building the symbols has consumed is freed and taken by the next chunk
// of names: the document's memory becomes the results' memory, and the two
// are never whole at the same time. A variable whose texts do not fit in a
// page gets a larger page of its own.
constexpr size_t kPageBytes = sizeof(StringPoolChunk) + kTextChunk;

struct VarPage {
    RTS_UI32 count;     // records
    RTS_UI32 textBegin; // texts lie from here to the page's end
    RTS_UI32 bytes;     // of the whole page
    RTS_UI32 unused;
    VarRec* Vars() { return reinterpret_cast<VarRec*>(this + 1); }
    char* Base() { return reinterpret_cast<char*>(this); }
    std::string_view Text(TextRef t) { return std::string_view(Base() + t.offset, t.length); }
    size_t Room() const { return textBegin - sizeof(VarPage) - count * sizeof(VarRec); }
};
static_assert(sizeof(VarPage) % alignof(VarRec) == 0, "records follow the page head aligned");

} // namespace

struct CXmlSymbolParser::Impl {
    std::string path;
    bool monitoring;
    bool dontExpandSimple;
    bool dontExpandComplex;
    XmlSymbolParserLimits limits;
    HashTable iecTable;
    bool iecTableBuilt = false;

    // ---- reading the document
    int state = kBeforeRoot;
    int savedState = kBeforeRoot;
    std::u16string passName;
    RTS_UI32 passNesting = 0;
    std::string error; // why the state became kError
    std::vector<TypeRec> types;
    std::unordered_map<std::string, RTS_UI32> typeByName; // lower-case name, first record wins
    std::vector<ElementRec> elements;
    std::vector<VarPage*> varPages;
    size_t varCount = 0;
    std::string folderPath;
    std::vector<RTS_UI64> countMemo; // CountOf's answers while the symbols are made
    // Per type and reference flag, the order of the symbols one variable of it
    // makes (found once, the same for every variable of the type).
    std::vector<std::vector<RTS_UI32>> within;
    std::vector<bool> withinKept; // the order found is that of Emit: nothing moves
    std::vector<SortKey> blockKeys;
    std::vector<RTS_UI32> cycle;
    std::vector<RTS_I64> nodeStack; // per open Node: folder path length before it, or -1 for a variable
    std::string scratch;
    std::string typeText;
    std::string addressText;
    std::string key;
    RTS_HANDLE hXml = RTS_INVALID_HANDLE; // the XML parser while the document is read
    RTS_UI32 xmlDepth = 0;                // elements open now
    RTS_UI64 maxSymbols = 0;              // the limit for this file

    // ---- results
    StringPool texts{};
    SymbolArray symbols;
    AddressArray addresses;
    SymbolArray sorted;
    AddressArray sortedAddresses;
    char appName[kMaxAppName + 1] = "";
    bool hasAppName = false;
    RTS_GUID guid{};
    bool hasGuid = false;
    RTS_UI32 totalSize = 0;
    RTS_UI64 textBytes = 0;
    std::string name; // the name being built while expanding
    // Where Emit puts the next symbol. A placed build writes each variable's
    // symbols into the places the sorted order gives them, in [cursor,
    // cursorEnd); otherwise they are appended in the order of the file.
    bool placed = false;
    size_t emitted = 0;
    size_t cursor = 0;
    size_t cursorEnd = 0;
    std::string failure; // why processing stopped

    Impl(const char* pszPath, bool mon, bool noSimple, bool noComplex)
        : path(pszPath != nullptr ? pszPath : ""), monitoring(mon), dontExpandSimple(noSimple),
          dontExpandComplex(noComplex)
    {
        // Chunks of one size, that of a page of the document (see VarPage).
        StringPoolInit(&texts, 0, kTextChunk, kTextChunk);
    }
    ~Impl() { Release(); }

    void Release()
    {
        StringPoolFree(&texts);
        SymbolArray().swap(symbols);
        AddressArray().swap(addresses);
        SymbolArray().swap(sorted);
        AddressArray().swap(sortedAddresses);
        appName[0] = '\0';
        hasAppName = false;
        guid = RTS_GUID{};
        hasGuid = false;
        totalSize = 0;
        textBytes = 0;
    }

    void FreeDocument()
    {
        std::vector<TypeRec>().swap(types);
        typeByName.clear();
        std::vector<ElementRec>().swap(elements);
        for (VarPage* page : varPages)
            PlcMemFree(page);
        std::vector<VarPage*>().swap(varPages);
        varCount = 0;
        std::vector<RTS_I64>().swap(nodeStack);
        std::vector<RTS_UI64>().swap(countMemo);
        std::vector<std::vector<RTS_UI32>>().swap(within);
        std::vector<bool>().swap(withinKept);
        std::vector<SortKey>().swap(blockKeys);
        std::vector<RTS_UI32>().swap(cycle);
        folderPath.clear();
    }

    // The document is refused: the rest of it is not read.
    void Fail(const char* why)
    {
        if (state != kError)
            error = why;
        state = kError;
        if (hXml != RTS_INVALID_HANDLE)
            StopXMLParser(hXml, ERR_FAILED);
    }

    // An attribute value longer than any field takes is refused before it is copied.
    bool Bounded(WView v)
    {
        if (v.size() < kTextChunk)
            return true;
        Fail("an attribute value is longer than 65535 characters");
        return false;
    }
    bool Bounded(const RTS_WCHAR* v) { return Bounded(View(v)); }

    char* AddText(std::string_view s)
    {
        if (s.size() + 1 > kTextChunk)
            return nullptr;
        auto* p = static_cast<char*>(StringPoolAlloc(&texts, (RTS_I32)(s.size() + 1)));
        if (p != nullptr)
            std::memcpy(p, s.data(), s.size());
        return p;
    }

    // ---- element handlers

    void PassOver(WView nameView)
    {
        savedState = state;
        passName.assign(nameView);
        passNesting = 1;
        state = kPassOver;
    }

    void ReadProjectInfo(const RTS_WCHAR** atts)
    {
        for (int i = 0; atts[i] != nullptr; i += 2) {
            WView n = View(atts[i]);
            if (n == u"appname") {
                // Only what the cut keeps is converted (each unit gives a byte or more).
                WView w = View(atts[i + 1]);
                size_t units = std::min(w.size(), kMaxAppName + 1);
                if (units < w.size() && (w[units - 1] & 0xFC00) == 0xD800)
                    --units; // not half a character
                Narrow(w.substr(0, units), &scratch);
                size_t len = std::min(scratch.size(), kMaxAppName);
                // Cut between characters, never inside one.
                while (len > 0 && len < scratch.size() && ((unsigned char)scratch[len] & 0xC0) == 0x80)
                    --len;
                std::memcpy(appName, scratch.data(), len);
                appName[len] = '\0';
                hasAppName = true;
            } else if (n == u"dataguid" && View(atts[i + 1]).size() <= kMaxGuidText) {
                Narrow(View(atts[i + 1]), &scratch);
                RTS_GUID g{};
                if (CMUtlStringToGUID(scratch.c_str(), &g) == ERR_OK)
                    guid = g;
            }
        }
    }

    bool Number(const RTS_WCHAR* value, RTS_I64 lo, RTS_I64 hi, RTS_I64* out)
    {
        if (!ParseDecimal(value, out) || *out < lo || *out > hi) {
            Fail("a number is out of range");
            return false;
        }
        return true;
    }

    void StartType(Element id, const RTS_WCHAR** atts)
    {
        TypeRec t;
        t.kind = id == kTypeSimpleEl ? kKindSimple : id == kTypeUserDefEl ? kKindUserDef : kKindArray;
        bool hasName = false, hasIec = false, hasBase = false;
        for (int i = 0; atts[i] != nullptr; i += 2) {
            WView n = View(atts[i]);
            const RTS_WCHAR* v = atts[i + 1];
            if (!Bounded(v))
                return;
            if (n == u"name") {
                Narrow(View(v), &t.name);
                hasName = true;
            } else if (n == u"iecname") {
                Narrow(View(v), &scratch);
                t.pszIec = AddText(scratch);
                if (t.pszIec == nullptr)
                    return Fail("a type name is too long");
                hasIec = true;
            } else if (n == u"size") {
                if (!Number(v, 0, 0xFFFFFFFFll, &t.size))
                    return;
            } else if (n == u"swapsize" || n == u"nativesize") {
                if (!Number(v, -0x80000000ll, 0x7FFFFFFFll, &t.swap))
                    return;
            } else if (n == u"typeclass") {
                Narrow(View(v), &scratch);
                t.isEnum = CMUtlStrICmp(scratch.c_str(), "ENUM") == 0;
            } else if (n == u"basetype" && t.kind == kKindArray) {
                Narrow(View(v), &t.baseName);
                hasBase = true;
            }
        }
        if (!hasName || !hasIec || (t.kind == kKindArray && !hasBase))
            return Fail("a type lacks name, iecname or basetype");
        t.firstElement = (RTS_UI32)elements.size();
        key = t.name;
        LowerAscii(&key);
        typeByName.emplace(key, (RTS_UI32)types.size());
        types.push_back(std::move(t));
        state = id == kTypeSimpleEl ? kTypeSimple : id == kTypeUserDefEl ? kTypeUserDef : kTypeArray;
    }

    void StartElement(const RTS_WCHAR** atts)
    {
        ElementRec e;
        bool hasType = false, hasMember = false;
        for (int i = 0; atts[i] != nullptr; i += 2) {
            WView n = View(atts[i]);
            const RTS_WCHAR* v = atts[i + 1];
            if (!Bounded(v))
                return;
            if (n == u"type") {
                Narrow(View(v), &e.type);
                hasType = true;
            } else if (n == u"iecname") {
                Narrow(View(v), &e.member);
                hasMember = true;
            } else if (n == u"compileroffset") {
                RTS_I64 off = 0;
                if (!Number(v, 0, 0xFFFFFFFFll, &off))
                    return;
                e.offset = (RTS_UI64)off;
            } else if (n == u"vartype") {
                if (View(v) == u"VAR_IN_OUT")
                    e.flags |= kFlagInOut;
            } else if (n == u"propertytype") {
                e.flags |= kFlagProperty;
            }
        }
        if (!hasType || !hasMember)
            return Fail("a structure element lacks type or iecname");
        elements.push_back(std::move(e));
        types.back().elementCount++;
        state = kUserDefElement;
    }

    void StartArrayDim(const RTS_WCHAR** atts)
    {
        TypeRec& t = types.back();
        if (t.dims >= kMaxDims)
            return Fail("an array has more than three dimensions");
        RTS_I64 lo = 0, hi = 0;
        for (int i = 0; atts[i] != nullptr; i += 2) {
            WView n = View(atts[i]);
            if (n == u"minrange") {
                if (!Number(atts[i + 1], -0x80000000ll, 0x7FFFFFFFll, &lo))
                    return;
            } else if (n == u"maxrange") {
                if (!Number(atts[i + 1], -0x80000000ll, 0x7FFFFFFFll, &hi))
                    return;
            }
        }
        // An upper bound below the lower one is a dimension without indices:
        // the array keeps its own symbol and has no elements.
        t.bounds[t.dims][0] = lo;
        t.bounds[t.dims][1] = hi;
        t.dims++;
        state = kArrayDim;
    }

    // Puts down a text at the back of the page: its place.
    static TextRef PutText(VarPage* page, std::string_view a, std::string_view b = {})
    {
        page->textBegin -= (RTS_UI32)(a.size() + b.size());
        char* at = page->Base() + page->textBegin;
        if (!a.empty())
            std::memcpy(at, a.data(), a.size());
        if (!b.empty())
            std::memcpy(at + a.size(), b.data(), b.size());
        return {page->textBegin, (RTS_UI32)(a.size() + b.size())};
    }

    // The variable whose name is the folder path and scratch, its type in
    // typeText and its address in addressText, into the last page.
    void AddVariable(VarRec v)
    {
        const size_t text = folderPath.size() + scratch.size() + typeText.size() + addressText.size();
        const size_t need = sizeof(VarRec) + text;
        if (varPages.empty() || varPages.back()->Room() < need) {
            const size_t bytes = std::max(kPageBytes, sizeof(VarPage) + need);
            varPages.push_back(nullptr); // the slot first: a page is never lost
            auto* page = static_cast<VarPage*>(PlcMemAlloc(bytes));
            if (page == nullptr) {
                varPages.pop_back();
                throw std::bad_alloc();
            }
            page->count = 0;
            page->textBegin = (RTS_UI32)bytes;
            page->bytes = (RTS_UI32)bytes;
            varPages.back() = page;
        }
        VarPage* page = varPages.back();
        v.name = PutText(page, folderPath, scratch);
        v.type = PutText(page, typeText);
        if (v.hasAddress)
            v.address = PutText(page, addressText);
        new (page->Vars() + page->count) VarRec(v);
        page->count++;
    }

    void StartNode(const RTS_WCHAR** atts)
    {
        const RTS_WCHAR *pName = nullptr, *pType = nullptr, *pAccess = nullptr, *pAddr = nullptr;
        const RTS_WCHAR *pArea = nullptr, *pOffset = nullptr;
        bool reference = false;
        for (int i = 0; atts[i] != nullptr; i += 2) {
            const RTS_WCHAR* a = atts[i];
            const RTS_WCHAR* v = atts[i + 1];
            // Nodes are most of a file: the first letter picks the one name to compare.
            switch (a[0]) {
            case u'n':
                if (Is(a, u"name"))
                    pName = v;
                break;
            case u't':
                if (Is(a, u"type"))
                    pType = v;
                break;
            case u'a':
                if (Is(a, u"access"))
                    pAccess = v;
                else if (Is(a, u"area"))
                    pArea = v;
                break;
            case u'd':
                if (Is(a, u"directaddress"))
                    pAddr = v;
                break;
            case u'o':
                if (Is(a, u"offset"))
                    pOffset = v;
                break;
            case u'r':
                if (Is(a, u"referencetype"))
                    reference = true;
                break;
            default:
                break;
            }
        }
        // Lengths are checked on the file's text, before anything is copied:
        // a converted text is at least as long as its UTF-16 units. Each text
        // is measured once.
        const WView wName = View(pName);
        if (pType == nullptr) {
            if (atts[0] == nullptr || View(atts[0]) != u"name")
                return Fail("a folder Node's first attribute is not its name");
            if (folderPath.size() + wName.size() >= kMaxFolderPath)
                return Fail("a folder path is too long");
            Narrow(wName, &scratch);
            nodeStack.push_back((RTS_I64)folderPath.size());
            folderPath += scratch;
            folderPath += '.';
            if (folderPath.size() > kMaxFolderPath)
                return Fail("a folder path is too long");
            return;
        }
        if (pName == nullptr || pAccess == nullptr)
            return Fail("a variable Node lacks name or access");
        if (monitoring && (pArea == nullptr || pOffset == nullptr))
            return Fail("a variable Node lacks area or offset");
        if (varCount >= limits.ulMaxSymbols)
            return Fail("the file declares more symbols than allowed");
        if (folderPath.size() + wName.size() > limits.ulMaxNameLength)
            return Fail("a symbol name is too long");
        const WView wType = View(pType);
        if (!Bounded(wType))
            return;
        const WView wAddr = View(pAddr);
        if (wAddr.size() >= kTextChunk)
            return Fail("a directaddress is longer than 65535 bytes");
        VarRec v;
        Narrow(wName, &scratch);
        if (folderPath.size() + scratch.size() > limits.ulMaxNameLength)
            return Fail("a symbol name is too long");
        Narrow(wType, &typeText);
        addressText.clear();
        if (pAddr != nullptr) {
            Narrow(wAddr, &addressText);
            if (addressText.size() >= kTextChunk)
                return Fail("a directaddress is longer than 65535 bytes");
            v.hasAddress = true;
        }
        WView acc = View(pAccess);
        v.access = acc == u"ReadWrite" ? 'b' : acc == u"Read" ? 'r' : acc == u"Write" ? 'w' : 'n';
        RTS_I64 n = 0;
        if (pArea != nullptr) {
            if (!Number(pArea, 0, 0xFFFF, &n))
                return;
            v.area = (RTS_UI16)n;
        }
        if (pOffset != nullptr) {
            if (!Number(pOffset, 0, 0xFFFFFFFFll, &n))
                return;
            v.offset = (RTS_UI64)n;
        }
        v.flags = reference ? kFlagReference : 0;
        AddVariable(v);
        ++varCount;
        nodeStack.push_back(-1);
    }

    void OnStart(const RTS_WCHAR* pwszName, const RTS_WCHAR** atts)
    {
        if (state == kError || state == kDone)
            return;
        WView nameView = View(pwszName);
        if (state == kPassOver) {
            if (nameView == passName)
                ++passNesting;
            return;
        }
        Element id = ElementOf(nameView);
        switch (state) {
        case kBeforeRoot:
            if (id == kSymbolconfiguration)
                return void(state = kRoot);
            break;
        case kRoot:
            if (id == kHeaderEl)
                return void(state = kHeader);
            if (id == kTypeListEl)
                return void(state = kTypeList);
            if (id == kNodeListEl)
                return void(state = kNodeList);
            break;
        case kHeader:
            if (id == kProjectInfoEl) {
                ReadProjectInfo(atts);
                return void(state = kProjectInfo);
            }
            break;
        case kTypeList:
            if (id == kTypeSimpleEl || id == kTypeUserDefEl || id == kTypeArrayEl)
                return StartType(id, atts);
            break;
        case kTypeUserDef:
            if (id == kUserDefElementEl)
                return StartElement(atts);
            break;
        case kTypeArray:
            if (id == kArrayDimEl)
                return StartArrayDim(atts);
            break;
        case kNodeList:
        case kNode:
            if (id == kNodeEl) {
                state = kNode;
                return StartNode(atts);
            }
            break;
        default:
            break;
        }
        PassOver(nameView);
    }

    void OnEnd(const RTS_WCHAR* pwszName)
    {
        if (state == kError || state == kDone)
            return;
        WView nameView = View(pwszName);
        if (state == kPassOver) {
            if (nameView == passName && --passNesting == 0)
                state = savedState;
            return;
        }
        Element id = ElementOf(nameView);
        struct Close {
            int state;
            Element closing;
            int next;
        };
        static const Close kCloses[] = {
            {kRoot, kSymbolconfiguration, kDone}, {kHeader, kHeaderEl, kRoot},
            {kTypeList, kTypeListEl, kRoot},      {kNodeList, kNodeListEl, kRoot},
            {kTypeSimple, kTypeSimpleEl, kTypeList}, {kTypeUserDef, kTypeUserDefEl, kTypeList},
            {kTypeArray, kTypeArrayEl, kTypeList}, {kUserDefElement, kUserDefElementEl, kTypeUserDef},
            {kArrayDim, kArrayDimEl, kTypeArray}, {kProjectInfo, kProjectInfoEl, kHeader},
        };
        if (state == kNode) {
            if (id == kCommentEl || id == kAttributeEl)
                return;
            if (id != kNodeEl)
                return Fail("an element closes out of place");
            RTS_I64 before = nodeStack.back();
            nodeStack.pop_back();
            if (before >= 0)
                folderPath.resize((size_t)before);
            if (nodeStack.empty())
                state = kNodeList;
            return;
        }
        for (const Close& c : kCloses)
            if (c.state == state) {
                if (c.closing != id)
                    return Fail("an element closes out of place");
                state = c.next;
                return;
            }
        Fail("an element closes out of place");
    }

    static void StartHandler(void* u, const RTS_WCHAR* n, const RTS_WCHAR** a)
    {
        auto* self = static_cast<Impl*>(u);
        try {
            // Open elements cost memory in the XML parser and here.
            if (++self->xmlDepth > self->limits.ulMaxElementDepth)
                return self->Fail("elements nest deeper than allowed");
            self->OnStart(n, a);
        } catch (const std::bad_alloc&) {
            self->Fail("out of memory");
        }
    }
    static void EndHandler(void* u, const RTS_WCHAR* n)
    {
        auto* self = static_cast<Impl*>(u);
        try {
            if (self->xmlDepth > 0)
                --self->xmlDepth;
            self->OnEnd(n);
        } catch (const std::bad_alloc&) {
            self->Fail("out of memory");
        }
    }

    // ---- building the symbols

    RTS_I32 Refuse(RTS_I32 result, const char* why)
    {
        failure = why;
        return result;
    }

    RTS_I32 Resolve(std::string_view typeName)
    {
        key = typeName;
        LowerAscii(&key);
        auto it = typeByName.find(key);
        return it == typeByName.end() ? -1 : (RTS_I32)it->second;
    }

    RTS_UI32 ClassOf(TypeRec& t)
    {
        if (!t.classKnown) {
            const char* text = t.pszIec;
            if (t.kind == kKindUserDef)
                text = t.isEnum ? "ENUM" : "DATA";
            t.typeClass = GetIecTypeClass(iecTableBuilt ? &iecTable : nullptr, text, (RTS_UI32)t.size);
            t.classKnown = true;
        }
        return t.typeClass;
    }

    // One symbol for the name in `name` and, below it, its members or elements.
    RTS_I32 Emit(RTS_UI32 typeIndex, char access, RTS_UI16 area, RTS_UI64 offset, RTS_UI32 flags,
                 const std::string_view* pAddress, RTS_UI32 depth)
    {
        if (emitted >= maxSymbols)
            return Refuse(PLCCOM_XML_STRUCTURE, "the file makes more symbols than allowed");
        if (name.size() > limits.ulMaxNameLength || name.size() + 1 > kTextChunk)
            return Refuse(PLCCOM_XML_STRUCTURE, "a symbol name is too long");
        if (monitoring && offset > 0xFFFFFFFFull)
            return Refuse(PLCCOM_XML_STRUCTURE, "a symbol's offset does not fit in 32 bits");
        textBytes += name.size() + 1;
        if (textBytes > limits.ullMaxTextBytes)
            return Refuse(PLCCOM_XML_STRUCTURE, "the symbol names take more memory than allowed");
        TypeRec& t = types[typeIndex];
        char* const pszName = AddText(name);
        char* addr = pAddress != nullptr ? AddText(*pAddress) : nullptr;
        if (pszName == nullptr || (pAddress != nullptr && addr == nullptr))
            return Refuse(PLCCOM_FAILED, "out of memory");
        const RTS_UI32 typeClass = ClassOf(t);
        const size_t at = cursor;
        PlcSymbolDesc* pd;
        if (placed) {
            // The places were counted for the variable: more would overwrite another's.
            if (at >= cursorEnd)
                return Refuse(PLCCOM_FAILED, "a variable makes more symbols than were counted");
            pd = &symbols[at];
            if (addr != nullptr) // the places are null already, and their pages untouched
                addresses[at] = addr;
        } else {
            pd = &symbols.emplace_back(); // left as the memory has it: written whole below
            addresses.push_back(addr);
        }
        // Written in place, field by field: a record built aside and copied
        // over costs a stall on every symbol.
        PlcSymbolDesc& d = *pd;
        std::memset(&d, 0, sizeof(d)); // every field zero, as SymbolDescInit leaves it
        d.pszName = pszName;
        d.pszType = const_cast<char*>(t.pszIec);
        if (monitoring) {
            d.usArea = area;
            d.ulOffset = (RTS_UI32)offset;
        }
        d.ulSize = (RTS_UI32)t.size;
        d.szAccess[0] = access;
        d.ulTypeClass = typeClass;
        ++cursor;
        ++emitted;

        // A reference or VAR_IN_OUT holds a pointer at its offset: read by
        // address, neither it nor a member or element below it has its value
        // there, so all of it is dropped, as a simple one is.
        if (monitoring && (flags & kFlagReference) != 0 && t.kind != kKindSimple) {
            symbols[at].ulTypeClass |= flags;
            return PLCCOM_OK;
        }
        if (t.kind == kKindSimple) {
            symbols[at].ucSwapUnit = (RTS_UI8)(t.swap & 0xFF);
            if (monitoring)
                symbols[at].ulTypeClass |= flags;
            return PLCCOM_OK;
        }
        if (t.kind == kKindUserDef && t.isEnum)
            return PLCCOM_OK;
        if (t.kind == kKindArray) {
            const bool complex = (d.ulTypeClass & ~TYPE_CLASS_FLAG_ARRAY) == TYPE_CLASS_OTHER;
            if (t.dims == 0 || (complex ? dontExpandComplex : dontExpandSimple))
                return PLCCOM_OK;
        } else if (t.elementCount == 0) {
            return PLCCOM_OK;
        }
        if (depth + 1 > limits.ulMaxTypeDepth)
            return Refuse(PLCCOM_XML_STRUCTURE, "types are nested deeper than allowed");
        if (t.onPath)
            return Refuse(PLCCOM_XML_STRUCTURE, "a type contains itself");
        t.onPath = true;
        RTS_I32 r = t.kind == kKindArray ? ExpandArray(typeIndex, at, access, area, offset, flags, depth)
                                         : ExpandStruct(typeIndex, access, area, offset, depth);
        types[typeIndex].onPath = false;
        return r;
    }

    RTS_I32 ExpandStruct(RTS_UI32 typeIndex, char access, RTS_UI16 area, RTS_UI64 offset, RTS_UI32 depth)
    {
        const size_t base = name.size();
        const TypeRec& t = types[typeIndex];
        for (RTS_UI32 i = 0; i < t.elementCount; ++i) {
            const ElementRec& e = elements[t.firstElement + i];
            if (e.typeIndex < 0)
                return Refuse(PLCCOM_SYMBOL_NOT_EXPANDED, "a structure element has a type that is not listed");
            name.resize(base);
            name += '.';
            name += e.member;
            RTS_I32 r = Emit((RTS_UI32)e.typeIndex, access, area, offset + e.offset, e.flags, nullptr, depth + 1);
            if (r != PLCCOM_OK)
                return r;
        }
        name.resize(base);
        return PLCCOM_OK;
    }

    // The number of index combinations of an array type, 0 when a dimension
    // has none; above maxSymbols it stops counting (each bound fits 32 bits,
    // so no step overflows).
    RTS_UI64 ElementsOf(const TypeRec& t) const
    {
        RTS_UI64 count = 1;
        for (RTS_UI32 d = 0; d < t.dims && count <= maxSymbols; ++d) {
            if (t.bounds[d][1] < t.bounds[d][0])
                return 0;
            count *= (RTS_UI64)(t.bounds[d][1] - t.bounds[d][0] + 1);
        }
        return count;
    }

    RTS_I32 ExpandArray(RTS_UI32 typeIndex, size_t at, char access, RTS_UI16 area, RTS_UI64 offset, RTS_UI32 flags,
                        RTS_UI32 depth)
    {
        const TypeRec& t = types[typeIndex];
        if (t.baseIndex < 0)
            return Refuse(PLCCOM_SYMBOL_NOT_EXPANDED, "an array has a base type that is not listed");
        const TypeRec& b = types[(size_t)t.baseIndex];
        if (monitoring)
            symbols[at].ucSwapUnit = b.kind == kKindSimple ? (RTS_UI8)(b.swap & 0xFF) : 0;
        const RTS_UI64 count = ElementsOf(t);
        if (count > maxSymbols - emitted)
            return Refuse(PLCCOM_XML_STRUCTURE, "an array has more elements than allowed");
        if (count == 0)
            return PLCCOM_OK;
        const size_t base = name.size();
        RTS_I64 idx[kMaxDims];
        for (RTS_UI32 d = 0; d < t.dims; ++d)
            idx[d] = t.bounds[d][0];
        const RTS_UI32 baseIndex = (RTS_UI32)t.baseIndex;
        const RTS_UI64 step = (RTS_UI64)b.size;
        const RTS_UI32 dims = t.dims;
        RTS_I64 bounds[kMaxDims][2];
        std::memcpy(bounds, t.bounds, sizeof(bounds));
        // "[i,j,k]": three indices of at most 20 characters, two commas, the brackets.
        char subscript[kMaxDims * 21 + 2];
        for (RTS_UI64 k = 0; k < count; ++k) {
            char* at = subscript;
            *at++ = '[';
            for (RTS_UI32 d = 0; d < dims; ++d) {
                if (d > 0)
                    *at++ = ',';
                at = std::to_chars(at, subscript + sizeof(subscript), idx[d]).ptr;
            }
            *at++ = ']';
            name.resize(base);
            name.append(subscript, at);
            // Elements keep the array's reference flag: a reference's elements are not at its offset.
            RTS_I32 r = Emit(baseIndex, access, area, offset + k * step, flags, nullptr, depth + 1);
            if (r != PLCCOM_OK)
                return r;
            // The last dimension runs fastest.
            for (RTS_I32 d = (RTS_I32)dims - 1; d >= 0; --d) {
                if (++idx[d] <= bounds[d][1])
                    break;
                idx[d] = bounds[d][0];
            }
        }
        name.resize(base);
        return PLCCOM_OK;
    }

    // How many symbols Emit makes for a variable of the type: the same
    // decisions, none of its checks (what it refuses ends the build anyway),
    // at most maxSymbols. Remembered per type and reference flag.
    RTS_UI64 CountOf(RTS_UI32 typeIndex, bool reference, RTS_UI32 depth)
    {
        TypeRec& t = types[typeIndex];
        if (t.kind == kKindSimple || (t.kind == kKindUserDef && t.isEnum) || (monitoring && reference))
            return 1;
        RTS_UI64& memo = countMemo[typeIndex * 2 + (reference ? 1 : 0)];
        if (memo != 0)
            return memo;
        if (t.onPath || depth + 1 > limits.ulMaxTypeDepth)
            return 1;
        RTS_UI64 n = 1;
        t.onPath = true;
        if (t.kind == kKindArray) {
            const bool complex = (ClassOf(t) & ~TYPE_CLASS_FLAG_ARRAY) == TYPE_CLASS_OTHER;
            if (t.dims != 0 && t.baseIndex >= 0 && !(complex ? dontExpandComplex : dontExpandSimple)) {
                const RTS_UI64 elements = ElementsOf(t);
                // More elements than allowed make Emit refuse the file: nothing is reserved for them.
                if (elements <= maxSymbols)
                    n += elements * CountOf((RTS_UI32)t.baseIndex, reference, depth + 1);
            }
        } else {
            for (RTS_UI32 i = 0; i < t.elementCount && n < maxSymbols; ++i) {
                const ElementRec& e = elements[t.firstElement + i];
                n += e.typeIndex < 0 ? 1 : CountOf((RTS_UI32)e.typeIndex, (e.flags & kFlagReference) != 0, depth + 1);
            }
        }
        types[typeIndex].onPath = false;
        memo = std::min<RTS_UI64>(n, maxSymbols);
        return memo;
    }

    RTS_I32 Build()
    {
        for (ElementRec& e : elements)
            e.typeIndex = Resolve(e.type);
        for (TypeRec& t : types)
            if (t.kind == kKindArray)
                t.baseIndex = Resolve(t.baseName);
        // Each variable's symbols are counted before they are made, so that
        // the records are made once, at their final size: growing by doubling
        // would copy them and hold twice their memory.
        countMemo.assign(types.size() * 2, 0);
        RTS_UI64 expected = 0;
        bool allListed = true;
        for (VarPage* page : varPages)
            for (RTS_UI32 k = 0; k < page->count; ++k) {
                VarRec& v = page->Vars()[k];
                v.typeIndex = Resolve(page->Text(v.type));
                if (v.typeIndex < 0)
                    allListed = false;
                expected += expected < maxSymbols ? SymbolsOf(v) : 1;
            }
        // A file that breaks a limit is refused while its symbols are made, in
        // the order of the file: it is made as it lies.
        placed = allListed && expected <= maxSymbols && PlanPlacement();
        expected = std::min<RTS_UI64>(expected, maxSymbols);
        if (placed) {
            symbols.resize((size_t)expected);
            addresses.resize((size_t)expected);
            within.assign(types.size() * 2, {});
            withinKept.assign(types.size() * 2, false);
        } else {
            symbols.reserve((size_t)expected);
            addresses.reserve((size_t)expected);
        }
        emitted = 0;
        cursor = 0;
        for (VarPage*& page : varPages) {
            for (RTS_UI32 k = 0; k < page->count; ++k) {
                const VarRec& v = page->Vars()[k];
                const RTS_I32 ti = v.typeIndex;
                if (ti < 0)
                    return Refuse(PLCCOM_SYMBOL_NOT_EXPANDED, "a variable has a type that is not listed");
                name = page->Text(v.name);
                const std::string_view address = page->Text(v.address);
                const RTS_UI32 n = placed ? (RTS_UI32)SymbolsOf(v) : 0;
                if (placed) {
                    cursor = v.first;
                    cursorEnd = cursor + n;
                }
                RTS_I32 r =
                    Emit((RTS_UI32)ti, v.access, v.area, v.offset, v.flags, v.hasAddress ? &address : nullptr, 0);
                if (r != PLCCOM_OK)
                    return r;
                if (placed) {
                    if (cursor != cursorEnd)
                        return Refuse(PLCCOM_FAILED, "a variable makes fewer symbols than were counted");
                    SortBlock(v.first, n, v.name.length, ti, (v.flags & kFlagReference) != 0);
                }
            }
            PlcMemFree(page); // its symbols are made: the memory goes to the next names
            page = nullptr;
        }
        std::vector<VarPage*>().swap(varPages);
        return PLCCOM_OK;
    }

    static bool Readable(RTS_UI32 cls)
    {
        const RTS_UI32 flags = cls & ~TYPE_CLASS_CODE_MASK;
        const RTS_UI32 code = cls & TYPE_CLASS_CODE_MASK;
        if ((flags & ~(TYPE_CLASS_FLAG_ARRAY | TYPE_CLASS_FLAG_ENUM)) != 0)
            return false;
        if ((flags & TYPE_CLASS_FLAG_ARRAY) && (flags & TYPE_CLASS_FLAG_ENUM))
            return false;
        return code != TYPE_CLASS_OTHER && code != TYPE_CLASS_BIT;
    }

    // The symbols of one variable lie together and all begin with its name
    // (the block's first symbol). Unless an expanded variable's name begins
    // another variable's name, each block stays together in the order of all
    // names, and the blocks follow in the order of the variables' names: then
    // the variables are sorted before their symbols are made, each block is
    // made in the place the order gives it (VarRec::first), and only the block
    // itself is sorted, behind its name. False when the names do not allow it.
    bool PlanPlacement()
    {
        const size_t nv = varCount;
        std::vector<SortKey> vk(nv);
        std::vector<VarRec*> recs(nv);
        size_t i = 0;
        for (VarPage* page : varPages)
            for (RTS_UI32 k = 0; k < page->count; ++k, ++i) {
                recs[i] = page->Vars() + k;
                const std::string_view n = page->Text(recs[i]->name);
                vk[i] = {ChunkAt(n.data(), n.size(), 0), n.data(), (RTS_UI32)n.size(), (RTS_UI32)i};
            }
        SortNoCase(vk.data(), vk.data() + nv, 0);
        // Names sorted: one that begins a later name begins the next one too.
        for (size_t j = 0; j + 1 < nv; ++j) {
            const SortKey& a = vk[j];
            const SortKey& b = vk[j + 1];
            if (SymbolsOf(*recs[a.index]) > 1 && b.length >= a.length && SamePrefixNoCase(a.name, b.name, a.length))
                return false;
        }
        RTS_UI64 at = 0;
        for (const SortKey& k : vk) {
            recs[k.index]->first = (RTS_UI32)at;
            at += SymbolsOf(*recs[k.index]);
        }
        return true;
    }

    // Moves the n records from first on so that the k-th becomes the one that
    // was at first + from[k], one cycle of the permutation after the other (a
    // placed position is marked in from itself): no second array of them is
    // made. from is used up.
    void Permute(size_t first, RTS_UI32* from, size_t n, bool moveAddresses = true)
    {
        PlcSymbolDesc* const s = symbols.data() + first;
        char** const a = addresses.data() + first;
        for (size_t start = 0; start < n; ++start) {
            if (from[start] == start)
                continue;
            const PlcSymbolDesc held = s[start];
            char* const heldAddress = a[start];
            size_t j = start;
            for (;;) {
                const size_t f = from[j];
                from[j] = (RTS_UI32)j;
                if (f == start) {
                    s[j] = held;
                    if (moveAddresses)
                        a[j] = heldAddress;
                    break;
                }
                s[j] = s[f];
                if (moveAddresses)
                    a[j] = a[f];
                j = f;
            }
        }
    }

    // The symbols a variable makes, as counted before they are made.
    RTS_UI64 SymbolsOf(const VarRec& v)
    {
        return v.typeIndex < 0 ? 1 : CountOf((RTS_UI32)v.typeIndex, (v.flags & kFlagReference) != 0, 0);
    }

    // Sorts a variable's block, whose names all begin with the variable's
    // name of nameLength bytes. A block comes out of Emit the same for every
    // variable of one type (and reference flag), so its order is found once
    // per type.
    void SortBlock(size_t first, RTS_UI32 n, size_t nameLength, RTS_I32 ti, bool reference)
    {
        if (n < 2)
            return;
        const size_t slot = (size_t)ti * 2 + ((monitoring && reference) ? 1 : 0);
        std::vector<RTS_UI32>& known = within[slot];
        if (known.size() == n) {
            if (withinKept[slot])
                return;
            cycle.assign(known.begin(), known.end());
        } else {
            blockKeys.resize(n);
            for (RTS_UI32 k = 0; k < n; ++k) {
                const char* nm = symbols[first + k].pszName;
                const size_t len = std::strlen(nm);
                blockKeys[k] = {ChunkAt(nm, len, nameLength), nm, (RTS_UI32)len, k};
            }
            SortNoCase(blockKeys.data(), blockKeys.data() + n, nameLength);
            cycle.resize(n);
            for (RTS_UI32 k = 0; k < n; ++k)
                cycle[k] = blockKeys[k].index;
            bool kept = true;
            for (RTS_UI32 k = 0; k < n && kept; ++k)
                kept = cycle[k] == k;
            if (known.empty()) {
                known = cycle;
                withinKept[slot] = kept;
            }
            if (kept)
                return;
        }
        // Only the variable's own symbol, the block's first, has an address;
        // being the shortest name of the block it stays first, and the null
        // addresses behind it need not move.
        Permute(first, cycle.data(), n, cycle[0] != 0);
    }

    // A placed build is in order already; otherwise one sort by name without
    // regard to case, duplicates in the order of the file. Then the
    // monitoring filter or the simulation layout.
    RTS_I32 Finish()
    {
        const size_t count = symbols.size();
        if (!placed) {
            std::vector<RTS_UI32> order(count);
            {
                std::vector<SortKey> keys(count);
                for (RTS_UI32 i = 0; i < count; ++i) {
                    const char* n = symbols[i].pszName;
                    const size_t len = std::strlen(n);
                    keys[i] = {ChunkAt(n, len, 0), n, (RTS_UI32)len, i};
                }
                SortNoCase(keys.data(), keys.data() + count, 0);
                for (size_t i = 0; i < count; ++i)
                    order[i] = keys[i].index;
            }
            FreeDocument();
            Permute(0, order.data(), count);
        }
        FreeDocument();
        RTS_UI64 running = 0;
        size_t kept = 0;
        for (size_t j = 0; j < count; ++j) {
            PlcSymbolDesc& d = symbols[j];
            if (monitoring) {
                if (!Readable(d.ulTypeClass))
                    continue;
            } else {
                if (running > 0xFFFFFFFFull)
                    return Refuse(PLCCOM_XML_STRUCTURE, "the simulated data area exceeds 32 bits");
                d.ulOffset = (RTS_UI32)running;
                running += d.ulSize > 1 ? d.ulSize : 1;
            }
            if (kept != j) {
                symbols[kept] = d;
                if (addresses[kept] != addresses[j])
                    addresses[kept] = addresses[j];
            }
            ++kept;
        }
        if (!monitoring && running > 0xFFFFFFFFull)
            return Refuse(PLCCOM_XML_STRUCTURE, "the simulated data area exceeds 32 bits");
        totalSize = (RTS_UI32)running;
        symbols.resize(kept);
        addresses.resize(kept);
        sorted.swap(symbols);
        sortedAddresses.swap(addresses);
        return PLCCOM_OK;
    }

    RTS_I32 Run()
    {
        if (!iecTableBuilt)
            iecTableBuilt = IecTypeTableBuild(&iecTable);
        // The file goes to expat in pieces: a large one is never held whole
        // twice (read, and copied into expat's buffer). Its size is checked
        // against the kit's cap for XML files ([CmpXMLParser] "MaxFileSize")
        // before anything is read.
        RTS_RESULT r = ERR_OK;
        const RTS_UI64 fileBytes = SysFileGetSize(path.c_str(), &r);
        if (fileBytes == 0)
            return Refuse(PLCCOM_FAILED, "the file cannot be read");
        RTS_I32 cap = 0;
        RTS_UI64 maxBytes = XMLPARSER_MAX_FILE_SIZE;
        if (SettgGetIntValue("CmpXMLParser", "MaxFileSize", &cap, 0, 0) == ERR_OK && cap > 0)
            maxBytes = (RTS_UI64)cap;
        if (fileBytes > maxBytes)
            return Refuse(PLCCOM_FAILED, "the file is larger than allowed");
        std::vector<char> piece((size_t)std::min<RTS_UI64>(kReadPiece, fileBytes));
        RTS_HANDLE hFile = SysFileOpen(path.c_str(), AM_READ, &r);
        if (hFile == RTS_INVALID_HANDLE)
            return Refuse(PLCCOM_FAILED, "the file cannot be read");
        RTS_HANDLE h = CreateXMLParser3(nullptr, nullptr, &r, this);
        if (h == RTS_INVALID_HANDLE) {
            SysFileClose(hFile);
            return Refuse(PLCCOM_FAILED, "the file cannot be read");
        }
        // What expanding may make grows with the file: a few bytes declaring a
        // huge array of scalars cannot make millions of symbols.
        maxSymbols = std::min<RTS_UI64>(limits.ulMaxSymbols,
                                        std::max<RTS_UI64>(limits.ulMinSymbolsPerFile,
                                                           fileBytes * limits.ulSymbolsPerFileByte));
        state = kBeforeRoot;
        xmlDepth = 0;
        // Character data is ignored: with element handlers and none for
        // character data, the component has expat skip it altogether.
        SetXMLElementHandler(h, StartHandler, EndHandler);
        // Whatever expat says after the root element closed does not matter:
        // the state decides (trailing bytes after a complete document pass).
        hXml = h;
        bool readFailed = false;
        for (RTS_UI64 done = 0; done < fileBytes && state != kError && state != kDone;) {
            const RTS_SIZE want = (RTS_SIZE)std::min<RTS_UI64>(piece.size(), fileBytes - done);
            r = ERR_OK;
            const RTS_SIZE got = SysFileRead(hFile, reinterpret_cast<unsigned char*>(piece.data()), want, &r);
            if (got != want) {
                readFailed = true;
                break;
            }
            done += got;
            if (ParseXML(h, piece.data(), got, done == fileBytes ? 1 : 0) != ERR_OK)
                break;
        }
        hXml = RTS_INVALID_HANDLE;
        FreeXMLParser(h);
        SysFileClose(hFile);
        std::vector<char>().swap(piece); // before the symbols are made
        if (readFailed && state != kError)
            return Refuse(PLCCOM_FAILED, "the file cannot be read");
        if (state != kDone) {
            if (state == kError && error == "out of memory")
                return Refuse(PLCCOM_FAILED, "out of memory");
            return Refuse(PLCCOM_XML_STRUCTURE, state == kError ? error.c_str() : "the document is incomplete");
        }
        if (varCount == 0)
            return Refuse(PLCCOM_NO_SYMBOLS, "the file declares no variable");
        RTS_I32 res = Build();
        if (res == PLCCOM_OK)
            res = Finish();
        return res;
    }
};

CXmlSymbolParser::CXmlSymbolParser(const char* pszFilePath, RTS_I32 bMonitoring, RTS_I32 bDontExpandSimpleArrays,
                                   RTS_I32 bDontExpandComplexArrays)
    : m_pImpl(new (std::nothrow) Impl(pszFilePath, bMonitoring != 0, bDontExpandSimpleArrays != 0,
                                      bDontExpandComplexArrays != 0))
{
    if (m_pImpl != nullptr && pszFilePath == nullptr)
        m_pImpl->path.clear();
}

CXmlSymbolParser::~CXmlSymbolParser() { delete m_pImpl; }

void CXmlSymbolParser::SetLimits(const XmlSymbolParserLimits& limits)
{
    if (m_pImpl != nullptr)
        m_pImpl->limits = limits;
}

RTS_I32 CXmlSymbolParser::Parse(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, char** ppszAppName,
                                RTS_GUID** ppDataGuid, char*** pppszAddresses, RTS_UI32* pulTotalSize)
{
    if (ppSymbols == nullptr || pulCount == nullptr || m_pImpl == nullptr || m_pImpl->path.empty())
        return PLCCOM_INVALID_PARAMETER;
    *ppSymbols = nullptr;
    *pulCount = 0;
    if (ppszAppName != nullptr)
        *ppszAppName = nullptr;
    if (ppDataGuid != nullptr)
        *ppDataGuid = nullptr;
    if (pppszAddresses != nullptr)
        *pppszAddresses = nullptr;
    if (pulTotalSize != nullptr)
        *pulTotalSize = 0;
    Impl& p = *m_pImpl;
    p.Release();
    p.error.clear();
    p.failure.clear();
    RTS_I32 r;
    try {
        r = p.Run();
    } catch (const std::bad_alloc&) {
        r = p.Refuse(PLCCOM_FAILED, "out of memory");
    }
    p.FreeDocument();
    if (r != PLCCOM_OK) {
        LogAdd(nullptr, kLogCmpId, LOG_ERROR, (RTS_RESULT)ERR_FAILED, 0,
               "CXmlSymbolParser: symbol file refused, %s (%s): %s", p.failure.c_str(), PlcComResultName(r),
               p.path.c_str());
        return r;
    }
    *ppSymbols = p.sorted.data();
    *pulCount = (RTS_UI32)p.sorted.size();
    if (ppszAppName != nullptr && p.hasAppName)
        *ppszAppName = p.appName;
    static const RTS_GUID kZero{};
    p.hasGuid = std::memcmp(&p.guid, &kZero, sizeof(kZero)) != 0;
    if (ppDataGuid != nullptr && p.hasGuid)
        *ppDataGuid = &p.guid;
    if (pppszAddresses != nullptr)
        *pppszAddresses = p.sortedAddresses.data();
    if (pulTotalSize != nullptr)
        *pulTotalSize = p.totalSize;
    return PLCCOM_OK;
}

RTS_I32 CXmlSymbolParser::ReleaseResults(PlcSymbolDesc*, RTS_UI32, char**)
{
    if (m_pImpl != nullptr)
        m_pImpl->Release();
    return PLCCOM_OK;
}
