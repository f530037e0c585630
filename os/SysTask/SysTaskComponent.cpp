// The task component's frame: the lower-case wrappers, the task events, the
// hook and the export tables.
#include "os/SysTask/SysTaskInternal.h"
#include "runtime/CM/CmpEntryKit.h"

using namespace systask;

namespace {

// Connects the task functions to the component manager: a hook reacts to the start-up and shutdown
// phases, and the tables at the end list the exported functions. CH_INIT2 fills the shared event
// handles in S() from the ids in this array, and CH_EXIT2 empties them again. The system phases
// register the exception entry with SysExcept and withdraw it before ExitList runs. Three small
// wrappers stand behind lower-case exports; the two that create tasks take the task function
// through a pointer.
constexpr RTS_UI32 kEventIds[kEvCount] = {EVT_SysTask_Created, EVT_SysTask_Released, EVT_SysTask_PriorityQuery,
                                          EVT_SysTask_Leave};

// Creates and starts a task in one call, whereas LcCreate2 hands it back still suspended. The
// returned result is that of the creation; the outcome of the resume is not reported.
RTS_RESULT LcCreate(RTS_HANDLE* phTask, const char* pszName, SysTaskFunction* ppfTask, void* pParam,
                    RTS_UI32 ulPriority, RTS_UI32 ulInterval, RTS_UI32 ulStackSize, SysTaskExceptionHandler pfHandler)
{
    // ppfTask is dereferenced below, so null must be caught first. *phTask stays unwritten on this
    // path, while a failed creation does store the invalid handle there.
    if (ppfTask == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT res = ERR_OK;
    RTS_HANDLE h = SysTaskCreate2(pszName, "IEC-Tasks", *ppfTask, pParam, ulPriority, ulInterval, ulStackSize,
                                  pfHandler, &res);
    // Stored before the resume: the new task is still held at its start gate, so once it runs it
    // finds the caller's variable already set. With a null phTask the task is started all the
    // same.
    if (phTask != nullptr)
        *phTask = h;
    if (h != RTS_INVALID_HANDLE)
        SysTaskResume(h);
    return res;
}

// The caller has to resume the task itself. Failure shows as RTS_INVALID_HANDLE, with the reason
// in pResult.
RTS_HANDLE LcCreate2(const char* pszName, SysTaskFunction* ppfTask, void* pParam, RTS_UI32 ulPriority,
                     RTS_UI32 ulInterval, RTS_UI32 ulStackSize, SysTaskExceptionHandler pfHandler,
                     RTS_RESULT* pResult)
{
    if (ppfTask == nullptr) {
        RTS_SETRESULT(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    return SysTaskCreate2(pszName, "IEC-Tasks", *ppfTask, pParam, ulPriority, ulInterval, ulStackSize, pfHandler,
                          pResult);
}

// Hands the argument back without looking it up, so a result from here does not show that the task
// exists.
RTS_HANDLE LcGetTaskHandle(RTS_HANDLE hTask) { return hTask; }

void CreateEvents()
{
    for (int i = 0; i < kEvCount; ++i) {
        // A slot that already holds a handle is kept, so a repeated CH_INIT2 neither leaks nor
        // replaces an event.
        if (S().hEvents[i].load() != RTS_INVALID_HANDLE)
            continue;
        // Slot i of hEvents belongs to kEventIds[i], so a new event id must go in at the position
        // of its index.
        RTS_HANDLE h = EventCreate(kEventIds[i], CMPID_SysTask, nullptr);
        // Creation can fail where opening still works, for instance when the event exists already.
        // If both fail, the slot stays invalid and the next CreateEvents tries it again.
        if (h == RTS_INVALID_HANDLE)
            h = EventOpen(kEventIds[i], CMPID_SysTask, nullptr);
        S().hEvents[i].store(h);
    }
}

void DeleteEvents()
{
    for (auto& ev : S().hEvents) {
        // The exchange takes the handle out in one atomic step, so each handle is deleted once
        // even if two calls overlap, and later readers of the slot see the invalid handle.
        RTS_HANDLE h = ev.exchange(RTS_INVALID_HANDLE);
        if (h != RTS_INVALID_HANDLE)
            EventDelete(h);
    }
}


RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2:
        CreateEvents();
        break;
    case CH_INIT_SYSTEM2: {
        ListGuard g(S().hListLock);
        // Flag and registration change together under the list lock, so a second CH_INIT_SYSTEM2
        // with the flag still set does not register the handler twice.
        if (!S().bListReady) {
            S().bListReady = true;
            // The dispatcher calls the handler through its barrier.
            SysExceptRegisterInterface(RTS_NOTHROW_FN(SysTaskGenerateException));
        }
        break;
    }
    case CH_EXIT2:
        DeleteEvents();
        break;
    case CH_EXIT_SYSTEM2:
        // Unregistered with the same wrapped function that was registered, and ahead of ExitList,
        // so that exception reports stop being routed here before the list is taken down.
        SysExceptUnregisterInterface(RTS_NOTHROW_FN(SysTaskGenerateException));
        ExitList();
        break;
    // Phases without work here still answer ERR_OK.
    default:
        break;
    }
    return ERR_OK;
}

// The component has no instances: every class id gets null together with ERR_OK, so callers cannot
// take the null for an error.
void* CreateInstance(CLASSID, RTS_RESULT* pResult)
{
    RTS_SETRESULT(pResult, ERR_OK);
    return nullptr;
}

} // namespace

// Every exported function of the component, once.
// How the exports whose type leaves it open answer a throw.
RTS_ON_THROW(LcCreate2, Handle)
RTS_ON_THROW(LcGetTaskHandle, Handle)
RTS_ON_THROW(SysTaskCreate, Handle)
RTS_ON_THROW(SysTaskCreate2, Handle)
RTS_ON_THROW(SysTaskGetByOSHandle, Value)
RTS_ON_THROW(SysTaskGetFirst, Handle)
RTS_ON_THROW(SysTaskGetHandleByOSHandle, Handle)
RTS_ON_THROW(SysTaskGetNext, Handle)
RTS_ON_THROW(SysTaskGetThreadLocalStorage, Value)

#define SYSTASK_EXPORTS(BOTH, LC, OWN, C)                        \
    BOTH(systaskautoreleaseonexit, SysTaskAutoReleaseOnExit)   \
    BOTH(systaskcheckstack, SysTaskCheckStack)                 \
    LC(systaskcreate, LcCreate)                                \
    LC(systaskcreate2, LcCreate2)                              \
    BOTH(systaskdestroy, SysTaskDestroy)                       \
    BOTH(systaskend, SysTaskEnd)                               \
    BOTH(systaskenter, SysTaskEnter)                           \
    BOTH(systaskexit, SysTaskExit)                             \
    BOTH(systaskgenerateexception, SysTaskGenerateException)   \
    BOTH(systaskgetcontext, SysTaskGetContext)                 \
    BOTH(systaskgetcurrent, SysTaskGetCurrent)                 \
    BOTH(systaskgetcurrentoshandle, SysTaskGetCurrentOSHandle) \
    BOTH(systaskgetinfo, SysTaskGetInfo)                       \
    BOTH(systaskgetinterval, SysTaskGetInterval)               \
    BOTH(systaskgetname, SysTaskGetName)                       \
    BOTH(systaskgetoshandle, SysTaskGetOSHandle)               \
    BOTH(systaskgetospriority, SysTaskGetOSPriority)           \
    BOTH(systaskgetpriority, SysTaskGetPriority)               \
    BOTH(systaskjoin, SysTaskJoin)                             \
    BOTH(systaskleave, SysTaskLeave)                           \
    BOTH(systaskresume, SysTaskResume)                         \
    BOTH(systasksetexit, SysTaskSetExit)                       \
    BOTH(systasksetinterval, SysTaskSetInterval)               \
    BOTH(systasksetpriority, SysTaskSetPriority)               \
    BOTH(systasksuspend, SysTaskSuspend)                       \
    BOTH(systaskwaitinterval, SysTaskWaitInterval)             \
    BOTH(systaskwaitsleep, SysTaskWaitSleep)                   \
    BOTH(systaskwaitsleepus, SysTaskWaitSleepUs)               \
    LC(systaskgettaskhandle, LcGetTaskHandle)                  \
    C(SysTaskCreate)                                           \
    C(SysTaskCreate2)                                          \
    C(SysTaskRemoveAutoReleaseOnExit)                          \
    C(SysTaskGetByOSHandle)                                    \
    C(SysTaskGetHandleByOSHandle)                              \
    C(SysTaskGetConfiguredPriority)                            \
    C(SysTaskGetConfiguredPriority2)                           \
    C(SysTaskCreateThreadLocalStorageKey)                      \
    C(SysTaskDeleteThreadLocalStorageKey)                      \
    C(SysTaskSetThreadLocalStorage)                            \
    C(SysTaskGetThreadLocalStorage)                            \
    C(SysTaskLock)                                             \
    C(SysTaskUnlock)                                           \
    C(SysTaskGetFirst)                                         \
    C(SysTaskGetNext)
CMP_EXPORT_TABLES(SysTask, SYSTASK_EXPORTS)

CMP_ENTRY(SysTask, {.pfHook = HookFunction, .pfCreate = CreateInstance})
