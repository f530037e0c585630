// The binary-tag services of the simulated controller: group 1 (device
// identification, session, login of types 0, 1 and 2, logout) and group 9
// (browse, type descriptions, variable lists, writes by name, addresses) over
// a small variable model. One whole request in, one whole reply out.
// Thread rules: one thread at a time (the controller's lock).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <tuple>

#include "SimBTag.h"
#include "SimConfig.h"
#include "SimFileServices.h"
#include "SimMonitoring.h"

namespace simctl {

class RsaKey;
class AppServices;
class RetainServices;

// Runtime type classes of the model.
enum TypeClass : uint32_t {
    kClassBool = 0,
    kClassInt = 7,
    kClassDint = 8,
    kClassReal = 14,
    kClassLreal = 15,
    kClassString = 16,
    kClassWstring = 17,
    kClassArray = 26,
    kClassStruct = 28,
};

struct Member {
    std::string name;
    uint32_t typeClass;
    uint32_t size;
    uint32_t typeNode;
    uint32_t area = 0;   // sent as tags 31 and 66 when the client resolves addresses
    uint32_t offset = 0;
};

// One type description that 9/9 hands out.
struct TypeDesc {
    uint32_t typeClass = 0;
    uint32_t size = 0;
    uint32_t elementNode = 0;            // arrays
    std::vector<std::pair<int32_t, int32_t>> bounds; // arrays, one pair per dimension (three sent at most)
    std::vector<Member> members;         // structures
    uint32_t stride = 0;                 // the second size (0: the size)
};

struct Variable {
    std::string name;      // below the program node, e.g. "iVar"
    uint32_t typeClass;
    uint32_t size;
    uint32_t typeNode;
    uint32_t access = 3;
    uint32_t flags = 0;    // bit 0: the controller keeps an address text
    Bytes value;           // in the controller's byte order
    std::string node = "PLC_PRG"; // the node path below the root, parts joined by "."
    uint32_t area = 0;     // sent as tag 31 when the client resolves addresses
};

// What the last session request (1/10) said of its client (tag 131 and tag 70).
struct ClientDescription {
    bool present = false;
    uint32_t number = 0; // tag 64
    std::optional<std::string> name, vendor, host, version, kitVersion; // tags 65 to 69
    std::optional<uint32_t> tag70;
};

class Services {
public:
    using LogFn = std::function<void(const std::string&)>;
    Services(Config& cfg, Stats& stats, LogFn log);
    ~Services();

    Bytes Handle(const Bytes& request);
    // The same into reply (its old content replaced; empty: no reply), so a
    // caller that keeps one buffer allocates nothing a request.
    void Handle(const Bytes& request, Bytes& reply);
    // Off: every read takes the general road (the reference a test holds the
    // plans against).
    void UseReadPlans(bool on) { readPlans_ = on; }

    // Full names are "<root>.<program>.<variable>", e.g. "Application.PLC_PRG.iVar".
    bool SetValue(const std::string& fullName, const Bytes& value);
    std::optional<Bytes> GetValue(const std::string& fullName) const;
    std::vector<std::string> Names() const;
    void Download();
    // A download whose project no longer has the variable fullName: false (and
    // no download) when the model has no such variable.
    bool DownloadWithout(const std::string& fullName);
    // Every variable list forgotten, the project identity kept (a read of an old list gives 16).
    void Reboot();
    // Replaces the variable model (the symbol-tree tests build their trees with it).
    void SetModel(std::vector<Variable> vars, std::map<uint32_t, TypeDesc> types);
    // Nested nodes, arrays of one to four dimensions, arrays of structures,
    // structures holding arrays, one name sent twice, two names equal apart from case.
    void LoadSymbolTree();
    // Type node of a fixture type, for the tests.
    static constexpr uint32_t kNodeInt = 107;
    uint32_t ProjectIdentity() const { return projectId_; }
    // The applications, device and settings services and their switches.
    AppServices& Apps() { return *apps_; }
    RetainServices& Retain() { return *retain_; }
    size_t Lists() const { return lists_.size(); }
    const ClientDescription& LastClient() const { return lastClient_; }
    // Group 8: the in-memory file tree and its switches.
    FileServices& Files() { return files_; }
    // Group 27: the monitoring services' byte areas and their switches.
    Monitoring& Moni() { return moni_; }
    // A symbol configuration file of the model's elementary variables, laid out
    // one after another in monitoring area 1 (their values copied there), served
    // as "App.xml" and "$PlcLogic$/App/App.xml" (App: the application's name)
    // with the application's data identity in it. Returns the file's text.
    std::string PublishSymbolFile(const std::string& app, const std::array<uint8_t, 16>& dataGuid);

    static constexpr const char* kRoot = "Application";
    static constexpr const char* kProgram = "PLC_PRG";
    static constexpr uint32_t kTypeInterface = 1;
    static constexpr uint32_t kRootNodeId = 1;

private:
    // One variable of a list: a whole variable (defined by name, or by an
    // address that covers it) or a range of one (an address inside it).
    struct ListEntry {
        uint32_t id = 0;  // the controller's variable id; 0: refused at definition
        uint32_t var = 0; // index into vars_
        uint32_t offset = 0;
        uint32_t size = 0;
    };
    // A full read of a list without faults has the same layout each time:
    // its content as the general road wrote it, and where each value lies in
    // it. While no value changed the content is the reply as it stands; after
    // a change the values are copied in again.
    struct ReadPlan {
        struct Slot {
            uint32_t at; // offset of the value in content
            uint32_t var;
            uint32_t offset;
            uint32_t size;
        };
        bool valid = false;
        uint32_t modelGen = 0;
        uint32_t valuesGen = 0;
        bool big = false;
        uint8_t minLength = 0;
        size_t budget = 0;
        Bytes content;
        std::vector<Slot> slots;
    };
    struct VarList {
        std::vector<ListEntry> entries; // in the order of the definition
        uint32_t flags = 0;
        std::map<uint32_t, Bytes> lastSent;
        ReadPlan plan; // dropped whenever entries change
    };
    using Tags = std::vector<OutTag>;

    Tags DeviceIdentification();
    Tags Session(const Bytes& content);
    Tags Login(const Bytes& content);
    Tags Browse(const Bytes& content, bool root);
    Tags TypeDescription(const Bytes& content);
    Tags Define(const Bytes& content);
    // Writes the reply's tags straight behind the service header in reply.
    void Read(const Bytes& content, Bytes& reply);
    // A plain full read (tags 16 and 19 only) by the list's plan, its values
    // brought up to date, written behind the service header in reply; false,
    // and nothing written, when the plan does not hold (Read then records it).
    bool ReadByPlan(const Bytes& content, Bytes& reply);
    bool ReadFaultsOff() const;
    Tags Write(const Bytes& content);
    Tags Delete(const Bytes& content);
    Tags Remove(const Bytes& content);
    Tags Address(const Bytes& content);
    // variable lists
    std::optional<ListEntry> EntryAt(uint32_t area, uint32_t offset, uint32_t size);
    uint32_t ClassAt(uint32_t typeNode, uint32_t offset, uint32_t size) const;
    Bytes ValueOf(const ListEntry& e) const;
    bool FaultNames(const ListEntry& e) const;
    Bytes AddressBlock(const ListEntry& e) const;
    std::optional<ListEntry> FromAddressBlock(const InTag& t);
    // The bytes a direct address ("%MW10") names in the I, Q and M areas.
    struct Span {
        uint8_t* data;
        uint32_t size;
    };
    std::optional<Span> Direct(const std::string& name);

    Variable* Find(const std::string& fullName);
    const Variable* Find(const std::string& fullName) const;
    OutTag U16Tag(uint32_t id, uint16_t v) const { return OutTag::Data(id, ord_.Of16(v)); }
    OutTag U32Tag(uint32_t id, uint32_t v) const { return OutTag::Data(id, ord_.Of32(v)); }
    OutTag LeafTag(uint32_t id, const std::string& name, uint32_t cls, uint32_t access, uint32_t size,
                   uint32_t node) const;
    bool LoginType1Ok(uint32_t challenge, const InTag& scrambled) const;
    void BuildModel();
    void BuildGenerated();
    struct Child {
        bool leaf;
        std::string name; // node name, or the variable's
        size_t var;
    };
    const std::vector<Child>* ChildrenOf(const std::string& node);
    std::map<std::string, std::vector<Child>> tree_;
    bool treeDirty_ = true;
    uint32_t nodeBrowses_ = 0;
    static void WidenLengths(Tags& tags);

    Config& cfg_;
    Stats& stats_;
    LogFn log_;
    Order ord_;
    Bytes content_;    // the content of the request in hand, kept for its room
    std::string line_; // the log line of the request in hand, kept for its room
    std::vector<Variable> vars_;
    // modelGen_ moves on whenever vars_ is replaced or loses a variable (a
    // plan's positions name variables by index), valuesGen_ whenever a value
    // may have changed (and with modelGen_)
    uint32_t modelGen_ = 1;
    uint32_t valuesGen_ = 1;
    bool readPlans_ = true;
    std::map<uint32_t, TypeDesc> types_;
    std::map<uint32_t, VarList> lists_;
    uint32_t nextList_ = 1;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> rangeIds_; // (variable, offset, size) of a range
    std::optional<bool> lastApplication_; // whether the last tag 56 named this application with its identity
    std::map<char, Bytes> direct_ = {{'I', Bytes(4096)}, {'Q', Bytes(4096)}, {'M', Bytes(4096)}};
    uint32_t session_ = 0;
    uint32_t projectId_ = 0;
    Bytes challenge2_;             // the last type-2 challenge
    ClientDescription lastClient_;
    std::unique_ptr<RsaKey> rsa_;
    std::unique_ptr<AppServices> apps_;
    std::unique_ptr<RetainServices> retain_;
    std::mt19937 rng_;
    FileServices files_;
    Monitoring moni_;
};

} // namespace simctl
