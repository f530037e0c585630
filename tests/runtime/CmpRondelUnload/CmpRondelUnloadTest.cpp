// The driver library loaded with dlopen in a child process: starting the
// runtime through the exported entries, finding functions with the exported
// CMGetAPI, and the unload step at dlclose and at process exit.
#include "support/TestName.h"
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "runtime/CM/CmpItf.h"

namespace {

// What the library's export callbacks offer, by name.
std::map<std::string, RTS_VOID_FCTPTR> g_rows;
RTS_RESULT RecordRows(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32, RTS_UI32)
{
    for (auto* row = static_cast<const CmpExportEntry*>(pTable); row->pfExportFunction != nullptr; ++row)
        g_rows[row->pszName] = row->pfExportFunction;
    return ERR_OK;
}

// Threads of this process named "RondelIdle" (sanitizers run threads of their own).
int IdleThreads()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name == "RondelIdle";
        }
        closedir(d);
    }
    return n;
}

class RondelLibrary : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A folder of its own: the library reads "Rondel.ini" beside itself.
        m_dir = std::filesystem::temp_directory_path() /
                ("rondel_lib_" + std::to_string(::getpid()) + "_" +
                 rts::test::CurrentTestName());
        std::filesystem::create_directories(m_dir);
        std::filesystem::copy_file(RONDEL_LIBRARY, m_dir / "librondel.so",
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(m_dir / "Rondel.ini") << "";
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // Runs the body in a child process; its return value is the exit code.
    static int InChild(const std::function<int()>& body, bool bExitNormally)
    {
        pid_t pid = fork();
        if (pid == 0) {
            int code = body();
            if (bExitNormally)
                exit(code); // the exit list runs: the unload step of a library still loaded
            _exit(code);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

    void* Open() const { return dlopen((m_dir / "librondel.so").c_str(), RTLD_NOW | RTLD_LOCAL); }

    // Starts the runtime through the start-up component's exported entry.
    static int Start(void* lib)
    {
        auto entry = reinterpret_cast<PF_CmpEntry>(dlsym(lib, "CmpRondel__Entry"));
        if (entry == nullptr)
            return 20;
        CmpEntryInfo info{};
        info.in.pfCMRegisterAPI = RecordRows;
        if (entry(&info) != ERR_OK || info.pfExportFunctions == nullptr ||
            info.pfExportFunctions("", 0, nullptr, nullptr) != ERR_OK)
            return 21;
        auto init = reinterpret_cast<RTS_I32 (*)(void)>(g_rows["InitComponents"]);
        if (init == nullptr)
            return 22;
        return init() == 0 ? 0 : 23;
    }

    std::filesystem::path m_dir;
};

// Checked after the library's own exit handlers have run (they were
// registered later, so they run first): no thread of the library is left,
// and the runtime is down (nothing is found any more).
PF_CMGetAPI g_getApi = nullptr;
void CheckAfterUnloadStep()
{
    RTS_VOID_FCTPTR pf = nullptr;
    if (IdleThreads() != 0)
        _exit(40);
    if (g_getApi != nullptr && g_getApi("CMGetCoreVersion", &pf, 0) == ERR_OK)
        _exit(41);
}

// The library stays mapped after dlclose while threads hold its thread-local
// state, so the unload step is seen at process exit, where it always runs.
TEST_F(RondelLibrary, LoadAndUnloadWithoutAStartLeaveNothingRunning)
{
    EXPECT_EQ(0, InChild(
                     [&] {
                         atexit(CheckAfterUnloadStep);
                         void* lib = Open();
                         if (lib == nullptr)
                             return 1;
                         return dlclose(lib) == 0 ? 0 : 2;
                     },
                     true));
}

TEST_F(RondelLibrary, ExportedLookupFindsPublishedFunctionsWhileRunning)
{
    EXPECT_EQ(0, InChild(
                     [&] {
                         atexit(CheckAfterUnloadStep);
                         void* lib = Open();
                         if (lib == nullptr)
                             return 1;
                         g_getApi = reinterpret_cast<PF_CMGetAPI>(dlsym(lib, "CMGetAPI"));
                         RTS_VOID_FCTPTR pf = nullptr;
                         if (g_getApi == nullptr || g_getApi("CRC32Update2", &pf, 0) == ERR_OK)
                             return 2; // nothing is published before the start
                         if (int r = Start(lib))
                             return r;
                         RTS_VOID_FCTPTR init = nullptr, update = nullptr, finish = nullptr, version = nullptr;
                         if (g_getApi("CRC32Init", &init, 0) != ERR_OK ||
                             g_getApi("CRC32Update2", &update, 0) != ERR_OK ||
                             g_getApi("CRC32Finish2", &finish, 0) != ERR_OK ||
                             g_getApi("CMGetCoreVersion", &version, 0) != ERR_OK)
                             return 3;
                         RTS_UI32 crc = reinterpret_cast<RTS_UI32 (*)(void)>(init)();
                         crc = reinterpret_cast<RTS_UI32 (*)(RTS_UI32, const void*, RTS_SIZE)>(update)(
                             crc, "123456789", 9);
                         if (reinterpret_cast<RTS_UI32 (*)(RTS_UI32)>(finish)(crc) != 0xCBF43926u)
                             return 4;
                         RTS_UI32 v = 0;
                         if (reinterpret_cast<RTS_RESULT (*)(RTS_UI32*)>(version)(&v) != ERR_OK || v != 0x0305121Eu)
                             return 5;
                         return dlclose(lib) == 0 ? 0 : 6;
                     },
                     true));
}

TEST_F(RondelLibrary, UnloadAfterADefaultStopRunsTheFullExit)
{
    EXPECT_EQ(0, InChild(
                     [&] {
                         atexit(CheckAfterUnloadStep);
                         void* lib = Open();
                         if (int r = lib == nullptr ? 1 : Start(lib))
                             return r;
                         g_getApi = reinterpret_cast<PF_CMGetAPI>(dlsym(lib, "CMGetAPI"));
                         auto exitComponents = reinterpret_cast<RTS_RESULT (*)(RTS_UI32)>(g_rows["ExitComponents"]);
                         if (exitComponents == nullptr || exitComponents(0) != ERR_OK)
                             return 2;
                         // Stopped down to the tasks: the components are still listed.
                         RTS_VOID_FCTPTR pf = nullptr;
                         return g_getApi("CMGetCoreVersion", &pf, 0) == ERR_OK ? 0 : 3;
                     },
                     true));
}

} // namespace
