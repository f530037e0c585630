// The file services of CPLCComBase3 (group 8): block transfers in both
// directions, the single directory and file services, the directory listing.
#include <cstring>

#include "os/SysFile/SysFileItf.h"
#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Every request names a service by this group and one of the numbers below, both when BeginService
// opens it and when ExchangeService sends it. They are protocol values shared with the controller,
// so they cannot be renumbered on this side alone.
constexpr RTS_UI16 kGroup = 8;
constexpr RTS_UI16 kDownloadInfo = 2;
constexpr RTS_UI16 kDownloadBlock = 4;
constexpr RTS_UI16 kUploadInfo = 5;
constexpr RTS_UI16 kUploadBlock = 7;
constexpr RTS_UI16 kComplete = 8;
constexpr RTS_UI16 kAbort = 9;
constexpr RTS_UI16 kList = 12;
constexpr RTS_UI16 kDeleteFile = 14;
constexpr RTS_UI16 kRenameFile = 15;
constexpr RTS_UI16 kCreateDir = 16;
constexpr RTS_UI16 kDeleteDir = 17;
constexpr RTS_UI16 kRenameDir = 18;
// TransferInfo presets the handle to this value, so a reply without a handle field leaves it in
// place. Both transfers then skip the block loop and EndTransfer, because there is nothing to
// close.
constexpr RTS_UI32 kNoHandle = 0xFFFFFFFFu;
// Result code of a listing reply that counts as good but calls for another round; any other
// non-zero code fails the listing.
constexpr RTS_UI16 kMoreEntries = 27;
constexpr RTS_UI32 kDirectoryBit = 0x2;
// Tag 0x06 and the block's own tag header are written inside this margin.
constexpr RTS_UI32 kBlockMargin = 6;
// A listing never takes more rounds than this, whatever the controller says.
constexpr RTS_UI32 kListRoundsMax = 100000;
// Beside the host file while an upload runs, and for the file it replaces.
constexpr const char* kPartSuffix = ".upload~";
// Both suffixes are appended to the whole host name, so the temporary files lie in the same
// directory as the target: "a.bin" gives "a.bin.upload~" and "a.bin.replaced~". Replace()
// therefore only renames within one directory.
constexpr const char* kOldSuffix = ".replaced~";

// The host side: mapped names through the kit's placeholders, or operating-system paths.
struct HostFiles {
    // Picks one of the two SysFile families for every call below. It is set once per transfer, so
    // a file is opened, closed, renamed and deleted under the same naming rules.
    bool mapped;
    RTS_HANDLE Open(const char* n, RTS_UI32 am) const
    {
        // The detailed error is dropped; callers recognise a failure by RTS_INVALID_HANDLE.
        RTS_RESULT r = ERR_FAILED;
        return mapped ? SysFileOpen(n, am, &r) : SysFileOpen_(n, am, &r);
    }
    void Close(RTS_HANDLE h) const { mapped ? SysFileClose(h) : SysFileClose_(h); }
    bool Size(const char* n, RTS_SIZE* pSize) const
    {
        // Success is judged by r and not by the size, since 0 is a valid size for an empty file.
        RTS_RESULT r = ERR_FAILED;
        *pSize = mapped ? SysFileGetSize(n, &r) : SysFileGetSize_(n, &r);
        return r == ERR_OK;
    }
    // Never from the cache: a file changed at the same size must not send an old CRC.
    bool Crc(const char* n, RTS_UI32* pCrc) const
    {
        return (mapped ? SysFileGenerateCRC3(n, 0, pCrc, 0) : SysFileGenerateCRC3_(n, 0, pCrc, 0)) == ERR_OK;
    }
    bool Delete(const char* n) const { return (mapped ? SysFileDelete(n) : SysFileDelete_(n)) == ERR_OK; }
    bool Rename(const char* a, const char* b) const
    {
        return (mapped ? SysFileRename(a, b) : SysFileRename_(a, b)) == ERR_OK;
    }
    // The finished temporary file takes the host file's place; the file it
    // replaces is kept aside until then and put back when the rename fails.
    bool Replace(const char* part, const char* target, const char* old) const
    {
        // This is enough when no target stands in the way, or when the platform's rename
        // overwrites it. Otherwise the target is moved aside and the rename is tried again.
        if (Rename(part, target))
            return true;
        // A file left under this name by an earlier run could block the next rename. Normally
        // there is none, so the result is ignored.
        Delete(old);
        // On this exit the target still has its own name and the part file still exists; after any
        // false return the caller has to delete the part file.
        if (!Rename(target, old))
            return false;
        if (Rename(part, target)) {
            Delete(old);
            return true;
        }
        Rename(old, target);
        return false;
    }
};

// Returns a new block that the caller releases with PlcMemFree, or null when memory runs out.
// UploadFile checks both of its names before it opens anything.
char* WithSuffix(const char* psz, const char* pszSuffix)
{
    RTS_SIZE a = std::strlen(psz), b = std::strlen(pszSuffix);
    auto* p = static_cast<char*>(PlcMemAlloc(a + b + 1));
    if (p != nullptr) {
        std::memcpy(p, psz, a);
        // b + 1 takes the suffix's terminating zero along, which also ends the joined name.
        std::memcpy(p + a, pszSuffix, b + 1);
    }
    return p;
}

// A text tag's text when its zero byte lies inside the tag, else null.
const char* TagText(const RTS_UI8* p, RTS_UI32 len)
{
    // The search is bounded by the tag length, so a text without its zero byte is rejected here
    // instead of being read past the tag. An empty tag gives null too.
    return p != nullptr && std::memchr(p, 0, len) != nullptr ? reinterpret_cast<const char*>(p) : nullptr;
}

// The length includes the terminating zero, so "abc" is sent as 4 bytes; TagText on the reading
// side relies on the same convention. psz must not be null.
RTS_RESULT WriteText(BTagWriter* w, RTS_UI32 id, const char* psz)
{
    return BTagWriteSingleTag(w, id, BTAG_ALIGN_2, 1, psz, (RTS_UI32)std::strlen(psz) + 1);
}

} // namespace

// Common exit of the public services, which report two results. The return value tells whether the
// exchange with the controller worked, *plResult how the service itself ended. The caller may pass
// null for plResult, and success is logged only when both are good.
RTS_I32 CPLCComBase3::FileResult(const char* pszOp, RTS_I32 online, RTS_I32 lResult, RTS_I32* plResult)
{
    if (plResult != nullptr)
        *plResult = lResult;
    if (online == PLCCOM_OK && lResult == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-%s() successful", pszOp);
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-%s() failed, return value: %ld, lResult=%ld", pszOp, (long)online,
            (long)lResult);
    return online;
}

// ---- single services -------------------------------------------------------------------------

RTS_I32 CPLCComBase3::FileService(const char* pszOp, RTS_UI16 usService, RTS_UI32 ulTag, const char* pszA,
                                  const char* pszB, bool bTwoNames, RTS_I32* plResult)
{
    // A missing name is reported through *plResult alone while the return value stays PLCCOM_OK,
    // because no exchange was attempted. bTwoNames makes a null second name an error in a rename
    // instead of silently sending a request with one name.
    if (pszA == nullptr || (bTwoNames && pszB == nullptr))
        return FileResult(pszOp, PLCCOM_OK, PLCCOM_INVALID_PARAMETER, plResult);
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroup, usService);
    if (r == PLCCOM_OK) {
        // Both names of a rename use the same tag id, so only their order tells them apart: the
        // old name goes first.
        WriteText(&w, ulTag, pszA);
        if (bTwoNames)
            WriteText(&w, ulTag, pszB);
        r = ExchangeService(&w, kGroup, usService, &rd, &ok);
    }
    // Only a failed exchange ends here. When the exchange worked but ok is false, the return value
    // stays good and lResult keeps its failed preset; TransferInfo and EndTransfer treat that case
    // as a failed exchange instead.
    if (r != PLCCOM_OK)
        return FileResult(pszOp, PLCCOM_FAILED, PLCCOM_FAILED, plResult);
    // Preset to failed, so a reply that carries no result tag 0x08 does not pass as success.
    RTS_I32 lResult = PLCCOM_FAILED;
    if (ok)
        ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
            // The length is tested before TagU16 reads its two bytes; a shorter result tag counts
            // as a failure.
            if (id == 0x08)
                lResult = len >= 2 && TagU16(p) == 0 ? PLCCOM_OK : PLCCOM_FAILED;
            return true;
        });
    return FileResult(pszOp, PLCCOM_OK, lResult, plResult);
}

RTS_I32 CPLCComBase3::FileRename(const char* pszOldName, const char* pszNewName, RTS_I32* plResult)
{
    // The names are logged as pointers, so this line can run before FileService has checked them
    // for null.
    Log(LOG_COM, 0, "CPLCComBase3: ->FileRename(): pszOldFile=%p, pszNewFile=%p", (const void*)pszOldName,
        (const void*)pszNewName);
    return FileService("FileRename", kRenameFile, 0x01, pszOldName, pszNewName, true, plResult);
}

RTS_I32 CPLCComBase3::FileDelete(const char* pszName, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->FileDelete(): pszFile=%p", (const void*)pszName);
    return FileService("FileDelete", kDeleteFile, 0x01, pszName, nullptr, false, plResult);
}

RTS_I32 CPLCComBase3::CreateDirectory(const char* pszDir, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->CreateDirectory(): pszDir=%p", (const void*)pszDir);
    // Directory names travel under tag 0x0B, file names under 0x01; otherwise the directory
    // services take the same path through FileService.
    return FileService("CreateDirectory", kCreateDir, 0x0B, pszDir, nullptr, false, plResult);
}

RTS_I32 CPLCComBase3::RenameDirectory(const char* pszOldDir, const char* pszNewDir, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->RenameDirectory(): pszOldDir=%p, pszNewDir=%p", (const void*)pszOldDir,
        (const void*)pszNewDir);
    return FileService("RenameDirectory", kRenameDir, 0x0B, pszOldDir, pszNewDir, true, plResult);
}

RTS_I32 CPLCComBase3::DeleteDirectory(const char* pszDir, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->DeleteDirectory(): pszDir=%p", (const void*)pszDir);
    return FileService("DeleteDirectory", kDeleteDir, 0x0B, pszDir, nullptr, false, plResult);
}

// ---- transfers ---------------------------------------------------------------------------------

// 8/2 or 8/5 and its result box: the exchange's result; *pbOk when the box
// said 0 and every field read from it was whole.
RTS_I32 CPLCComBase3::TransferInfo(RTS_UI16 usService, const char* pszPlcFile, RTS_UI32 ulCrc, RTS_UI32 ulSize,
                                   RTS_UI32* pulHandle, RTS_UI32* pulSize, bool* pbOk)
{
    *pulHandle = kNoHandle;
    *pbOk = false;
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroup, usService);
    if (r != PLCCOM_OK)
        return r;
    WriteText(&w, 0x01, pszPlcFile);
    // The order is CRC, then size, each passed through Swap32 for the wire. An upload sends the
    // same tag with both fields zero, as it learns the size from the reply.
    RTS_UI32 info[2] = {Swap32(ulCrc), Swap32(ulSize)};
    BTagWriteSingleTag(&w, 0x02, BTAG_ALIGN_0, 0, info, sizeof(info));
    r = ExchangeService(&w, kGroup, usService, &rd, &ok);
    if (r != PLCCOM_OK || !ok)
        return PLCCOM_FAILED;
    // result must be earned by a tag 0x08, whereas whole holds until a short or malformed field
    // clears it. sized starts true for a download, because only an upload reply has to announce a
    // size.
    bool result = false, whole = true, sized = usService != kUploadInfo;
    RTS_UI32 id = 0, len = 0;
    RTS_UI8* p = nullptr;
    bool complex = false;
    int step;
    while ((step = NextTag(&rd, &id, &p, &len, &complex)) == 1) {
        if (!complex)
            continue;
        // The fields of interest sit inside the complex tag 0x84. Other complex tags are skipped
        // as a unit, so their contents are not taken for fields of the result box.
        if (id != 0x84) {
            SkipTag(&rd);
            continue;
        }
        int inner = ForEachDataTag(&rd, [&](RTS_UI32 cid, const RTS_UI8* cp, RTS_UI32 clen) {
            if (cid == 0x08) {
                result = clen >= 2 && TagU16(cp) == 0;
            } else if (cid == 0x03) {
                // A handle field under 4 bytes is not read; it clears whole, and the caller sees
                // the transfer as refused.
                if (clen >= 4)
                    *pulHandle = TagU32(cp);
                else
                    whole = false;
            } else if (cid == 0x02 && usService == kUploadInfo) {
                // The size is the second 32-bit value, at offset 4, so the tag needs at least 8
                // bytes. The first value is not used.
                sized = clen >= 8;
                if (sized)
                    *pulSize = TagU32(cp + 4);
            }
            return true;
        });
        if (inner < 0)
            whole = false;
    }
    *pbOk = result && whole && sized && step == 0;
    // A refusal by the controller still returns PLCCOM_OK, with *pbOk false. A handle may have
    // been delivered even then, which is why both transfers go on to EndTransfer whenever they
    // hold one.
    return PLCCOM_OK;
}

// 8/8 (complete) or 8/9 (abort): the exchange's result; *plResult 0 only for
// a completion the controller confirmed.
RTS_I32 CPLCComBase3::EndTransfer(RTS_UI32 ulHandle, const char* pszPlcFile, bool bComplete, RTS_I32* plResult)
{
    *plResult = PLCCOM_FAILED;
    const RTS_UI16 service = bComplete ? kComplete : kAbort;
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroup, service);
    if (r != PLCCOM_OK)
        return r;
    RTS_UI32 handle = Swap32(ulHandle);
    // Handle and file name share one tag: 4 bytes of handle, then the name with its zero, then
    // fill bytes. For "a.bin" that is 4 + 6 = 10 bytes before filling.
    BTagWriterStartTag(&w, 0x07, BTAG_ALIGN_0, 0);
    BTagWriterAppendBlob(&w, &handle, 4);
    BTagWriterAppendBlob(&w, pszPlcFile, (RTS_UI32)std::strlen(pszPlcFile) + 1);
    BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_0);
    BTagWriterEndTag(&w, 0x07);
    r = ExchangeService(&w, kGroup, service, &rd, &ok);
    if (r != PLCCOM_OK || !ok)
        return PLCCOM_FAILED;
    ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
        // An abort leaves *plResult failed even when the controller confirms it, because the
        // transfer as a whole did not succeed.
        if (id == 0x07)
            *plResult = bComplete && len >= 2 && TagU16(p) == 0 ? PLCCOM_OK : PLCCOM_FAILED;
        return true;
    });
    return PLCCOM_OK;
}

RTS_I32 CPLCComBase3::UploadFile(const char* pszPlcFile, const char* pszHostFile, RTS_I32* plResult,
                                 RTS_I32 bMappedPath)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->UploadFile(): pszPlc=%p, pszHost=%p", (const void*)pszPlcFile,
        (const void*)pszHostFile);
    if (pszPlcFile == nullptr)
        return FileResult("UploadFile", PLCCOM_OK, PLCCOM_INVALID_PARAMETER, plResult);
    // Without a host name the file is stored under its controller name; DownloadFile has the
    // mirrored rule.
    const char* host = pszHostFile != nullptr ? pszHostFile : pszPlcFile;
    const HostFiles files{bMappedPath != 0};
    char* part = WithSuffix(host, kPartSuffix);
    char* old = WithSuffix(host, kOldSuffix);
    // All data goes to the part file, so the host file stays untouched until Replace(). The test
    // on part and old comes first, so Open() never receives a null name.
    RTS_HANDLE h = part != nullptr && old != nullptr ? files.Open(part, AM_WRITE) : RTS_INVALID_HANDLE;
    if (h == RTS_INVALID_HANDLE) {
        PlcMemFree(part);
        PlcMemFree(old);
        return FileResult("UploadFile", PLCCOM_FAILED, PLCCOM_FAILED, plResult);
    }

    RTS_I32 online = PLCCOM_OK, lResult = PLCCOM_FAILED;
    RTS_UI32 handle = kNoHandle, size = 0, received = 0;
    bool success = false, last = false, broken = false;
    if (TransferInfo(kUploadInfo, pszPlcFile, 0, 0, &handle, &size, &success) != PLCCOM_OK) {
        online = PLCCOM_FAILED;
    } else if (handle == kNoHandle) {
        // nothing was opened: only an empty file can have been "transferred"
        lResult = success && size == 0 ? PLCCOM_OK : PLCCOM_FAILED;
    } else {
        // success tells whether the previous step was good, and received never exceeds size. The
        // controller chooses the block lengths: a file of 2500 bytes may arrive as 1000, 1000 and
        // 500, after which received equals size and the loop ends.
        while (success && received < size && !last && !broken) {
            // Cleared at the start of each round, so that every break below leaves it false and
            // the transfer ends as an abort.
            success = false;
            RTS_UI32 blockLen = 0, added = 0;
            BTagWriter w;
            BTagReader rd;
            bool ok = false;
            RTS_UI32 req[2] = {Swap32(handle), 0};
            if (BeginService(&w, kGroup, kUploadBlock) != PLCCOM_OK)
                break;
            BTagWriteSingleTag(&w, 0x05, BTAG_ALIGN_0, 0, req, sizeof(req));
            if (ExchangeService(&w, kGroup, kUploadBlock, &rd, &ok) != PLCCOM_OK || !ok)
                break;
            int step = ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
                if (id == 0x06) {
                    // The length tag has to precede its data tag. Without it blockLen is 0,
                    // nothing is written, and the round ends as broken.
                    blockLen = len >= 4 ? TagU32(p) : 0;
                } else if (id == 0x05 || id == 0x07) {
                    // Both ids carry data and are handled alike; 0x07 additionally marks the final
                    // block.
                    if (id == 0x07)
                        last = true;
                    // the count must stay within the announced size, the length within the tag
                    if (blockLen > len || blockLen > size - received) {
                        // Comparing with size - received cannot wrap, as received is at most size,
                        // whereas received + blockLen could overflow. With size 2500 and received
                        // 2000, a block of 600 is refused because only 500 bytes remain.
                        broken = true;
                        return false;
                    }
                    RTS_RESULT wr = ERR_OK;
                    // A short write, for example on a full disk, is treated like a failed one,
                    // since the part file would have a gap.
                    if (blockLen > 0 && SysFileWrite(h, p, blockLen, &wr) != blockLen) {
                        broken = true;
                        return false;
                    }
                    received += blockLen;
                    added += blockLen;
                    // The length is used up here, so a second data tag in the same reply needs its
                    // own length tag.
                    blockLen = 0;
                    success = true;
                } else if (id == 0x08) {
                    // A result tag that follows the data can still turn the block into a failure.
                    // A good result without data does not keep the loop going, because added stays
                    // 0.
                    success = len >= 2 && TagU16(p) == 0;
                }
                return true;
            });
            // A block that adds nothing would be asked for again for ever.
            if (step < 0 || added == 0)
                broken = true;
        }
        // Reaching the announced size is not enough; the final block tag must have been seen too.
        // If 2500 of 2500 bytes came in but the last block used 0x05, the transfer is aborted. An
        // empty file with an open handle never enters the loop, hence the exception for size 0.
        const bool complete = success && !broken && received == size && (last || size == 0);
        // Every path that holds a handle passes through here, as completion or as abort. lResult
        // becomes good only when the controller confirms a completion.
        if (EndTransfer(handle, pszPlcFile, complete, &lResult) != PLCCOM_OK) {
            online = PLCCOM_FAILED;
            lResult = PLCCOM_FAILED;
        }
    }
    // The part file must be closed before it is renamed or deleted, as some platforms refuse
    // either on an open file.
    files.Close(h);
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        // Reached only after the controller confirmed the completion, so an incomplete upload
        // never displaces the host file.
        if (!files.Replace(part, host, old)) {
            lResult = PLCCOM_FAILED;
            files.Delete(part);
            Log(LOG_COM, 1, "CPLCComBase3: UploadFile() could not put the received file in place of the host file");
        }
    } else {
        files.Delete(part);
        Log(LOG_COM, 1, "CPLCComBase3: UploadFile() stopped after %lu of %lu bytes; the host file is unchanged",
            (unsigned long)received, (unsigned long)size);
    }
    PlcMemFree(part);
    PlcMemFree(old);
    return FileResult("UploadFile", online, lResult, plResult);
}

RTS_I32 CPLCComBase3::DownloadFile(const char* pszHostFile, const char* pszPlcFile, RTS_I32* plResult,
                                   RTS_I32 bMappedPath)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->DownloadFile(): pszHost=%p, pszPlc=%p", (const void*)pszHostFile,
        (const void*)pszPlcFile);
    if (pszHostFile == nullptr)
        return FileResult("DownloadFile", PLCCOM_OK, PLCCOM_INVALID_PARAMETER, plResult);
    // The host name serves for both sides when no controller name is given, so only the host name
    // is mandatory.
    const char* plc = pszPlcFile != nullptr ? pszPlcFile : pszHostFile;
    const HostFiles files{bMappedPath != 0};
    RTS_SIZE hostSize = 0;
    RTS_UI32 crc = 0;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    // The info request carries size and CRC as 32-bit fields, so both are needed up front and a
    // file above 4294967295 bytes is refused. Opening comes last in the chain; when an earlier
    // step fails, no handle exists that would have to be closed.
    if (!files.Size(pszHostFile, &hostSize) || hostSize > 0xFFFFFFFFu || !files.Crc(pszHostFile, &crc) ||
        (h = files.Open(pszHostFile, AM_READ)) == RTS_INVALID_HANDLE) {
        Log(LOG_COM, 1, "CPLCComBase3: DownloadFile() could not read the host file");
        return FileResult("DownloadFile", PLCCOM_OK, PLCCOM_FAILED, plResult);
    }
    const RTS_UI32 size = (RTS_UI32)hostSize;
    RTS_I32 lResult = PLCCOM_FAILED;
    RTS_UI32 handle = kNoHandle, unused = 0, sent = 0;
    bool success = false;
    // TransferInfo writes the size output only for uploads, so unused keeps its 0 here.
    if (TransferInfo(kDownloadInfo, plc, crc, size, &handle, &unused, &success) == PLCCOM_OK) {
        if (handle == kNoHandle) {
            // When the controller accepts without giving a handle, the download counts as done: no
            // block is sent and no completion follows.
            lResult = success ? PLCCOM_OK : PLCCOM_FAILED;
        } else {
            // An empty file skips this loop with success still set from the info reply; sent and
            // size are both 0, so it is completed normally.
            while (success && sent < size) {
                success = false;
                BTagWriter w;
                BTagReader rd;
                bool ok = false;
                RTS_UI8* pLen = nullptr;
                RTS_UI8* pData = nullptr;
                RTS_UI32 handleField = Swap32(handle);
                if (BeginService(&w, kGroup, kDownloadBlock) != PLCCOM_OK)
                    break;
                BTagWriterStartTag(&w, 0x06, BTAG_ALIGN_0, 0);
                // Reserves the 4 bytes of the length field inside the request. The block length
                // depends on the room left after the following tag has been started, so the value
                // is filled in through pLen later.
                BTagWriterAppendRaw(&w, &pLen, 4);
                BTagWriterEndTag(&w, 0x06);
                BTagWriterStartTag(&w, 0x05, BTAG_ALIGN_0, 0);
                BTagWriterAppendBlob(&w, &handleField, 4);
                // Measured after the length tag and the handle have been written, so it is the
                // room that remains for file data and the margin.
                const RTS_UI32 avail = BTagWriterGetAvailableBuffer(&w);
                if (pLen == nullptr || avail <= kBlockMargin)
                    break;
                // Takes the rest of the file or what fits, whichever is smaller. With 2500 bytes
                // to send and avail at 1006, the blocks are 1000, 1000 and 500 bytes.
                RTS_UI32 n = size - sent < avail - kBlockMargin ? size - sent : avail - kBlockMargin;
                // A short read, as when the host file shrank after its size was taken, leaves the
                // loop with success false. The unfinished request is then not sent and the
                // transfer is aborted.
                RTS_RESULT rr = ERR_OK;
                // straight from the host file into the request
                if (BTagWriterAppendRaw(&w, &pData, n) != ERR_OK || pData == nullptr ||
                    SysFileRead(h, pData, n, &rr) != n)
                    break;
                BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_0);
                BTagWriterEndTag(&w, 0x05);
                // The length field states only the file bytes, without the handle or the fill
                // bytes, so the padding cannot be mistaken for content.
                const RTS_UI32 lenField = Swap32(n);
                std::memcpy(pLen, &lenField, 4);
                if (ExchangeService(&w, kGroup, kDownloadBlock, &rd, &ok) != PLCCOM_OK || !ok)
                    break;
                ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
                    // The controller acknowledges a block with a result under tag 0x05. A reply
                    // without one leaves success false and ends the loop.
                    if (id == 0x05)
                        success = len >= 2 && TagU16(p) == 0;
                    return true;
                });
                // Counted only after the acknowledgement, so the byte count in the failure log
                // covers accepted blocks alone.
                if (success)
                    sent += n;
            }
            const bool complete = success && sent == size;
            // The return value can be ignored because EndTransfer sets lResult to failed first and
            // changes it only for a confirmed completion.
            EndTransfer(handle, plc, complete, &lResult);
        }
    }
    files.Close(h);
    if (lResult != PLCCOM_OK)
        Log(LOG_COM, 1, "CPLCComBase3: DownloadFile() stopped after %lu of %lu bytes", (unsigned long)sent,
            (unsigned long)size);
    // The online result stays 0: callers read every failure from lResult.
    return FileResult("DownloadFile", PLCCOM_OK, lResult, plResult);
}

// ---- listing -----------------------------------------------------------------------------------

// One 8/12 reply into the listing: 0, or -1 for a result other than 0 and 27,
// a malformed or short tag, an extra value without an entry, or no memory.
RTS_I32 CPLCComBase3::DirectoryReply(BTagReader* pReader, StringPairList* pList, bool* pbMore,
                                     RTS_UI32* pulContinuation)
{
    // Once set to failed, this is not reset. Reading goes on to the end of the reply, so entries
    // may still be added to a list that ReadDirectory will then discard.
    RTS_I32 result = PLCCOM_OK;
    RTS_UI32 id = 0, len = 0;
    RTS_UI8* p = nullptr;
    bool complex = false;
    int step;
    while ((step = NextTag(pReader, &id, &p, &len, &complex)) == 1) {
        // the controller's runtime error in place of the listing
        if (!complex && id == PLCCOM3_TAG_RUNTIME_ERROR)
            result = PLCCOM_FAILED;
        if (!complex)
            continue;
        // The listing is nested: 0x8D holds one 0x90 block per entry, and the fields lie inside
        // those blocks.
        if (id != 0x8D) {
            SkipTag(pReader);
            continue;
        }
        int entries;
        // This loop reuses the outer loop's id, p, len and complex; that works because the outer
        // loop fetches all four anew with its next NextTag.
        while ((entries = NextTag(pReader, &id, &p, &len, &complex)) == 1) {
            if (!complex)
                continue;
            if (id != 0x90) {
                SkipTag(pReader);
                continue;
            }
            // a name belongs to the entry block it came in
            const char* name = nullptr;
            int inner = ForEachDataTag(pReader, [&](RTS_UI32 cid, const RTS_UI8* cp, RTS_UI32 clen) {
                if (cid == 0x0E) {
                    name = TagText(cp, clen);
                    if (name == nullptr)
                        result = PLCCOM_FAILED;
                } else if (cid == 0x0F) {
                    // The flags are the 32-bit value at offset 16, so the tag needs 16 + 4 = 20
                    // bytes. An entry whose flags contain kDirectoryBit, such as 0x12, is stored
                    // with 2, any other with 0.
                    if (clen < 20)
                        result = PLCCOM_FAILED;
                    else if (name != nullptr &&
                             StringPairListAdd(pList, name, (TagU32(cp + 16) & kDirectoryBit) != 0 ? 2 : 0) == 0)
                        result = PLCCOM_FAILED;
                    // The name is used up, so a second 0x0F tag in the same block cannot add the
                    // entry twice. It also means the name tag has to come before this one.
                    name = nullptr;
                } else if (cid == 0x11) {
                    if (clen < 4 || StringPairListSetExtra(pList, TagU32(cp)) == 0)
                        result = PLCCOM_FAILED;
                } else if (cid == 0x08) {
                    // A result tag that is too short becomes 0xFFFF, which is neither 0 nor
                    // kMoreEntries and so fails the listing.
                    const RTS_UI16 code = clen >= 2 ? TagU16(cp) : 0xFFFF;
                    if (code == kMoreEntries)
                        *pbMore = true;
                    else if (code != 0)
                        result = PLCCOM_FAILED;
                } else if (cid == 0x1F) {
                    if (clen < 4)
                        result = PLCCOM_FAILED;
                    else
                        *pulContinuation = TagU32(cp);
                }
                return true;
            });
            if (inner < 0)
                result = PLCCOM_FAILED;
        }
        if (entries < 0)
            result = PLCCOM_FAILED;
    }
    return step < 0 ? PLCCOM_FAILED : result;
}

RTS_I32 CPLCComBase3::ReadDirectory(StringPairList** ppList, const char* pszPath, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->ReadDirectory(): pszBaseDir=%p", (const void*)pszPath);
    // The caller receives a list only after complete success and then owns it. With a valid
    // ppList, *ppList is null in every other case.
    if (ppList == nullptr)
        return FileResult("ReadDirectory", PLCCOM_OK, PLCCOM_INVALID_PARAMETER, plResult);
    *ppList = nullptr;
    auto* list = static_cast<StringPairList*>(PlcMemAlloc(sizeof(StringPairList)));
    if (list == nullptr)
        return FileResult("ReadDirectory", PLCCOM_FAILED, PLCCOM_FAILED, plResult);
    StringPairListInit(list);

    // online turns good with the first answered round and stays so. If a later round fails, the
    // caller therefore gets PLCCOM_OK with a failed *plResult; if the first one fails, both are
    // failed.
    RTS_I32 online = PLCCOM_FAILED, lResult = PLCCOM_OK;
    RTS_UI32 continuation = 0, sentContinuation = 0;
    for (RTS_UI32 round = 0;; ++round) {
        BTagWriter w;
        BTagReader rd;
        bool ok = false;
        RTS_I32 r = BeginService(&w, kGroup, kList);
        if (r == PLCCOM_OK) {
            // Only the first request names the directory, and a null path is sent as no tag at
            // all. Later rounds identify the listing by the continuation value from the previous
            // reply.
            if (round > 0) {
                const RTS_UI32 c = Swap32(continuation);
                BTagWriteSingleTag(&w, 0x0C, BTAG_ALIGN_0, 0, &c, 4);
            } else if (pszPath != nullptr) {
                WriteText(&w, 0x0B, pszPath);
            }
            r = ExchangeService(&w, kGroup, kList, &rd, &ok);
        }
        if (r != PLCCOM_OK || !ok) {
            // a listing cut short is not a listing
            lResult = PLCCOM_FAILED;
            if (round > 0) {
                Log(LOG_COM, 1, "CPLCComBase3: ReadDirectory() continuation %lu failed after %lu entries",
                    (unsigned long)round, (unsigned long)StringPairListGetCount(list));
            }
            break;
        }
        online = PLCCOM_OK;
        bool more = false;
        if (DirectoryReply(&rd, list, &more, &continuation) != PLCCOM_OK)
            lResult = PLCCOM_FAILED;
        if (!more || lResult != PLCCOM_OK)
            break;
        // Stops a listing that makes no progress. If round 0 delivers 7 and the reply to 7
        // delivers 7 again, the next request would just repeat. continuation is not cleared
        // between rounds, so a reply that announces more but omits the value is caught by the same
        // comparison, or by the test for 0 in the first round.
        if (continuation == 0 || (round > 0 && continuation == sentContinuation) || round + 1 >= kListRoundsMax) {
            lResult = PLCCOM_FAILED;
            Log(LOG_COM, 1, "CPLCComBase3: ReadDirectory() ends: more entries announced without a new continuation");
            break;
        }
        sentContinuation = continuation;
    }
    if (online == PLCCOM_OK && lResult == PLCCOM_OK) {
        *ppList = list;
    } else {
        // The contents go first, then the structure itself, which was allocated separately above.
        // Partial listings are discarded here too.
        StringPairListFree(list);
        PlcMemFree(list);
    }
    return FileResult("ReadDirectory", online, lResult, plResult);
}
