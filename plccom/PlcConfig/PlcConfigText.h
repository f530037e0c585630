// Small text utilities that go with the configuration records: numbers with
// radix prefixes, the text form of node addresses, a bounded case-insensitive
// compare and a file-path splitter.
// Thread rules: no state; any thread.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

// Result of NodeAddressFromString for a malformed part: no digit, more than
// four digits, or more parts than allowed.
#define NODEADDR_ERR_FORMAT (-402)
#define NODEADDR_ERR_CHARACTER (-1)

// Value of a hexadecimal digit of either case, or -1.
RTS_I32 PlcHexDigit(char c);

// "16#" unsigned hexadecimal, "8#" octal, "2#" binary (tested in that order),
// anything else signed decimal. Reading stops at the first character that is
// not part of the number (so no digits give 0); values that do not fit in 32
// bits stay at the largest value of their kind.
RTS_I32 PlcParseNumber(const char* psz);

// Writes each 16-bit part (two bytes, high byte first) as "%04X." and puts the
// terminator in place of the last dot: 5 x count bytes are needed (1 for a
// count of 0). 1, or 0 for a null argument or a buffer too small.
RTS_I32 NodeAddressToString(const RTS_UI8* pbyAddress, RTS_UI32 ulParts, char* pszBuffer, RTS_UI32 ulSize);
// Parts of one to four hexadecimal digits separated by '.' or ':'; blanks and
// tabs are ignored. Returns the number of parts and *pResult 0; on error 0
// with NODEADDR_ERR_FORMAT or NODEADDR_ERR_CHARACTER (also for a null text).
// pbyAddress (may be null) receives two bytes per part, high byte first, and
// must hold 2 x ulMaxParts bytes.
RTS_UI32 NodeAddressFromString(const char* pszText, RTS_UI32 ulMaxParts, RTS_UI8* pbyAddress, RTS_I32* pResult);

// Case-insensitive compare of at most n characters; where one text ends, the
// raw difference; -1 when either is null.
RTS_I32 CompareNoCaseN(const char* pszA, const char* pszB, RTS_SIZE n);

// Splits a path into drive (up to and including the first ':'), directory (up
// to and including the last '\' or '/'), name (after the last separator, the
// whole path without one) and extension (from the first '.' of the whole path;
// left unchanged when there is none). Each output may be null and must be as
// large as the path. Nothing happens for a null or empty path.
void SplitFilePath(const char* pszPath, char* pszDrive, char* pszDir, char* pszName, char* pszExt);
