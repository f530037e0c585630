// Fuzzes what a gateway sends: the reply stream of a connected gateway node
// (headers, split payloads, progress reports, record replies) read by the
// client's receive step and dispatch, and the node-record walker on its own.
// First byte: bits 0-1 the gateway version (0.5, 1.0, 2.0), bits 2-4 the bytes
// the driver hands out per call (1 << n). Requests in flight have the ids
// 0x0837217E (resolve all), 0x0837217F (resolve name), 0x08372180 (open) and
// 0x08372181 (send).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/CmpGwClient/CmpGwClientItf.h"
#include "comm/CmpGwClient/GwEngine.h"
#include "comm/CmpGwClient/GwRecords.h"

namespace {

struct Stream {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    uint32_t chunk = 1;
} g_stream;

void Put(std::vector<uint8_t>& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back((uint8_t)(v >> (8 * i)));
}

void Reply(std::vector<uint8_t>& b, uint32_t id, const std::vector<uint8_t>& payload)
{
    Put(b, 0xB6776A6B, 4);
    Put(b, id, 4);
    Put(b, 1, 2);
    Put(b, 0, 2);
    Put(b, (uint32_t)payload.size(), 4);
    b.insert(b.end(), payload.begin(), payload.end());
}

RTS_RESULT BeginConnect(RTS_UI32, const GwCommDrvParamValue*, RTS_HANDLE* phConn, GwAsyncResult*)
{
    *phConn = (RTS_HANDLE)1;
    return ERR_OK;
}
RTS_RESULT EndConnect(GwAsyncResult*, RTS_HANDLE*) { return ERR_OK; }
RTS_RESULT Send(RTS_HANDLE, DataUnit* pData, RTS_UI32* pSent)
{
    *pSent = pData->ulCount;
    return ERR_OK;
}
RTS_RESULT Receive(RTS_HANDLE, DataUnit* pData, RTS_UI32 wanted)
{
    size_t n = std::min<size_t>({(size_t)wanted, (size_t)g_stream.chunk, g_stream.bytes.size() - g_stream.pos});
    if (n == 0)
        return g_stream.pos == g_stream.bytes.size() ? ERR_COMMDRV_CONNECTION_LOST : ERR_REQUEST_PENDING;
    std::memcpy(pData->pData, g_stream.bytes.data() + g_stream.pos, n);
    g_stream.pos += n;
    pData->ulCount = (RTS_UI32)n;
    return ERR_OK;
}
RTS_RESULT Close(RTS_HANDLE) { return ERR_OK; }

RTS_RESULT OnRecord(void*, const GwNodeAddress* n, const GwNodeAddress* p, const GwNodeInfo* info,
                    const RTS_WCHAR* nn, const RTS_WCHAR* dn, const RTS_WCHAR* vn, const char* sn, const RTS_UI8* ex,
                    RTS_UI32 ne)
{
    // Touch everything the callback is given: it must lie inside the message.
    // Texts may sit at odd offsets inside the message: read them bytewise.
    volatile uint32_t sink = info->dwDeviceId + n->nCount + p->nCount;
    for (const RTS_WCHAR* t : {nn, dn, vn}) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(t);
        for (; b[0] != 0 || b[1] != 0; b += 2)
            sink = sink + b[0];
    }
    for (; *sn != 0; ++sn)
        sink = sink + (uint8_t)*sn;
    for (RTS_UI32 i = 0; i < ne; ++i)
        sink = sink + ex[i];
    for (int i = 0; i < n->nCount; ++i)
        sink = sink + ((const uint8_t*)n->pAddress)[2 * i];
    (void)sink;
    return 0;
}

RTS_RESULT OnRecord1(void* u, const GwNodeAddress* n, const GwNodeAddress* p, RTS_UI32, RTS_UI32,
                     const RTS_WCHAR* nn, const RTS_WCHAR* dn)
{
    GwNodeInfo info{};
    return OnRecord(u, n, p, &info, nn, dn, u"", "", nullptr, 0);
}

void Visit(void*, const rts::gw::NodeRecord& r)
{
    OnRecord(nullptr, &r.node, &r.parent, &r.info, r.pwszNodeName, r.pwszDeviceName, r.pwszVendorName, r.pszSerial,
             r.pExtra, r.dwExtraLen);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const uint16_t versions[3][2] = {{0, 5}, {1, 0}, {2, 0}};
    const auto& v = versions[(mode & 3) % 3];

    // The walker alone, on an aligned copy.
    std::vector<uint16_t> aligned(size / 2 + 1);
    std::memcpy(aligned.data(), data + 1, size - 1);
    for (auto layout : {rts::gw::RecordLayout::V05, rts::gw::RecordLayout::V10, rts::gw::RecordLayout::V20})
        rts::gw::WalkNodeRecords((const uint8_t*)aligned.data(), size - 1, layout, 0x20000, Visit, nullptr);

    // The engine, fed the connect replies and then the input.
    rts::gw::ResetState();
    rts::gw::HookFunction(CH_INIT2, 0, 0);
    static GwCommDrvOps ops = {BeginConnect, EndConnect, Send, Receive, Close};
    GwCommDrvDesc desc{};
    RTS_HANDLE hDrv = RTS_INVALID_HANDLE;
    GWClientRegisterCommDrv(&ops, &desc, &hDrv);
    g_stream = {};
    g_stream.chunk = 1u << ((mode >> 2) & 7);
    Reply(g_stream.bytes, 0x0837217D, {(uint8_t)v[0], 0, (uint8_t)v[1], 0});
    Reply(g_stream.bytes, 0x0837217D, {});
    const size_t scripted = g_stream.bytes.size();

    GwAsyncResult conn{};
    RTS_HANDLE hGw = RTS_INVALID_HANDLE;
    if (BeginConnectToGateway(hDrv, 0, nullptr, &hGw, &conn) == ERR_REQUEST_PENDING) {
        for (int i = 0; i < 64 && g_stream.pos < scripted; ++i)
            rts::gw::HookFunction(CH_COMM_CYCLE, 0, 0);
        rts::gw::HookFunction(CH_COMM_CYCLE, 0, 0);
        EndConnectToGateway(&conn, &hGw);
        GwAsyncResult all{}, name{}, open{}, send{};
        BeginIncrementalResolveAllNodes3(hGw, 0, nullptr, OnRecord, &all);
        BeginIncrementalResolveName(u"x", hGw, nullptr, OnRecord1, &name);
        GwChannelParams params{512, u"c"};
        BeginOpenChannel(hGw, GwNodeAddress{nullptr, 0}, params, nullptr, nullptr, nullptr, &open);
        uint8_t req[4] = {1, 2, 3, 4};
        BeginSendRequest(hGw, (RTS_HANDLE)1, DataUnit{req, 4}, nullptr, &send);
        g_stream.bytes.insert(g_stream.bytes.end(), data + 1, data + size);
        // Every call reads at least one byte or fails the node, so this bounds the run.
        for (size_t i = 0; i < size + 8 && !rts::gw::ClientState().nodes.empty(); ++i)
            rts::gw::HookFunction(CH_COMM_CYCLE, 0, 0);
        RTS_UI16 st;
        RTS_UI8 sc;
        RTS_I32 d, t;
        GetRequestStatus(&send, &st, &sc, &d, &t);
    }
    rts::gw::HookFunction(CH_EXIT2, 0, 0);
    rts::gw::ResetState();
    return 0;
}
