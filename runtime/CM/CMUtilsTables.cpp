// Export rows of the text utilities and hash tables; the component manager
// includes them in its own tables.
#include "runtime/CM/CMUtils.h"
#include "runtime/CM/CMUtlHash.h"
#include "runtime/CM/CmpEntryKit.h"

CMP_LOWERCASE(cmutlcwstrcpy, CMUtlcwstrcpy)
CMP_LOWERCASE(cmutlsafestrcpy, CMUtlSafeStrCpy)
CMP_LOWERCASE(cmutlstricmp, CMUtlStrICmp)
CMP_LOWERCASE(cmutlutf8tow, CMUtlUtf8ToW)
CMP_LOWERCASE(cmutlwstrcpy, CMUtlwstrcpy)
CMP_LOWERCASE(cmutlwtoutf8, CMUtlWToUtf8)

const CmpExportEntry g_CMUtlLowerCaseTable[] = {
    CMP_LC_ROW(cmutlcwstrcpy), CMP_LC_ROW(cmutlsafestrcpy), CMP_LC_ROW(cmutlstricmp),
    CMP_LC_ROW(cmutlutf8tow),  CMP_LC_ROW(cmutlwstrcpy),    CMP_LC_ROW(cmutlwtoutf8),
    CMP_TABLE_END,
};

const CmpExportEntry g_CMUtlCTable[] = {
    // 8-bit text
    CMP_C_ROW(CMUtlSafeStrCpy),
    CMP_C_ROW(CMUtlSafeStrCpy2),
    CMP_C_ROW(CMUtlSafeStrNCpy),
    CMP_C_ROW(CMUtlSafeStrCat),
    CMP_C_ROW(CMUtlsnprintf),
    CMP_C_ROW(CMUtlvsnprintf),
    CMP_C_ROW(CMUtlMemCpy),
    CMP_C_ROW(CMUtlSafeMemCpy),
    CMP_C_ROW(CMUtlSafeMemMove),
    CMP_C_ROW(CMUtlStrLen),
    CMP_C_ROW(CMUtlStrNLen),
    CMP_C_ROW(CMUtlStrICmp),
    CMP_C_ROW(CMUtlStrNICmp),
    CMP_C_ROW(CMUtlStrIStr),
    CMP_C_ROW(CMUtlStrRChr),
    CMP_C_ROW(CMUtlSkipWhiteSpace),
    CMP_C_ROW(CMUtlStrToLower),
    CMP_C_ROW(CMUtlStrToUpper),
    CMP_C_ROW(CMUtlStrlwr),
    CMP_C_ROW(CMUtlStrupr),
    CMP_C_ROW(CMUtlStrrev),
    // numbers, versions, bytes, GUIDs
    CMP_C_ROW(CMUtlLtoa),
    CMP_C_ROW(CMUtlUltoa),
    CMP_C_ROW(CMUtlVersionToString),
    CMP_C_ROW(CMUtlStringToVersion),
    CMP_C_ROW(CMUtlByteArrayToString),
    CMP_C_ROW(CMUtlStringToByteArray),
    CMP_C_ROW(CMUtlGUIDToString),
    CMP_C_ROW(CMUtlStringToGUID),
    // wide text
    CMP_C_ROW(CMUtlcwstrlen),
    CMP_C_ROW(CMUtlwstrlen),
    CMP_C_ROW(CMUtlcwstrcpy),
    CMP_C_ROW(CMUtlwstrcpy),
    CMP_C_ROW(CMUtlcwstrncpy),
    CMP_C_ROW(CMUtlwstrncpy),
    CMP_C_ROW(CMUtlcwstrcat),
    CMP_C_ROW(CMUtlwstrcat),
    CMP_C_ROW(CMUtlcwstrcmp),
    CMP_C_ROW(CMUtlwstrcmp),
    CMP_C_ROW(CMUtlwstrncmp),
    CMP_C_ROW(CMUtlcwstrchr),
    CMP_C_ROW(CMUtlwstrchr),
    CMP_C_ROW(CMUtlcwtolower),
    CMP_C_ROW(CMUtlwtolower),
    CMP_C_ROW(CMUtlcwtoupper),
    CMP_C_ROW(CMUtlwtoupper),
    // code pages and UTF
    CMP_C_ROW(CMUtlStrToW),
    CMP_C_ROW(CMUtlStrToCW),
    CMP_C_ROW(CMUtlWToStr),
    CMP_C_ROW(CMUtlCWToStr),
    CMP_C_ROW(CMUtlUtf8ToW),
    CMP_C_ROW(CMUtlWToUtf8),
    CMP_C_ROW(CMUtlCheckUtf8Encoding),
    // tokenizer and growable strings
    CMP_C_ROW(CMUtlArgumentTokenizer),
    CMP_C_ROW(CMStringCreate3),
    CMP_C_ROW(CMStringCreate2),
    CMP_C_ROW(CMStringCreate),
    CMP_C_ROW(CMStringExtend),
    CMP_C_ROW(CMStringCopy),
    CMP_C_ROW(CMStringCopy2),
    CMP_C_ROW(CMStringCat),
    CMP_C_ROW(CMStringDelete),
    // hash tables and binary search
    CMP_C_ROW(CMUtlHashCreate4),
    CMP_C_ROW(CMUtlHashCreate3),
    CMP_C_ROW(CMUtlHashCreate2),
    CMP_C_ROW(CMUtlHashCreate),
    CMP_C_ROW(CMUtlHashInsert2),
    CMP_C_ROW(CMUtlHashInsert),
    CMP_C_ROW(CMUtlHashSearch),
    CMP_C_ROW(CMUtlHashRemove),
    CMP_C_ROW(CMUtlHashRemove2),
    CMP_C_ROW(CMUtlHashIterate),
    CMP_C_ROW(CMUtlHashDelete),
    CMP_C_ROW(CMUtlBinarySearch_UI32),
    CMP_TABLE_END,
};
