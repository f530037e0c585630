// The interfaces between the host service and the driver: what the host hands
// to the driver (value factory, logger, configuration source, browse
// parameters, data values and items, callbacks) and what the driver hands to
// the host (driver and client interfaces). Compiled into the driver and into
// every host, so every class has default visibility: the host reaches
// IClientDriver2 from the IDriver it gets with dynamic_cast, which needs the
// run-time type information to match across the shared-library boundary.
//
// Only the operations and their order are fixed; a host object's inner working
// is the host's. Statuses are 32-bit host status codes (ZN_STATUS_TABLE).
// Thread rules: the driver calls the logger from any thread; callbacks come on
// the client's pool workers, DeviceFound on the browse result thread. One data
// value or item is used by one thread at a time.
#pragma once

#include <cstdint>

#define RTS_HOST_API __attribute__((visibility("default")))

// ---- host status codes -------------------------------------------------------
// X(name, value)
#define ZN_STATUS_TABLE(X)                   \
    X(ZN_S_OK, 0x00000000u)                  \
    X(ZN_E_FAILED, 0x80000000u)              \
    X(ZN_E_EMPTY_ARRAY, 0x80000001u)         \
    X(ZN_E_OUT_OF_RANGE, 0x80000002u)        \
    X(ZN_E_NOT_FOUND, 0x80000003u)           \
    X(ZN_E_BAD_ARGUMENT, 0x80000004u)        \
    X(ZN_E_CONNECT_FAILED, 0x80000005u)      \
    X(ZN_E_NOT_SUPPORTED, 0x80000006u)       \
    X(ZN_E_CONNECT_STATE, 0x80000008u)       \
    X(ZN_E_ACCESS_DENIED, 0x80000009u)       \
    X(ZN_E_NAME_IN_USE, 0x8000000au)         \
    X(ZN_E_ALREADY_CONNECTED, 0x8000000bu)   \
    X(ZN_E_CONFIG_REFUSED, 0x8000000cu)      \
    X(ZN_E_NOT_INITIALIZED, 0x8000000du)     \
    X(ZN_E_NOT_CONNECTED, 0x8000000eu)       \
    X(ZN_E_NO_VALUE, 0x80000010u)            \
    X(ZN_E_SYMBOLS_NOT_LOADED, 0x80000011u)  \
    X(ZN_E_NO_SUBSCRIBER, 0x80000012u)       \
    X(ZN_E_TOO_MANY_SYMBOLS, 0x80000013u)    \
    X(ZN_E_DEVICE_REFUSED, 0x80000014u)      \
    X(ZN_E_BUSY, 0x80000016u)                \
    X(ZN_E_GROUP_NOT_READY, 0x80000017u)     \
    X(ZN_E_CONNECTOR, 0xFFFFFFFFu)

enum ZNStatus : uint32_t {
#define ZN_STATUS_ENUM(name, value) name = value,
    ZN_STATUS_TABLE(ZN_STATUS_ENUM)
#undef ZN_STATUS_ENUM
};

// The constant's name, or "ZN_UNKNOWN" for a code outside the table.
inline const char* ZnStatusName(uint32_t status)
{
    switch (status) {
#define ZN_STATUS_NAME(name, value) \
    case value:                     \
        return #name;
        ZN_STATUS_TABLE(ZN_STATUS_NAME)
#undef ZN_STATUS_NAME
    }
    return "ZN_UNKNOWN";
}

// ---- host value types, log levels and areas -----------------------------------
enum ZNValueType : uint32_t {
    ZN_TYPE_NONE = 0,
    ZN_TYPE_BOOL = 1,
    ZN_TYPE_INT8 = 2,
    ZN_TYPE_UINT8 = 3,
    ZN_TYPE_INT16 = 4,
    ZN_TYPE_UINT16 = 5,
    ZN_TYPE_INT32 = 6,
    ZN_TYPE_UINT32 = 7,
    ZN_TYPE_INT64 = 8,
    ZN_TYPE_UINT64 = 9,
    ZN_TYPE_FLOAT = 10,
    ZN_TYPE_DOUBLE = 11,
    ZN_TYPE_STRING = 12,
    ZN_TYPE_STRUCTURED = 100,
    ZN_TYPE_BYTES = 200,
};

enum ZNLogLevel : uint32_t { ZN_LOG_ERROR = 2, ZN_LOG_WARNING = 4, ZN_LOG_INFO = 8 };

enum ZNLogArea : uint32_t {
    ZN_AREA_SYMBOLS = 1,
    ZN_AREA_CONNECTION = 2,
    ZN_AREA_READS = 4,
    ZN_AREA_WRITES = 8,  // also the progress of asynchronous requests
    ZN_AREA_SUBSCRIPTIONS = 16,
    ZN_AREA_COMMANDS = 32,
    ZN_AREA_GROUPS = 64,
    ZN_AREA_SERVICES = 128,
};

enum ZNConnectionState : uint32_t { ZN_STATE_LOST = 0, ZN_STATE_ESTABLISHED = 1, ZN_STATE_DISCONNECTED = 2 };

// ---- host objects ---------------------------------------------------------------

// One value: a scalar, a text, raw bytes, a structure of named members (in the
// order they were first set) or an array of elements of one type addressed by
// linear index. Owned by whoever created it.
class RTS_HOST_API IDataValue {
public:
    virtual ~IDataValue() = default;
    virtual uint32_t GetType() const = 0;
    // Resets the value: (ZN_TYPE_STRUCTURED, 0, null) a structure, (t, k, dims)
    // an array of k dimensions of element type t, (ZN_TYPE_NONE, 0, null) empty.
    virtual uint32_t SetType(uint32_t type, uint32_t dimCount, const uint32_t* dims) = 0;
    virtual uint32_t SetBool(bool v) = 0;
    virtual uint32_t SetInt8(int8_t v) = 0;
    virtual uint32_t SetUInt8(uint8_t v) = 0;
    virtual uint32_t SetInt16(int16_t v) = 0;
    virtual uint32_t SetUInt16(uint16_t v) = 0;
    virtual uint32_t SetInt32(int32_t v) = 0;
    virtual uint32_t SetUInt32(uint32_t v) = 0;
    virtual uint32_t SetInt64(int64_t v) = 0;
    virtual uint32_t SetUInt64(uint64_t v) = 0;
    virtual uint32_t SetFloat(float v) = 0;
    virtual uint32_t SetDouble(double v) = 0;
    virtual uint32_t SetString(const char* text) = 0;  // the bytes up to the terminator, as given
    virtual uint32_t SetBytes(const void* data, uint32_t len) = 0;
    virtual uint32_t GetBool(bool* v) const = 0;
    virtual uint32_t GetInt8(int8_t* v) const = 0;
    virtual uint32_t GetUInt8(uint8_t* v) const = 0;
    virtual uint32_t GetInt16(int16_t* v) const = 0;
    virtual uint32_t GetUInt16(uint16_t* v) const = 0;
    virtual uint32_t GetInt32(int32_t* v) const = 0;
    virtual uint32_t GetUInt32(uint32_t* v) const = 0;
    virtual uint32_t GetInt64(int64_t* v) const = 0;
    virtual uint32_t GetUInt64(uint64_t* v) const = 0;
    virtual uint32_t GetFloat(float* v) const = 0;
    virtual uint32_t GetDouble(double* v) const = 0;
    // Without a buffer *len becomes the text length n (no terminator). With a
    // buffer of capacity *len >= n the text is copied, and a zero after it when
    // the capacity is above n; *len becomes n. A smaller capacity gives
    // ZN_E_OUT_OF_RANGE, *len = n.
    virtual uint32_t GetString(char* buf, uint32_t* len) const = 0;
    virtual uint32_t SetChild(const char* name, const IDataValue* v) = 0;   // copies v
    virtual uint32_t GetChild(const char* name, IDataValue* out) const = 0;  // copies into out
    virtual uint32_t SetElement(uint32_t index, const IDataValue* v) = 0;   // copies v
    virtual uint32_t GetElement(uint32_t index, IDataValue* out) const = 0;  // copies; past the end fails
    virtual uint32_t GetElementCount() const = 0;
    virtual bool IsArray() const = 0;
    virtual uint32_t CopyFrom(const IDataValue* v) = 0;  // deep copy
    // Beyond what the driver calls: for hosts reading replies and values.
    // GetBytes has the length rules of GetString, without a terminator.
    virtual uint32_t GetBytes(void* buf, uint32_t* len) const = 0;
    virtual uint32_t GetChildCount() const = 0;
    virtual const char* GetChildName(uint32_t index) const = 0;  // null past the end
    virtual uint32_t GetDimensionCount() const = 0;
    virtual uint32_t GetDimension(uint32_t index) const = 0;  // 0 past the end
};

class RTS_HOST_API IDataItem {
public:
    virtual ~IDataItem() = default;
    virtual void SetStamp(uint32_t stamp) = 0;
    virtual uint32_t GetStamp() const = 0;
    virtual void SetStatus(uint32_t status) = 0;
    virtual uint32_t GetStatus() const = 0;
    virtual uint32_t SetValue(const IDataValue* v) = 0;  // copies v
    virtual const IDataValue* GetConstValue() const = 0;  // the value to write
    virtual IDataValue* GetValue() = 0;                   // the value to fill
};

class RTS_HOST_API IDataValueFactory {
public:
    virtual ~IDataValueFactory() = default;
    virtual IDataValue* CreateValue(uint32_t type, uint32_t dimCount, const uint32_t* dims) = 0;
    virtual void DestroyValue(IDataValue* v) = 0;
};

class RTS_HOST_API IDriverLogger {
public:
    virtual ~IDriverLogger() = default;
    virtual void Log(uint32_t level, uint32_t area, const char* source, const char* format, ...)
        __attribute__((format(printf, 5, 6))) = 0;
};

class RTS_HOST_API IConnectConfigSource {
public:
    virtual ~IConnectConfigSource() = default;
    // The key's text, or null (counts as ""). The host keeps it; the driver copies.
    virtual const char* GetValue(const char* key) = 0;
};

class RTS_HOST_API IBrowseParameters {
public:
    virtual ~IBrowseParameters() = default;
    virtual uint32_t GetChildValue(const char* name, IDataValue* out) = 0;
};

// ---- callbacks: arrays and items are the driver's and go when the call returns --
class RTS_HOST_API IReadCompleteCallback {
public:
    virtual ~IReadCompleteCallback() = default;
    virtual void ReadCompleted(uint32_t transactionId, uint32_t count, IDataItem** items) = 0;
};

class RTS_HOST_API IWriteCompleteCallback {
public:
    virtual ~IWriteCompleteCallback() = default;
    virtual void WriteCompleted(uint32_t transactionId, uint32_t count, uint32_t* statuses) = 0;
};

class RTS_HOST_API IDataChangeCallback {
public:
    virtual ~IDataChangeCallback() = default;
    virtual void DataChanged(uint32_t subscriberId, uint32_t count, const char* const* names,
                             IDataItem** items) = 0;
};

class RTS_HOST_API IConnectionStateCallback {
public:
    virtual ~IConnectionStateCallback() = default;
    virtual void ConnectionStateChanged(uint32_t state) = 0;  // ZNConnectionState
};

class RTS_HOST_API IBrowseCallback {
public:
    virtual ~IBrowseCallback() = default;
    virtual void DeviceFound(IDataValue* device, uint32_t status, bool final) = 0;
};

class RTS_HOST_API IServiceCallback {
public:
    virtual ~IServiceCallback() = default;
    virtual void ServiceCompleted(uint32_t requestId, uint32_t result, IDataValue* reply) = 0;
};

// ---- what the driver hands to the host ---------------------------------------------
class IClient;

class RTS_HOST_API IDriver {
public:
    virtual ~IDriver() = default;
    // The first two objects are kept and never called.
    virtual uint32_t Initialize(void* first, void* second, IDataValueFactory* factory,
                                IDriverLogger* logger) = 0;
    virtual uint32_t GetDriverType() = 0;
    virtual uint32_t GetProperty(const char* name, IDataValue* v) = 0;
};

class RTS_HOST_API IClientDriver : public virtual IDriver {
public:
    virtual uint32_t ReservedClientOperation() = 0;
    virtual IClient* CreateClient() = 0;
    virtual uint32_t DestroyClient(IClient* client) = 0;
};

class RTS_HOST_API IClientDriver2 : public IClientDriver {
public:
    virtual uint32_t BrowseDevices(IBrowseParameters* params, IBrowseCallback* cb) = 0;
};

class RTS_HOST_API IClient {
public:
    virtual ~IClient() = default;
    virtual uint32_t Connect(IConnectConfigSource* cfg) = 0;
    virtual uint32_t Disconnect() = 0;
    virtual uint32_t Read(uint32_t count, const char* const* names, IDataItem** items) = 0;
    virtual uint32_t ReadAsync(uint32_t count, const char* const* names, IReadCompleteCallback* cb,
                               uint32_t* transactionId) = 0;
    virtual uint32_t Write(uint32_t count, const char* const* names, IDataItem** items,
                           uint32_t* statuses) = 0;
    virtual uint32_t WriteAsync(uint32_t count, const char* const* names, IDataItem** items,
                                IWriteCompleteCallback* cb, uint32_t* transactionId) = 0;
    // The intervals are in milliseconds, raised to the minimum in place.
    virtual uint32_t Subscribe(uint32_t count, const char* const* names, IDataChangeCallback* cb,
                               uint32_t* samplingMs, uint32_t* publishingMs, uint32_t* subscriberId) = 0;
    virtual uint32_t Unsubscribe(uint32_t subscriberId, void* reserved1, void* reserved2) = 0;
    virtual uint32_t DoCommand(const char* command, void* reserved, IDataValue* answer) = 0;
};

class RTS_HOST_API IZNClient : public IClient {
public:
    virtual uint32_t GetDeviceInfo(uint32_t count, const char* const* propertyNames, IDataValue** values) = 0;
    virtual uint32_t BrowseSymbol(const char* path, void* reserved, IDataValue* out) = 0;  // "" is the root
    virtual uint32_t GetSymbolInfo(const char* name, IDataValue* out, void* reserved) = 0;
};

class RTS_HOST_API IZNClient2 : public IZNClient {
public:
    virtual uint32_t SetConnectionStateCallback(IConnectionStateCallback* cb) = 0;
    virtual uint32_t CreateGroup(uint32_t count, const char* const* names, uint32_t* groupId,
                                 uint32_t* statuses) = 0;
    virtual uint32_t GetGroupSymbolCount(uint32_t groupId, uint32_t* count, void* reserved) = 0;
    virtual uint32_t GetGroupSymbolName(uint32_t groupId, uint32_t index, char* buf, uint32_t* len) = 0;
    virtual uint32_t DeleteGroup(uint32_t groupId, void* reserved1, void* reserved2) = 0;
    virtual uint32_t ReadGroup(uint32_t groupId, uint32_t count, IDataItem** items) = 0;
    virtual uint32_t ReadGroupAsync(uint32_t groupId, IReadCompleteCallback* cb, uint32_t* transactionId) = 0;
    virtual uint32_t WriteGroup(uint32_t groupId, uint32_t count, IDataItem** items, uint32_t* statuses) = 0;
    virtual uint32_t WriteGroupAsync(uint32_t groupId, uint32_t count, IDataItem** items,
                                     IWriteCompleteCallback* cb, uint32_t* transactionId) = 0;
};

// Directory, file and raw-service operations of the client.
class RTS_HOST_API IZNClient3 : public IZNClient2 {
public:
    virtual uint32_t ReadDirectory(const char* path, IDataValue* out, void* reserved) = 0;
    virtual uint32_t CreateDirectory(const char* path, void* reserved1, void* reserved2) = 0;
    virtual uint32_t RenameDirectory(const char* from, const char* to, void* reserved) = 0;
    virtual uint32_t DeleteDirectory(const char* path, void* reserved1, void* reserved2) = 0;
    // Controller file to host file.
    virtual uint32_t UploadFile(const char* controllerFile, const char* hostFile, void* reserved) = 0;
    // Host file to controller file.
    virtual uint32_t DownloadFile(const char* hostFile, const char* controllerFile, void* reserved) = 0;
    virtual uint32_t RenameFile(const char* from, const char* to, void* reserved) = 0;
    virtual uint32_t DeleteFile(const char* path, void* reserved1, void* reserved2) = 0;
    virtual uint32_t SendService(IDataValue* request, IDataValue* reply) = 0;
    virtual uint32_t SendServiceAsync(IDataValue* request, IServiceCallback* cb, uint32_t* requestId) = 0;
};

// ---- the host service library, imported by name ------------------------------------
extern "C" {
RTS_HOST_API IDataItem* CreateDataItem();
RTS_HOST_API void DestroyDataItem(IDataItem* item);
RTS_HOST_API IDataValue* CreateDataValue(uint32_t type, uint32_t dimCount, const uint32_t* dims);
RTS_HOST_API void DestroyDataValue(IDataValue* value);
}
