// "key=value" settings of the simulated controller, from options or a file.
#include <charconv>
#include <fstream>
#include <functional>
#include <map>

#include "SimConfig.h"

namespace simctl {

namespace {

// Reads the whole string as an unsigned 32-bit number, decimal or with a 0x prefix: "26" and
// "0x1A" both give 26. A sign, a blank, trailing text or a number above 4294967295 makes it false.
// A leading 0 does not mean octal, so "010" is 10.
bool Num(const std::string& s, uint32_t& out)
{
    int base = 10;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    // std::from_chars takes no 0x prefix in base 16, so it is skipped by hand. The length test
    // wants something after the prefix: a bare "0x" stays decimal, where parsing stops at the x
    // and fails.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        b += 2;
    }
    auto [p, ec] = std::from_chars(b, e, out, base);
    // The end check refuses trailing text. For "12ms" the number 12 is already stored in out when
    // this returns false, so a caller must test the result before using out.
    return ec == std::errc() && p == e && b != e;
}

// Builds the setter of a numeric Config field from its member pointer. The lambda captures the
// pointer and no object, so one stored setter works on whichever Config it is handed. The returned
// function type hides T, which lets fields of different types share the map in Table.
template <typename T> std::function<bool(Config&, const std::string&)> Int(T Config::*m)
{
    return [m](Config& c, const std::string& v) {
        uint32_t n;
        if (!Num(v, n))
            return false;
        // Reached only after a good parse, so a refused value leaves the field as it was. The
        // conversion follows T: for a bool, 0 gives false and any other number true.
        c.*m = T(n);
        return true;
    };
}

// Same scheme as Int, one level down: the member pointer is applied to c.identity, because a
// pointer to a member of Identity cannot be used on the Config itself.
template <typename T> std::function<bool(Config&, const std::string&)> IdInt(T Identity::*m)
{
    return [m](Config& c, const std::string& v) {
        uint32_t n;
        if (!Num(v, n))
            return false;
        c.identity.*m = T(n);
        return true;
    };
}

// Same scheme as Int, applied to c.faults.
template <typename T> std::function<bool(Config&, const std::string&)> FaultInt(T Faults::*m)
{
    return [m](Config& c, const std::string& v) {
        uint32_t n;
        if (!Num(v, n))
            return false;
        c.faults.*m = T(n);
        return true;
    };
}

// Takes the text as it stands, an empty one included, so this setter cannot refuse a value.
std::function<bool(Config&, const std::string&)> Text(std::string Config::*m)
{
    return [m](Config& c, const std::string& v) {
        c.*m = v;
        return true;
    };
}

std::function<bool(Config&, const std::string&)> FaultText(std::string Faults::*m)
{
    return [m](Config& c, const std::string& v) {
        c.faults.*m = v;
        return true;
    };
}

std::function<bool(Config&, const std::string&)> IdText(std::string Identity::*m)
{
    return [m](Config& c, const std::string& v) {
        c.identity.*m = v;
        return true;
    };
}

// Builds the setter of an enum field in Faults from a list of accepted names. The match is exact,
// case included: "silent" is found in the nsMode names, "Silent" is not, and an unknown name
// returns false with the field untouched.
template <typename E> std::function<bool(Config&, const std::string&)> Choice(E Faults::*m, std::map<std::string, E> names)
{
    // The names are captured by value because the setter lives on in the static map of Table, long
    // after the parameter is gone.
    return [m, names](Config& c, const std::string& v) {
        auto it = names.find(v);
        if (it == names.end())
            return false;
        c.faults.*m = it->second;
        return true;
    };
}

// Gives the one map from setting key to setter. A new setting needs a row here and nothing in
// ApplySetting or LoadSettingsFile. The row's helper must fit both the struct that holds the field
// and the kind of value it takes.
const std::map<std::string, std::function<bool(Config&, const std::string&)>>& Table()
{
    // Built on the first call and only read afterwards, so references and iterators into it stay
    // good between calls. Of two rows with the same key std::map would keep the first and drop the
    // second without a word.
    static const std::map<std::string, std::function<bool(Config&, const std::string&)>> t = {
        {"port", Int(&Config::port)},
        {"udpPortIndex", Int(&Config::udpPortIndex)},
        {"bigEndian", Int(&Config::bigEndian)},
        {"maxCommBuffer", Int(&Config::maxCommBuffer)},
        {"window", Int(&Config::window)},
        {"rtoMs", Int(&Config::rtoMs)},
        {"keepAliveMs", Int(&Config::keepAliveMs)},
        {"channelIdleMs", Int(&Config::channelIdleMs)},
        {"echo", Int(&Config::echo)},
        {"authType", Int(&Config::authType)},
        {"oldRuntime", Int(&Config::oldRuntime)},
        {"user", Text(&Config::user)},
        {"password", Text(&Config::password)},
        {"scramblerKey", Text(&Config::scramblerKey)},
        {"userMgmtResult", Int(&Config::userMgmtResult)},
        {"rsaBits", Int(&Config::rsaBits)},
        {"firstType2Result", Int(&Config::firstType2Result)},
        {"browsePageSize", Int(&Config::browsePageSize)},
        {"intVars", Int(&Config::intVars)},
        {"modelSymbols", Int(&Config::modelSymbols)},
        {"maxReply", Int(&Config::maxReply)},
        {"onlineFlags", Int(&Config::onlineFlags)},
        {"defineTake", Int(&Config::defineTake)},
        {"wideLengths", Int(&Config::wideLengths)},
        {"tlsCert", Text(&Config::tlsCert)},
        {"tlsKey", Text(&Config::tlsKey)},
        {"nodeName", IdText(&Identity::nodeName)},
        {"deviceName", IdText(&Identity::deviceName)},
        {"vendorName", IdText(&Identity::vendorName)},
        {"serial", IdText(&Identity::serial)},
        {"deviceType", IdInt(&Identity::deviceType)},
        {"deviceId", IdInt(&Identity::deviceId)},
        {"deviceVersion", IdInt(&Identity::deviceVersion)},
        {"runtimeVersion", IdInt(&Identity::runtimeVersion)},
        {"targetFlags", IdInt(&Identity::targetFlags)},
        {"channels", IdInt(&Identity::channels)},
        {"fault.oneByteWrites", FaultInt(&Faults::oneByteWrites)},
        {"fault.frameDelayMs", FaultInt(&Faults::frameDelayMs)},
        {"fault.dropFrame", FaultInt(&Faults::dropFrame)},
        {"fault.closeAfterFrames", FaultInt(&Faults::closeAfterFrames)},
        {"fault.badFrameTag", FaultInt(&Faults::badFrameTag)},
        {"fault.badFrameLength", FaultInt(&Faults::badFrameLength)},
        {"fault.stopReading", FaultInt(&Faults::stopReading)},
        {"fault.sendBuffer", FaultInt(&Faults::sendBuffer)},
        {"fault.badRouterMagic", FaultInt(&Faults::badRouterMagic)},
        {"fault.relativeReply", FaultInt(&Faults::relativeReply)},
        {"fault.hopZero", FaultInt(&Faults::hopZero)},
        {"fault.noSenderWords", FaultInt(&Faults::noSenderWords)},
        {"fault.nsMode", Choice(&Faults::nsMode, std::map<std::string, NsMode>{
                                                     {"normal", NsMode::Normal},
                                                     {"lengthPlusOne", NsMode::LengthPlusOne},
                                                     {"lengthMinusOne", NsMode::LengthMinusOne},
                                                     {"reservedNonZero", NsMode::ReservedNonZero},
                                                     {"missingNul", NsMode::MissingNul},
                                                     {"silent", NsMode::Silent}})},
        {"fault.nsVersion", FaultInt(&Faults::nsVersion)},
        {"fault.nsDelayMs", FaultInt(&Faults::nsDelayMs)},
        {"fault.nsSecondPeer", FaultInt(&Faults::nsSecondPeer)},
        {"fault.openMode", Choice(&Faults::openMode, std::map<std::string, OpenMode>{
                                                         {"answer", OpenMode::Answer},
                                                         {"ignore", OpenMode::Ignore},
                                                         {"refuse", OpenMode::Refuse},
                                                         {"refuseResources", OpenMode::RefuseResources},
                                                         {"grantMore", OpenMode::GrantMore},
                                                         {"reuseChannelId", OpenMode::ReuseChannelId}})},
        {"fault.dropBlock", FaultInt(&Faults::dropBlock)},
        {"fault.duplicateBlock", FaultInt(&Faults::duplicateBlock)},
        {"fault.reorderBlock", FaultInt(&Faults::reorderBlock)},
        {"fault.replyDelayMs", FaultInt(&Faults::replyDelayMs)},
        {"fault.lateReply", FaultInt(&Faults::lateReply)},
        {"fault.lateReplyMs", FaultInt(&Faults::lateReplyMs)},
        {"fault.delayBlock", FaultInt(&Faults::delayBlock)},
        {"fault.blockDelayMs", FaultInt(&Faults::blockDelayMs)},
        {"fault.badMetaCrc", FaultInt(&Faults::badMetaCrc)},
        {"fault.badMessageCrc", FaultInt(&Faults::badMessageCrc)},
        {"fault.silent", FaultInt(&Faults::silent)},
        {"fault.badCheckValue", FaultInt(&Faults::badCheckValue)},
        {"fault.clientFlag", FaultInt(&Faults::clientFlag)},
        {"fault.lieContentSize", FaultInt(&Faults::lieContentSize)},
        {"fault.misnumberReplyTo", FaultInt(&Faults::misnumberReplyTo)},
        {"fault.lieCount", FaultInt(&Faults::lieCount)},
        {"fault.readResult", FaultInt(&Faults::readResult)},
        {"fault.variable", FaultText(&Faults::variable)},
        {"fault.readVarResult", FaultInt(&Faults::readVarResult)},
        {"fault.readQuality", FaultInt(&Faults::readQuality)},
        {"fault.readTimeStamp", FaultInt(&Faults::readTimeStamp)},
        {"fault.changedBehind", FaultInt(&Faults::changedBehind)},
        {"fault.shortValue", FaultInt(&Faults::shortValue)},
        {"fault.readNoProgress", FaultInt(&Faults::readNoProgress)},
        {"fault.writeResult", FaultInt(&Faults::writeResult)},
        {"fault.writeVarResult", FaultInt(&Faults::writeVarResult)},
        {"fault.defineSize", FaultInt(&Faults::defineSize)},
        {"fault.defineNoProgress", FaultInt(&Faults::defineNoProgress)},
        {"fault.defineExtraTags", FaultInt(&Faults::defineExtraTags)},
    };
    return t;
}

// Strips blanks, tabs and carriage returns at both ends, the last so that files with CRLF line
// ends read the same as those with LF. Text of nothing else gives an empty string.
std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    const size_t e = s.find_last_not_of(" \t\r");
    // Both positions are inclusive, hence the + 1: for "  ab " b is 2 and e is 3, so two
    // characters are kept.
    return s.substr(b, e - b + 1);
}

} // namespace

// Sets one field by key. False means either an unknown key or a value its setter refused, and cfg
// is unchanged in both cases. Nothing is trimmed here, so a number with a blank around it is
// refused.
bool ApplySetting(Config& cfg, const std::string& key, const std::string& value)
{
    auto it = Table().find(key);
    return it != Table().end() && it->second(cfg, value);
}

// Applies the lines in order, so a later line overrides an earlier one with the same key. It stops
// at the first bad line, and the settings before it stay in cfg. error must point to a string; it
// is written only on failure.
bool LoadSettingsFile(Config& cfg, const std::string& path, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in the error is the
        // line's place in the file.
        ++no;
        // A # starts a comment anywhere in the line, so no value can contain one. Without a #,
        // find gives npos and substr keeps the whole line.
        const std::string t = Trim(line.substr(0, line.find('#')));
        if (t.empty())
            continue;
        const size_t eq = t.find('=');
        // Only the first = splits, so a value may hold further ones: "user = a=b" sets user to
        // "a=b". With nothing after the = the value is empty, which Text accepts and Num refuses.
        if (eq == std::string::npos || !ApplySetting(cfg, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)))) {
            *error = path + ":" + std::to_string(no) + ": " + t;
            return false;
        }
    }
    return true;
}

} // namespace simctl
