// Export rows of the text utilities and hash tables; the component manager
// includes them in its own tables.
#include "runtime/CM/CMUtils.h"
#include "runtime/CM/CMUtlHash.h"
#include "runtime/CM/CmpEntryKit.h"

// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(CMUtlMemCpy, Value)
RTS_ON_THROW_VA(CMUtlsnprintf, CMUtlvsnprintf)

#define CMUTL_EXPORTS(BOTH, LC, OWN, C)    \
    BOTH(cmutlcwstrcpy, CMUtlcwstrcpy)     \
    BOTH(cmutlsafestrcpy, CMUtlSafeStrCpy) \
    BOTH(cmutlstricmp, CMUtlStrICmp)       \
    BOTH(cmutlutf8tow, CMUtlUtf8ToW)       \
    BOTH(cmutlwstrcpy, CMUtlwstrcpy)       \
    BOTH(cmutlwtoutf8, CMUtlWToUtf8)       \
    /* 8-bit text */                       \
    C(CMUtlSafeStrCpy2)                    \
    C(CMUtlSafeStrNCpy)                    \
    C(CMUtlSafeStrCat)                     \
    C(CMUtlsnprintf)                       \
    C(CMUtlvsnprintf)                      \
    C(CMUtlMemCpy)                         \
    C(CMUtlSafeMemCpy)                     \
    C(CMUtlSafeMemMove)                    \
    C(CMUtlStrLen)                         \
    C(CMUtlStrNLen)                        \
    C(CMUtlStrNICmp)                       \
    C(CMUtlStrIStr)                        \
    C(CMUtlStrRChr)                        \
    C(CMUtlSkipWhiteSpace)                 \
    C(CMUtlStrToLower)                     \
    C(CMUtlStrToUpper)                     \
    C(CMUtlStrlwr)                         \
    C(CMUtlStrupr)                         \
    C(CMUtlStrrev)                         \
    /* numbers, versions, bytes, GUIDs */  \
    C(CMUtlLtoa)                           \
    C(CMUtlUltoa)                          \
    C(CMUtlVersionToString)                \
    C(CMUtlStringToVersion)                \
    C(CMUtlByteArrayToString)              \
    C(CMUtlStringToByteArray)              \
    C(CMUtlGUIDToString)                   \
    C(CMUtlStringToGUID)                   \
    /* wide text */                        \
    C(CMUtlcwstrlen)                       \
    C(CMUtlwstrlen)                        \
    C(CMUtlcwstrncpy)                      \
    C(CMUtlwstrncpy)                       \
    C(CMUtlcwstrcat)                       \
    C(CMUtlwstrcat)                        \
    C(CMUtlcwstrcmp)                       \
    C(CMUtlwstrcmp)                        \
    C(CMUtlwstrncmp)                       \
    C(CMUtlcwstrchr)                       \
    C(CMUtlwstrchr)                        \
    C(CMUtlcwtolower)                      \
    C(CMUtlwtolower)                       \
    C(CMUtlcwtoupper)                      \
    C(CMUtlwtoupper)                       \
    /* code pages and UTF */               \
    C(CMUtlStrToW)                         \
    C(CMUtlStrToCW)                        \
    C(CMUtlWToStr)                         \
    C(CMUtlCWToStr)                        \
    C(CMUtlCheckUtf8Encoding)              \
    /* tokenizer and growable strings */   \
    C(CMUtlArgumentTokenizer)              \
    C(CMStringCreate3)                     \
    C(CMStringCreate2)                     \
    C(CMStringCreate)                      \
    C(CMStringExtend)                      \
    C(CMStringCopy)                        \
    C(CMStringCopy2)                       \
    C(CMStringCat)                         \
    C(CMStringDelete)                      \
    /* hash tables and binary search */    \
    C(CMUtlHashCreate4)                    \
    C(CMUtlHashCreate3)                    \
    C(CMUtlHashCreate2)                    \
    C(CMUtlHashCreate)                     \
    C(CMUtlHashInsert2)                    \
    C(CMUtlHashInsert)                     \
    C(CMUtlHashSearch)                     \
    C(CMUtlHashRemove)                     \
    C(CMUtlHashRemove2)                    \
    C(CMUtlHashIterate)                    \
    C(CMUtlHashDelete)                     \
    C(CMUtlBinarySearch_UI32)
CMP_EXPORT_ROWS(CMUTL_EXPORTS, g_CMUtlLowerCaseTable, g_CMUtlCTable)
