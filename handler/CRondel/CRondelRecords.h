// Records the handler hands to its caller: its own copies of what the
// transport keeps (application names, project and application information,
// the device information, the origin-reset option names), made while the
// online-access lock is held. The transport replaces its own records on the
// next call (the keep-alive poll among them) and frees them with the
// connection; the copies stay valid until the caller frees them with the
// matching function below. Every free function takes null.
// Thread rules: any thread; a record belongs to one caller at a time.
#pragma once

#include "plccom/CPLCComBase/CPLCComBase.h"
#include "plccom/CPLCComBase3/CPLCComBase3App.h"

// Deep copies: 0 (a null source gives a null target), -1 when memory runs out
// (the target is null then).
RTS_I32 RondelCopyPrjInfo(PrjInfo** ppTarget, const PrjInfo* pSource);
RTS_I32 RondelCopyAppInfo(PlcAppInfo** ppTarget, const PlcAppInfo* pSource);
RTS_I32 RondelCopyDeviceInfo(PlcDeviceInfo** ppTarget, const PlcDeviceInfo* pSource);
// The first ulCount texts of ppszSource as an owned array of ulCount + 1
// entries ending in null; a null entry becomes an empty text, so the end mark
// is the only null. No source or a count 0 gives an array holding only the end
// mark.
RTS_I32 RondelCopyTexts(char*** pppszTarget, const char* const* ppszSource, RTS_UI32 ulCount);

void RondelFreePrjInfo(PrjInfo* pInfo);
void RondelFreeAppInfo(PlcAppInfo* pInfo);
void RondelFreeDeviceInfo(PlcDeviceInfo* pInfo);
// An array of RondelCopyTexts: every text up to the end mark, then the array.
void RondelFreeTexts(char** ppsz);
// A directory listing of CRondel::ReadDirectory: its entries, then the record.
void RondelFreeDirectory(StringPairList* pList);
