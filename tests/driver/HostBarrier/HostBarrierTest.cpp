#include "driver/HostBarrier/HostBarrier.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/CM/CmpComponentList.h"
#include "runtime/CM/CmpItf.h"

namespace {

struct Thrown {
    const char* label;
    void (*raise)();
};
const Thrown kThrown[] = {
    {"allocation failure", [] { throw std::bad_alloc(); }},
    {"standard exception", [] { throw std::out_of_range("x"); }},
    {"anything else", [] { throw 7; }},
};

int g_object = 0;

// The host's own codes: every exception is ZN_E_FAILED, a pointer is null, and
// a status the operation gave passes unchanged.
TEST(HostBarrier, EveryExceptionIsTheHostsFailure)
{
    EXPECT_EQ(rts::host::NoThrow([] { return (uint32_t)ZN_E_NOT_FOUND; }), ZN_E_NOT_FOUND);
    EXPECT_EQ(rts::host::NoThrowPtr([] { return &g_object; }), &g_object);
    for (const Thrown& t : kThrown) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ(rts::host::NoThrow([&]() -> uint32_t {
                      t.raise();
                      return ZN_S_OK;
                  }),
                  ZN_E_FAILED);
        EXPECT_EQ(rts::host::NoThrowPtr([&]() -> int* {
                      t.raise();
                      return &g_object;
                  }),
                  nullptr);
        bool ran = false;
        rts::host::NoThrowVoid([&] {
            ran = true;
            t.raise();
        });
        EXPECT_TRUE(ran);
    }
}

// Services that a host could hand an entry, each failing by a throw.
RTS_HANDLE ThrowingRegisterClass(CMPID, CLASSID) { throw std::bad_alloc(); }
RTS_RESULT ThrowingRegisterApi(const void*, RTS_VOID_FCTPTR, RTS_UI32, RTS_UI32) { throw std::runtime_error("x"); }

// Every component entry the library exports, called through the loaded library
// with services that throw: it answers a code and the process lives on.
TEST(LibraryEntries, ThrowingServicesGiveACodeThroughTheLoadedLibrary)
{
    void* lib = dlopen(RONDEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    std::vector<std::string> names;
#define RTS_TEST_NAME(Name, Id, Version) names.push_back(#Name);
    RTS_COMPONENT_LIST(RTS_TEST_NAME, RTS_TEST_NAME, RTS_TEST_NAME)
#undef RTS_TEST_NAME
    int withClasses = 0, withTables = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto entry = reinterpret_cast<PF_CmpEntry>(dlsym(lib, (name + "__Entry").c_str()));
        ASSERT_NE(entry, nullptr);
        CmpEntryInfo info{};
        info.in.pfCMRegisterClass = ThrowingRegisterClass;
        RTS_RESULT r = entry(&info);
        EXPECT_TRUE(r == ERR_OK || r == ERR_NO_MEMORY) << r;
        withClasses += r == ERR_NO_MEMORY;

        CmpEntryInfo plain{};
        plain.in.pfCMRegisterAPI = ThrowingRegisterApi;
        ASSERT_EQ(entry(&plain), ERR_OK);
        if (plain.pfExportFunctions == nullptr)
            continue;
        r = plain.pfExportFunctions("", 0, nullptr, nullptr);
        EXPECT_TRUE(r == ERR_OK || r == ERR_EXCEPTION) << r;
        withTables += r == ERR_EXCEPTION;
    }
    // The socket layer, the OpenSSL component and the handler-access component
    // register classes; nearly every component publishes tables.
    EXPECT_GE(withClasses, 3);
    EXPECT_GE(withTables, 20);
    dlclose(lib);
}

} // namespace
