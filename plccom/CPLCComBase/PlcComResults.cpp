/*
 * Turns a result number into its table name, or formats an unlisted one into per-thread text that
 * the thread's next such call overwrites.
 */
#include "plccom/CPLCComBase/PlcComResults.h"

#include <cstdio>

const char* PlcComResultName(RTS_I32 result)
{
    switch (result) {
#define PLCCOM_RESULT_NAME_ROW(name, value) \
    case value:                             \
        return #name;
        PLCCOM_RESULT_TABLE(PLCCOM_RESULT_NAME_ROW)
#undef PLCCOM_RESULT_NAME_ROW
    default:
        break;
    }
    static thread_local char s_text[24];
    std::snprintf(s_text, sizeof(s_text), "PLCCOM_%d", (int)result);
    return s_text;
}
