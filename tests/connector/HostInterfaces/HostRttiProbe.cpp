// A driver object behind the host interfaces, exported the way the driver
// library exports: C entry points only, every C++ name local.
#include "connector/HostInterfaces/HostInterfaces.h"

namespace {

class ProbeDriver final : public IClientDriver2 {
public:
    uint32_t Initialize(void*, void*, IDataValueFactory*, IDriverLogger*) override { return ZN_S_OK; }
    uint32_t GetDriverType() override { return 1; }
    uint32_t GetProperty(const char*, IDataValue*) override { return ZN_E_NOT_FOUND; }
    uint32_t ReservedClientOperation() override { return ZN_E_NOT_SUPPORTED; }
    IClient* CreateClient() override { return nullptr; }
    uint32_t DestroyClient(IClient*) override { return ZN_S_OK; }
    uint32_t BrowseDevices(IBrowseParameters* params, IBrowseCallback* cb) override
    {
        if (!cb)
            return ZN_E_BAD_ARGUMENT;
        cb->DeviceFound(nullptr, ZN_S_OK, true);
        return ZN_S_OK;
    }
};

}  // namespace

extern "C" RTS_HOST_API IDriver* CreateDriver()
{
    return new ProbeDriver;
}

extern "C" RTS_HOST_API void DestroyDriver(IDriver* driver)
{
    delete driver;
}
