/*
 * Plays saving (54) and restoring (55) of retain data over the shared file tree. A retain file
 * holds just the names of the applications saved in it, one per line, so Restore can tell whether
 * a file fits an application without any real values. Handle applies the configured faults first;
 * Save and Restore then record the call, work on the tree through Write and Read, and shape their
 * reply with Answer.
 */
#include "SimRetain.h"

#include <algorithm>

namespace simctl {

namespace {

constexpr uint32_t kTagError = 0xFF7F;
constexpr uint16_t kBadSession = 0x0503;
constexpr uint16_t kNoSuchApp = 0x0501;
constexpr uint16_t kFileMissing = 50;
constexpr uint16_t kRetainMismatch = 0x050A;

} // namespace

std::optional<std::vector<OutTag>> RetainServices::Handle(uint16_t service, const Bytes& c)
{
    // No reply wins over a runtime error, and both leave the call unrecorded and the tree
    // untouched.
    if (sw_.noReply.count(service) != 0)
        return std::nullopt;
    if (auto e = sw_.runtimeError.find(service); e != sw_.runtimeError.end())
        return std::vector<OutTag>{OutTag::Data(kTagError, ord_.Of16(e->second))};
    return service == 54 ? Save(c) : Restore(c);
}

void RetainServices::Write(const std::string& file, const std::vector<std::string>& apps)
{
    Bytes b;
    for (const std::string& a : apps) {
        // Apps "A" and "B" become "A\nB\n". Each name needs its newline, since Read takes a name
        // only when it meets one.
        b.insert(b.end(), a.begin(), a.end());
        b.push_back('\n');
    }
    tree_.AddDirectory(kDirectory);
    tree_.AddFile(std::string(kDirectory) + "/" + file, std::move(b));
}

std::optional<std::vector<std::string>> RetainServices::Read(const std::string& file) const
{
    const FileNode* f = tree_.File(std::string(kDirectory) + "/" + file);
    // A missing file gives nullopt, an empty one an empty list; Restore answers the two with
    // different codes.
    if (f == nullptr)
        return std::nullopt;
    std::vector<std::string> apps;
    std::string cur;
    for (uint8_t ch : f->data) {
        if (ch != '\n') {
            cur.push_back(char(ch));
        } else {
            apps.push_back(cur);
            cur.clear();
        }
    }
    return apps;
}

std::map<std::string, std::vector<std::string>> RetainServices::Files() const
{
    std::map<std::string, std::vector<std::string>> out;
    const std::string prefix = std::string(kDirectory) + "/";
    // Takes only files directly in the directory, with at least one character before ".ret". Read
    // finds each of them, because the prefix and the rest make up the tree's own name again.
    for (const std::string& n : tree_.FileNames())
        if (n.size() > prefix.size() + 4 && n.compare(0, prefix.size(), prefix) == 0 &&
            n.find('/', prefix.size()) == std::string::npos && n.compare(n.size() - 4, 4, ".ret") == 0)
            out[n.substr(prefix.size())] = *Read(n.substr(prefix.size()));
    return out;
}

std::vector<OutTag> RetainServices::Answer(uint16_t service, uint16_t code, const std::string& file) const
{
    // A configured result replaces only the code that is sent; files Save has written stay
    // written.
    auto it = sw_.result.find(service);
    std::vector<OutTag> tags = {OutTag::Data(0x01, ord_.Of16(it != sw_.result.end() ? it->second : code))};
    const std::string name = sw_.chosenName ? *sw_.chosenName : file;
    // A chosen name that is empty leaves tag 0x13 out altogether.
    if (!name.empty()) {
        Bytes b(name.begin(), name.end());
        b.push_back(0);
        tags.push_back(OutTag::Data(0x13, b, 2));
    }
    return tags;
}

// The application of the session in C(0x81){0x11}, or null.
const Application* RetainServices::BySession(const Bytes& c)
{
    if (auto box = FindTag(c.data(), c.size(), 0x81))
        if (auto s = FindTag(*box, 0x11); s && s->len >= 4)
            return apps_.SessionApp(ord_.U32(s->data));
    return nullptr;
}

std::vector<OutTag> RetainServices::Save(const Bytes& c)
{
    Call call;
    call.service = 54;
    if (auto f = FindTag(c.data(), c.size(), 0x13))
        call.file = TagText(*f);
    // The mode tag wins over a session: every application is saved to its own file, and a file
    // name in the request is only echoed.
    if (auto m = FindTag(c.data(), c.size(), 0x14); m && m->len >= 2) {
        call.mode = ord_.U16(m->data);
        calls_.push_back(call);
        for (const Application& a : apps_.Applications())
            Write(a.name + ".ret", {a.name});
        return Answer(54, 0, call.file);
    }
    const Application* a = BySession(c);
    if (a == nullptr) {
        // Recorded before the refusal, so failed calls show in the list as well, here without an
        // application.
        calls_.push_back(call);
        return Answer(54, kBadSession, {});
    }
    call.app = a->name;
    calls_.push_back(call);
    const std::string file = call.file.empty() ? call.app + ".ret" : call.file;
    Write(file, {call.app});
    return Answer(54, 0, file);
}

std::vector<OutTag> RetainServices::Restore(const Bytes& c)
{
    Call call;
    call.service = 55;
    if (auto f = FindTag(c.data(), c.size(), 0x13))
        call.file = TagText(*f);
    // A name in tag 0x70 replaces the session, which is then not looked up.
    if (auto n = FindTag(c.data(), c.size(), 0x70)) {
        call.byName = true;
        call.app = TagText(*n);
    } else {
        const Application* a = BySession(c);
        if (a == nullptr) {
            calls_.push_back(call);
            return Answer(55, kBadSession, {});
        }
        call.app = a->name;
    }
    calls_.push_back(call);
    if (call.app.empty())
        return Answer(55, kNoSuchApp, {});
    // Same default as in Save, so a save and a restore without a file name meet at the same file:
    // "App" gives "App.ret".
    const std::string file = call.file.empty() ? call.app + ".ret" : call.file;
    const auto saved = Read(file);
    if (!saved)
        return Answer(55, kFileMissing, {});
    // a file that holds no data of this application does not fit it
    if (std::find(saved->begin(), saved->end(), call.app) == saved->end())
        return Answer(55, kRetainMismatch, file);
    // Nothing is put back into the application; success means only that the file exists and lists
    // it.
    return Answer(55, 0, file);
}

} // namespace simctl
