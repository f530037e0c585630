// Configuration records: initial values, deep copies (never sharing a text,
// never onto themselves, never a count without its array), the parameter
// lookups and the removal of parameters.
#include "plccom/PlcConfig/PlcConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plccom/PlcConfig/PlcMem.h"
#include "support/DeviceDescBuilder.h"

namespace {

using Desc = rts::test::DeviceDescBuilder;

// Lists the parameter names in array order, so a test can compare content and order in one step.
// Each name goes straight into a std::string, so none may be null; a record with a count of 0
// never touches pParams and gives an empty list.
std::vector<std::string> Names(const DeviceDesc& d)
{
    std::vector<std::string> out;
    for (RTS_UI32 i = 0; i < d.ulNumParams; ++i)
        out.emplace_back(d.pParams[i].pszName);
    return out;
}

TEST(PlcConfigRecords, InitialValues)
{
    PlcConfig c;
    // The record starts as garbage, so a field that the init skips keeps 0xAB bytes and fails its
    // check. On zeroed memory the null and 0 checks would pass without any work done.
    std::memset(&c, 0xAB, sizeof(c));
    // The init also hands back the record it was given, which lets a caller chain it.
    ASSERT_EQ(&c, PlcConfigInit(&c));
    EXPECT_EQ(IT_KESP, c.it);
    EXPECT_EQ(1, c.bActive);
    EXPECT_EQ(1, c.bLogin);
    EXPECT_EQ(0, c.bMotorola);
    EXPECT_EQ(0, c.bLogToFile);
    EXPECT_EQ(0, c.bPreCheckIdentity);
    EXPECT_EQ(10000u, c.ulTimeout);
    EXPECT_EQ(3u, c.ulNumTries);
    EXPECT_EQ(0u, c.ulWaitTime);
    EXPECT_EQ(20000u, c.ulReconnectTime);
    EXPECT_EQ(15u, c.ulLogFilter);
    EXPECT_EQ(0u, c.ulId);
    EXPECT_EQ(0u, c.ulBufferSize);
    EXPECT_EQ(nullptr, c.pszName);
    EXPECT_EQ(nullptr, c.pszHwType);
    EXPECT_EQ(nullptr, c.pszProjectName);
    EXPECT_EQ(nullptr, c.pszDllDirectory);
    EXPECT_EQ(nullptr, c.gwc);

    GatewayConnection g;
    std::memset(&g, 0xAB, sizeof(g));
    GatewayConnInit(&g);
    EXPECT_EQ(1210u, g.ulPort);
    EXPECT_EQ(nullptr, g.pszDeviceName);
    EXPECT_EQ(nullptr, g.pszAddress);
    EXPECT_EQ(nullptr, g.pszPassword);
}

TEST(PlcConfigRecords, ConfigCopyIsDeepDropsEmptyTextsAndOwnsItsGateway)
{
    PlcConfig src;
    PlcConfigInit(&src);
    src.ulId = 7;
    src.pszName = PlcStrDup("");
    src.pszProjectName = PlcStrDup("Proj");
    src.pszDllDirectory = PlcStrDup("/opt/mods");
    src.ulTimeout = 1234;
    src.bMotorola = 1;
    // The gateway comes from PlcMemAlloc because the record owns it: PlcConfigFree below releases
    // it with the texts. GatewayConnInit has to run before the fields are set, so that the ones
    // left out here, such as pszDeviceName, are null when the copy reads them.
    src.gwc = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
    GatewayConnInit(src.gwc);
    src.gwc->ulPort = 1217;
    src.gwc->pszAddress = PlcStrDup("127.0.0.1");
    src.gwc->pszPassword = PlcStrDup("secret");

    PlcConfig dst;
    PlcConfigInit(&dst);
    dst.pszName = PlcStrDup("old"); // freed by the copy (the leak check sees it otherwise)
    // The target has a gateway of its own as well, with the default port 1210. The copy must bring
    // in 1217 and the texts of src without ending up with the pointer of src.
    dst.gwc = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
    GatewayConnInit(dst.gwc);
    ASSERT_EQ(1, PlcConfigCopy(&dst, &src));

    EXPECT_EQ(7u, dst.ulId);
    EXPECT_EQ(1234u, dst.ulTimeout);
    EXPECT_EQ(1, dst.bMotorola);
    // The target held "old" before, so null shows two things: the former text is gone, and the
    // empty source text did not become an allocated empty string.
    EXPECT_EQ(nullptr, dst.pszName) << "an empty text is not copied";
    ASSERT_NE(nullptr, dst.pszProjectName);
    EXPECT_STREQ("Proj", dst.pszProjectName);
    // Equal text at a different address is what makes the copy deep. Both records are freed at the
    // end, so a shared pointer would be released twice.
    EXPECT_NE(src.pszProjectName, dst.pszProjectName);
    ASSERT_NE(nullptr, dst.gwc);
    EXPECT_NE(src.gwc, dst.gwc);
    EXPECT_EQ(1217u, dst.gwc->ulPort);
    EXPECT_STREQ("127.0.0.1", dst.gwc->pszAddress);
    EXPECT_NE(src.gwc->pszAddress, dst.gwc->pszAddress);
    EXPECT_STREQ("secret", dst.gwc->pszPassword);
    EXPECT_EQ(nullptr, dst.gwc->pszDeviceName);

    // Onto itself: nothing is freed under the record's feet.
    EXPECT_EQ(1, PlcConfigCopy(&dst, &dst));
    EXPECT_STREQ("Proj", dst.pszProjectName);
    EXPECT_STREQ("secret", dst.gwc->pszPassword);

    // A null on either side is reported as 0, while the copy onto itself above counts as a success
    // and gives 1.
    EXPECT_EQ(0, PlcConfigCopy(nullptr, &src));
    EXPECT_EQ(0, PlcConfigCopy(&dst, nullptr));

    // Each record is freed on its own, which works because they share nothing. The free also sets
    // the pointers to null, and that is what makes the second call on dst harmless.
    PlcConfigFree(&src);
    PlcConfigFree(&dst);
    EXPECT_EQ(nullptr, dst.gwc);
    EXPECT_EQ(nullptr, dst.pszProjectName);
    PlcConfigFree(&dst); // a freed record may be freed again
    PlcConfigFree(nullptr);
}

TEST(PlcConfigRecords, GatewayCopyAndAssign)
{
    GatewayConnection src;
    GatewayConnInit(&src);
    src.pszDeviceName = PlcStrDup("Tcp/Ip");
    src.pszAddress = PlcStrDup("");
    src.ulPort = 99;

    GatewayConnection a;
    GatewayConnInit(&a);
    // Both texts have to disappear, for different reasons: the address is replaced by an empty
    // source text, the password by a null one. A version that skipped missing source texts would
    // leave "pw" behind.
    a.pszAddress = PlcStrDup("old");
    a.pszPassword = PlcStrDup("pw");
    ASSERT_EQ(1, GatewayConnAssign(&a, &src));
    EXPECT_STREQ("Tcp/Ip", a.pszDeviceName);
    EXPECT_NE(src.pszDeviceName, a.pszDeviceName);
    EXPECT_EQ(nullptr, a.pszAddress) << "an empty source text gives null";
    EXPECT_EQ(nullptr, a.pszPassword);
    EXPECT_EQ(99u, a.ulPort);
    // With the same record on both sides, freeing the target's texts first would destroy the
    // source, so the device name is checked again afterwards.
    EXPECT_EQ(1, GatewayConnAssign(&a, &a));
    EXPECT_STREQ("Tcp/Ip", a.pszDeviceName);

    GatewayConnection c;
    GatewayConnInit(&c);
    // GatewayConnCopy is held to the same rule as the assignment: it replaces the whole record and
    // does not merge, so a password that the source lacks is dropped.
    c.pszPassword = PlcStrDup("x");
    ASSERT_EQ(1, GatewayConnCopy(&c, &src));
    EXPECT_STREQ("Tcp/Ip", c.pszDeviceName);
    EXPECT_EQ(nullptr, c.pszPassword);
    EXPECT_EQ(1, GatewayConnCopy(&c, &c));
    EXPECT_STREQ("Tcp/Ip", c.pszDeviceName);
    EXPECT_EQ(0, GatewayConnCopy(&c, nullptr));
    EXPECT_EQ(0, GatewayConnAssign(nullptr, &c));

    GatewayConnFree(&src);
    GatewayConnFree(&a);
    GatewayConnFree(&c);
    EXPECT_EQ(nullptr, c.pszDeviceName);
}

TEST(PlcConfigRecords, DescriptionCopySharesOnlyTheOpaquePointer)
{
    // Just the address of this variable matters; the 5 is not read. It is static, so the address
    // stays valid for as long as a record holds it.
    static int opaque = 5;
    static const RTS_WCHAR kWide[] = u"wide";
    Desc src;
    src->pszName = PlcStrDup("Tcp/Ip (Level 2 Route)");
    // An empty text of the record itself becomes null in the copy, whereas the empty parameter
    // name added below stays an empty text. The lookups and Names() read parameter names, so those
    // must not turn into null.
    src->pszInstance = PlcStrDup("");
    src.Num("A", 1);
    src.Num("B", 2, DEVICE_PARAM_NUMBER2);
    src.Ptr("C", &opaque);
    src.Str("D", "text");
    src.WStr("E", kWide);
    src.Str("", "empty name");
    // The id is set by hand, since the builder calls used here take none. A value of 42 shows that
    // the copy carries it over.
    src->pParams[0].ulParamId = 42;

    Desc dst;
    // One parameter is already there, so a copy that appended would end with 7 entries where 6 are
    // expected.
    dst.Str("stale", "goes");
    ASSERT_EQ(1, DeviceDescCopy(dst.get(), src.get()));
    EXPECT_STREQ("Tcp/Ip (Level 2 Route)", dst->pszName);
    EXPECT_EQ(nullptr, dst->pszInstance);
    // This one is an ASSERT because the loop and the checks below index six entries and would read
    // past a shorter array.
    ASSERT_EQ(6u, dst->ulNumParams);
    EXPECT_NE(src->pParams, dst->pParams);
    EXPECT_EQ(42u, dst->pParams[0].ulParamId);
    for (RTS_UI32 i = 0; i < 6; ++i) {
        const DeviceParam& s = src->pParams[i];
        const DeviceParam& d = dst->pParams[i];
        EXPECT_STREQ(s.pszName, d.pszName);
        EXPECT_NE(s.pszName, d.pszName) << "names are never shared";
        // The value objects are separate for all six, including "C", where just the pointer inside
        // the value is shared.
        EXPECT_NE(s.pValue, d.pValue);
        EXPECT_EQ(s.pValue->ulType, d.pValue->ulType);
    }
    // The member of v to read follows from ulType: ulValue for both number types, pValue for the
    // pointer, pszValue and pwszValue for the texts.
    EXPECT_EQ(1u, dst->pParams[0].pValue->v.ulValue);
    EXPECT_EQ(2u, dst->pParams[1].pValue->v.ulValue);
    EXPECT_EQ(&opaque, dst->pParams[2].pValue->v.pValue) << "type 3 is copied by reference";
    EXPECT_STREQ("text", dst->pParams[3].pValue->v.pszValue);
    EXPECT_NE(src->pParams[3].pValue->v.pszValue, dst->pParams[3].pValue->v.pszValue);
    // EXPECT_STREQ handles char and wchar_t texts but not 16-bit ones, so both sides are turned
    // into strings to compare their contents.
    EXPECT_EQ(std::u16string(kWide), std::u16string(dst->pParams[4].pValue->v.pwszValue));
    EXPECT_NE(src->pParams[4].pValue->v.pwszValue, dst->pParams[4].pValue->v.pwszValue);
    EXPECT_STREQ("", dst->pParams[5].pszName) << "an empty parameter name is copied as empty text";

    EXPECT_EQ(1, DeviceDescCopy(dst.get(), dst.get()));
    EXPECT_STREQ("text", dst->pParams[3].pValue->v.pszValue);
}

// Every allocation of a copy is made to fail in turn: the copy reports 0 and
// leaves an empty record, never a count with no array behind it.
TEST(PlcConfigRecords, CopiesThatRunOutOfMemoryLeaveAnEmptyRecord)
{
    Desc src;
    src->pszName = PlcStrDup("dev");
    src.Str("User", "me");
    src.Num("Port", 11740);
    src.WStr("DeviceName", u"n");

    bool succeeded = false;
    // With n = 0 the first allocation fails, with n = 1 the second, and so on until n is large
    // enough for the whole copy and the loop ends. The 64 is just an upper bound: if no round
    // succeeds, the check after the loop fails.
    for (RTS_I32 n = 0; n < 64 && !succeeded; ++n) {
        Desc dst;
        // The old parameter is added before the failure is armed, so the setup itself is not hit.
        // It also means that a failed copy must clear what the target held, not merely leave it
        // alone.
        dst.Str("old", "x");
        PlcMemFailAfter(n);
        RTS_I32 r = DeviceDescCopy(dst.get(), src.get());
        // Switched off straight after the call, before anything is checked, so that the failure is
        // confined to this one copy and does not reach the setup of the next round.
        PlcMemFailReset();
        if (r == 1) {
            succeeded = true;
            EXPECT_EQ(3u, dst->ulNumParams);
            EXPECT_EQ(11740, DeviceDescGetIntParam("Port", 0, dst.get()));
            continue;
        }
        EXPECT_EQ(0u, dst->ulNumParams) << "after " << n << " allocations";
        EXPECT_EQ(nullptr, dst->pParams);
        EXPECT_EQ(nullptr, dst->pszName);
        // A lookup on the emptied record must find no entry and give its default of -1. A count
        // that survived without its array would show up here.
        EXPECT_EQ(-1, DeviceDescGetIntParam("Port", -1, dst.get()));
    }
    EXPECT_TRUE(succeeded);

    PlcConfig c;
    PlcConfigInit(&c);
    c.pszName = PlcStrDup("plc");
    c.gwc = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
    GatewayConnInit(c.gwc);
    c.gwc->pszAddress = PlcStrDup("host");
    succeeded = false;
    // The same scheme for the configuration, whose gateway is a second record with texts of its
    // own. The failure can thus strike after the name or the gateway has already been copied.
    for (RTS_I32 n = 0; n < 16 && !succeeded; ++n) {
        PlcConfig d;
        PlcConfigInit(&d);
        PlcMemFailAfter(n);
        RTS_I32 r = PlcConfigCopy(&d, &c);
        PlcMemFailReset();
        if (r == 1) {
            succeeded = true;
            EXPECT_STREQ("host", d.gwc->pszAddress);
        } else {
            // Parts copied before the failure must not stay: a name without its gateway, or a
            // gateway without its address, would look like a valid configuration.
            EXPECT_EQ(nullptr, d.pszName);
            EXPECT_EQ(nullptr, d.gwc);
        }
        // Freed in both outcomes, which is allowed after a failure because the record is then
        // empty.
        PlcConfigFree(&d);
    }
    EXPECT_TRUE(succeeded);
    PlcConfigFree(&c);
}

TEST(PlcConfigRecords, IntLookupTakesTheFirstMatchAndItsPrefixes)
{
    struct Case {
        const char* text;
        RTS_I32 expected;
    };
    // Digits are read up to the first one that does not fit the base: "2#102" stops at the last 2
    // and gives binary 10, which is 2. "16#ffffffff" fills all 32 bits and reads as -1 when
    // signed. A text without digits gives 0 and not the default 77, because the parameter was
    // found.
    const Case cases[] = {
        {"16#1F", 31}, {"8#17", 15}, {"2#101", 5}, {"abc", 0}, {"-12", -12},
        {"42xyz", 42}, {"16#ffffffff", -1}, {"16#", 0}, {"2#102", 2},
    };
    for (const Case& c : cases) {
        // A fresh record for every case keeps a single "N" in it; in a shared one the first match
        // would answer all the cases.
        Desc d;
        d.Str("N", c.text);
        EXPECT_EQ(c.expected, DeviceDescGetIntParam("N", 77, d.get())) << c.text;
    }

    Desc d;
    d.Num("One", 11);
    d.WStr("Wide", u"5");
    // The second "Two" holds a usable 9, but the integer lookup stops at the first entry of that
    // name and returns the default. The string lookups in the next test do the opposite and go on.
    d.Num("Two", 2, DEVICE_PARAM_NUMBER2);
    d.Str("Two", "9");
    d.Num("Dup", 1);
    d.Num("Dup", 2);
    EXPECT_EQ(11, DeviceDescGetIntParam("One", 77, d.get()));
    EXPECT_EQ(77, DeviceDescGetIntParam("Wide", 77, d.get())) << "wide text gives the default";
    EXPECT_EQ(77, DeviceDescGetIntParam("Two", 77, d.get())) << "a first match of type 2 ends the search";
    EXPECT_EQ(1, DeviceDescGetIntParam("Dup", 77, d.get()));
    EXPECT_EQ(77, DeviceDescGetIntParam("one", 77, d.get())) << "names are case-sensitive";
    EXPECT_EQ(77, DeviceDescGetIntParam(nullptr, 77, d.get()));
    EXPECT_EQ(77, DeviceDescGetIntParam("One", 77, nullptr));
}

TEST(PlcConfigRecords, StringLookupsPassOverUnusableTypes)
{
    static int opaque;
    Desc d;
    // Three entries share the name: a type 2 number and a pointer, which the string lookup passes
    // over, and then the text that answers.
    d.Num("Two", 2, DEVICE_PARAM_NUMBER2);
    d.Ptr("Two", &opaque);
    d.Str("Two", "second");
    // The value is above the signed limit of 2147483647, so the text proves unsigned formatting; a
    // signed one would give -294967296.
    d.Num("Num", 4000000000u);
    d.Str("Long", "abcdef");
    d.WStr("Wide", u"A\u20ACz"); // the euro sign is 0x80 in the 8-bit code page

    char buf[32];
    EXPECT_EQ(1, DeviceDescGetStringParam("Two", "def", buf, sizeof(buf), d.get()));
    EXPECT_STREQ("second", buf);
    EXPECT_EQ(1, DeviceDescGetStringParam("Num", "def", buf, sizeof(buf), d.get()));
    EXPECT_STREQ("4000000000", buf);
    EXPECT_EQ(1, DeviceDescGetStringParam("Wide", "def", buf, sizeof(buf), d.get()));
    // The hex escape ends before the z because z is not a hex digit. A letter from a to f in that
    // place would be read as part of the escape.
    EXPECT_STREQ("A\x80z", buf);
    // The result tells where the text came from: 1 for the parameter, 0 for the default. The
    // buffer is filled either way.
    EXPECT_EQ(0, DeviceDescGetStringParam("None", "def", buf, sizeof(buf), d.get()));
    EXPECT_STREQ("def", buf);

    // Four bytes hold three characters and the terminator. Cutting a text short is not an error:
    // "abcdef" becomes "abc" and still gives 1, and the default is cut in the same way.
    char small[4];
    EXPECT_EQ(1, DeviceDescGetStringParam("Long", "def", small, sizeof(small), d.get()));
    EXPECT_STREQ("abc", small);
    EXPECT_EQ(0, DeviceDescGetStringParam("None", "defaults", small, sizeof(small), d.get()));
    EXPECT_STREQ("def", small);

    // The fill leaves no terminator in the buffer, so the check below looks at the first byte and
    // does not treat the buffer as a text.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(0, DeviceDescGetStringParam("Two", "def", buf, 0, d.get()));
    EXPECT_EQ(0, DeviceDescGetStringParam("Two", nullptr, buf, sizeof(buf), d.get()));
    EXPECT_EQ(0, DeviceDescGetStringParam(nullptr, "def", buf, sizeof(buf), d.get()));
    EXPECT_EQ('x', buf[0]) << "nothing is written for a bad argument";

    // The size passed to the wide lookup counts characters, not bytes: 8 here, although the array
    // takes 16 bytes. Below, 3 leaves room for "ab" and the terminator.
    RTS_WCHAR w[8];
    EXPECT_EQ(1, DeviceDescGetWStringParam("Two", u"def", w, 8, d.get()));
    EXPECT_EQ(u"second", std::u16string(w));
    EXPECT_EQ(1, DeviceDescGetWStringParam("Wide", u"def", w, 8, d.get()));
    EXPECT_EQ(u"A\u20ACz", std::u16string(w));
    // The 8-bit lookup above turned the same parameter into digits, so the two lookups differ in
    // the types they accept.
    EXPECT_EQ(0, DeviceDescGetWStringParam("Num", u"def", w, 8, d.get())) << "numbers are not wide texts";
    EXPECT_EQ(u"def", std::u16string(w));
    RTS_WCHAR w3[3];
    EXPECT_EQ(1, DeviceDescGetWStringParam("Long", u"def", w3, 3, d.get()));
    EXPECT_EQ(u"ab", std::u16string(w3));
}

TEST(PlcConfigRecords, RemoveTakesEveryParameterOfTheNameAndKeepsTheOrder)
{
    Desc d;
    // The entries named "x" sit between others and at the very end, and have three different
    // types. The removal has to go by name alone and close every gap.
    d.Str("a", "1");
    d.Str("x", "2");
    d.Str("b", "3");
    d.Num("x", 4);
    d.Str("c", "5");
    d.WStr("x", u"6");
    DeviceDescRemoveParam("x", d.get());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Names(*d.get()));
    DeviceDescRemoveParam("zzz", d.get());
    EXPECT_EQ(3u, d->ulNumParams);

    Desc one;
    one.Str("only", "v");
    // Taking out the last parameter resets the array pointer as well as the count, the same empty
    // state that a failed copy leaves. The second call shows that such a record is accepted.
    DeviceDescRemoveParam("only", one.get());
    EXPECT_EQ(0u, one->ulNumParams);
    EXPECT_EQ(nullptr, one->pParams);
    DeviceDescRemoveParam("only", one.get());
}

} // namespace
