#include <dlfcn.h>
#include <gtest/gtest.h>

#include "connector/HostInterfaces/HostInterfaces.h"
#include "tools/OrvaneService/OrvaneService.h"

namespace {

// The host gets an IDriver from a library that keeps its C++ names local and
// reaches the client-driver interfaces of the same object by run-time cast.
TEST(RttiAcrossLibrariesTest, HostReachesClientDriverOfALoadedDriver)
{
    void* lib = dlopen(HOST_RTTI_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto create = reinterpret_cast<IDriver* (*)()>(dlsym(lib, "CreateDriver"));
    auto destroy = reinterpret_cast<void (*)(IDriver*)>(dlsym(lib, "DestroyDriver"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    // C++ names stay inside the library, as in the driver library.
    EXPECT_EQ(dlsym(lib, "_ZTI6IDriver"), nullptr);

    IDriver* driver = create();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->GetDriverType(), 1u);
    auto* clientDriver = dynamic_cast<IClientDriver*>(driver);
    auto* clientDriver2 = dynamic_cast<IClientDriver2*>(driver);
    ASSERT_NE(clientDriver, nullptr);
    ASSERT_NE(clientDriver2, nullptr);
    EXPECT_EQ(clientDriver->ReservedClientOperation(), ZN_E_NOT_SUPPORTED);

    CallbackRecorder host;
    EXPECT_EQ(clientDriver2->BrowseDevices(nullptr, &host), ZN_S_OK);
    ASSERT_EQ(host.Count(CallbackKind::DeviceFound), 1u);
    EXPECT_TRUE(host.Records()[0].final);
    destroy(driver);
    dlclose(lib);
}

// The stand-in's objects, made by its library, cast between the interfaces
// they implement in the test program.
TEST(RttiAcrossLibrariesTest, StandInObjectsCastBetweenTheirInterfaces)
{
    CallbackRecorder recorder;
    IReadCompleteCallback* read = &recorder;
    EXPECT_EQ(dynamic_cast<IServiceCallback*>(read), static_cast<IServiceCallback*>(&recorder));
    EXPECT_EQ(dynamic_cast<IDataChangeCallback*>(read), static_cast<IDataChangeCallback*>(&recorder));

    HostSettings settings;
    IConnectConfigSource* config = &settings;
    EXPECT_EQ(dynamic_cast<IBrowseParameters*>(config), static_cast<IBrowseParameters*>(&settings));

    IDataValue* value = CreateDataValue(ZN_TYPE_INT32, 0, nullptr);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(dynamic_cast<IDataItem*>(value), nullptr);
    DestroyDataValue(value);
}

}  // namespace
