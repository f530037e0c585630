// Results of the transports: 0 or a negative number. One table generates the
// constants and PlcComResultName(). Later services add their own numbers here.
// Thread rules: constants and a pure function; any thread.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

// X(name, value)
#define PLCCOM_RESULT_TABLE(X)                       \
    X(PLCCOM_OK, 0)                                  \
    X(PLCCOM_FAILED, -1)                             \
    X(PLCCOM_NOT_SUPPORTED, -2)                      \
    X(PLCCOM_SCAN_BUSY, -203)                        \
    X(PLCCOM_NOT_CONNECTED, -301)                    \
    X(PLCCOM_FILE_NOT_FOUND, -401)                   \
    X(PLCCOM_TEXT_TOO_LONG, -402)                    \
    X(PLCCOM_NO_SYMBOLS, -503)                       \
    X(PLCCOM_XML_STRUCTURE, -512)                    \
    X(PLCCOM_PROJECT_CHANGED, -513)                  \
    X(PLCCOM_NO_PROGRAM, -515)                       \
    X(PLCCOM_INVALID_PARAMETER, -517)                \
    X(PLCCOM_NO_MEMORY, -518)                        \
    X(PLCCOM_TARGET_CHECK_FAILED, -520)              \
    X(PLCCOM_NO_APPLICATIONS, -521)                  \
    X(PLCCOM_SCAN_END, -522)                         \
    X(PLCCOM_SYMBOL_NOT_EXPANDED, -523)              \
    X(PLCCOM_RETAIN_SIZE_MISMATCH, -524)             \
    X(PLCCOM_NO_ACCESS_RIGHTS, -525)                 \
    X(PLCCOM_DUPLICATE_PLC_NAME, -526)               \
    X(PLCCOM_SIZE_MISMATCH, -527)                    \
    X(PLCCOM_CONSISTENCY_TIMEOUT, -528)              \
    X(PLCCOM_CONSISTENCY_NOT_ALLOWED, -529)          \
    X(PLCCOM_SERVICE_REFUSED, -530)                  \
    X(PLCCOM_NAME_NOT_ASCII, -531)                   \
    X(PLCCOM_NAME_REFUSED, -532)                     \
    X(PLCCOM_APPS_NOT_RUNNING, -534)                 \
    X(PLCCOM_NEEDS_MODE_1, -535)                     \
    X(PLCCOM_BOOT_PROJECT_INCONSISTENT, -537)        \
    X(PLCCOM_MODE_CHANGE_REFUSED, -544)              \
    X(PLCCOM_FORCES_SET, -545)                       \
    X(PLCCOM_CONNECTION_LOST, -547)                  \
    X(PLCCOM_INVALID_CREDENTIALS, -548)              \
    X(PLCCOM_USER_MANAGEMENT_INACTIVE, -550)         \
    X(PLCCOM_USER_MANAGEMENT_NOT_ACTIVATED, -551)

enum : RTS_I32 {
#define PLCCOM_RESULT_ENUM_ROW(name, value) name = value,
    PLCCOM_RESULT_TABLE(PLCCOM_RESULT_ENUM_ROW)
#undef PLCCOM_RESULT_ENUM_ROW
};

// Name of a transport result ("PLCCOM_FAILED"); "PLCCOM_<n>" for a number
// without a name, from a buffer per thread.
const char* PlcComResultName(RTS_I32 result);

// Status of a transport object, asked by the handler before it uses one.
#define PLCCOMSTATUS_OK 0
#define PLCCOMSTATUS_NOT_READY 1 // the constructor of the concrete transport has not finished
#define PLCCOMSTATUS_NO_DLL_FOUND 2
#define PLCCOMSTATUS_NOT_SUPPORTED 3
#define PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE 4
