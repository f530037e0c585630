// Name-service responder: answers identify (0xC202) always and resolve by
// name (0xC201) when the name is the node name, in the reply version the
// faults ask for. Thread rules: pure functions, any thread.
#pragma once

#include <optional>

#include "SimConfig.h"
#include "SimWire.h"

namespace simctl {

constexpr uint16_t kNsResolveName = 0xC201;
constexpr uint16_t kNsIdentify = 0xC202;
constexpr uint16_t kNsReplyMagic = 0xC280;

struct NsRequest {
    uint16_t type = 0;
    uint16_t version = 0;
    uint32_t requestId = 0;
    std::u16string name; // 0xC201 only
};

// False for fewer than 8 bytes, an unknown type, or a name without its 0 character.
bool ParseNsRequest(const uint8_t* p, size_t n, NsRequest& r);

// The reply for one request, or nothing when this node does not answer it.
std::optional<Bytes> AnswerNsRequest(const NsRequest& r, const Identity& id, const Faults& f);

// One reply in the given version (0x0101, 0x0102, 0x0103, 0x0201, 0x0301, 0x0400),
// shaped by the name-service mode.
Bytes BuildNsReply(uint32_t requestId, const Identity& id, uint16_t version, NsMode mode);

} // namespace simctl
