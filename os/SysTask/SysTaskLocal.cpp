// Task-local storage: keys, and per-record hashed entries.
#include <new>

#include "os/SysTask/SysTaskInternal.h"

using namespace systask;

// Keeps per-thread values under numeric keys, in a small hash table inside each task record. Set
// and get find the calling thread's record and work on one bucket under its localLock, while
// deleting a key walks the whole task list. Entries belong to the record, but the stored pointers
// stay the caller's and are not freed here.
void systask::FreeLocalStorage(SysTaskRecord* r)
{
    std::lock_guard<std::mutex> g(r->localLock);
    for (auto& bucket : r->info.apLocalStorage) {
        while (bucket != nullptr) {
            SysTaskLocalEntry* e = bucket;
            bucket = e->pNext;
            delete e;
        }
    }
}

// ---- task-local storage ------------------------------------------------------------

RTS_RESULT SysTaskCreateThreadLocalStorageKey(RTS_UI64* pKey)
{
    if (pKey == nullptr)
        return ERR_PARAMETER;
    // fetch_add returns the old count, so a counter at 4 yields key 5, and concurrent callers get
    // different keys.
    RTS_UI64 k = S().nextKey.fetch_add(1) + 1;
    *pKey = k;
    return k == SYSTASK_INVALID_KEY ? ERR_FAILED : ERR_OK;
}

RTS_RESULT SysTaskDeleteThreadLocalStorageKey(RTS_UI64* pKey)
{
    if (pKey == nullptr)
        return ERR_PARAMETER;
    RTS_UI64 key = *pKey;
    {
        // The list lock comes before each record's localLock, the order to keep everywhere.
        ListGuard g(S().hListLock);
        for (SysTaskRecord* r = S().pHead; r != nullptr; r = r->pNext) {
            std::lock_guard<std::mutex> lg(r->localLock);
            // Keys 3 and 20 share bucket 3 (20 % 17), so the chain is searched by key. pp points
            // at the link itself, which lets the head be unlinked like any other entry.
            for (SysTaskLocalEntry** pp = &r->info.apLocalStorage[key % SYSTASK_LOCAL_STORAGE_BUCKETS];
                 *pp != nullptr;) {
                SysTaskLocalEntry* e = *pp;
                if (e->key == key) {
                    *pp = e->pNext;
                    delete e;
                } else {
                    pp = &e->pNext;
                }
            }
        }
    }
    *pKey = SYSTASK_INVALID_KEY;
    return ERR_OK;
}

RTS_RESULT SysTaskSetThreadLocalStorage(RTS_UI64 key, void* pValue)
{
    SysTaskRecord* r = CurrentRecord(true);
    if (r == nullptr)
        return ERR_FAILED;
    std::lock_guard<std::mutex> g(r->localLock);
    // A reference to the slot in the record, so assigning it below changes the chain's head.
    SysTaskLocalEntry*& bucket = r->info.apLocalStorage[key % SYSTASK_LOCAL_STORAGE_BUCKETS];
    for (SysTaskLocalEntry* e = bucket; e != nullptr; e = e->pNext) {
        if (e->key == key) {
            e->pValue = pValue;
            return ERR_OK;
        }
    }
    auto* e = new (std::nothrow) SysTaskLocalEntry{key, pValue, bucket};
    if (e == nullptr)
        return ERR_FAILED;
    bucket = e;
    return ERR_OK;
}

// A thread that never stored anything gets no record from a read.
void* SysTaskGetThreadLocalStorage(RTS_UI64 key, RTS_RESULT* pResult)
{
    SysTaskRecord* r = CurrentRecord(false);
    if (r != nullptr) {
        std::lock_guard<std::mutex> g(r->localLock);
        for (SysTaskLocalEntry* e = r->info.apLocalStorage[key % SYSTASK_LOCAL_STORAGE_BUCKETS]; e != nullptr;
             e = e->pNext) {
            if (e->key == key)
                return e->pValue; // the result is left as it was: only a miss is reported
        }
    }
    // A stored null also returns null but leaves *pResult alone, so callers who must tell the two
    // apart should preset it.
    RTS_SETRESULT(pResult, ERR_NOT_FOUND);
    return nullptr;
}
