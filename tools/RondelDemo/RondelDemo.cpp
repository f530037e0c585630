// Demo host: loads the driver library from a folder of its own (with a
// "Rondel.ini" beside it), starts the runtime, lets it cycle, prints the
// component list and the log, and stops the runtime again. Given a
// controller, it loads the TCP block driver, identifies the controller
// through the name service, opens a channel, exchanges a message and closes.
//
//   RondelDemo [--controller 127.0.0.1:PORT] [path/to/librondel.so]
#include <arpa/inet.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/CmpChannelClient/CmpChannelClientItf.h"
#include "comm/CmpNameServiceClient/CmpNameServiceClientItf.h"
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

// What the callbacks of the road hand over to the demo's thread.
struct Road {
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    RTS_RESULT result = ERR_TIMEOUT;
    NodeAddress node{};
    std::string nodeName, deviceName, vendorName;
    std::vector<std::string> replies;
    RTS_UI32 channelError = 0;
};
Road g_road;

std::string Narrow(const RTS_UI8*& p, RTS_UI32 chars)
{
    std::string s;
    for (RTS_UI32 i = 0; i < chars; ++i)
        s += (char)p[2 * i];
    p += 2 * (chars + 1);
    return s;
}

void OnIdentified(RTS_RESULT result, const NodeAddress* pAddr, const NodeInfo* pInfo, RTS_UI16, RTS_UI8, RTS_UINTPTR,
                  RTS_UI32)
{
    std::lock_guard<std::mutex> g(g_road.m);
    if (g_road.answered)
        return;
    g_road.answered = true;
    g_road.result = result;
    if (pAddr != nullptr)
        g_road.node = *pAddr;
    if (pInfo != nullptr) {
        const RTS_UI8* p = reinterpret_cast<const RTS_UI8*>(pInfo) + sizeof(NodeInfo) + 2 * pInfo->head.wParentAddrSize;
        g_road.nodeName = Narrow(p, pInfo->head.wNodeNameLength);
        g_road.deviceName = Narrow(p, pInfo->head.wDeviceNameLength);
        g_road.vendorName = Narrow(p, pInfo->head.wVendorNameLength);
    }
    g_road.cv.notify_all();
}

RTS_RESULT OnMessage(RTS_UINTPTR, RTS_UI16, DataUnit msg)
{
    std::lock_guard<std::mutex> g(g_road.m);
    g_road.replies.emplace_back(reinterpret_cast<const char*>(msg.pData), msg.ulCount);
    g_road.cv.notify_all();
    return ERR_OK;
}

RTS_RESULT OnChannelError(RTS_UINTPTR, RTS_UI16, RTS_UI32 ulError, ChannelAppInterface*)
{
    std::lock_guard<std::mutex> g(g_road.m);
    g_road.channelError = ulError;
    g_road.cv.notify_all();
    return ERR_OK;
}

template <typename F>
bool WaitRoad(int ms, F done)
{
    std::unique_lock<std::mutex> lk(g_road.m);
    return g_road.cv.wait_for(lk, std::chrono::milliseconds(ms), done);
}

// Identify, open, one message, close: the steps a transport takes on the direct road.
int WalkTheRoad(PF_CMGetAPI getApi, const std::string& controller)
{
    const size_t colon = controller.rfind(':');
    in_addr ip{};
    if (colon == std::string::npos || inet_pton(AF_INET, controller.substr(0, colon).c_str(), &ip) != 1)
        return Fail("the controller is given as IPv4:PORT");
    const unsigned long port = std::strtoul(controller.c_str() + colon + 1, nullptr, 10);
    if (port == 0 || port > 65535)
        return Fail("the controller's port is 1 to 65535");
    auto resolve = Api<decltype(&NSResolveBlkDrvAddress3)>(getApi, "NSResolveBlkDrvAddress3");
    auto open = Api<decltype(&NetClientOpenChannel)>(getApi, "NetClientOpenChannel");
    auto openResult = Api<decltype(&NetClientOpenChannelResult)>(getApi, "NetClientOpenChannelResult");
    auto attach = Api<decltype(&NetClientRegisterAppInterface)>(getApi, "NetClientRegisterAppInterface");
    auto detach = Api<decltype(&NetClientUnregisterAppInterface)>(getApi, "NetClientUnregisterAppInterface");
    auto send = Api<decltype(&NetClientSend)>(getApi, "NetClientSend");
    auto close = Api<decltype(&NetClientCloseChannel)>(getApi, "NetClientCloseChannel");
    if (!resolve || !open || !openResult || !attach || !detach || !send || !close)
        return Fail("the library lacks the name service or the channel client");

    // The TCP block-driver address: the port high byte first, then the IPv4 octets.
    BlkDrvAddress blk{};
    blk.nLength = 6;
    blk.address[0] = (RTS_UI8)(port >> 8);
    blk.address[1] = (RTS_UI8)port;
    std::memcpy(blk.address + 2, &ip, 4);
    std::printf("identifying the controller at %s ...\n", controller.c_str());
    if (RTS_RESULT r = resolve(BLKDRV_TYPE_TCP, 0, 48, &blk, 5000, 0, &OnIdentified); r != ERR_OK) {
        std::fprintf(stderr, "RondelDemo: the name-service request failed (%u)\n", (unsigned)r);
        return 1;
    }
    if (!WaitRoad(10000, [] { return g_road.answered; }) || g_road.result != ERR_OK)
        return Fail("the controller did not answer");
    std::string words;
    for (RTS_UI32 i = 0; i < g_road.node.nCount; ++i) {
        const auto* w = reinterpret_cast<const RTS_UI8*>(&g_road.node.address[i]);
        char t[8];
        std::snprintf(t, sizeof t, "%02X%02X.", w[0], w[1]);
        words += t;
    }
    std::printf("found: node \"%s\", device \"%s\", vendor \"%s\", address %s\n", g_road.nodeName.c_str(),
                g_road.deviceName.c_str(), g_road.vendorName.c_str(), words.c_str());

    PeerAddress peer{0, 0, g_road.node.nCount, g_road.node.address};
    RTS_UI32 request = 0;
    RTS_RESULT r = open(peer, 4096, &request);
    RTS_UI16 channel = 0;
    RTS_UI32 granted = 0;
    RTS_UI8 order = 0;
    // The open is decided when the response arrives: polled, as a transport does.
    for (int i = 0; r == ERR_REQUEST_PENDING && i < 10000; ++i) {
        r = openResult(request, &channel, &granted, &order);
        if (r == ERR_REQUEST_PENDING)
            WaitRoad(1, [] { return false; });
    }
    if (r != ERR_OK) {
        std::fprintf(stderr, "RondelDemo: the channel did not open (%u)\n", (unsigned)r);
        return 1;
    }
    std::printf("channel %u open, %u bytes per message\n", (unsigned)channel, (unsigned)granted);
    struct {
        void* self;
        RTS_UINTPTR user;
    } owner{nullptr, 0};
    ChannelAppInterface itf{&owner, &OnMessage, &OnChannelError};
    attach(channel, &itf);
    std::string hello = "Hello from the demo host";
    send(channel, DataUnit{reinterpret_cast<RTS_UI8*>(hello.data()), (RTS_UI32)hello.size()});
    const bool replied = WaitRoad(10000, [] { return !g_road.replies.empty() || g_road.channelError != 0; });
    if (replied && !g_road.replies.empty())
        std::printf("sent \"%s\", the controller answered \"%s\"\n", hello.c_str(), g_road.replies[0].c_str());
    detach(channel, &itf);
    r = close(channel);
    std::printf("channel closed: result %u\n", (unsigned)r);
    if (!replied || g_road.replies.empty())
        return Fail("no answer on the channel");
    return 0;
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
    char tmpl[] = "/tmp/RondelDemo.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return Fail("cannot create a temporary folder");
    const fs::path dir = tmpl;
    std::error_code ec;
    fs::copy_file(library, dir / "librondel.so", ec);
    if (ec)
        return Fail("cannot copy the driver library");
    // The library reads its settings file from its own folder.
    // The library reads its settings file from its own folder. The TCP block
    // driver the library ships is loaded by name; only it, because the UDP
    // driver would broadcast on every network of this host.
    std::ofstream(dir / "Rondel.ini") << "; settings of the demo run\n[CmpLog]\n"
                                      << (controller.empty() ? "" : "[ComponentManager]\nComponent.0=CmpBlkDrvTcp\n");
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

    const int road = controller.empty() ? 0 : WalkTheRoad(getApi, controller);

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
    return stop == ERR_OK && road == 0 ? 0 : 1;
}
