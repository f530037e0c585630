// The file services of the simulated controller (group 8) over an in-memory
// file tree: 2/4 download (information, blocks), 5/7 upload (information,
// blocks), 8/9 complete and abort, 12 directory listing with continuation
// (tag 0x0C), 14 delete file, 15 rename file, 16 create, 17 delete and 18
// rename directory. A download is stored only when its size and CRC-32 match
// what its information announced.
//
// Names are kept as the client sends them; '/' separates directories and ""
// is the root. A file's directory need not exist; a completed download makes
// the missing directories of its name. A listing shows the directories, then
// the files, whose parent is the base directory, each in name order.
//
// Thread rules: one thread at a time (the services' caller serialises).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SimBTag.h"

namespace simctl {

// What the file services do and which faults they play. Plain values.
struct FileSwitches {
    uint32_t uploadBlock = 4096;    // bytes per upload block (8/7 reply)
    uint32_t listPage = 8;          // entries per listing reply (8/12)
    std::set<uint16_t> refused;     // services answered with 0xFF7F 770 only
    std::map<uint16_t, uint16_t> inject; // service -> result code sent in place of the real one
    bool shortTags = false;         // tags of several fields come cut: upload information 0x02
                                    // to 4 bytes, listing entries' 0x0F to 8
    // upload faults
    bool uploadPastSize = false;    // the information announces one byte fewer than is sent
    bool uploadEmptyBlock = false;  // block replies carry result 0 and no data
    bool uploadNoLastTag = false;   // every block, the last included, comes in tag 0x05
    bool uploadLieLength = false;   // the block length in tag 0x06 is 8 more than the data
    uint32_t uploadFailBlock = 0;   // block request k (1-based, per transfer) gets no reply
    // listing faults
    bool listRepeat = false;        // every reply says 27 with the same continuation
    uint32_t listFailAt = 0;        // listing request k (1-based, per listing) gets no reply
    bool listNameAfterInfo = false; // the first entry's 0x0F comes before its 0x0E
    // download faults
    uint32_t downloadFailBlock = 0; // block k (1-based, per transfer) gets no reply
    // hostile listings: directory -> entry names listed as files of it as they
    // stand ("/", "\\" and ".." included); a file added under the directory, "/"
    // and the raw name is served for each
    std::map<std::string, std::vector<std::string>> rawEntries;
};

struct FileNode {
    Bytes data;
    uint32_t extra = 0; // sent in tag 0x11
};

class FileServices {
public:
    FileSwitches switches;

    // nullopt: the request gets no reply at all.
    std::optional<std::vector<OutTag>> Handle(uint16_t service, const Bytes& content, const Order& o);

    // ---- the tree, for tests ------------------------------------------------------------
    void AddFile(const std::string& name, Bytes data, uint32_t extra = 0) { files_[name] = FileNode{std::move(data), extra}; }
    void AddDirectory(const std::string& name, uint32_t extra = 0) { dirs_[name] = extra; }
    const FileNode* File(const std::string& name) const
    {
        auto it = files_.find(name);
        return it == files_.end() ? nullptr : &it->second;
    }
    bool HasDirectory(const std::string& name) const { return dirs_.count(name) != 0; }
    // Every file's name, in name order.
    std::vector<std::string> FileNames() const
    {
        std::vector<std::string> names;
        for (const auto& f : files_)
            names.push_back(f.first);
        return names;
    }
    // Every file and directory at or below the directory gone (an origin reset).
    void RemoveTree(const std::string& dir);
    // The CRC-32 the last download information announced.
    uint32_t LastAnnouncedCrc() const { return lastCrc_; }
    // Transfers opened and not yet completed or aborted.
    size_t OpenTransfers() const { return transfers_.size(); }
    // Completions (8/8) and aborts (8/9) received, and block requests (8/7).
    uint32_t Completions() const { return completions_; }
    uint32_t Aborts() const { return aborts_; }
    uint32_t UploadBlockRequests() const { return uploadBlocks_; }
    // Listing requests that carried a continuation (tag 0x0C).
    uint32_t Continuations() const { return continuations_; }

private:
    using Tags = std::vector<OutTag>;
    struct Transfer {
        bool download = false;
        std::string name;
        uint32_t size = 0;  // announced
        uint32_t crc = 0;   // download: announced
        Bytes data;         // download: received; upload: the file's bytes
        size_t pos = 0;     // upload: bytes sent
        uint32_t blocks = 0;
    };
    struct Listing {
        std::vector<std::pair<std::string, bool>> entries; // name below the base, directory
        std::vector<uint32_t> extras;
        std::vector<uint32_t> sizes;
        size_t next = 0;
        uint32_t requests = 0;
    };

    Tags DownloadInfo(const Bytes& c, const Order& o);
    std::optional<Tags> DownloadBlock(const Bytes& c, const Order& o);
    Tags UploadInfo(const Bytes& c, const Order& o);
    std::optional<Tags> UploadBlock(const Bytes& c, const Order& o);
    Tags Finish(const Bytes& c, const Order& o, bool complete);
    std::optional<Tags> List(const Bytes& c, const Order& o);
    Tags Single(uint16_t service, const Bytes& c, const Order& o);

    uint16_t Code(uint16_t service, uint16_t real) const;
    OutTag U16(uint32_t id, uint16_t v, const Order& o) const;
    OutTag U32(uint32_t id, uint32_t v, const Order& o) const;
    Transfer* FindTransfer(const Bytes& c, uint32_t tag, const Order& o);

    std::map<std::string, FileNode> files_;
    std::map<std::string, uint32_t> dirs_;
    std::map<uint32_t, Transfer> transfers_;
    std::map<uint32_t, Listing> listings_;
    uint16_t service_ = 0; // the service being answered
    uint32_t nextHandle_ = 0x100;
    uint32_t nextListing_ = 0x5000;
    uint32_t lastCrc_ = 0;
    uint32_t completions_ = 0;
    uint32_t aborts_ = 0;
    uint32_t uploadBlocks_ = 0;
    uint32_t continuations_ = 0;
};

} // namespace simctl
