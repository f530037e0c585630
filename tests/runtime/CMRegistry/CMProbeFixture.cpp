/*
 * Brings a component manager up and down again around one test. SetUp makes a private directory
 * with an empty settings file and enables the memory pool through its hook; Start then creates the
 * registries and lists CM as the first record. AddBuiltIn lists a record, calls its entry and,
 * when that succeeds, moves it to CMP_STATE_ENTRY_DONE. TearDown empties the list before it
 * deletes the registries, and only then shuts the pool down.
 */
#include "CMProbeFixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "runtime/CmpMemPool/CmpMemPoolItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace rts::test {

void CMFixture::SetUp()
{
    char tmpl[] = "/tmp/cmregXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    std::string ini = m_dir + "/Rondel.ini";
    std::FILE* f = std::fopen(ini.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    SettgSetDatabaseName(ini.c_str());

    CmpEntryInfo info{};
    ASSERT_EQ(CmpMemPool__Entry(&info), ERR_OK);
    m_memPoolHook = info.pfHookFunction;
    m_memPoolHook(CH_INIT_SYSTEM, 0, 0);
}

void CMFixture::SetSetting(const char* key, int value)
{
    SettgSetIntValue("ComponentManager", key, value, 10);
}

void CMFixture::Start()
{
    ASSERT_EQ(CMRegistryCreate(), ERR_OK);
    ASSERT_EQ(CMRegistryCreateLocks(), ERR_OK);
    m_started = true;
    ASSERT_NE(AddBuiltIn("CM", CM__Entry), nullptr);
}

CmpRecord* CMFixture::AddBuiltIn(const char* name, PF_CmpEntry entry)
{
    CmpRecord tmpl{};
    tmpl.pszName = name;
    tmpl.hModule = RTS_INVALID_HANDLE;
    tmpl.pfEntry = entry;
    tmpl.usState = CMP_STATE_LOADED;
    tmpl.usFlags = CMP_FLAG_STATIC;
    RTS_RESULT r = ERR_FAILED;
    auto* rec = static_cast<CmpRecord*>(CMAddComponent(&tmpl, &r));
    if (r != ERR_OK)
        return nullptr;
    // A component whose entry fails is still handed back, without the new state, so null means
    // only that the add failed.
    if (CMCallEntry(rec, 0) != ERR_OK)
        return rec;
    rec->usState = CMP_STATE_ENTRY_DONE;
    CMSetClassOwners(rec);
    return rec;
}

void CMFixture::TearDown()
{
    if (m_started) {
        // Takes the first record anew each time, because the one just handled is gone from the
        // list.
        while (CmpRecord* r = CMGetFirstComponent(nullptr)) {
            if (r->hModule != RTS_INVALID_HANDLE)
                CMUnloadModule(r->hModule);
            CMRemoveComponent(r);
        }
        CMRegistryDeleteLocks();
        CMRegistryDelete();
    }
    m_memPoolHook(CH_EXIT, 0, 0);
    m_memPoolHook(CH_EXIT_SYSTEM, 0, 0);
    CmpEntryInfo settings{};
    if (CmpSettings__Entry(&settings) == ERR_OK)
        settings.pfHookFunction(CH_EXIT_SYSTEM, 0, 0); // closes the settings file
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

} // namespace rts::test
