// Runs a component's entry function and its export callback against a
// recording stand-in of CMRegisterAPI, so a test can check the id, version and
// both tables of an operating-system component. Header only.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>

#include "runtime/CM/CmpItf.h"

namespace rts::test {

struct SysEntryProbe {
    RTS_RESULT entryResult = 1;
    RTS_RESULT exportResult = 1;
    CmpEntryInfo info{};
    std::map<std::string, RTS_VOID_FCTPTR> lower; // lower-case table
    std::map<std::string, RTS_VOID_FCTPTR> c;     // C table
    int lowerTables = 0;

    template <typename F>
    F Lower(const std::string& name) const
    {
        auto it = lower.find(name);
        return it == lower.end() ? nullptr : reinterpret_cast<F>(it->second);
    }
};

inline SysEntryProbe*& CurrentSysEntryProbe()
{
    static SysEntryProbe* s = nullptr;
    return s;
}

inline RTS_RESULT SysEntryProbeRegister(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 ulFlag, RTS_UI32)
{
    SysEntryProbe* p = CurrentSysEntryProbe();
    if (ulFlag == CM_TABLE_LOWERCASE)
        ++p->lowerTables;
    for (auto* row = static_cast<const CmpExportEntry*>(pTable); row->pfExportFunction != nullptr; ++row)
        (ulFlag == CM_TABLE_LOWERCASE ? p->lower : p->c)[row->pszName] = row->pfExportFunction;
    return ERR_OK;
}

inline SysEntryProbe ProbeSysEntry(PF_CmpEntry pfEntry)
{
    SysEntryProbe probe;
    CurrentSysEntryProbe() = &probe;
    probe.info.in.pfCMRegisterAPI = SysEntryProbeRegister;
    probe.entryResult = pfEntry(&probe.info);
    if (probe.entryResult == ERR_OK && probe.info.pfExportFunctions != nullptr)
        probe.exportResult = probe.info.pfExportFunctions("", 0, nullptr, nullptr);
    CurrentSysEntryProbe() = nullptr;
    return probe;
}

// One component as the component manager sees it: the id and the version its
// entry reports.
struct ComponentFrame {
    const char* name;
    PF_CmpEntry entry;
    RTS_UI32 id;
    RTS_UI32 version;
};

inline void ExpectComponentFrames(std::initializer_list<ComponentFrame> frames)
{
    for (const ComponentFrame& f : frames) {
        auto probe = ProbeSysEntry(f.entry);
        ASSERT_EQ(probe.entryResult, ERR_OK) << f.name;
        EXPECT_EQ(probe.info.ulComponentId, f.id) << f.name;
        ASSERT_NE(probe.info.pfGetVersion, nullptr) << f.name;
        EXPECT_EQ(probe.info.pfGetVersion(), f.version) << f.name;
    }
}

} // namespace rts::test
