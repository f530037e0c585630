// The retain services of the simulated controller: 2/54 saves the retain
// data of the application of a session, or (save modes 1 and 2) of every
// application, into a retain file; 2/55 restores an application's retain data
// by session or by name (tag 0x70) from such a file. A file named in the
// request is used as it is; otherwise the controller chooses "<app>.ret", and
// the reply names the file in tag 0x13. A save in mode 1 or 2 writes every
// application's "<app>.ret" and names no file. Retain files live in the file
// tree as "$PlcLogic$/<file>", one saved application name a line, so a backup
// copies them and a restore onto a fresh controller finds them again.
//
// Thread rules: one thread at a time (the owner's lock, as Services).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SimAppServices.h"
#include "SimBTag.h"
#include "SimFileServices.h"

namespace simctl {

struct RetainSwitches {
    std::map<uint16_t, uint16_t> result;       // service -> code of the reply's tag 0x01
    std::map<uint16_t, uint16_t> runtimeError; // service -> the reply is only tag 0xFF7F with this code
    std::optional<std::string> chosenName;     // the file name the reply names, whatever was saved
    std::set<uint16_t> noReply;                // services whose requests get no reply
    std::set<uint16_t> otherReply;             // services answered as the next service number
};

class RetainServices {
public:
    RetainServices(const Order& ord, AppServices& apps, FileServices& files) : ord_(ord), apps_(apps), tree_(files)
    {
    }

    static bool Serves(uint16_t group, uint16_t service) { return group == 2 && (service == 54 || service == 55); }
    // The reply's tags; none when the request goes unanswered.
    std::optional<std::vector<OutTag>> Handle(uint16_t service, const Bytes& content);
    bool AnswersAsNext(uint16_t service) const { return sw_.otherReply.count(service) != 0; }

    // One request as it arrived: the application (by session or name), the
    // save mode (0 by session), the file name sent, and whether the name tag was used.
    struct Call {
        uint16_t service = 0;
        std::string app;
        uint16_t mode = 0;
        std::string file;
        bool byName = false;
    };
    const std::vector<Call>& Calls() const { return calls_; }
    // Retain files of the file tree: file name -> application names saved into it.
    std::map<std::string, std::vector<std::string>> Files() const;
    static constexpr const char* kDirectory = "$PlcLogic$";
    RetainSwitches& Switches() { return sw_; }

private:
    const Application* BySession(const Bytes& c);
    std::vector<OutTag> Save(const Bytes& c);
    std::vector<OutTag> Restore(const Bytes& c);
    std::vector<OutTag> Answer(uint16_t service, uint16_t code, const std::string& file) const;
    void Write(const std::string& file, const std::vector<std::string>& apps);
    std::optional<std::vector<std::string>> Read(const std::string& file) const;

    const Order& ord_;
    AppServices& apps_;
    RetainSwitches sw_;
    FileServices& tree_;
    std::vector<Call> calls_;
};

} // namespace simctl
