// The macro kit every component is written with: lower-case wrappers generated
// from a C function's signature, export-table rows, and the entry function.
//
// Lower-case calling convention: the wrapper takes one pointer to a record that
// holds the C function's arguments in declaration order, each at its natural
// size and alignment, followed by the result at its natural alignment. The
// wrapper calls the C function and stores the result there.
//
// Every row points at the exception barrier of its function
// (rts::NoThrowCall, runtime/CmpStd/CmpNoThrow.h), and a generated wrapper
// calls the function through it, so no C++ exception leaves a row: the caller
// gets the answer of the function's shape (ERR_NO_MEMORY for an allocation
// failure). A function whose shape the barrier cannot answer does not compile
// as a row.
//
// Thread rules: the generated functions are as thread-safe as the functions
// they wrap; entry functions run on the component manager's thread.
#pragma once

#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "runtime/CM/CmpItf.h"
#include "runtime/CmpStd/CmpNoThrow.h"

namespace rts::lc {

constexpr size_t AlignUp(size_t pos, size_t align) { return (pos + align - 1) / align * align; }

// Offsets of each argument in the record; the last element is the end of the
// last argument.
template <typename... A>
constexpr std::array<size_t, sizeof...(A) + 1> ArgOffsets()
{
    std::array<size_t, sizeof...(A) + 1> off{};
    size_t pos = 0;
    size_t i = 0;
    ((pos = AlignUp(pos, alignof(A)), off[i++] = pos, pos += sizeof(A)), ...);
    off[i] = pos;
    return off;
}

template <typename T>
inline T Load(const unsigned char* p)
{
    static_assert(std::is_trivially_copyable_v<T>, "lower-case arguments are plain values");
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <typename... A>
struct Record {
    static constexpr auto offsets = ArgOffsets<A...>();
    template <typename R>
    static constexpr size_t ResultOffset()
    {
        return AlignUp(offsets[sizeof...(A)], alignof(R));
    }
};

template <auto Fn>
struct Wrap;

template <typename R, typename... A, R (*Fn)(A...)>
struct Wrap<Fn> {
    using Rec = Record<std::decay_t<A>...>;
    static void Call(void* pArgs)
    {
        auto* b = static_cast<unsigned char*>(pArgs);
        [&]<size_t... I>(std::index_sequence<I...>) {
            if constexpr (std::is_void_v<R>) {
                ::rts::NoThrowCall<Fn>::Call(Load<std::decay_t<A>>(b + Rec::offsets[I])...);
            } else {
                R r = ::rts::NoThrowCall<Fn>::Call(Load<std::decay_t<A>>(b + Rec::offsets[I])...);
                std::memcpy(b + Rec::template ResultOffset<R>(), &r, sizeof(R));
            }
        }(std::index_sequence_for<A...>{});
    }
};

// Signature constant of a lower-case row: identifies the prototype by name.
constexpr RTS_UI32 Signature(const char* name)
{
    RTS_UI32 h = 2166136261u;
    for (; *name; ++name) {
        h ^= (unsigned char)*name;
        h *= 16777619u;
    }
    return h | 1u;
}

} // namespace rts::lc

// Defines the lower-case function `lcname` that forwards to the C function Cfn.
#define CMP_LOWERCASE(lcname, Cfn) \
    extern "C" void lcname(void* pArgs) { ::rts::lc::Wrap<&Cfn>::Call(pArgs); }

// Table rows, each pointing at its function's barrier.
#define CMP_ROW_FN(fn) ((RTS_VOID_FCTPTR)(&::rts::NoThrowCall<&fn>::Call))
#define CMP_LC_ROW(lcname) {CMP_ROW_FN(lcname), #lcname, ::rts::lc::Signature(#lcname), CMP_LC_VERSION}
#define CMP_LC_ROW_V(lcname, version) {CMP_ROW_FN(lcname), #lcname, ::rts::lc::Signature(#lcname), (version)}
#define CMP_C_ROW(fn) {CMP_ROW_FN(fn), #fn, 0, 0}
#define CMP_C_ROW_AS(fn, name) {CMP_ROW_FN(fn), name, 0, 0}
#define CMP_TABLE_END {nullptr, "", 0, 0}

// Fills the out fields of the entry record and keeps the in fields.
inline RTS_RESULT CmpFillEntry(CmpEntryInfo* pInfo, CmpServices* pServices, CMPID id, PF_CmpExportCallback pfExport,
                               PF_CmpImportCallback pfImport, PF_CmpGetVersionCallback pfVersion,
                               PF_CmpCreateInstanceCallback pfCreate, PF_CmpDeleteInstanceCallback pfDelete,
                               PF_CmpHookFunction pfHook)
{
    if (pInfo == nullptr)
        return ERR_PARAMETER;
    *pServices = pInfo->in;
    pInfo->ulComponentId = id;
    pInfo->pfExportFunctions = pfExport;
    pInfo->pfImportFunctions = pfImport;
    pInfo->pfGetVersion = pfVersion;
    pInfo->pfCreateInstance = pfCreate;
    pInfo->pfDeleteInstance = pfDelete;
    pInfo->pfHookFunction = pfHook;
    return ERR_OK;
}

// Registers the lower-case table (flag 1), then the C table (flag 0); the first
// nonzero result, or ERR_NOT_INITIALIZED while the component manager has not handed in
// CMRegisterAPI.
inline RTS_RESULT CmpRegisterTables(const CmpServices* pServices, const CmpExportEntry* pLcTable,
                                    const CmpExportEntry* pCTable, CMPID id)
{
    if (pServices->pfCMRegisterAPI == nullptr)
        return ERR_NOT_INITIALIZED;
    RTS_RESULT r = ERR_OK;
    if (pLcTable != nullptr)
        r = pServices->pfCMRegisterAPI(pLcTable, nullptr, CM_TABLE_LOWERCASE, id);
    if (pCTable != nullptr) {
        RTS_RESULT r2 = pServices->pfCMRegisterAPI(pCTable, nullptr, CM_TABLE_C, id);
        if (r == ERR_OK)
            r = r2;
    }
    return r;
}

// Defaults for components without hooks, instances or imports.
inline RTS_RESULT CmpHookNone(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
inline void* CmpCreateInstanceNone(CLASSID, RTS_RESULT*) { return nullptr; }
inline RTS_RESULT CmpDeleteInstanceNone(void*) { return ERR_NOT_IMPLEMENTED; }
inline RTS_RESULT CmpImportNone(void) { return ERR_OK; }

// ---- export lists ------------------------------------------------------------
// A component names each exported function once, in one list macro taking four
// row makers:
//   BOTH(lcname, Cfn)  the lower-case wrapper lcname of Cfn, its lower-case row,
//                      and the C row of Cfn
//   LC(lcname, fn)     the lower-case wrapper and row only (fn is a helper, or a
//                      C function whose C row is exported elsewhere)
//   OWN(lcname)        the lower-case row of a lower-case function written by
//                      hand (its record is not the C function's arguments)
//   C(Cfn)             the C row only
// CMP_EXPORT_TABLES(Name, LIST) defines the wrappers and the tables
// s_<Name>LcTable and s_<Name>CTable (rows in list order); CMP_EXPORT_ROWS
// does the same with table names of the caller's choice (for tables another
// file registers).
#define CMP_X_WRAP(lcname, fn) CMP_LOWERCASE(lcname, fn)
#define CMP_X_LC(lcname, fn) CMP_LC_ROW(lcname),
#define CMP_X_LC1(lcname) CMP_LC_ROW(lcname),
#define CMP_X_C2(lcname, fn) CMP_C_ROW(fn),
#define CMP_X_C1(fn) CMP_C_ROW(fn),
#define CMP_X_SKIP2(a, b)
#define CMP_X_SKIP1(a)
#define CMP_EXPORT_ROWS(LIST, lcTableName, cTableName)                                                    \
    LIST(CMP_X_WRAP, CMP_X_WRAP, CMP_X_SKIP1, CMP_X_SKIP1)                                               \
    const CmpExportEntry lcTableName[] = {LIST(CMP_X_LC, CMP_X_LC, CMP_X_LC1, CMP_X_SKIP1) CMP_TABLE_END}; \
    const CmpExportEntry cTableName[] = {LIST(CMP_X_C2, CMP_X_SKIP2, CMP_X_SKIP1, CMP_X_C1) CMP_TABLE_END};
// Tables of const rows at namespace scope stay local to their file.
#define CMP_EXPORT_TABLES(Name, LIST) CMP_EXPORT_ROWS(LIST, s_##Name##LcTable, s_##Name##CTable)

// A list that publishes a C function under a name of its own takes a fifth
// row maker:
//   AS(Cfn, "Name")    the C row of Cfn, published as "Name"
// and is expanded with CMP_EXPORT_TABLES_ALIASED (or CMP_EXPORT_ROWS_ALIASED);
// the other four makers mean what they mean above.
#define CMP_X_AS(fn, name) CMP_C_ROW_AS(fn, name),
#define CMP_EXPORT_ROWS_ALIASED(LIST, lcTableName, cTableName)                                                  \
    LIST(CMP_X_WRAP, CMP_X_WRAP, CMP_X_SKIP1, CMP_X_SKIP1, CMP_X_SKIP2)                                        \
    const CmpExportEntry lcTableName[] = {LIST(CMP_X_LC, CMP_X_LC, CMP_X_LC1, CMP_X_SKIP1, CMP_X_SKIP2)         \
                                              CMP_TABLE_END};                                                  \
    const CmpExportEntry cTableName[] = {LIST(CMP_X_C2, CMP_X_SKIP2, CMP_X_SKIP1, CMP_X_C1, CMP_X_AS) CMP_TABLE_END};
#define CMP_EXPORT_TABLES_ALIASED(Name, LIST) CMP_EXPORT_ROWS_ALIASED(LIST, s_##Name##LcTable, s_##Name##CTable)

// ---- entry descriptors -----------------------------------------------------------
// What a component's entry hands the component manager, written with designated
// initialisers; every field may be left out.
struct CmpEntryDesc {
    const CmpExportEntry* lcTable = nullptr;
    const CmpExportEntry* cTable = nullptr;
    PF_CmpHookFunction pfHook = CmpHookNone;
    PF_CmpCreateInstanceCallback pfCreate = CmpCreateInstanceNone;
    PF_CmpDeleteInstanceCallback pfDelete = CmpDeleteInstanceNone;
    // Classes registered at entry; 0 ends the list. A refused registration
    // fails the entry unless bClassesOptional is set.
    CLASSID classes[4] = {};
    bool bClassesOptional = false;
    // Registers rows beyond the two tables, after them; its result counts.
    RTS_RESULT (*pfExtraExports)(const CmpServices* pServices) = nullptr;
    PF_CmpImportCallback pfImport = CmpImportNone;
};

inline RTS_RESULT CmpExportFromDesc(const CmpServices* pServices, const CmpEntryDesc& desc, CMPID id)
{
    RTS_RESULT r = CmpRegisterTables(pServices, desc.lcTable, desc.cTable, id);
    if (desc.pfExtraExports != nullptr && pServices->pfCMRegisterAPI != nullptr) {
        RTS_RESULT r2 = desc.pfExtraExports(pServices);
        if (r == ERR_OK)
            r = r2;
    }
    return r;
}

inline RTS_RESULT CmpEnterFromDesc(CmpEntryInfo* pInfo, CmpServices* pServices, const CmpEntryDesc& desc, CMPID id,
                                   PF_CmpExportCallback pfExport, PF_CmpGetVersionCallback pfVersion)
{
    RTS_RESULT r = CmpFillEntry(pInfo, pServices, id, pfExport, desc.pfImport, pfVersion, desc.pfCreate,
                                desc.pfDelete, desc.pfHook);
    if (r != ERR_OK)
        return r;
    for (CLASSID cls : desc.classes) {
        if (cls == 0)
            break;
        if (pInfo->in.pfCMRegisterClass != nullptr && pInfo->in.pfCMRegisterClass(id, cls) == RTS_INVALID_HANDLE &&
            !desc.bClassesOptional)
            return ERR_FAILED;
    }
    return ERR_OK;
}

// A descriptor with the given tables.
constexpr CmpEntryDesc CmpWithTables(CmpEntryDesc desc, const CmpExportEntry* pLcTable, const CmpExportEntry* pCTable)
{
    desc.lcTable = pLcTable;
    desc.cTable = pCTable;
    return desc;
}

// Defines the entry function Name__Entry (exported from the library), the
// component's export and version callbacks and its kept services g_Name_CM.
// CMP_ENTRY(Name, {...}) takes id and version from the component list and the
// tables s_<Name>LcTable and s_<Name>CTable of CMP_EXPORT_TABLES;
// CMP_ENTRY_AS(Name, Id, Version, {...}) names all of them itself (stand-ins,
// test probes).
#define CMP_ENTRY_FROM(Name, Id, Version, ...)                                                              \
    CmpServices g_##Name##_CM;                                                                              \
    namespace {                                                                                             \
    const CmpEntryDesc s_##Name##EntryDesc = __VA_ARGS__;                                                   \
    RTS_RESULT Name##_ExportCallback(const char*, RTS_UI32, struct CmpRecord*, RTS_VOID_FCTPTR*) noexcept  \
    {                                                                                                       \
        return ::rts::NoThrow([] { return CmpExportFromDesc(&g_##Name##_CM, s_##Name##EntryDesc, (Id)); }); \
    }                                                                                                       \
    RTS_UI32 Name##_VersionCallback(void) { return (Version); }                                            \
    }                                                                                                       \
    RTS_EXPORT RTS_RESULT Name##__Entry(CmpEntryInfo* pInfo)                                                \
    {                                                                                                       \
        return ::rts::NoThrow([&] {                                                                         \
            return CmpEnterFromDesc(pInfo, &g_##Name##_CM, s_##Name##EntryDesc, (Id), Name##_ExportCallback, \
                                    Name##_VersionCallback);                                                \
        });                                                                                                 \
    }
#define CMP_ENTRY_AS(Name, Id, Version, ...) CMP_ENTRY_FROM(Name, Id, Version, CmpEntryDesc __VA_ARGS__)
#define CMP_ENTRY(Name, ...)                                  \
    CMP_ENTRY_FROM(Name, CMPID_##Name, CMPVERSION_##Name,     \
                   CmpWithTables(CmpEntryDesc __VA_ARGS__, s_##Name##LcTable, s_##Name##CTable))

// Declares what CMP_ENTRY defines, for other files of the component.
#define CMP_DECLARE_ENTRY(Name)         \
    extern CmpServices g_##Name##_CM;   \
    RTS_EXPORT RTS_RESULT Name##__Entry(CmpEntryInfo* pInfo);
