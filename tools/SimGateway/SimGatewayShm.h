// The shared-memory front end of the simulated gateway, with plain POSIX calls
// and a slot-protocol code of its own: it creates the service area, accepts
// connects by opening the client's data areas, and moves each connection's
// bytes between those areas and one SimGateway engine per slot.
//
// It takes part in the kit's rule for named memory on this system: whoever
// uses an object holds a shared open-file-description lock on the byte just
// past 2^40 (an object nobody holds counts as left by a dead process).
// Thread rules: one thread calls Step; the test thread may read Service().
#pragma once

#include "SimGateway.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rts::test {

class SimShmGateway {
public:
    struct Config {
        std::string base;
        bool refuse = false;      // answers every connect with state 5
        bool neverAccept = false; // leaves connects in state 2
        bool silent = false;      // takes every buffer, answers nothing
        std::function<std::unique_ptr<SimGateway>()> make = [] { return std::make_unique<SimGateway>(); };
    };
    explicit SimShmGateway(Config c);
    ~SimShmGateway();
    SimShmGateway(const SimShmGateway&) = delete;
    SimShmGateway& operator=(const SimShmGateway&) = delete;

    // Creates the service area (a leftover nobody holds is taken over).
    bool Create(std::string* pError);
    // One pass over the ten slots.
    void Step();
    // The mapped service area (296 bytes), for tests that write into it.
    uint8_t* Service() { return service_; }
    // The engine of a connected slot, or null.
    SimGateway* Engine(int slot);
    // Buffers taken from the client, per slot, in the order they came.
    std::vector<uint32_t> BufferSizes(int slot);

private:
    struct Slot;
    Config cfg_;
    int fd_ = -1;
    uint8_t* service_ = nullptr;
    std::unique_ptr<Slot[]> slots_;
};

} // namespace rts::test
