// Settings by section and key, with defaults: a missing key yields the default
// and result 1 (ERR_FAILED).
// Thread rules: any thread.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

RTS_API RTS_RESULT SettgSetDatabaseName(const char* pszName);
RTS_API RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                                    RTS_UI32 ulFlags);
// Copies at most *piSize - 1 characters; *piSize = characters copied.
RTS_API RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piSize,
                                       const char* pszDefault, RTS_UI32 ulFlags);
RTS_API RTS_RESULT SettgGetWStringValue(const char* pszSection, const char* pszKey, RTS_WCHAR* pwszValue,
                                        RTS_I32* piSize, const RTS_WCHAR* pwszDefault, RTS_UI32 ulFlags);
RTS_API RTS_RESULT SettgSetIntValue(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_I32 iRadix);
RTS_API RTS_RESULT SettgSetStringValue(const char* pszSection, const char* pszKey, const char* pszValue,
                                       RTS_I32 iLength);
RTS_API RTS_RESULT SettgSetWStringValue(const char* pszSection, const char* pszKey, const RTS_WCHAR* pwszValue,
                                        RTS_I32 iCount);
RTS_API RTS_RESULT SettgRemoveKey(const char* pszSection, const char* pszKey);
