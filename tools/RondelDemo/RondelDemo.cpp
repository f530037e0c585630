// Demo host: loads the driver library from a folder of its own (with a
// "Rondel.ini" beside it), starts the runtime, lets it cycle, prints the
// component list and the log, and stops the runtime again.
//
// Given a controller, it walks the service road instead, with the kit linked
// in: the runtime in a folder of its own, the direct transport by IP address
// (it loads the TCP block driver), session and login, the symbol table, a
// variable list of up to three INT variables read, written and read back,
// and the close.
//
//   RondelDemo [path/to/librondel.so]
//   RondelDemo --controller 127.0.0.1:PORT
#include <arpa/inet.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plccom/CPLCComBase3/CPLCComBase3VarLists.h"
#include "plccom/CPLCComKESP3/CPLCComKESP3.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CM/CMItf.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpRondel/CmpRondelItf.h"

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

// The INT of one value record (little-endian, as the controller sends it).
RTS_I16 IntOf(const RTS_UI8* rec)
{
    return (RTS_I16)(rec[KIT_VALUE_DATA_OFFSET] | (rec[KIT_VALUE_DATA_OFFSET + 1] << 8));
}

// Session, login, symbols, one list read, written and read back, close.
int TalkTo(const PlcConfig& cfg, const DeviceDesc& device, const std::string& controller)
{
    CPLCComKESP3 t(&cfg, &device, nullptr, nullptr, nullptr, nullptr, RTS_INVALID_HANDLE);
    if (t.GetPlcComStatus() != PLCCOMSTATUS_OK)
        return Fail("the transport could not load its block driver");
    if (t.Open() != 0)
        return Fail("no connection to the controller");
    std::printf("connected to %s through the direct transport, channel %u\n", controller.c_str(),
                (unsigned)t.ChannelId());
    int rc = 0;
    bool loggedIn = false;
    if (t.CreateSession("RondelDemo", nullptr, nullptr, 0) != 0 || t.Login() != 0) {
        rc = Fail("session or login refused");
    } else {
        loggedIn = true;
        if (t.LoadSymbols() != 0)
            rc = Fail("the symbols did not load");
    }
    PlcSymbolDesc* symbols = nullptr;
    RTS_UI32 count = 0;
    std::vector<const char*> names;
    if (rc == 0 && t.GetSymbols(&symbols, &count) == 0) {
        std::printf("logged in; %u symbols\n", (unsigned)count);
        for (RTS_UI32 i = 0; i < count && names.size() < 3; ++i)
            if (symbols[i].pszType != nullptr && std::strcmp(symbols[i].pszType, "INT") == 0)
                names.push_back(symbols[i].pszName);
    }
    if (rc == 0 && names.empty())
        rc = Fail("the controller has no INT variable");
    RTS_I32 result = 0;
    PLCCOM_VARLIST list = rc == 0 ? t.DefineVarList(names.data(), (RTS_UI32)names.size(), 0, 0, &result) : nullptr;
    if (rc == 0 && list == nullptr)
        rc = Fail("the variable list was refused");
    RTS_UI8** read = nullptr;
    RTS_UI32 n = 0;
    if (list != nullptr && t.ReadVarList(list, &read, &n) == 0 && n == names.size()) {
        std::vector<RTS_UI8> bytes(2 * n);
        std::vector<RTS_UI8*> in(n);
        for (RTS_UI32 i = 0; i < n; ++i) {
            const RTS_I16 v = IntOf(read[i]);
            std::printf("  %s = %d\n", names[i], (int)v);
            const RTS_UI16 next = (RTS_UI16)(v + 100 + (RTS_I16)i);
            bytes[2 * i] = (RTS_UI8)next;
            bytes[2 * i + 1] = (RTS_UI8)(next >> 8);
            in[i] = &bytes[2 * i];
        }
        bool same = t.WriteVarList(list, n, in.data(), nullptr) == 0 && t.ReadVarList(list, &read, &n) == 0;
        for (RTS_UI32 i = 0; same && i < n; ++i) {
            const RTS_I16 written = (RTS_I16)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            std::printf("  %s := %d, read back %d\n", names[i], (int)written, (int)IntOf(read[i]));
            same = IntOf(read[i]) == written && read[i][KIT_VALUE_VALID_OFFSET] == 1;
        }
        if (same)
            std::printf("wrote and read back %u variables\n", (unsigned)n);
        else
            rc = Fail("the written values did not come back");
    } else if (rc == 0) {
        rc = Fail("the variable list could not be read");
    }
    if (list != nullptr)
        t.DeleteVarList(list, 0);
    // A session that logged in ends with a logout before the channel closes.
    if (loggedIn)
        std::printf("logged out: result %d\n", (int)t.Logout());
    std::printf("closed: result %d\n", (int)t.Close());
    return rc;
}

// The service road through the direct transport; 0 when every step worked.
int ServiceRoad(const std::string& controller)
{
    namespace fs = std::filesystem;
    const size_t colon = controller.rfind(':');
    in_addr ip{};
    if (colon == std::string::npos || inet_pton(AF_INET, controller.substr(0, colon).c_str(), &ip) != 1)
        return Fail("the controller is given as IPv4:PORT");
    const unsigned long port = std::strtoul(controller.c_str() + colon + 1, nullptr, 10);
    if (port == 0 || port > 65535)
        return Fail("the controller's port is 1 to 65535");
    char tmpl[] = "/tmp/RondelDemo.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return Fail("cannot create a temporary folder");
    const fs::path dir = tmpl;
    std::ofstream(dir / "Rondel.ini") << "; settings of the demo's service road\n[CmpLog]\n";
    RondelSetSettingsFile((dir / "Rondel.ini").c_str());
    RTS_I32 state = InitComponents();
    std::printf("runtime started: state %d\n", (int)state);
    int rc = state == 0 ? 0 : Fail("the runtime did not start");
    if (rc == 0) {
        PlcConfig cfg;
        PlcConfigInit(&cfg);
        cfg.pszName = PlcStrDup("demo");
        cfg.ulTimeout = 5000;
        cfg.ulNumTries = 1;
        // IP address and port, and the TCP block driver alone: the UDP driver
        // would broadcast on every network of this host.
        std::string address = controller.substr(0, colon);
        DeviceParamValue values[3] = {};
        values[0].ulType = DEVICE_PARAM_STRING;
        values[0].v.pszValue = address.data();
        values[1].ulType = DEVICE_PARAM_NUMBER;
        values[1].v.ulValue = (RTS_UI32)port;
        values[2].ulType = DEVICE_PARAM_NUMBER;
        values[2].v.ulValue = KESP3_DRIVER_TCP;
        char k0[] = "IpAddress", k1[] = "Port", k2[] = "DriverMask";
        DeviceParam params[3] = {{0, k0, &values[0]}, {0, k1, &values[1]}, {0, k2, &values[2]}};
        DeviceDesc device{};
        device.ulNumParams = 3;
        device.pParams = params;
        rc = TalkTo(cfg, device, controller);
        PlcConfigFree(&cfg);
    }
    RTS_RESULT stop = ExitComponents(1);
    std::printf("runtime stopped: result %u\n", (unsigned)stop);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc == 0 && stop == ERR_OK ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    std::string controller;
    fs::path library = RONDEL_LIBRARY;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--controller") == 0 && i + 1 < argc)
            controller = argv[++i];
        else
            library = argv[i];
    }
    if (!controller.empty())
        return ServiceRoad(controller);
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
