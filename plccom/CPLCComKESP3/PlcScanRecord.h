// The scan record: what a transport hands the handler's scan-result function
// once per controller found and once at the end of a network scan. Texts are
// valid only during that call.
#pragma once

#include "runtime/CmpStd/CmpStd.h"

// "%04X." per word without the last dot: 15 words take 74 characters.
#define PLCSCAN_ADDRESS_MAX 76

struct PlcScanRecord {
    RTS_I32 lCode;                  // 0 a node; at the end -522 after the time-out, -1 otherwise
    RTS_UI32 bLast;                 // the name service's last-answer flag
    char szAddress[PLCSCAN_ADDRESS_MAX + 1];
    char szParentAddress[PLCSCAN_ADDRESS_MAX + 1]; // empty without a parent
    const RTS_WCHAR* pwszNodeName;
    const RTS_WCHAR* pwszDeviceName;
    const RTS_WCHAR* pwszVendorName;
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
    RTS_UI16 usChannels;
    RTS_UI16 usReserved1;           // 0
    const char* pszSerialNumber;
    const char* pszSecondText;      // the extra bytes when they hold a terminated text, else empty
    RTS_UI32 ulFurther8;            // the node information's reserved byte, widened
    RTS_UI32 ulFurther32;           // its 32-bit further value
    RTS_UI8 byFlags;                // 1 when the node's flag byte is not 0 (the gateway passes the byte)
    RTS_UI8 byReserved2;            // 0
    RTS_UI16 usBlkDrvType;
    RTS_UI16 usAnswer1;             // low byte of the name service's block-driver argument
    RTS_UI16 usAnswer2;             // its version argument
    RTS_I32 lLastValue;             // -1 in a node record of the direct transport
};
