// The reply walkers of the device services (group 1) and of the settings
// services behind the rename (group 6): operating mode read and set, origin
// reset and its configuration (twice, so that kept option names are compared),
// node name, echo, settings key removal and text. The fuzzer's bytes are the
// reply content of the service that byte 1 picks; every other service of the
// operation answers well (fuzz/FuzzV3Services.h).
#include "FuzzV3Services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool big = (data[0] & 1) != 0;
    struct Op {
        uint16_t group, service;
        void (*run)(rts::fuzz::V3ServiceTransport&);
    };
    static const Op ops[] = {
        {1, 7, [](rts::fuzz::V3ServiceTransport& t) {
             RTS_UI32 m = 0;
             t.GetDeviceOpMode(&m);
             RTS_I32 lr = 0;
             t.SetDeviceOpMode(2, &lr);
         }},
        {1, 6, [](rts::fuzz::V3ServiceTransport& t) {
             RTS_I32 lr = 0;
             t.SetDeviceOpMode(2, &lr);
         }},
        {1, 4, [](rts::fuzz::V3ServiceTransport& t) {
             RTS_UI32 bits = 0;
             RTS_I32 lr = 0;
             t.ResetOriginDevice(3, &bits, &lr);
         }},
        {1, 11, [](rts::fuzz::V3ServiceTransport& t) {
             t.SetRuntimeVersion("3.5.12.0");
             for (int i = 0; i < 2; ++i) {
                 RTS_UI32 o = 0, r = 0;
                 char** names = nullptr;
                 RTS_I32 lr = 0;
                 t.GetResetOriginDeviceConfig(&o, &r, &names, &lr);
                 for (int k = 0; names != nullptr && k < PLCCOM3_ORIGIN_OPTIONS_MAX; ++k)
                     if (names[k] != nullptr)
                         (void)std::strlen(names[k]);
             }
         }},
        {1, 9, [](rts::fuzz::V3ServiceTransport& t) { t.RenamePlc(u"Node"); }},
        {1, 5, [](rts::fuzz::V3ServiceTransport& t) {
             RTS_UI32 send = 20, receive = 12;
             RTS_I32 lr = 0;
             t.SendEcho(&send, &receive, &lr);
             t.SendEcho(nullptr, nullptr, &lr);
         }},
        {6, 5, [](rts::fuzz::V3ServiceTransport& t) { t.RenamePlc(u""); }},
        {6, 4, [](rts::fuzz::V3ServiceTransport& t) { t.RenamePlc(u"Node"); }},
    };
    const Op& op = ops[data[1] % (sizeof(ops) / sizeof(ops[0]))];
    rts::fuzz::V3ServiceTransport t(big, op.group, op.service, data + 2, size - 2);
    op.run(t);
    return 0;
}
