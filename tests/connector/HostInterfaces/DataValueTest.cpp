/*
 * Exercises the value and item objects that the library hands out through create and destroy
 * calls: scalars, text, bytes, structures, arrays, deep copies and use from several threads. Small
 * helpers build a value of a given type and read it back with the status checked, so that a test
 * body can keep to its own rule. The fixture compares the library's live and misuse counters
 * before and after a test, which turns a leak or a bad destroy into a failure. The misuse test
 * raises a counter on purpose and therefore stands outside the fixture and checks a difference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/OrvaneService/OrvaneService.h"

namespace {

// EXPECT is used because ASSERT needs a function returning void. A null result is therefore still
// returned after the failure is recorded, and a caller that dereferences it would crash.
HostValuePtr Value(uint32_t type = ZN_TYPE_NONE)
{
    HostValuePtr v = MakeHostValue(type);
    EXPECT_NE(v, nullptr);
    return v;
}

HostValuePtr Text(const char* text)
{
    HostValuePtr v = Value(ZN_TYPE_STRING);
    EXPECT_EQ(v->SetString(text), ZN_S_OK);
    return v;
}

HostValuePtr Int32(int32_t n)
{
    HostValuePtr v = Value(ZN_TYPE_INT32);
    EXPECT_EQ(v->SetInt32(n), ZN_S_OK);
    return v;
}

// Reads in two steps: a null buffer asks for the length, then a buffer one byte larger takes the
// text and its terminator. For "text" the query gives 4, the capacity passed is 5, and 4 comes
// back, to which the string is cut.
std::string GetText(const IDataValue& v)
{
    uint32_t n = 0;
    EXPECT_EQ(v.GetString(nullptr, &n), ZN_S_OK);
    std::string s(n + 1, '\0');
    uint32_t cap = n + 1;
    EXPECT_EQ(v.GetString(s.data(), &cap), ZN_S_OK);
    s.resize(cap);
    return s;
}

int32_t GetInt32(const IDataValue& v)
{
    // Starting at -1 keeps a getter that fails without writing from looking like the default 0
    // that some tests expect.
    int32_t n = -1;
    EXPECT_EQ(v.GetInt32(&n), ZN_S_OK);
    return n;
}

// Takes the counters as a baseline instead of expecting zero, so values still alive from elsewhere
// in the process don't disturb a test.
class DataValueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_values = OrvaneLiveValueCount();
        m_items = OrvaneLiveItemCount();
        m_misuse = OrvaneMisuseCount();
    }
    void TearDown() override
    {
        // The locals of the test body are gone by the time TearDown runs, so values held in a
        // HostValuePtr there have already been released.
        EXPECT_EQ(OrvaneLiveValueCount(), m_values) << "a value was not destroyed";
        EXPECT_EQ(OrvaneLiveItemCount(), m_items) << "an item was not destroyed";
        EXPECT_EQ(OrvaneMisuseCount(), m_misuse);
    }

private:
    uint32_t m_values = 0, m_items = 0, m_misuse = 0;
};

// Each scalar setter and its getter; every other getter refuses the value.
TEST_F(DataValueTest, ScalarsRoundTripAndGettersAreStrictAboutTheType)
{
    struct Case {
        uint32_t type;
        std::function<uint32_t(IDataValue&)> set;
        // True only if the getter succeeds and yields exactly the value that the matching set
        // stored.
        std::function<bool(const IDataValue&)> check;
    };
    // The integers sit at a limit of their range, so a narrowed or wrongly signed store would
    // show. 1.5 and -2.25 are exact in binary, which makes comparing with == valid. The receiving
    // variables start at a different value, so an untouched output fails the check.
    const std::vector<Case> cases = {
        {ZN_TYPE_BOOL, [](IDataValue& v) { return v.SetBool(true); },
         [](const IDataValue& v) { bool x = false; return v.GetBool(&x) == 0 && x; }},
        {ZN_TYPE_INT8, [](IDataValue& v) { return v.SetInt8(-128); },
         [](const IDataValue& v) { int8_t x = 0; return v.GetInt8(&x) == 0 && x == -128; }},
        {ZN_TYPE_UINT8, [](IDataValue& v) { return v.SetUInt8(255); },
         [](const IDataValue& v) { uint8_t x = 0; return v.GetUInt8(&x) == 0 && x == 255; }},
        {ZN_TYPE_INT16, [](IDataValue& v) { return v.SetInt16(-32768); },
         [](const IDataValue& v) { int16_t x = 0; return v.GetInt16(&x) == 0 && x == -32768; }},
        {ZN_TYPE_UINT16, [](IDataValue& v) { return v.SetUInt16(65535); },
         [](const IDataValue& v) { uint16_t x = 0; return v.GetUInt16(&x) == 0 && x == 65535; }},
        {ZN_TYPE_INT32, [](IDataValue& v) { return v.SetInt32(INT32_MIN); },
         [](const IDataValue& v) { int32_t x = 0; return v.GetInt32(&x) == 0 && x == INT32_MIN; }},
        {ZN_TYPE_UINT32, [](IDataValue& v) { return v.SetUInt32(0xFFFFFFFFu); },
         [](const IDataValue& v) { uint32_t x = 0; return v.GetUInt32(&x) == 0 && x == 0xFFFFFFFFu; }},
        {ZN_TYPE_INT64, [](IDataValue& v) { return v.SetInt64(INT64_MIN); },
         [](const IDataValue& v) { int64_t x = 0; return v.GetInt64(&x) == 0 && x == INT64_MIN; }},
        {ZN_TYPE_UINT64, [](IDataValue& v) { return v.SetUInt64(UINT64_MAX); },
         [](const IDataValue& v) { uint64_t x = 0; return v.GetUInt64(&x) == 0 && x == UINT64_MAX; }},
        {ZN_TYPE_FLOAT, [](IDataValue& v) { return v.SetFloat(1.5f); },
         [](const IDataValue& v) { float x = 0; return v.GetFloat(&x) == 0 && x == 1.5f; }},
        {ZN_TYPE_DOUBLE, [](IDataValue& v) { return v.SetDouble(-2.25); },
         [](const IDataValue& v) { double x = 0; return v.GetDouble(&x) == 0 && x == -2.25; }},
    };
    for (const auto& c : cases) {
        // Adds the type number to a failure message, which would otherwise not tell the loop
        // rounds apart.
        SCOPED_TRACE(c.type);
        HostValuePtr v = Value();  // a setter retypes a plain value: no SetType needed
        ASSERT_EQ(c.set(*v), ZN_S_OK);
        EXPECT_EQ(v->GetType(), c.type);
        EXPECT_FALSE(v->IsArray());
        EXPECT_TRUE(c.check(*v));
        // The copy has to keep both type and value, as the same strict check is run on it.
        HostValuePtr copy = CopyHostValue(v.get());
        EXPECT_TRUE(c.check(*copy));
        // With 11 cases this makes 110 pairs of a stored type and a getter of another type; even a
        // widening read, such as INT8 through GetInt32, has to fail.
        for (const auto& other : cases) {
            if (other.type != c.type) {
                EXPECT_FALSE(other.check(*v)) << "getter of type " << other.type;
            }
        }
        // Text is not in the table, since its getter needs a length. Even the bare length query is
        // refused on a scalar.
        uint32_t len = 0;
        EXPECT_NE(v->GetString(nullptr, &len), ZN_S_OK);
    }
}

TEST_F(DataValueTest, SetTypeResetsTheValueAndRefusesUnknownTypes)
{
    HostValuePtr v = Text("kept?");
    EXPECT_EQ(v->SetType(ZN_TYPE_INT32, 0, nullptr), ZN_S_OK);
    // The text is gone and the new type starts at its default, here 0; going back to a string
    // gives an empty one, not the old text.
    EXPECT_EQ(GetInt32(*v), 0);
    EXPECT_EQ(v->SetType(ZN_TYPE_STRING, 0, nullptr), ZN_S_OK);
    EXPECT_EQ(GetText(*v), "");
    EXPECT_EQ(v->SetType(13, 0, nullptr), ZN_E_BAD_ARGUMENT);
    // One dimension is announced but no array of sizes is given, so the call is refused even
    // though the type is known.
    EXPECT_EQ(v->SetType(ZN_TYPE_INT32, 1, nullptr), ZN_E_BAD_ARGUMENT);
    EXPECT_EQ(v->GetType(), ZN_TYPE_STRING);  // a refused SetType changes nothing
    // Creation has no status to return, so an unknown type shows as a null pointer.
    EXPECT_EQ(CreateDataValue(99, 0, nullptr), nullptr);
    EXPECT_EQ(CreateDataValue(ZN_TYPE_BYTES + 1, 0, nullptr), nullptr);
}

TEST_F(DataValueTest, TextLengthQueryAndCapacityRules)
{
    HostValuePtr v = Text("h\xC3\xA9llo");  // bytes as given, no conversion
    uint32_t len = 0;
    ASSERT_EQ(v->GetString(nullptr, &len), ZN_S_OK);
    // The length counts bytes, not characters: the accented letter takes two, so 1 + 2 + 3 = 6,
    // without a terminator.
    EXPECT_EQ(len, 6u);

    char buf[16];
    // The filler makes each byte that a call leaves alone recognizable afterwards.
    std::memset(buf, 'x', sizeof buf);
    // The capacity is passed in and the needed length comes back in the same variable, so it has
    // to be set again before each call.
    uint32_t cap = 5;  // short of the text
    EXPECT_EQ(v->GetString(buf, &cap), ZN_E_OUT_OF_RANGE);
    EXPECT_EQ(cap, 6u);
    EXPECT_EQ(buf[0], 'x');  // nothing written

    // Exactly the length the query gave, as the value conversion fetches it:
    // the text without a terminator, nothing past it.
    cap = 6;
    ASSERT_EQ(v->GetString(buf, &cap), ZN_S_OK);
    EXPECT_EQ(cap, 6u);
    EXPECT_EQ(std::string(buf, 6), "h\xC3\xA9llo");
    EXPECT_EQ(buf[6], 'x');

    // One byte more than the text leaves room for the terminator, which replaces the 'x' at index
    // 6. The length returned is still 6.
    cap = 7;
    ASSERT_EQ(v->GetString(buf, &cap), ZN_S_OK);
    EXPECT_EQ(cap, 6u);
    EXPECT_STREQ(buf, "h\xC3\xA9llo");
    // The length pointer is required even when a buffer is given.
    EXPECT_EQ(v->GetString(buf, nullptr), ZN_E_BAD_ARGUMENT);

    HostValuePtr empty = Text("");
    // Room for the terminator alone is enough for an empty text; buf[0] still held 'h' from the
    // read before.
    cap = 1;
    ASSERT_EQ(empty->GetString(buf, &cap), ZN_S_OK);
    EXPECT_EQ(cap, 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(v->SetString(nullptr), ZN_E_BAD_ARGUMENT);
}

TEST_F(DataValueTest, BytesKeepZerosAndFollowTheLengthRules)
{
    // Zeros at the start and in the middle show that the given length decides, not a terminator.
    const uint8_t data[] = {0x00, 0xFF, 0x00, 0x10};
    HostValuePtr v = Value();
    ASSERT_EQ(v->SetBytes(data, sizeof data), ZN_S_OK);
    EXPECT_EQ(v->GetType(), ZN_TYPE_BYTES);
    uint32_t len = 0;
    ASSERT_EQ(v->GetBytes(nullptr, &len), ZN_S_OK);
    EXPECT_EQ(len, 4u);
    uint8_t out[4] = {};
    uint32_t cap = 3;
    EXPECT_EQ(v->GetBytes(out, &cap), ZN_E_OUT_OF_RANGE);
    cap = 4;
    ASSERT_EQ(v->GetBytes(out, &cap), ZN_S_OK);
    EXPECT_EQ(std::memcmp(out, data, 4), 0);
    // A null pointer is refused when it claims to hold a byte, but with length 0 it is a valid
    // empty value.
    EXPECT_EQ(v->SetBytes(nullptr, 1), ZN_E_BAD_ARGUMENT);
    EXPECT_EQ(v->SetBytes(nullptr, 0), ZN_S_OK);
}

TEST_F(DataValueTest, MembersKeepInsertionOrderAndAreCopiedInAndOut)
{
    HostValuePtr s = Value(ZN_TYPE_STRUCTURED);
    HostValuePtr scratch = Int32(1);
    ASSERT_EQ(s->SetChild("Major", scratch.get()), ZN_S_OK);
    // The member stored above must keep its 1, because SetChild copies the value in.
    scratch->SetInt32(0);  // the driver reuses its scratch value
    ASSERT_EQ(s->SetChild("Monor", scratch.get()), ZN_S_OK);
    scratch->SetString("text");
    ASSERT_EQ(s->SetChild("Alpha", scratch.get()), ZN_S_OK);
    scratch->SetInt32(9);
    ASSERT_EQ(s->SetChild("Major", scratch.get()), ZN_S_OK);  // replaced in place

    // Four calls leave three members: the second "Major" replaced the first and kept its position
    // at index 0.
    ASSERT_EQ(s->GetChildCount(), 3u);
    EXPECT_STREQ(s->GetChildName(0), "Major");
    EXPECT_STREQ(s->GetChildName(1), "Monor");
    EXPECT_STREQ(s->GetChildName(2), "Alpha");
    EXPECT_EQ(s->GetChildName(3), nullptr);

    // The receiving value takes on the type of the member fetched: an integer for "Major", then a
    // string for "Alpha", without a SetType in between.
    HostValuePtr out = Value();
    ASSERT_EQ(s->GetChild("Major", out.get()), ZN_S_OK);
    EXPECT_EQ(GetInt32(*out), 9);
    out->SetInt32(100);  // a copy: the member stays
    ASSERT_EQ(s->GetChild("Major", out.get()), ZN_S_OK);
    EXPECT_EQ(GetInt32(*out), 9);
    ASSERT_EQ(s->GetChild("Alpha", out.get()), ZN_S_OK);
    EXPECT_EQ(GetText(*out), "text");

    // Member names are compared with regard to case.
    EXPECT_EQ(s->GetChild("major", out.get()), ZN_E_NOT_FOUND);
    EXPECT_EQ(s->SetChild("", scratch.get()), ZN_E_BAD_ARGUMENT);
    EXPECT_EQ(s->SetChild("x", nullptr), ZN_E_BAD_ARGUMENT);
    EXPECT_EQ(Int32(1)->SetChild("x", scratch.get()), ZN_E_BAD_ARGUMENT);
    // Unlike a plain value, which a scalar setter retypes, a structure refuses, so its members
    // can't be lost through a stray setter.
    EXPECT_EQ(s->SetInt32(1), ZN_E_BAD_ARGUMENT);  // a structure is not turned into a scalar
}

TEST_F(DataValueTest, ArraysHaveDimensionsDefaultsAndBoundedElements)
{
    const uint32_t dims[] = {2, 3};
    HostValuePtr a = MakeHostValue(ZN_TYPE_INT32, 2, dims);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->IsArray());
    EXPECT_EQ(a->GetType(), ZN_TYPE_INT32);
    // The element count is the product of the dimensions, 2 * 3 = 6, so the flat indexes run from
    // 0 to 5.
    EXPECT_EQ(a->GetElementCount(), 6u);
    ASSERT_EQ(a->GetDimensionCount(), 2u);
    EXPECT_EQ(a->GetDimension(0), 2u);
    EXPECT_EQ(a->GetDimension(1), 3u);

    HostValuePtr e = Value();
    ASSERT_EQ(a->GetElement(4, e.get()), ZN_S_OK);  // never set: the element type's default
    EXPECT_EQ(e->GetType(), ZN_TYPE_INT32);
    EXPECT_EQ(GetInt32(*e), 0);
    // The temporary lives until the end of the statement, which is long enough because the element
    // is copied in.
    ASSERT_EQ(a->SetElement(5, Int32(-7).get()), ZN_S_OK);
    ASSERT_EQ(a->GetElement(5, e.get()), ZN_S_OK);
    EXPECT_EQ(GetInt32(*e), -7);

    EXPECT_EQ(a->GetElement(6, e.get()), ZN_E_OUT_OF_RANGE);
    // The largest index would wrap to 0 in a bounds check that adds one to it in 32 bits.
    EXPECT_EQ(a->GetElement(UINT32_MAX, e.get()), ZN_E_OUT_OF_RANGE);
    EXPECT_EQ(a->SetElement(6, Int32(1).get()), ZN_E_OUT_OF_RANGE);
    EXPECT_EQ(a->SetElement(0, Text("x").get()), ZN_E_BAD_ARGUMENT);  // one element type
    EXPECT_EQ(a->SetInt32(3), ZN_E_BAD_ARGUMENT);
    // A scalar counts as having no elements, so index 0 is out of range rather than a bad
    // argument.
    EXPECT_EQ(Int32(1)->GetElement(0, e.get()), ZN_E_OUT_OF_RANGE);
    EXPECT_EQ(Int32(1)->GetElementCount(), 0u);

    // A dimension of 0 is legal and still gives an array, which keeps an empty array distinct from
    // a scalar.
    const uint32_t zero[] = {0};
    HostValuePtr none = MakeHostValue(ZN_TYPE_INT32, 1, zero);
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->IsArray());
    EXPECT_EQ(none->GetElementCount(), 0u);

    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would pass for an empty array;
    // creation has to refuse it.
    const uint32_t huge[] = {65536, 65536};
    EXPECT_EQ(CreateDataValue(ZN_TYPE_UINT8, 2, huge), nullptr);
}

TEST_F(DataValueTest, ArrayOfStructuresHoldsStructuredElements)
{
    const uint32_t n[] = {2};
    HostValuePtr list = MakeHostValue(ZN_TYPE_STRUCTURED, 1, n);
    ASSERT_NE(list, nullptr);
    HostValuePtr adapter = Value(ZN_TYPE_STRUCTURED);
    adapter->SetChild("IPAddress", Text("127.0.0.1").get());
    adapter->SetChild("SubnetMask", Text("255.0.0.0").get());
    ASSERT_EQ(list->SetElement(1, adapter.get()), ZN_S_OK);
    // The one-type rule holds for structures too: a scalar can't become an element of this array.
    EXPECT_EQ(list->SetElement(0, Int32(1).get()), ZN_E_BAD_ARGUMENT);

    HostValuePtr e = Value();
    // Element 0 was not set, and the refused call left it alone, so it reads as a structure
    // without members.
    ASSERT_EQ(list->GetElement(0, e.get()), ZN_S_OK);
    EXPECT_EQ(e->GetType(), ZN_TYPE_STRUCTURED);
    EXPECT_EQ(e->GetChildCount(), 0u);
    ASSERT_EQ(list->GetElement(1, e.get()), ZN_S_OK);
    HostValuePtr member = Value();
    ASSERT_EQ(e->GetChild("SubnetMask", member.get()), ZN_S_OK);
    EXPECT_EQ(GetText(*member), "255.0.0.0");
}

TEST_F(DataValueTest, CopyFromIsDeepAtEveryLevel)
{
    const uint32_t n[] = {2};
    HostValuePtr inner = MakeHostValue(ZN_TYPE_STRUCTURED, 1, n);
    HostValuePtr element = Value(ZN_TYPE_STRUCTURED);
    element->SetChild("Name", Text("first").get());
    inner->SetElement(0, element.get());
    HostValuePtr root = Value(ZN_TYPE_STRUCTURED);
    root->SetChild("List", inner.get());
    root->SetChild("Count", Int32(2).get());

    // Starts as another type on purpose: CopyFrom replaces type and content together.
    HostValuePtr copy = Value(ZN_TYPE_UINT8);
    ASSERT_EQ(copy->CopyFrom(root.get()), ZN_S_OK);

    // Change the original at the deepest level, through copies out and back in.
    HostValuePtr list = Value(), e = Value();
    // The getters give copies, so the change has to be written back level by level: name into
    // element, element into list, list into root. Leaving out a step would leave root unchanged.
    root->GetChild("List", list.get());
    list->GetElement(0, e.get());
    e->SetChild("Name", Text("changed").get());
    list->SetElement(0, e.get());
    root->SetChild("List", list.get());

    HostValuePtr seen = Value(), name = Value();
    ASSERT_EQ(copy->GetChild("List", list.get()), ZN_S_OK);
    ASSERT_EQ(list->GetElement(0, seen.get()), ZN_S_OK);
    ASSERT_EQ(seen->GetChild("Name", name.get()), ZN_S_OK);
    // A copy that shared any level with root would show "changed" here.
    EXPECT_EQ(GetText(*name), "first");
    ASSERT_EQ(root->GetChild("List", list.get()), ZN_S_OK);
    list->GetElement(0, seen.get());
    seen->GetChild("Name", name.get());
    EXPECT_EQ(GetText(*name), "changed");

    EXPECT_EQ(copy->CopyFrom(copy.get()), ZN_S_OK);  // copying onto itself keeps it
    EXPECT_EQ(copy->GetChildCount(), 2u);
    // Source and target are the same object, so the copy must be complete before it is added. The
    // count goes from 2 to 3.
    ASSERT_EQ(root->SetChild("Self", root.get()), ZN_S_OK);  // a structure holding a copy of itself
    EXPECT_EQ(root->GetChildCount(), 3u);
    EXPECT_EQ(copy->CopyFrom(nullptr), ZN_E_BAD_ARGUMENT);
}

TEST_F(DataValueTest, ItemsCopyTheirValueInAndKeepStatusAndStamp)
{
    IDataItem* item = CreateDataItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetConstValue()->GetType(), ZN_TYPE_NONE);
    HostValuePtr v = Int32(5);
    ASSERT_EQ(item->SetValue(v.get()), ZN_S_OK);
    v->SetInt32(6);
    EXPECT_EQ(GetInt32(*item->GetConstValue()), 5);
    // GetValue gives access to the item's own value, so it is filled in place without a SetValue.
    ASSERT_EQ(item->GetValue()->SetString("filled"), ZN_S_OK);
    EXPECT_EQ(GetText(*item->GetConstValue()), "filled");
    // The source is the item's own value, so the item must not clear its value before copying.
    ASSERT_EQ(item->SetValue(item->GetConstValue()), ZN_S_OK);
    EXPECT_EQ(GetText(*item->GetConstValue()), "filled");
    EXPECT_EQ(item->SetValue(nullptr), ZN_E_BAD_ARGUMENT);
    item->SetStatus(ZN_E_NO_VALUE);
    item->SetStamp(1234);
    EXPECT_EQ(item->GetStatus(), ZN_E_NO_VALUE);
    EXPECT_EQ(item->GetStamp(), 1234u);
    DestroyDataItem(item);
}

TEST_F(DataValueTest, FactoryValuesAreLibraryValues)
{
    HostValueFactory factory;
    IDataValue* fromFactory = factory.CreateValue(ZN_TYPE_UINT32, 0, nullptr);
    ASSERT_NE(fromFactory, nullptr);
    EXPECT_EQ(fromFactory->SetUInt32(1), ZN_S_OK);
    HostValuePtr s = Value(ZN_TYPE_STRUCTURED);
    EXPECT_EQ(s->SetChild("Major", fromFactory), ZN_S_OK);
    DestroyDataValue(fromFactory);  // either side may destroy what the other made
    IDataValue* fromLibrary = CreateDataValue(ZN_TYPE_NONE, 0, nullptr);
    factory.DestroyValue(fromLibrary);
}

// Uses plain TEST, as the fixture's TearDown expects the misuse count to stay the same.
TEST(DataValueMisuseTest, DestroyingAForeignOrDestroyedPointerIsCountedAndRefused)
{
    const uint32_t before = OrvaneMisuseCount();
    IDataValue* v = CreateDataValue(ZN_TYPE_INT32, 0, nullptr);
    DestroyDataValue(v);
    DestroyDataValue(v);  // twice
    IDataItem* item = CreateDataItem();
    DestroyDataValue(item->GetValue());  // the item's own value
    // The refused destroy left the item's value in place, so the item can still be destroyed
    // normally.
    DestroyDataItem(item);
    DestroyDataValue(nullptr);
    DestroyDataItem(nullptr);
    // The second destroy and the one on the item's own value count once each; the two null
    // pointers are ignored.
    EXPECT_EQ(OrvaneMisuseCount() - before, 2u);
}

TEST_F(DataValueTest, CreatingAndDestroyingFromManyThreadsKeepsTheAccounts)
{
    std::vector<std::thread> threads;
    // 8 threads with 2000 rounds each make 16000 creations of every object below, enough for an
    // unguarded counter to drift.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                IDataValue* v = CreateDataValue(ZN_TYPE_STRUCTURED, 0, nullptr);
                IDataItem* item = CreateDataItem();
                HostValuePtr n = MakeHostValue(ZN_TYPE_INT32);
                v->SetChild("n", n.get());
                // The item takes a copy, so v can be destroyed before it.
                item->SetValue(v);
                DestroyDataValue(v);
                DestroyDataItem(item);
            }
        });
    }
    // The joins must come before TearDown reads the counters, and destroying a thread that is
    // still joinable would end the process.
    for (auto& t : threads)
        t.join();
}

}  // namespace
