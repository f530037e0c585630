// The library's static table with a recording probe added, a settings file in
// a temporary folder of its own, and short start and stop waits.
#pragma once

#include "support/TestName.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/CmpRondel/CmpRondelItf.h"
#include "support/CmpRondelHandler.h"
#include "support/CmpRondelHookRecorder.h"

RONDEL_TEST_PROBE(Probe, 0x7001)

namespace rts::test {

inline const std::vector<RTS_UI32> kFullStartHooks = {
    CH_INIT_SYSTEM, CH_INIT_SYSTEM2, CH_INIT,       CH_POST_INIT, CH_PRE_INIT2,    CH_INIT2,
    CH_PRE_INIT3,   CH_INIT3,        CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS, CH_INIT_COMM, CH_INIT_FINISHED};

class RondelFixture : public ::testing::Test {
  protected:
    // bProbeFirst puts the probe ahead of CmpRondel, so that a probe answering
    // 75 to CH_COMM_CYCLE keeps the cycle from reaching the start-up component.
    void SetUpRuntime(bool bProbeFirst)
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("rondel_" + std::to_string(::getpid()) + "_" +
                 rts::test::CurrentTestName());
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / "Rondel.ini") << "";
        m_ini = (m_dir / "Rondel.ini").string();
        RondelSetSettingsFile(m_ini.c_str());
        RondelSetTimeouts(5000, 2000);
        for (const CmpStaticEntry* row = RondelStaticTable(); row->pszName[0] != '\0'; ++row) {
            if (bProbeFirst && std::strcmp(row->pszName, "CmpRondel") == 0)
                m_table.push_back({"Probe", Probe_ProbeEntry, 0});
            m_table.push_back(*row);
        }
        if (!bProbeFirst)
            m_table.push_back({"Probe", Probe_ProbeEntry, 0});
        m_table.push_back({"", nullptr, 0});
        RondelSetStaticTable(m_table.data());
    }
    void SetUp() override { SetUpRuntime(false); }
    void TearDown() override
    {
        RondelUnloadStep();
        RondelSetStaticTable(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    static std::vector<RTS_UI32> ProbeHooks() { return HookRecorder::Get().Hooks("Probe"); }

    std::filesystem::path m_dir;
    std::string m_ini;
    std::vector<CmpStaticEntry> m_table;
};

} // namespace rts::test
