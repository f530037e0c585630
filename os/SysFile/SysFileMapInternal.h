// Between the files of the file-name mapping. Not for other components.
//
// Lock: one reader/writer lock guards the tables; it is never held while the
// settings are called (the settings call back into file access), so tables are
// built into a fresh record outside it and swapped in.
#pragma once

#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "os/SysFile/SysFileInternal.h"

namespace rts::sysfile {

constexpr size_t kMaxName = 254;     // characters of a converted name
constexpr size_t kMaxResolved = 264; // characters of a name after one placeholder step
constexpr int kMaxDepth = 8;         // placeholder steps; a self-reference fails instead of recursing
constexpr const char* kSection = "SysFile";
constexpr const char* kConfigFile = "KelvraControl.cfg";

struct Entry {
    std::string path;
    std::string pattern; // placeholder name in the placeholder table
    std::string vparent;
    RTS_UI8 flags = 0;
};

struct Tables {
    bool exist = false;
    std::list<Entry> file, iec, ph;
    std::string iecConfigured;
    bool prefixOn = false;
    std::vector<std::string> refs;
    bool blacklistExists = false;
    std::vector<std::string> blacklist;
    RTS_I32 forceFile = 0, forceIec = 0, forceOnline = 1, denyCfg = 1;
};

struct State {
    std::shared_mutex lock;
    Tables t;
    char prefixText[16] = "";
};

// The tables in use.
State& S();

using Shared = std::shared_lock<std::shared_mutex>;
using Unique = std::unique_lock<std::shared_mutex>;

// ---- text helpers ---------------------------------------------------------------

std::string Lower(std::string s);
std::string Convert(const char* name);
bool StartsWith(const std::string& s, const std::string& p);
// Absolute: a leading '/' (after white space) or a ':' anywhere.
bool IsAbsolute(const std::string& s);
bool IsRelWithDir(const std::string& s);
// The first component (a leading '/' skipped) when it is a placeholder "$x$".
bool PlaceholderComponent(const std::string& s, size_t* pBegin, size_t* pEnd);
bool PrefixNoCase(const std::string& s, const char* p, size_t maxCompare);
bool IsVisu(const std::string& s);
std::string BaseName(const std::string& s);
std::string Extension(const std::string& s);
// Any path component is "..".
bool ClimbsUp(const std::string& s);
bool PatternMatches(const std::string& pattern, const std::string& name);
void ParseEntryText(const std::string& text, Entry* e);
const Entry* DefaultEntry(const std::list<Entry>& t);
RTS_RESULT CopyOut(const std::string& s, char* buf, size_t size);

// ---- the mapping -----------------------------------------------------------------

// The base name of the settings file in use ("" when none).
std::string DatabaseBase();
// Maps one name through one table. On ERR_ACCESS_DENIED *out is not used.
RTS_RESULT MapCore(const Tables& t, bool iec, const std::string& dbBase, const char* name, std::string* out);
// The one mapping of a name for callers and checks alike: a mapped name
// longer than a name buffer holds is ERR_BUFFER_TOO_SMALL (*out keeps it).
RTS_RESULT MapName(const Tables& t, bool iec, const std::string& dbBase, const char* name, std::string* out);
// Whether a name is the settings or configuration file, one named by the
// tables, or a backup of one of them.
bool NamesProtectedFile(const Tables& t, const std::string& dbBase, const std::string& name);

// ---- building the tables ---------------------------------------------------------

bool DirectoryOpens(const std::string& mapped);

} // namespace rts::sysfile
