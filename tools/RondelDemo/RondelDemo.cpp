// Demo host: loads the driver library from a folder of its own (with a
// "Rondel.ini" beside it), starts the runtime, lets it cycle, prints the
// component list and the log, and stops the runtime again.
//
//   RondelDemo [path/to/librondel.so]
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "runtime/CM/CMItf.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

std::map<std::string, RTS_VOID_FCTPTR> g_rows;

RTS_RESULT RecordRows(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32, RTS_UI32)
{
    for (auto* row = static_cast<const CmpExportEntry*>(pTable); row->pfExportFunction != nullptr; ++row)
        g_rows[row->pszName] = row->pfExportFunction;
    return ERR_OK;
}

template <typename F>
F Api(PF_CMGetAPI getApi, const char* name)
{
    RTS_VOID_FCTPTR pf = nullptr;
    return getApi(name, &pf, 0) == ERR_OK ? reinterpret_cast<F>(pf) : nullptr;
}

int Fail(const char* what)
{
    std::fprintf(stderr, "RondelDemo: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    const fs::path library = argc > 1 ? fs::path(argv[1]) : fs::path(RONDEL_LIBRARY);
    char tmpl[] = "/tmp/RondelDemo.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return Fail("cannot create a temporary folder");
    const fs::path dir = tmpl;
    std::error_code ec;
    fs::copy_file(library, dir / "librondel.so", ec);
    if (ec)
        return Fail("cannot copy the driver library");
    // The library reads its settings file from its own folder.
    std::ofstream(dir / "Rondel.ini") << "; settings of the demo run\n[CmpLog]\n";
    std::printf("runtime folder: %s\n", dir.c_str());

    void* lib = dlopen((dir / "librondel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        return Fail(dlerror());
    auto entry = reinterpret_cast<PF_CmpEntry>(dlsym(lib, "CmpRondel__Entry"));
    auto getApi = reinterpret_cast<PF_CMGetAPI>(dlsym(lib, "CMGetAPI"));
    if (entry == nullptr || getApi == nullptr)
        return Fail("the library lacks its start-up entry");
    CmpEntryInfo info{};
    info.in.pfCMRegisterAPI = RecordRows;
    if (entry(&info) != ERR_OK || info.pfExportFunctions("", 0, nullptr, nullptr) != ERR_OK)
        return Fail("the start-up entry refused");
    auto initComponents = reinterpret_cast<RTS_I32 (*)(void)>(g_rows["InitComponents"]);
    auto exitComponents = reinterpret_cast<RTS_RESULT (*)(RTS_UI32)>(g_rows["ExitComponents"]);
    if (initComponents == nullptr || exitComponents == nullptr)
        return Fail("the start-up entry does not offer the start");

    RTS_I32 state = initComponents();
    std::printf("runtime started: state %d\n", (int)state);
    if (state != 0)
        return Fail("the runtime did not start");

    // Let it cycle: wait for a few communication cycles of the idle task.
    auto lastCycle = Api<RTS_UI32 (*)(void)>(getApi, "CMGetLastCommCycle");
    int cycles = 0;
    RTS_UI32 seen = lastCycle != nullptr ? lastCycle() : 0;
    for (int i = 0; i < 500 && cycles < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        RTS_UI32 now = lastCycle != nullptr ? lastCycle() : 0;
        cycles += now != seen;
        seen = now;
    }
    std::printf("communication cycles seen: %d\n", cycles);

    auto first = Api<CmpRecord* (*)(RTS_RESULT*)>(getApi, "CMGetFirstComponent");
    auto next = Api<CmpRecord* (*)(CmpRecord*, RTS_RESULT*)>(getApi, "CMGetNextComponent");
    if (first != nullptr && next != nullptr) {
        std::printf("components:\n");
        for (CmpRecord* r = first(nullptr); r != nullptr; r = next(r, nullptr)) {
            RTS_UI32 v = r->ulVersion;
            std::printf("  %-24s id 0x%04x  version %u.%u.%u.%u  state %u\n", r->pszName != nullptr ? r->pszName : "",
                        (unsigned)r->ulId, (unsigned)(v >> 24) & 0xFF, (unsigned)(v >> 16) & 0xFF,
                        (unsigned)(v >> 8) & 0xFF, (unsigned)v & 0xFF, (unsigned)r->usState);
        }
    }

    auto logFirst = Api<RTS_I32 (*)(RTS_HANDLE, LogEntry*, RTS_RESULT*)>(getApi, "LogGetFirstEntry");
    auto logNext = Api<RTS_I32 (*)(RTS_HANDLE, RTS_I32, LogEntry*, RTS_RESULT*)>(getApi, "LogGetNextEntry");
    if (logFirst != nullptr && logNext != nullptr) {
        std::printf("log:\n");
        LogEntry e{};
        RTS_RESULT r = ERR_OK;
        for (RTS_I32 i = logFirst(nullptr, &e, &r); i >= 0 && r == ERR_OK; i = logNext(nullptr, i, &e, &r))
            std::printf("  cmp 0x%04x class %2u info %3u  %s\n", (unsigned)e.CmpId, (unsigned)e.iClassID,
                        (unsigned)e.iInfoID, e.szInfo);
    } else {
        std::printf("log: the logging component publishes no reader yet\n");
    }

    RTS_RESULT stop = exitComponents(1);
    std::printf("runtime stopped: result %u\n", (unsigned)stop);
    // The library stays loaded: its unload step runs at exit and finds the
    // runtime already down.
    fs::remove_all(dir, ec);
    return stop == ERR_OK ? 0 : 1;
}
