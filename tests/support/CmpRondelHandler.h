// A stand-in for what the controller handler does with the runtime: its
// constructor starts it, its destructor stops it, and SetFullExitOnDelete
// makes the last destructor run the full exit. The handler remembers whether
// its start was counted and owes a stop only then. Header only.
#pragma once

#include "runtime/CmpRondel/CmpRondelItf.h"

namespace rts::test {

class RondelHandlerStandIn {
  public:
    RondelHandlerStandIn() { m_state = RondelInitComponents(&m_bCounted); }
    ~RondelHandlerStandIn()
    {
        if (m_bCounted)
            ExitComponents(RondelGetFullExitOnDelete());
    }
    RondelHandlerStandIn(const RondelHandlerStandIn&) = delete;
    RondelHandlerStandIn& operator=(const RondelHandlerStandIn&) = delete;

    static RTS_RESULT SetFullExitOnDelete()
    {
        RondelSetFullExitOnDelete();
        return ERR_OK;
    }
    RTS_I32 StartState() const { return m_state; }
    bool Counted() const { return m_bCounted != 0; }

  private:
    RTS_I32 m_state = 0;
    RTS_UI32 m_bCounted = 0;
};

} // namespace rts::test
