#include "SimAppServices.h"

#include <algorithm>

#include "SimController.h"
#include "SimServices.h"

namespace simctl {

namespace {

constexpr uint32_t kTagError = 0xFF7F;
constexpr uint32_t kTagResultBox = 0xFF82;
constexpr uint16_t kNotSupported = 0x0302;
constexpr uint16_t kNoObjects = 0x0303;
constexpr uint16_t kNoSuchApp = 0x0501;
constexpr uint16_t kBadSession = 0x0503;
constexpr uint16_t kEchoMismatch = 54;
constexpr uint16_t kBadMode = 2;
constexpr uint16_t kModeRefused = 39;
constexpr uint16_t kNameRefused = 26;
constexpr uint16_t kKeyMissing = 16;
constexpr uint16_t kNoListRights = 25;
constexpr size_t kNodeNameMax = 50;

Guid GuidOf(const std::string& name, uint8_t salt)
{
    Guid g{};
    uint32_t h = 2166136261u ^ salt;
    for (size_t i = 0; i < g.size(); ++i) {
        h = (h ^ uint8_t(i < name.size() ? name[i] : i)) * 16777619u;
        g[i] = uint8_t(h >> 8);
    }
    g[0] = uint8_t(g[0] | 1); // never all zero
    return g;
}

} // namespace

bool AppServices::Serves(uint16_t group, uint16_t service)
{
    if (group == 2)
        return true;
    if (group == 1)
        return service == 4 || service == 5 || service == 6 || service == 7 || service == 9 || service == 11;
    return group == 6 && (service == 4 || service == 5);
}

OutTag AppServices::Text(uint32_t id, const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return OutTag::Data(id, b, 2);
}

uint16_t AppServices::Code(uint16_t group, uint16_t service, uint16_t normal) const
{
    auto it = sw_.result.find({group, service});
    return it != sw_.result.end() ? it->second : normal;
}

std::string AppServices::AppText(const Bytes& content, uint32_t tag) const
{
    // the name is top-level, or inside C(0x81)
    if (auto t = FindTag(content.data(), content.size(), tag))
        return TagText(*t);
    if (auto box = FindTag(content.data(), content.size(), 0x81))
        if (auto t = FindTag(*box, tag))
            return TagText(*t);
    return {};
}

Application* AppServices::BySession(const uint8_t* p, size_t n, uint32_t tag, bool inBox)
{
    std::optional<InTag> t;
    if (inBox) {
        if (auto box = FindTag(p, n, 0x81))
            t = FindTag(*box, tag);
    } else {
        t = FindTag(p, n, tag);
    }
    if (!t || t->len < 4)
        return nullptr;
    auto s = sessions_.find(ord_.U32(t->data));
    return s != sessions_.end() ? Find(s->second) : nullptr;
}

AppServices::Reply AppServices::Handle(uint16_t group, uint16_t service, const Bytes& c)
{
    ++counts_[{group, service}];
    Reply r;
    const AppSwitches::Key key{group, service};
    if (sw_.noReply.count(key) != 0) {
        r.drop = true;
        return r;
    }
    r.other = sw_.otherReply.count(key) != 0;
    if (auto e = sw_.runtimeError.find(key); e != sw_.runtimeError.end()) {
        r.tags = {U16(kTagError, e->second)};
        return r;
    }
    if (group == 2) {
        switch (service) {
        case 1: r.tags = Login(c); break;
        case 2: r.tags = Logout(c); break;
        case 16: r.tags = StartStop(c, true); break;
        case 17: r.tags = StartStop(c, false); break;
        case 18: r.tags = Reset(c); break;
        case 20: r.tags = Status(c); break;
        case 24: r.tags = List(); break;
        case 33: r.tags = Forces(c); break;
        case 38:
        case 39: r.tags = Boot(c, service); break;
        case 40: r.tags = Consistency(c); break;
        case 41: r.tags = AppInfo(c); break;
        case 49: r.tags = ProjectInfo(c); break;
        default: r.tags = {U16(kTagError, kNotSupported)}; break;
        }
    } else if (group == 1) {
        switch (service) {
        case 4: r.tags = OriginReset(c); break;
        case 5: r.tags = Echo(c); break;
        case 6: r.tags = SetMode(c); break;
        case 7: r.tags = ReadMode(); break;
        case 9: r.tags = Rename(c); break;
        default: r.tags = OriginConfig(); break;
        }
    } else {
        r.tags = service == 5 ? SettingsRemove(c) : SettingsSet(c);
    }
    return r;
}

// ---- control API --------------------------------------------------------------------------

void AppServices::Add(Application app)
{
    const Guid zero{};
    if (app.code == zero)
        app.code = GuidOf(app.name, 1);
    if (app.data == zero)
        app.data = GuidOf(app.name, 2);
    if (Application* a = Find(app.name))
        *a = std::move(app);
    else
        apps_.push_back(std::move(app));
}

void AppServices::Add(const std::string& name, uint32_t state)
{
    Application a;
    a.name = name;
    a.state = state;
    Add(std::move(a));
}

Application* AppServices::Find(const std::string& name)
{
    for (Application& a : apps_)
        if (a.name == name)
            return &a;
    return nullptr;
}

bool AppServices::Start(const std::string& name)
{
    Application* a = Find(name);
    if (a != nullptr)
        a->state = kAppRunning;
    return a != nullptr;
}

bool AppServices::Stop(const std::string& name)
{
    Application* a = Find(name);
    if (a != nullptr)
        a->state = kAppStopped;
    return a != nullptr;
}

bool AppServices::Remove(const std::string& name)
{
    auto it = std::find_if(apps_.begin(), apps_.end(), [&](const Application& a) { return a.name == name; });
    if (it == apps_.end())
        return false;
    apps_.erase(it);
    return true;
}

uint32_t AppServices::Count(uint16_t group, uint16_t service) const
{
    auto it = counts_.find({group, service});
    return it != counts_.end() ? it->second : 0;
}

// ---- group 2 ------------------------------------------------------------------------------

AppServices::Tags AppServices::Login(const Bytes& c)
{
    if (sw_.accessRefusal != 0)
        return {OutTag::Complex(kTagResultBox, {U16(0x20, sw_.accessRefusal)})};
    const Application* a = Find(AppText(c, 0x01));
    uint16_t code = Code(2, 1, a != nullptr ? 0 : kNoSuchApp);
    Bytes b = ord_.Of16(code);
    uint32_t session = 0;
    if (code == 0 && a != nullptr) {
        session = nextSession_++;
        sessions_[session] = a->name;
    }
    ord_.U32(b, session);
    if (a != nullptr) {
        b.insert(b.end(), a->code.begin(), a->code.end());
        b.insert(b.end(), a->data.begin(), a->data.end());
    } else {
        b.resize(38, 0);
    }
    if (sw_.shortTags.count({2, 1}) != 0)
        b.resize(10); // the identities cut off
    return {OutTag::Complex(0x81, {OutTag::Data(0x10, b)})};
}

AppServices::Tags AppServices::Logout(const Bytes& c)
{
    auto t = FindTag(c.data(), c.size(), 0x00);
    uint16_t code = kBadSession;
    if (t && t->len >= 4 && sessions_.erase(ord_.U32(t->data)) != 0)
        code = 0;
    return {U16(0x01, Code(2, 2, code))};
}

AppServices::Tags AppServices::List()
{
    // the requested maximum is not looked at: every name goes out
    if (Code(2, 24, 0) == kNoListRights)
        return {U16(0x01, kNoListRights)};
    Tags kids = {U16(0x01, Code(2, 24, apps_.empty() ? kNoObjects : 0))};
    for (const Application& a : apps_)
        kids.push_back(Text(0x03, a.name));
    return {OutTag::Complex(0x81, kids)};
}

AppServices::Tags AppServices::StartStop(const Bytes& c, bool start)
{
    Application* a = BySession(c.data(), c.size(), 0x11, true);
    if (a == nullptr)
        return {U16(0x00, Code(2, start ? 16 : 17, kBadSession))};
    const uint16_t code = Code(2, start ? 16 : 17, 0);
    if (code == 0)
        a->state = start ? kAppRunning : kAppStopped;
    return {U16(0x00, code)};
}

AppServices::Tags AppServices::Reset(const Bytes& c)
{
    Application* a = BySession(c.data(), c.size(), 0x11, true);
    if (a == nullptr)
        return {U16(0x00, Code(2, 18, kBadSession))};
    uint16_t command = 0;
    if (auto box = FindTag(c.data(), c.size(), 0x81))
        if (auto t = FindTag(*box, 0x10); t && t->len >= 2)
            command = ord_.U16(t->data);
    const uint16_t code = Code(2, 18, 0);
    if (code == 0) {
        if (command == 2) {
            if (!sw_.keepOnRemove) {
                for (auto s = sessions_.begin(); s != sessions_.end();)
                    s = s->second == a->name ? sessions_.erase(s) : std::next(s);
                Remove(a->name);
            }
        } else {
            a->state = kAppStopped;
        }
    }
    return {U16(0x00, code)};
}

AppServices::Tags AppServices::Status(const Bytes& c)
{
    const Application* a = BySession(c.data(), c.size(), 0x11, true);
    Bytes b = ord_.Of16(Code(2, 20, a != nullptr ? 0 : kBadSession));
    ord_.U32(b, a != nullptr ? a->state : 0);
    if (sw_.shortTags.count({2, 20}) != 0)
        b.resize(4); // the state cut in half
    return {OutTag::Complex(0x82, {OutTag::Data(0x13, b)})};
}

AppServices::Tags AppServices::Forces(const Bytes& c)
{
    const Application* a = BySession(c.data(), c.size(), 0x11, true);
    // no forces: an empty box; forces: result 0 and one entry per forced variable
    Tags kids;
    if (a == nullptr || a->forces > 0 || sw_.result.count({2, 33}) != 0)
        kids.push_back(U16(0x01, Code(2, 33, a != nullptr ? 0 : kBadSession)));
    if (a != nullptr)
        for (uint32_t i = 0; i < a->forces; ++i)
            kids.push_back(U32(0x02, i));
    return {OutTag::Complex(0x81, kids)};
}

AppServices::Tags AppServices::Boot(const Bytes& c, uint16_t service)
{
    const std::string name = AppText(c, 0x10);
    auto onFile = [&](const std::string& n) { return hasBootProject && hasBootProject(n); };
    // 38 without a name reloads every boot application
    const bool known = name.empty() ? service == 38 : Find(name) != nullptr || onFile(name);
    if (known && Code(2, service, 0) == 0) {
        if (service == 39) {
            bootRegistered_.insert(name);
        } else {
            for (const std::string& n : bootRegistered_)
                if ((name.empty() || n == name) && Find(n) == nullptr && onFile(n))
                    Add(n, kAppStopped);
        }
    }
    return {U16(0x01, Code(2, service, known ? 0 : kNoSuchApp))};
}

AppServices::Tags AppServices::Consistency(const Bytes& c)
{
    const Application* a = BySession(c.data(), c.size(), 0x00, false);
    if (a == nullptr)
        return {U16(0x01, Code(2, 40, kBadSession))};
    Bytes codes = ord_.Of16(a->bootCode);
    ord_.U16(codes, a->archiveCode);
    return {U16(0x01, Code(2, 40, 0)), OutTag::Data(0x02, codes)};
}

AppServices::Tags AppServices::AppInfo(const Bytes& c)
{
    const Application* a = Find(AppText(c, 0x10));
    if (a == nullptr)
        return {OutTag::Complex(0x87, {U16(kTagError, Code(2, 41, kNoSuchApp))})};
    static const uint32_t ids[] = {0x01, 0x02, 0x04, 0x05, 0x06};
    Tags kids;
    for (size_t i = 0; i < 5 && i < a->infoTexts.size(); ++i)
        kids.push_back(Text(ids[i], a->infoTexts[i]));
    kids.push_back(U32(0x03, a->infoValue));
    if (!sw_.noGuidTag) {
        Bytes g(a->code.begin(), a->code.end());
        g.insert(g.end(), a->data.begin(), a->data.end());
        if (sw_.shortTags.count({2, 41}) != 0)
            g.resize(20);
        kids.push_back(OutTag::Data(0x09, g));
    }
    if (uint16_t code = Code(2, 41, 0); code != 0)
        kids.push_back(U16(kTagError, code));
    return {OutTag::Complex(0x87, kids)};
}

AppServices::Tags AppServices::ProjectInfo(const Bytes& c)
{
    const std::string name = AppText(c, 0x10);
    const Application* a = name.empty() ? (apps_.empty() ? nullptr : &apps_.front()) : Find(name);
    if (a == nullptr)
        return {U16(kTagError, Code(2, 49, kNoSuchApp))};
    static const uint32_t ids[] = {0x01, 0x07, 0x02, 0x04, 0x05};
    Tags kids;
    for (size_t i = 0; i < 5 && i < a->projectTexts.size(); ++i)
        kids.push_back(Text(ids[i], a->projectTexts[i]));
    if (uint16_t code = Code(2, 49, 0); code != 0)
        kids.push_back(U16(kTagError, code));
    return {OutTag::Complex(0x88, kids)};
}

// ---- group 1 ------------------------------------------------------------------------------

AppServices::Tags AppServices::OriginReset(const Bytes& c)
{
    auto t = FindTag(c.data(), c.size(), 0x32);
    auto again = FindTag(c.data(), c.size(), 0x31);
    if (!t || !again || t->len < 4 || again->len < 4 || ord_.U32(t->data) != ord_.U32(again->data))
        return {U16(0x01, Code(1, 4, kBadMode))};
    const uint32_t bits = ord_.U32(t->data);
    const uint16_t code = Code(1, 4, 0);
    if (code == 0) {
        apps_.clear();
        sessions_.clear();
        bootRegistered_.clear();
        if (onOriginReset)
            onOriginReset();
    }
    return {U16(0x01, code), U32(0x33, code == 0 ? 0 : bits)};
}

AppServices::Tags AppServices::Echo(const Bytes& c)
{
    auto lenTag = FindTag(c.data(), c.size(), 0x51);
    auto wantTag = FindTag(c.data(), c.size(), 0x52);
    auto dataTag = FindTag(c.data(), c.size(), 0x53);
    if (!lenTag && !wantTag && !dataTag)
        return {U16(0x01, Code(1, 5, 0))};
    if (!lenTag || !wantTag || !dataTag || lenTag->len < 4 || wantTag->len < 4)
        return {U16(0x01, kEchoMismatch)};
    const uint32_t sent = ord_.U32(lenTag->data);
    const uint32_t want = ord_.U32(wantTag->data);
    echoSent_ = sent;
    bool ok = dataTag->len == RoundUp4(sent);
    for (uint32_t i = 0; ok && i < sent; ++i)
        ok = dataTag->data[i] == uint8_t(i);
    if (!ok)
        return {U16(0x01, kEchoMismatch)};
    Tags out = {U16(0x01, Code(1, 5, 0)), U32(0x52, want)};
    if (want > 0) {
        Bytes d(RoundUp4(want), 0);
        for (uint32_t i = 0; i < want; ++i)
            d[i] = uint8_t(i);
        out.push_back(OutTag::Data(0x53, d));
    }
    return out;
}

AppServices::Tags AppServices::SetMode(const Bytes& c)
{
    if (sw_.opMode == 0)
        return {U16(kTagError, kNotSupported)};
    auto t = FindTag(c.data(), c.size(), 0x54);
    if (!t || t->len < 4)
        return {U16(0x01, Code(1, 6, kBadMode))};
    const uint32_t mode = ord_.U32(t->data);
    uint16_t code = mode < 1 || mode > 3 ? kBadMode : (mode != 1 && sw_.opMode != 1) ? kModeRefused : 0;
    code = Code(1, 6, code);
    if (code == 0)
        sw_.opMode = mode;
    return {U16(0x01, code)};
}

AppServices::Tags AppServices::ReadMode()
{
    if (sw_.opMode == 0)
        return {U16(kTagError, kNotSupported)};
    return {U32(0x54, sw_.opMode)};
}

AppServices::Tags AppServices::Rename(const Bytes& c)
{
    if (sw_.noRename)
        return {U16(kTagError, kNotSupported)};
    auto t = FindTag(c.data(), c.size(), 0x58);
    if (!t)
        return {U16(0x01, Code(1, 9, kBadMode))};
    std::u16string name;
    size_t i = 0;
    for (; i + 1 < t->len; i += 2) {
        const uint16_t ch = ord_.U16(t->data + i);
        if (ch == 0)
            break;
        name.push_back(char16_t(ch));
    }
    const bool terminated = i + 1 < t->len;
    uint16_t code = !terminated ? kBadMode : name.size() >= kNodeNameMax ? kNameRefused : 0;
    code = Code(1, 9, code);
    if (code == 0)
        nodeName_ = name;
    return {U16(0x01, code)};
}

AppServices::Tags AppServices::OriginConfig()
{
    if (sw_.noOriginConfig)
        return {U16(kTagError, kNotSupported)};
    Tags names = {OutTag::Data(0x35, ord_.Of16(uint16_t(sw_.originNames.size())))};
    for (const std::string& n : sw_.originNames)
        names.push_back(Text(0x36, n));
    return {U16(0x01, Code(1, 11, 0)), U32(0x32, sw_.originOptions), U32(0x34, sw_.originRights),
            OutTag::Complex(0x84, names)};
}

// ---- group 6 ------------------------------------------------------------------------------

AppServices::Tags AppServices::SettingsRemove(const Bytes& c)
{
    auto box = FindTag(c.data(), c.size(), 0x81);
    std::optional<InTag> comp, key;
    if (box) {
        comp = FindTag(*box, 0x10);
        key = FindTag(*box, 0x11);
    }
    if (!comp || !key)
        return {U16(0x01, Code(6, 5, kBadMode))};
    const uint16_t code = settings_.erase(TagText(*comp) + "." + TagText(*key)) != 0 ? 0 : kKeyMissing;
    return {U16(0x01, Code(6, 5, code))};
}

AppServices::Tags AppServices::SettingsSet(const Bytes& c)
{
    auto box = FindTag(c.data(), c.size(), 0x81);
    std::optional<InTag> comp, key, value;
    if (box) {
        comp = FindTag(*box, 0x10);
        key = FindTag(*box, 0x11);
        value = FindTag(*box, 0x13);
    }
    if (!comp || !key || !value)
        return {U16(0x01, Code(6, 4, kBadMode))};
    const uint16_t code = Code(6, 4, 0);
    if (code == 0)
        settings_[TagText(*comp) + "." + TagText(*key)] = TagText(*value);
    return {U16(0x01, code)};
}

} // namespace simctl

// ---- the controller's control API (declared in SimController.h) --------------------------------

namespace simctl {

void SimController::AddApplication(const std::string& name, bool running)
{
    std::lock_guard<std::mutex> lk(mu_);
    services_->Apps().Add(name, running ? kAppRunning : kAppStopped);
}

bool SimController::StartApplication(const std::string& name)
{
    std::lock_guard<std::mutex> lk(mu_);
    return services_->Apps().Start(name);
}

bool SimController::StopApplication(const std::string& name)
{
    std::lock_guard<std::mutex> lk(mu_);
    return services_->Apps().Stop(name);
}

void SimController::WithApps(const std::function<void(AppServices&)>& fn)
{
    std::lock_guard<std::mutex> lk(mu_);
    fn(services_->Apps());
}

void SimController::WithServices(const std::function<void(Services&)>& fn)
{
    std::lock_guard<std::mutex> lk(mu_);
    fn(*services_);
}

} // namespace simctl
