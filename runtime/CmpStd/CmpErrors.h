// The kit's result codes: one table generates the constants and RtsResultName().
// Thread rules: constants and a pure function; any thread.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

// X(name, value)
#define RTS_RESULT_TABLE(X)                      \
    X(ERR_OK, 0)                                 \
    X(ERR_FAILED, 1)                             \
    X(ERR_PARAMETER, 2)                          \
    X(ERR_NOT_INITIALIZED, 3)                    \
    X(ERR_VERSION, 4)                            \
    X(ERR_TIMEOUT, 5)                            \
    X(ERR_OVERFLOW, 6)                           \
    X(ERR_REQUEST_PENDING, 10)                   \
    X(ERR_NO_FREE_ENTRY, 11)                     \
    X(ERR_NOT_IMPLEMENTED, 12)                   \
    X(ERR_VALUE_OUT_OF_RANGE, 14)                \
    X(ERR_BUFFER_TOO_SMALL, 15)                  \
    X(ERR_NOT_FOUND, 16)                         \
    X(ERR_NO_MEMORY, 17)                         \
    X(ERR_DUPLICATE, 18)                         \
    X(ERR_INVALID_HANDLE, 20)                    \
    X(ERR_NO_MORE_ENTRIES, 21)                   \
    X(ERR_ADAPTER_NOT_CONFIGURABLE, 22)          \
    X(ERR_NOT_SUPPORTED, 24)                     \
    X(ERR_NOT_PERMITTED, 25)                     \
    X(ERR_LIMIT_REACHED, 26)                     \
    X(ERR_EXCEPTION, 29)                         \
    X(ERR_SIGNATURE_MISMATCH, 30)                \
    X(ERR_VERSION_MISMATCH, 31)                  \
    X(ERR_INTERFACE_NOT_SUBNET, 32)              \
    X(ERR_IN_USE, 34)                            \
    X(ERR_TASK_SUSPENDED, 36)                    \
    X(ERR_LOCK_MEMORY, 37)                       \
    X(ERR_ACCESS_DENIED, 39)                     \
    X(ERR_DISK_FULL, 41)                         \
    X(ERR_OS_ACCESS_DENIED, 50)                  \
    X(ERR_INVALID_FORMAT, 54)                    \
    X(ERR_CALL_AGAIN, 55)                        \
    X(ERR_ALREADY_DONE, 56)                      \
    X(ERR_CHARACTERS_REPLACED, 60)               \
    X(ERR_INVALID_ENCODING, 72)                  \
    X(ERR_HOOK_STOP, 75)                         \
    X(ERR_COMMDRV_CONNECT_FAILED, 256)           \
    X(ERR_COMMDRV_CONNECTION_LOST, 257)          \
    X(ERR_MSGSIZE, 258)                          \
    X(ERR_NO_ROUTE, 259)                         \
    X(ERR_BAD_RELATIVE_ADDRESS, 262)             \
    X(ERR_MALFORMED_DATA, 288)                   \
    X(ERR_NO_SERVICE, 289)                       \
    X(ERR_PROTOCOL_VERSION, 290)                 \
    X(ERR_CHANNEL_SERVER_BUSY, 389)              \
    X(ERR_CHANNEL_REFUSED, 391)                  \
    X(ERR_CHANNEL_SERVER_MSG_TOO_LARGE, 393)     \
    X(ERR_CHANNEL_NO_RESOURCES, 400)             \
    X(ERR_CHANNEL_UNKNOWN, 417)                  \
    X(ERR_CHANNEL_TIMEOUT, 418)                  \
    X(ERR_COMMBUFFER_MISMATCH, 419)              \
    X(ERR_MESSAGE_CRC, 420)                      \
    X(ERR_CHANNEL_BUSY, 421)                     \
    X(ERR_CHANNEL_MSG_TOO_LARGE, 425)            \
    X(ERR_CHANNEL_NO_MEMORY, 426)                \
    X(ERR_GATEWAY_BAD_REPLY, 449)                \
    X(ERR_GATEWAY_NO_REQUEST, 454)               \
    X(ERR_GATEWAY_INVALID_HANDLE, 456)           \
    X(ERR_GATEWAY_OPTION_UNSUPPORTED, 458)       \
    X(ERR_GATEWAY_VERSION_TOO_OLD, 459)          \
    X(ERR_GATEWAY_TIMEOUT, 460)                  \
    X(ERR_SOCK_NOT_INITIALIZED, 513)             \
    X(ERR_SOCK_NOT_A_SOCKET, 514)                \
    X(ERR_SOCK_FAMILY_NOT_SUPPORTED, 515)        \
    X(ERR_SOCK_PROTOCOL_NOT_SUPPORTED, 516)      \
    X(ERR_SOCK_NO_BUFFERS, 517)                  \
    X(ERR_SOCK_WOULD_BLOCK, 518)                 \
    X(ERR_SOCK_ADDRESS_IN_USE, 519)              \
    X(ERR_SOCK_ADDRESS_NOT_AVAILABLE, 520)       \
    X(ERR_SOCK_CONNECTION_REFUSED, 521)          \
    X(ERR_SOCK_TIMED_OUT, 522)                   \
    X(ERR_SOCK_HOST_NOT_FOUND, 523)              \
    X(ERR_SOCK_HOST_UNREACHABLE, 524)            \
    X(ERR_SOCK_ALREADY_CONNECTED, 525)           \
    X(ERR_SOCK_NOT_CONNECTED, 526)               \
    X(ERR_SOCK_SHUT_DOWN, 527)                   \
    X(ERR_SOCK_MESSAGE_TOO_LARGE, 528)           \
    X(ERR_SOCK_CONNECTION_RESET, 529)            \
    X(ERR_SECCH_BAD_FRAME, 772)                  \
    X(ERR_BTAG_PARENT_OVERRUN, 1024)             \
    X(ERR_BTAG_BUFFER_OVERRUN, 1025)             \
    X(ERR_BTAG_TOO_DEEP, 1026)                   \
    X(ERR_BTAG_NO_TAG, 1027)                     \
    X(ERR_BTAG_NOT_DATA_TAG, 1028)               \
    X(ERR_BTAG_IN_DATA_TAG, 1029)                \
    X(ERR_BTAG_TAGS_OPEN, 1030)                  \
    X(ERR_BTAG_MISALIGNED, 1031)                 \
    X(ERR_TLS_WRONG_MODE, 1538)                  \
    X(ERR_TLS_ALREADY_STARTED, 1539)             \
    X(ERR_TLS_CLOSED, 1552)                      \
    X(ERR_TLS_WANT_CONNECT, 1553)                \
    X(ERR_TLS_SYSCALL, 1554)                     \
    X(ERR_TLS_WANT_READ, 1555)                   \
    X(ERR_TLS_WANT_WRITE, 1556)                  \
    X(ERR_TLS_CERT_REJECTED, 1845)

// Being unnamed and unscoped, the enum makes each row a plain constant that serves in case labels
// and constant expressions without a qualifier. The fixed underlying type gives the constants the
// size of RTS_RESULT; a value that does not fit it would not compile. RtsResultName() takes
// RTS_RESULT itself, so a code without a row, such as 1800, can be passed as well.
enum : RTS_RESULT {
// Every row carries its own number, so order and gaps do not matter: ERR_OVERFLOW is 6 and the row
// after it, ERR_REQUEST_PENDING, is 10. Inserting or removing a row leaves the other codes
// unchanged. The comma behind the last row is allowed in an enumerator list.
#define RTS_RESULT_ENUM_ROW(name, value) name = value,
    // The same rows become the cases of RtsResultName(), so a new row needs a number no other row
    // has: the enum alone would accept two names for one value, but the switch would not compile
    // with a duplicate case label.
    RTS_RESULT_TABLE(RTS_RESULT_ENUM_ROW)
#undef RTS_RESULT_ENUM_ROW
};

// First and last certificate-verification result (computed from the TLS
// library's verification result) and the PKCS#12 import results.
#define ERR_TLS_CERT_FIRST 1793
// Both ends belong to the range. ERR_TLS_CERT_REJECTED (1845) lies inside it and has a row, so
// RtsResultName() finds its name in the switch before it tests the range; 1844 has no row and
// gives "ERR_TLS_CERT_1844". The number in the text is the whole code, not its distance from the
// first one.
#define ERR_TLS_CERT_LAST 1847
// The bounds are macros and not table rows, so they add no case: 1872 itself reads
// "ERR_PKCS12_1872". With a row, a bound would show its own name instead of the numbered form.
#define ERR_PKCS12_FIRST 1872
// Inclusive: 1880 gives "ERR_PKCS12_1880", 1881 only "ERR_1881". The codes 1848 to 1871 between
// the two ranges also read as plain "ERR_<n>". The ranges must stay apart, because the certificate
// range is tested first and would claim a shared code.
#define ERR_PKCS12_LAST 1880

// Name of a result code ("ERR_TIMEOUT"); ranges without names give
// "ERR_TLS_CERT_<n>" style texts from a static buffer per thread, unknown
// codes "ERR_<n>".
RTS_API const char* RtsResultName(RTS_RESULT code);
