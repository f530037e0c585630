// The stand-in host service library (libOrvaneService.so) and the host objects
// a test or a command-line host hands to the driver. Test support, not part of
// the driver: the driver imports only the four library functions.
//
// Thread rules: the library functions, the factory, the logger, the settings
// and the recorder may be used from any thread. One data value or item is used
// by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connector/HostInterfaces/HostInterfaces.h"

#define ORVANE_API __attribute__((visibility("default")))

extern "C" {
// Values and items made by the library (or the factory) and not destroyed yet.
ORVANE_API uint32_t OrvaneLiveValueCount();
ORVANE_API uint32_t OrvaneLiveItemCount();
// Destroy calls with a pointer the library did not hand out, or handed out and
// destroyed already: counted and refused, never freed.
ORVANE_API uint32_t OrvaneMisuseCount();
}

// A library value destroyed with DestroyDataValue when the last copy goes.
using HostValuePtr = std::shared_ptr<IDataValue>;
ORVANE_API HostValuePtr MakeHostValue(uint32_t type = ZN_TYPE_NONE, uint32_t dimCount = 0,
                                      const uint32_t* dims = nullptr);
// A deep copy of v into a new library value; empty for a null v.
ORVANE_API HostValuePtr CopyHostValue(const IDataValue* v);

// The value factory a host hands to the driver: the library's own values.
class ORVANE_API HostValueFactory : public IDataValueFactory {
public:
    IDataValue* CreateValue(uint32_t type, uint32_t dimCount, const uint32_t* dims) override;
    void DestroyValue(IDataValue* v) override;
};

struct LogRecord {
    uint32_t level = 0;
    uint32_t area = 0;
    std::string source;
    std::string text;
};

// Keeps every line for assertions; echoes lines of level <= the echo level to stderr.
class ORVANE_API RecordingLogger : public IDriverLogger {
public:
    void Log(uint32_t level, uint32_t area, const char* source, const char* format, ...) override
        __attribute__((format(printf, 5, 6)));
    void SetEcho(uint32_t maxLevel);  // 0: no echo
    std::vector<LogRecord> Records() const;
    size_t Count() const;
    // Lines whose text is exactly the given one (and, when not 0, of that level and area).
    size_t CountText(std::string_view text, uint32_t level = 0, uint32_t area = 0) const;
    bool WaitFor(size_t n, std::chrono::milliseconds timeout) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<LogRecord> m_records;
    uint32_t m_echo = 0;
};

// One key/value map that serves both as connection configuration and as browse
// parameters. GetValue's text stays valid until the key is set again or erased.
class ORVANE_API HostSettings : public IConnectConfigSource, public IBrowseParameters {
public:
    static constexpr size_t kMaxFileBytes = 64 * 1024;

    void Set(const std::string& key, const std::string& value);
    void Erase(const std::string& key);
    void Clear();
    // "KEY=VALUE" (as given to --set): false without '=' or with an empty key.
    bool ParseAssignment(std::string_view assignment);
    // Lines of "KEY=VALUE"; blank lines and lines starting with '#' are skipped.
    // ZN_E_NOT_FOUND when the file cannot be opened or is not a regular file,
    // ZN_E_OUT_OF_RANGE above kMaxFileBytes, ZN_E_BAD_ARGUMENT on a malformed line or a zero byte
    // (nothing of the file is kept then).
    uint32_t LoadText(std::string_view text);
    uint32_t LoadFile(const std::string& path);
    // Every key asked through GetValue, in the order asked.
    std::vector<std::string> Queries() const;

    const char* GetValue(const char* key) override;
    // The value as text; ZN_E_NOT_FOUND when absent.
    uint32_t GetChildValue(const char* name, IDataValue* out) override;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_values;
    std::vector<std::string> m_queries;
};

enum class CallbackKind { ReadCompleted, WriteCompleted, DataChanged, ConnectionStateChanged, DeviceFound, ServiceCompleted };

struct RecordedItem {
    bool present = false;  // false for a null entry of the item array
    uint32_t status = 0;
    uint32_t stamp = 0;
    HostValuePtr value;
};

struct CallbackRecord {
    CallbackKind kind = CallbackKind::ReadCompleted;
    std::thread::id thread;
    uint32_t id = 0;      // transaction, subscriber or request id
    uint32_t status = 0;  // connection state, device status or service result
    bool final = false;
    std::vector<std::string> names;  // a null name is recorded as ""
    std::vector<RecordedItem> items;
    std::vector<uint32_t> statuses;
    HostValuePtr value;  // device or reply; empty when none was given
};

// Every host callback in one object. Each call copies what it is given, runs
// the action set with OnCall (still inside the call), then records the copy, so
// a waiter that sees the record may drop the recorder.
class ORVANE_API CallbackRecorder : public IReadCompleteCallback,
                                    public IWriteCompleteCallback,
                                    public IDataChangeCallback,
                                    public IConnectionStateCallback,
                                    public IBrowseCallback,
                                    public IServiceCallback {
public:
    void ReadCompleted(uint32_t transactionId, uint32_t count, IDataItem** items) override;
    void WriteCompleted(uint32_t transactionId, uint32_t count, uint32_t* statuses) override;
    void DataChanged(uint32_t subscriberId, uint32_t count, const char* const* names, IDataItem** items) override;
    void ConnectionStateChanged(uint32_t state) override;
    void DeviceFound(IDataValue* device, uint32_t status, bool final) override;
    void ServiceCompleted(uint32_t requestId, uint32_t result, IDataValue* reply) override;

    void OnCall(std::function<void(const CallbackRecord&)> action);
    std::vector<CallbackRecord> Records() const;
    size_t Count() const;
    size_t Count(CallbackKind kind) const;
    bool WaitFor(size_t n, std::chrono::milliseconds timeout) const;
    bool WaitFor(CallbackKind kind, size_t n, std::chrono::milliseconds timeout) const;
    void Clear();

private:
    void Add(CallbackRecord record);
    size_t CountLocked(const CallbackKind* kind) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<CallbackRecord> m_records;
    std::function<void(const CallbackRecord&)> m_action;
};
