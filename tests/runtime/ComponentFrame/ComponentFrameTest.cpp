// Every component of the component list, seen through its entry: its id and
// version are the list's, its tables are well formed, every C row resolves
// through the component manager once the runtime runs (the loadables are
// not loaded by a start), and the entry a test
// link runs is the one the driver library runs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/CM/CMItf.h"
#include "runtime/CM/CmpEntryKit.h"
#include "runtime/CmpRondel/CmpRondelItf.h"

namespace {

struct Listed {
    const char* name;
    CMPID id;
    RTS_UI32 version;
    bool bStatic; // a row of the static table (else the core or a loadable)
};

#define FRAME_CORE(Name, Id, Version) {#Name, (Id), (Version), false},
#define FRAME_STATIC(Name, Id, Version) {#Name, (Id), (Version), true},
const std::vector<Listed> kListed = {RTS_COMPONENT_LIST(FRAME_CORE, FRAME_STATIC, FRAME_CORE)};

struct Row {
    std::string name;
    RTS_VOID_FCTPTR pf;
    RTS_UI32 signature;
    RTS_UI32 version;
    bool operator==(const Row& o) const
    {
        return name == o.name && signature == o.signature && version == o.version;
    }
};

struct Seen {
    CMPID id = 0;
    RTS_UI32 version = 0;
    std::vector<Row> lc;
    std::vector<Row> c;
    std::vector<CLASSID> classes;
};

Seen* g_seen = nullptr;

RTS_RESULT CaptureTable(const void* pTable, RTS_VOID_FCTPTR pf, RTS_UI32 ulFlag, RTS_UI32)
{
    if (pTable == nullptr || pf != nullptr)
        return ERR_OK; // single names are not part of the tables
    auto& into = ulFlag == CM_TABLE_LOWERCASE ? g_seen->lc : g_seen->c;
    for (auto* e = static_cast<const CmpExportEntry*>(pTable); e->pfExportFunction != nullptr; ++e)
        into.push_back({e->pszName, e->pfExportFunction, e->ulSignature, e->ulVersion});
    return ERR_OK;
}

RTS_RESULT CaptureName(const char*, RTS_VOID_FCTPTR, RTS_UI32, RTS_UI32, RTS_UI32) { return ERR_OK; }

RTS_HANDLE CaptureClass(CMPID, CLASSID cls)
{
    g_seen->classes.push_back(cls);
    return &g_seen;
}

Seen Walk(PF_CmpEntry pfEntry)
{
    Seen seen;
    g_seen = &seen;
    CmpEntryInfo info{};
    info.in.pfCMRegisterAPI = CaptureTable;
    info.in.pfCMRegisterAPI2 = CaptureName;
    info.in.pfCMRegisterClass = CaptureClass;
    EXPECT_EQ(pfEntry(&info), ERR_OK);
    seen.id = (CMPID)info.ulComponentId;
    seen.version = info.pfGetVersion != nullptr ? info.pfGetVersion() : 0;
    if (info.pfExportFunctions != nullptr) {
        EXPECT_EQ(info.pfExportFunctions("", 0, nullptr, nullptr), ERR_OK);
    }
    g_seen = nullptr;
    return seen;
}

// The entry the test link runs for a listed name.
PF_CmpEntry LinkedEntry(const std::string& name)
{
    if (name == "CM")
        return CM__Entry;
    for (const CmpStaticEntry* row = RondelStaticTable(); row->pszName[0] != '\0'; ++row)
        if (name == row->pszName)
            return row->pfEntry;
    for (const CmpStaticEntry* row = RondelLoadableTable(); row->pszName[0] != '\0'; ++row)
        if (name == row->pszName)
            return row->pfEntry;
    return nullptr;
}

TEST(ComponentList, TablesHoldEveryListedComponentOnceInListOrder)
{
    std::vector<std::string> fromTables;
    for (const CmpStaticEntry* row = RondelStaticTable(); row->pszName[0] != '\0'; ++row)
        fromTables.push_back(row->pszName);
    for (const CmpStaticEntry* row = RondelLoadableTable(); row->pszName[0] != '\0'; ++row)
        fromTables.push_back(row->pszName);
    std::vector<std::string> listed;
    for (const Listed& l : kListed)
        if (l.name != std::string("CM"))
            listed.push_back(l.name);
    EXPECT_EQ(fromTables, listed);
    std::vector<CMPID> ids;
    for (const Listed& l : kListed) {
        for (CMPID id : ids)
            EXPECT_NE(id, l.id) << l.name << " shares its id";
        ids.push_back(l.id);
    }
}

TEST(ComponentList, EveryEntryGivesTheListedIdAndVersionAndWellFormedTables)
{
    for (const Listed& l : kListed) {
        SCOPED_TRACE(l.name);
        PF_CmpEntry pf = LinkedEntry(l.name);
        ASSERT_NE(pf, nullptr);
        Seen seen = Walk(pf);
        EXPECT_EQ(seen.id, l.id);
        EXPECT_EQ(seen.version, l.version);
        std::vector<std::string> names;
        for (const Row& r : seen.lc) {
            SCOPED_TRACE(r.name);
            for (char ch : r.name)
                EXPECT_FALSE(ch >= 'A' && ch <= 'Z');
            // A checked lower-case row carries the signature of its name.
            if (r.signature != 0) {
                EXPECT_EQ(r.signature, rts::lc::Signature(r.name.c_str()));
                EXPECT_NE(r.version, 0u);
            }
            names.push_back(r.name);
        }
        for (const Row& r : seen.c) {
            EXPECT_EQ(r.signature, 0u) << r.name;
            names.push_back(r.name);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name is exported twice";
    }
}

class RunningRuntime : public ::testing::Test {
  protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() / ("frame_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / "Rondel.ini") << "";
        m_ini = (m_dir / "Rondel.ini").string();
        RondelSetSettingsFile(m_ini.c_str());
        RondelSetTimeouts(5000, 2000);
        // Walked before the start: an entry run again later would hand the
        // running component this test's services.
        for (const Listed& l : kListed)
            if (l.bStatic || l.name == std::string("CM"))
                m_seen.emplace_back(l.name, Walk(LinkedEntry(l.name)));
        ASSERT_EQ(InitComponents(), RONDEL_STATE_RUNNING);
    }
    void TearDown() override
    {
        RondelUnloadStep();
        RondelSetSettingsFile(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::filesystem::path m_dir;
    std::string m_ini;
    std::vector<std::pair<std::string, Seen>> m_seen;
};

TEST_F(RunningRuntime, EveryCRowOfAStartedComponentResolvesToItsFunction)
{
    ASSERT_FALSE(m_seen.empty());
    for (const auto& [name, seen] : m_seen) {
        SCOPED_TRACE(name);
        for (const Row& r : seen.c) {
            RTS_VOID_FCTPTR pf = nullptr;
            EXPECT_EQ(CMGetAPI2(r.name.c_str(), &pf, 0, 0, 0), ERR_OK) << r.name;
            EXPECT_EQ(pf, r.pf) << r.name;
        }
        for (const Row& r : seen.lc) {
            RTS_VOID_FCTPTR pf = nullptr;
            EXPECT_EQ(CMGetAPI2(r.name.c_str(), &pf, CM_IMPORT_IEC, r.signature, r.version), ERR_OK) << r.name;
            EXPECT_EQ(pf, r.pf) << r.name;
        }
    }
}

TEST_F(RunningRuntime, SelfTestAndReleaseAreInTheComponentManagersTable)
{
    for (const char* name : {"CMBasicChecks", "CMReleaseAPI"}) {
        RTS_VOID_FCTPTR pf = nullptr;
        EXPECT_EQ(CMGetAPI2(name, &pf, 0, 0, 0), ERR_OK) << name;
        EXPECT_NE(pf, nullptr) << name;
    }
}

// A stand-in that a test link kept while the library had the real component
// (or the other way round) shows here as tables that differ.
TEST(ComponentList, TheTestLinkRunsTheEntriesTheLibraryRuns)
{
    void* lib = dlopen(RONDEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const Listed& l : kListed) {
        SCOPED_TRACE(l.name);
        auto pfLib = reinterpret_cast<PF_CmpEntry>(dlsym(lib, (std::string(l.name) + "__Entry").c_str()));
        ASSERT_NE(pfLib, nullptr);
        ASSERT_NE(pfLib, LinkedEntry(l.name)) << "the library's own copy is expected";
        Seen mine = Walk(LinkedEntry(l.name));
        Seen theirs = Walk(pfLib);
        EXPECT_EQ(mine.id, theirs.id);
        EXPECT_EQ(mine.version, theirs.version);
        EXPECT_EQ(mine.lc, theirs.lc);
        EXPECT_EQ(mine.c, theirs.c);
        EXPECT_EQ(mine.classes, theirs.classes);
    }
    // Left loaded: its exit step runs with the process, with nothing started.
}

} // namespace
