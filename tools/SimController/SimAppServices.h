// The application, device and settings services of the simulated controller:
// group 2 (application login and logout, list, status, start and stop, reset,
// file consistency, forces, boot applications, application and project
// information), group 1 services 4 (origin reset), 5 (echo), 6 and 7
// (operating mode), 9 (node name), 11 (origin-reset configuration) and
// group 6 services 4 and 5 (settings texts), over a model of applications
// with states and code and data identities, and switches that make it refuse,
// answer with injected codes, cut fixed-size tags short or not answer at all.
//
// The forces reply: an empty box C(0x81) when no variable is forced; with
// forces, tag 1 with 0 and one further tag per forced variable; tag 1 with
// 0x0503 for an unknown session.
//
// Thread rules: one thread at a time (the owner's lock, as Services).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SimBTag.h"

namespace simctl {

using Guid = std::array<uint8_t, 16>;

// Controller values of an application's state.
constexpr uint32_t kAppRunning = 1;
constexpr uint32_t kAppStopped = 2;

struct Application {
    std::string name;
    uint32_t state = kAppRunning;
    Guid code{};
    Guid data{};
    uint32_t forces = 0;          // forced variables; each one a tag of the forces reply
    uint16_t bootCode = 0;        // file-consistency codes of the boot project and the archive
    uint16_t archiveCode = 0;
    uint32_t infoValue = 0;       // tag 3 of the application information
    std::vector<std::string> infoTexts = {"author", "version", "description", "profile", "date"};
    std::vector<std::string> projectTexts = {"project", "title", "version", "author", "description"};
};

// Switches of the application and device services. A (group, service) key
// names one service.
struct AppSwitches {
    using Key = std::pair<uint16_t, uint16_t>;
    std::map<Key, uint16_t> result;       // the service's own result tag carries this code
                                          // (2/24 with 25: a top-level refusal of the list)
    std::map<Key, uint16_t> runtimeError; // the reply is only tag 0xFF7F with this code
    std::set<Key> noReply;                // the request is not answered
    std::set<Key> otherReply;             // the reply names the next service number
    uint16_t accessRefusal = 0;           // a login answers C(0xFF82){0x20: code}
    std::set<Key> shortTags;              // fixed-size tags of these services (login 0x10, status 0x13,
                                          // identities 0x09) are cut short
    bool noGuidTag = false;               // application information without tag 9
    bool keepOnRemove = false;            // a reset with command 2 leaves the application listed
    uint32_t opMode = 1;                  // 1 to 3; 0: the controller has no operating modes (0x0302)
    uint32_t originOptions = 0x3;         // option bits of the origin-reset configuration
    uint32_t originRights = 0x1;
    std::vector<std::string> originNames = {"User Management", "Certificates"};
    bool noOriginConfig = false;          // 1/11 answers 0x0302
    bool noRename = false;                // 1/9 answers 0x0302
};

class AppServices {
public:
    explicit AppServices(const Order& ord) : ord_(ord) {}

    // The reply of one request of a served service.
    struct Reply {
        std::vector<OutTag> tags;
        bool drop = false;    // no reply at all
        bool other = false;   // answered as the next service number
    };
    static bool Serves(uint16_t group, uint16_t service);
    Reply Handle(uint16_t group, uint16_t service, const Bytes& content);

    // ---- control API ------------------------------------------------------------------
    // Adds (or replaces) an application; its identities are made from the name when zero.
    void Add(Application app);
    void Add(const std::string& name, uint32_t state = kAppRunning);
    bool Start(const std::string& name);
    bool Stop(const std::string& name);
    bool Remove(const std::string& name);
    Application* Find(const std::string& name);
    const std::vector<Application>& Applications() const { return apps_; }
    AppSwitches& Switches() { return sw_; }
    // Set by the owner: whether the file tree holds an application's boot
    // project, and what an origin reset clears beside the applications. With
    // them, 2/39 registers a boot project that is not loaded yet and 2/38 loads
    // every registered one as a stopped application.
    std::function<bool(const std::string&)> hasBootProject;
    std::function<void()> onOriginReset;
    // Names registered by 2/39 since the last origin reset.
    const std::set<std::string>& BootRegistered() const { return bootRegistered_; }
    // Sessions opened by 2/1 and not yet closed by 2/2.
    size_t OpenSessions() const { return sessions_.size(); }
    // The application of an open session, or null.
    Application* SessionApp(uint32_t session)
    {
        auto s = sessions_.find(session);
        return s != sessions_.end() ? Find(s->second) : nullptr;
    }
    // Per (group, service): how many requests arrived.
    uint32_t Count(uint16_t group, uint16_t service) const;
    // The settings texts of group 6 ("SysTarget.NodeName" ...) and the node name of 1/9.
    const std::map<std::string, std::string>& Settings() const { return settings_; }
    std::map<std::string, std::string>& Settings() { return settings_; }
    const std::u16string& NodeName() const { return nodeName_; }
    // The data length tag (0x51) and the requested reply length (0x52) of the last echo.
    uint32_t EchoSent() const { return echoSent_; }

private:
    using Tags = std::vector<OutTag>;
    OutTag U16(uint32_t id, uint16_t v) const { return OutTag::Data(id, ord_.Of16(v)); }
    OutTag U32(uint32_t id, uint32_t v) const { return OutTag::Data(id, ord_.Of32(v)); }
    static OutTag Text(uint32_t id, const std::string& s);
    uint16_t Code(uint16_t group, uint16_t service, uint16_t normal) const;
    Application* BySession(const uint8_t* p, size_t n, uint32_t tag, bool inBox);
    std::string AppText(const Bytes& content, uint32_t tag) const;

    Tags Login(const Bytes& c);
    Tags Logout(const Bytes& c);
    Tags List();
    Tags StartStop(const Bytes& c, bool start);
    Tags Reset(const Bytes& c);
    Tags Status(const Bytes& c);
    Tags Forces(const Bytes& c);
    Tags Boot(const Bytes& c, uint16_t service);
    Tags Consistency(const Bytes& c);
    Tags AppInfo(const Bytes& c);
    Tags ProjectInfo(const Bytes& c);
    Tags OriginReset(const Bytes& c);
    Tags Echo(const Bytes& c);
    Tags SetMode(const Bytes& c);
    Tags ReadMode();
    Tags Rename(const Bytes& c);
    Tags OriginConfig();
    Tags SettingsRemove(const Bytes& c);
    Tags SettingsSet(const Bytes& c);

    const Order& ord_;
    std::vector<Application> apps_;
    std::map<uint32_t, std::string> sessions_;
    uint32_t nextSession_ = 0x5000;
    AppSwitches sw_;
    std::map<std::pair<uint16_t, uint16_t>, uint32_t> counts_;
    std::map<std::string, std::string> settings_;
    std::set<std::string> bootRegistered_;
    std::u16string nodeName_;
    uint32_t echoSent_ = 0;
};

} // namespace simctl
