// Fuzzes what the simulated controller reads from a client: router headers,
// name-service requests, layer-4 packets on an open channel (the input's
// channel id and check value are patched in so blocks reach the reassembly)
// and whole service requests. First byte: which of the four.
#include <cstdint>
#include <cstring>

#include "SimChannel.h"
#include "SimNameService.h"
#include "SimRouter.h"
#include "SimServices.h"

using namespace simctl;

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

Bytes OpenRequest()
{
    Bytes b = {0xC3, 0x00, 0x02, 0x01, 0, 0, 0, 0};
    PutU32(b, 1);
    PutU32(b, 64000);
    b.push_back(8);
    b.push_back(0);
    PutU16(b, 0);
    SealMeta(b);
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t which = data[0] & 3;
    const uint8_t* p = data + 1;
    const size_t n = size - 1;
    Config cfg;
    cfg.maxReply = 2000;
    Stats st;
    auto quiet = [](const std::string&) {};
    if (which == 0) {
        RouterHeader h;
        if (ParseRouterHeader(p, n, h)) {
            Check(h.headerLength <= n);
            Check(h.receiver.size() + h.sender.size() <= n);
        }
    } else if (which == 1) {
        NsRequest r;
        if (ParseNsRequest(p, n, r))
            (void)AnswerNsRequest(r, cfg.identity, cfg.faults);
    } else if (which == 2) {
        Services svc(cfg, st, quiet);
        Bytes sent;
        ChannelServer l4(
            cfg, st, [&](int, const Bytes&, const Bytes& d) { sent = d; },
            [&](const Bytes& req) { return svc.Handle(req); }, quiet);
        const Bytes peer = {0, 0, 127, 0, 0, 1};
        const Bytes open = OpenRequest();
        l4.Handle(1, peer, open.data(), open.size(), 0);
        Check(sent.size() == 28);
        Bytes in(p, p + n);
        if (in.size() >= 8 && in[0] < 0x80) {
            std::memcpy(&in[2], &sent[14], 2);
            std::memcpy(&in[4], &sent[24], 4);
        }
        // the same bytes three times: as a start, a repeat and after a while
        for (uint32_t t : {1u, 2u, 5000u}) {
            l4.Handle(1, peer, in.data(), in.size(), t);
            l4.Tick(t);
        }
    } else {
        Services svc(cfg, st, quiet);
        const Bytes reply = svc.Handle(Bytes(p, p + n));
        if (!reply.empty()) {
            ServiceHeader h;
            Bytes content;
            Check(ParseService(reply, Order{}, h, content));
        }
    }
    return 0;
}
