// The shared-memory comm driver against a gateway that writes anything into the
// fields it shares: flags, lengths, positions and slot states. Each input is a
// run of 5-byte steps (what, u32 value) between the driver's operations; a
// receive gets a buffer of exactly the size it asks for, so any read beyond
// what was asked or beyond the data area is seen.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "SimGatewayShm.h"
#include "comm/CmpGwClient/GwEngine.h"
#include "comm/CmpGwClientCommDrvShm/CmpGwClientCommDrvShmItf.h"

namespace {

namespace gwshm = rts::gwshm;

RTS_RESULT NoReport(RTS_HANDLE, RTS_HANDLE, RTS_UI32) { return ERR_OK; }

struct Setup {
    std::string base = "GwShmFuzz_" + std::to_string(getpid());
    rts::test::SimShmGateway gw{{base}};
    PF_CmpHookFunction hook = nullptr;
    RTS_HANDLE conn = RTS_INVALID_HANDLE;

    Setup()
    {
        std::string err;
        if (!gw.Create(&err))
            abort();
        CmpEntryInfo info{};
        CmpGwClientCommDrvShm__Entry(&info);
        hook = info.pfHookFunction;
        gwshm::SetStartTask(false);
        gwshm::SetReadyHook(&NoReport);
        hook(CH_INIT, 0, 0);
        if (hook(CH_INIT3, 0, 0) != ERR_OK)
            abort();
    }
    ~Setup()
    {
        hook(CH_EXIT3, 0, 0); // the driver's data areas go with it
        hook(CH_EXIT2, 0, 0);
    }
    std::atomic_ref<uint32_t> Field(RTS_UI32 slot, RTS_UI32 off)
    {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(gw.Service() + GWSHM_SLOT_OFFSET(slot) + off));
    }
    // A connection in slot 0, made afresh when the last input broke it.
    void Connect()
    {
        if (conn != RTS_INVALID_HANDLE)
            gwshm::Ops().CommDrvClose(conn);
        conn = RTS_INVALID_HANDLE;
        for (RTS_UI32 i = 0; i < GWSHM_SLOTS; ++i)
            Field(i, GWSHM_STATE).store(GWSHM_FREE);
        gw.Step();
        GwCommDrvParamValue v{0, GW_PARAM_TYPE_STRING, const_cast<char*>(base.c_str())};
        GwAsyncResult rec{};
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        if (gwshm::Ops().CommDrvBeginConnect(1, &v, &h, &rec) != ERR_REQUEST_PENDING)
            abort();
        for (int i = 0; i < 4; ++i) {
            gwshm::ProgressStep();
            gw.Step();
        }
        if (gwshm::Ops().CommDrvEndConnect(&rec, &conn) != ERR_OK)
            abort();
    }
};

Setup& S()
{
    static Setup s;
    return s;
}

const RTS_UI32 kFields[] = {GWSHM_TOGW_FLAG,       GWSHM_TOGW_LENGTH,       GWSHM_TOGW_POSITION, GWSHM_TOCLIENT_FLAG,
                            GWSHM_TOCLIENT_LENGTH, GWSHM_TOCLIENT_POSITION, GWSHM_STATE};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Setup& s = S();
    s.Connect();
    const RTS_UI32 slot = gwshm::SlotOf(s.conn);
    for (size_t at = 0; at + 5 <= size; at += 5) {
        const uint8_t what = data[at];
        uint32_t value;
        std::memcpy(&value, data + at + 1, 4);
        switch (what % 10) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6:
            s.Field(slot, kFields[what % 10]).store(what >= 0x80 ? value % 12000 : value, std::memory_order_release);
            break;
        case 7: {
            const RTS_UI32 wanted = value % 12000;
            std::vector<uint8_t> buf(wanted);
            DataUnit du{buf.data(), 0};
            const RTS_RESULT r = gwshm::Ops().CommDrvReceive(s.conn, &du, wanted);
            if (r == ERR_OK && du.ulCount > wanted)
                abort();
            // What stays for the next receive lies inside the area.
            if (r == ERR_OK && s.Field(slot, GWSHM_TOCLIENT_POSITION).load() > GWSHM_AREA_SIZE)
                abort();
            break;
        }
        case 8: {
            std::vector<uint8_t> buf(value % 12000, 0x33);
            DataUnit du{buf.data(), (RTS_UI32)buf.size()};
            RTS_UI32 sent = 0;
            const RTS_RESULT r = gwshm::Ops().CommDrvSend(s.conn, &du, &sent);
            if (sent > GWSHM_AREA_SIZE || (r == ERR_OK && sent > buf.size()))
                abort();
            break;
        }
        default:
            if (value & 1)
                gwshm::TaskStep();
            else
                gwshm::ProgressStep();
            break;
        }
    }
    return 0;
}
