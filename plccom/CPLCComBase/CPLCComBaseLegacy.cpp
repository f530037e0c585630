/*
 * Carries out PLC services over CPLCComBase::SendService: status and reset, project information,
 * file transfer, directory listing, retain commands, device versions and a target check. A method
 * builds a Request, passes it to Exchange and tests the Reply's length before it reads fields at
 * fixed offsets. Services with their own opcode are answered with a leading result word, except
 * the target check; text commands share opcode 0x92 and are judged by the words of the answer.
 * Where a method takes plResult, the return value mainly tells whether the exchange worked and
 * *plResult how the operation ended, so callers need both. GetPrjInfo and ReadV2DevInfo also store
 * what they read in the object.
 */
#include "plccom/CPLCComBase/CPLCComBaseLegacy.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os/SysCrypto/SysCryptoItf.h"
#include "os/SysFile/SysFileItf.h"
#include "plccom/CPLCComBase/CPLCComBase.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace {

constexpr RTS_UI8 kCommand = 0x92;
constexpr RTS_UI32 kCommandText = 7; // the answer text of a command reply begins at this byte

// Lets callers pass null when they do not want the detailed result.
void SetResult(RTS_I32* plResult, RTS_I32 result)
{
    if (plResult != nullptr)
        *plResult = result;
}

// One request, its fields in the target's byte order.
class Request {
  public:
    explicit Request(const CPLCComBase& t) : t_(&t) {}
    Request& U8(RTS_UI8 v)
    {
        b_.push_back(v);
        return *this;
    }
    // The by-value parameter is swapped in place and its own bytes are appended; Raw copies them
    // before the parameter goes away.
    Request& U16(RTS_UI16 v) { return Raw(&(v = t_->Swap16(v)), 2); }
    Request& U32(RTS_UI32 v) { return Raw(&(v = t_->Swap32(v)), 4); }
    Request& Raw(const void* p, RTS_SIZE n)
    {
        const auto* s = static_cast<const RTS_UI8*>(p);
        b_.insert(b_.end(), s, s + n);
        return *this;
    }
    // The text and its terminator, padded with zero bytes to nField.
    Request& Text(const char* psz, RTS_SIZE nField = 0)
    {
        // With "abc" and nField 6, n is 4 and two zero bytes follow. An nField smaller than n does
        // not cut the text; it is still written whole.
        RTS_SIZE n = std::strlen(psz) + 1;
        Raw(psz, n);
        b_.resize(b_.size() + (nField > n ? nField - n : 0), 0);
        return *this;
    }
    const std::vector<RTS_UI8>& Bytes() const { return b_; }

  private:
    // A pointer rather than a reference keeps Request assignable, which the block loop in
    // UploadFile relies on. The target object must outlive the request.
    const CPLCComBase* t_;
    std::vector<RTS_UI8> b_;
};

// One reply, freed on every path.
struct Reply {
    // Owned by this struct and released with PlcMemFree, so pointers into it die with the Reply or
    // at the next Exchange that uses it.
    RTS_UI8* p = nullptr;
    RTS_UI32 n = 0;
    Reply() = default;
    // A copy would free the same buffer a second time.
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { PlcMemFree(p); }

    // Testing n >= off first keeps n - off from wrapping, and no sum off + len is formed that
    // could overflow. With n = 6, Has(4, 2) holds and Has(5, 2) does not.
    bool Has(RTS_UI32 off, RTS_UI32 len) const { return n >= off && n - off >= len; }
    // The first 16-bit word is zero (the reply's own result).
    bool Ok() const { return Has(0, 2) && p[0] == 0 && p[1] == 0; }
    // Does no bounds check: the caller must have proved the range with Has. The bytes are copied
    // with memcpy because off need not be aligned for the type.
    RTS_UI16 U16(const CPLCComBase& t, RTS_UI32 off) const
    {
        RTS_UI16 v;
        std::memcpy(&v, p + off, 2);
        return t.Swap16(v);
    }
    RTS_UI32 U32(const CPLCComBase& t, RTS_UI32 off) const
    {
        RTS_UI32 v;
        std::memcpy(&v, p + off, 4);
        return t.Swap32(v);
    }
    // The text at off, ending at its terminator or the reply's end.
    std::string Text(RTS_UI32 off) const
    {
        // Keeps n - off from wrapping below, and covers an empty reply whose p is null.
        if (off >= n)
            return std::string();
        const char* s = reinterpret_cast<const char*>(p + off);
        return std::string(s, strnlen(s, n - off));
    }
};

// 0, or the non-zero result of SendService; -1 when it gave no reply.
RTS_I32 Exchange(CPLCComBase& t, const Request& req, Reply* pReply)
{
    // Dropping the previous buffer first lets the transfer loops reuse one Reply for block after
    // block without leaking.
    PlcMemFree(pReply->p);
    pReply->p = nullptr;
    pReply->n = 0;
    const auto& b = req.Bytes();
    RTS_I32 r = t.SendService(b.data(), (RTS_UI32)b.size(), &pReply->p, &pReply->n);
    // After PLCCOM_OK callers may rely on p being set, but not on any length; they still have to
    // ask Has.
    if (r == PLCCOM_OK && pReply->p == nullptr)
        r = PLCCOM_FAILED;
    return r;
}

// A text command: byte 0x92, four zero bytes, the text (and argument) with its terminator.
RTS_I32 Command(CPLCComBase& t, const char* pszText, const char* pszArg, Reply* pReply)
{
    Request req(t);
    // The request text therefore starts at byte 5, while the answer text starts at byte 7
    // (kCommandText).
    req.U8(kCommand).U32(0);
    std::string text = pszText;
    // An empty argument counts as none, so no trailing blank is sent. "saveretain" with "a.ret"
    // becomes "saveretain a.ret".
    if (pszArg != nullptr && pszArg[0] != '\0')
        text += std::string(" ") + pszArg;
    req.Text(text.c_str());
    return Exchange(t, req, pReply);
}

// The answer text of a command reply without error; false for any other reply.
bool CommandAnswer(const Reply& reply, std::string* pText)
{
    // At least eight bytes are needed, so that one byte of text exists behind the seven-byte head.
    // A non-zero byte 1 marks an error.
    if (!reply.Has(0, kCommandText + 1) || reply.p[0] != kCommand || reply.p[1] != 0)
        return false;
    *pText = reply.Text(kCommandText);
    return true;
}

// The name field: the name's length with its terminator, made even.
bool NameField(const char* pszName, RTS_UI16* pusField)
{
    RTS_SIZE n = std::strlen(pszName) + 1;
    // Adds one only to an odd length: "abc" needs 4 and stays 4, "abcd" needs 5 and becomes 6. The
    // limit is tested after rounding, so 65535 is refused as 65536.
    n += n & 1;
    if (n > 0xFFFF)
        return false;
    *pusField = (RTS_UI16)n;
    return true;
}

// The length of the text with its terminator, not rounded: "abcd" gives 5. Texts that do not fit
// 16 bits are refused, because the cast would silently shorten the length.
bool LengthWord(const char* psz, RTS_UI16* pus)
{
    RTS_SIZE n = std::strlen(psz) + 1;
    if (n > 0xFFFF)
        return false;
    *pus = (RTS_UI16)n;
    return true;
}

// The answers of the retain commands: prefix, name, suffix.
struct RetainPhrase {
    const char* prefix;
    const char* suffix; // null: the phrase takes no name
    RTS_I32 result;
};

// Rows are tried in order, and the first whose prefix and suffix both fit decides the result. An
// empty suffix means the name runs to the end of the answer. The wording must match the target's
// answers exactly.
constexpr RetainPhrase kSavePhrases[] = {
    {"retains stored in file ", "", PLCCOM_OK},
    {"ERROR: no program loaded", nullptr, PLCCOM_NO_PROGRAM},
    {"ERROR: file <", "> could not be opened!", PLCCOM_FILE_NOT_FOUND},
};
constexpr RetainPhrase kRestorePhrases[] = {
    {"retains restored out of file ", "", PLCCOM_OK},
    {"ERROR: no program loaded", nullptr, PLCCOM_NO_PROGRAM},
    {"ERROR: file <", "> could not be opened!", PLCCOM_FILE_NOT_FOUND},
    {"ERROR: retain size didn't match to file <", ">!", PLCCOM_RETAIN_SIZE_MISMATCH},
};

// compare limits the count to the length of s, so a text shorter than p simply does not match.
bool StartsWith(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// The result a retain answer gives, the name copied into the caller's buffer
// (-402 and the buffer unchanged when it does not fit with room to spare).
template <RTS_SIZE N>
RTS_I32 MatchRetainAnswer(std::string text, const RetainPhrase (&phrases)[N], char* pszFile, RTS_UI32 ulSize)
{
    // Line ends must go first, or they would end up in the name or hide the suffix.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    for (const RetainPhrase& ph : phrases) {
        if (!StartsWith(text, ph.prefix))
            continue;
        // No name belongs to this answer, so the buffer is emptied; otherwise the name the caller
        // passed in would look like part of the reply. Text behind the prefix is ignored here.
        if (ph.suffix == nullptr) {
            if (pszFile != nullptr && ulSize > 0)
                pszFile[0] = '\0';
            return ph.result;
        }
        RTS_SIZE nPre = std::strlen(ph.prefix), nSuf = std::strlen(ph.suffix);
        // The length test keeps prefix and suffix from overlapping and the subtraction from
        // wrapping. "ERROR: file <a.ret> could not be opened!" passes and leaves "a.ret" as the
        // name.
        if (text.size() < nPre + nSuf || text.compare(text.size() - nSuf, nSuf, ph.suffix) != 0)
            continue;
        std::string name = text.substr(nPre, text.size() - nPre - nSuf);
        // With ulSize 8 the longest accepted name has 6 characters, which with the terminator
        // leaves one byte over. Testing ulSize < 2 first keeps ulSize - 1 from wrapping at 0. This
        // result replaces the one in the matching row.
        if (pszFile == nullptr || ulSize < 2 || name.size() >= ulSize - 1)
            return PLCCOM_TEXT_TOO_LONG;
        std::memcpy(pszFile, name.c_str(), name.size() + 1);
        return ph.result;
    }
    return PLCCOM_FAILED;
}

// pszFile works both ways: its content is sent as the command's argument, then the name found in
// the answer overwrites it. The argument is copied into a string first, so the two uses do not
// disturb each other.
template <RTS_SIZE N>
RTS_I32 RetainCommand(CPLCComBase& t, const char* pszCommand, const RetainPhrase (&phrases)[N], char* pszFile,
                      RTS_UI32 ulSize, RTS_I32* plResult)
{
    // The caller's buffer names the file; it may lack a terminator within its size.
    std::string arg = pszFile != nullptr && ulSize > 0 ? std::string(pszFile, strnlen(pszFile, ulSize)) : "";
    Reply reply;
    RTS_I32 r = Command(t, pszCommand, arg.c_str(), &reply);
    // A failed exchange returns its own code, while *plResult gets the general failure.
    if (r != PLCCOM_OK) {
        SetResult(plResult, PLCCOM_FAILED);
        return r;
    }
    std::string text;
    SetResult(plResult,
              CommandAnswer(reply, &text) ? MatchRetainAnswer(text, phrases, pszFile, ulSize) : PLCCOM_FAILED);
    return PLCCOM_OK;
}

// A project text starts here when its characters (at least one) are letters,
// digits, blanks, '.' or '_' up to the terminator or the reply's end.
bool PlausibleText(const Reply& reply, RTS_UI32 off)
{
    // "Main_1.0 x" passes, "a-b" does not. An empty text fails as well, which lets GetPrjInfo go
    // on to its second layout.
    std::string s = reply.Text(off);
    if (s.empty())
        return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
                  c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// The text after key up to the line end; empty when the key is not there.
std::string LineAfter(const std::string& text, const char* pszKey, bool* pbFound)
{
    // The first occurrence of the key counts. With the key "OS version: " the text "OS version:
    // 5.1\r\n" yields "5.1"; a key at the very end yields an empty text with *pbFound true.
    RTS_SIZE at = text.find(pszKey);
    *pbFound = at != std::string::npos;
    if (!*pbFound)
        return std::string();
    RTS_SIZE from = at + std::strlen(pszKey);
    RTS_SIZE end = text.find_first_of("\r\n", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The value may be used only when *pbOk is true; after a failed generator call it need not be
// random at all.
RTS_UI32 RandomChallenge(bool* pbOk)
{
    RTS_UI8 b[4] = {};
    RTS_UI64 bits = 0;
    *pbOk = CryptoProviderGenerateRandom(0, b, sizeof(b), &bits) == ERR_OK;
    RTS_UI32 v;
    std::memcpy(&v, b, 4);
    return v;
}

// Closes the handle on every return path. Code that closes earlier must set h to
// RTS_INVALID_HANDLE, or the destructor closes it again.
struct FileCloser {
    RTS_HANDLE h;
    ~FileCloser()
    {
        if (h != RTS_INVALID_HANDLE)
            SysFileClose(h);
    }
};

} // namespace

// Each byte of the answer (most significant first) is the exclusive or of the
// same byte of the challenge, of a, of b and of the configured constants.
static RTS_UI32 TargetCheckExpectedAnswer(RTS_UI32 ulChallenge, RTS_UI32 ulA, RTS_UI32 ulB, RTS_UI32 ulConstants)
{
    // Exclusive or works bit by bit, so one operation on whole words covers all four bytes.
    // Challenge 0x11, a 0x22, b 0x04 and constants 0x08 give 0x3F.
    return ulChallenge ^ ulA ^ ulB ^ ulConstants;
}

RTS_I32 CPLCComBase::GetPlcStatus(RTS_I32* pStatus, RTS_UINTPTR, RTS_UINTPTR)
{
    Reply reply;
    // The temporary Request lives until the end of this full expression, so the reference returned
    // by U8 stays valid throughout Exchange.
    RTS_I32 r = Exchange(*this, Request(*this).U8(0x10), &reply);
    // *pStatus is written only from a reply with result zero and a third byte. Otherwise it keeps
    // its old value even if PLCCOM_OK is returned, so callers should initialise it.
    if (r == PLCCOM_OK && reply.Has(0, 3) && reply.Ok() && pStatus != nullptr)
        *pStatus = reply.p[2];
    return r;
}

RTS_I32 CPLCComBase::SetPlcStatus(RTS_I32 status)
{
    // Only two states can be requested: 0 is sent as opcode 0x03, 1 as opcode 0x04.
    if (status != 0 && status != 1)
        return PLCCOM_INVALID_PARAMETER;
    Reply reply;
    return Exchange(*this, Request(*this).U8(status == 0 ? 0x03 : 0x04), &reply);
}

RTS_I32 CPLCComBase::ResetPlc(RTS_I32 kind)
{
    Reply reply;
    RTS_I32 r = Exchange(*this, Request(*this).U8(0x13).U8((RTS_UI8)kind), &reply);
    // Ok is also false for a reply that is too short, hence the separate length test: only a
    // result word that is present and non-zero means not supported.
    if (r == PLCCOM_OK && reply.Has(0, 2) && !reply.Ok())
        return PLCCOM_NOT_SUPPORTED;
    return r;
}

RTS_I32 CPLCComBase::GetPrjInfo(PrjInfo** ppInfo)
{
    if (ppInfo == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    FreePrjInfo(m_pPrjInfo);
    *ppInfo = nullptr;
    Reply reply;
    if (Exchange(*this, Request(*this).U8(0x11), &reply) != PLCCOM_OK)
        return PLCCOM_FAILED;
    // Two bytes of result and four of ulValue1 are the minimum. Without them the call still
    // returns PLCCOM_OK but leaves *ppInfo null, so callers must test the pointer too.
    if (!reply.Has(0, 6) || !reply.Ok())
        return PLCCOM_OK;
    auto* info = static_cast<PrjInfo*>(PlcMemAlloc(sizeof(PrjInfo)));
    if (info == nullptr)
        return PLCCOM_NO_MEMORY;
    // Values and texts missing from the reply thus stay zero or null.
    std::memset(info, 0, sizeof(*info));
    info->ulValue1 = reply.U32(*this, 2);
    // Bytes 6 to 9 must exist, that is ten bytes in all.
    if (reply.n > 9)
        info->ulValue2 = reply.U32(*this, 6);
    // Two layouts: the texts at byte 10, or behind 16 further bytes at byte 26.
    RTS_UI32 start = 0;
    // Byte 10 is tried first and wins if both places look like text. If neither does, start stays
    // 0 and no texts are read.
    if (reply.n > 10 && PlausibleText(reply, 10))
        start = 10;
    else if (reply.n >= 27 && PlausibleText(reply, 26))
        start = 26;
    // Reads at most five texts lying back to back. With "ab" at byte 10 the next one starts at 10
    // + 2 + 1 = 13. An empty text takes one byte and still uses up an entry.
    for (RTS_UI32 i = 0, pos = start; start != 0 && i < 5 && pos < reply.n; ++i) {
        std::string s = reply.Text(pos);
        info->apszText[i] = PlcStrDup(s.c_str());
        pos += (RTS_UI32)s.size() + 1;
    }
    // The caller receives the pointer the object itself keeps. The next GetPrjInfo hands it to
    // FreePrjInfo, so it must not be used beyond that.
    m_pPrjInfo = info;
    *ppInfo = info;
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase::FileDelete(const char* pszName, RTS_I32* plResult)
{
    RTS_UI16 len = 0;
    if (pszName == nullptr || !LengthWord(pszName, &len)) {
        SetResult(plResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_INVALID_PARAMETER;
    }
    Reply reply;
    // For "a.txt" the request is 0x36, 0, the length word 6 and six bytes of name, ten bytes in
    // all.
    if (Exchange(*this, Request(*this).U8(0x36).U8(0).U16(len).Text(pszName), &reply) != PLCCOM_OK) {
        SetResult(plResult, PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    SetResult(plResult, reply.Ok() ? PLCCOM_OK : PLCCOM_FAILED);
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase::FileRename(const char* pszOldName, const char* pszNewName, RTS_I32* plResult)
{
    RTS_UI16 lenOld = 0, lenNew = 0;
    // The null tests must come first, because LengthWord calls strlen on the name.
    if (pszOldName == nullptr || pszNewName == nullptr || !LengthWord(pszOldName, &lenOld) ||
        !LengthWord(pszNewName, &lenNew)) {
        SetResult(plResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_INVALID_PARAMETER;
    }
    Request req(*this);
    // Each name follows its own length word directly, without padding, so an odd length shifts the
    // second length word to an odd offset.
    req.U8(0x35).U8(0).U16(lenOld).Text(pszOldName).U16(lenNew).Text(pszNewName);
    Reply reply;
    if (Exchange(*this, req, &reply) != PLCCOM_OK) {
        SetResult(plResult, PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    SetResult(plResult, reply.Ok() ? PLCCOM_OK : PLCCOM_FAILED);
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase::ReadDirectory(StringPairList** ppList, const char* pszPath, RTS_I32* plResult)
{
    if (ppList == nullptr) {
        SetResult(plResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_INVALID_PARAMETER;
    }
    *ppList = nullptr;
    RTS_UI16 len = 0;
    // A null path keeps length 0, whereas an empty string gets length 1; in both cases one zero
    // byte follows as text.
    if (pszPath != nullptr && !LengthWord(pszPath, &len)) {
        SetResult(plResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_INVALID_PARAMETER;
    }
    Request req(*this);
    req.U8(0x48).U8(0).U16(len).Text(pszPath != nullptr ? pszPath : "");
    Reply reply;
    if (Exchange(*this, req, &reply) != PLCCOM_OK) {
        SetResult(plResult, PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    // Set in advance for the early returns below, which report PLCCOM_OK because the exchange
    // itself worked.
    SetResult(plResult, PLCCOM_FAILED);
    if (!reply.Has(0, 6) || !reply.Ok())
        return PLCCOM_OK;
    RTS_UI32 count = reply.U16(*this, 4);
    auto* list = static_cast<StringPairList*>(PlcMemAlloc(sizeof(StringPairList)));
    if (list == nullptr)
        return PLCCOM_OK;
    // Must run before the first add, and before the error path that frees the list.
    StringPairListInit(list);
    // Every entry, flags and name with its terminator, lies inside the reply, or the listing is refused.
    RTS_UI32 pos = 6;
    bool ok = true;
    for (RTS_UI32 i = 0; ok && i < count; ++i) {
        // One flags byte and at least one name byte must remain. This also keeps reply.n - pos - 1
        // from wrapping.
        ok = reply.Has(pos, 2);
        if (!ok)
            break;
        RTS_UI8 flags = reply.p[pos];
        const char* name = reinterpret_cast<const char*>(reply.p + pos + 1);
        // strnlen returns the limit itself when no terminator is found, and the next line refuses
        // that. For an entry at byte 6 named "ab", n is 2 and the next entry starts at 6 + 1 + 2 +
        // 1 = 10.
        RTS_SIZE n = strnlen(name, reply.n - pos - 1);
        ok = n < reply.n - pos - 1 && StringPairListAdd(list, name, flags & 1) == 1;
        pos += 1 + (RTS_UI32)n + 1;
    }
    if (!ok) {
        // A partly filled list is never handed out. The entries go first, then the list structure
        // from PlcMemAlloc.
        StringPairListFree(list);
        PlcMemFree(list);
        return PLCCOM_OK;
    }
    *ppList = list;
    // From here the caller owns the list and releases it in the same two steps as the error path
    // above.
    SetResult(plResult, PLCCOM_OK);
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase::DownloadFile(const char* pszHostFile, const char* pszPlcFile, RTS_I32* plResult, RTS_I32)
{
    // Success is set in advance; the code below overwrites it only on failure.
    SetResult(plResult, PLCCOM_OK);
    const char* remote = pszPlcFile != nullptr ? pszPlcFile : pszHostFile;
    RTS_UI16 field = 0;
    // pszHostFile is tested first because remote may be that same pointer, and NameField would run
    // strlen on null.
    if (pszHostFile == nullptr || !NameField(remote, &field)) {
        SetResult(plResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_OK;
    }
    FileCloser file{SysFileOpen(pszHostFile, AM_READ, nullptr)};
    if (file.h == RTS_INVALID_HANDLE) {
        SetResult(plResult, PLCCOM_FILE_NOT_FOUND);
        return PLCCOM_OK;
    }
    // The size is taken once and steers the whole transfer. If the file shrinks meanwhile, a read
    // comes up short and the download is given up.
    RTS_SIZE size = SysFileGetSizeByHandle(file.h, nullptr);
    RTS_UI8 block[PLCCOM_LEGACY_BLOCK];
    RTS_SIZE want = std::min<RTS_SIZE>(size, PLCCOM_LEGACY_BLOCK);
    RTS_SIZE got = want > 0 ? SysFileRead(file.h, block, want, nullptr) : 0;
    // An empty file (or one that reads nothing) is not sent at all.
    if (got == 0 || got != want) {
        SetResult(plResult, PLCCOM_FAILED);
        return PLCCOM_OK;
    }
    // The sum of all data bytes, wrapping at 32 bits; 01 02 FF gives 258. Names and headers are
    // not included. The lambda reads the shared block buffer, so it must run before the next read
    // overwrites it.
    RTS_UI32 checksum = 0;
    auto sum = [&](RTS_SIZE n) {
        for (RTS_SIZE i = 0; i < n; ++i)
            checksum += block[i];
    };
    sum(got);
    // A file of exactly one block is already complete, hence the strict comparison. With two
    // blocks and ten bytes the more-flag runs 1, 1, 0.
    bool more = size > PLCCOM_LEGACY_BLOCK;
    Request first(*this);
    // The name is padded to the even field length announced just before it, so the data starts
    // where that length says.
    first.U8(0x2F).U8(more ? 1 : 0).U16((RTS_UI16)got).U16(field).Text(remote, field).Raw(block, got);
    Reply reply;
    RTS_I32 r = Exchange(*this, first, &reply);
    if (r != PLCCOM_OK) {
        SetResult(plResult, r);
        return r;
    }
    // The first block may be acknowledged with the length it took (a full block) instead of 0.
    if (!reply.Has(0, 2) || (!reply.Ok() && reply.U16(*this, 0) != PLCCOM_LEGACY_BLOCK)) {
        SetResult(plResult, PLCCOM_FAILED);
        return PLCCOM_OK;
    }
    RTS_SIZE sent = got;
    while (more) {
        RTS_SIZE remaining = size - sent;
        want = std::min<RTS_SIZE>(remaining, PLCCOM_LEGACY_BLOCK);
        more = remaining > PLCCOM_LEGACY_BLOCK;
        got = SysFileRead(file.h, block, want, nullptr);
        if (got != want) {
            SetResult(plResult, PLCCOM_FAILED);
            return PLCCOM_OK;
        }
        sum(got);
        sent += got;
        // Follow-up blocks use opcode 0x30 and carry no name, so their order is what ties them to
        // the file. Each waits for its reply before the next is read.
        r = Exchange(*this, Request(*this).U8(0x30).U8(more ? 1 : 0).U16((RTS_UI16)got).Raw(block, got), &reply);
        if (r != PLCCOM_OK) {
            SetResult(plResult, r);
            return r;
        }
        // Unlike the first block, only a zero result is accepted here.
        if (!reply.Ok()) {
            SetResult(plResult, PLCCOM_FAILED);
            return PLCCOM_OK;
        }
    }
    // Sent only after the last block has been accepted, since the sum must cover the whole file.
    // The name goes without padding here.
    r = Exchange(*this, Request(*this).U8(0x43).Text(remote).U32(4).U32(checksum), &reply);
    if (r != PLCCOM_OK) {
        SetResult(plResult, r);
        return r;
    }
    if (!reply.Ok())
        SetResult(plResult, PLCCOM_FAILED);
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase::UploadFile(const char* pszPlcFile, const char* pszHostFile, RTS_I32* plResult, RTS_I32)
{
    SetResult(plResult, PLCCOM_OK);
    RTS_UI16 field = 0;
    if (pszPlcFile == nullptr || !NameField(pszPlcFile, &field)) {
        SetResult(plResult, PLCCOM_INVALID_PARAMETER);
        return PLCCOM_OK;
    }
    // Without a local name the caller's remote name is the local one too.
    const char* local = pszHostFile;
    if (local == nullptr) {
        local = pszPlcFile;
        Log(LOG_WARNING, 0, "CPLCComBase: UploadFile() without a local file name writes %s", local);
    }
    // The data goes into a side file first, so an existing local file stays untouched until the
    // transfer is complete.
    const std::string part = std::string(local) + PLCCOM_UPLOAD_SUFFIX;
    FileCloser file{SysFileOpen(part.c_str(), AM_WRITE, nullptr)};
    if (file.h == RTS_INVALID_HANDLE) {
        SetResult(plResult, PLCCOM_FILE_NOT_FOUND);
        return PLCCOM_OK;
    }
    // Ends a broken transfer: the file is closed before it is deleted, and the handle is marked
    // invalid so that FileCloser does not close it again. *plResult always becomes PLCCOM_FAILED;
    // ret sets only the return value.
    auto fail = [&](RTS_I32 ret) {
        SysFileClose(file.h);
        file.h = RTS_INVALID_HANDLE;
        SysFileDelete(part.c_str());
        SetResult(plResult, PLCCOM_FAILED);
        return ret;
    };
    Request req(*this);
    req.U8(0x31).U8(0).U16(field).Text(pszPlcFile, field);
    Reply reply;
    for (;;) {
        if (Exchange(*this, req, &reply) != PLCCOM_OK)
            return fail(PLCCOM_FAILED);
        // Result, more-flag and data length, then exactly the data announced (or more).
        if (!reply.Has(0, 6) || !reply.Ok())
            return fail(PLCCOM_OK);
        // more and len are read only after the six-byte header is known to be there. Any non-zero
        // more asks for another round.
        RTS_UI16 more = reply.U16(*this, 2), len = reply.U16(*this, 4);
        if (!reply.Has(6, len))
            return fail(PLCCOM_OK);
        // A block that asks for more but brings nothing would never end.
        if (more != 0 && len == 0)
            return fail(PLCCOM_OK);
        // A short write counts as failure, or the local file would have a gap.
        if (len > 0 && SysFileWrite(file.h, reply.p + 6, len, nullptr) != len)
            return fail(PLCCOM_OK);
        if (more == 0)
            break;
        // Later blocks are asked for with opcode 0x32 and no name; the fresh Request drops the
        // bytes of the previous one.
        req = Request(*this);
        req.U8(0x32).U8(0);
    }
    // The file must be closed before the rename, as some systems refuse to rename an open file.
    SysFileClose(file.h);
    file.h = RTS_INVALID_HANDLE;
    // Makes room for the rename, which may not replace an existing file on every system. The
    // result is ignored because there may be no old file.
    SysFileDelete(local);
    if (SysFileRename(part.c_str(), local) != ERR_OK) {
        SysFileDelete(part.c_str());
        SetResult(plResult, PLCCOM_FAILED);
    }
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase::ReloadBootproject(RTS_I32* plResult)
{
    Reply reply;
    if (Command(*this, "reload", nullptr, &reply) != PLCCOM_OK) {
        SetResult(plResult, PLCCOM_FAILED);
        return PLCCOM_FAILED;
    }
    // The word may stand anywhere in the answer, so its exact wording does not matter. Eight bytes
    // are required so that at least one byte of text exists.
    bool ok = reply.Has(0, 8) && reply.p[1] == 0 && reply.Text(kCommandText).find("reload") != std::string::npos;
    SetResult(plResult, ok ? PLCCOM_OK : PLCCOM_FAILED);
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase::RetainSave(char* pszFile, RTS_UI32 ulSize, const char*, RTS_I32* plResult)
{
    return RetainCommand(*this, "saveretain", kSavePhrases, pszFile, ulSize, plResult);
}

RTS_I32 CPLCComBase::RetainRestore(char* pszFile, RTS_UI32 ulSize, const char*, RTS_I32* plResult)
{
    return RetainCommand(*this, "restoreretain", kRestorePhrases, pszFile, ulSize, plResult);
}

RTS_I32 CPLCComBase::ReadV2DevInfo()
{
    Reply reply;
    if (Command(*this, "rtsinfo", nullptr, &reply) != PLCCOM_OK)
        return PLCCOM_FAILED;
    // Stricter than CommandAnswer in that byte 2 must be zero too. The length test also ensures
    // that the terminator written below falls into the text and not into the head.
    if (!reply.Has(0, kCommandText + 1) || reply.p[1] != 0 || reply.p[2] != 0)
        return PLCCOM_OK;
    // The last byte of the reply gives way to a terminator.
    reply.p[reply.n - 1] = 0;
    std::string text = reply.Text(kCommandText);
    // Ties each key to the device info member it fills and to its two log texts; a further value
    // needs only another row.
    struct Field {
        const char* key;
        char** field;
        const char* known;
        const char* unknown;
    } fields[] = {
        {"rts version: ", &m_deviceInfo.pszRtsCoreVersion,
         "CPLCComBase: ReadV2DevInfo() RTS Version: ", "CPLCComBase: ReadV2DevInfo() RTS Version unknown"},
        {"OS version: ", &m_deviceInfo.pszTargetVersion,
         "CPLCComBase: ReadV2DevInfo() OS Version: ", "CPLCComBase: ReadV2DevInfo() OS Version unknown"},
    };
    for (Field& f : fields) {
        bool found = false;
        std::string value = LineAfter(text, f.key, &found);
        // A key missing from the answer leaves the member's earlier value in place.
        if (!found)
            continue;
        // The copy is made before the old text is freed, so when memory runs out the member keeps
        // a valid string.
        char* copy = PlcStrDup(value.c_str());
        if (copy == nullptr) {
            Log(LOG_INFO, 0, "%s", f.unknown);
            continue;
        }
        PlcMemFree(*f.field);
        *f.field = copy;
        Log(LOG_INFO, 0, "%s%s", f.known, copy);
    }
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase::CheckTarget(RTS_UI32 ulValueA, RTS_UI32 ulValueB, RTS_UI32 ulExtra, RTS_I32* plResult)
{
    SetResult(plResult, PLCCOM_FAILED);
    RTS_I32 constants = (RTS_I32)PLCCOM_TARGET_CHECK_DEFAULT;
    // The setting is read as a signed number and cast back to unsigned later, which keeps its bit
    // pattern.
    SettgGetIntValue(PLCCOM_TARGET_CHECK_SECTION, PLCCOM_TARGET_CHECK_KEY, &constants,
                     (RTS_I32)PLCCOM_TARGET_CHECK_DEFAULT, 0);
    bool random = false;
    RTS_UI32 challenge = RandomChallenge(&random);
    // Without a random challenge nothing is sent, and *plResult stays at the failure set above.
    if (!random)
        return PLCCOM_FAILED;
    Request req(*this);
    req.U8(0x42).U32(challenge);
    // The request has five bytes without the extra value and nine with it. The extra value does
    // not enter the expected answer.
    if (ulExtra != 0)
        req.U32(ulExtra);
    Reply reply;
    // This reply has no result word: it must be exactly the four answer bytes, which also makes
    // the U32 read below valid.
    if (Exchange(*this, req, &reply) != PLCCOM_OK || reply.n != 4)
        return PLCCOM_FAILED;
    RTS_UI32 expected = TargetCheckExpectedAnswer(challenge, ulValueA, ulValueB, (RTS_UI32)constants);
    // A wrong answer still returns PLCCOM_OK, so the caller has to look at *plResult to learn
    // whether the target passed.
    SetResult(plResult, reply.U32(*this, 0) == expected ? PLCCOM_OK : PLCCOM_TARGET_CHECK_FAILED);
    return PLCCOM_OK;
}
