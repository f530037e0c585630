// Plain event registry: a list of events under one lock, callbacks copied out
// before they are called.
#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/CmpEventMgr/CmpEventMgrItf.h"

namespace {

struct Callback {
    PF_EVENTCALLBACKFUNCTION pf;
    void* pUser;
};

struct Event {
    RTS_UI32 id;
    CMPID cmp;
    RTS_I32 max;
    std::vector<Callback> callbacks;
};

struct State {
    std::recursive_mutex lock;
    std::vector<Event*> events;
};

State& S()
{
    static State s;
    return s;
}

Event* Find(RTS_UI32 id, CMPID cmp)
{
    for (Event* e : S().events)
        if (e->id == id && e->cmp == cmp)
            return e;
    return nullptr;
}

bool Valid(RTS_HANDLE h)
{
    if (h == nullptr || h == RTS_INVALID_HANDLE)
        return false;
    auto& v = S().events;
    return std::find(v.begin(), v.end(), static_cast<Event*>(h)) != v.end();
}

} // namespace

RTS_HANDLE EventCreate(RTS_UI32 ulEventId, CMPID cmpId, RTS_RESULT* pResult)
{
    return EventCreate2(ulEventId, cmpId, -1, pResult);
}

RTS_HANDLE EventCreate2(RTS_UI32 ulEventId, CMPID cmpId, RTS_I32 nMaxCallbacks, RTS_RESULT* pResult)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (Find(ulEventId, cmpId) != nullptr) {
        RTS_SETRESULT(pResult, ERR_DUPLICATE);
        return RTS_INVALID_HANDLE;
    }
    auto* e = new Event{ulEventId, cmpId, nMaxCallbacks, {}};
    S().events.push_back(e);
    RTS_SETRESULT(pResult, ERR_OK);
    return e;
}

RTS_HANDLE EventOpen(RTS_UI32 ulEventId, CMPID cmpId, RTS_RESULT* pResult)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Event* e = Find(ulEventId, cmpId);
    RTS_SETRESULT(pResult, e != nullptr ? ERR_OK : ERR_NOT_FOUND);
    return e != nullptr ? (RTS_HANDLE)e : RTS_INVALID_HANDLE;
}

RTS_RESULT EventClose(RTS_HANDLE hEvent)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return Valid(hEvent) ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT EventDelete(RTS_HANDLE hEvent)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (!Valid(hEvent))
        return ERR_PARAMETER;
    auto& v = S().events;
    v.erase(std::find(v.begin(), v.end(), static_cast<Event*>(hEvent)));
    delete static_cast<Event*>(hEvent);
    return ERR_OK;
}

RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback, RTS_UI32 bIec)
{
    return EventRegisterCallbackFunction2(hEvent, pfCallback, bIec, nullptr);
}

RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback, RTS_UI32 bIec,
                                          void* pUserParameter)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (!Valid(hEvent) || pfCallback == nullptr)
        return ERR_PARAMETER;
    auto* e = static_cast<Event*>(hEvent);
    for (const Callback& c : e->callbacks)
        if (c.pf == pfCallback && c.pUser == pUserParameter)
            return ERR_DUPLICATE;
    if (e->max >= 0 && (RTS_I32)e->callbacks.size() >= e->max)
        return ERR_LIMIT_REACHED;
    e->callbacks.push_back({pfCallback, pUserParameter});
    return ERR_OK;
}

RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback)
{
    return EventUnregisterCallbackFunction2(hEvent, pfCallback, nullptr);
}

RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PF_EVENTCALLBACKFUNCTION pfCallback,
                                            void* pUserParameter)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (!Valid(hEvent))
        return ERR_PARAMETER;
    auto* e = static_cast<Event*>(hEvent);
    for (auto it = e->callbacks.begin(); it != e->callbacks.end(); ++it) {
        if (it->pf == pfCallback && (pUserParameter == nullptr || it->pUser == pUserParameter)) {
            e->callbacks.erase(it);
            return ERR_OK;
        }
    }
    return ERR_NOT_FOUND;
}

RTS_RESULT EventPost(RTS_HANDLE hEvent, EventPostData* pEventPostData)
{
    std::vector<Callback> calls;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        if (!Valid(hEvent))
            return ERR_PARAMETER;
        calls = static_cast<Event*>(hEvent)->callbacks;
    }
    for (const Callback& c : calls) {
        if (pEventPostData != nullptr)
            pEventPostData->pUserParameter = c.pUser;
        c.pf(pEventPostData);
    }
    return ERR_OK;
}

RTS_RESULT EventPost2(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter)
{
    EventPostData d{};
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        if (!Valid(hEvent))
            return ERR_PARAMETER;
        d.ulEventId = static_cast<Event*>(hEvent)->id;
        d.ulComponentId = static_cast<Event*>(hEvent)->cmp;
    }
    d.usParamId = usParamId;
    d.usVersion = usVersion;
    d.pParameter = pParameter;
    return EventPost(hEvent, &d);
}

RTS_RESULT EventPostByEvent(RTS_UI32 ulEventId, CMPID cmpId, EventPostData* pEventPostData)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = EventOpen(ulEventId, cmpId, &r);
    if (h == RTS_INVALID_HANDLE)
        return ERR_NOT_FOUND;
    return EventPost(h, pEventPostData);
}
