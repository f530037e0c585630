// Start-up self test: the sizes of the kit's fixed-width types, the GUID text
// conversion and the atomic operations of the CPU component. The component
// manager runs it before it sends any hook.
// Thread rules: any thread; no state besides the test seam.
#pragma once

#include "runtime/CmpStd/CmpErrors.h"

// 1 when every check passed, else 0; each failed check is logged (`CMPID_CM`,
// LOG_ERROR). All three checks always run.
RTS_API RTS_I32 CMBasicChecks(void);

// Test seam: the atomic add the check calls (null restores SysCpuAtomicAdd),
// so that a test can make the self test fail.
typedef RTS_I32 (*PF_CMBasicChecksAtomicAdd)(RTS_I32* piValue, RTS_I32 nAdd, RTS_RESULT* pResult);
RTS_API void CMBasicChecksSetAtomicAdd(PF_CMBasicChecksAtomicAdd pfAdd);
// The same for the GUID parser (null restores CMUtlStringToGUID).
typedef RTS_RESULT (*PF_CMBasicChecksStringToGUID)(const char* psz, void* pGuid);
RTS_API void CMBasicChecksSetStringToGUID(PF_CMBasicChecksStringToGUID pfParse);
