// The simulated controller's monitoring group 27: 1 reads and 2 writes bytes
// of numbered byte areas, each value addressed by area and offset in the
// descriptor that comes with it. Values are kept in the controller's byte
// order; the request's numbers are read in it too.
// Thread rules: one thread at a time (the controller's lock).
#pragma once

#include <map>
#include <vector>

#include "SimBTag.h"

namespace simctl {

struct MonitoringSwitches {
    uint32_t maxValues = 0;  // values one read answers before it stops with status 8 (0: no limit)
    uint32_t status = 0;     // a status sent in place of the service's work (7, 11, ...); 0 none
    uint32_t readRequests = 0;
    uint32_t writeRequests = 0;
};

class Monitoring {
public:
    static constexpr uint32_t kAreaSize = 65536 + 64; // offsets above 0xFFFF are reachable
    static bool Serves(uint16_t group, uint16_t service) { return group == 27 && (service == 1 || service == 2); }
    std::vector<OutTag> Handle(uint16_t service, const Bytes& content, const Order& o);
    // The bytes of an area (made, zeroed, on first use).
    Bytes& Area(uint32_t area);
    MonitoringSwitches& Switches() { return sw_; }

private:
    std::vector<OutTag> Read(const InTag& entries, const Order& o);
    std::vector<OutTag> Write(const InTag& entries, const Order& o);
    std::map<uint32_t, Bytes> areas_;
    MonitoringSwitches sw_;
};

} // namespace simctl
