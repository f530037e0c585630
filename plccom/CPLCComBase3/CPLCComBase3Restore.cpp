// The application restore of CPLCComBase3 and the reading of a backup
// directory's "meta.info": everything the file names is read and checked,
// and every host file it lists is found below the backup directory, before
// the origin reset clears the device.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/CPLCComBase3/CPLCComBase3MetaInfo.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace plccom3backup {

namespace {

// Both section markers and the end marker are compared with whole lines, so a marker with extra
// text or blanks around it is taken as an ordinary line.
constexpr const char* kAppsSection = "[Registered Applications]";
constexpr const char* kFilesSection = "[File System]";
constexpr const char* kFilesEnd = "{COMMENT}";

// A string shorter than the prefix compares unequal, so no length check is needed first.
bool StartsWith(const std::string& s, const char* pszPrefix)
{
    return s.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

// The text after the last "|", or the whole line.
std::string AfterBar(const std::string& line)
{
    // The last bar counts: "a|b|c" gives "c", and a line ending in a bar gives an empty string,
    // which for a file line then fails the prefix test in SafePlcPath.
    const size_t bar = line.rfind('|');
    return bar == std::string::npos ? line : line.substr(bar + 1);
}

// A controller path the backup writes: "$PlcLogic$/" and plain components.
bool SafePlcPath(const std::string& path)
{
    // The slash belongs to the prefix, so a longer first component that merely begins with the
    // same text does not match.
    const std::string prefix = std::string(kPlcLogic) + "/";
    if (!StartsWith(path, prefix.c_str()) || path.find('\\') != std::string::npos)
        return false;
    size_t from = prefix.size();
    // The "<=" lets a path that ends in "/" yield one last empty component, which is checked like
    // the others. For "$PlcLogic$/a/b" the components start at 11 and 13, then from becomes 15,
    // past the size of 14, and the loop ends.
    while (from <= path.size()) {
        size_t to = path.find('/', from);
        // Without this, to + 1 would wrap from npos to 0 and the loop would start again at the
        // front of the path.
        if (to == std::string::npos)
            to = path.size();
        const std::string part = path.substr(from, to - from);
        if (part == "." || !SafeEntryName(part.c_str()))
            return false;
        from = to + 1;
    }
    return true;
}

} // namespace

// Returns the offset of the next line, 0 at the end of the text, or -1 for a line that does not
// fit. With "ab\r\ncd" (6 bytes) the calls return 4, then 6, then 0. A line that was read always
// gives a value above ulOffset, so 0 cannot be mistaken for one.
RTS_I32 ReadMetaInfoLine(const char* pText, RTS_UI32 ulOffset, RTS_UI32 ulLength, char* pszLine, RTS_UI32 ulSize)
{
    if (pText == nullptr || pszLine == nullptr || ulSize == 0 || ulOffset >= ulLength)
        return 0;
    const void* lf = std::memchr(pText + ulOffset, '\n', ulLength - ulOffset);
    const RTS_UI32 end = lf != nullptr ? (RTS_UI32)(static_cast<const char*>(lf) - pText) : ulLength;
    RTS_UI32 n = end - ulOffset;
    // At most one carriage return is dropped, also on a last line that has no line feed.
    if (n > 0 && pText[ulOffset + n - 1] == '\r')
        --n;
    // One byte is kept for the terminator, so a line of ulSize - 1 characters still fits. On -1
    // the buffer is left untouched.
    if (n > ulSize - 1)
        return -1;
    std::memcpy(pszLine, pText + ulOffset, n);
    pszLine[n] = '\0';
    // an offset past the last line ends the next read
    return (RTS_I32)(lf != nullptr ? end + 1 : ulLength);
}

// Works through the text line by line as a state machine that only moves forward: header,
// applications, files, done. The applications section may be absent. On failure, refused holds the
// offending text where there is one, and the caller reports it.
RTS_I32 ParseMetaInfo(const char* pText, RTS_UI32 ulLength, MetaInfo* pInfo)
{
    *pInfo = MetaInfo{};
    if (pText == nullptr || ulLength > kMetaInfoMax)
        return PLCCOM_FILE_NOT_FOUND;
    RTS_UI32 offset = 0;
    // A UTF-8 byte order mark is skipped, as otherwise the first line would not match "VERSION=".
    if (ulLength >= 3 && std::memcmp(pText, "\xEF\xBB\xBF", 3) == 0)
        offset = 3;
    enum { kHeader, kApps, kFiles, kDone } part = kHeader;
    bool first = true;
    char buf[kMetaLineSize];
    for (;;) {
        const RTS_I32 next = ReadMetaInfoLine(pText, offset, ulLength, buf, sizeof(buf));
        if (next == 0)
            break;
        if (next < 0) {
            // No complete line is available here, so up to 40 bytes from its start are kept for
            // the report.
            pInfo->refused.assign(pText + offset, ulLength - offset < 40 ? ulLength - offset : 40);
            return PLCCOM_FILE_NOT_FOUND;
        }
        offset = (RTS_UI32)next;
        // The string is built up to the first null byte, so anything behind one inside a line is
        // ignored.
        const std::string line(buf);
        // Any first line uses this up, even an empty one, so a version is accepted on the very
        // first line only.
        const bool wasFirst = first;
        first = false;
        // Lines after the end marker are still read, so one that is too long fails the file even
        // there.
        if (part == kDone || line.empty())
            continue;
        if (line == kAppsSection && part == kHeader) {
            part = kApps;
            // Set by the marker alone: a section without names makes BootNames return an empty
            // list instead of deriving names from the files.
            pInfo->bApps = true;
            continue;
        }
        if (line == kFilesSection && part != kFiles) {
            part = kFiles;
            continue;
        }
        if (part == kHeader) {
            int major = 0, minor = 0;
            if (wasFirst && StartsWith(line, "VERSION=")) {
                // Both numbers must be present: "VERSION=2" leaves bVersion false and parsing goes
                // on. "VERSION=2.9" passes and "VERSION=3.0" ends with -546, as only the major
                // number is limited.
                if (std::sscanf(line.c_str() + 8, "%d.%d", &major, &minor) == 2) {
                    pInfo->bVersion = true;
                    pInfo->major = major;
                    pInfo->minor = minor;
                    if (major > 2) {
                        pInfo->refused = line;
                        return -546;
                    }
                }
            } else if (StartsWith(line, "DEVICE_TYPE=") && !pInfo->bDeviceType) {
                // The first occurrence of a header field wins, and later ones are ignored like
                // unknown header lines.
                pInfo->bDeviceType = true;
                pInfo->deviceType = line.substr(12);
            } else if (StartsWith(line, "DEVICE_ID=") && !pInfo->bDeviceId) {
                pInfo->bDeviceId = true;
                pInfo->deviceId = line.substr(10);
            } else if (StartsWith(line, "DEVICE_VERSION=") && pInfo->deviceVersion.empty()) {
                // There is no flag for this field, so after an empty value a later line can still
                // fill it.
                pInfo->deviceVersion = line.substr(15);
            } else if (StartsWith(line, "BACKUP_MODE=") && !pInfo->bBackupMode) {
                pInfo->bBackupMode = true;
                pInfo->backupMode = line.substr(12);
            }
            continue;
        }
        if (part == kApps) {
            const std::string name = AfterBar(line);
            // A single name that fails either check refuses the whole file, so no partial list of
            // applications is restored.
            if (!SafeAppName(name.c_str()) || !SafeEntryName(name.c_str())) {
                pInfo->refused = line;
                return PLCCOM_FILE_NOT_FOUND;
            }
            pInfo->apps.push_back(name);
            continue;
        }
        if (line == kFilesEnd) {
            part = kDone;
            continue;
        }
        const std::string path = AfterBar(line);
        if (!SafePlcPath(path)) {
            pInfo->refused = line;
            // The same code as for a listed file that cannot be found on the host, unlike the
            // other syntax errors.
            return kCopyFailed;
        }
        pInfo->files.push_back(path);
    }
    return PLCCOM_OK;
}

// The numbers are compared as decimal text, so 4096 matches "4096" but not "04096" or "4096 ".
// Device type and id are tested before the backup mode, so a file wrong in both respects reports
// the target error.
RTS_I32 CheckMetaInfoHeader(const MetaInfo& info, RTS_I32 lTargetType, RTS_I32 lTargetId)
{
    if (!info.bDeviceType || !info.bDeviceId || info.deviceType != std::to_string((long)lTargetType) ||
        info.deviceId != std::to_string((long)lTargetId))
        return PLCCOM_TARGET_CHECK_FAILED;
    if (!info.bBackupMode || info.backupMode != "SIMPLE")
        return -536;
    return PLCCOM_OK;
}

} // namespace plccom3backup

using namespace plccom3backup;

namespace {

constexpr RTS_I32 kNoneLoaded = -536;
constexpr RTS_I32 kLoadedDiffer = -541;
constexpr RTS_I32 kStartFailed = -542;
constexpr RTS_UI32 kOriginResetApps = 0x1;
constexpr RTS_I32 kStateStopped = 1;

// meta.info of the resolved directory, read whole: -401 when missing, empty,
// not a regular file, larger than the cap or unreadable; -518 without memory.
RTS_I32 ReadMetaInfoFile(const std::string& path, std::string* pText)
{
    // only a regular file opens
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysFileOpen_(path.c_str(), AM_READ, &r);
    if (h == RTS_INVALID_HANDLE)
        return PLCCOM_FILE_NOT_FOUND;
    const RTS_SIZE size = SysFileGetSizeByHandle(h, &r);
    // The size is limited before memory is taken, and a zero size is refused, so the read below
    // has at least one byte to point at.
    RTS_I32 result = r == ERR_OK && size > 0 && size <= kMetaInfoMax ? PLCCOM_OK : PLCCOM_FILE_NOT_FOUND;
    if (result == PLCCOM_OK) {
        // The exception is turned into a code here so that the handle is still closed below.
        try {
            pText->resize((size_t)size);
        } catch (...) {
            result = PLCCOM_NO_MEMORY;
        }
    }
    // A short read counts as a failure, so the parser never sees a partly filled text.
    if (result == PLCCOM_OK &&
        SysFileRead(h, reinterpret_cast<unsigned char*>(&(*pText)[0]), pText->size(), &r) != pText->size())
        result = PLCCOM_FILE_NOT_FOUND;
    SysFileClose_(h);
    return result;
}

// The names a restore registers: the section's, or one per ".app" file.
std::vector<std::string> BootNames(const MetaInfo& meta)
{
    if (meta.bApps)
        return meta.apps;
    std::vector<std::string> names;
    for (const std::string& f : meta.files) {
        const std::string leaf = f.substr(f.rfind('/') + 1);
        // The length test keeps a file called just ".app" from giving an empty name.
        // "$PlcLogic$/App/App.app" gives "App"; the comparison is case-sensitive.
        if (leaf.size() > 4 && leaf.compare(leaf.size() - 4, 4, ".app") == 0)
            names.push_back(leaf.substr(0, leaf.size() - 4));
    }
    return names;
}

} // namespace

// Two results run side by side: online for the connection and lResult for the restore itself. Each
// stage runs only while both are PLCCOM_OK, so the first failure skips the stages after it and
// falls through to the common end.
RTS_I32 CPLCComBase3::ApplicationsRestore(const char* pszDir, RTS_I32 bStart, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->ApplicationsRestore(): pszRestoreFilePath=%p, bStartBootprojects=%d",
        (const void*)pszDir, (int)bStart);
    RTS_I32 online = PLCCOM_OK, lResult = PLCCOM_OK;
    std::string failedOn;
    char resolved[kHostPathMax + 1] = "";
    std::vector<std::string> apps;
    PlcDeviceInfo* info = nullptr;
    online = ListForBackup(*this, pszDir, resolved, sizeof(resolved), &info, &apps, &lResult);
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        RTS_I32 status = PLCCOM_OK;
        const RTS_I32 stopped = CountStopped(*this, "ApplicationsRestore", apps, &status);
        // The query's own error comes first, as the count says nothing when it failed. With three
        // applications and two stopped, the result is kAppsNotStopped.
        if (status != PLCCOM_OK)
            lResult = status;
        else if (stopped != (RTS_I32)apps.size())
            lResult = kAppsNotStopped;
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        RTS_UI32 mode = 0;
        RTS_I32 r = GetDeviceOpMode(&mode);
        if (r == PLCCOM_NOT_SUPPORTED) {
            mode = 1; // a controller without operating modes, as the origin reset reads it
            r = PLCCOM_OK;
        }
        if (r != PLCCOM_OK)
            lResult = r;
        else if (mode != 1)
            lResult = PLCCOM_NEEDS_MODE_1;
    }
    // Everything the file names is read and checked before the device is touched.
    MetaInfo meta;
    // Runs parallel to meta.files: hosts[i] is the host file for meta.files[i], which the download
    // loop relies on.
    std::vector<std::string> hosts;
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        const std::string metaPath = std::string(resolved) + "/meta.info";
        std::string text;
        lResult = ReadMetaInfoFile(metaPath, &text);
        if (lResult != PLCCOM_OK)
            failedOn = metaPath;
        else if ((lResult = ParseMetaInfo(text.data(), (RTS_UI32)text.size(), &meta)) != PLCCOM_OK)
            failedOn = meta.refused;
        else
            lResult = CheckMetaInfoHeader(meta, (RTS_I32)info->ulTargetType, (RTS_I32)info->ulTargetId);
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        const std::string realRoot = RealPath(resolved);
        for (const std::string& f : meta.files) {
            const std::string host = HostPathOf(resolved, f);
            // Preset to a failure and then set by SysFileGetSize_, whose size is dropped: the call
            // serves only as a test. An empty host path ends the condition before that call.
            RTS_RESULT r = ERR_FAILED;
            // a regular file (only such a file opens), which, links resolved,
            // lies below the backup directory
            if (host.empty() || (SysFileGetSize_(host.c_str(), &r), r != ERR_OK) || !StaysUnder(realRoot, host)) {
                lResult = kCopyFailed;
                failedOn = f;
                break;
            }
            hosts.push_back(host);
        }
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        RTS_UI32 bits = 0;
        RTS_I32 lr = PLCCOM_OK;
        const RTS_I32 o = ResetOriginDevice(kOriginResetApps, &bits, &lr);
        // Either kind of failure is reported as PLCCOM_SERVICE_REFUSED, while online keeps the
        // call's own return value.
        if (o != PLCCOM_OK || lr != PLCCOM_OK) {
            online = o;
            lResult = PLCCOM_SERVICE_REFUSED;
        }
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        // A failed download does not stop the others: the device is already
        // cleared, so as much as can be restored is; the restore fails after them.
        RTS_I32 downloaded = 0;
        for (size_t i = 0; i < meta.files.size(); ++i) {
            // Preset to a failure, so a download that never sets it is not counted; this value
            // alone decides.
            RTS_I32 lr = PLCCOM_FAILED;
            DownloadFile(hosts[i].c_str(), meta.files[i].c_str(), &lr, 0);
            if (lr == PLCCOM_OK)
                ++downloaded;
            else if (failedOn.empty())
                failedOn = meta.files[i];
        }
        Log(LOG_INFO, 0, "CPLCComBase3: ApplicationsRestore(): Downloaded files: %d / %d", (int)downloaded,
            (int)meta.files.size());
        // With 4 of 5 files copied, the restore fails here and nothing is registered or reloaded.
        if (downloaded != (RTS_I32)meta.files.size())
            lResult = kCopyFailed;
    }
    // Also serves below as the expected set of loaded applications.
    const std::vector<std::string> boot = BootNames(meta);
    for (size_t i = 0; online == PLCCOM_OK && lResult == PLCCOM_OK && i < boot.size(); ++i) {
        online = BootAppRegister(boot[i].c_str(), &lResult);
        if (online != PLCCOM_OK || lResult != PLCCOM_OK)
            failedOn = boot[i];
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        RTS_I32 lr = PLCCOM_OK;
        const RTS_I32 o = ReloadBootproject(&lr);
        if (o != PLCCOM_OK || lr != PLCCOM_OK) {
            online = o;
            lResult = kLoadedDiffer;
        }
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        char** ppszNames = nullptr;
        RTS_UI32 count = 0;
        RTS_I32 list = EmptyListIsNone(GetApplicationList(&ppszNames, &count), &count);
        std::set<std::string> loaded;
        for (RTS_UI32 i = 0; list == PLCCOM_OK && i < count; ++i)
            if (ppszNames[i] != nullptr)
                loaded.insert(ppszNames[i]);
        // An empty list gives kNoneLoaded before the counts are compared, so also when no names
        // were registered.
        if (list != PLCCOM_OK)
            online = list;
        else if (count == 0)
            lResult = kNoneLoaded;
        else if (count != boot.size())
            lResult = kLoadedDiffer;
        else if (meta.bApps) {
            // Each registered application must be listed and stopped; the
            // controller may list them in any order.
            RTS_I32 verified = 0, status = PLCCOM_OK;
            // Runs only for names from the applications section; names derived from ".app" files
            // are checked by count alone.
            for (const std::string& a : boot) {
                RTS_I32 state = 0;
                // A name that is not listed leaves verified short: with three names and one
                // missing, 2 < 3 gives kLoadedDiffer.
                if (loaded.count(a) == 0)
                    continue;
                status = GetApplicationStatus(&state, a.c_str());
                if (status != PLCCOM_OK) {
                    failedOn = a;
                    break;
                }
                verified += state == kStateStopped ? 1 : 0;
            }
            Log(LOG_INFO, 0, "CPLCComBase3: ApplicationsRestore(): Verified loaded apps: %d / %d", (int)verified,
                (int)boot.size());
            if (status != PLCCOM_OK)
                lResult = status;
            else if (verified < (RTS_I32)boot.size())
                lResult = kLoadedDiffer;
        }
    }
    // Reached only after the loaded applications have matched, and before any start.
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        RTS_I32 lr = PLCCOM_OK;
        const RTS_I32 o = RetainRestore(nullptr, 0, nullptr, &lr);
        if (o != PLCCOM_OK || lr != PLCCOM_OK) {
            online = o;
            lResult = kRetainFailed;
        }
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK && bStart) {
        if (SetApplicationStatus(0, nullptr) != PLCCOM_OK)
            lResult = kStartFailed;
    }
    // The caller may pass null; both results still go into the logged outcome, from which the
    // return value comes.
    if (plResult != nullptr)
        *plResult = lResult;
    return LogBackupOutcome(*this, "ApplicationsRestore", online, lResult, failedOn);
}
