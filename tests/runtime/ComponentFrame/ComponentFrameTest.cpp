// Every component of the component list, seen through its entry: its id and
// version are the list's, its tables are well formed, every C row resolves
// through the component manager once the runtime runs (the loadables are
// not loaded by a start), the entry a test link runs is the one the driver
// library runs, and every function an interface header declares RTS_EXPORT is
// a row of its component's tables.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <initializer_list>
#include <map>
#include <sstream>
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

// ---- every RTS_EXPORT declaration of an interface header is published ----------

// C tokens of a text: identifiers, string literals (with their quotes) and
// single punctuation characters; comments are dropped, and with
// skipDirectives so are preprocessor lines (continued ones included).
std::vector<std::string> Tokens(const std::string& text, bool skipDirectives)
{
    std::vector<std::string> out;
    const size_t n = text.size();
    bool lineStart = true;
    for (size_t i = 0; i < n;) {
        const char ch = text[i];
        if (ch == '\n') {
            lineStart = true;
            ++i;
        } else if (ch == ' ' || ch == '\t' || ch == '\r') {
            ++i;
        } else if (text.compare(i, 2, "//") == 0) {
            i = text.find('\n', i);
            i = i == std::string::npos ? n : i;
        } else if (text.compare(i, 2, "/*") == 0) {
            i = text.find("*/", i + 2);
            i = i == std::string::npos ? n : i + 2;
        } else if (ch == '#' && lineStart && skipDirectives) {
            while (i < n && !(text[i] == '\n' && text[i - 1] != '\\'))
                ++i;
        } else {
            lineStart = false;
            size_t j = i + 1;
            if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_') {
                while (j < n && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
                    ++j;
            } else if (ch == '"') {
                while (j < n && text[j] != '"')
                    j += text[j] == '\\' ? 2 : 1;
                j = std::min(j + 1, n);
            }
            out.push_back(text.substr(i, j - i));
            i = j;
        }
    }
    return out;
}

bool IsIdentifier(const std::string& t)
{
    return !t.empty() && (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_');
}

// The functions a header's text declares RTS_EXPORT, comments and preprocessor
// lines left out, entries (<Name>__Entry) not counted: the entry is the
// component itself. A declaration may run over several lines.
std::vector<std::string> ExportedDeclarations(const std::string& text)
{
    const std::vector<std::string> t = Tokens(text, true);
    std::vector<std::string> names;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != "RTS_EXPORT")
            continue;
        size_t j = i + 1;
        while (j < t.size() && t[j] != "(" && t[j] != ";" && t[j] != "{" && t[j] != "}" && t[j] != ")")
            ++j;
        if (j == t.size() || t[j] != "(" || j == i + 1 || !IsIdentifier(t[j - 1]))
            continue;
        const std::string& name = t[j - 1];
        if (name.size() < 7 || name.compare(name.size() - 7, 7, "__Entry") != 0)
            names.push_back(name);
    }
    return names;
}

// RTS_EXPORT functions that their component's table publishes through another
// function on purpose: the row named here stands for them. An empty row name
// is a function the library exports for the host alone, in no table.
struct PublishedElsewhere {
    const char* fn;
    const char* row;
};
const PublishedElsewhere kPublishedElsewhere[] = {
    // The table's forms answer 0 where the exported ones return nothing.
    {"EnumCommDrivers", "GWClientEnumCommDrivers"},
    {"EnumCommDrivers2", "GWClientEnumCommDrivers2"},
};

// Function -> the other names under which a component's sources publish it:
// AS(fn, "Name") or CMP_C_ROW_AS(fn, "Name"), or M(fn) with a one-argument
// row macro defined as CMP_C_ROW_AS(p, "Prefix" #p).
std::map<std::string, std::vector<std::string>> Aliases(const std::string& sources)
{
    const std::vector<std::string> t = Tokens(sources, false);
    const auto at = [&t](size_t i, std::initializer_list<const char*> want) {
        for (const char* w : want) {
            if (i >= t.size() || (w[0] != '\0' && t[i] != w))
                return false;
            ++i;
        }
        return true;
    };
    const auto unquote = [](const std::string& q) { return q.size() >= 2 ? q.substr(1, q.size() - 2) : q; };
    std::map<std::string, std::string> prefixMacros;  // macro -> prefix
    for (size_t i = 0; i + 13 < t.size(); ++i) {
        // # define M ( p ) CMP_C_ROW_AS ( p , "Prefix" # p )
        if (at(i, {"#", "define", "", "(", "", ")", "CMP_C_ROW_AS", "(", ""}) && t[i + 8] == t[i + 4] &&
            at(i + 9, {",", "", "#", "", ")"}) && t[i + 10][0] == '"' && t[i + 12] == t[i + 4])
            prefixMacros[t[i + 2]] = unquote(t[i + 10]);
    }
    std::map<std::string, std::vector<std::string>> aliases;
    for (size_t i = 0; i + 3 < t.size(); ++i) {
        if ((t[i] == "AS" || t[i] == "CMP_C_ROW_AS") && at(i + 1, {"(", "", ",", ""}) && IsIdentifier(t[i + 2]) &&
            t[i + 4][0] == '"')
            aliases[t[i + 2]].push_back(unquote(t[i + 4]));
        auto macro = prefixMacros.find(t[i]);
        if (macro != prefixMacros.end() && at(i + 1, {"(", "", ")"}) && IsIdentifier(t[i + 2]) &&
            (i == 0 || t[i - 1] != "define"))
            aliases[t[i + 2]].push_back(macro->second + t[i + 2]);
    }
    return aliases;
}

// The declared names that no C row of the tables publishes, under its own name,
// under the name its sources give it, or through the row kPublishedElsewhere
// names (confirmed by the table: a row of that name must be there).
std::vector<std::string> Unpublished(const std::vector<std::string>& declared, const std::string& sources,
                                     const Seen& seen)
{
    const auto hasRow = [&seen](const std::string& name) {
        return std::any_of(seen.c.begin(), seen.c.end(), [&](const Row& r) { return r.name == name; });
    };
    const std::map<std::string, std::vector<std::string>> aliasMap = Aliases(sources);
    std::vector<std::string> missing;
    for (const std::string& fn : declared) {
        auto found = aliasMap.find(fn);
        std::vector<std::string> aliases = found != aliasMap.end() ? found->second : std::vector<std::string>{};
        bool hostOnly = false;
        for (const PublishedElsewhere& e : kPublishedElsewhere)
            if (fn == e.fn) {
                hostOnly = hostOnly || e.row[0] == '\0';
                aliases.emplace_back(e.row);
            }
        if (!hostOnly && !hasRow(fn) && std::none_of(aliases.begin(), aliases.end(), hasRow))
            missing.push_back(fn);
    }
    return missing;
}

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ExportedDeclarations, AnUnlistedDeclarationIsReportedAndCommentsAliasesAndListedOnesAreNot)
{
    const std::string header = R"(#pragma once
#define RTS_EXPORT_DOC RTS_EXPORT RTS_RESULT Macro(void)
// RTS_EXPORT RTS_RESULT Commented(void);
/* RTS_EXPORT RTS_RESULT Blocked(void);
   RTS_EXPORT RTS_RESULT AlsoBlocked(void); */
RTS_EXPORT RTS_RESULT Listed(RTS_HANDLE h);
RTS_EXPORT RTS_HANDLE
    Forgotten(const char* pszName,
              RTS_RESULT* pResult);
RTS_API RTS_RESULT Internal(void);
RTS_EXPORT RTS_RESULT Fixture__Entry(CmpEntryInfo* pInfo);
RTS_EXPORT RTS_RESULT Aliased(void);
RTS_EXPORT RTS_RESULT Prefixed(void);
RTS_EXPORT RTS_RESULT AliasedAway(void);
RTS_EXPORT void EnumCommDrivers(PF_GwEnumCommDrv pfCallback);
)";
    const std::vector<std::string> declared = ExportedDeclarations(header);
    EXPECT_EQ(declared,
              (std::vector<std::string>{"Listed", "Forgotten", "Aliased", "Prefixed", "AliasedAway", "EnumCommDrivers"}));

    // Rows named as the function, a row under an alias, a row made by a
    // prefixing row macro, a row that stands for the function by the list;
    // AliasedAway's alias has no row in the table.
    const std::string sources = R"(
#define FIX_EXPORTS(BOTH, LC, OWN, C) C(Listed)
const CmpExportEntry rows[] = {
    CMP_C_ROW_AS(Aliased, "FixAliased"),
    FIX_ROW(Prefixed),
    AS(AliasedAway, "NowhereInTheTable"),
};
#define FIX_ROW(fn) CMP_C_ROW_AS(fn, "Fix" #fn)
)";
    Seen seen;
    for (const char* row : {"Listed", "FixAliased", "FixPrefixed", "GWClientEnumCommDrivers", "Unrelated"})
        seen.c.push_back({row, nullptr, 0, 0});
    EXPECT_EQ(Unpublished(declared, sources, seen), (std::vector<std::string>{"Forgotten", "AliasedAway"}));
    // Without any row, every declaration is missing.
    EXPECT_EQ(Unpublished(declared, sources, Seen{}), declared);
}

// Walks the interface headers of the source tree: a function declared
// RTS_EXPORT in <subsystem>/<Name>/<...>Itf.h is published by component <Name>,
// as the driver library runs it. A header of a folder that is no component
// publishes nothing, so an RTS_EXPORT there fails too; a function published on
// purpose through another row, or for the host alone, is a row of
// kPublishedElsewhere.
TEST(ComponentList, EveryExportedDeclarationOfAnInterfaceHeaderIsInItsComponentsTable)
{
    void* lib = dlopen(RONDEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    size_t checked = 0;
    bool sawComponentManager = false;
    for (const char* sub : {"os", "runtime", "comm", "security", "plccom", "handler", "connector", "driver", "legacy"}) {
        const std::filesystem::path dir = std::filesystem::path(RTS_SOURCE_DIR) / sub;
        if (!std::filesystem::is_directory(dir))
            continue;
        for (const auto& folder : std::filesystem::directory_iterator(dir)) {
            if (!folder.is_directory())
                continue;
            const std::string name = folder.path().filename().string();
            std::vector<std::string> declared;
            std::string sources;
            for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
                const std::string f = file.path().filename().string();
                if (f.size() > 5 && f.compare(f.size() - 5, 5, "Itf.h") == 0)
                    for (std::string& d : ExportedDeclarations(ReadFile(file.path())))
                        declared.push_back(std::move(d));
                if (f.size() > 4 && f.compare(f.size() - 4, 4, ".cpp") == 0)
                    sources += ReadFile(file.path());
            }
            if (declared.empty())
                continue;
            SCOPED_TRACE(std::string(sub) + "/" + name);
            const bool listed = std::any_of(kListed.begin(), kListed.end(), [&](const Listed& l) { return name == l.name; });
            Seen seen;
            if (listed) {
                auto pfLib = reinterpret_cast<PF_CmpEntry>(dlsym(lib, (name + "__Entry").c_str()));
                ASSERT_NE(pfLib, nullptr);
                seen = Walk(pfLib);
            }
            for (const std::string& missing : Unpublished(declared, sources, seen))
                ADD_FAILURE() << missing << " is declared RTS_EXPORT but no row of " << name << "'s export list publishes it";
            checked += declared.size();
            sawComponentManager = sawComponentManager || name == "CM";
        }
    }
    EXPECT_TRUE(sawComponentManager) << "the headers were not found under " << RTS_SOURCE_DIR;
    EXPECT_GT(checked, 2u);
}

} // namespace
