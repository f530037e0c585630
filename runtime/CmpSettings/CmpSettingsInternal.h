// Between the files of the settings component. Not for other components.
//
// Locks: the database lock (recursive) guards the set, every lookup and every
// change; a record's own lock is taken inside it while its text is replaced.
// SysFile is called with the database lock held; SysFile never holds a lock of
// its own while it calls back into the settings.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "os/SysSem/RtsStaticLock.h"
#include "os/SysSem/SysSemItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "runtime/CmpSettings/IniText.h"

namespace settg {

constexpr const char* kSection = "CmpSettings";
constexpr const char* kMaster = "Master.cfg";

struct Db {
    // Recursive because it is held across SysFile, whose checksum cache writes these settings on this thread.
    rts::RtsStaticLock lock{RTS_RANK_RUNTIME, "settings database"};
    bool exists = false; // prepared by the first call of any kind
    std::vector<SettingsFile*> files; // set order: main file first
    std::string mainName;
    bool hasMain = false;
    std::string eol = "\r\n";
    RTS_SIZE maxFileSize = SETTG_MAX_FILE_SIZE; // files read whole are refused above it
    std::set<std::string> rangeLogged; // "section\nkey" (lower case) of values logged as out of range
    // Lookup index of each record's current text, built at its first lookup.
    std::unordered_map<const SettingsFile*, std::unique_ptr<rts::ini::Index>> index;
    std::atomic<int> updates{0};
    RTS_HANDLE events[3] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
    // A process that never ran the exit hooks still returns the texts.
    ~Db()
    {
        for (auto* f : files) {
            if (f->hLock != RTS_INVALID_HANDLE)
                SysSemDelete(f->hLock);
            std::free(f->pszText);
            delete f;
        }
    }
};

// The one database of the process.
Db& D();

using Guard = rts::RtsLockGuard;

// ---- records and the set ----------------------------------------------------------

// Hands a value to the caller: a null buffer only measures (*piSize =
// length + 1); else at most *piSize - 1 characters, *piSize = those copied,
// ERR_BUFFER_TOO_SMALL when cut, otherwise `found`.
template <typename C>
RTS_RESULT CopyValue(const C* value, size_t n, C* pBuffer, RTS_I32* piSize, RTS_RESULT found)
{
    if (pBuffer == nullptr) {
        *piSize = (RTS_I32)n + 1;
        return found;
    }
    RTS_RESULT res = found;
    if (n > (size_t)*piSize - 1) {
        n = (size_t)*piSize - 1;
        res = ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pBuffer, value, n * sizeof(C));
    pBuffer[n] = 0;
    *piSize = (RTS_I32)n;
    return res;
}

void CopyName(char* dst, size_t size, const std::string& src);
bool Valid(const SettingsFile* f);
std::string_view TextOf(const SettingsFile* f);
void DropIndex(const SettingsFile* f);
// Lookup in the record's text through its index; without memory for one the
// plain scan gives the same answer.
bool LookupIn(const SettingsFile* f, std::string_view sec, std::string_view key, std::string_view* pValue,
              rts::ini::KeyPos* pKey = nullptr);
RTS_RESULT SetText(SettingsFile* f, const char* data, size_t len);
void CloseHandle(SettingsFile* f);
void FreeRecord(SettingsFile* f);
void Prepare();
bool NameOk(const char* s);
bool ValueOk(std::string_view v);
// The name a settings file is opened under: ".cfg" is added when the name
// holds neither ".ini" nor ".cfg" nor a '.' in its last component (a '.' in a
// folder name does not count as an extension).
std::string WithExtension(std::string name);
std::string FolderOf(const std::string& name);
RTS_RESULT LoadFile(SettingsFile* f);
RTS_RESULT SaveFile(SettingsFile* f);
void NoteLineEnd(const rts::ini::KeyPos& k);
bool FilterAllows(const SettingsFile* f, const char* sec);
// The file (in set order) whose section holds the key, and the value.
SettingsFile* FindValue(const char* sec, const char* key, std::string* pValue);
RTS_RESULT Reread();
// Looks a value up for a get function: ERR_OK found, ERR_FAILED missing, or
// the error of a failed re-read (never ERR_FAILED: loads fail with ERR_NOT_FOUND or ERR_NO_MEMORY).
RTS_RESULT GetRaw(const char* sec, const char* key, RTS_UI32 flags, std::string* pValue);
bool IsRereadError(RTS_RESULT r);
// Chooses the file that takes a write of sec/key.
RTS_RESULT ChooseFile(const char* sec, const char* key, SettingsFile** ppFile);
RTS_RESULT EditText(SettingsFile* f, std::string& t);
RTS_RESULT WriteRaw(const char* sec, const char* key, std::string_view value);
// Opens (or finds) a record of the set.
SettingsFile* OpenFile(const char* pszName, RTS_UI32 flags, RTS_RESULT* pResult);
// A file counts as write-protected when it cannot be opened for appending.
void TestWriteProtection(SettingsFile* f, RTS_I32 configured);
void CloseSet();
// Hexadecimal when the text holds "0x" (a 32-bit pattern), else signed
// decimal; text that is no number reads as 0. false: the number does not fit
// in 32 bits, which counts as malformed instead of wrapping.
bool ParseInt(const std::string& s, RTS_I32* pValue);
// Logs a value out of range once per section and key.
void NoteOutOfRange(const char* sec, const char* key, RTS_I32 iDefault);

// ---- the wide-text escape codec -----------------------------------------------------

// Wide text as the files hold it: every character as two escaped bytes (low
// byte first), or a printable one followed by "\\00".
std::string EscapeW(const RTS_WCHAR* w, size_t n);
std::u16string UnescapeW(std::string_view s);
// The value of a hexadecimal digit, or -1.
int HexDigit(char c);

} // namespace settg
