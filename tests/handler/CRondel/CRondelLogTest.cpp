// The handler's logging: the prefixed and filtered Log, the plain forms, the
// log file it opens itself, and the configuration dump with its masking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "handler/CRondel/CRondel.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "support/DeviceDescBuilder.h"
#include "support/ScriptedTransport.h"
#include "RondelTestConfig.h"
#include "RondelTestDir.h"
#include "RondelTestLogger.h"

namespace {

using rts::test::RondelTestLogger;

// A handler named pszName (none for null) that logs to its own test logger.
struct LoggingRondel {
    // The logger name joins the process id and a running counter, for example rl_4711_0 and then
    // rl_4711_1, so that handlers in one process or in parallel test runs do not write into each
    // other's logger.
    explicit LoggingRondel(const char* pszName, RTS_I8 bLogToFile = 1, RTS_UI32 ulFilter = 0xFFFFFFFFu)
        : logger(("rl_" + std::to_string(::getpid()) + "_" + std::to_string(next++)).c_str())
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros contain a return statement that
        // a constructor does not accept. A failed configuration is therefore recorded and the test
        // body still runs.
        EXPECT_EQ(rts::test::ConfigureRondel(rondel,
                                             [&](PlcConfig& c) {
                                                 c.pszName = pszName != nullptr ? PlcStrDup(pszName) : nullptr;
                                                 c.bLogToFile = bLogToFile;
                                                 c.ulLogFilter = ulFilter;
                                             }),
                  0);
        // SetLoggerHandle answers 9 for a null or invalid handle, so the 0 also shows that the
        // test logger was really created.
        EXPECT_EQ(rondel.SetLoggerHandle(logger.Handle()), 0);
    }
    CRondel rondel;
    RondelTestLogger logger;
    // Shared by all instances and never reset. It is a plain int, so handlers have to be built on
    // one thread.
    static inline int next = 0;
};

// The settings go to LoggingRondel, log makes the call, and expected is compared with the one
// entry written. The test body also checks for class 1 and info id 0, so a new row that logs must
// use class 1.
struct LogCase {
    const char* label;
    const char* pszName;
    RTS_I8 bLogToFile;
    RTS_UI32 ulFilter;
    std::function<void(CRondel&)> log;
    const char* expected; // null: nothing logged
};

const std::string kLongName(200, 'N');
const std::string kLongText(300, 'a');
// The 250 fillers and the eight characters of "[PLC1]: " put the conversion at offset 258 of the
// finished line.
const std::string kLongFormat = std::string(250, 'x') + "%s";

// One byte of LOG_MAX_INFO_LEN belongs to the terminating zero. A shorter string comes back whole.
std::string Cut(const std::string& s)
{
    return s.substr(0, LOG_MAX_INFO_LEN - 1);
}

// In the filter row class 1 and filter 0x4 share no bit, so nothing is written. In the row with
// conversions the name has to come out literally: used as part of the format, its %s would take
// "you" and its %n would write through an argument that is not there.
const LogCase kLogCases[] = {
    {"PrefixedWithTheName", "PLC1", 1, 0xFFFFFFFFu, [](CRondel& r) { r.Log(1, 0, "value %d", 5); },
     "[PLC1]: value 5"},
    {"NoNameNoPrefix", nullptr, 1, 0xFFFFFFFFu, [](CRondel& r) { r.Log(1, 0, "value %d", 5); }, "value 5"},
    {"NameWithConversionsIsData", "%s%n%d%%", 1, 0xFFFFFFFFu, [](CRondel& r) { r.Log(1, 0, "hello %s", "you"); },
     "[%s%n%d%%]: hello you"},
    {"ClassOutsideTheFilter", "PLC1", 1, 0x4u, [](CRondel& r) { r.Log(1, 0, "value %d", 5); }, nullptr},
    {"LoggingOff", "PLC1", 0, 0xFFFFFFFFu, [](CRondel& r) { r.Log(1, 0, "value %d", 5); }, nullptr},
};

// gtest finds this by argument-dependent look-up, so it has to stay in the namespace of LogCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const LogCase& c, std::ostream* os)
{
    *os << c.label;
}

class RondelLogLine : public ::testing::TestWithParam<LogCase> {};

TEST_P(RondelLogLine, WritesWhatTheCaseExpects)
{
    const LogCase& c = GetParam();
    LoggingRondel h(c.pszName, c.bLogToFile, c.ulFilter);
    c.log(h.rondel);
    std::vector<LogEntry> entries = h.logger.Entries();
    if (c.expected == nullptr) {
        // The streamed part is evaluated only when the expectation fails, so front() is not called
        // on an empty vector.
        EXPECT_TRUE(entries.empty()) << entries.front().szInfo;
        return;
    }
    // Stops the test here, since entries[0] below needs an entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0].szInfo, c.expected);
    EXPECT_EQ(entries[0].CmpId, 42u);
    EXPECT_EQ(entries[0].iClassID, 1u);
    EXPECT_EQ(entries[0].iInfoID, 0u);
}

// The label becomes part of the test name, so labels must be unique and made of characters that
// gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(Cases, RondelLogLine, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogCase>& i) { return std::string(i.param.label); });

TEST(RondelLog, LongNamesAndLongLinesAreCutWithoutSplittingAConversion)
{
    {
        LoggingRondel h(kLongName.c_str());
        h.rondel.Log(1, 0, "x");
        // Only the name is cut, to 127 of its 200 characters; the closing bracket and the text
        // still follow, which makes 132 characters in all.
        EXPECT_EQ(h.logger.Lines().at(0), "[" + kLongName.substr(0, 127) + "]: x");
    }
    {
        LoggingRondel h("P");
        h.rondel.Log(1, 0, "%s", kLongText.c_str());
        // The limit counts the prefix too: 5 characters of "[P]: " plus 300 of text are cut as one
        // line of 305.
        EXPECT_EQ(h.logger.Lines().at(0), Cut("[P]: " + kLongText));
    }
    {
        // A format longer than the line: the conversion at its end is still
        // filled in before anything is cut.
        LoggingRondel h("PLC1");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        h.rondel.Log(4, 1, kLongFormat.c_str(), "tail");
#pragma GCC diagnostic pop
        std::vector<LogEntry> e = h.logger.Entries();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(std::string(e[0].szInfo), Cut("[PLC1]: " + std::string(250, 'x') + "tail"));
        EXPECT_EQ(e[0].iErrorID, 1u);
    }
}

TEST(RondelLog, PlainFormsPassTheFormatOnWithoutPrefixOrFilter)
{
    // Switch and filter are both 0, which would silence Log, so an entry that arrives has gone
    // past both.
    LoggingRondel h("PLC1", 0, 0);
    // With null as the first argument the entry lands in the logger given to SetLoggerHandle.
    EXPECT_EQ(h.rondel.LogPlain(nullptr, 0x800, 2, "plain %d %s", 7, "x"), 0);
    std::vector<LogEntry> e = h.logger.Entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_STREQ(e[0].szInfo, "plain 7 x");
    EXPECT_EQ(e[0].iClassID, 0x800u);
    EXPECT_EQ(e[0].iErrorID, 2u);
    EXPECT_EQ(e[0].CmpId, 42u);

    CRondel bare;
    // No logger was ever set, which gives 23. A logger that was set but has since gone gives -1
    // instead, as PlainFormFailsWhenTheLoggerRefuses shows.
    EXPECT_EQ(bare.LogPlain(nullptr, 1, 0, "x"), 23);
}

TEST(RondelLog, LoggerHandleRefusesNoneAndInvalid)
{
    CRondel rondel;
    EXPECT_EQ(rondel.GetLoggerHandle(), RTS_INVALID_HANDLE);
    EXPECT_EQ(rondel.SetLoggerHandle(nullptr), 9);
    EXPECT_EQ(rondel.SetLoggerHandle(RTS_INVALID_HANDLE), 9);
    RondelTestLogger logger("rl_handle");
    EXPECT_EQ(rondel.SetLoggerHandle(logger.Handle()), 0);
    EXPECT_EQ(rondel.GetLoggerHandle(), logger.Handle());
}

// ---- the handler's own log file ---------------------------------------------------

class RondelLogFile : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_.Path(name); }
    // A failed ASSERT returns from this helper only; the calling test goes on.
    static void LoggingOn(CRondel& r, DeviceDesc* pDevice = nullptr)
    {
        ASSERT_EQ(rts::test::ConfigureRondel(r, [](PlcConfig& c) { c.bLogToFile = 1; }, pDevice), 0);
    }
    rts::test::RondelTestDir dir_;
};

TEST_F(RondelLogFile, RefusesMissingPathsLoggingOffAndLongNames)
{
    CRondel r;
    // Logging is still off here, yet the answer is 9 and not 23: the path is checked before the
    // switch.
    EXPECT_EQ(r.OpenLogFile(nullptr), 9);
    EXPECT_EQ(r.OpenLogFile(""), 9);
    EXPECT_EQ(r.OpenLogFile(Path("Rondel.log").c_str()), 23) << "logging is off by default";
    LoggingOn(r);
    const std::string name32(32, 'n');
    // The limit applies to the file name without its folder: 31 characters and a terminating zero
    // fit into 32 bytes, a 32nd character does not. The refusal leaves no handle behind, and the
    // same handler can then open a shorter name.
    EXPECT_EQ(r.OpenLogFile(Path(name32).c_str()), -1);
    EXPECT_EQ(r.GetLoggerHandle(), RTS_INVALID_HANDLE);
    EXPECT_EQ(r.OpenLogFile(Path(name32.substr(0, 31)).c_str()), 0);
    EXPECT_NE(r.GetLoggerHandle(), RTS_INVALID_HANDLE);
}

TEST_F(RondelLogFile, CreatesItsLoggerWithTheOptionsAndDeletesItWithTheHandler)
{
    const std::string name = "rl_own_" + std::to_string(::getpid());
    {
        CRondel r;
        LoggingOn(r);
        // Set before OpenLogFile, because the logger is created with these limits; they are read
        // back from its options below.
        EXPECT_EQ(r.SetLogFileLimits(4096, 2), 0);
        ASSERT_EQ(r.OpenLogFile(Path(name).c_str()), 0);
        LogOptions* o = nullptr;
        ASSERT_EQ(LogGetOptions(r.GetLoggerHandle(), &o), ERR_OK);
        EXPECT_STREQ(o->szName, name.c_str());
        EXPECT_EQ(o->bEnable, 1);
        EXPECT_EQ(o->uiType, 0x6404u);
        EXPECT_EQ(o->uiFilter, 0x7FFFFFFFu);
        EXPECT_EQ(o->iMaxEntries, 100);
        EXPECT_EQ(o->iMaxFileSize, 4096);
        EXPECT_EQ(o->iMaxFiles, 2);
        ASSERT_NE(o->pszPath, nullptr);
        // Appending an empty path adds the trailing separator, so the logger is expected to hold
        // its folder with that separator and its name apart from it.
        EXPECT_EQ(std::string(o->pszPath), (dir_.Dir() / "").string());

        // A second handler opening the same name shares the logger and leaves it alone.
        {
            CRondel second;
            LoggingOn(second);
            ASSERT_EQ(second.OpenLogFile(Path(name).c_str()), 0);
            EXPECT_EQ(second.GetLoggerHandle(), r.GetLoggerHandle());
        }
        RTS_RESULT res = ERR_FAILED;
        // By now the second handler is destroyed. Finding the same handle shows that it did not
        // delete a logger it merely shared.
        EXPECT_EQ(LogOpen(name.c_str(), &res), r.GetLoggerHandle());
    }
    CRondel after; // keeps the runtime up for the look-up
    RTS_RESULT res = ERR_OK;
    RTS_HANDLE h = LogOpen(name.c_str(), &res);
    EXPECT_TRUE(h == RTS_INVALID_HANDLE || res != ERR_OK) << "the handler's own logger outlived it";
}

TEST_F(RondelLogFile, DefaultLimitsAndLocalTimeFromTheDeviceFlag)
{
    rts::test::DeviceDescBuilder device;
    device.Num("UseLocalTimeInLogfile", 1);
    CRondel r;
    LoggingOn(r, device.get());
    ASSERT_EQ(r.OpenLogFile(Path("rl_local").c_str()), 0);
    LogOptions* o = nullptr;
    ASSERT_EQ(LogGetOptions(r.GetLoggerHandle(), &o), ERR_OK);
    // The local time flag adds bit 0x8 to the type 0x6404 seen without it. The limits below are
    // those in force when SetLogFileLimits was not called.
    EXPECT_EQ(o->uiType, 0x640Cu);
    EXPECT_EQ(o->iMaxFileSize, 1000000);
    EXPECT_EQ(o->iMaxFiles, 5);
}

// What a transport was told about logging.
class LoggingTransport : public rts::test::ScriptedTransport {
public:
    using ScriptedTransport::ScriptedTransport;
    using ScriptedTransport::m_bLogToFile;
    using ScriptedTransport::m_hLogger;
    using ScriptedTransport::m_ulLogFilter;
};

// A handler whose transport the test sets itself.
class RondelWithTransport : public CRondel {
public:
    // Just stores the pointer. The test keeps ownership and has to detach the transport before
    // deleting it.
    void Attach(CPLCComBase* p) { m_pplccom = p; }
};

TEST_F(RondelLogFile, SwitchingLoggingOnWithATransportOpensTheLogAndTellsTheTransport)
{
    // Outlives the handler under test, so the runtime stays up when that one is destroyed.
    CRondel keepRuntime;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir_.Dir()); // "Rondel.log" has no folder of its own
    {
        RondelWithTransport r;
        auto* t = new LoggingTransport(nullptr, nullptr, RTS_INVALID_HANDLE);
        r.Attach(t);
        EXPECT_EQ(r.GetLogToFile(), 0);
        EXPECT_EQ(r.SetLogging(1, 0x15), 1);
        EXPECT_EQ(r.GetLogToFile(), 1);
        ASSERT_NE(r.GetLoggerHandle(), RTS_INVALID_HANDLE);
        char name[LOG_MAX_NAME_LEN] = "";
        LogGetName(r.GetLoggerHandle(), name, sizeof(name));
        EXPECT_STREQ(name, "Rondel.log");
        EXPECT_EQ(t->m_hLogger, r.GetLoggerHandle());
        EXPECT_EQ(t->m_bLogToFile, 1);
        EXPECT_EQ(t->m_ulLogFilter, 0x15u);
        // Switched off: the transport hears of it, the logger stays.
        RTS_HANDLE h = r.GetLoggerHandle();
        EXPECT_EQ(r.SetLogging(0, 0x15), 0);
        EXPECT_EQ(t->m_bLogToFile, 0);
        EXPECT_EQ(r.GetLoggerHandle(), h);
        // Detached first, so that the handler's destructor, which runs at the end of this block,
        // does not meet a deleted transport.
        r.Attach(nullptr);
        delete t;
    }
    // The working directory belongs to the whole process, so it is put back before dir_ is
    // destroyed and later tests run.
    std::filesystem::current_path(before);
}

TEST(RondelLog, PlainFormFailsWhenTheLoggerRefuses)
{
    CRondel r;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    {
        RondelTestLogger gone("rl_gone");
        h = gone.Handle();
        ASSERT_EQ(r.SetLoggerHandle(h), 0);
    }
    // The handler still holds the handle of the logger destroyed with the block above.
    EXPECT_EQ(r.LogPlain(nullptr, 1, 0, "x"), -1);
}

// ---- the configuration dump ---------------------------------------------------------

TEST(RondelLogConfig, DumpsTheConfigurationWithEverySecretMasked)
{
    rts::test::DeviceDescBuilder device;
    // The four password names differ in case and in where the word stands, so the mask must search
    // inside the name and ignore case. "Secret" stays readable, which shows that the name decides
    // and not the value. All values to be hidden begin with "sekrit", so a single search finds a
    // leak of any of them, the gateway password included.
    device.Str("Password", "sekrit-one")
        .Str("password", "sekrit-two")
        .Str("UserPwd", "sekrit-three")
        .Str("myPASSWORDfield", "sekrit-four")
        .Str("Secret", "visible-value")
        .Num("Port", 11740);
    device->pszName = PlcStrDup("dev");
    LoggingRondel h("PLC7");
    // This second configuration replaces the one made by LoggingRondel, so name, switch and filter
    // are given again. The logger handle set there stays in use.
    ASSERT_EQ(rts::test::ConfigureRondel(
                  h.rondel,
                  [](PlcConfig& c) {
                      c.ulId = 3;
                      c.pszName = PlcStrDup("PLC7");
                      c.it = IT_GATEWAY3;
                      c.bLogToFile = 1;
                      c.ulLogFilter = 0xFFFFFFFFu;
                      c.gwc = rts::test::NewGateway("127.0.0.1", "sekrit-gateway", 1210);
                  },
                  device.get()),
              0);

    h.rondel.LogConfig();
    const std::string text = h.logger.Text();
    EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
    const char* expected[] = {
        "[PLC7]: ---------- Configuration ----------\n",
        "[PLC7]: Rondel Version: 3.5.18.30\n",
        "[PLC7]: m_pPlcConfig->ulId = 3, m_pPlcConfig->pszName = PLC7\n",
        "[PLC7]: m_pPlcConfig->it = IT_GATEWAY3, m_pPlcConfig->bActive = 1\n",
        "[PLC7]: m_pPlcConfig->gwc->pszAddress = 127.0.0.1, m_pPlcConfig->gwc->ulPort = 1210\n",
        "[PLC7]: m_pPlcConfig->gwc->pszPassword = XXX :-)\n",
        "[PLC7]: m_pDeviceDesc->pszName = dev\n",
        "[PLC7]: m_pDeviceDesc->ulNumParams = 6\n",
        "[PLC7]: parameter0 = Password, value0 = XXX :-)\n",
        "[PLC7]: parameter1 = password, value1 = XXX :-)\n",
        "[PLC7]: parameter2 = UserPwd, value2 = XXX :-)\n",
        "[PLC7]: parameter3 = myPASSWORDfield, value3 = XXX :-)\n",
        "[PLC7]: parameter4 = Secret, value4 = visible-value\n",
        "[PLC7]: parameter5 = Port, value5 = 11740\n",
        "[PLC7]: -----------------------------------\n",
    };
    // Each search starts where the last found line began, so order matters but other lines may
    // stand in between. A missing line leaves the position alone, and the remaining ones are still
    // checked.
    size_t at = 0;
    for (const char* line : expected) {
        size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << text;
        if (found != std::string::npos)
            at = found;
    }
}

} // namespace
