// The reply walkers of the application services (group 2): login, logout,
// list, status, start and stop, reset, file consistency, forces, boot
// applications, project and application information. The fuzzer's bytes are
// the reply content of the service that byte 1 picks; every other service of
// the operation answers well (fuzz/FuzzV3Services.h).
#include "FuzzV3Services.h"

// Turns one input into one client operation: the second byte selects a table entry, a transport is
// built that serves the remaining bytes for that entry's service, and the entry's calls run on it.
// The transport is local, so no state passes between inputs. Most results are ignored because a
// refused reply is a valid outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Both selector bytes must exist, and size - 2 below is unsigned, so a shorter input would
    // wrap to a huge length.
    if (size < 2)
        return 0;
    const bool big = (data[0] & 1) != 0;
    struct Op {
        uint16_t service;
        void (*run)(rts::fuzz::V3ServiceTransport&);
    };
    // Captureless lambdas convert to the plain function pointers in Op. Reordering entries changes
    // which operation a saved input reaches.
    static const Op ops[] = {
        {1, [](rts::fuzz::V3ServiceTransport& t) {
             RTS_UI32 s = 0;
             RTS_UI8 code[16], dat[16];
             t.ApplicationLogin("A", &s, code, dat);
         }},
        {2, [](rts::fuzz::V3ServiceTransport& t) { t.ApplicationLogout(1); }},
        {24, [](rts::fuzz::V3ServiceTransport& t) {
             char** names = nullptr;
             RTS_UI32 n = 0;
             // Names left behind by a failed call are walked too, so the count must match the
             // array even then.
             if (t.GetApplicationList(&names, &n) == 0 || names != nullptr)
                 for (RTS_UI32 i = 0; i < n; ++i)
                     (void)std::strlen(names[i]);
             t.GetApplicationList(nullptr, &n);
         }},
        {20, [](rts::fuzz::V3ServiceTransport& t) {
             RTS_I32 st = 0;
             t.GetApplicationStatus(&st, "A");
             t.GetPlcStatus(&st);
         }},
        {16, [](rts::fuzz::V3ServiceTransport& t) { t.SetApplicationStatus(0, "A"); }},
        {18, [](rts::fuzz::V3ServiceTransport& t) { t.ResetApplication(1, "A"); }},
        {40, [](rts::fuzz::V3ServiceTransport& t) {
             RTS_I32 lr = 0, boot = 0, archive = 0;
             t.CheckAppFileConsistency(&lr, "A", &boot, &archive);
         }},
        {33, [](rts::fuzz::V3ServiceTransport& t) { t.CheckForces("A"); }},
        {39, [](rts::fuzz::V3ServiceTransport& t) {
             RTS_I32 lr = 0;
             t.BootAppRegister("A", &lr);
         }},
        {49, [](rts::fuzz::V3ServiceTransport& t) {
             PrjInfo* p = nullptr;
             if (t.GetPrjInfo3("A", &p) == 0 && p != nullptr)
                 for (char* s : p->apszText)
                     if (s != nullptr)
                         (void)std::strlen(s);
         }},
        {41, [](rts::fuzz::V3ServiceTransport& t) {
             PlcAppInfo* a = nullptr;
             if (t.GetAppInfo("A", nullptr, &a) == 0 && a != nullptr)
                 for (char* s : a->apszText)
                     if (s != nullptr)
                         (void)std::strlen(s);
         }},
    };
    // With 11 entries, a byte of 13 gives index 2, the application list (service 24).
    const Op& op = ops[data[1] % (sizeof(ops) / sizeof(ops[0]))];
    rts::fuzz::V3ServiceTransport t(big, 2, op.service, data + 2, size - 2);
    op.run(t);
    return 0;
}
