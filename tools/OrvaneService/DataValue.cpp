// The one concrete data value and data item of the stand-in host, and the four
// library functions over them.
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>

#include "tools/OrvaneService/OrvaneService.h"

namespace {

// Bound on the elements of one array, so a wrong dimension cannot exhaust memory.
constexpr uint64_t kMaxElements = uint64_t{1} << 22;

// Accepts each number from 0 up to ZN_TYPE_STRING as one range, with the structured and bytes
// types tested by themselves. A type added above ZN_TYPE_STRING is refused by SetType until it is
// listed here.
bool IsKnownType(uint32_t t)
{
    return t <= ZN_TYPE_STRING || t == ZN_TYPE_STRUCTURED || t == ZN_TYPE_BYTES;
}

class DataValue final : public IDataValue {
public:
    DataValue() = default;
    // A deep copy. Assign appends to the member list without clearing it, so it relies on this
    // object being newly built and empty.
    DataValue(const DataValue& other) { Assign(other); }
    DataValue& operator=(const DataValue&) = delete;

    uint32_t GetType() const override { return m_type; }

    // Retypes the value and drops all former content. The new state is built aside and swapped in
    // at the end, so a refused argument or a failed allocation leaves the value as it was.
    uint32_t SetType(uint32_t type, uint32_t dimCount, const uint32_t* dims) override
    {
        // Without dimensions dims is ignored, so null is fine there.
        if (!IsKnownType(type) || (dimCount > 0 && !dims))
            return ZN_E_BAD_ARGUMENT;
        // The element count is the product of the dimensions: {2, 3, 4} gives 2, 6, then 24 slots,
        // addressed by one flat index. A zero dimension gives an array with no elements.
        uint64_t count = 1;
        for (uint32_t i = 0; i < dimCount; ++i) {
            count *= dims[i];
            // Tested after each factor, not once at the end: count is at most 2^22 before a
            // multiplication by a 32-bit dimension, so the product stays below 2^54 and cannot
            // wrap in 64 bits.
            if (count > kMaxElements)
                return ZN_E_OUT_OF_RANGE;
        }
        try {
            DataValue fresh;
            fresh.m_type = type;
            if (dimCount > 0) {
                fresh.m_dims.assign(dims, dims + dimCount);
                fresh.m_elements.resize(static_cast<size_t>(count));  // empty slots read as defaults
            }
            // The old content moves into fresh and is freed when fresh leaves the scope.
            Swap(fresh);
        } catch (const std::bad_alloc&) {
            return ZN_E_FAILED;
        }
        return ZN_S_OK;
    }

    // A scalar setter makes a plain value of its own type (a retyped scratch
    // value needs no SetType first); arrays and structures refuse it.
    uint32_t SetBool(bool v) override { return SetScalar(ZN_TYPE_BOOL, [&](Scalar& s) { s.b = v; }); }
    uint32_t SetInt8(int8_t v) override { return SetScalar(ZN_TYPE_INT8, [&](Scalar& s) { s.i8 = v; }); }
    uint32_t SetUInt8(uint8_t v) override { return SetScalar(ZN_TYPE_UINT8, [&](Scalar& s) { s.u8 = v; }); }
    uint32_t SetInt16(int16_t v) override { return SetScalar(ZN_TYPE_INT16, [&](Scalar& s) { s.i16 = v; }); }
    uint32_t SetUInt16(uint16_t v) override { return SetScalar(ZN_TYPE_UINT16, [&](Scalar& s) { s.u16 = v; }); }
    uint32_t SetInt32(int32_t v) override { return SetScalar(ZN_TYPE_INT32, [&](Scalar& s) { s.i32 = v; }); }
    uint32_t SetUInt32(uint32_t v) override { return SetScalar(ZN_TYPE_UINT32, [&](Scalar& s) { s.u32 = v; }); }
    uint32_t SetInt64(int64_t v) override { return SetScalar(ZN_TYPE_INT64, [&](Scalar& s) { s.i64 = v; }); }
    uint32_t SetUInt64(uint64_t v) override { return SetScalar(ZN_TYPE_UINT64, [&](Scalar& s) { s.u64 = v; }); }
    uint32_t SetFloat(float v) override { return SetScalar(ZN_TYPE_FLOAT, [&](Scalar& s) { s.f32 = v; }); }
    uint32_t SetDouble(double v) override { return SetScalar(ZN_TYPE_DOUBLE, [&](Scalar& s) { s.f64 = v; }); }

    uint32_t SetString(const char* text) override
    {
        if (!text)
            return ZN_E_BAD_ARGUMENT;
        // The length comes from strlen, so the stored text ends before the first zero byte. Data
        // with zero bytes inside belongs in SetBytes.
        return SetBlob(ZN_TYPE_STRING, text, std::strlen(text));
    }

    uint32_t SetBytes(const void* data, uint32_t len) override
    {
        // A null pointer with length 0 is accepted and stores an empty byte string.
        if (len > 0 && !data)
            return ZN_E_BAD_ARGUMENT;
        return SetBlob(ZN_TYPE_BYTES, data, len);
    }

    // Getters are strict: the value must be a plain value of the getter's type.
    uint32_t GetBool(bool* v) const override { return GetScalar(ZN_TYPE_BOOL, v, &Scalar::b); }
    uint32_t GetInt8(int8_t* v) const override { return GetScalar(ZN_TYPE_INT8, v, &Scalar::i8); }
    uint32_t GetUInt8(uint8_t* v) const override { return GetScalar(ZN_TYPE_UINT8, v, &Scalar::u8); }
    uint32_t GetInt16(int16_t* v) const override { return GetScalar(ZN_TYPE_INT16, v, &Scalar::i16); }
    uint32_t GetUInt16(uint16_t* v) const override { return GetScalar(ZN_TYPE_UINT16, v, &Scalar::u16); }
    uint32_t GetInt32(int32_t* v) const override { return GetScalar(ZN_TYPE_INT32, v, &Scalar::i32); }
    uint32_t GetUInt32(uint32_t* v) const override { return GetScalar(ZN_TYPE_UINT32, v, &Scalar::u32); }
    uint32_t GetInt64(int64_t* v) const override { return GetScalar(ZN_TYPE_INT64, v, &Scalar::i64); }
    uint32_t GetUInt64(uint64_t* v) const override { return GetScalar(ZN_TYPE_UINT64, v, &Scalar::u64); }
    uint32_t GetFloat(float* v) const override { return GetScalar(ZN_TYPE_FLOAT, v, &Scalar::f32); }
    uint32_t GetDouble(double* v) const override { return GetScalar(ZN_TYPE_DOUBLE, v, &Scalar::f64); }

    // Meant for two calls. For "abc", a null buf sets *len to 3; then a buffer with *len 3
    // receives the three characters without a terminator, and with *len 4 also the closing zero.
    // Both report 3.
    uint32_t GetString(char* buf, uint32_t* len) const override { return GetBlob(ZN_TYPE_STRING, buf, len, true); }
    uint32_t GetBytes(void* buf, uint32_t* len) const override { return GetBlob(ZN_TYPE_BYTES, buf, len, false); }

    // Stores a deep copy under the name, so later changes to v do not reach this value. Only a
    // plain structured value takes children.
    uint32_t SetChild(const char* name, const IDataValue* v) override
    {
        if (!name || !*name || !v)
            return ZN_E_BAD_ARGUMENT;
        if (m_type != ZN_TYPE_STRUCTURED || IsArray())
            return ZN_E_BAD_ARGUMENT;
        // The copy reads private fields, so v must be this very class; another implementation of
        // the interface is refused.
        auto* src = dynamic_cast<const DataValue*>(v);
        if (!src)
            return ZN_E_BAD_ARGUMENT;
        try {
            auto copy = std::make_unique<DataValue>(*src);  // before the change: v may be this value
            // A linear search by exact name. Replacing a child keeps its index as GetChildName
            // reports it, while a new name goes to the end.
            for (auto& member : m_members) {
                if (member.first == name) {
                    member.second = std::move(copy);
                    return ZN_S_OK;
                }
            }
            m_members.emplace_back(name, std::move(copy));
        } catch (const std::bad_alloc&) {
            return ZN_E_FAILED;
        }
        return ZN_S_OK;
    }

    // Copies the child into out, so the caller gets no pointer into this value. A value that
    // cannot have children answers as if the name were absent, where SetChild reports a bad
    // argument.
    uint32_t GetChild(const char* name, IDataValue* out) const override
    {
        if (!name || !out)
            return ZN_E_BAD_ARGUMENT;
        if (m_type != ZN_TYPE_STRUCTURED || IsArray())
            return ZN_E_NOT_FOUND;
        for (const auto& member : m_members)
            if (member.first == name)
                return out->CopyFrom(member.second.get());
        return ZN_E_NOT_FOUND;
    }

    uint32_t SetElement(uint32_t index, const IDataValue* v) override
    {
        if (!v)
            return ZN_E_BAD_ARGUMENT;
        // An array with a zero dimension is still an array but has no slots, so here each index is
        // out of range.
        if (!IsArray() || index >= m_elements.size())
            return ZN_E_OUT_OF_RANGE;
        auto* src = dynamic_cast<const DataValue*>(v);
        if (!src || src->IsArray() || src->m_type != m_type)  // every element has the array's type
            return ZN_E_BAD_ARGUMENT;
        try {
            // The copy is complete before the slot lets go of its old element, so a failed
            // allocation keeps the old one.
            m_elements[index] = std::make_unique<DataValue>(*src);
        } catch (const std::bad_alloc&) {
            return ZN_E_FAILED;
        }
        return ZN_S_OK;
    }

    uint32_t GetElement(uint32_t index, IDataValue* out) const override
    {
        if (!out)
            return ZN_E_BAD_ARGUMENT;
        if (!IsArray() || index >= m_elements.size())
            return ZN_E_OUT_OF_RANGE;
        if (m_elements[index])
            return out->CopyFrom(m_elements[index].get());
        // A slot nobody has set holds no object. out is retyped to a plain value of the array's
        // element type, which also drops what it held before.
        return out->SetType(m_type, 0, nullptr);
    }

    // The cast loses nothing, since SetType caps the slots at kMaxElements. A plain value reports
    // 0.
    uint32_t GetElementCount() const override { return static_cast<uint32_t>(m_elements.size()); }
    bool IsArray() const override { return !m_dims.empty(); }

    // Takes over type, dimensions and content together. Unlike the scalar setters it also replaces
    // an array or a structure, whatever the source holds.
    uint32_t CopyFrom(const IDataValue* v) override
    {
        // A null v gives a null result from the cast too, so this one test covers null and foreign
        // implementations.
        auto* src = dynamic_cast<const DataValue*>(v);
        if (!src)
            return ZN_E_BAD_ARGUMENT;
        if (src == this)
            return ZN_S_OK;
        try {
            DataValue copy(*src);  // src may be a member of this value
            Swap(copy);
        } catch (const std::bad_alloc&) {
            return ZN_E_FAILED;
        }
        return ZN_S_OK;
    }

    uint32_t GetChildCount() const override { return static_cast<uint32_t>(m_members.size()); }

    // The pointer leads into this value's own storage. Adding a child may move the names, and
    // SetType or CopyFrom replaces them, so use or copy the text before changing the value.
    const char* GetChildName(uint32_t index) const override
    {
        return index < m_members.size() ? m_members[index].first.c_str() : nullptr;
    }

    uint32_t GetDimensionCount() const override { return static_cast<uint32_t>(m_dims.size()); }
    // An index past the end gives 0, which a real zero dimension gives as well; GetDimensionCount
    // tells the two apart.
    uint32_t GetDimension(uint32_t index) const override { return index < m_dims.size() ? m_dims[index] : 0; }

private:
    // All scalar types share these eight bytes. m_type is the sole record of which member was
    // stored.
    union Scalar {
        bool b;
        int8_t i8;
        uint8_t u8;
        int16_t i16;
        uint16_t u16;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        float f32;
        double f64;
    };

    // Shared body of the scalar setters: store writes the one union member that belongs to type.
    // The two must agree, because GetScalar later picks the member by type alone.
    template <class F>
    uint32_t SetScalar(uint32_t type, F store)
    {
        if (IsArray() || m_type == ZN_TYPE_STRUCTURED)
            return ZN_E_BAD_ARGUMENT;
        m_text.clear();
        m_bytes.clear();
        // Clears all eight bytes first, so a narrow store leaves nothing of a wider former value
        // beside it.
        m_scalar.u64 = 0;
        m_type = type;
        store(m_scalar);
        return ZN_S_OK;
    }

    // Shared body of the scalar getters. There is no conversion: an INT16 value read through
    // GetInt32 is refused, and *out stays untouched.
    template <class T>
    uint32_t GetScalar(uint32_t type, T* out, T Scalar::*member) const
    {
        if (!out || IsArray() || m_type != type)
            return ZN_E_BAD_ARGUMENT;
        *out = m_scalar.*member;  // read only the member the type says is set
        return ZN_S_OK;
    }

    // Shared body of SetString and SetBytes. The new content is copied before the old is cleared,
    // so a failed allocation leaves type and content unchanged.
    uint32_t SetBlob(uint32_t type, const void* data, size_t len)
    {
        if (IsArray() || m_type == ZN_TYPE_STRUCTURED)
            return ZN_E_BAD_ARGUMENT;
        try {
            const auto* p = static_cast<const char*>(data);
            if (type == ZN_TYPE_STRING) {
                std::string text(p, len);
                m_bytes.clear();
                m_text.swap(text);
            } else {
                std::vector<uint8_t> bytes(p, p + len);
                m_text.clear();
                m_bytes.swap(bytes);
            }
        } catch (const std::bad_alloc&) {
            return ZN_E_FAILED;
        }
        // Reached only after the copying has succeeded; from here on nothing can fail, so type and
        // content change together.
        m_scalar.u64 = 0;
        m_type = type;
        return ZN_S_OK;
    }

    // Shared body of GetString and GetBytes. On success *len is the content size without any
    // terminator; on a type mismatch neither buf nor *len is written.
    uint32_t GetBlob(uint32_t type, void* buf, uint32_t* len, bool terminate) const
    {
        if (!len || IsArray() || m_type != type)
            return ZN_E_BAD_ARGUMENT;
        const size_t n = type == ZN_TYPE_STRING ? m_text.size() : m_bytes.size();
        // Keeps size + 1, the room for text and terminator, within 32 bits: the largest size let
        // through is 4294967294.
        if (n > UINT32_MAX - 1)
            return ZN_E_OUT_OF_RANGE;
        const auto size = static_cast<uint32_t>(n);
        // A null buffer asks for the size alone.
        if (!buf) {
            *len = size;
            return ZN_S_OK;
        }
        // A host's text getter fills a buffer of the length it reported: the
        // terminator follows only where the caller left room for it.
        if (*len < size) {
            *len = size;
            // Nothing was copied, and *len now holds the size needed, so the caller can enlarge
            // the buffer and call again.
            return ZN_E_OUT_OF_RANGE;
        }
        // Empty content skips memcpy, as data() of an empty vector may be null and memcpy does not
        // allow a null source even for zero bytes.
        if (size > 0)
            std::memcpy(buf, type == ZN_TYPE_STRING ? static_cast<const void*>(m_text.data()) : m_bytes.data(), size);
        if (terminate && *len > size)
            static_cast<char*>(buf)[size] = '\0';
        *len = size;
        return ZN_S_OK;
    }

    // Recursive deep copy through the copy constructor, for a target that is still empty. A new
    // field must be added here and in Swap, or copies and SetType will lose it.
    void Assign(const DataValue& other)
    {
        m_type = other.m_type;
        m_dims = other.m_dims;
        m_scalar = other.m_scalar;
        m_text = other.m_text;
        m_bytes = other.m_bytes;
        m_members.reserve(other.m_members.size());
        for (const auto& member : other.m_members)
            m_members.emplace_back(member.first, std::make_unique<DataValue>(*member.second));
        // The resize creates null slots, and the loop fills just those the source has set, so
        // unset elements stay unset in the copy.
        m_elements.resize(other.m_elements.size());
        for (size_t i = 0; i < other.m_elements.size(); ++i)
            if (other.m_elements[i])
                m_elements[i] = std::make_unique<DataValue>(*other.m_elements[i]);
    }

    // Exchanges all fields without allocating. SetType and CopyFrom depend on this step not
    // failing once the new state is built.
    void Swap(DataValue& other)
    {
        std::swap(m_type, other.m_type);
        m_dims.swap(other.m_dims);
        std::swap(m_scalar, other.m_scalar);
        m_text.swap(other.m_text);
        m_bytes.swap(other.m_bytes);
        m_members.swap(other.m_members);
        m_elements.swap(other.m_elements);
    }

    // For an array this is the type of its elements; m_dims is what tells an array from a plain
    // value.
    uint32_t m_type = ZN_TYPE_NONE;
    std::vector<uint32_t> m_dims;  // not empty: an array
    Scalar m_scalar{};
    // At most one of m_text and m_bytes has content, because setting either clears the other and a
    // scalar clears both.
    std::string m_text;
    std::vector<uint8_t> m_bytes;
    std::vector<std::pair<std::string, std::unique_ptr<DataValue>>> m_members;  // in the order first set
    std::vector<std::unique_ptr<DataValue>> m_elements;                         // null: the element type's default
};

// A value with a stamp and a status. The value is embedded, so it lives and dies with the item and
// has no entry of its own in the registry.
class DataItem final : public IDataItem {
public:
    void SetStamp(uint32_t stamp) override { m_stamp = stamp; }
    uint32_t GetStamp() const override { return m_stamp; }
    void SetStatus(uint32_t status) override { m_status = status; }
    uint32_t GetStatus() const override { return m_status; }
    // Deep copies v, which stays the caller's. A refused copy keeps the former value.
    uint32_t SetValue(const IDataValue* v) override { return v ? m_value.CopyFrom(v) : ZN_E_BAD_ARGUMENT; }
    const IDataValue* GetConstValue() const override { return &m_value; }
    // The pointer is good as long as the item exists and must not go to DestroyDataValue: it is
    // not a registered value, so the call would be refused and counted as misuse.
    IDataValue* GetValue() override { return &m_value; }

private:
    uint32_t m_stamp = 0;
    uint32_t m_status = 0;
    DataValue m_value;
};

// What the library handed out and not taken back yet.
struct Registry {
    std::mutex mutex;
    // Keyed by address. Track stores the pointer of the concrete class and Untrack looks up the
    // interface pointer; they match because the interface is the sole base. A second base class
    // could break that.
    std::unordered_set<const void*> values;
    std::unordered_set<const void*> items;
    uint32_t misuse = 0;
};

// Built on the first call; the language makes the initialisation of a local static safe between
// threads.
Registry& Reg()
{
    static Registry* registry = new Registry;  // values may be destroyed during static destruction
    return *registry;
}

template <class T>
void Track(std::unordered_set<const void*> Registry::*set, T* object)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    (r.*set).insert(object);
}

// True when the object was handed out and is now taken back; a foreign or freed pointer is counted.
bool Untrack(std::unordered_set<const void*> Registry::*set, const void* object)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Lookup and removal happen under one lock, so of two threads destroying the same object one
    // gets true and the other is counted as misuse.
    if ((r.*set).erase(object) == 1)
        return true;
    ++r.misuse;
    return false;
}

}  // namespace

extern "C" {

IDataItem* CreateDataItem()
{
    auto* item = new (std::nothrow) DataItem;
    if (item) {
        try {
            // Inserting into the set may throw. The exception must not leave a C function, so the
            // item is deleted and the caller sees null, as when the allocation itself fails.
            Track(&Registry::items, item);
        } catch (...) {
            delete item;
            return nullptr;
        }
    }
    return item;
}

void DestroyDataItem(IDataItem* item)
{
    // Null is ignored and not counted. The entry is removed before the delete: afterwards another
    // thread could be given the same address, and its new entry would be the one erased.
    if (item && Untrack(&Registry::items, item))
        delete static_cast<DataItem*>(item);
}

// Null stands for each kind of failure: an unknown type, missing dimensions, too many elements or
// no memory. The code from SetType is not passed on.
IDataValue* CreateDataValue(uint32_t type, uint32_t dimCount, const uint32_t* dims)
{
    auto* value = new (std::nothrow) DataValue;
    if (!value)
        return nullptr;
    if (value->SetType(type, dimCount, dims) != ZN_S_OK) {
        delete value;
        return nullptr;
    }
    try {
        Track(&Registry::values, value);
    } catch (...) {
        delete value;
        return nullptr;
    }
    return value;
}

void DestroyDataValue(IDataValue* value)
{
    // The cast holds because CreateDataValue is the one place that enters values, and it enters
    // DataValue objects.
    if (value && Untrack(&Registry::values, value))
        delete static_cast<DataValue*>(value);
}

// Counts values from CreateDataValue, and so also those of the factory and MakeHostValue.
// Children, array elements and the value inside an item are not registered and do not count.
uint32_t OrvaneLiveValueCount()
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<uint32_t>(r.values.size());
}

uint32_t OrvaneLiveItemCount()
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<uint32_t>(r.items.size());
}

// Covers values and items together and does not go back to zero while the process runs.
uint32_t OrvaneMisuseCount()
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.misuse;
}

}  // extern "C"

HostValuePtr MakeHostValue(uint32_t type, uint32_t dimCount, const uint32_t* dims)
{
    IDataValue* v = CreateDataValue(type, dimCount, dims);
    if (!v)
        return nullptr;
    // The deleter returns the value through the registry; a plain delete would leave its entry
    // behind. If the shared_ptr cannot allocate its own block, it calls the deleter before
    // throwing.
    return HostValuePtr(v, DestroyDataValue);
}

HostValuePtr CopyHostValue(const IDataValue* v)
{
    if (!v)
        return nullptr;
    // Starts untyped, since CopyFrom brings the type and dimensions along.
    HostValuePtr copy = MakeHostValue();
    // A source of another implementation, or lack of memory, gives an empty pointer; the half-made
    // value is released on return.
    if (copy && copy->CopyFrom(v) != ZN_S_OK)
        return nullptr;
    return copy;
}

IDataValue* HostValueFactory::CreateValue(uint32_t type, uint32_t dimCount, const uint32_t* dims)
{
    return CreateDataValue(type, dimCount, dims);
}

void HostValueFactory::DestroyValue(IDataValue* v)
{
    DestroyDataValue(v);
}
