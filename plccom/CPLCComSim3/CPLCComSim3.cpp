/*
 * Acts as a controller without any communication: the symbols come from an XML file, and their
 * values live in one memory block, m_pbyData, where ulOffset gives a symbol's place. LoadSymbols
 * sets up parser, symbol array, addresses and block together, and DeleteSymbols drops them
 * together. A variable list pairs pointers into the symbol array with value buffers of its own;
 * ReadVarList copies from the block into those buffers, and the write methods copy the caller's
 * bytes into the block. Symbols must be loaded before names can be resolved, and a list must not
 * be read, written or extended after DeleteSymbols.
 */
#include "plccom/CPLCComSim3/CPLCComSim3.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os/SysFile/SysFileItf.h"
#include "os/SysTimeRtc/SysTimeRtcItf.h"
#include "plccom/CXmlSymbolParser/CXmlSymbolParser.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CmpLog/CmpLogItf.h"

// Time stamp and valid byte in front of the value bytes of a value buffer.
static constexpr RTS_UI32 kValueHeader = 5;

// Two parallel arrays: entry i of one belongs to entry i of the other. Just the first ulSymbols
// entries are filled, so DeleteVarList relies on that count when it frees the value buffers.
struct CPLCComSim3::VarList {
    RTS_UI32 ulSymbols;
    // Borrowed pointers into m_pSymbols. They dangle once DeleteSymbols has run, though
    // DeleteVarList still works then, as it does not follow them.
    PlcSymbolDesc** ppSymbols;
    // Owned by the list, one buffer from NewValueBuffer per entry. Callers receive this array
    // itself, not a copy.
    RTS_UI8** ppValues;
};

namespace {

// A symbol of size 0 counts as one byte, so it too has a value byte to read and write.
RTS_UI32 ValueBytes(const PlcSymbolDesc* pSymbol) { return pSymbol->ulSize > 0 ? pSymbol->ulSize : 1; }

// Header, value and two spare bytes: size 4 gives 11 = 5 + 4 + 2. Sizes 0 and 1 both give 8 = 5 +
// 1 + 2, in line with ValueBytes.
RTS_UI32 BufferBytes(const PlcSymbolDesc* pSymbol) { return pSymbol->ulSize < 2 ? 8 : pSymbol->ulSize + 7; }

// Lets callers pass null when they do not want the result.
void SetResult(RTS_I32* plResult, RTS_I32 result)
{
    if (plResult != nullptr)
        *plResult = result;
}

// The file-name part of a path (name and extension).
const char* FileNamePart(const char* pszPath)
{
    // Both separators count, whatever the platform. A path without one is returned whole, and one
    // that ends in a separator gives an empty name.
    const char* pszName = pszPath;
    for (const char* p = pszPath; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            pszName = p + 1;
    return pszName;
}

// An empty file counts as absent, so LoadSymbols goes on to its next candidate instead of handing
// the parser nothing to read.
bool NonEmptyFile(const char* pszPath)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_SIZE n = SysFileGetSize(pszPath, &r);
    return r == ERR_OK && n > 0;
}

} // namespace

CPLCComSim3::CPLCComSim3(const PlcConfig* pConfig, const DeviceDesc* pDevice, RTS_HANDLE hLogger)
    : CPLCComBase(pConfig, pDevice, hLogger), m_iSimStatus(0), m_pParser(nullptr), m_ppszAddresses(nullptr),
      m_pbyData(nullptr), m_ulDataSize(0), m_bDontExpandSimpleArrays(0), m_bDontExpandComplexArrays(0)
{
    // The status is good from construction on, given a configuration; no Open is needed to reach
    // it.
    if (pConfig != nullptr)
        m_iStatus = PLCCOMSTATUS_OK;
    // Read once here and passed to the parser at each LoadSymbols. Without a device description
    // both stay 0.
    if (pDevice != nullptr) {
        m_bDontExpandSimpleArrays = DeviceDescGetIntParam("DontExpandSimpleTypeArrays", 0, pDevice);
        m_bDontExpandComplexArrays = DeviceDescGetIntParam("DontExpandComplexTypeArrays", 0, pDevice);
    }
}

// Must run before the base destructor, because m_pSymbols points to memory of the parser until
// DeleteSymbols clears it.
CPLCComSim3::~CPLCComSim3() { DeleteSymbols(); }

// There is no connection to keep, so these calls change no state. In particular Close leaves
// symbols and data block in place, and written values are still there after the next Open.
RTS_I32 CPLCComSim3::Open(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) { return PLCCOM_OK; }
RTS_I32 CPLCComSim3::Close() { return PLCCOM_OK; }
RTS_I32 CPLCComSim3::Login() { return PLCCOM_OK; }
RTS_I32 CPLCComSim3::Logout(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) { return PLCCOM_OK; }
RTS_I32 CPLCComSim3::CheckProjectIds(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) { return PLCCOM_OK; }

RTS_I32 CPLCComSim3::GetProjectName(char* pszBuffer, RTS_UI32 ulSize, RTS_UINTPTR)
{
    if (pszBuffer == nullptr || ulSize == 0)
        return PLCCOM_INVALID_PARAMETER;
    const char* pszName = m_pszProjectName != nullptr ? m_pszProjectName : "";
    // One byte is kept for the terminator, so a long name is cut: "plant" with ulSize 4 becomes
    // "pla".
    RTS_SIZE n = strnlen(pszName, ulSize - 1);
    std::memcpy(pszBuffer, pszName, n);
    pszBuffer[n] = '\0';
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::GetPlcStatus(RTS_I32* pStatus, RTS_UINTPTR, RTS_UINTPTR)
{
    if (pStatus == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    *pStatus = m_iSimStatus;
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::SetPlcStatus(RTS_I32 status)
{
    m_iSimStatus = status;
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::ResetPlc(RTS_I32)
{
    // The argument makes no difference: the status becomes 1 in each case, and the data block
    // keeps its values.
    m_iSimStatus = 1;
    return PLCCOM_OK;
}

// ---- symbols ---------------------------------------------------------------------

RTS_I32 CPLCComSim3::LoadSymbols()
{
    if (m_pszProjectName == nullptr || m_pszProjectName[0] == '\0')
        return PLCCOM_FAILED;
    // A parser that is set means the symbols are loaded. To read a changed file, DeleteSymbols has
    // to come first, which also discards the written values.
    if (m_pParser != nullptr)
        return PLCCOM_OK;
    // The folder's copy first, then the project name itself as a path.
    std::string path;
    if (m_pszSymbolFilePath != nullptr) {
        // Folder and file name are joined without a separator, so m_pszSymbolFilePath must end
        // with one: "sym/" and "prj/plant.xml" give "sym/plant.xml".
        path = std::string(m_pszSymbolFilePath) + FileNamePart(m_pszProjectName);
        if (!NonEmptyFile(path.c_str()))
            path.clear();
    }
    if (path.empty()) {
        path = m_pszProjectName;
        if (!NonEmptyFile(path.c_str())) {
            Log(LOG_COM, 1, "CPLCComSim3::LoadSymbols: Unable to open symbolconfiguration file %s", path.c_str());
            return PLCCOM_FAILED;
        }
    }
    Log(LOG_COM, 0, "CPLCComSim3::LoadSymbols: symbolconfiguration file %s is used", path.c_str());
    auto* pParser = new CXmlSymbolParser(path.c_str(), 0, m_bDontExpandSimpleArrays, m_bDontExpandComplexArrays);
    PlcSymbolDesc* pSymbols = nullptr;
    RTS_UI32 ulCount = 0, ulTotal = 0;
    char** ppszAddresses = nullptr;
    // ulTotal comes back as the size of the data area that the symbols' offsets refer to; it
    // becomes the size of the block below.
    RTS_I32 r = pParser->Parse(&pSymbols, &ulCount, nullptr, nullptr, &ppszAddresses, &ulTotal);
    if (r != PLCCOM_OK) {
        Log(LOG_ERROR, 1, "CPLCComSim3::LoadSymbols: XmlParser failed with result %ld", (long)r);
        delete pParser;
        return r;
    }
    // At least one byte, so an area of symbols of size 0 still has a place.
    m_pbyData = static_cast<RTS_UI8*>(PlcMemAlloc(ulTotal > 0 ? ulTotal : 1));
    if (m_pbyData == nullptr) {
        // The results go back to the parser while it still exists; no member has been set for them
        // yet, so a later call can try again from the start.
        pParser->ReleaseResults(pSymbols, ulCount, ppszAddresses);
        delete pParser;
        return PLCCOM_NO_MEMORY;
    }
    // Variables read as zero until they are written.
    std::memset(m_pbyData, 0, ulTotal > 0 ? ulTotal : 1);
    m_ulDataSize = ulTotal;
    // The members are set only after the last step that can fail, so a parser that is set implies
    // that block, symbols and addresses belong together.
    m_pParser = pParser;
    m_pSymbols = pSymbols;
    m_ulNumSymbols = ulCount;
    m_ppszAddresses = ppszAddresses;
    Log(LOG_COM, 0, "CPLCComSim3::LoadSymbols: %ld symbols read by XML parser", (long)ulCount);
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::DeleteSymbols(RTS_UINTPTR value1, RTS_UINTPTR value2, RTS_UINTPTR value3)
{
    RTS_I32 r = PLCCOM_OK;
    if (m_pParser != nullptr) {
        // The parser's release takes the three values as the symbols, count and addresses it handed out.
        (void)value1;
        (void)value2;
        (void)value3;
        // The parser must release the array and the addresses before it is deleted itself.
        r = m_pParser->ReleaseResults(m_pSymbols, m_ulNumSymbols, m_ppszAddresses);
        delete m_pParser;
        m_pParser = nullptr;
    }
    // The array belongs to the parser: the base must not free it.
    m_pSymbols = nullptr;
    // With the count at 0, GetSymbolAddress refuses each index, and m_ulDataSize at 0 keeps reads
    // and writes away from the freed block.
    m_ulNumSymbols = 0;
    m_ppszAddresses = nullptr;
    PlcMemFree(m_pbyData);
    m_pbyData = nullptr;
    m_ulDataSize = 0;
    return r;
}

RTS_I32 CPLCComSim3::GetSymbols(PlcSymbolDesc** ppSymbols, RTS_UI32* pulCount, RTS_UINTPTR)
{
    if (pulCount == nullptr) {
        Log(LOG_COM, 1, "CPLCComSim3: <-GetSymbols() Invalid Parameters, pulNumOfSymbols = 0x%p", (void*)pulCount);
        return PLCCOM_FAILED;
    }
    // Loads on first use. The result is not looked at, since a failed load leaves m_pParser null,
    // which the next check catches along with a file that holds no symbols.
    if (m_pParser == nullptr)
        LoadSymbols();
    if (m_pParser == nullptr || m_ulNumSymbols == 0) {
        Log(LOG_COM, 1, "CPLCComSim3: <-GetSymbols() No symbols");
        return PLCCOM_NO_SYMBOLS;
    }
    // The caller gets the parser's array, not a copy; it is valid until DeleteSymbols and must not
    // be freed.
    if (ppSymbols != nullptr)
        *ppSymbols = m_pSymbols;
    *pulCount = m_ulNumSymbols;
    Log(LOG_COM, 0, "CPLCComSim3: <-GetSymbols() %ld Symbols available", (long)m_ulNumSymbols);
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::GetSymbolAddress(RTS_UI32 ulIndex, char* pszBuffer, RTS_UI32 ulSize)
{
    if (ulIndex >= m_ulNumSymbols || pszBuffer == nullptr || ulSize < 1)
        return PLCCOM_INVALID_PARAMETER;
    // Clearing the whole buffer supplies the terminator, as at most ulSize - 1 bytes are copied. A
    // symbol without an address gives an empty text and still PLCCOM_OK.
    std::memset(pszBuffer, 0, ulSize);
    if (m_ppszAddresses != nullptr && m_ppszAddresses[ulIndex] != nullptr)
        std::memcpy(pszBuffer, m_ppszAddresses[ulIndex], strnlen(m_ppszAddresses[ulIndex], ulSize - 1));
    return PLCCOM_OK;
}

// Binary search, so the symbols must be in ascending order of CMUtlStrICmp. Among equal names it
// finds the first. Returns the index, or -1 for an unknown or null name or when nothing is loaded.
RTS_I32 CPLCComSim3::FindSymbol(const char* pszName) const
{
    if (pszName == nullptr || m_pSymbols == nullptr)
        return -1;
    // Bounds lo < answer <= hi; the element at hi is read only while hi is inside the array.
    RTS_I64 lo = -1, hi = m_ulNumSymbols;
    // With 3 symbols and the name at index 2: lo = -1, hi = 3, mid = 1 is too small, so lo = 1;
    // mid = 2 is not, so hi = 2 and the loop ends. The bounds are signed and 64 bits wide because
    // lo starts at -1 and the count is unsigned.
    while (hi - lo > 1) {
        RTS_I64 mid = lo + (hi - lo) / 2;
        if (CMUtlStrICmp(pszName, m_pSymbols[mid].pszName) > 0)
            lo = mid;
        else
            hi = mid;
    }
    if (hi < (RTS_I64)m_ulNumSymbols && CMUtlStrICmp(pszName, m_pSymbols[hi].pszName) == 0)
        return (RTS_I32)hi;
    return -1;
}

// ---- variable lists --------------------------------------------------------------

RTS_UI8* CPLCComSim3::NewValueBuffer(const PlcSymbolDesc* pSymbol) const
{
    // The zeroed header means that the valid byte, at offset 4, stays 0 until ReadVarList sets it.
    RTS_UI32 n = BufferBytes(pSymbol);
    auto* p = static_cast<RTS_UI8*>(PlcMemAlloc(n));
    if (p != nullptr)
        std::memset(p, 0, n);
    return p;
}

PLCCOM_VARLIST CPLCComSim3::DefineVarList(const char** ppszNames, RTS_UI32 ulCount, RTS_I32, RTS_UI32, RTS_I32* pResult)
{
    // A failed definition says so in the result: a name that is not among the
    // symbols is a bad argument, not a lost connection.
    SetResult(pResult, PLCCOM_INVALID_PARAMETER);
    if (ppszNames == nullptr && ulCount > 0)
        return nullptr;
    auto* pList = static_cast<VarList*>(PlcMemAlloc(sizeof(VarList)));
    if (pList == nullptr) {
        SetResult(pResult, PLCCOM_NO_MEMORY);
        return nullptr;
    }
    // Set before anything can fail, since DeleteVarList reads the count when it cleans up a
    // half-built list.
    pList->ulSymbols = 0;
    // An empty list is allowed and still gets arrays of one entry, so a null pointer from the
    // allocation clearly means no memory. AddVarsToVarList can fill such a list later.
    RTS_SIZE n = ulCount > 0 ? ulCount : 1;
    pList->ppSymbols = static_cast<PlcSymbolDesc**>(PlcMemAlloc(n * sizeof(PlcSymbolDesc*)));
    pList->ppValues = static_cast<RTS_UI8**>(PlcMemAlloc(n * sizeof(RTS_UI8*)));
    if (pList->ppSymbols == nullptr || pList->ppValues == nullptr) {
        DeleteVarList(pList);
        SetResult(pResult, PLCCOM_NO_MEMORY);
        return nullptr;
    }
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        RTS_I32 idx = FindSymbol(ppszNames[i]);
        RTS_UI8* pValue = idx >= 0 ? NewValueBuffer(&m_pSymbols[idx]) : nullptr;
        if (pValue == nullptr) {
            DeleteVarList(pList);
            SetResult(pResult, idx >= 0 ? PLCCOM_NO_MEMORY : PLCCOM_INVALID_PARAMETER);
            return nullptr;
        }
        pList->ppSymbols[i] = &m_pSymbols[idx];
        pList->ppValues[i] = pValue;
        // Raised only after both entries are stored, so a failure at the next name makes
        // DeleteVarList free just the buffers that exist.
        pList->ulSymbols = i + 1;
    }
    SetResult(pResult, PLCCOM_OK);
    return pList;
}

RTS_I32 CPLCComSim3::DeleteVarList(PLCCOM_VARLIST hList, RTS_I32)
{
    auto* pList = static_cast<VarList*>(hList);
    if (pList == nullptr)
        return PLCCOM_FAILED;
    if (pList->ppValues != nullptr)
        for (RTS_UI32 i = 0; i < pList->ulSymbols; ++i)
            PlcMemFree(pList->ppValues[i]);
    PlcMemFree(pList->ppValues);
    PlcMemFree(pList->ppSymbols);
    PlcMemFree(pList);
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::AddVarsToVarList(PLCCOM_VARLIST hList, const char** ppszNames, RTS_UI32 ulCount,
                                      RTS_UI8*** pppValues)
{
    auto* pList = static_cast<VarList*>(hList);
    if (pList == nullptr || ppszNames == nullptr || ulCount == 0)
        return PLCCOM_FAILED;
    // The new arrays are built beside the old ones and swapped in at the end. Adding 2 variables
    // to a list of 3 gives n = 5, with the new entries at 3 and 4.
    RTS_SIZE n = (RTS_SIZE)pList->ulSymbols + ulCount;
    auto* ppSymbols = static_cast<PlcSymbolDesc**>(PlcMemAlloc(n * sizeof(PlcSymbolDesc*)));
    auto* ppValues = static_cast<RTS_UI8**>(PlcMemAlloc(n * sizeof(RTS_UI8*)));
    if (ppSymbols == nullptr || ppValues == nullptr) {
        PlcMemFree(ppSymbols);
        PlcMemFree(ppValues);
        return PLCCOM_NO_MEMORY;
    }
    std::memcpy(ppSymbols, pList->ppSymbols, pList->ulSymbols * sizeof(PlcSymbolDesc*));
    std::memcpy(ppValues, pList->ppValues, pList->ulSymbols * sizeof(RTS_UI8*));
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        RTS_I32 idx = FindSymbol(ppszNames[i]);
        RTS_UI8* pValue = idx >= 0 ? NewValueBuffer(&m_pSymbols[idx]) : nullptr;
        if (pValue == nullptr) {
            // The list stays as it was.
            for (RTS_UI32 j = 0; j < i; ++j)
                PlcMemFree(ppValues[pList->ulSymbols + j]);
            PlcMemFree(ppSymbols);
            PlcMemFree(ppValues);
            return PLCCOM_FAILED;
        }
        ppSymbols[pList->ulSymbols + i] = &m_pSymbols[idx];
        ppValues[pList->ulSymbols + i] = pValue;
    }
    // Only the arrays are replaced; the old value buffers move over by pointer. An array pointer
    // the caller got earlier is invalid from here on, which is why the new one is handed out.
    PlcMemFree(pList->ppSymbols);
    PlcMemFree(pList->ppValues);
    pList->ppSymbols = ppSymbols;
    pList->ppValues = ppValues;
    pList->ulSymbols = (RTS_UI32)n;
    if (pppValues != nullptr)
        *pppValues = pList->ppValues;
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::RemoveVarsFromVarList(PLCCOM_VARLIST hList, const RTS_UI32* pulIndices, RTS_UI32 ulCount,
                                           RTS_UI8*** pppValues)
{
    auto* pList = static_cast<VarList*>(hList);
    if (pList == nullptr || pulIndices == nullptr || ulCount == 0 || ulCount > pList->ulSymbols)
        return PLCCOM_FAILED;
    // The indices may come in any order and more than once; one outside the list refuses the whole call.
    std::vector<RTS_UI32> indices(pulIndices, pulIndices + ulCount);
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    if (indices.back() >= pList->ulSymbols)
        return PLCCOM_FAILED;
    // Goes from the highest index down, so closing a gap does not shift entries still to be
    // removed. Removing 1 and 3 from a list of 5: k = 3 moves one entry down, then k = 1 moves
    // two, and 3 remain. The arrays keep their allocation and address.
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
        RTS_UI32 k = *it;
        PlcMemFree(pList->ppValues[k]);
        RTS_UI32 behind = pList->ulSymbols - k - 1;
        std::memmove(&pList->ppValues[k], &pList->ppValues[k + 1], behind * sizeof(RTS_UI8*));
        std::memmove(&pList->ppSymbols[k], &pList->ppSymbols[k + 1], behind * sizeof(PlcSymbolDesc*));
        --pList->ulSymbols;
    }
    if (pppValues != nullptr)
        *pppValues = pList->ppValues;
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::SendVarList(PLCCOM_VARLIST, RTS_HANDLE, RTS_HANDLE, RTS_I32* pbDone, RTS_I32, RTS_I32*)
{
    // Nothing is transferred, so the request is reported as done at once; the values are fetched
    // in ReadVarList.
    if (pbDone != nullptr)
        *pbDone = 1;
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::ReadVarList(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount)
{
    auto* pList = static_cast<VarList*>(hList);
    if (pList == nullptr)
        return PLCCOM_FAILED;
    // Count and array are handed out before the buffers are filled. They remain the list's
    // property, and the next read overwrites the values in place.
    if (pulCount != nullptr)
        *pulCount = pList->ulSymbols;
    if (pppValues != nullptr)
        *pppValues = pList->ppValues;
    // One reading of the clock for the whole list.
    RTS_UI32 ulNow = SysTimeRtcGet(nullptr);
    for (RTS_UI32 i = 0; i < pList->ulSymbols; ++i) {
        const PlcSymbolDesc* s = pList->ppSymbols[i];
        RTS_UI8* pValue = pList->ppValues[i];
        RTS_UI32 n = ValueBytes(s);
        // Clearing first makes the part of a value beyond the block read as zero: offset 8 and
        // size 4 in a block of 10 copy two bytes and leave two at 0. The offset check also keeps
        // the unsigned subtraction from wrapping.
        std::memset(pValue + kValueHeader, 0, n);
        if (s->ulOffset < m_ulDataSize)
            std::memcpy(pValue + kValueHeader, m_pbyData + s->ulOffset, std::min(n, m_ulDataSize - s->ulOffset));
        // Layout of the buffer: time stamp in bytes 0 to 3, valid byte at 4, value from 5 on.
        std::memcpy(pValue, &ulNow, sizeof(ulNow));
        pValue[4] = 1;
    }
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::GetValues(PLCCOM_VARLIST hList, RTS_UI8*** pppValues, RTS_UI32* pulCount)
{
    // Takes new values and a new time stamp too; it does not return the result of an earlier
    // ReadVarList.
    return ReadVarList(hList, pppValues, pulCount);
}

// Expects the bare value, without the five header bytes that ReadVarList puts in front. Without a
// given size, a value that is not a text must supply ValueBytes bytes.
void CPLCComSim3::WriteValue(const PlcSymbolDesc* pSymbol, const RTS_UI8* pValue, const RTS_UI32* pulGivenSize)
{
    // Never more than the caller gave nor more than the symbol holds; texts are measured within that.
    RTS_UI32 limit = ValueBytes(pSymbol);
    if (pulGivenSize != nullptr)
        limit = std::min(limit, *pulGivenSize);
    RTS_UI32 n = limit;
    if (pSymbol->ulTypeClass == TYPE_CLASS_STRING) {
        // A text is copied with its terminator if that lies within the limit: "abc" with limit 81
        // copies 4 bytes, and the rest of the symbol keeps its old content. Without a terminator
        // the full limit is copied.
        RTS_UI32 len = (RTS_UI32)strnlen(reinterpret_cast<const char*>(pValue), limit);
        n = len + 1 <= limit ? len + 1 : limit;
    } else if (pSymbol->ulTypeClass == TYPE_CLASS_WSTRING) {
        RTS_UI32 units = 0;
        while (units < limit / 2) {
            RTS_UI16 w;
            // Copied out bytewise because the caller's value need not be aligned for 16-bit
            // access. Two units before the zero and a limit of 10 give n = 6.
            std::memcpy(&w, pValue + 2 * units, sizeof(w));
            if (w == 0)
                break;
            ++units;
        }
        n = (units + 1) * 2 <= limit ? (units + 1) * 2 : limit;
    }
    if (pSymbol->ulOffset >= m_ulDataSize)
        return;
    n = std::min(n, m_ulDataSize - pSymbol->ulOffset);
    std::memcpy(m_pbyData + pSymbol->ulOffset, pValue, n);
}

RTS_I32 CPLCComSim3::WriteChecked(const char* pszOperation, const PlcSymbolDesc* pSymbol, const RTS_UI8* pValue,
                                  const RTS_UI32* pulGivenSize)
{
    RTS_I32 result = PLCCOM_OK;
    // A wrong size is reported but does not stop the write: 2 bytes given for a symbol of 4 are
    // written, and the call returns PLCCOM_SIZE_MISMATCH.
    if (pulGivenSize != nullptr && *pulGivenSize != pSymbol->ulSize) {
        Log(LOG_ERROR, 1, "CPLCComSim3::%s: Size does not match for symbol %s", pszOperation, pSymbol->pszName);
        result = PLCCOM_SIZE_MISMATCH;
    }
    if (pValue == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    WriteValue(pSymbol, pValue, pulGivenSize);
    return result;
}

RTS_I32 CPLCComSim3::WriteVarList(PLCCOM_VARLIST hList, RTS_UI32 ulCount, RTS_UI8** ppValues, RTS_UI32* pulSizes)
{
    auto* pList = static_cast<VarList*>(hList);
    if (pList == nullptr || (ppValues == nullptr && ulCount > 0))
        return PLCCOM_INVALID_PARAMETER;
    RTS_I32 result = PLCCOM_OK;
    if (ulCount != pList->ulSymbols) {
        Log(LOG_ERROR, 1, "CPLCComSim3::WriteVarList: ulNumOfSymbols %ld does not match to pVarlist->ulSymbols %ld",
            (long)ulCount, (long)pList->ulSymbols);
        result = PLCCOM_INVALID_PARAMETER;
    }
    // With unequal counts the common front part is still written. Failures do not end the loop,
    // and the last one decides the result.
    RTS_UI32 n = std::min(ulCount, pList->ulSymbols);
    for (RTS_UI32 i = 0; i < n; ++i) {
        RTS_I32 r = WriteChecked("WriteVarList", pList->ppSymbols[i], ppValues[i],
                                 pulSizes != nullptr ? &pulSizes[i] : nullptr);
        if (r != PLCCOM_OK)
            result = r;
    }
    return result;
}

RTS_I32 CPLCComSim3::WriteVars(const char** ppszNames, RTS_UI32 ulCount, RTS_UI8** ppValues, RTS_UI32* pulSizes)
{
    if (ppszNames == nullptr || ppValues == nullptr)
        return PLCCOM_FAILED;
    RTS_I32 result = PLCCOM_OK;
    for (RTS_UI32 i = 0; i < ulCount; ++i) {
        RTS_I32 idx = FindSymbol(ppszNames[i]);
        // An unknown name ends the call, and values written before it stay: if the third of five
        // is unknown, the first two are in the block. A size mismatch or a null value lets the
        // loop continue.
        if (idx < 0)
            return PLCCOM_FAILED;
        RTS_I32 r =
            WriteChecked("WriteVars", &m_pSymbols[idx], ppValues[i], pulSizes != nullptr ? &pulSizes[i] : nullptr);
        if (r != PLCCOM_OK)
            result = r;
    }
    return result;
}

RTS_I32 CPLCComSim3::SendService(const RTS_UI8*, RTS_UI32, RTS_UI8**, RTS_UI32*) { return PLCCOM_NOT_SUPPORTED; }

// ---- local file services ---------------------------------------------------------

RTS_I32 CPLCComSim3::FileCopy(const char* pszFrom, const char* pszTo, RTS_I32* plResult)
{
    // SysFileCopy takes the target first. The outcome goes to *plResult alone, while the return
    // value stays PLCCOM_OK; the other file services report in the same way.
    bool ok = pszFrom != nullptr && pszTo != nullptr && SysFileCopy(pszTo, pszFrom, nullptr) == ERR_OK;
    SetResult(plResult, ok ? PLCCOM_OK : PLCCOM_FAILED);
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::UploadFile(const char* pszPlcFile, const char* pszHostFile, RTS_I32* plResult, RTS_I32)
{
    // Both paths are local, so upload and download differ only in which one is the source.
    return FileCopy(pszPlcFile, pszHostFile, plResult);
}

RTS_I32 CPLCComSim3::DownloadFile(const char* pszHostFile, const char* pszPlcFile, RTS_I32* plResult, RTS_I32)
{
    return FileCopy(pszHostFile, pszPlcFile, plResult);
}

RTS_I32 CPLCComSim3::FileRename(const char* pszOldName, const char* pszNewName, RTS_I32* plResult)
{
    bool ok = pszOldName != nullptr && pszNewName != nullptr && SysFileRename(pszOldName, pszNewName) == ERR_OK;
    SetResult(plResult, ok ? PLCCOM_OK : PLCCOM_FAILED);
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::FileDelete(const char* pszName, RTS_I32* plResult)
{
    bool ok = pszName != nullptr && SysFileDelete(pszName) == ERR_OK;
    SetResult(plResult, ok ? PLCCOM_OK : PLCCOM_FAILED);
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::RenameDirectory(const char*, const char*, RTS_I32* plResult)
{
    SetResult(plResult, PLCCOM_NOT_SUPPORTED);
    return PLCCOM_OK;
}

RTS_I32 CPLCComSim3::ReadDirectory(StringPairList** ppList, const char*, RTS_I32* plResult)
{
    // The list is set to null so the caller does not go on to use an old pointer.
    if (ppList != nullptr)
        *ppList = nullptr;
    SetResult(plResult, PLCCOM_NOT_SUPPORTED);
    return PLCCOM_OK;
}
