// Symbols and variable lists through the monitoring services (group 27).
#include "plccom/CPLCComBase3/CPLCComBase3Moni.h"

#include <cstring>
#include <string>
#include <new>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "os/SysTime/SysTimeItf.h"
#include "os/SysTimeRtc/SysTimeRtcItf.h"
#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/CXmlSymbolParser/CXmlSymbolParser.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Resolves variable names against a parsed symbol file, keeps the matches in lists, and reads or
// writes their values on the controller through tagged requests. Loading symbols comes first: it
// fills the descriptor table and opens the session whose number and data identity head the read
// and write requests. A list pairs a copied descriptor entry with a value record at the same
// index; a read packs entries into as many requests as they need and unpacks the replies into
// those records, a write sends the caller's bytes. The symbols, the session and the handed-out
// lists share one state object, made on first use and released by MoniFree.
constexpr RTS_UI32 kTagSession = 0x01;
constexpr RTS_UI32 kTagReadEntries = 0x02;
constexpr RTS_UI32 kTagWriteEntries = 0x03;
constexpr RTS_UI32 kTagValues = 0x40;
constexpr RTS_UI32 kTagStatus = 0x41;
// The statuses that MoniStatus gives a result of their own; other non-zero codes become
// PLCCOM_FAILED.
constexpr RTS_UI32 kStatusTimeout = 7;
constexpr RTS_UI32 kStatusTooLarge = 8;
constexpr RTS_UI32 kStatusRefused = 11;
constexpr RTS_UI32 kWstring = 23;
constexpr RTS_UI32 kGuidBytes = 16;
constexpr RTS_UI16 kGroupApp = 2;
// Room a staged run of read entries keeps free: the tag's end and the
// widening of the open tags' length fields.
constexpr RTS_UI32 kStageSlack = 16;
constexpr RTS_UI16 kAppInfo = 41;
// MONICheckProjectIds turns this code into PLCCOM_NO_SYMBOLS rather than a plain failure.
constexpr RTS_UI16 kNoSuchApp = 0x0501;

RTS_UI16 Order16(RTS_UI16 v, RTS_UI32 bSwap) { return bSwap != 0 ? __builtin_bswap16(v) : v; }

// n must be at least 1, since n - 1 wraps for 0. MoniSwapBytes, the one caller, returns early for
// units below 2.
void Reverse(RTS_UI8* p, RTS_UI32 n)
{
    for (RTS_UI32 i = 0, j = n - 1; i < j; ++i, --j) {
        const RTS_UI8 t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

// The two top bits of an entry's first word. Sizes 1, 2 and 4 become 1, 2 and 3; a size such as 8
// gives 0, and in a read entry a four-byte length then follows the word.
RTS_UI32 SizeCode(RTS_UI32 ulSize)
{
    switch (ulSize) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    default: return 0;
    }
}

// Folds ASCII letters only and compares the bytes as unsigned, so bytes from 0x80 up sort behind
// the letters. Folding to lower case also puts "_" (0x5F) before "a" (0x61). The binary search in
// MONIDefineVarListInternal needs the descriptor table in exactly this order, so a change here can
// make existing names unfindable.
int CompareNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        int ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca >= 'A' && ca <= 'Z')
            ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z')
            cb += 'a' - 'A';
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}

// A name from the device description that becomes part of a host path.
bool SafeFileNamePart(const char* psz)
{
    // ".." is refused anywhere in the text, so a harmless "a..b" is turned down as well.
    return std::strchr(psz, '/') == nullptr && std::strchr(psz, '\\') == nullptr && std::strstr(psz, "..") == nullptr;
}

// The file-name part of a project name: after the last separator, up to the first ".".
std::string ProjectBaseName(const char* pszProject)
{
    // "/work/Line.v2.project" gives "Line": the cut is at the first dot after the last separator,
    // not at the extension. A path that ends in a separator gives an empty string.
    const char* p = pszProject;
    for (const char* q = pszProject; *q != 0; ++q)
        if (*q == '/' || *q == '\\')
            p = q + 1;
    return std::string(p, std::strcspn(p, "."));
}

} // namespace

// Holds raw pointers without a destructor that frees them: MONIDeleteSymbols releases the symbol
// part and MoniFree the lists, so the object must not be deleted by itself.
struct CPLCComBase3::MoniState {
    CXmlSymbolParser* pParser = nullptr;
    PlcSymbolDesc* pDescs = nullptr;
    RTS_UI32 ulCount = 0;
    char** ppszAddresses = nullptr;
    char* pszFileAppName = nullptr; // the parser's; the symbol application without "ApplicationName"
    RTS_UI32 ulSession = 0;
    RTS_UI8 dataGuid[kGuidBytes] = {};
    char* pszSymbolFile = nullptr;
    std::vector<MoniVarList*> lists; // handed out and not yet deleted
};

// ---- helpers without the transport ------------------------------------------------------

RTS_UI32 MoniAddress(const MoniVarEntry& e, RTS_UI8* pOut)
{
    // An offset of 0x1234 gives 02 34 12 06, the area's low byte and 00, six bytes in all. An
    // offset above 0xFFFF takes four bytes behind 03 and makes eight. The offset is written low
    // byte first whatever the controller's byte order. MoniReadEntrySize repeats these two lengths
    // and must change together with this.
    RTS_UI32 n = 0;
    if (e.ulOffset <= 0xFFFFu) {
        pOut[n++] = 0x02;
        pOut[n++] = (RTS_UI8)e.ulOffset;
        pOut[n++] = (RTS_UI8)(e.ulOffset >> 8);
    } else {
        pOut[n++] = 0x03;
        for (int i = 0; i < 4; ++i)
            pOut[n++] = (RTS_UI8)(e.ulOffset >> (8 * i));
    }
    pOut[n++] = 0x06;
    pOut[n++] = (RTS_UI8)e.usArea;
    pOut[n++] = 0x00;
    return n;
}

// The result is 3 bytes, the address less its last byte (5 or 7) and the 20 bytes of the tail: 28
// or 30 in all. The caller's buffer must hold 30, which is the size MONIWriteValues gives it.
RTS_UI32 MoniWriteDescriptor(const MoniVarEntry& e, RTS_UI8* pOut)
{
    static const RTS_UI8 tail[] = {0x17, 0x0C, 0x09, 0x04, 0x1B, 0x06, 0x00, 0x01, 0x00, 0x00, 0x17,
                                   0x04, 0x09, 0x04, 0x17, 0x08, 0x09, 0x04, 0x04, 0x00};
    RTS_UI32 n = 0;
    pOut[n++] = 0x15;
    pOut[n++] = 0x0C;
    pOut[n++] = 0x00;
    // The address helper still writes its closing byte; the count is one lower, so the first byte
    // of the tail overwrites it.
    n += MoniAddress(e, pOut + n) - 1; // the address without its closing 0x00
    std::memcpy(pOut + n, tail, sizeof(tail));
    return n + (RTS_UI32)sizeof(tail);
}

// Must agree with what MoniReadEntry writes, because MONISendVarList reserves room by this number.
// A 4-byte variable at offset 0x100 takes 2 + 0 + 2 + 6 = 10 bytes; a 20-byte one at 0x12000 takes
// 2 + 4 + 2 + 8 = 16, the largest an entry can be.
RTS_UI32 MoniReadEntrySize(const MoniVarEntry& e)
{
    return 2 + (SizeCode(e.ulSize) == 0 ? 4u : 0u) + 2 + (e.ulOffset <= 0xFFFFu ? 6u : 8u);
}

// Written byte by byte straight into the request: no staging buffer whose
// small stores a wide copy would then have to wait for.
RTS_UI32 MoniReadEntry(const MoniVarEntry& e, RTS_UI32 ulIndex, RTS_UI32 bSwap, RTS_UI8* pOut, RTS_UI32 ulMax)
{
    // The size is checked before the first store, so a buffer that is too small stays untouched
    // and 0 comes back.
    const RTS_UI32 n = MoniReadEntrySize(e);
    if (n > ulMax)
        return 0;
    // Writes low byte first, or high byte first when the controller's order differs from ours.
    auto put16 = [&](RTS_UI8* p, RTS_UI32 v) {
        p[bSwap != 0 ? 1 : 0] = (RTS_UI8)v;
        p[bSwap != 0 ? 0 : 1] = (RTS_UI8)(v >> 8);
    };
    const RTS_UI32 code = SizeCode(e.ulSize);
    // Index 5 of a 4-byte variable gives 5 | 3 << 14 = 0xC005. The index has 14 bits, so entries
    // from 16384 on would alias lower ones; the limit on list length has to stay within that.
    put16(pOut, (ulIndex & 0x3FFFu) | code << 14);
    RTS_UI8* p = pOut + 2;
    if (code == 0) {
        for (int i = 0; i < 4; ++i)
            p[bSwap != 0 ? 3 - i : i] = (RTS_UI8)(e.ulSize >> (8 * i));
        p += 4;
    }
    // The address carries its own length in front, in the controller's order, while the bytes of
    // the address itself are not swapped.
    const RTS_UI32 alen = e.ulOffset <= 0xFFFFu ? 6u : 8u;
    put16(p, alen);
    MoniAddress(e, p + 2);
    return n;
}

// Turns a value between the controller's byte order and ours, in place; since it only reverses,
// the same call serves reading and writing. A unit of 0 or 1 means there is nothing to turn.
// Failing checks return before a byte is changed.
RTS_I32 MoniSwapBytes(RTS_UI8* pValue, RTS_UI32 ulTypeClass, RTS_UI32 ulLength, RTS_UI32 ulSwapUnit)
{
    if (ulSwapUnit < 2)
        return PLCCOM_OK;
    // Classes from 0x20000 to 0x2FFFF are arrays, with the element's class in the low 16 bits.
    // Other classes from 0x10000 up are refused, as are arrays of the two element classes tested
    // below, since one swap unit is applied across the whole value.
    const bool array = ulTypeClass >= 0x20000u && ulTypeClass <= 0x2FFFFu;
    if (ulTypeClass >= 0x10000u) {
        const RTS_UI32 element = ulTypeClass & 0xFFFFu;
        if (!array || element == 19 || element == 25)
            return PLCCOM_NOT_SUPPORTED;
    }
    // the unit comes from the symbol file: it must lie inside the value and divide it
    if (ulSwapUnit > ulLength || ulLength % ulSwapUnit != 0)
        return PLCCOM_FAILED;
    // Arrays and wide strings are turned unit by unit: with a unit of 2, the bytes 01 02 03 04
    // become 02 01 04 03. Reversing the whole value would also reverse the order of the elements.
    if (array || ulTypeClass == kWstring) {
        for (RTS_UI32 i = 0; i < ulLength; i += ulSwapUnit)
            Reverse(pValue + i, ulSwapUnit);
    } else {
        // A scalar has its first unit reversed; with a unit equal to its length, such as 4 of 4,
        // that is the whole value.
        Reverse(pValue, ulSwapUnit);
    }
    return PLCCOM_OK;
}

MoniStreamResult MoniTakeValueStream(MoniVarList* pList, const RTS_UI8* pStream, RTS_UI32 ulLength, RTS_UI32 bSwap,
                                     RTS_UI32 ulTime, bool bReadBefore)
{
    // Walks records of a 16-bit word (size code and index) followed by the value's bytes, and
    // stores each value in the list's record of that index. For a 2-byte variable at index 2 the
    // stream holds 02 80 and two data bytes: 0x8002 splits into code 2 and index 2. ulLast and
    // ulRead tell the caller where to go on after a shortened reply.
    MoniStreamResult out;
    RTS_UI32 pos = 0;
    // A record needs its two-byte word and at least one byte of value, so one or two bytes left
    // over are not looked at.
    while (ulLength - pos >= 3) {
        RTS_UI16 word;
        std::memcpy(&word, pStream + pos, 2);
        word = Order16(word, bSwap);
        pos += 2;
        const RTS_UI32 index = word & 0x3FFFu;
        // Index 0 can only be the very first value of a read. Once a value was taken, in this
        // reply or an earlier one, a zero index is taken as fill behind the values and ends the
        // walk without an error; so does an index outside the list.
        if ((index == 0 && (bReadBefore || out.ulRead != 0)) || index >= pList->ulCount)
            break;
        const MoniVarEntry& e = pList->pEntries[index];
        RTS_UI32 len = 0;
        switch (word >> 14) {
        case 1: len = 1; break;
        case 2: len = 2; break;
        case 3: len = 4; break;
        default: len = e.ulSize; break;
        }
        // the length must be the variable's own and lie inside the stream
        if (e.bFound == 0 || len != e.ulSize || len > ulLength - pos) {
            out.lResult = PLCCOM_FAILED;
            break;
        }
        RTS_UI8* rec = pList->ppValues[index];
        std::memcpy(rec + KIT_VALUE_DATA_OFFSET, pStream + pos, len);
        pos += len;
        if (bSwap != 0) {
            const RTS_I32 r = MoniSwapBytes(rec + KIT_VALUE_DATA_OFFSET, e.ulTypeClass, len, e.ucSwapUnit);
            if (r != PLCCOM_OK)
                out.lResult = r;
        }
        std::memcpy(rec + KIT_VALUE_TIME_OFFSET, &ulTime, 4);
        // Marked valid after data and time are in place; MONISendVarList cleared this byte when it
        // asked for the entry.
        rec[KIT_VALUE_VALID_OFFSET] = 1;
        out.ulLast = index;
        ++out.ulRead;
    }
    return out;
}

void MoniFreeVarList(MoniVarList* pList)
{
    if (pList == nullptr)
        return;
    // Records belong to the list, so pointers a caller got through MONIGetValues end here too.
    for (RTS_UI32 i = 0; i < pList->ulCount; ++i)
        PlcMemFree(pList->ppValues[i]);
    PlcMemFree(pList->ppValues);
    PlcMemFree(pList->pEntries);
    delete pList;
}

// ---- the transport's monitoring state ------------------------------------------------

CPLCComBase3::MoniState& CPLCComBase3::Moni()
{
    // Made when first asked for, so a connection that never monitors carries no state. MoniFree
    // and MONIDeleteSymbols test the pointer themselves, so that cleaning up does not create it.
    // The reference holds until MoniFree.
    if (m_pMoni == nullptr)
        m_pMoni = new MoniState;
    return *m_pMoni;
}

void CPLCComBase3::MoniFree()
{
    if (m_pMoni == nullptr)
        return;
    // Comes before the delete because it needs the session number to log out and the parser to
    // release its results. It leaves the lists alone, which are freed next.
    MONIDeleteSymbols();
    for (MoniVarList* l : m_pMoni->lists)
        MoniFreeVarList(l);
    delete m_pMoni;
    m_pMoni = nullptr;
}

// The distinction matters to MONISendVarList: it ends the read on the results singled out here,
// but goes on with the next request after PLCCOM_FAILED.
RTS_I32 CPLCComBase3::MoniStatus(RTS_UI32 ulStatus) const
{
    switch (ulStatus) {
    case 0: return PLCCOM_OK;
    case kStatusTimeout: return PLCCOM_CONSISTENCY_TIMEOUT;
    case kStatusTooLarge: return PLCCOM_TEXT_TOO_LONG;
    case kStatusRefused: return PLCCOM_MODE_CHANGE_REFUSED;
    default: return PLCCOM_FAILED;
    }
}

RTS_I32 CPLCComBase3::MoniRequestHead(BTagWriter* pWriter, RTS_UI16 usService, RTS_UI32 ulEntriesTag)
{
    if (BeginService(pWriter, PLCCOM3_MONI_GROUP, usService) != PLCCOM_OK)
        return PLCCOM_FAILED;
    // 20 bytes: the session number in the controller's order, then the data identity exactly as
    // the login delivered it.
    RTS_UI8 head[4 + kGuidBytes];
    const RTS_UI32 session = Swap32(Moni().ulSession);
    std::memcpy(head, &session, 4);
    std::memcpy(head + 4, Moni().dataGuid, kGuidBytes);
    // The entries tag is left open for the caller to fill. MoniExchange closes it and must be
    // given the same tag number.
    if (BTagWriteSingleTag(pWriter, kTagSession, BTAG_ALIGN_0, 0, head, sizeof(head)) != ERR_OK ||
        BTagWriterStartTag(pWriter, ulEntriesTag, BTAG_ALIGN_0, 0) != ERR_OK)
        return PLCCOM_TEXT_TOO_LONG;
    return PLCCOM_OK;
}

// Closes the entries tag and exchanges: 0 (*pbOk: the reply is this
// service's), -402 when the writer overflows, -1 for a failed exchange.
RTS_I32 CPLCComBase3::MoniExchange(BTagWriter* pWriter, RTS_UI16 usService, RTS_UI32 ulEntriesTag, BTagReader* pReader,
                                   bool* pbOk)
{
    // Filling up and ending the tag still take room in the writer, which is why the callers stop
    // adding entries while some bytes are free.
    if (BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_0) != ERR_OK || BTagWriterEndTag(pWriter, ulEntriesTag) != ERR_OK)
        return PLCCOM_TEXT_TOO_LONG;
    if (ExchangeService(pWriter, PLCCOM3_MONI_GROUP, usService, pReader, pbOk) != PLCCOM_OK)
        return PLCCOM_FAILED;
    return PLCCOM_OK;
}

// ---- symbols ------------------------------------------------------------------------------

// With "ApplicationName" and a folder: the folder and the project's file-name
// part (which then carries no ".xml"), or the folder, the application and ".xml".
std::string CPLCComBase3::MoniFirstCandidate() const
{
    // No separator is put between the parts, so the folder must end with its own. With folder
    // "sym/" and project "work/Line1.project" the result is "sym/Line1"; without a project and
    // with application "App" it is "sym/App.xml".
    const std::string folder = m_pszSymbolFilePath != nullptr ? m_pszSymbolFilePath : "";
    if (m_pszProjectName != nullptr)
        return folder + ProjectBaseName(m_pszProjectName);
    return folder + (m_pszApplicationName != nullptr ? m_pszApplicationName : "") + ".xml";
}

// Remembers the first candidate that exists and has content. With an application name and a folder
// there is just one candidate, the place MONILoadSymbols uploads to; otherwise the project's base
// name in the folder is tried before the project path itself. Without a project the second case
// has no candidate and fails.
RTS_I32 CPLCComBase3::FindSymbolFile()
{
    MoniState& m = Moni();
    PlcMemFree(m.pszSymbolFile);
    m.pszSymbolFile = nullptr;
    const char* folder = m_pszSymbolFilePath;
    const char* project = m_pszProjectName;
    std::vector<std::string> candidates;
    if (m_bApplicationNameGiven != 0 && folder != nullptr) {
        candidates.push_back(MoniFirstCandidate());
    } else {
        if (folder != nullptr && project != nullptr)
            candidates.push_back(std::string(folder) + ProjectBaseName(project));
        if (project != nullptr)
            candidates.push_back(project);
    }
    for (const std::string& c : candidates) {
        RTS_RESULT r = ERR_OK;
        // An empty file counts as missing, so a leftover of zero bytes does not keep the upload
        // from being tried.
        if (SysFileGetSize(c.c_str(), &r) != 0 && r == ERR_OK) {
            m.pszSymbolFile = PlcStrDup(c.c_str());
            return PLCCOM_OK;
        }
    }
    return PLCCOM_FAILED;
}

// Finds or uploads the symbol file, parses it, logs in to the application and compares the data
// identities. With a given application name the host file is a cache of the controller's file and
// is deleted when it proves unusable, so that the next load fetches it again; a file found through
// the project alone is left in place. Failures after the old symbols were released leave no
// symbols and no session.
RTS_I32 CPLCComBase3::MONILoadSymbols()
{
    Log(LOG_COM, 0, "CPLCComBase3: ->MONILoadSymbols()");
    MoniState& m = Moni();
    const bool given = m_bApplicationNameGiven != 0 && m_pszApplicationName != nullptr;
    RTS_I32 result = PLCCOM_OK;
    auto fail = [&](RTS_I32 r) {
        Log(LOG_COM, 1, "CPLCComBase3: <-MONILoadSymbols() failed, lResult=%ld", (long)r);
        return r;
    };
    // Both parameter checks come before MONIDeleteSymbols, so a refused call leaves the symbols
    // loaded earlier in use.
    if (given && m_pszSymbolFilePath == nullptr)
        return fail(PLCCOM_INVALID_PARAMETER);
    if (given && !SafeFileNamePart(m_pszApplicationName)) {
        Log(LOG_ERROR, 1, "CPLCComBase3::MONILoadSymbols: ApplicationName refused as part of a file name");
        return fail(PLCCOM_INVALID_PARAMETER);
    }
    MONIDeleteSymbols();
    if (FindSymbolFile() != PLCCOM_OK) {
        // Without a given application name there is no name to fetch a file by, so the search ends
        // here.
        if (!given) {
            Log(LOG_ERROR, 1, "CPLCComBase3::MONILoadSymbols: Unable to open symbol configuration file");
            return fail(PLCCOM_NO_SYMBOLS);
        }
        // Only the success of the query counts: it tells whether the controller knows the
        // application. The state itself is not used.
        RTS_I32 state = 0;
        if (GetApplicationStatus(&state, m_pszApplicationName) != PLCCOM_OK) {
            Log(LOG_ERROR, 1, "CPLCComBase3::MONILoadSymbols: Application %s not available on PLC",
                m_pszApplicationName);
            return fail(PLCCOM_NO_SYMBOLS);
        }
        // The same path FindSymbolFile looks at, so the next load finds the uploaded copy without
        // a transfer.
        const std::string host = MoniFirstCandidate();
        const std::string app = m_pszApplicationName;
        // For "App" these are "App.xml" and "$PlcLogic$/App/App.xml".
        const std::string first = app + ".xml", second = "$PlcLogic$/" + app + "/" + app + ".xml";
        RTS_I32 lr = 0;
        // The online result and the transfer's own result are kept apart: the second path is tried
        // when the controller answered but did not deliver the first file, not when the exchange
        // itself failed.
        RTS_I32 online = UploadFile(first.c_str(), host.c_str(), &lr, 1);
        if (online == PLCCOM_OK && lr != PLCCOM_OK)
            online = UploadFile(second.c_str(), host.c_str(), &lr, 1);
        RTS_RESULT sr = ERR_OK;
        if (online == PLCCOM_OK && lr == PLCCOM_OK && SysFileGetSize(host.c_str(), &sr) != 0 && sr == ERR_OK)
            m.pszSymbolFile = PlcStrDup(host.c_str());
    }
    if (m.pszSymbolFile == nullptr) {
        Log(LOG_ERROR, 1, "CPLCComBase3::MONILoadSymbols: no symbol file found");
        return fail(PLCCOM_NO_SYMBOLS);
    }
    Log(LOG_INFO, 0, "CPLCComBase3::MONILoadSymbols: symbol file %s is used", m.pszSymbolFile);
    m.pParser = new (std::nothrow) CXmlSymbolParser(m.pszSymbolFile, 1, 0, 0);
    RTS_GUID* fileGuid = nullptr;
    // The table, its count and the address texts go back to the parser through ReleaseResults, so
    // the parser object has to live as long as they are used.
    result = m.pParser != nullptr ? m.pParser->Parse(&m.pDescs, &m.ulCount, &m.pszFileAppName, &fileGuid,
                                                     &m.ppszAddresses, nullptr)
                                  : PLCCOM_FAILED;
    if (result != PLCCOM_OK) {
        Log(LOG_ERROR, 1, "CPLCComBase3::MONILoadSymbols: XmlParser failed with result %ld", (long)result);
        if (given) {
            // Has to happen before MONIDeleteSymbols, which frees the path.
            SysFileDelete(m.pszSymbolFile);
            Log(LOG_ERROR, 1,
                "CPLCComBase3::MONILoadSymbols: Corrupt cached symbol file deleted - check symbol file content on PLC");
        }
        MONIDeleteSymbols();
        return fail(PLCCOM_NO_SYMBOLS);
    }
    RTS_UI8 fileData[kGuidBytes] = {};
    const bool hasGuid = fileGuid != nullptr;
    if (hasGuid)
        std::memcpy(fileData, fileGuid, kGuidBytes);
    // The symbols already parsed are still used for this load; only the cached file goes, because
    // a later load could not tell from it whether the project has changed.
    if (given && !hasGuid) {
        SysFileDelete(m.pszSymbolFile);
        Log(LOG_INFO, 0, "CPLCComBase3::MONILoadSymbols: Cached symbol file without DataGUID deleted");
    }
    Log(LOG_COM, 0, "CPLCComBase3::MONILoadSymbols: %ld symbols read by XML parser", (long)m.ulCount);
    // The name to log in with: the given one, else the one in the symbol file, else an empty text.
    const char* app = given ? m_pszApplicationName : (m.pszFileAppName != nullptr ? m.pszFileAppName : "");
    result = ApplicationLogin(app, &m.ulSession, nullptr, m.dataGuid);
    if (result != PLCCOM_OK) {
        Log(LOG_ERROR, 1, "CPLCComBase3::MONILoadSymbols: ApplicationLogin for application %s failed with result %ld",
            app, (long)result);
        // Keeps MONIDeleteSymbols from logging out of a session that was not opened.
        m.ulSession = 0;
        MONIDeleteSymbols();
        return fail(result);
    }
    // a file without a data identity has nothing to compare
    if (hasGuid && std::memcmp(fileData, m.dataGuid, kGuidBytes) != 0) {
        // Offsets from a file with another identity would address the wrong memory, so the symbols
        // are dropped and the session just opened is closed again. A cached file is deleted so
        // that the next load uploads the current one.
        Log(LOG_ERROR, 1, "CPLCComBase3::MONILoadSymbols: DataGUID mismatch");
        if (given)
            SysFileDelete(m.pszSymbolFile);
        MONIDeleteSymbols();
        return fail(PLCCOM_PROJECT_CHANGED);
    }
    Log(LOG_COM, 0, "CPLCComBase3: <-MONILoadSymbols() successful");
    return PLCCOM_OK;
}

// Can be called at any time and repeatedly, as each part is reset once it is released. Variable
// lists survive, because their entries are copies of the descriptors; after a reload they keep the
// offsets they were defined with.
RTS_I32 CPLCComBase3::MONIDeleteSymbols(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR)
{
    if (m_pMoni == nullptr)
        return PLCCOM_OK;
    Log(LOG_COM, 0, "CPLCComBase3: ->MONIDeleteSymbols() ");
    MoniState& m = *m_pMoni;
    RTS_I32 result = PLCCOM_OK;
    if (m.ulSession != 0) {
        // The first failure is the one returned, but the rest is released all the same.
        result = ApplicationLogout(m.ulSession);
        m.ulSession = 0;
    }
    std::memset(m.dataGuid, 0, sizeof(m.dataGuid));
    if (m.pParser != nullptr) {
        // The results must go back before the parser is deleted, with the count they were
        // delivered with; hence the fields are cleared only afterwards.
        const RTS_I32 r = m.pParser->ReleaseResults(m.pDescs, m.ulCount, m.ppszAddresses);
        if (result == PLCCOM_OK)
            result = r;
        delete m.pParser;
        m.pParser = nullptr;
    }
    m.pDescs = nullptr;
    m.ulCount = 0;
    m.ppszAddresses = nullptr;
    m.pszFileAppName = nullptr;
    PlcMemFree(m.pszSymbolFile);
    m.pszSymbolFile = nullptr;
    Log(LOG_COM, 0, "CPLCComBase3: <-MONIDeleteSymbols() result = %ld", (long)result);
    return result;
}

// Loads the symbols on first demand and judges success by the count, not by the result of the
// load. ppSymbols may be null when just the number is wanted. The table handed out stays the
// property of this object and ends with the next load or MONIDeleteSymbols.
RTS_I32 CPLCComBase3::MONIGetSymbols(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, RTS_UINTPTR)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->MONIGetSymbols()");
    if (pulCount == nullptr) {
        Log(LOG_COM, 1, "CPLCComBase3: <-MONIGetSymbols() Invalid Parameters, pulNumOfSymbols = 0x%p",
            (void*)pulCount);
        return PLCCOM_FAILED;
    }
    if (Moni().ulCount == 0)
        LoadSymbols();
    if (Moni().ulCount == 0) {
        Log(LOG_ERROR, 1, "CPLCComBase3: <-MONIGetSymbols() No symbols");
        return PLCCOM_NO_SYMBOLS;
    }
    *pulCount = Moni().ulCount;
    if (ppSymbols != nullptr)
        *ppSymbols = Moni().pDescs;
    Log(LOG_COM, 0, "CPLCComBase3: <-MONIGetSymbols() %ld Symbols available", (long)Moni().ulCount);
    return PLCCOM_OK;
}

// The text is cut to ulSize - 1 characters and is terminated in any case, since the buffer is
// zeroed first: a size of 8 keeps 7 characters. A symbol without an address text gives an empty
// string and success.
RTS_I32 CPLCComBase3::MONIGetSymbolAddress(RTS_UI32 ulIndex, char* pszBuffer, RTS_UI32 ulSize)
{
    MoniState& m = Moni();
    if (ulIndex >= m.ulCount || pszBuffer == nullptr || ulSize < 1)
        return PLCCOM_INVALID_PARAMETER;
    std::memset(pszBuffer, 0, ulSize);
    const char* text = m.ppszAddresses != nullptr ? m.ppszAddresses[ulIndex] : nullptr;
    if (text != nullptr)
        std::strncpy(pszBuffer, text, ulSize - 1);
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::MONICheckProjectIds(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR)
{
    // the symbol application's data identity against the one kept at loading
    MoniState& m = Moni();
    // An application name given by the caller comes before the one in the file. Without loaded
    // symbols there is no kept identity to compare with, so the call fails before a request is
    // sent.
    const char* app = m_bApplicationNameGiven != 0 ? m_pszApplicationName : m.pszFileAppName;
    if (app == nullptr || m.pParser == nullptr) {
        Log(LOG_ERROR, 1, "CPLCComBase3: ->MONICheckProjectIds(): m_pszSymbolAppName = NULL");
        return PLCCOM_FAILED;
    }
    Log(LOG_COM, 0, "CPLCComBase3: ->MONICheckProjectIds(): m_pszSymbolAppName=%s", app);
    // 2/41, the application information: its data identity in 0x87/0x09
    // (the second 16 bytes); a reply without a whole one proves nothing (-1).
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroupApp, kAppInfo);
    if (r == PLCCOM_OK) {
        BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_0, 0);
        // The length includes the closing zero: "App" is sent as 4 bytes.
        BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_2, 1, app, (RTS_UI32)std::strlen(app) + 1);
        BTagWriterEndTag(&w, 0x81);
        r = ExchangeService(&w, kGroupApp, kAppInfo, &rd, &ok);
    }
    if (r != PLCCOM_OK || !ok) {
        r = PLCCOM_FAILED;
    } else {
        bool found = false;
        RTS_UI8 data[kGuidBytes] = {};
        RTS_UI16 code = 0;
        const int walk = WalkTags(&rd, [&](const V3Tag& t) {
            // Only plain tags directly below 0x87 are looked at; returning true keeps the walk
            // going.
            if (t.bComplex || t.ulParent != 0x87)
                return true;
            if (t.ulId == 0x09 && t.ulLength >= 2 * kGuidBytes) {
                std::memcpy(data, t.p + kGuidBytes, kGuidBytes);
                found = true;
            } else if (t.ulId == PLCCOM3_TAG_RUNTIME_ERROR && t.ulLength >= 2 && code == 0) {
                code = TagU16(t.p);
            }
            return true;
        });
        // A damaged reply decides first, then the controller's error code, and the identities are
        // compared last, so a mismatch is reported only when a whole identity arrived without an
        // error.
        if (walk < 0)
            r = PLCCOM_FAILED;
        else if (code == kNoSuchApp)
            r = PLCCOM_NO_SYMBOLS;
        else if (code != 0 || !found)
            r = PLCCOM_FAILED;
        else if (std::memcmp(data, m.dataGuid, kGuidBytes) != 0)
            r = PLCCOM_PROJECT_CHANGED;
    }
    if (r != PLCCOM_OK)
        Log(LOG_COM, 1, "CPLCComBase3: <-MONICheckProjectIds() failed, lResult=%ld", (long)r);
    else
        Log(LOG_COM, 0, "CPLCComBase3: <-MONICheckProjectIds() successful");
    return r;
}

RTS_I32 CPLCComBase3::MONIExpandSymbol(const char*, PlcSymbolDesc**, RTS_UI32*) { return PLCCOM_SYMBOL_NOT_EXPANDED; }
RTS_I32 CPLCComBase3::MONIReleaseExpandedSymbols(PlcSymbolDesc*) { return PLCCOM_FAILED; }

// ---- variable lists -------------------------------------------------------------------

static MoniVarList* FindList(std::vector<MoniVarList*>& lists, PLCCOM_VARLIST h)
{
    // A handle is compared as a pointer and not dereferenced, so a null or foreign one is simply
    // not found. The methods that take a handle look it up here before they use the list.
    for (MoniVarList* l : lists)
        if (l == h)
            return l;
    return nullptr;
}

// A list has only the rights that its found variables share. "r" takes the write right away and
// "w" the read right, so a list with one of each ends with neither; other letters, such as "b",
// leave the rights as they are.
static void ReduceAccess(RTS_UI32* pAccess, char c)
{
    if (c == 'n')
        *pAccess = 0;
    else if (c == 'r')
        *pAccess &= ~PLCCOM3_MONI_WRITE_RIGHT;
    else if (c == 'w')
        *pAccess &= ~PLCCOM3_MONI_READ_RIGHT;
}

static bool GrowList(MoniVarList* l, RTS_UI32 ulAdd)
{
    // Both new arrays are complete before the old ones are freed, so a failed allocation leaves
    // the list as it was. The value records keep their addresses, but the pointer array moves: one
    // a caller got earlier is gone. New slots are zero, meaning no record yet and not found. The
    // callers bound the total count beforehand.
    const RTS_UI32 n = l->ulCount + ulAdd;
    auto* values = static_cast<RTS_UI8**>(PlcMemAlloc(sizeof(RTS_UI8*) * n));
    auto* entries = static_cast<MoniVarEntry*>(PlcMemAlloc(sizeof(MoniVarEntry) * n));
    if (values == nullptr || entries == nullptr) {
        PlcMemFree(values);
        PlcMemFree(entries);
        return false;
    }
    std::memset(values, 0, sizeof(RTS_UI8*) * n);
    std::memset(entries, 0, sizeof(MoniVarEntry) * n);
    if (l->ulCount != 0) {
        std::memcpy(values, l->ppValues, sizeof(RTS_UI8*) * l->ulCount);
        std::memcpy(entries, l->pEntries, sizeof(MoniVarEntry) * l->ulCount);
    }
    PlcMemFree(l->ppValues);
    PlcMemFree(l->pEntries);
    l->ppValues = values;
    l->pEntries = entries;
    l->ulCount = n;
    return true;
}

// Resolves ulCount names into the entries from ulFirst on; GrowList must have made those slots. A
// name that is missing or too large does not stop the loop, so the later ones are still resolved,
// and the result tells of the last such fault.
RTS_I32 CPLCComBase3::MONIDefineVarListInternal(MoniVarList* pList, const char** ppszNames, RTS_UI32 ulFirst,
                                                RTS_UI32 ulCount)
{
    MoniState& m = Moni();
    RTS_I32 result = PLCCOM_OK;
    for (RTS_UI32 k = 0; k < ulCount; ++k) {
        const RTS_UI32 i = ulFirst + k;
        const char* name = ppszNames[k] != nullptr ? ppszNames[k] : "";
        const PlcSymbolDesc* d = nullptr;
        RTS_UI32 lo = 0, hi = m.ulCount;
        while (lo < hi) {
            // Half-open search: with 5 symbols the first probe is 2, then either 0 to 1 or 3 to 4
            // remain. It ends without a match when lo meets hi.
            const RTS_UI32 mid = lo + (hi - lo) / 2;
            const int c = CompareNoCase(m.pDescs[mid].pszName, name);
            if (c == 0) {
                d = &m.pDescs[mid];
                break;
            }
            if (c < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        MoniVarEntry& e = pList->pEntries[i];
        if (pList->ppValues[i] == nullptr) {
            // A name that was not found or is too large gets a record too, with one byte of data,
            // because MONISendVarList clears time and validity in each record without asking
            // whether the variable exists.
            const RTS_UI32 size = d != nullptr && d->ulSize < m_ulBufferSize ? d->ulSize : 1;
            pList->ppValues[i] = static_cast<RTS_UI8*>(PlcMemAlloc(size + KIT_VALUE_EXTRA));
            if (pList->ppValues[i] == nullptr)
                return PLCCOM_NO_MEMORY;
            std::memset(pList->ppValues[i], 0, size + KIT_VALUE_EXTRA);
        }
        if (d == nullptr) {
            Log(LOG_COM, 1, "CPLCComBase3: <-MONIDefineVarListInternal() Symbol = %s not found", name);
            result = 16;
            continue;
        }
        if (d->ulSize >= m_ulBufferSize) {
            Log(LOG_COM, 1, "CPLCComBase3: <-MONIDefineVarListInternal() Invalid size of Symbol = %s, size = %ld",
                name, (long)d->ulSize);
            result = PLCCOM_TEXT_TOO_LONG;
            continue;
        }
        // Copies the descriptor's fields; the last value marks the entry as found. Entries that
        // took a "continue" above stay zero and are passed over in requests.
        e = MoniVarEntry{d->ulTypeClass, d->ulSize, d->ulOffset, d->usArea, d->ucSwapUnit, d->szAccess[0], 1};
        ReduceAccess(&pList->ulAccess, e.cAccess);
    }
    // Missing rights outrank a name that was not found. Since rights are shared by the whole list,
    // one "n" variable is enough.
    if (pList->ulAccess == 0) {
        Log(LOG_COM, 1, "CPLCComBase3: <-MONIDefineVarListInternal() No access rights");
        return PLCCOM_NO_ACCESS_RIGHTS;
    }
    return result;
}

// All or nothing: on a fault the list is freed again, null is returned and the reason goes to
// pResult, if given. Nothing is sent to the controller here. The returned handle is the list's
// address and belongs to this object until MONIDeleteVarList or MoniFree.
PLCCOM_VARLIST CPLCComBase3::MONIDefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_I32 bDataChange,
                                               RTS_UI32 ulFlags, RTS_I32* pResult)
{
    Log(LOG_COM, 0,
        "CPLCComBase3: ->MONIDefineVarList() pszSymbols = 0x%p, ulNumOfSymbols = %ld, bDataChange = %d, ulFlags = %ld",
        (const void*)ppszNames, (long)ulCount, (int)bDataChange, (long)ulFlags);
    auto answer = [pResult](RTS_I32 r) {
        if (pResult != nullptr)
            *pResult = r;
        return (PLCCOM_VARLIST) nullptr;
    };
    if (ppszNames == nullptr || ulCount == 0 || ulCount > PLCCOM3_MONI_MAX_VARS) {
        Log(LOG_COM, 1,
            "CPLCComBase3: <-MONIDefineVarList() Invalid Parameters, pszSymbols = 0x%p, ulNumOfSymbols = 0x%ld",
            (const void*)ppszNames, (long)ulCount);
        return answer(PLCCOM_INVALID_PARAMETER);
    }
    auto* l = new (std::nothrow) MoniVarList;
    // A plain delete is enough, because GrowList attaches its arrays only when it succeeds.
    if (l == nullptr || !GrowList(l, ulCount)) {
        delete l;
        return answer(PLCCOM_NO_MEMORY);
    }
    // flag 4 wins over flag 2 when both are given
    l->ulFlags = PLCCOM3_MONI_FLAGS_BASE | ((ulFlags & 8) != 0 ? 0x100u : 0u) |
                 ((ulFlags & 4) != 0 ? 0x80u : ((ulFlags & 2) != 0 ? 0x2u : 0u));
    RTS_I32 r = MONIDefineVarListInternal(l, ppszNames, 0, ulCount);
    // Flag 1 asks for a writable list, so a list with a read-only variable is refused at
    // definition rather than at the first write.
    if (r == PLCCOM_OK && (ulFlags & 1) != 0 && (l->ulAccess & PLCCOM3_MONI_WRITE_RIGHT) == 0) {
        Log(LOG_COM, 1, "CPLCComBase3: <-MONIDefineVarList() No access rights");
        r = PLCCOM_NO_ACCESS_RIGHTS;
    }
    if (r != PLCCOM_OK) {
        MoniFreeVarList(l);
        return answer(r);
    }
    // Registered last, so a handle can be found only once its definition succeeded.
    Moni().lists.push_back(l);
    Log(LOG_COM, 0, "CPLCComBase3: <-MONIDefineVarList() successful, hVarlist = 0x%p", (void*)l);
    if (pResult != nullptr)
        *pResult = PLCCOM_OK;
    return l;
}

// Purely local: no request goes out, and the second parameter is only logged. The list leaves the
// registry before it is freed, so a second call with the handle is answered as an invalid
// parameter.
RTS_I32 CPLCComBase3::MONIDeleteVarList(PLCCOM_VARLIST hList, RTS_I32 bDeleteLocalOnly)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->MONIDeleteVarList() hVarList = 0x%p, bDeleteLocalListOnly = %d", hList,
        (int)bDeleteLocalOnly);
    MoniState& m = Moni();
    MoniVarList* l = FindList(m.lists, hList);
    if (l == nullptr) {
        Log(LOG_COM, 1, "CPLCComBase3: <-MONIDeleteVarList() iResult = %ld", (long)PLCCOM_INVALID_PARAMETER);
        return PLCCOM_INVALID_PARAMETER;
    }
    for (size_t i = 0; i < m.lists.size(); ++i)
        if (m.lists[i] == l) {
            m.lists.erase(m.lists.begin() + (std::ptrdiff_t)i);
            break;
        }
    MoniFreeVarList(l);
    Log(LOG_COM, 0, "CPLCComBase3: <-MONIDeleteVarList() successful");
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::MONIAddVarsToVarList(PLCCOM_VARLIST hList, const char** ppszNames, RTS_UI32 ulCount,
                                           RTS_UI8*** pppValues)
{
    Log(LOG_COM, 0,
        "CPLCComBase3: ->MONIAddVarsToVarList() hVarlist = 0x%p pszSymbols = 0x%p, ulNumOfSymbols = %ld, pppValues = "
        "0x%p",
        hList, (const void*)ppszNames, (long)ulCount, (void*)pppValues);
    MoniVarList* l = FindList(Moni().lists, hList);
    // The sum is taken in 64 bits: 10 + 0xFFFFFFFF would wrap to 9 in 32 bits and pass the limit.
    if (l == nullptr || ppszNames == nullptr || ulCount == 0 || l->ulCount + (RTS_UI64)ulCount > PLCCOM3_MONI_MAX_VARS) {
        Log(LOG_COM, 1,
            "CPLCComBase3: <-MONIAddVarsToVarList() Invalid Parameters, pszSymbols = 0x%p, ulNumOfSymbols = 0x%ld",
            (const void*)ppszNames, (long)ulCount);
        return PLCCOM_FAILED;
    }
    if ((l->ulFlags & PLCCOM3_MONI_FLAG_EXTENSIBLE) == 0) {
        Log(LOG_COM, 1,
            "CPLCComBase3: <-MONIAddVarsToVarList(): AddVarsToVarList called, but this is not supported by the PLC");
        return PLCCOM_NOT_SUPPORTED;
    }
    const RTS_UI32 first = l->ulCount;
    // New entries go behind the existing ones, whose indices stay valid. Unlike in
    // MONIDefineVarList, a name that is not found is reported but keeps its slot.
    RTS_I32 r = GrowList(l, ulCount) ? MONIDefineVarListInternal(l, ppszNames, first, ulCount) : PLCCOM_NO_MEMORY;
    if (r == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-MONIAddVarsToVarList(): AddVarsToVarList successfully done");
    // Handed out even when a name failed, since growing has replaced the array the caller knew.
    if (pppValues != nullptr)
        *pppValues = l->ppValues;
    return r;
}

RTS_I32 CPLCComBase3::MONIRemoveVarsFromVarList(PLCCOM_VARLIST hList, const RTS_UI32* pulIndices, RTS_UI32 ulCount,
                                                RTS_UI8*** pppValues)
{
    Log(LOG_COM, 0,
        "CPLCComBase3: ->MONIRemoveVarsFromVarList() hVarlist = %p pulIndexList = %p, ulNumOfSymbols = %ld, pppValues "
        "= 0x%p",
        hList, (const void*)pulIndices, (long)ulCount, (void*)pppValues);
    MoniVarList* l = FindList(Moni().lists, hList);
    // The indices must be inside the list and strictly ascending, which also rules out duplicates.
    // They are checked as a whole before the first removal, so a refused call changes nothing.
    bool ordered = l != nullptr && pulIndices != nullptr && ulCount != 0;
    for (RTS_UI32 k = 0; ordered && k < ulCount; ++k)
        ordered = pulIndices[k] < l->ulCount && (k == 0 || pulIndices[k - 1] < pulIndices[k]);
    if (!ordered) {
        Log(LOG_COM, 1,
            "CPLCComBase3: <-MONIRemoveVarsFromVarList() Invalid Parameters, hVarlist = %p, pszSymbols = %p, "
            "ulNumOfSymbols = %ld",
            hList, (const void*)pulIndices, (long)ulCount);
        return PLCCOM_FAILED;
    }
    if ((l->ulFlags & PLCCOM3_MONI_FLAG_EXTENSIBLE) == 0) {
        Log(LOG_COM, 1, "CPLCComBase3: <-MONIRemoveVarsFromVarList(): RemoveVarsFromVarList called, but this is not "
                        "supported by the PLC");
        return PLCCOM_NOT_SUPPORTED;
    }
    // From the highest index down, so that closing a gap does not move entries still to be
    // removed. Removing 1 and 3 from five entries takes out 3, then 1, and leaves the former 0, 2
    // and 4. The arrays keep their size and address; only the count shrinks.
    for (RTS_UI32 k = ulCount; k-- > 0;) {
        const RTS_UI32 i = pulIndices[k];
        PlcMemFree(l->ppValues[i]);
        std::memmove(l->ppValues + i, l->ppValues + i + 1, sizeof(RTS_UI8*) * (l->ulCount - i - 1));
        std::memmove(l->pEntries + i, l->pEntries + i + 1, sizeof(MoniVarEntry) * (l->ulCount - i - 1));
        --l->ulCount;
    }
    // ReduceAccess can only take rights away, so after a removal they are worked out afresh from
    // both rights.
    l->ulAccess = 3;
    for (RTS_UI32 i = 0; i < l->ulCount; ++i)
        if (l->pEntries[i].bFound != 0)
            ReduceAccess(&l->ulAccess, l->pEntries[i].cAccess);
    if (pppValues != nullptr)
        *pppValues = l->ppValues;
    if (l->ulAccess == 0) {
        Log(LOG_COM, 1, "CPLCComBase3: <-RemoveVarsFromVarList(): No access rights");
        return PLCCOM_NO_ACCESS_RIGHTS;
    }
    Log(LOG_COM, 0, "CPLCComBase3: <-RemoveVarsFromVarList(): RemoveVarsFromVarList successfully done");
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::MONIGetVarSizes(PLCCOM_VARLIST hList, RTS_UI32* pulSizes, RTS_UI32 ulCount, RTS_UI32 ulStart)
{
    MoniVarList* l = FindList(Moni().lists, hList);
    if (l == nullptr || pulSizes == nullptr)
        return PLCCOM_FAILED;
    // The end is cut to the list, in 64 bits so that start plus count cannot wrap. Sizes are
    // stored at the list index, not from 0: start 3 and count 10 on eight entries fill pulSizes[3]
    // to pulSizes[7], so the buffer must reach that far. A start behind the list fills nothing.
    const RTS_UI64 end = (RTS_UI64)ulStart + ulCount < l->ulCount ? (RTS_UI64)ulStart + ulCount : l->ulCount;
    for (RTS_UI64 i = ulStart; i < end; ++i)
        pulSizes[i] = l->pEntries[i].bFound != 0 ? l->pEntries[i].ulSize : 0;
    return PLCCOM_OK;
}

// Hands out the list's own array without reading from the controller; the records hold what the
// last MONISendVarList left. The array is good until variables are added or the list is deleted,
// and a value counts only when its valid byte is set.
RTS_I32 CPLCComBase3::MONIGetValues(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount)
{
    MoniVarList* l = FindList(Moni().lists, hList);
    if (l == nullptr || pppValues == nullptr || pulCount == nullptr)
        return PLCCOM_FAILED;
    *pppValues = l->ppValues;
    *pulCount = l->ulCount;
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::MONIGetChangedValues(PLCCOM_VARLIST, RTS_I32*, RTS_UI8***, RTS_UI32*, RTS_UI32**, RTS_UI32*)
{
    return PLCCOM_NOT_SUPPORTED;
}

// Reads the whole list, in several requests if need be, and returns when the last reply is in.
// That is why pbDone is set at once and the two handles are unused; bChangedOnly and pWrittenMarks
// are only logged.
RTS_I32 CPLCComBase3::MONISendVarList(PLCCOM_VARLIST hList, RTS_HANDLE, RTS_HANDLE, RTS_I32* pbDone,
                                      RTS_I32 bChangedOnly, RTS_I32* pWrittenMarks)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->MONISendVarList() hVarList = 0x%p, bGetChangedValues = %d, pulVarFlags = 0x%p",
        hList, (int)bChangedOnly, (void*)pWrittenMarks);
    MoniVarList* l = FindList(Moni().lists, hList);
    if (l == nullptr || l->ulCount == 0)
        return PLCCOM_INVALID_PARAMETER;
    if ((l->ulAccess & PLCCOM3_MONI_READ_RIGHT) == 0)
        return PLCCOM_NO_ACCESS_RIGHTS;
    if (pbDone != nullptr)
        *pbDone = 1;
    // Every record is made invalid as its entry is put into a request (one
    // pass over the records instead of two); what no request reached is
    // cleared at the end.
    RTS_UI32 cleared = 0;
    auto clearTo = [&](RTS_UI32 n) {
        // The mark moves forward only. When a shortened reply makes the loop step back to entries
        // already asked for, the values taken meanwhile stay valid.
        for (; cleared < n; ++cleared) {
            std::memset(l->ppValues[cleared] + KIT_VALUE_TIME_OFFSET, 0, 4);
            l->ppValues[cleared][KIT_VALUE_VALID_OFFSET] = 0;
        }
    };
    const RTS_UI32 bSwap = SwapFlag();
    RTS_I32 result = PLCCOM_OK;
    bool readBefore = false, failed = false;
    RTS_UI32 start = 0;
    // Each pass sends one request for the entries from start up to, but not including, next.
    while (start < l->ulCount) {
        BTagWriter w;
        result = MoniRequestHead(&w, PLCCOM3_MONI_READ, kTagReadEntries);
        if (result != PLCCOM_OK)
            break;
        // Entries are staged and appended in runs while the request has room
        // to spare; near its end each one goes in alone and is taken back
        // when it would not leave room for the tag's end.
        RTS_UI32 next = l->ulCount;
        // Room for 128 entries of the largest size, 16 bytes, or 204 of the smallest, 10 bytes.
        RTS_UI8 stage[2048];
        RTS_UI32 staged = 0;
        bool overrun = false;
        // Moves the staged run into the request and returns what is free afterwards; a failed
        // append is noted in overrun, which ends the loop below.
        auto flush = [&] {
            if (staged != 0 && BTagWriterAppendBlob(&w, stage, staged) != ERR_OK)
                overrun = true;
            staged = 0;
            return BTagWriterGetAvailableBuffer(&w);
        };
        RTS_UI32 room = BTagWriterGetAvailableBuffer(&w);
        for (RTS_UI32 i = start; i < l->ulCount && !overrun; ++i) {
            clearTo(i + 1);
            // The entry is left out, but the others keep their list index in the request, so the
            // reply can be matched without a translation.
            if (l->pEntries[i].bFound == 0)
                continue;
            const RTS_UI32 n = MoniReadEntrySize(l->pEntries[i]);
            // room dates from the last flush, so the staged bytes count against it. With 100 bytes
            // free, 80 staged and an entry of 10, 80 + 10 + 16 exceeds 100 and the run is flushed
            // first.
            if (staged + n + kStageSlack > room || staged + n > sizeof(stage)) {
                room = flush();
                if (n + kStageSlack > room) {
                    RTS_UI8 entry[16];
                    MoniReadEntry(l->pEntries[i], i, bSwap, entry, sizeof(entry));
                    BTagWriterSavepoint sp;
                    BTagWriterCreateSavepoint(&w, &sp);
                    // At least 4 bytes must stay free for closing the tag in MoniExchange.
                    // Otherwise the savepoint takes the entry out again and it opens the next
                    // request.
                    if (BTagWriterAppendBlob(&w, entry, n) != ERR_OK || BTagWriterGetAvailableBuffer(&w) < 4) {
                        BTagWriterRestoreSavepoint(&w, &sp);
                        next = i;
                        break;
                    }
                    room = BTagWriterGetAvailableBuffer(&w);
                    continue;
                }
            }
            staged += MoniReadEntry(l->pEntries[i], i, bSwap, stage + staged, n);
        }
        flush();
        if (overrun) {
            result = PLCCOM_TEXT_TOO_LONG;
            break;
        }
        // Without this the loop would build the same request forever.
        if (next == start) { // not even the first entry fits a request
            result = PLCCOM_TEXT_TOO_LONG;
            break;
        }
        BTagReader rd;
        bool ok = false;
        const RTS_I32 x = MoniExchange(&w, PLCCOM3_MONI_READ, kTagReadEntries, &rd, &ok);
        if (x == PLCCOM_TEXT_TOO_LONG) {
            result = x;
            break;
        }
        if (x != PLCCOM_OK) {
            result = x; // a failed exchange: the rest is still asked for, and the result stays
            failed = true;
        } else if (ok) {
            // One time for all values of a reply, from the real-time clock or the millisecond
            // counter according to the list's flag. A list split over several requests can
            // therefore hold different times.
            const RTS_UI32 time = (l->ulFlags & PLCCOM3_MONI_FLAG_RTC) != 0 ? SysTimeRtcGet(nullptr) : SysTimeGetMs();
            MoniStreamResult taken;
            RTS_UI32 status = 0;
            bool haveStatus = false;
            ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
                if (id == kTagValues) {
                    taken = MoniTakeValueStream(l, p, len, bSwap, time, readBefore);
                } else if (id == kTagStatus && len >= 4) {
                    status = TagU32(p);
                    haveStatus = true;
                }
                return true;
            });
            // Tells later replies that a zero index no longer stands for the first variable.
            if (taken.ulRead != 0)
                readBefore = true;
            result = taken.lResult;
            if (result == PLCCOM_OK && haveStatus) {
                // too large: go on after the last value read, when that makes progress
                if (status == kStatusTooLarge && taken.ulRead != 0 && taken.ulLast + 1 < l->ulCount &&
                    taken.ulLast >= start && taken.ulLast + 1 < next) {
                    // If the request covered entries 0 to 299 and the values stop after 119, the
                    // next one starts at 120. The conditions above make sure that start grows and
                    // that something of this request is still outstanding; otherwise the status is
                    // reported as it is.
                    start = taken.ulLast + 1;
                    continue;
                }
                result = MoniStatus(status);
            }
            // A specific refusal ends the read, while a plain failure still lets the remaining
            // entries be asked for.
            if (result != PLCCOM_OK && result != PLCCOM_FAILED)
                break;
        }
        start = next;
    }
    // After an early end the entries not reached would otherwise still show values of the previous
    // read as valid.
    clearTo(l->ulCount);
    // Later successful requests overwrite result, so a failed exchange is remembered separately.
    if (result == PLCCOM_OK && failed)
        result = PLCCOM_FAILED;
    if (result == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-SendVarList successful=%ld", (long)result);
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-SendVarList failed: Result=%ld", (long)result);
    return result;
}

// Serves both write calls: with a list the plan comes from its entries, and ulCount must be the
// list's count, which MONIWriteVarList checks; without one the names are looked up in the loaded
// symbols. Values that do not fit one request are spread over several, so the controller may take
// them over in separate steps.
RTS_I32 CPLCComBase3::MONIWriteValues(MoniVarList* pList, const char** ppszNames, RTS_UI32 ulCount,
                                      RTS_UI8** ppValues, const RTS_UI32* pulSizes)
{
    if (ppValues == nullptr || (pList == nullptr && ppszNames == nullptr))
        return PLCCOM_FAILED;
    MoniState& m = Moni();
    std::vector<MoniVarEntry> plan(ulCount);
    // every variable is checked before anything is sent
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        MoniVarEntry& e = plan[i];
        e = MoniVarEntry{};
        if (pList != nullptr) {
            e = pList->pEntries[i];
        } else {
            const char* name = ppszNames[i] != nullptr ? ppszNames[i] : "";
            for (RTS_UI32 k = 0; k < m.ulCount; ++k)
                if (CompareNoCase(m.pDescs[k].pszName, name) == 0) {
                    const PlcSymbolDesc& d = m.pDescs[k];
                    e = MoniVarEntry{d.ulTypeClass, d.ulSize, d.ulOffset, d.usArea, d.ucSwapUnit, d.szAccess[0], 1};
                    break;
                }
        }
        if (e.bFound == 0)
            continue;
        // Sizes are optional, but when given they must match exactly: 2 bytes for a 4-byte
        // variable are refused.
        if (pulSizes != nullptr && pulSizes[i] != e.ulSize)
            return PLCCOM_SIZE_MISMATCH;
        if (e.ulSize >= m_ulBufferSize)
            return PLCCOM_TEXT_TOO_LONG;
        // Checked for each variable here, because a write by name has no list whose shared rights
        // were tested before.
        if (e.cAccess != 'b' && e.cAccess != 'w')
            return PLCCOM_NO_ACCESS_RIGHTS;
        if (ppValues[i] == nullptr)
            return PLCCOM_FAILED;
    }
    const RTS_UI32 bSwap = SwapFlag();
    RTS_I32 result = PLCCOM_OK;
    RTS_UI32 start = 0;
    while (start < ulCount) {
        BTagWriter w;
        result = MoniRequestHead(&w, PLCCOM3_MONI_WRITE, kTagWriteEntries);
        if (result != PLCCOM_OK)
            break;
        RTS_UI32 next = ulCount, entries = 0;
        for (RTS_UI32 i = start; i < ulCount && result == PLCCOM_OK; ++i) {
            const MoniVarEntry& e = plan[i];
            if (e.bFound == 0)
                continue;
            // One write record is two zero bytes, the value's length, the value, the descriptor's
            // length and the descriptor. A 4-byte variable with an offset up to 0xFFFF takes 6 + 4
            // + 2 + 28 = 40 bytes.
            RTS_UI8 head[6], desc[30];
            const RTS_UI32 len = Swap32(e.ulSize);
            std::memset(head, 0, 2);
            std::memcpy(head + 2, &len, 4);
            const RTS_UI32 dlen = MoniWriteDescriptor(e, desc);
            const RTS_UI16 d16 = Swap16((RTS_UI16)dlen);
            BTagWriterSavepoint sp;
            // Covers the whole record: when any part of it does not fit, the request goes back to
            // the end of the previous record.
            BTagWriterCreateSavepoint(&w, &sp);
            RTS_UI8* raw = nullptr;
            bool fits = BTagWriterAppendBlob(&w, head, 6) == ERR_OK &&
                        BTagWriterAppendRaw(&w, &raw, e.ulSize) == ERR_OK;
            if (fits) {
                // the value is swapped in the request, never in the caller's buffer
                std::memcpy(raw, ppValues[i], e.ulSize);
                if (bSwap != 0)
                    result = MoniSwapBytes(raw, e.ulTypeClass, e.ulSize, e.ucSwapUnit);
                // The last condition keeps the 4 bytes free that closing the tag needs, as in the
                // read.
                fits = BTagWriterAppendBlob(&w, &d16, 2) == ERR_OK && BTagWriterAppendBlob(&w, desc, dlen) == ERR_OK &&
                       BTagWriterGetAvailableBuffer(&w) >= 4;
            }
            if (!fits) {
                BTagWriterRestoreSavepoint(&w, &sp);
                next = i;
                break;
            }
            ++entries;
        }
        if (result != PLCCOM_OK) // a value that cannot be swapped: nothing more is sent
            break;
        // A single record larger than an empty request can never be sent, so the loop ends instead
        // of retrying it.
        if (next == start) {
            result = PLCCOM_TEXT_TOO_LONG;
            break;
        }
        // When the remaining variables were all passed over, no empty request is sent.
        if (entries != 0) {
            BTagReader rd;
            bool ok = false;
            result = MoniExchange(&w, PLCCOM3_MONI_WRITE, kTagWriteEntries, &rd, &ok);
            if (result == PLCCOM_TEXT_TOO_LONG)
                break;
            if (result == PLCCOM_OK && ok) {
                ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
                    if (id == kTagStatus && len >= 4)
                        result = MoniStatus(TagU32(p));
                    return true;
                });
            }
        }
        start = next;
    }
    return result;
}

// Writes the list as a whole: ulCount must equal its length, and ppValues is indexed like the
// list. The handle is tested first, because the other two checks read from the list.
RTS_I32 CPLCComBase3::MONIWriteVarList(PLCCOM_VARLIST hList, RTS_UI32 ulCount, RTS_UI8** ppValues, RTS_UI32* pulSizes)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->MONIWriteVarList() hVarList = 0x%p", hList);
    MoniVarList* l = FindList(Moni().lists, hList);
    RTS_I32 r = PLCCOM_OK;
    if (l == nullptr)
        r = PLCCOM_INVALID_PARAMETER;
    else if (ulCount != l->ulCount)
        r = PLCCOM_SIZE_MISMATCH;
    else if ((l->ulAccess & PLCCOM3_MONI_WRITE_RIGHT) == 0)
        r = PLCCOM_NO_ACCESS_RIGHTS;
    if (r != PLCCOM_OK) {
        Log(LOG_ERROR, 1, "CPLCComBase3: <-MONIWriteVarList() failed: Result=%ld", (long)r);
        return r;
    }
    r = MONIWriteValues(l, nullptr, ulCount, ppValues, pulSizes);
    if (r == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-MONIWriteVarList() successful");
    else
        Log(LOG_ERROR, 1, "CPLCComBase3: <-MONIWriteVarList() failed: iResult=%ld", (long)r);
    return r;
}

// The names are resolved anew at each call with a linear pass over the symbols, so for repeated
// writes a list saves the search. This call does not load symbols itself; they have to be loaded
// before.
RTS_I32 CPLCComBase3::MONIWriteVars(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues, RTS_UI32* pulSizes)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->MONIWriteVars() pszSymbols = 0x%p", (const void*)ppszNames);
    const RTS_I32 r = ppszNames == nullptr ? PLCCOM_FAILED : MONIWriteValues(nullptr, ppszNames, ulCount, ppValues, pulSizes);
    if (r == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-MONIWriteVars() successful");
    else
        Log(LOG_ERROR, 1, "CPLCComBase3: <-MONIWriteVars() failed: iResult=%ld", (long)r);
    return r;
}
