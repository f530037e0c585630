// A wait for readiness over any number of sockets that another thread can end
// early: the one way a task of the kit sleeps until a socket is ready or it is
// told to look again (a new socket to watch, an exit request). No set size
// bounds it; the list grows as sockets are added and keeps its memory from
// one wait to the next, so a task's loop allocates only when its list grows.
//
//   waiter.Clear();
//   for (each socket) c.iWait = waiter.Add(c.hSocket, SYSSOCK_WAIT_READ);
//   if (waiter.Wait(100) == ERR_OK)
//       for (each socket) if (waiter.Ready(c.iWait) & SYSSOCK_WAIT_READ) ...
//   ...                                    other thread: waiter.Wake();
//
// A wake-up that comes while no wait runs ends the next wait at once: none is
// lost. An invalid or closed socket in the list shows as SYSSOCK_WAIT_ERROR on
// its entry; it does not fail the wait.
// Thread rules: Clear, Add, Wait and Ready on the owning task only; Wake from
// any thread, as long as the object lives (keep it in state the task owns).
#pragma once

#include <memory>

#include "os/SysSocket/SysSocketItf.h"

// Events of one entry: asked for in Add, reported by Ready.
#define SYSSOCK_WAIT_READ 0x1u  // readable: data, end of stream or an error to collect
#define SYSSOCK_WAIT_WRITE 0x2u // writable (a non-blocking connect completed, or room to send)
#define SYSSOCK_WAIT_ERROR 0x4u // reported only: error or hang-up on the socket, or no socket

namespace rts {

class SysSockWait {
  public:
    // Valid() tells whether the wake-up could be had; without it Wait still
    // waits on the sockets, but Wake does not end it.
    SysSockWait();
    ~SysSockWait();
    SysSockWait(const SysSockWait&) = delete;
    SysSockWait& operator=(const SysSockWait&) = delete;

    bool Valid() const;

    // Empties the list (its memory is kept).
    void Clear();
    // Adds a socket with the events to watch; the entry's index for Ready.
    // An invalid handle is kept as an entry that never becomes ready.
    RTS_UI32 Add(RTS_SOCKET_HANDLE hSocket, RTS_UI32 ulEvents);
    RTS_UI32 Count() const;

    // Waits up to ulTimeoutMs (0: a look without waiting) until an entry is
    // ready or Wake is called. ERR_OK: something is ready or a wake-up came
    // (see Woken); ERR_SOCK_TIMED_OUT: nothing within the time; else the
    // mapped system error.
    RTS_RESULT Wait(RTS_UI32 ulTimeoutMs);
    // What the last wait found on entry ulIndex (0 for an index out of range).
    RTS_UI32 Ready(RTS_UI32 ulIndex) const;
    // The last wait saw a wake-up.
    bool Woken() const;

    // Ends the current or the next wait.
    void Wake();

  private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

} // namespace rts
