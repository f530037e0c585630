// A pair of barriers for a hot path that must see a rare writer: the hot side
// pays a compiler fence where the process can make every one of its threads
// pass a full barrier on the rare side's demand, and a full fence elsewhere.
// For use inside the kit, not exported.
#pragma once

#include <atomic>

namespace rts::cpu {

// Whether HeavyBarrier stands in for the hot side's fence; decided once per
// process on the first call, the same answer ever after.
bool AsymmetricBarriers();

// Hot side: orders this thread's earlier stores before its later loads, as
// seen by a caller of HeavyBarrier. bAsymmetric is AsymmetricBarriers().
inline void LightBarrier(bool bAsymmetric)
{
    if (bAsymmetric)
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Rare side: every running thread of the process passes a full barrier before
// this returns (a full fence of its own without AsymmetricBarriers()).
void HeavyBarrier();

} // namespace rts::cpu
