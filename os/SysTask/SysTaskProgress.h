// A process-wide progress signal for a thread that waits on work done by
// others, where no call tells it when: the exit of a component that answered
// "pending" to an exit hook, a busy prepare-exit listener. A count moves and
// the waiters wake when a task ends, an OS event is set or an event is posted.
// For use inside the kit, not exported.
//
//   rts::progress::Watch w;          // armed while it lives
//   for (;;) {
//       RTS_UI64 mark = w.Mark();    // before looking, so nothing is missed
//       if (Done()) break;
//       w.WaitPast(mark, paceMs);    // woken by progress, at most paceMs
//   }
//
// Raises from the watching thread itself do not count: what it did, it saw
// when it looked.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

namespace rts::progress {

// Something another thread may wait for has happened. Nearly free while no
// one watches (a load and a compiler fence), so it is called on busy paths.
void Raise();

// Arms the signal while it lives; a watch inside another on the same thread
// costs nothing.
class Watch {
public:
    Watch();
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The count now; take it before looking at what is waited for.
    RTS_UI64 Mark() const;
    // Until the count has moved past mark, or ulMs; true when it moved.
    bool WaitPast(RTS_UI64 mark, RTS_UI32 ulMs) const;
};

} // namespace rts::progress
