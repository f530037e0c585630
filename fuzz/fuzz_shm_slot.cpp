// Slots of the shared-memory block driver as another process leaves them: any
// length and sender bytes, handed over directly and through the own receive
// area with its full and claim bits. Whatever goes up must parse as far as the
// router reads it; nothing is read beyond the slot, and a taken slot is free again.
//
// Input: byte 0 picks the slot and the road (bit 7: through the area), then
// the slot's bytes (u16 length, sender, high byte, block).
#include <unistd.h>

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

void Down()
{
    if (g_hArea != RTS_INVALID_HANDLE)
        SysSharedMemoryClose(g_hArea);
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
    atexit(Down);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Up();
    if (size < 1)
        return 0;
    const RTS_UI32 slot = (data[0] & 0x7F) % BLKDRVSHM_SLOTS;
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
