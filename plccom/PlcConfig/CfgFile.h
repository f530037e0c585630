// The ini-style configuration-file reader of the records: "[section]" header
// lines, "key=value" lines and ';' comment lines.
//
// Its rules, which callers rely on:
// - the section pattern "[name]" is found anywhere in a line, case-sensitively;
// - after it, a line holding both '[' and ']' ends the section (also a comment);
// - a key matches only when the line begins with it and '=' follows at once;
// - the value is everything after the first '=', not trimmed, quotes kept;
// - CR, LF and CRLF end a line (an LF right after a line end belongs to it);
//   the last line needs no line end; a line of 512 characters or more is read
//   in pieces of at most 511, each examined as a line of its own.
// A file is read once into memory per call; CfgFileLoad keeps it for callers
// that read many keys. Only regular files up to CFGFILE_MAX_SIZE are read; a
// file that cannot be read is treated like a missing key.
// Thread rules: no shared state; a loaded file is read-only and may be read
// from any thread.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

#define CFGFILE_MAX_SIZE (4u * 1024u * 1024u)
#define CFGFILE_LINE_SIZE 512 // a line buffer: 511 characters and the terminator

typedef struct {
    char* pData;
    RTS_SIZE nSize;
} CfgFile;

// 1 when the file was read into *pFile (free it with CfgFileUnload), else 0
// and *pFile empty.
RTS_I32 CfgFileLoad(const char* pszFile, CfgFile* pFile);
// Bytes this thread's lookups have written into their line buffers so far:
// what a lookup costs, for tests (it grows with the lines read, not with the
// buffer's size).
RTS_UI64 CfgFileLineBytesWritten();
void CfgFileUnload(CfgFile* pFile);

// 1 when the key was found in the section, else 0 with the default in the
// buffer (cut to size - 1 characters). 0 without writing for a null argument
// or a size of 0.
RTS_I32 CfgFileGetString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszBuffer,
                         RTS_UI32 ulSize, const char* pszFile);
// The value as a number ("16#", "8#", "2#", else signed decimal), else the default.
RTS_I32 CfgFileGetInt(const char* pszSection, const char* pszKey, RTS_I32 iDefault, const char* pszFile);
// The value decoded into UTF-16, low byte first: '"' is dropped, a backslash
// with two hexadecimal digits gives that byte, any other character its own
// byte. 1 when found; else 0 with the wide default. The text is always
// terminated inside the buffer (size in characters).
RTS_I32 CfgFileGetWString(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszDefault,
                          RTS_WCHAR* pwszBuffer, RTS_UI32 ulSize, const char* pszFile);

// The same three on a loaded file (a null file reads as empty).
RTS_I32 CfgFileFindString(const CfgFile* pFile, const char* pszSection, const char* pszKey, const char* pszDefault,
                          char* pszBuffer, RTS_UI32 ulSize);
RTS_I32 CfgFileFindInt(const CfgFile* pFile, const char* pszSection, const char* pszKey, RTS_I32 iDefault);
RTS_I32 CfgFileFindWString(const CfgFile* pFile, const char* pszSection, const char* pszKey,
                           const RTS_WCHAR* pwszDefault, RTS_WCHAR* pwszBuffer, RTS_UI32 ulSize);
