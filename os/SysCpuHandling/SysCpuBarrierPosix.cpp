#include "os/SysCpuHandling/SysCpuBarrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rts::cpu {

namespace {

long Membarrier(int iCmd) { return syscall(__NR_membarrier, iCmd, 0, 0); }

bool Register()
{
    long supported = Membarrier(MEMBARRIER_CMD_QUERY);
    if (supported < 0 || (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
        return false;
    return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

} // namespace

bool AsymmetricBarriers()
{
    static const bool s_registered = Register();
    return s_registered;
}

void HeavyBarrier()
{
    // Registered once, the command cannot fail later; a fence still keeps
    // this side's own order when it is not.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (AsymmetricBarriers())
        Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // namespace rts::cpu
