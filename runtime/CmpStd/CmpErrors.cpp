/*
 * Turns a result code into text: named codes return string literals from a switch generated out of
 * the result table, the others a formatted number.
 */
#include "runtime/CmpStd/CmpErrors.h"

#include <cstdio>

const char* RtsResultName(RTS_RESULT code)
{
    switch (code) {
#define RTS_RESULT_NAME_ROW(name, value) \
    case value:                          \
        return #name;
        RTS_RESULT_TABLE(RTS_RESULT_NAME_ROW)
#undef RTS_RESULT_NAME_ROW
    default:
        break;
    }
    // The thread's next unnamed code overwrites this text; a named code leaves it alone.
    static thread_local char s_text[40];
    if (code >= ERR_TLS_CERT_FIRST && code <= ERR_TLS_CERT_LAST)
        std::snprintf(s_text, sizeof(s_text), "ERR_TLS_CERT_%u", (unsigned)code);
    else if (code >= ERR_PKCS12_FIRST && code <= ERR_PKCS12_LAST)
        std::snprintf(s_text, sizeof(s_text), "ERR_PKCS12_%u", (unsigned)code);
    else
        std::snprintf(s_text, sizeof(s_text), "ERR_%u", (unsigned)code);
    return s_text;
}
