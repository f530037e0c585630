/*
 * Answers one request at a time for a simulated controller: the service header is parsed, a
 * handler is picked by group and service, and the tags it returns are encoded behind a reply
 * header written last. An empty reply means that nothing is answered. The handlers share one
 * model: variables in a vector, type descriptions by node number, and variable lists that name
 * variables by index. Code that replaces or removes variables must therefore move the generation
 * counts on and mark the browse tree dirty. Browse replies carry type nodes, which a client then
 * resolves through type descriptions. Byte order is taken from the configuration again on each
 * request, and values in the model are kept in that order.
 */
#include "SimServices.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "SimAppServices.h"
#include "SimRetain.h"
#include "SimRsa.h"

namespace simctl {

namespace {

constexpr uint32_t kTagError = 0xFF7F;
constexpr uint32_t kTagResultBox = 0xFF82;
constexpr uint16_t kNotSupported = 0x0302; // 770
constexpr uint16_t kMore = 27;
constexpr uint16_t kUnknown = 16;
constexpr uint16_t kBadLogin = 25;

// Elementary types get nodes from 100 up, so kClassInt (7) is node 107, the number the header
// repeats as kNodeInt. The highest class, 28, gives 128, which stays clear of the array and
// structure nodes from 200 on.
uint32_t NodeOfClass(uint32_t cls) { return 100 + cls; }
constexpr uint32_t kNodeArray = 200;
constexpr uint32_t kNodeBigArray = 201;
constexpr uint32_t kNodeStruct = 300;
constexpr uint32_t kBigElements = 3000;

Bytes TextBytes(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A "u16 length (with the 0), text, 0" content as names travel in browse and define.
Bytes LengthText(const Order& o, const std::string& s)
{
    Bytes b;
    o.U16(b, uint16_t(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return b;
}

// The announced length is capped by the bytes that are there, so a wrong length cannot read past
// the tag. The text then ends at its first 0: length 4 with "abc" and a 0 is read as 4 characters
// and cut to 3. A tag under 2 bytes gives an empty text.
std::string ReadLengthText(const Order& o, const InTag& t)
{
    if (t.len < 2)
        return {};
    size_t n = std::min<size_t>(o.U16(t.data), t.len - 2);
    std::string s(reinterpret_cast<const char*>(t.data + 2), n);
    s.resize(std::strlen(s.c_str()));
    return s;
}

// No reply: an empty message.
void Drop(Bytes& reply) { reply.clear(); }

} // namespace

Services::Services(Config& cfg, Stats& stats, LogFn log)
    : cfg_(cfg), stats_(stats), log_(std::move(log)), rng_(std::random_device{}())
{
    // Made here and not in the initializer list, because files_ is declared after both pointers
    // and is constructed only by now. retain_ comes second since it needs *apps_.
    apps_ = std::make_unique<AppServices>(ord_);
    retain_ = std::make_unique<RetainServices>(ord_, *apps_, files_);
    apps_->hasBootProject = [this](const std::string& app) {
        return files_.File("$PlcLogic$/" + app + "/" + app + ".app") != nullptr;
    };
    apps_->onOriginReset = [this] { files_.RemoveTree("$PlcLogic$"); };
    BuildModel();
    // The lowest bit is set, so the identity is never 0. Download keeps to the same rule.
    projectId_ = uint32_t(rng_()) | 1;
}

// Defined here because the header only forward-declares the classes held by unique_ptr, and
// deleting them needs their full types.
Services::~Services() = default;

void Services::BuildModel()
{
    if (cfg_.intVars != 0 || cfg_.modelSymbols != 0) {
        BuildGenerated();
        return;
    }
    Order o; // initial values are set in the controller's order
    o.big = cfg_.bigEndian;
    // The value is padded with zeros or cut to size, so a short or empty initializer is enough.
    // The area is the count after the push: bVar gets 1, iVar 2, and so on.
    auto add = [&](const char* name, uint32_t cls, uint32_t size, uint32_t node, Bytes value, uint32_t flags = 0) {
        value.resize(size);
        vars_.push_back(Variable{name, cls, size, node, 3, flags, std::move(value)});
        vars_.back().area = uint32_t(vars_.size()); // an area of its own, for definitions by address
    };
    for (uint32_t cls : {kClassBool, kClassInt, kClassDint, kClassReal, kClassLreal}) {
        static const std::map<uint32_t, uint32_t> sizes = {{kClassBool, 1}, {kClassInt, 2}, {kClassDint, 4},
                                                           {kClassReal, 4}, {kClassLreal, 8}};
        types_[NodeOfClass(cls)] = TypeDesc{cls, sizes.at(cls), 0, {}, {}};
    }
    types_[NodeOfClass(kClassString)] = TypeDesc{kClassString, 81, 0, {}, {}};
    types_[NodeOfClass(kClassWstring)] = TypeDesc{kClassWstring, 162, 0, {}, {}};
    // Three 2-byte elements with indices 1 to 3, so the lower bound is not 0 here. The big array
    // below runs from 0 to 2999 and takes 12000 bytes.
    types_[kNodeArray] = TypeDesc{kClassArray, 6, NodeOfClass(kClassInt), {{1, 3}}, {}};
    types_[kNodeBigArray] = TypeDesc{kClassArray, 4 * kBigElements, NodeOfClass(kClassDint), {{0, kBigElements - 1}}, {}};
    // x fills bytes 0 and 1, y starts at 4, and the two bytes between are padding, which makes the
    // size 8.
    types_[kNodeStruct] = TypeDesc{kClassStruct, 8, 0, {},
                                   {{"x", kClassInt, 2, NodeOfClass(kClassInt), 0, 0},
                                    {"y", kClassReal, 4, NodeOfClass(kClassReal), 0, 4}}};

    add("bVar", kClassBool, 1, NodeOfClass(kClassBool), {1});
    // The last argument sets flag bit 0, which Address asks for. In this model iVar alone has it.
    add("iVar", kClassInt, 2, NodeOfClass(kClassInt), o.Of16(1234), 1);
    add("diVar", kClassDint, 4, NodeOfClass(kClassDint), o.Of32(123456789));
    float r = 1.5f;
    uint32_t rb;
    // The bits of the float are copied into an integer so that Of32 can put them in the
    // controller's byte order, as for the other numbers.
    std::memcpy(&rb, &r, 4);
    add("rVar", kClassReal, 4, NodeOfClass(kClassReal), o.Of32(rb));
    add("lrVar", kClassLreal, 8, NodeOfClass(kClassLreal), {});
    add("sVar", kClassString, 81, NodeOfClass(kClassString), TextBytes("hello"));
    add("wsVar", kClassWstring, 162, NodeOfClass(kClassWstring), {'w', 0, 's', 0});
    Bytes arr;
    for (uint16_t v : {10, 20, 30})
        o.U16(arr, v);
    add("aVar", kClassArray, 6, kNodeArray, arr);
    add("stVar", kClassStruct, 8, kNodeStruct, {});
    Bytes big;
    for (uint32_t i = 0; i < kBigElements; ++i)
        o.U32(big, i);
    add("aBig", kClassArray, 4 * kBigElements, kNodeBigArray, big);
    // A name in capitals, for clients that look names up ignoring case.
    add("ABC", kClassInt, 2, NodeOfClass(kClassInt), o.Of16(77));
}

// Builds the names in the form that Find takes apart again, so each can be passed to GetValue or
// SetValue.
std::vector<std::string> Services::Names() const
{
    std::vector<std::string> n;
    for (const Variable& v : vars_)
        n.push_back(std::string(kRoot) + "." + v.node + "." + v.name);
    return n;
}

// The node may itself contain dots, so the name is not split but compared with each variable in
// place. The total length is checked first, which keeps the later positions in range:
// "Application.PLC_PRG.iVar" must be 12 + 7 + 1 + 4 = 24 characters. Case counts, and the first
// match wins. The pointer leads into vars_ and is good only until that vector changes.
Variable* Services::Find(const std::string& fullName)
{
    const std::string prefix = std::string(kRoot) + ".";
    if (fullName.compare(0, prefix.size(), prefix) != 0)
        return nullptr;
    for (Variable& v : vars_)
        if (fullName.size() == prefix.size() + v.node.size() + 1 + v.name.size() &&
            fullName.compare(prefix.size(), v.node.size(), v.node) == 0 && fullName[prefix.size() + v.node.size()] == '.' &&
            fullName.compare(prefix.size() + v.node.size() + 1, std::string::npos, v.name) == 0)
            return &v;
    return nullptr;
}

const Variable* Services::Find(const std::string& fullName) const
{
    return const_cast<Services*>(this)->Find(fullName);
}

// Direct addresses are tried before variable names. A value longer than its target is refused in
// both cases, but a shorter one differs: in a direct area the bytes behind it stay as they were,
// in a variable they become 0.
bool Services::SetValue(const std::string& fullName, const Bytes& value)
{
    if (auto d = Direct(fullName)) {
        if (value.size() > d->size)
            return false;
        std::copy(value.begin(), value.end(), d->data);
        return true;
    }
    Variable* v = Find(fullName);
    if (!v || value.size() > v->size)
        return false;
    v->value = value;
    v->value.resize(v->size);
    // A read plan replays its stored content while this count stands still, so without the step a
    // later read could return the old value.
    ++valuesGen_;
    return true;
}

// Direct has no const form, hence the cast; the bytes are only copied out here. An unknown name
// gives nullopt, which differs from an empty value.
std::optional<Bytes> Services::GetValue(const std::string& fullName) const
{
    if (auto d = const_cast<Services*>(this)->Direct(fullName))
        return Bytes(d->data, d->data + d->size);
    const Variable* v = Find(fullName);
    if (!v)
        return std::nullopt;
    return v->value;
}

void Services::Download()
{
    uint32_t id;
    // Drawn again until it differs from the present identity, since a client could not notice a
    // download that kept the same number.
    do
        id = uint32_t(rng_()) | 1;
    while (id == projectId_);
    projectId_ = id;
    lists_.clear();
    lastApplication_.reset();
    log_("download: project identity changed, variable lists forgotten");
}

bool Services::DownloadWithout(const std::string& fullName)
{
    Variable* v = Find(fullName);
    if (v == nullptr)
        return false;
    // Erasing shifts the later variables down by one, so indices kept elsewhere no longer fit.
    // That is why the model count moves on, the browse tree is marked dirty and Download clears
    // the lists. v must not be used after this line.
    vars_.erase(vars_.begin() + (v - vars_.data()));
    ++modelGen_;
    ++valuesGen_;
    treeDirty_ = true;
    Download();
    return true;
}

Bytes Services::Handle(const Bytes& request)
{
    Bytes reply;
    Handle(request, reply);
    return reply;
}

void Services::Handle(const Bytes& request, Bytes& reply)
{
    // Set before parsing, because the header and the handlers below read and write numbers through
    // ord_.
    ord_.big = cfg_.bigEndian;
    ServiceHeader h;
    Bytes& content = content_;
    if (!ParseService(request, ord_, h, content)) {
        log_("service request not understood");
        return Drop(reply);
    }
    const uint16_t group = h.group;
    const uint16_t service = h.service;
    {
        // "service G/S", built in a kept buffer
        char text[32] = "service ";
        // The prefix fills 8 characters, and two 16-bit numbers with the slash need at most 11
        // more, so 32 is enough. to_chars writes no closing 0, so the line is assigned up to end.
        char* end = std::to_chars(text + 8, text + 20, group).ptr;
        *end++ = '/';
        end = std::to_chars(end, text + sizeof text, service).ptr;
        line_.assign(text, end);
        log_(line_);
    }
    Tags tags;
    // the reply: the service header, written last, then the content (room
    // for a common reply taken at once, so the content seldom moves)
    reply.reserve(2048);
    // Room for the header is held open here, since its content length is known only at the end.
    // Read and EncodeTagsInto put the content behind it.
    reply.resize(kServiceHeader);
    bool written = false; // the content is in reply already
    if (group == 1 && service == 1)
        tags = DeviceIdentification();
    else if (group == 1 && service == 10)
        tags = Session(content);
    else if (group == 1 && service == 2)
        tags = Login(content);
    else if (group == 1 && service == 3)
        tags = {U16Tag(0, 0)};
    else if (RetainServices::Serves(group, service)) {
        auto rt = retain_->Handle(service, content);
        if (!rt)
            return Drop(reply);
        tags = std::move(*rt);
        if (retain_->AnswersAsNext(service))
            h.service = uint16_t(service + 1);
    }
    else if (AppServices::Serves(group, service)) {
        AppServices::Reply a = apps_->Handle(group, service, content);
        if (a.drop)
            return Drop(reply);
        tags = std::move(a.tags);
        if (a.other)
            h.service = uint16_t(service + 1);
    }
    else if (group == 9 && service == 7)
        tags = Browse(content, true);
    else if (group == 9 && service == 8) {
        tags = Browse(content, false);
        // The count restarts at each root browse (9/7) and Browse has already added this request.
        // With failBrowse at 2, the second 9/8 after a root browse goes unanswered, or comes back
        // under service 9 when failBrowseHeader is set.
        if (cfg_.failBrowse != 0 && nodeBrowses_ == cfg_.failBrowse) {
            if (!cfg_.failBrowseHeader)
                return Drop(reply);
            h.service = 9; // answered as another service
        }
    }
    else if (group == 9 && service == 9)
        tags = TypeDescription(content);
    else if (group == 9 && service == 1)
        tags = Define(content);
    else if (group == 9 && service == 3) {
        if (!ReadByPlan(content, reply))
            Read(content, reply);
        written = true;
    }
    else if (group == 9 && service == 4) {
        ++valuesGen_; // values may change in place
        tags = Write(content);
    }
    else if (group == 9 && service == 2)
        tags = Delete(content);
    else if (group == 9 && service == 11)
        tags = Remove(content);
    else if (group == 9 && service == 10)
        tags = Address(content);
    else if (group == 8) {
        if (service == 5)
            ++stats_.fileReads;
        auto files = files_.Handle(service, content, ord_);
        if (!files)
            return Drop(reply); // a fault that leaves the request unanswered
        tags = std::move(*files);
    }
    else if (Monitoring::Serves(group, service))
        tags = moni_.Handle(service, content, ord_);
    else
        tags = {U16Tag(kTagError, kNotSupported)};
    // Dropped requests have returned before this point, so only answered ones count, including
    // those answered with an error.
    ++stats_.services;
    if (cfg_.wideLengths)
        WidenLengths(tags);
    ServiceHeader r = h;
    // A reply carries the request's group with the top bit of the low byte set: group 9 answers as
    // 0x89.
    r.group = uint16_t(group | 0x80);
    if (group == 1 && cfg_.faults.misnumberReplyTo != 0 && service == cfg_.faults.misnumberReplyTo)
        r.service = 99;
    // The new session number goes into the header as well as into tag 33. An old runtime refuses
    // the request without drawing one, so a session_ still at 0 leaves the header's session as the
    // request had it.
    if (group == 1 && service == 10 && session_)
        r.session = session_;
    if (!written)
        EncodeTagsInto(reply, tags);
    WriteServiceHeader(reply.data(), r, uint32_t(reply.size() - kServiceHeader) + (cfg_.faults.lieContentSize ? 4 : 0),
                       ord_);
}

// Goes down into the children too, so the lengths of nested tags are widened along with the outer
// ones.
void Services::WidenLengths(Tags& tags)
{
    for (OutTag& t : tags) {
        t.minLengthBytes = 4;
        WidenLengths(t.children);
    }
}

Services::Tags Services::DeviceIdentification()
{
    const Identity& id = cfg_.identity;
    // The length in front counts bytes, not characters: "AB" is announced as 4. It follows the
    // controller's byte order while the text behind it does not.
    auto wide = [&](uint32_t tag, const std::string& s) {
        Bytes b;
        ord_.U32(b, uint32_t(2 * s.size()));
        for (char16_t c : Widen(s))
            PutU16(b, uint16_t(c)); // texts travel as received, UTF-16 little-endian
        return OutTag::Data(tag, b);
    };
    Bytes t1;
    ord_.U32(t1, id.deviceType);
    ord_.U32(t1, id.deviceId);
    ord_.U32(t1, id.deviceVersion);
    Bytes serial;
    ord_.U16(serial, uint16_t(id.serial.size()));
    serial.insert(serial.end(), id.serial.begin(), id.serial.end());
    Bytes ips;
    // With lieCount set the table announces one entry more than follows, so a client that trusts
    // the count runs past the data.
    ord_.U16(ips, uint16_t(id.ipTable.size() + (cfg_.faults.lieCount ? 1 : 0)));
    for (const Identity::Ip& ip : id.ipTable) {
        ord_.U32(ips, ip.address);
        ord_.U32(ips, ip.mask);
    }
    return {OutTag::Data(1, t1),
            wide(2, id.deviceName),
            wide(3, id.vendorName),
            wide(4, id.nodeName),
            U32Tag(6, id.runtimeVersion),
            U32Tag(7, id.targetFlags),
            U16Tag(8, id.channels),
            OutTag::Data(9, serial),
            OutTag::Data(10, ips)};
}

Services::Tags Services::Session(const Bytes& content)
{
    // Cleared first, so fields this client leaves out do not keep the values of the one before.
    // The description is recorded even when an old runtime then refuses the session.
    lastClient_ = ClientDescription{};
    if (auto desc = FindTag(content.data(), content.size(), 131)) {
        lastClient_.present = true;
        if (auto t = FindTag(*desc, 64); t && t->len >= 4)
            lastClient_.number = ord_.U32(t->data);
        auto text = [&](uint32_t id, std::optional<std::string>& out) {
            if (auto t = FindTag(*desc, id))
                out = TagText(*t);
        };
        text(65, lastClient_.name);
        text(66, lastClient_.vendor);
        text(67, lastClient_.host);
        text(68, lastClient_.version);
        text(69, lastClient_.kitVersion);
    }
    if (auto t = FindTag(content.data(), content.size(), 70); t && t->len >= 4)
        lastClient_.tag70 = ord_.U32(t->data);
    if (cfg_.oldRuntime)
        return {U16Tag(kTagError, kNotSupported)};
    // 0 is drawn again because Handle takes it to mean that there is no session.
    do
        session_ = uint32_t(rng_());
    while (session_ == 0);
    return {U32Tag(33, session_), U32Tag(70, cfg_.authType)};
}

// Scrambles the configured password and compares the result with what the client sent. Only the
// low byte of the challenge is used, added to the key at each fourth position starting with 0.
// With challenge 0x105, a first key byte 0x41 and a password starting with 'a' (0x61), the first
// byte must be (0x05 + 0x41) ^ 0x61 = 0x27.
bool Services::LoginType1Ok(uint32_t challenge, const InTag& scrambled) const
{
    const std::string& key = cfg_.scramblerKey;
    if (key.size() != 32)
        return false; // no key configured: nobody logs in this way
    uint8_t work[64] = {};
    const size_t pl = std::min<size_t>(cfg_.password.size(), 63);
    std::memcpy(work, cfg_.password.data(), pl);
    // Up to 30 characters are compared as a full 32-byte block, zeros included, so extra
    // characters behind the right password fail. Longer ones take their length with the closing 0,
    // rounded up: 32 characters give 36. The cut at 63 keeps the block within the 64 bytes of
    // work.
    const size_t n = pl <= 30 ? 32 : RoundUp4(pl + 1);
    if (scrambled.len < n)
        return false;
    const uint8_t c[4] = {uint8_t(challenge), 0, 0, 0};
    for (size_t i = 0; i < n; ++i)
        if (uint8_t((c[i % 4] + uint8_t(key[i % 32])) ^ work[i]) != scrambled.data[i])
            return false;
    return true;
}

Services::Tags Services::Login(const Bytes& content)
{
    const uint8_t* p = content.data();
    const size_t n = content.size();
    auto u32 = [&](uint32_t id) -> std::optional<uint32_t> {
        auto t = FindTag(p, n, id);
        if (!t || t->len < 4)
            return std::nullopt;
        return ord_.U32(t->data);
    };
    // The result code sits in tag 32 inside the box. Beside it goes the session in tag 33 for
    // types 0 and 1, or a zero in tag 36 for type 2.
    auto box = [&](uint16_t code, bool withSession) {
        Tags kids = {U16Tag(32, code)};
        if (withSession)
            kids.push_back(U32Tag(33, session_));
        else
            kids.push_back(U32Tag(36, 0));
        return Tags{OutTag::Complex(kTagResultBox, kids)};
    };
    // Right credentials can still be answered with a configured code other than 0, and such a
    // login is not counted.
    auto success = [&](uint16_t code) {
        if (code == 0)
            ++stats_.logins;
        return code;
    };
    std::string user;
    std::optional<InTag> secret;
    if (auto cred = FindTag(p, n, 129)) {
        if (auto u = FindTag(*cred, 16))
            user = TagText(*u);
        secret = FindTag(*cred, 17);
    }
    const uint32_t type = u32(34).value_or(0);
    if (cfg_.authType == 0)
        return box(success(0), true);
    if (cfg_.authType == 1) {
        const auto challenge = u32(35);
        const bool ok = type == 1 && challenge && secret && user == cfg_.user && LoginType1Ok(*challenge, *secret);
        return box(ok ? success(cfg_.userMgmtResult) : kBadLogin, true);
    }
    // type 2: a challenge and the public key first, then the encrypted password
    const uint32_t step = u32(37).value_or(0);
    if (type != 2)
        return box(kBadLogin, false);
    if (step == 1) {
        // The key pair is generated at the first type 2 login and kept, so later logins get the
        // same public key. If there is still no key, the answer is code 1.
        if (!rsa_)
            rsa_ = RsaKey::Generate(cfg_.rsaBits);
        if (!rsa_)
            return box(1, false);
        challenge2_.resize(32);
        for (uint8_t& b : challenge2_)
            b = uint8_t(rng_());
        Tags t = {OutTag::Data(38, challenge2_), OutTag::Data(39, TextBytes(rsa_->PublicPem()), 2)};
        t.push_back(OutTag::Complex(kTagResultBox, {U16Tag(32, cfg_.firstType2Result)}));
        return t;
    }
    bool ok = false;
    if (step == 2 && secret && rsa_ && !challenge2_.empty() && user == cfg_.user) {
        if (auto plain = rsa_->Decrypt(secret->data, secret->len); plain && plain->size() == 60) {
            // The client mixes the challenge into the first 32 of the 60 bytes; the same XOR takes
            // it out again.
            for (size_t i = 0; i < std::min<size_t>(challenge2_.size(), 60); ++i)
                (*plain)[i] ^= challenge2_[i];
            // At most 59 characters are kept, so the password with its closing 0 fits into the 60
            // bytes. Comparing that 0 as well makes a longer text with the right beginning fail:
            // "abc" is checked over 4 bytes.
            const std::string expect = cfg_.password.substr(0, 59);
            ok = std::memcmp(plain->data(), expect.c_str(), expect.size() + 1) == 0;
        }
    }
    challenge2_.clear(); // one try per challenge
    return box(ok ? success(cfg_.userMgmtResult) : kBadLogin, false);
}

OutTag Services::LeafTag(uint32_t id, const std::string& name, uint32_t cls, uint32_t access, uint32_t size,
                         uint32_t node) const
{
    Bytes b;
    ord_.U16(b, uint16_t(name.size() + 1 + (cfg_.lieLeafLength ? 200 : 0)));
    ord_.U32(b, cls);
    ord_.U32(b, access);
    ord_.U32(b, size);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    // the type interface and node sit on a multiple of 4 of the reply's content
    const uint8_t at = cfg_.leafRemainder & 3;
    // The padding depends on where the leaf will start, not just on its own size. For "iVar" with
    // a remainder of 2, the fixed part and text take 19 bytes, so 3 zeros follow and the next
    // number sits at 2 + 22 = 24. The announced name length does not include this padding.
    while ((at + b.size()) % 4)
        b.push_back(0);
    ord_.U32(b, kTypeInterface);
    ord_.U32(b, node);
    return OutTag::Data(id, b, at);
}

// The root request gives the root's name and the project identity and restarts the browse count. A
// node request gives one page of children and then tag 20, which is kMore while children are left
// and 0 at the end.
Services::Tags Services::Browse(const Bytes& content, bool root)
{
    if (root) {
        nodeBrowses_ = 0;
        Bytes ident;
        ord_.U32(ident, kRootNodeId);
        for (int i = 0; i < 4; ++i)
            ord_.U32(ident, projectId_ ^ uint32_t(i));
        return {U16Tag(20, 0), OutTag::Data(48, LengthText(ord_, kRoot)), OutTag::Data(56, ident),
                U32Tag(58, projectId_)};
    }
    const auto nameTag = FindTag(content.data(), content.size(), 48);
    const auto startTag = FindTag(content.data(), content.size(), 50);
    const auto modeTag = FindTag(content.data(), content.size(), 64);
    // Mode 3 asks for addresses here, while TypeDescription expects 1 in the same tag.
    const bool addresses = modeTag && modeTag->len >= 4 && ord_.U32(modeTag->data) == 3;
    const std::string node = nameTag ? ReadLengthText(ord_, *nameTag) : "";
    const uint32_t start = startTag && startTag->len >= 4 ? ord_.U32(startTag->data) : 0;
    ++nodeBrowses_;
    if (cfg_.browseNoProgress)
        return {U16Tag(20, kMore)};
    const std::vector<Child>* kids = ChildrenOf(node);
    if (kids == nullptr)
        return {U16Tag(20, kUnknown)};
    Tags out;
    const uint32_t page = std::max<uint32_t>(1, cfg_.browsePageSize);
    uint32_t i = start;
    // start counts children, not tags, as one leaf may send up to three. With the 11 variables of
    // the built-in model and a page size of 4, starts 0 and 4 end in kMore, and start 8 sends the
    // last 3 with 0. A start past the end sends no children and 0.
    for (; i < kids->size() && i - start < page; ++i) {
        const Child& c = (*kids)[i];
        if (!c.leaf) {
            out.push_back(OutTag::Data(48, LengthText(ord_, c.name)));
            continue;
        }
        const Variable& v = vars_[c.var];
        out.push_back(LeafTag(49, v.name, v.typeClass, v.access, v.size, v.typeNode));
        if (addresses)
            out.push_back(U32Tag(31, v.area));
        if (v.flags)
            out.push_back(U32Tag(68, v.flags));
    }
    out.push_back(U16Tag(20, i < kids->size() ? kMore : 0));
    return out;
}

// Rebuilds the tree only when the model has changed. A variable x in node "A.B" adds A below the
// root, B below "Application.A" and the leaf x below "Application.A.B". Nodes are entered once,
// but leaves with equal names all stay, in model order. Null means an unknown path, which includes
// the root when there are no variables. The result is good only until the next rebuild.
const std::vector<Services::Child>* Services::ChildrenOf(const std::string& node)
{
    if (treeDirty_) {
        tree_.clear();
        std::map<std::string, std::map<std::string, bool>> seenNodes;
        for (size_t k = 0; k < vars_.size(); ++k) {
            std::string path = std::string(kRoot);
            std::string rest = vars_[k].node;
            tree_[path];
            while (!rest.empty()) {
                size_t dot = rest.find('.');
                std::string part = rest.substr(0, dot);
                if (!seenNodes[path][part]) {
                    seenNodes[path][part] = true;
                    tree_[path].push_back(Child{false, part, 0});
                }
                path += "." + part;
                tree_[path];
                rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
            }
            tree_[path].push_back(Child{true, vars_[k].name, k});
        }
        treeDirty_ = false;
    }
    auto it = tree_.find(node);
    return it == tree_.end() ? nullptr : &it->second;
}

// Takes variables and types as they come. Unlike BuildModel it neither fits values to their sizes
// nor hands out areas, so the caller must bring both.
void Services::SetModel(std::vector<Variable> vars, std::map<uint32_t, TypeDesc> types)
{
    vars_ = std::move(vars);
    types_ = std::move(types);
    ++modelGen_;
    ++valuesGen_;
    treeDirty_ = true;
}

Services::Tags Services::TypeDescription(const Bytes& content)
{
    const auto key = FindTag(content.data(), content.size(), 51);
    const auto cont = FindTag(content.data(), content.size(), 50);
    if (!key || key->len < 8)
        return {U16Tag(55, kUnknown)};
    // The key holds two numbers and only the second, the type node, is looked up.
    const uint32_t node = ord_.U32(key->data + 4);
    auto it = types_.find(node);
    if (it == types_.end())
        return {U16Tag(55, kUnknown)};
    const TypeDesc& d = it->second;
    const uint32_t from = cont && cont->len >= 4 ? ord_.U32(cont->data) : 0;
    const auto modeTag = FindTag(content.data(), content.size(), 64);
    const bool addresses = modeTag && modeTag->len >= 4 && ord_.U32(modeTag->data) == 1;
    Tags inner = {U32Tag(53, d.typeClass)};
    Bytes sizes;
    ord_.U32(sizes, d.size);
    ord_.U32(sizes, d.stride != 0 ? d.stride : d.size);
    if (d.typeClass == kClassArray) {
        ord_.U32(sizes, d.elementNode);
        ord_.U16(sizes, uint16_t(d.bounds.size()));
        // Three pairs of bounds are always sent, the unused ones as zeros, while the count before
        // them is the true number of dimensions. The built-in aVar sends 6, 6, node 107, count 1,
        // then 1 and 3 and four zeros.
        for (size_t k = 0; k < 3; ++k) {
            ord_.U32(sizes, k < d.bounds.size() ? uint32_t(d.bounds[k].first) : 0);
            ord_.U32(sizes, k < d.bounds.size() ? uint32_t(d.bounds[k].second) : 0);
        }
    } else if (d.typeClass == kClassStruct) {
        ord_.U32(sizes, uint32_t(d.members.size()));
    }
    inner.push_back(OutTag::Data(54, sizes));
    const uint32_t page = std::max<uint32_t>(1, cfg_.browsePageSize);
    uint32_t m = from;
    for (; m < d.members.size() && m - from < page; ++m) {
        const Member& mb = d.members[m];
        inner.push_back(LeafTag(49, mb.name, mb.typeClass, 3, mb.size, mb.typeNode));
        if (addresses) {
            inner.push_back(U32Tag(31, mb.area));
            inner.push_back(U32Tag(66, mb.offset));
        }
    }
    // Sends no members yet asks the client to go on at 1 each time, so one that follows tag 61
    // without checking for progress never finishes.
    if (cfg_.typeDescNoProgress && !d.members.empty())
        return {U16Tag(55, 0), OutTag::Complex(180, {U32Tag(53, d.typeClass), OutTag::Data(54, sizes), U32Tag(61, 1)})};
    // Present only while members are left, and holds the next index, which the client sends back
    // in tag 50. Five members with a page size of 2 give 2, then 4, then no tag.
    if (m < d.members.size())
        inner.push_back(U32Tag(61, m));
    return {U16Tag(55, 0), OutTag::Complex(180, inner)};
}

Services::Tags Services::Address(const Bytes& content)
{
    const auto t = FindTag(content.data(), content.size(), 33);
    const Variable* v = t ? Find(TagText(*t)) : nullptr;
    if (!v || !(v->flags & 1))
        return {U16Tag(20, kUnknown)};
    // The number is the variable's position in vars_, so the built-in iVar, second in the model,
    // answers "%MW1". Removing an earlier variable changes it.
    const std::string text = "%MW" + std::to_string(v - vars_.data());
    return {OutTag::Data(59, LengthText(ord_, text))};
}

} // namespace simctl
