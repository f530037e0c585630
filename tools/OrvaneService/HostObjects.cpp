// The stand-in host's objects: logger, settings and callback recorder.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/OrvaneService/OrvaneService.h"

// ---- RecordingLogger ------------------------------------------------------------

void RecordingLogger::Log(uint32_t level, uint32_t area, const char* source, const char* format, ...)
{
    // The record is formatted before the lock is taken, so threads wait for one another just for
    // the echo and the append.
    LogRecord record;
    record.level = level;
    record.area = area;
    record.source = source ? source : "";
    if (format) {
        va_list args;
        va_start(args, format);
        va_list again;
        // The first vsnprintf uses up args, so the second pass needs a list of its own.
        va_copy(again, args);
        // Measures without writing. For "x=%d" with 42 it returns 4; the text then grows to 5 for
        // the terminator and is cut back to 4 after the second pass.
        const int n = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        // A negative result is a formatting error. The line is still recorded then, with empty
        // text.
        if (n > 0) {
            record.text.resize(static_cast<size_t>(n) + 1);
            std::vsnprintf(record.text.data(), record.text.size(), format, again);
            record.text.resize(static_cast<size_t>(n));
        }
        va_end(again);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // With an echo level of 3, levels 0 to 3 are printed and 4 is not. Printing under the lock
    // keeps stderr in the order of the records, and it must come before the record is moved away.
    if (m_echo != 0 && level <= m_echo)
        std::fprintf(stderr, "[%u/%u] %s: %s\n", level, area, record.source.c_str(), record.text.c_str());
    m_records.push_back(std::move(record));
    m_cv.notify_all();
}

void RecordingLogger::SetEcho(uint32_t maxLevel)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_echo = maxLevel;
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<LogRecord> RecordingLogger::Records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

size_t RecordingLogger::Count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records.size();
}

size_t RecordingLogger::CountText(std::string_view text, uint32_t level, uint32_t area) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    // Zero switches a filter off, so lines of level 0 or area 0 cannot be singled out.
    for (const auto& r : m_records)
        if (r.text == text && (level == 0 || r.level == level) && (area == 0 || r.area == area))
            ++n;
    return n;
}

bool RecordingLogger::WaitFor(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait releases the mutex, so Log can append meanwhile. n is compared with the records
    // held now, counted since the last Clear; if enough are there already, it returns true at
    // once.
    return m_cv.wait_for(lock, timeout, [&] { return m_records.size() >= n; });
}

// Drops the records but keeps the echo level.
void RecordingLogger::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

// ---- HostSettings ----------------------------------------------------------------

void HostSettings::Set(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Map entries stay in place when other keys are added or erased, which lets GetValue hand out
    // a pointer into the stored string.
    m_values[key] = value;
}

void HostSettings::Erase(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values.erase(key);
}

void HostSettings::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values.clear();
    // The query history goes along with the values.
    m_queries.clear();
}

namespace {

// Splits at the first '=', so "a=b=c" gives "a" and "b=c", and "a=" gives an empty value. Blanks
// are kept: "a = b" has the key "a " with its trailing space.
bool SplitAssignment(std::string_view line, std::string& key, std::string& value)
{
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return false;
    key.assign(line.substr(0, eq));
    value.assign(line.substr(eq + 1));
    return true;
}

}  // namespace

bool HostSettings::ParseAssignment(std::string_view assignment)
{
    std::string key, value;
    if (!SplitAssignment(assignment, key, value))
        return false;
    Set(key, value);
    return true;
}

// Merges the text into the map. Lines are gathered in a local map first, so a malformed line
// anywhere leaves the settings unchanged.
uint32_t HostSettings::LoadText(std::string_view text)
{
    if (text.size() > kMaxFileBytes)
        return ZN_E_OUT_OF_RANGE;
    if (text.find('\0') != std::string_view::npos)  // no key or value could be asked for whole
        return ZN_E_BAD_ARGUMENT;
    std::map<std::string, std::string> parsed;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack its newline. For "a=1\nb=2" the ends are 3 and 7; pos then
        // becomes 8, past the size of 7, and the loop stops.
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Drops the carriage return of a CRLF line end, which would otherwise become part of the
        // value.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // '#' counts only as the very first character. After a leading blank the line is read as
        // an assignment.
        if (line.empty() || line.front() == '#')
            continue;
        std::string key, value;
        if (!SplitAssignment(line, key, value))
            return ZN_E_BAD_ARGUMENT;
        // When a key occurs twice, the later line wins.
        parsed[key] = value;
    }
    // One lock spans the whole merge. Keys absent from the text keep their present values.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : parsed)
        m_values[entry.first] = std::move(entry.second);
    return ZN_S_OK;
}

uint32_t HostSettings::LoadFile(const std::string& path)
{
    struct stat st {};
    // Checked before opening, because opening a named pipe for reading can block until a writer
    // comes.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return ZN_E_NOT_FOUND;
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
        return ZN_E_OUT_OF_RANGE;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ZN_E_NOT_FOUND;
    // One byte more than the cap: a longer file fills all 65537 bytes, and LoadText then refuses
    // it by size instead of accepting a cut-off text.
    std::string text(kMaxFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));  // a file that grew since stat still meets the cap
    return LoadText(text);
}

std::vector<std::string> HostSettings::Queries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queries;
}

const char* HostSettings::GetValue(const char* key)
{
    if (!key)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the lookup, so keys that are not set show up in Queries too.
    m_queries.emplace_back(key);
    auto it = m_values.find(key);
    return it == m_values.end() ? nullptr : it->second.c_str();
}

// Copies the value into out and, unlike GetValue, leaves no trace in Queries.
uint32_t HostSettings::GetChildValue(const char* name, IDataValue* out)
{
    if (!name || !out)
        return ZN_E_BAD_ARGUMENT;
    std::string text;
    {
        // The lock covers just the lookup and the copy of the text; the calls on out run without
        // it.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_values.find(name);
        if (it == m_values.end())
            return ZN_E_NOT_FOUND;
        text = it->second;
    }
    // Retyped first, because a DataValue that is an array or a structure refuses SetString.
    const uint32_t r = out->SetType(ZN_TYPE_STRING, 0, nullptr);
    return r != ZN_S_OK ? r : out->SetString(text.c_str());
}

// ---- CallbackRecorder --------------------------------------------------------------

namespace {

// Copies the items so that the record outlives the caller's objects. A null array gives an empty
// list whatever the count.
std::vector<RecordedItem> CopyItems(uint32_t count, IDataItem** items)
{
    std::vector<RecordedItem> copies;
    if (!items)
        return copies;
    // One entry for each position, so indexes match the caller's array; a null item keeps its
    // place with present false.
    copies.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!items[i])
            continue;
        copies[i].present = true;
        copies[i].status = items[i]->GetStatus();
        copies[i].stamp = items[i]->GetStamp();
        copies[i].value = CopyHostValue(items[i]->GetConstValue());
    }
    return copies;
}

CallbackRecord NewRecord(CallbackKind kind, uint32_t id)
{
    CallbackRecord r;
    r.kind = kind;
    // Takes the id of the running thread, so a record must be made inside the callback itself.
    r.thread = std::this_thread::get_id();
    r.id = id;
    return r;
}

}  // namespace

void CallbackRecorder::ReadCompleted(uint32_t transactionId, uint32_t count, IDataItem** items)
{
    CallbackRecord r = NewRecord(CallbackKind::ReadCompleted, transactionId);
    r.items = CopyItems(count, items);
    Add(std::move(r));
}

void CallbackRecorder::WriteCompleted(uint32_t transactionId, uint32_t count, uint32_t* statuses)
{
    CallbackRecord r = NewRecord(CallbackKind::WriteCompleted, transactionId);
    if (statuses)
        r.statuses.assign(statuses, statuses + count);
    Add(std::move(r));
}

void CallbackRecorder::DataChanged(uint32_t subscriberId, uint32_t count, const char* const* names, IDataItem** items)
{
    CallbackRecord r = NewRecord(CallbackKind::DataChanged, subscriberId);
    // Names and items are copied independently: either array may be null without losing the other.
    if (names)
        for (uint32_t i = 0; i < count; ++i)
            r.names.emplace_back(names[i] ? names[i] : "");
    r.items = CopyItems(count, items);
    Add(std::move(r));
}

void CallbackRecorder::ConnectionStateChanged(uint32_t state)
{
    CallbackRecord r = NewRecord(CallbackKind::ConnectionStateChanged, 0);
    r.status = state;
    Add(std::move(r));
}

void CallbackRecorder::DeviceFound(IDataValue* device, uint32_t status, bool final)
{
    CallbackRecord r = NewRecord(CallbackKind::DeviceFound, 0);
    r.status = status;
    r.final = final;
    r.value = CopyHostValue(device);
    Add(std::move(r));
}

void CallbackRecorder::ServiceCompleted(uint32_t requestId, uint32_t result, IDataValue* reply)
{
    CallbackRecord r = NewRecord(CallbackKind::ServiceCompleted, requestId);
    r.status = result;
    r.value = CopyHostValue(reply);
    Add(std::move(r));
}

// Replaces the former action, and an empty function turns it off. A callback that has already
// copied the old action still runs it.
void CallbackRecorder::OnCall(std::function<void(const CallbackRecord&)> action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_action = std::move(action);
}

// Final step of each callback. An action that throws leaves its call unrecorded, since the record
// is added after it.
void CallbackRecorder::Add(CallbackRecord record)
{
    std::function<void(const CallbackRecord&)> action;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Runs from a copy, so OnCall can replace the action, even from within it, while it is
        // executing.
        action = m_action;
    }
    if (action)
        action(record);  // outside the lock: the action may call back into the driver
    // Seen by waiters only now, so a waiter that returns may drop the recorder.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(std::move(record));
    // Notified with the lock held: a waiter cannot return, and perhaps drop the recorder, before
    // notify_all has finished.
    m_cv.notify_all();
}

// The caller must hold m_mutex. A null kind counts all records.
size_t CallbackRecorder::CountLocked(const CallbackKind* kind) const
{
    if (!kind)
        return m_records.size();
    size_t n = 0;
    for (const auto& r : m_records)
        if (r.kind == *kind)
            ++n;
    return n;
}

std::vector<CallbackRecord> CallbackRecorder::Records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The records are copied, but their values are shared pointers, so each copy refers to the
    // same data values.
    return m_records;
}

size_t CallbackRecorder::Count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(nullptr);
}

size_t CallbackRecorder::Count(CallbackKind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(&kind);
}

bool CallbackRecorder::WaitFor(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition runs with the mutex held, hence CountLocked; Count would lock the same mutex a
    // second time.
    return m_cv.wait_for(lock, timeout, [&] { return CountLocked(nullptr) >= n; });
}

bool CallbackRecorder::WaitFor(CallbackKind kind, size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return CountLocked(&kind) >= n; });
}

// The action set with OnCall stays in force.
void CallbackRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}
