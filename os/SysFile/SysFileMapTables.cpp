// Building the file-name mapping tables from the settings.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/CmpStd/CmpNoCase.h"
#include "os/SysDir/SysDirItf.h"
#include "os/SysFile/SysFileInternal.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "os/SysFile/SysFileMapInternal.h"

namespace rts::sysfile {
namespace {

// Reads the path settings into a fresh Tables record and swaps it into the shared state, so a
// reader holding the lock sees either the old tables or the new ones, not a mix. BuildTables
// drives this: Build fills the record through ReadString, ReadInt and ForEachNumbered with no lock
// held, and the exclusive lock then covers just the swap and the prefix text. ReleaseTables puts
// the defaults back under the same lock. DirectoryOpens stands apart and touches no table.
bool ReadString(const char* sec, const char* key, std::string* out, RTS_I32 size = 256)
{
    std::string buf((size_t)size, '\0');
    RTS_I32 n = size;
    RTS_RESULT r = SettgGetStringValue(sec, key, buf.data(), &n, nullptr, 0);
    if (r != ERR_OK && r != ERR_BUFFER_TOO_SMALL)
        return false;
    out->assign(buf.data(), (size_t)n);
    return true;
}

RTS_I32 ReadInt(const char* sec, const char* key, RTS_I32 def)
{
    // Starting from def keeps the default in force if the call fails without writing v, since its
    // result is not looked at.
    RTS_I32 v = def;
    SettgGetIntValue(sec, key, &v, def, 0);
    return v;
}

// Keys stem, stem.1, stem.2 ...: a missing stem does not end the walk.
template <typename F>
void ForEachNumbered(const char* sec, const std::string& stem, F f, bool numberedFirst = false)
{
    for (int n = 0;; ++n) {
        std::string key = n == 0 && !numberedFirst ? stem : stem + "." + std::to_string(n);
        std::string val;
        if (!ReadString(sec, key.c_str(), &val)) {
            // From 1 on the first gap ends the walk: with stem.1 and stem.3 set but no stem.2,
            // stem.3 is not read.
            if (n == 0)
                continue;
            break;
        }
        f(key, val);
    }
}

struct Builtin {
    const char* name;
    const char* pathOff;
    const char* pathOn;
    bool vparentOn;
    RTS_UI8 extra;
};

// A row applies when no configured entry has its name. prefixOn picks the path: $visu$ maps to
// visu/ without the prefix and to $PlcLogic$/visu/ with it.
constexpr Builtin kBuiltins[] = {
    {"$PlcLogic$", "PlcLogic/", "PlcLogic/", false, 0},
    {"$visu$", "visu/", "$PlcLogic$/visu/", true, 0},
    {"$trend$", "", "$PlcLogic$/trend/", true, 0},
    {"$alarms$", "", "$PlcLogic$/alarms/", true, 0},
    {"$ac_persistence$", "", "$PlcLogic$/ac_persistence/", true, 0},
    {"$TBF$", "TBF/", "TBF/", false, SYSFILE_PH_CREATEONWRITE},
    {"$_cnc$", "_cnc/", "$PlcLogic$/_cnc/", true, 0},
    {"$logfiles$", "", "", false, 0},
    {"$projectarchive$", "$PlcLogic$/", "$PlcLogic$/", false, 0},
};

// Holds the same names as the rows with vparentOn set. This test serves configured entries and the
// rows serve built-in ones, so change both together.
bool GetsPlcLogicParent(const std::string& name)
{
    return name == "$visu$" || name == "$trend$" || name == "$alarms$" || name == "$ac_persistence$" ||
           name == "$_cnc$";
}

RTS_RESULT Build(Tables* t)
{
    t->exist = true;
    ForEachNumbered(kSection, "FilePath", [&](const std::string&, const std::string& v) {
        Entry e;
        ParseEntryText(v, &e);
        t->file.push_back(e);
    });
    bool iecDefault = false;
    ForEachNumbered(kSection, "IecFilePath", [&](const std::string&, const std::string& v) {
        Entry e;
        ParseEntryText(v, &e);
        if (e.pattern.empty()) {
            t->iecConfigured = e.path;
            iecDefault = true;
        }
        t->iec.push_back(e);
    });
    // Must be read before the default IEC entry and the placeholders, which depend on it. A
    // missing key gives -1 and leaves the prefix off.
    t->prefixOn = ReadInt(kSection, "PlcLogicPrefix", -1) > 0;
    // Guarantees the IEC table an entry without a pattern; with the prefix off its path stays
    // empty.
    if (!iecDefault) {
        Entry e;
        if (t->prefixOn) {
            e.path = "$PlcLogic$/";
            t->iecConfigured = e.path;
        }
        t->iec.push_back(e);
    }
    // Default for each entry's own .View key, so one entry can still opt out with 0.
    RTS_I32 allView = ReadInt(kSection, "PlaceholderFilePath.All.View", 0);
    ForEachNumbered(kSection, "PlaceholderFilePath", [&](const std::string& key, const std::string& v) {
        Entry e;
        ParseEntryText(v, &e);
        if (ReadInt(kSection, (key + ".View").c_str(), allView) != 0)
            e.flags |= SYSFILE_PH_VIEW;
        if (ReadInt(kSection, (key + ".Volatile").c_str(), 0) != 0)
            e.flags |= SYSFILE_PH_VOLATILE;
        if (ReadInt(kSection, (key + ".CreateOnWrite").c_str(), 0) != 0)
            e.flags |= SYSFILE_PH_CREATEONWRITE;
        if (ReadInt(kSection, (key + ".Temporary").c_str(), 0) != 0)
            e.flags |= SYSFILE_PH_TEMPORARY;
        std::string vp;
        // Name, parent and one more character must stay below 100, or the parent is ignored:
        // $visu$ (6) with a parent of 92 gives 99 and passes, 93 does not.
        if (ReadString(kSection, (key + ".VParent").c_str(), &vp, 100) && !vp.empty() &&
            e.pattern.size() + 1 + vp.size() < 100) {
            e.vparent = vp;
            e.flags |= SYSFILE_PH_VPARENT;
        }
        // A configured parent wins; the implied one is set only while vparent is still empty.
        if (t->prefixOn && GetsPlcLogicParent(e.pattern) && e.vparent.empty()) {
            e.vparent = "$PlcLogic$";
            e.flags |= SYSFILE_PH_VPARENT;
        }
        t->ph.push_back(e);
    });
    // Runs after the configured placeholders, so an entry with exactly the same name replaces the
    // built-in row.
    for (const auto& b : kBuiltins) {
        bool configured = false;
        for (const auto& e : t->ph)
            if (e.pattern == b.name)
                configured = true;
        if (configured)
            continue;
        Entry e;
        e.pattern = b.name;
        e.path = t->prefixOn ? b.pathOn : b.pathOff;
        e.flags = (RTS_UI8)((allView != 0 ? SYSFILE_PH_VIEW : 0) | b.extra);
        if (t->prefixOn && b.vparentOn) {
            e.vparent = "$PlcLogic$";
            e.flags |= SYSFILE_PH_VPARENT;
        }
        t->ph.push_back(e);
    }
    Entry iecPh;
    iecPh.pattern = "$IecFilePath$";
    iecPh.path = t->iecConfigured;
    if (ReadInt(kSection, "IecFilePath.View", allView) != 0)
        iecPh.flags |= SYSFILE_PH_VIEW;
    t->ph.push_back(iecPh);
    ForEachNumbered("CmpSettings", "FileReference", [&](const std::string&, const std::string& v) {
        // Without a comma, find gives npos and substr keeps the whole text.
        std::string r = v.substr(0, v.find(','));
        for (auto& c : r)
            if (c == '\\')
                c = '/';
        t->refs.push_back(r);
    }, true);
    t->forceFile = ReadInt(kSection, "ForceFilePath", 0);
    t->forceIec = ReadInt(kSection, "ForceIecFilePath", 0);
    t->forceOnline = ReadInt(kSection, "ForceOnlineFilePath", 1);
    t->denyCfg = ReadInt(kSection, "DenyOnlineAccessCfgFile", 1);
    t->blacklistExists = true;
    return ERR_OK;
}

} // namespace

bool DirectoryOpens(const std::string& mapped)
{
    RTS_RESULT r;
    char name[8];
    SysDirInfo info;
    RTS_HANDLE h = SysDirOpen_(mapped.c_str(), name, sizeof(name), &info, &r);
    // A failed open that reports no more entries still counts as opened, as for an empty
    // directory.
    if (h == RTS_INVALID_HANDLE)
        return r == ERR_NO_MORE_ENTRIES;
    SysDirClose_(h);
    return true;
}

RTS_RESULT BuildTables()
{
    auto* t = new Tables;
    RTS_RESULT r = Build(t);
    {
        Unique g(S().lock);
        // After the swap *t holds the previous tables, so the delete below frees them once the
        // lock is released.
        std::swap(S().t, *t);
        // Changed under the same lock so that text and tables agree; the 10 characters and
        // terminator fit the 16-byte buffer.
        std::strcpy(S().prefixText, S().t.prefixOn ? "$PlcLogic$" : "");
    }
    delete t;
    return r;
}

void ReleaseTables()
{
    Unique g(S().lock);
    // Clears exist and the lists, but forceOnline and denyCfg go back to 1, not 0.
    S().t = Tables{};
    S().prefixText[0] = 0;
}

} // namespace rts::sysfile
