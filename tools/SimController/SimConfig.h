// What the simulated controller is (identity, credentials, channel limits) and
// which faults it plays, per layer. Plain values: the control API copies them
// in and out under its lock. Thread rules: values, no thread of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simctl {

struct Identity {
    std::string nodeName = "SimNode";
    std::string deviceName = "SimDevice";
    std::string vendorName = "SimVendor";
    uint32_t deviceType = 0x1006;
    uint32_t deviceId = 0x0001;          // below 0x10000: the connector's device check passes
    uint32_t deviceVersion = 0x03051000; // 3.5.16.0
    uint32_t runtimeVersion = 0x03051000;
    uint32_t furtherValue = 0;
    uint32_t targetFlags = 0;
    uint16_t channels = 4;
    uint8_t nsFlags = 0;                 // the flag byte of the name-service reply
    std::string serial = "SIM-0001";
    struct Ip {
        uint32_t address; // network order as four octets, first octet in the low byte
        uint32_t mask;
    };
    std::vector<Ip> ipTable = {{0x0100007F, 0x000000FF}};
};

// Name-service reply variants.
enum class NsMode {
    Normal,        // version as configured, exact length
    LengthPlusOne, // one byte more than the fields announce
    LengthMinusOne,
    ReservedNonZero,
    MissingNul,    // the node name's 0 character replaced
    Silent,        // no answer
};

// How the layer-4 server answers an open request.
enum class OpenMode {
    Answer,
    Ignore,          // no response at all
    Refuse,          // result 1
    RefuseResources, // result 2
    GrantMore,       // grants more than requested
    ReuseChannelId,  // the next response names a channel that is already open
};

struct Faults {
    // TCP carrier
    bool oneByteWrites = false;     // each outgoing frame leaves one byte per step
    uint32_t frameDelayMs = 0;      // every outgoing frame is held this long
    uint32_t dropFrame = 0;         // outgoing frame number k (1-based, whole server) is not sent
    uint32_t closeAfterFrames = 0;  // a connection is closed once it has sent k frames
    bool badFrameTag = false;       // outgoing frames carry a wrong tag
    bool badFrameLength = false;    // outgoing frames announce 521 bytes
    bool stopReading = false;       // the server stops reading its connections
    uint32_t sendBuffer = 0;        // send buffer of each accepted connection in bytes (0: the system's)

    // router
    bool badRouterMagic = false;    // replies start with 0xC4
    bool relativeReply = false;     // replies are marked relative
    bool hopZero = false;           // replies carry hop count 0
    bool noSenderWords = false;     // replies carry no sender address

    // name service
    NsMode nsMode = NsMode::Normal;
    uint16_t nsVersion = 0x0400;    // 0x0101, 0x0102, 0x0103, 0x0201, 0x0301 or 0x0400
    uint32_t nsDelayMs = 0;         // the answer leaves this late
    bool nsSecondPeer = false;      // a second node answers the same name

    // layer 4
    OpenMode openMode = OpenMode::Answer;
    uint32_t dropBlock = 0;         // outgoing data block k (1-based) is lost once
    uint32_t duplicateBlock = 0;    // outgoing data block k is sent twice
    uint32_t reorderBlock = 0;      // outgoing data block k leaves after block k+1
    uint32_t delayBlock = 0;        // outgoing data block k leaves blockDelayMs late
    uint32_t blockDelayMs = 0;
    uint32_t replyDelayMs = 0;      // a reply starts this long after its request
    uint32_t lateReply = 0;         // the reply to whole request k (1-based, whole server) leaves
    uint32_t lateReplyMs = 0;       // ... this much later still; the next replies are on time
    bool badMetaCrc = false;        // open responses and close notices carry a wrong CRC-32
    bool badMessageCrc = false;     // replies announce a wrong CRC-32
    bool silent = false;            // nothing at all leaves layer 4
    bool badCheckValue = false;     // blocks carry a wrong check value
    bool clientFlag = false;        // blocks carry the client flag 0x80

    // services
    bool lieContentSize = false;    // reply headers announce 4 content bytes more than sent
    uint16_t misnumberReplyTo = 0;  // the reply to service k of group 1 carries service 99 (0: none)
    bool lieCount = false;          // read replies hold one value fewer than asked for;
                                    // the address table announces one entry more
    uint16_t readResult = 0;        // reads answer this result (34, 2307) and no values

    // variable lists; the per-variable faults hit the variable of this full
    // name ("Application.PLC_PRG.iVar"), or every variable when it is empty
    std::string variable;
    uint16_t readVarResult = 0;     // reads answer a tag 32 with this code in place of the value
    uint32_t readQuality = 0;       // values carry this quality in tag 29
    uint32_t readTimeStamp = 0;     // read replies open with tag 34: flags 0x10000 and this time stamp
    bool changedBehind = false;     // change-only replies end with the list's first id again, behind the position
    bool shortValue = false;        // tag 29 holds the quality and no value bytes
    bool readNoProgress = false;    // reads answer 27 with no value
    uint16_t writeResult = 0;       // writes answer this tag 20 code (34, 2307 ...) and write nothing
    uint16_t writeVarResult = 0;    // writes answer a tag 32 with this code and leave the variable as it is
    uint32_t defineSize = 0;        // define replies announce this size in tag 27 (0: the true size)
    bool defineNoProgress = false;  // define replies answer 27 and take no variable
    bool defineExtraTags = false;   // define replies carry one tag 27 or 28 more than they were asked for
};

struct Config {
    Identity identity;
    uint16_t port = 0;              // 0: the system picks
    int32_t udpPortIndex = -1;      // 0 to 3: also listen on UDP 127.0.0.1:1740 + index; -1: TCP only
    bool bigEndian = false;         // services in big-endian byte order
    uint32_t maxCommBuffer = 512000;// the largest message granted
    uint16_t window = 4;            // blocks in flight
    uint32_t rtoMs = 500;           // fixed retransmission time-out
    uint32_t keepAliveMs = 1000;    // idle time after which a keep-alive leaves
    uint32_t channelIdleMs = 60000; // silence after which the server forgets a channel
    bool echo = false;              // every whole request comes back as it is (road tests, benchmarks)

    // sessions and login
    uint32_t authType = 0;          // 0 none, 1 scrambled password, 2 RSA
    bool oldRuntime = false;        // the session service is missing (0xFF7F 0x0302)
    std::string user = "admin";
    std::string password = "secret";
    std::string scramblerKey;       // 32 characters for login type 1; empty: type 1 always fails
    uint16_t userMgmtResult = 0;    // 0 normal, 71 or 70 to play those login answers
    uint32_t rsaBits = 2048;        // size of the type-2 login key, made at the first type-2 login
    uint16_t firstType2Result = 0;  // result code in the first type-2 reply (0 or 10 accept)

    // variables
    uint32_t browsePageSize = 100;  // children per browse reply
    uint8_t leafRemainder = 0;      // leaf and member tags begin their content this far past a multiple of 4 (0 or 2)
    uint32_t maxReply = 4096;       // service reply payload that makes a read split its values
    uint32_t onlineFlags = 0x210;   // tag 19 of a define reply: lists can grow, consistency
    uint32_t defineTake = 0;        // variables taken per define request (0: all that come)
    bool wideLengths = false;       // reply tags use 4-byte length fields and more, to exercise readers
    uint32_t intVars = 0;           // N INT variables "Application.GVL.i0" .. "i<N-1>" in place of the fixed model
    uint32_t modelSymbols = 0;      // a generated mix of about N symbols once expanded (structures, arrays, scalars)
    // symbol-tree faults
    uint32_t failBrowse = 0;        // node browse k (1-based, counted from the last root browse) fails
    bool failBrowseHeader = false;  // ... with a reply of another service instead of no reply
    bool browseNoProgress = false;  // node browses answer 27 without children
    bool typeDescNoProgress = false;// type descriptions answer the same continuation again without members
    bool lieLeafLength = false;     // leaf and member tags announce a name longer than the tag

    // encrypted communication: PEM files of the TLS 1.2 server behind the
    // secure-channel frames (both empty: frames are not answered)
    std::string tlsCert;
    std::string tlsKey;

    Faults faults;
};

// Applies one "key=value" setting (names as in the README). False for an unknown key
// or a value that does not parse.
bool ApplySetting(Config& cfg, const std::string& key, const std::string& value);

// Reads a settings file of "key=value" lines ('#' starts a comment). False with
// the failing line in *error.
bool LoadSettingsFile(Config& cfg, const std::string& path, std::string* error);

} // namespace simctl

namespace simctl {

// Counters for assertions; every field only grows.
struct Stats {
    uint32_t connectionsAccepted = 0;
    uint32_t connectionsClosed = 0;
    uint32_t framesIn = 0;
    uint32_t framesOut = 0;
    uint32_t badFramesIn = 0;       // wrong tag or length: the connection was closed
    uint32_t packetsIn = 0;         // router packets for this node
    uint32_t packetsIgnored = 0;    // not parsed, not for this node, or a service it does not answer
    uint32_t nsRequests = 0;
    uint32_t nsReplies = 0;
    uint32_t openRequests = 0;
    uint32_t openResponses = 0;
    uint32_t closesIn = 0;
    uint32_t closesOut = 0;
    uint32_t blocksIn = 0;
    uint32_t duplicateBlocksIn = 0;
    uint32_t outOfOrderBlocksIn = 0;
    uint32_t blocksOut = 0;         // data blocks put on the wire, repeats included
    uint32_t retransmissions = 0;
    uint32_t acksIn = 0;
    uint32_t acksOut = 0;
    uint32_t keepAlivesIn = 0;
    uint32_t keepAlivesOut = 0;
    uint32_t requestsIn = 0;        // whole messages received with a good CRC-32
    uint32_t badRequestCrc = 0;
    uint32_t repliesDone = 0;       // replies whose last block was acknowledged
    uint32_t services = 0;          // services answered
    uint32_t logins = 0;            // successful logins
    uint32_t fileReads = 0;         // uploads asked for (8/5), so a test sees a cached file used
};

} // namespace simctl
