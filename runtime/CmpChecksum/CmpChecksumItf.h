// CRC-16 (polynomial 0x1021, augmented, no reflection) and CRC-32 (reflected
// 0xEDB88320) as Init/Update/Finish triples, so data can be fed in pieces.
// Thread rules: pure functions, any thread.
#pragma once

#include "runtime/CM/CmpEntryKit.h"


RTS_API RTS_UI16 CRC16Init(void);
// crc = ((crc << 8) | b) ^ table[crc >> 8] for every byte.
RTS_API RTS_UI16 CRC16Update(RTS_UI16 usCRC, const void* pData, RTS_SIZE ulSize);
// Feeds two zero bytes; with CRC16Init this is CRC-16/AUG-CCITT.
RTS_API RTS_UI16 CRC16Finish(RTS_UI16 usCRC);

RTS_API RTS_UI32 CRC32Init(void);
// The plain register update; Init + Update2... + Finish2 is the standard CRC-32.
RTS_API RTS_UI32 CRC32Update2(RTS_UI32 ulCRC, const void* pData, RTS_SIZE ulSize);
RTS_API RTS_UI32 CRC32Finish2(RTS_UI32 ulCRC);
// Inverts after every call: only a single Update between Init and Finish gives
// the standard value; split feeding depends on the split (older file checksums
// rely on that).
RTS_API RTS_UI32 CRC32Update(RTS_UI32 ulCRC, const void* pData, RTS_SIZE ulSize);
RTS_API RTS_UI32 CRC32Finish(RTS_UI32 ulCRC);

// Lower-case forms (one argument record each).
RTS_API void crc16init(void* pArgs);
RTS_API void crc16update(void* pArgs);
RTS_API void crc16finish(void* pArgs);
RTS_API void crc32init(void* pArgs);
RTS_API void crc32update(void* pArgs);
RTS_API void crc32finish(void* pArgs);
RTS_API void crc32update2(void* pArgs);

CMP_DECLARE_ENTRY(CmpChecksum)
