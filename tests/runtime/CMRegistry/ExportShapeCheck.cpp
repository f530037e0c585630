// Compiled, not run: rows whose function the barrier cannot answer for must
// not compile. SHAPE_CASE 0 is the well-formed control; each other case is
// one way a new export could slip through.
#include <cstdarg>

#include "runtime/CM/CmpEntryKit.h"

namespace {

struct Pair {
    int a, b;
};

void* Opened(RTS_RESULT*) { return nullptr; }
RTS_RESULT Traced(const char*, ...) { return ERR_OK; }
RTS_RESULT TracedV(const char*, va_list) { return ERR_OK; }
Pair Paired() { return {}; }

} // namespace

#if SHAPE_CASE == 0
RTS_ON_THROW(Opened, Handle)
RTS_ON_THROW_VA(Traced, TracedV)
const CmpExportEntry s_rows[] = {CMP_C_ROW(Opened), CMP_C_ROW(Traced), CMP_TABLE_END};
#elif SHAPE_CASE == 1
// A void* return without its declared answer: a handle or a pointer?
const CmpExportEntry s_rows[] = {CMP_C_ROW(Opened), CMP_TABLE_END};
#elif SHAPE_CASE == 2
// A variadic export without its va_list twin.
const CmpExportEntry s_rows[] = {CMP_C_ROW(Traced), CMP_TABLE_END};
#elif SHAPE_CASE == 3
// A structure by value has no failure value.
const CmpExportEntry s_rows[] = {CMP_C_ROW(Paired), CMP_TABLE_END};
#endif

const CmpExportEntry* RowsForTheCompiler() { return s_rows; }
