// Fuzzes the binary-tag reader over a file against the same reader over the
// same bytes in memory: both walks must agree step by step (results, end
// flags, ids, lengths, positions and every data tag's bytes). First byte: how
// many bytes of the file lie before the content (0..7).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/CmpBinTagUtil/CmpBinTagUtilItf.h"
#include "os/SysFile/SysFileItf.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// One file name per process; the file is removed as soon as it is open, so a
// crashing input leaves nothing behind.
const std::string& FilePath()
{
    static const std::string path = "/tmp/fuzz_btag_file_" + std::to_string(getpid()) + ".bin";
    return path;
}

void Lockstep(BTagReader* mem, BTagReader* file, size_t size)
{
    // Every step enters or leaves a tag or ends, so the walk is bounded by the bytes.
    const size_t limit = 4 * size + 8;
    for (size_t i = 0; i < limit; ++i) {
        Check(BTagReaderPeekNext(mem) == BTagReaderPeekNext(file) || BTagReaderPeekNext(file) == -1);
        RTS_I32 fm = -1, ff = -1;
        RTS_RESULT rm = BTagReaderMoveNext(mem, &fm);
        RTS_RESULT rf = BTagReaderMoveNext(file, &ff);
        Check(rm == rf && fm == ff);
        Check(mem->iTop == file->iTop);
        if (rm != ERR_OK || fm == 2) {
            Check(mem->ulPosition == file->ulPosition);
            return;
        }
        RTS_UI32 dm = 0, df = 0;
        if (fm == 0) {
            Check(BTagReaderIsDataTag(mem, &dm) == ERR_OK && BTagReaderIsDataTag(file, &df) == ERR_OK && dm == df);
        }
        // Entering a data tag passes its content at once in memory only: the
        // file reader passes it when the content is read.
        if (!dm) {
            Check(mem->ulPosition == file->ulPosition);
            if (fm != 0)
                continue;
        }
        RTS_UI32 idm = 0, idf = 0, lm = 0, lf = 0;
        Check(BTagReaderGetTagId(mem, &idm) == ERR_OK && BTagReaderGetTagId(file, &idf) == ERR_OK && idm == idf);
        Check(BTagReaderGetTagLen(mem, &lm) == ERR_OK && BTagReaderGetTagLen(file, &lf) == ERR_OK && lm == lf);
        if (!dm)
            continue;
        RTS_UI8 *pm = nullptr, *pf = nullptr;
        RTS_UI32 nm = 0, nf = 0;
        Check(BTagReaderGetContent(mem, &pm, &nm) == ERR_OK);
        Check(BTagReaderGetContent(file, &pf, &nf) == ERR_OK);
        Check(nm == nf && nm == lm && (nm == 0 || std::memcmp(pm, pf, nm) == 0));
        Check(mem->ulPosition == file->ulPosition);
    }
    Check(false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 16))
        return 0;
    const size_t skip = data[0] & 7;
    if (size - 1 < skip)
        return 0;
    const RTS_UI8* bytes = data + 1;
    const size_t n = size - 1;
    FILE* f = std::fopen(FilePath().c_str(), "wb");
    if (f == nullptr)
        return 0;
    Check(std::fwrite(bytes, 1, n, f) == n);
    std::fclose(f);

    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysFileOpen(FilePath().c_str(), AM_READ, &r);
    unlink(FilePath().c_str());
    Check(h != RTS_INVALID_HANDLE);
    Check(SysFileSetPos(h, skip) == ERR_OK);
    // Data tags do not overlap: a receiving buffer of the content's size holds them all.
    std::vector<RTS_UI8> content(bytes + skip, bytes + n);
    std::vector<RTS_UI8> receive(content.size());
    BTagReader mem, file;
    Check(BTagReaderInit(&mem, content.empty() ? nullptr : content.data(), (RTS_UI32)content.size()) == ERR_OK);
    Check(BTagReaderFileInit(&file, receive.empty() ? nullptr : receive.data(), (RTS_UI32)receive.size(), h) ==
          ERR_OK);
    Lockstep(&mem, &file, content.size());
    SysFileClose(h);
    return 0;
}
