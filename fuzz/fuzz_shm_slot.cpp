// Slots of the shared-memory block driver as another process leaves them: any
// length and sender bytes, handed over directly, through the own receive area
// with its full and claim bits, and through the broadcast area with any
// counter and sequence number. Whatever goes up must parse as far as the
// router reads it; nothing is read beyond the slot, a taken slot is free
// again, and whatever a broadcast area held, the next broadcast written by the
// writers' rule comes up, once.
//
// Input: byte 0 picks the slot ((byte 0 & 0x3F) mod 5) and the road (bit 6:
// the broadcast area, else bit 7: the own area, else directly); on the
// broadcast road the counter and the slot's sequence number follow (u32
// little-endian each); then the slot's bytes (u16 length, sender, high byte,
// block).
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "RouterFuzzKit.h"
#include "comm/CmpBlkDrvShm/CmpBlkDrvShmInternal.h"
#include "os/SysShm/SysShmItf.h"

using namespace rts::fuzz;

namespace {

PF_CmpHookFunction g_drv = nullptr;
RTS_UI8* g_area = nullptr;
RTS_HANDLE g_hArea = RTS_INVALID_HANDLE;
RTS_UI8* g_bc = nullptr;
RTS_HANDLE g_hBc = RTS_INVALID_HANDLE;

void Store(RTS_UI8* p, RTS_UI32 off, RTS_UI32 v)
{
    __atomic_store_n(reinterpret_cast<RTS_UI32*>(p + off), v, __ATOMIC_SEQ_CST);
}

RTS_UI32 Le32(const uint8_t* p) { return (RTS_UI32)p[0] | (RTS_UI32)p[1] << 8 | (RTS_UI32)p[2] << 16 | (RTS_UI32)p[3] << 24; }

// Broadcast n from node 4 into its slot, as a writer that keeps the rule puts it.
void Broadcast(RTS_UI32 n)
{
    const RTS_UI32 slot = n % BLKDRVSHM_SLOTS;
    RTS_UI8* s = g_bc + BLKDRVSHM_BC_OFF_SLOTS + BLKDRVSHM_SLOT_SIZE * slot;
    const RTS_UI8 block[] = {2, 0, 4, 0, 0xAB, 0xCD};
    std::memcpy(s, block, sizeof block);
    Store(g_bc, BLKDRVSHM_BC_OFF_SEQ + 4 * slot, n);
    Store(g_bc, BLKDRVSHM_BC_OFF_COUNTER, n);
}

void Down()
{
    if (g_hArea != RTS_INVALID_HANDLE)
        SysSharedMemoryClose(g_hArea);
    if (g_hBc != RTS_INVALID_HANDLE)
        SysSharedMemoryClose(g_hBc);
    g_drv(CH_EXIT_COMM, 0, 0);
    g_drv(CH_EXIT3, 0, 0); // the named objects go with the driver
}

void Up()
{
    static bool up = false;
    if (up)
        return;
    up = true;
    const std::string base = "fz" + std::to_string(getpid());
    RouterUp(("[CmpBlkDrvShm]\nBaseName=" + base + "\n").c_str());
    RouterTestSetServices(&ReadAll, &ReadAll);
    CmpEntryInfo info{};
    Check(CmpBlkDrvShm__Entry(&info) == ERR_OK);
    g_drv = info.pfHookFunction;
    BlkDrvShmTestNoTask(true);
    g_drv(CH_INIT, 0, 0);
    Check(g_drv(CH_INIT3, 0, 0) == ERR_OK);
    g_drv(CH_INIT_COMM, 0, 0);
    Check(BlkDrvShmOwnNumber() == 0);
    RTS_UI64 size = 0;
    g_hArea = SysSharedMemoryOpen(("SHM" + base + "_0_0").c_str(), 0, &size, nullptr);
    Check(g_hArea != RTS_INVALID_HANDLE && size == BLKDRVSHM_AREA_SIZE);
    g_area = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(g_hArea, nullptr));
    size = 0;
    g_hBc = SysSharedMemoryOpen(("BCSHM" + base + "__0").c_str(), 0, &size, nullptr);
    Check(g_hBc != RTS_INVALID_HANDLE && size == BLKDRVSHM_BC_AREA_SIZE);
    g_bc = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(g_hBc, nullptr));
    atexit(Down);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Up();
    if (size < 1)
        return 0;
    const RTS_UI32 slot = (data[0] & 0x3F) % BLKDRVSHM_SLOTS;
    if ((data[0] & 0x40) != 0) {
        if (size < 9)
            return 0;
        const RTS_UI32 counter = Le32(data + 1);
        const size_t n = size - 9 < BLKDRVSHM_SLOT_SIZE ? size - 9 : BLKDRVSHM_SLOT_SIZE;
        RTS_UI8* s = g_bc + BLKDRVSHM_BC_OFF_SLOTS + BLKDRVSHM_SLOT_SIZE * slot;
        std::memset(s, 0, BLKDRVSHM_SLOT_SIZE);
        std::memcpy(s, data + 9, n);
        Store(g_bc, BLKDRVSHM_BC_OFF_SEQ + 4 * slot, Le32(data + 5));
        Store(g_bc, BLKDRVSHM_BC_OFF_COUNTER, counter);
        RTS_I32 up = BlkDrvShmReadBroadcast();
        Check(up >= 0 && up <= BLKDRVSHM_SLOTS);
        // No number left behind holds the next broadcast back, and nothing comes twice.
        Broadcast(counter + 1);
        Check(BlkDrvShmReadBroadcast() >= 1);
        Check(BlkDrvShmReadBroadcast() == 0);
        return 0;
    }
    const RTS_UI8* bytes = data + 1;
    const size_t n = size - 1 < BLKDRVSHM_SLOT_SIZE ? size - 1 : BLKDRVSHM_SLOT_SIZE;
    if ((data[0] & 0x80) == 0) {
        // Exactly the bytes given: a slot image shorter than its length says must not be read past.
        std::vector<RTS_UI8> copy(bytes, bytes + n);
        (void)BlkDrvShmDeliverSlot(copy.data(), (RTS_UI32)copy.size());
        return 0;
    }
    RTS_UI8* s = g_area + BLKDRVSHM_OFF_SLOTS + BLKDRVSHM_SLOT_SIZE * slot;
    std::memset(s, 0, BLKDRVSHM_SLOT_SIZE);
    std::memcpy(s, bytes, n);
    __atomic_fetch_or(reinterpret_cast<RTS_UI32*>(g_area + BLKDRVSHM_OFF_CLAIM), 1u << slot, __ATOMIC_SEQ_CST);
    __atomic_fetch_or(reinterpret_cast<RTS_UI32*>(g_area + BLKDRVSHM_OFF_FULL), 1u << slot, __ATOMIC_SEQ_CST);
    RTS_I32 up = BlkDrvShmReadOwn();
    Check(up == 0 || up == 1);
    Check(__atomic_load_n(reinterpret_cast<RTS_UI32*>(g_area + BLKDRVSHM_OFF_FULL), __ATOMIC_SEQ_CST) == 0);
    Check(__atomic_load_n(reinterpret_cast<RTS_UI32*>(g_area + BLKDRVSHM_OFF_CLAIM), __ATOMIC_SEQ_CST) == 0);
    return 0;
}
