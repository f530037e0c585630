// Heap texts and blocks of the controller service clients: every record and
// transport of plccom allocates through these, so one test seam can make an
// allocation fail and one wipe clears secrets before their memory goes back.
// Thread rules: any thread; the failure seam is for single-threaded tests.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

// Zero-filled block, or null when memory runs out (or the seam says so).
void* PlcMemAlloc(RTS_SIZE nSize);
// Nothing for null.
void PlcMemFree(void* p);
// Heap copy of a text; null for null or when memory runs out.
char* PlcStrDup(const char* psz);
// Heap copy of at most nMax characters of a text, always terminated.
char* PlcStrNDup(const char* psz, RTS_SIZE nMax);
RTS_WCHAR* PlcWStrDup(const RTS_WCHAR* pwsz);
RTS_SIZE PlcWStrLen(const RTS_WCHAR* pwsz);
// Overwrites n bytes with zeros in a way the compiler does not drop.
void PlcMemWipe(void* p, RTS_SIZE n);
// Wipes a text (a password) and frees it; nothing for null.
void PlcStrWipeFree(char* psz);

// Test seam: the next nSucceed allocations succeed, every later one fails,
// until PlcMemFailReset. Not for production callers.
void PlcMemFailAfter(RTS_I32 nSucceed);
void PlcMemFailReset();
