// The application services of CPLCComBase3 (group 2): application sessions,
// the application list, state, reset, file consistency, forces, boot
// applications, project and application information.
#include <cstring>

#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CmpLog/CmpLogItf.h"

namespace {

// Builds tagged requests for one controller service at a time, exchanges them and turns the
// reply's tags into PLCCOM result codes and output values. A request starts with BeginService and
// goes out through ExchangeService; WalkTags then passes the reply to a lambda that picks out tags
// by their id and their parent's id. Services bound to a session log in first, carry the session
// id in the request and log out before returning. The name list and the information records are
// kept in members of the object, so pointers handed out earlier end with the next call that
// refills the same member.
constexpr RTS_UI16 kGroupApp = 2;
// Service numbers inside group 2. BeginService and ExchangeService must get the same number for
// one request, which is why the helpers below take it as a parameter and pass it to both.
constexpr RTS_UI16 kLogin = 1;
constexpr RTS_UI16 kLogout = 2;
constexpr RTS_UI16 kStart = 16;
constexpr RTS_UI16 kStop = 17;
constexpr RTS_UI16 kReset = 18;
constexpr RTS_UI16 kStatus = 20;
constexpr RTS_UI16 kList = 24;
constexpr RTS_UI16 kForces = 33;
constexpr RTS_UI16 kBootReload = 38;
constexpr RTS_UI16 kBootRegister = 39;
constexpr RTS_UI16 kConsistency = 40;
constexpr RTS_UI16 kAppInfo = 41;
constexpr RTS_UI16 kPrjInfo = 49;

// Result codes as they arrive in the first two bytes of a reply tag. They are translated to PLCCOM
// values before a caller sees them.
constexpr RTS_UI16 kNotSupported1 = 0x0301;
constexpr RTS_UI16 kNotSupported2 = 0x0302;
constexpr RTS_UI16 kNoObjects = 0x0303;
constexpr RTS_UI16 kNoApp1 = 0x0500;
constexpr RTS_UI16 kNoApp2 = 0x0501;
constexpr RTS_UI16 kBadSession = 0x0503;
constexpr RTS_UI16 kNoListRights = 25;
constexpr RTS_UI16 kCheckUnsupported = 12;

// Login tag 0x10: u16 result, u32 session id at 2, code identity at 6, data identity at 22.
constexpr RTS_UI32 kLoginTagSize = 38;
// Status tag 0x13: u16 result, u32 state at 2.
constexpr RTS_UI32 kStatusTagSize = 6;
// Two 16-byte identities back to back, code first and data second: 16 + 16 = 32.
constexpr RTS_UI32 kGuidPairSize = 32;

constexpr RTS_I32 kAppNotFound = PLCCOM_NO_PROGRAM;   // -515
constexpr RTS_I32 kTooManyApps = PLCCOM_NO_MEMORY;    // -518
constexpr RTS_I32 kNotConsistent = PLCCOM_FILE_NOT_FOUND; // -401

// True for a tag that lies in no box. The same id can mean different things at the top and inside
// a box, so the visitors test the parent as well as the id.
bool Top(const V3Tag& t) { return t.ulParent == PLCCOM3_TOP_LEVEL; }

// 0x0301 / 0x0302 -> -2, another non-zero code -> -1, 0 -> unchanged.
RTS_I32 RuntimeErrorResult(RTS_UI16 code, RTS_I32 current)
{
    if (code == kNotSupported1 || code == kNotSupported2)
        return PLCCOM_NOT_SUPPORTED;
    return code != 0 ? PLCCOM_FAILED : current;
}

// A heap copy of a reply text (up to its zero byte or the tag's end); null without memory.
char* CopyText(const V3Tag& t) { return PlcStrNDup(reinterpret_cast<const char*>(t.p), t.ulLength); }

void Replace(char*& psz, const V3Tag& t)
{
    // The old text goes first, so a tag that appears twice in one reply leaves the later text and
    // leaks nothing.
    PlcMemFree(psz);
    psz = CopyText(t);
}

// Application state as handed out, from the controller's value.
RTS_I32 MapState(RTS_UI32 v) { return v == 1 ? 0 : v == 2 ? 1 : v == 3 ? 2 : 255; }

} // namespace

// ---- shared pieces --------------------------------------------------------------------------

void V3TextArray::ClearTexts()
{
    // Runs over the capacity and not over ulCount, so a text stored beyond the counted part is
    // released too. The array itself stays allocated for reuse.
    for (RTS_UI32 i = 0; ppsz != nullptr && i < ulCapacity; ++i) {
        PlcMemFree(ppsz[i]);
        ppsz[i] = nullptr;
    }
}

// Releases the texts before the array, which holds the only pointers to them here. Afterwards the
// capacity is 0, so Set refuses any index until Make has succeeded again.
void V3TextArray::Free()
{
    ClearTexts();
    PlcMemFree(ppsz);
    ppsz = nullptr;
    ulCapacity = ulCount = 0;
}

// Drops the previous contents and allocates ulNew slots. The slots have to start out as null
// pointers, because Set and ClearTexts read a slot before they write it. Without memory the
// capacity stays 0 and the result is false.
bool V3TextArray::Make(RTS_UI32 ulNew)
{
    Free();
    ppsz = static_cast<char**>(PlcMemAlloc(ulNew * sizeof(char*)));
    ulCapacity = ppsz != nullptr ? ulNew : 0;
    return ppsz != nullptr;
}

// Stores a copy of a text in slot i; false for an index outside the capacity or when the copy gets
// no memory. The source needs no zero byte, since ulLength bounds it.
bool V3TextArray::Set(RTS_UI32 i, const char* p, RTS_UI32 ulLength)
{
    if (i >= ulCapacity)
        return false;
    RTS_UI32 n = 0;
    // The text ends at its zero byte or at ulLength, whichever comes first: "App" followed by two
    // zero bytes with ulLength 5 gives n = 3.
    while (n < ulLength && p[n] != '\0')
        ++n;
    // An equal text keeps its slot as it is, so a pointer to it stays valid and no allocation is
    // needed.
    if (ppsz[i] != nullptr && std::strlen(ppsz[i]) == n && std::memcmp(ppsz[i], p, n) == 0)
        return true;
    PlcMemFree(ppsz[i]);
    ppsz[i] = PlcStrNDup(p, n);
    return ppsz[i] != nullptr;
}

// Visits the tags depth first, a box before its contents. Returns 1 when the visitor stopped the
// walk by returning false, otherwise the value with which NextTag ended; callers take a negative
// value as an unreadable reply. The visitor learns only the direct parent's id, not the whole
// path.
int CPLCComBase3::WalkTags(BTagReader* pReader, const V3TagVisitor& fn, RTS_UI32 ulParent)
{
    RTS_UI32 id = 0, len = 0;
    RTS_UI8* p = nullptr;
    bool complex = false;
    int step;
    while ((step = NextTag(pReader, &id, &p, &len, &complex)) == 1) {
        // A box is passed with a null pointer and length 0, so a visitor that tests the length
        // before reading data is also protected from reading a box as data.
        if (!fn(V3Tag{ulParent, id, complex ? nullptr : p, complex ? 0u : len, complex}))
            return 1;
        if (complex) {
            // The same reader continues inside the box, with the box's id as the new parent. Any
            // non-zero inner value, whether stop or error, has to end the outer levels as well.
            int inner = WalkTags(pReader, fn, id);
            if (inner != 0)
                return inner;
        }
    }
    return step;
}

namespace {

// A text tag: content at 2 mod 4, the text with its zero byte, zero-filled to 4.
RTS_RESULT PutText(BTagWriter* w, RTS_UI32 id, const char* psz)
{
    return BTagWriteSingleTag(w, id, BTAG_ALIGN_2, 1, psz, (RTS_UI32)std::strlen(psz) + 1);
}

// C(0x81){text tag 0x10: app}
void PutAppBox(BTagWriter* w, const char* pszApp)
{
    BTagWriterStartTag(w, 0x81, BTAG_ALIGN_0, 0);
    PutText(w, 0x10, pszApp);
    BTagWriterEndTag(w, 0x81);
}

} // namespace

// A service whose request is one u32 tag: the exchange's result, *pbReplyOk as ExchangeService.
RTS_I32 CPLCComBase3::ExchangeU32(RTS_UI16 usGroup, RTS_UI16 usService, RTS_UI32 ulTag, RTS_UI32 ulValue,
                                  BTagReader* pReader, bool* pbReplyOk)
{
    *pbReplyOk = false;
    BTagWriter w;
    // On failure nothing is sent and *pbReplyOk is still false, so the caller does not touch the
    // reader.
    RTS_I32 r = BeginService(&w, usGroup, usService);
    if (r != PLCCOM_OK)
        return r;
    const RTS_UI32 v = Swap32(ulValue);
    BTagWriteSingleTag(&w, ulTag, BTAG_ALIGN_0, 0, &v, 4);
    return ExchangeService(&w, usGroup, usService, pReader, pbReplyOk);
}

// The outcome line of an operation with one result: "<-Op() successful" or "<-Op() failed, lResult=...".
RTS_I32 CPLCComBase3::LogResult(const char* pszOperation, RTS_I32 result)
{
    if (result == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-%s() successful", pszOperation);
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-%s() failed, lResult=%ld", pszOperation, (long)result);
    // Handed back unchanged, so a method can log its outcome and return it in one statement.
    return result;
}

// ---- application sessions ---------------------------------------------------------------------

RTS_I32 CPLCComBase3::ApplicationLogin(const char* pszApp, RTS_UI32* pulSession, RTS_UI8* pCodeGuid,
                                       RTS_UI8* pDataGuid)
{
    // The two identity pointers are optional, the name and the session pointer are not. On
    // PLCCOM_OK the caller owns an open session and has to end it with ApplicationLogout.
    if (pszApp == nullptr || pulSession == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroupApp, kLogin);
    if (r == PLCCOM_OK) {
        PutText(&w, 0x01, pszApp);
        r = ExchangeService(&w, kGroupApp, kLogin, &rd, &ok);
    }
    // A failed exchange and an unusable reply are not told apart here: both give PLCCOM_FAILED,
    // which CheckAppFileConsistency reads as a failure of the connection.
    if (r != PLCCOM_OK || !ok)
        return PLCCOM_FAILED;
    // Stays in force when the reply holds none of the tags looked for below, so silence never
    // counts as a login.
    RTS_I32 result = PLCCOM_FAILED;
    int walk = WalkTags(&rd, [&](const V3Tag& t) {
        // The codes are two bytes long, so anything shorter is skipped before TagU16 reads it.
        if (t.bComplex || t.ulLength < 2)
            return true;
        const RTS_UI16 code = TagU16(t.p);
        if (t.ulParent == 0x81 && t.ulId == 0x10) {
            if (code == kNoApp1 || code == kNoApp2)
                result = kAppNotFound;
            else if (code != 0)
                result = PLCCOM_SERVICE_REFUSED;
            else if (t.ulLength < kLoginTagSize)
                result = PLCCOM_FAILED; // success without the session id and the identities
            else {
                // The length test above guarantees 38 bytes: result in 0 to 1, session id in 2 to
                // 5, code identity in 6 to 21, data identity in 22 to 37.
                result = PLCCOM_OK;
                *pulSession = TagU32(t.p + 2);
                if (pCodeGuid != nullptr)
                    std::memcpy(pCodeGuid, t.p + 6, 16);
                if (pDataGuid != nullptr)
                    std::memcpy(pDataGuid, t.p + 22, 16);
            }
        } else if (t.ulParent == 0x81 && t.ulId == PLCCOM3_TAG_RUNTIME_ERROR && code != 0) {
            result = PLCCOM_SERVICE_REFUSED;
        } else if ((t.ulParent == PLCCOM3_TAG_OLD_RESULT_BOX || t.ulParent == PLCCOM3_TAG_RESULT_BOX) &&
                   t.ulId == 0x20 && code != 0) {
            // Codes 20 and 25 from the result boxes are reported as wrong credentials, so a caller
            // can tell them from other refusals. Code 0 does not get here and leaves the result
            // alone.
            result = code == 20 || code == 25 ? PLCCOM_INVALID_CREDENTIALS : PLCCOM_SERVICE_REFUSED;
        }
        return true;
    });
    // A reply that breaks off is a failure even if a good login tag was read before the break.
    return walk < 0 ? PLCCOM_FAILED : result;
}

// Ends a session opened by ApplicationLogin. PLCCOM_FAILED comes back only when the controller
// answers with a non-zero code in the top-level tag 0x01.
RTS_I32 CPLCComBase3::ApplicationLogout(RTS_UI32 ulSession)
{
    BTagReader rd;
    bool ok = false;
    // An exchange that did not work counts as logged out, so callers such as GetAppInfo do not
    // lose a good result because the goodbye went unanswered.
    if (ExchangeU32(kGroupApp, kLogout, 0x00, ulSession, &rd, &ok) != PLCCOM_OK || !ok)
        return PLCCOM_OK;
    RTS_I32 result = PLCCOM_OK;
    WalkTags(&rd, [&](const V3Tag& t) {
        if (Top(t) && t.ulId == 0x01 && t.ulLength >= 2 && TagU16(t.p) != 0)
            result = PLCCOM_FAILED;
        return true;
    });
    return result;
}

// ---- list ----------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::GetApplicationList(char*** pppszNames, RTS_UI32* pulCount)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->GetApplicationList(): pppszApplications=%p, pulNumOfApplications=%p",
        (void*)pppszNames, (void*)pulCount);
    // The count pointer is required, the names pointer is optional: without it the method only
    // counts.
    if (pulCount == nullptr) {
        Log(LOG_COM, 1, "CPLCComBase3: <-GetApplicationList() failed, lResult=%ld", (long)PLCCOM_INVALID_PARAMETER);
        return PLCCOM_INVALID_PARAMETER;
    }
    const bool wantNames = pppszNames != nullptr;
    if (wantNames) {
        // The array is allocated once and reused. Its texts belong to this object and are cleared
        // by the next call that asks for names, so a caller must copy what it wants to keep. If
        // Make gets no memory, the capacity is 0 and the first name makes Set fail, which ends as
        // kTooManyApps.
        if (m_appNames.ppsz == nullptr)
            m_appNames.Make(PLCCOM3_APP_LIST_MAX);
        m_appNames.ClearTexts();
        m_appNames.ulCount = 0;
    }
    RTS_I32 result = PLCCOM_FAILED;
    RTS_UI32 seen = 0;
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroupApp, kList);
    if (r == PLCCOM_OK) {
        // Two u32 values in one tag of 8 bytes. The second is the same limit as the capacity of
        // the name array.
        const RTS_UI32 range[2] = {Swap32(0), Swap32(PLCCOM3_APP_LIST_MAX)};
        BTagWriteSingleTag(&w, 0x01, BTAG_ALIGN_0, 0, range, sizeof(range));
        r = ExchangeService(&w, kGroupApp, kList, &rd, &ok);
    }
    if (r == PLCCOM_OK && ok) {
        int walk = WalkTags(&rd, [&](const V3Tag& t) {
            if (t.bComplex)
                return true;
            if (Top(t) && t.ulLength >= 2 && t.ulId == 0x01) {
                const RTS_UI16 code = TagU16(t.p);
                if (code == kNoListRights)
                    result = PLCCOM_NO_ACCESS_RIGHTS;
                else if (code != 0)
                    result = PLCCOM_FAILED;
            } else if (Top(t) && t.ulLength >= 2 && t.ulId == PLCCOM3_TAG_RUNTIME_ERROR) {
                // A zero code hands the current result back, so an error tag without an error does
                // not disturb what was found earlier.
                result = RuntimeErrorResult(TagU16(t.p), result);
            } else if (t.ulParent == 0x81 && t.ulId == 0x01 && t.ulLength >= 2 && result == PLCCOM_FAILED) {
                // Reached only while the result is still PLCCOM_FAILED, so missing rights or an
                // unsupported service reported earlier in the walk are not overwritten by the
                // box's own result.
                const RTS_UI16 code = TagU16(t.p);
                if (code == 0)
                    result = PLCCOM_OK;
                else if (code == 0 || code == kNoObjects)
                    result = PLCCOM_NO_APPLICATIONS;
            } else if (t.ulParent == 0x81 && t.ulId == 0x03) {
                // Counts each name tag, stored or not, because a call that only counts has no
                // array to limit it.
                ++seen;
                if (wantNames) {
                    // The capacity test comes first, then the copy. If either fails, the result
                    // turns to kTooManyApps, while the names stored so far stay in the array and
                    // in the count.
                    if (m_appNames.ulCount < PLCCOM3_APP_LIST_MAX &&
                        m_appNames.Set(m_appNames.ulCount, reinterpret_cast<const char*>(t.p), t.ulLength))
                        ++m_appNames.ulCount;
                    else
                        result = kTooManyApps;
                }
            }
            return true;
        });
        if (walk < 0)
            result = PLCCOM_FAILED;
    }
    // Both outputs are written after a failure too. When the exchange itself failed the count is
    // 0, since the names were cleared at the start and no tag was seen.
    if (wantNames) {
        *pppszNames = m_appNames.ppsz;
        *pulCount = m_appNames.ulCount;
    } else {
        *pulCount = seen;
    }
    return LogResult("GetApplicationList", result);
}

// ---- state and reset -------------------------------------------------------------------------

// A group-2 service with C(0x81){0x10 (at 2 mod 4): u16 command, when given; 0x11: u32 session}.
RTS_I32 CPLCComBase3::SessionService(RTS_UI16 usService, RTS_UI32 ulSession, const RTS_I32* piCommand,
                                     BTagReader* pReader, bool* pbReplyOk)
{
    *pbReplyOk = false;
    BTagWriter w;
    RTS_I32 r = BeginService(&w, kGroupApp, usService);
    if (r != PLCCOM_OK)
        return r;
    const RTS_UI32 s = Swap32(ulSession);
    BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_0, 0);
    // The command has to precede the session tag in the box. Status, start and stop pass null and
    // send the session alone.
    if (piCommand != nullptr) {
        const RTS_UI16 command = Swap16((RTS_UI16)*piCommand);
        BTagWriteSingleTag(&w, 0x10, BTAG_ALIGN_2, 1, &command, 2);
    }
    BTagWriteSingleTag(&w, 0x11, BTAG_ALIGN_0, 0, &s, 4);
    BTagWriterEndTag(&w, 0x81);
    return ExchangeService(&w, kGroupApp, usService, pReader, pbReplyOk);
}

// The state of one application; *pbDelivered tells whether the reply carried one.
RTS_I32 CPLCComBase3::AppStatus(RTS_I32* pState, const char* pszApp, bool* pbDelivered)
{
    *pbDelivered = false;
    RTS_UI32 session = 0;
    RTS_I32 result = ApplicationLogin(pszApp, &session, nullptr, nullptr);
    // No session was opened, so there is nothing to log out; the login's own code, for example
    // -515 for an unknown application, reaches the caller.
    if (result != PLCCOM_OK)
        return result;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = SessionService(kStatus, session, nullptr, &rd, &ok);
    if (r != PLCCOM_OK || !ok) {
        result = PLCCOM_FAILED; // nothing known of the state
    } else {
        // 255 is also what MapState gives for a value outside 1 to 3, so it cannot serve as a mark
        // for "no state read". The flag got does that.
        RTS_I32 state = 255;
        bool got = false;
        int walk = WalkTags(&rd, [&](const V3Tag& t) {
            if (t.bComplex || t.ulLength < 2)
                return true;
            const RTS_UI16 code = TagU16(t.p);
            if (Top(t) && t.ulId == 0x75 && code != 0) {
                result = PLCCOM_FAILED;
            } else if (t.ulParent == 0x82 && t.ulId == 0x13) {
                // A state needs 2 bytes of result and 4 bytes of value, 6 in all. A shorter tag or
                // a non-zero result is a failure and leaves got unchanged.
                if (code != 0 || t.ulLength < kStatusTagSize) {
                    result = PLCCOM_FAILED;
                } else {
                    // The value is moved to the numbering handed out: a 2 from the controller
                    // becomes 1, a 3 becomes 2 and a 7 becomes 255.
                    state = MapState(TagU32(t.p + 2));
                    got = true;
                }
            } else if (Top(t) && t.ulId == PLCCOM3_TAG_RUNTIME_ERROR) {
                result = RuntimeErrorResult(code, result);
            }
            return true;
        });
        if (walk < 0)
            result = PLCCOM_FAILED;
        // The caller's variable is touched only here, after the whole walk, and does not depend on
        // the result: a state that was read is delivered even if another tag reported an error.
        if (got) {
            *pState = state;
            *pbDelivered = true;
        }
    }
    // Both the failed and the successful exchange come through here, so the session is closed
    // either way. The logout's result is dropped in order to keep that of the status query.
    ApplicationLogout(session);
    return result;
}

RTS_I32 CPLCComBase3::GetApplicationStatus(RTS_I32* pState, const char* pszApp)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->GetApplicationStatus(): pAppStatus=%p, pszApplication=%p", (void*)pState,
        (const void*)pszApp);
    RTS_I32 result;
    if (pState == nullptr) {
        result = PLCCOM_INVALID_PARAMETER;
    } else if (pszApp == nullptr) {
        // No application means the controller as a whole. This path returns directly and skips the
        // outcome line below.
        return GetPlcStatus(pState);
    } else {
        bool delivered = false;
        result = AppStatus(pState, pszApp, &delivered);
    }
    return LogResult("GetApplicationStatus", result);
}

// Login, one service with the session in C(0x81){0x11} (reset: the command
// first in 0x10), logout. -1 for a failed exchange, an unexpected reply, a
// non-zero result in tag 0x00, 0x75 (start and stop) or 0x01 (reset).
RTS_I32 CPLCComBase3::AppService(const char* pszApp, RTS_UI16 usService, RTS_I32 iCommand, bool bBoxWithCommand)
{
    RTS_UI32 session = 0;
    RTS_I32 result = ApplicationLogin(pszApp, &session, nullptr, nullptr);
    // Without a session neither the service nor the logout may run, so the login's code is
    // returned at once.
    if (result != PLCCOM_OK)
        return result;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = SessionService(usService, session, bBoxWithCommand ? &iCommand : nullptr, &rd, &ok);
    if (r != PLCCOM_OK || !ok) {
        result = PLCCOM_FAILED;
    } else {
        // the reset succeeds only on a zero result; start and stop unless a non-zero one
        bool zeroSeen = false;
        int walk = WalkTags(&rd, [&](const V3Tag& t) {
            if (!Top(t) || t.bComplex || t.ulLength < 2)
                return true;
            const RTS_UI16 code = TagU16(t.p);
            // Tag 0x00 counts for all three services. The second tag depends on the flag: 0x01 for
            // the reset, 0x75 for start and stop.
            const bool resultTag = t.ulId == 0x00 || (bBoxWithCommand ? t.ulId == 0x01 : t.ulId == 0x75);
            // A non-zero code is final: a later zero only sets zeroSeen and does not bring the
            // result back to PLCCOM_OK.
            if (resultTag && code != 0)
                result = PLCCOM_FAILED;
            else if (resultTag)
                zeroSeen = true;
            return true;
        });
        // A reply without any result tag therefore fails a reset but leaves a start or stop
        // successful.
        if (walk < 0 || (bBoxWithCommand && !zeroSeen))
            result = PLCCOM_FAILED;
    }
    // Closes the session after a failed service too; its result is ignored so that the service's
    // result survives.
    ApplicationLogout(session);
    return result;
}

RTS_I32 CPLCComBase3::SetApplicationStatus(RTS_I32 state, const char* pszApp)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->SetApplicationStatus(): AppStatus=%d, pszApplication=%p", (int)state,
        (const void*)pszApp);
    RTS_I32 result;
    // The cast lets one comparison reject negative values as well: -1 becomes 0xFFFFFFFF. Only 0
    // (start) and 1 (stop) pass, and the test comes first so that SetPlcStatus is covered by it
    // too.
    if ((RTS_UI32)state >= 2)
        result = PLCCOM_INVALID_PARAMETER;
    else if (pszApp == nullptr || pszApp[0] == '\0')
        return SetPlcStatus(state);
    else
        result = AppService(pszApp, state == 0 ? kStart : kStop, 0, false);
    return LogResult("SetApplicationStatus", result);
}

RTS_I32 CPLCComBase3::ResetApplication(RTS_I32 command, const char* pszApp)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->ResetApplication(): ResetCommand=%d, pszApplication=%p", (int)command,
        (const void*)pszApp);
    // Without an application name the reset goes to the whole controller, and the result of
    // ResetPlc is returned without an outcome line from here.
    if (pszApp == nullptr || pszApp[0] == '\0')
        return ResetPlc(command);
    RTS_I32 result = AppService(pszApp, kReset, command, true);
    return LogResult("ResetApplication", result);
}

// ---- checks ----------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::CheckAppFileConsistency(RTS_I32* plResult, const char* pszApp, RTS_I32* plBootProject,
                                              RTS_I32* plArchive)
{
    Log(LOG_COM, 0,
        "CPLCComBase3: ->CheckAppFileConsistency(): plResult=%p, pszApplication=%p, plBootProjectResult=%p, "
        "plArchiveResult=%p",
        (void*)plResult, (const void*)pszApp, (void*)plBootProject, (void*)plArchive);
    // Four separate outcomes: online is the return value and tells about the call, lResult about
    // the service, boot and archive about the two files. They start as failures, so a path that
    // learns nothing reports nothing good.
    RTS_I32 online = PLCCOM_FAILED, lResult = PLCCOM_FAILED, boot = PLCCOM_FAILED, archive = PLCCOM_FAILED;
    RTS_UI32 session = 0;
    RTS_I32 login = PLCCOM_FAILED;
    // The result pointer is required, and at least one of the two file pointers, as otherwise
    // there would be nothing to report.
    if (pszApp == nullptr || plResult == nullptr || (plBootProject == nullptr && plArchive == nullptr)) {
        online = PLCCOM_INVALID_PARAMETER;
    } else if ((login = ApplicationLogin(pszApp, &session, nullptr, nullptr)) != PLCCOM_OK) {
        // A login refused by the controller still means it was reached. With -515 the method
        // returns PLCCOM_OK and *plResult is -515; with PLCCOM_FAILED both are PLCCOM_FAILED.
        lResult = login;
        online = login == PLCCOM_FAILED ? PLCCOM_FAILED : PLCCOM_OK;
    } else {
        BTagReader rd;
        bool ok = false;
        RTS_I32 r = ExchangeU32(kGroupApp, kConsistency, 0x00, session, &rd, &ok);
        if (r == PLCCOM_OK) {
            online = PLCCOM_OK;
            lResult = PLCCOM_OK;
        }
        // Code 0 means consistent, 12 a check that is not supported, anything else not consistent:
        // a code of 7 gives -401.
        auto fileCode = [](RTS_UI16 code) {
            return code == 0 ? PLCCOM_OK : code == kCheckUnsupported ? PLCCOM_NOT_SUPPORTED : kNotConsistent;
        };
        if (r == PLCCOM_OK && ok) {
            int walk = WalkTags(&rd, [&](const V3Tag& t) {
                if (!Top(t) || t.bComplex)
                    return true;
                if (t.ulId == 0x01 && t.ulLength >= 2 && TagU16(t.p) != 0) {
                    lResult = PLCCOM_SERVICE_REFUSED;
                } else if (t.ulId == 0x02 && t.ulLength >= 4) {
                    // One tag carries both file codes, the boot project in bytes 0 to 1 and the
                    // archive in bytes 2 to 3, hence the minimum length of 4.
                    boot = fileCode(TagU16(t.p));
                    archive = fileCode(TagU16(t.p + 2));
                }
                return true;
            });
            if (walk < 0)
                lResult = PLCCOM_FAILED;
        }
        ApplicationLogout(session);
    }
    // The outputs are filled on all paths, invalid parameters included, as far as the caller gave
    // a pointer.
    if (plResult != nullptr)
        *plResult = lResult;
    if (plBootProject != nullptr)
        *plBootProject = boot;
    if (plArchive != nullptr)
        *plArchive = archive;
    if (online == PLCCOM_OK && lResult == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-CheckAppFileConsistency() successful");
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-CheckAppFileConsistency() failed, lResult=%ld, lOnlineResult=%ld",
            (long)lResult, (long)online);
    return online;
}

// The reply's box C(0x81) is empty when no variable is forced. A tag 0x01
// with 0 or 0x0303, or any other tag in the box, means forces are set; 0x0503
// is a refused session; another code in tag 0x01 tells nothing.
RTS_I32 CPLCComBase3::CheckForces(const char* pszApp)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->CheckForces(): pszApplication=%s", pszApp != nullptr ? pszApp : "");
    RTS_I32 result = PLCCOM_INVALID_PARAMETER;
    RTS_UI32 session = 0;
    RTS_UI8 dataGuid[16] = {};
    // The login also fetches the data identity, because the request has to name it next to the
    // session.
    if (pszApp != nullptr && (result = ApplicationLogin(pszApp, &session, nullptr, dataGuid)) == PLCCOM_OK) {
        BTagWriter w;
        BTagReader rd;
        bool ok = false;
        RTS_I32 r = BeginService(&w, kGroupApp, kForces);
        if (r == PLCCOM_OK) {
            const RTS_UI32 s = Swap32(session), zero = 0;
            // The box holds one tag 0x11 of 24 bytes: session id (4), data identity (16) and a
            // zero u32 (4). It is put together from three pieces, so the order of the appends is
            // the layout. The zero needs no Swap32, as it reads the same in either byte order.
            BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_0, 0);
            BTagWriterStartTag(&w, 0x11, BTAG_ALIGN_0, 0);
            BTagWriterAppendBlob(&w, &s, 4);
            BTagWriterAppendBlob(&w, dataGuid, 16);
            BTagWriterAppendBlob(&w, &zero, 4);
            BTagWriterEndTag(&w, 0x11);
            BTagWriterEndTag(&w, 0x81);
            r = ExchangeService(&w, kGroupApp, kForces, &rd, &ok);
        }
        if (r != PLCCOM_OK || !ok) {
            result = PLCCOM_FAILED; // forces unknown
        } else {
            int walk = WalkTags(&rd, [&](const V3Tag& t) {
                // PLCCOM_OK stands for "no force found yet", so the first tag that decides the
                // matter wins and later ones are passed over. An empty box brings no tag with
                // parent 0x81 and leaves PLCCOM_OK.
                if (t.ulParent != 0x81 || result != PLCCOM_OK)
                    return true;
                // A nested box counts as well, whatever its id. The visitor gets no data for it,
                // so it must be caught before the code is read.
                if (t.ulId != 0x01 || t.bComplex) {
                    result = PLCCOM_FORCES_SET;
                } else if (t.ulLength >= 2) {
                    const RTS_UI16 code = TagU16(t.p);
                    if (code == kBadSession)
                        result = PLCCOM_SERVICE_REFUSED;
                    else if (code == 0 || code == kNoObjects)
                        result = PLCCOM_FORCES_SET;
                }
                return true;
            });
            // A reply that breaks off makes the answer unknown, even when a force was already
            // seen.
            if (walk < 0)
                result = PLCCOM_FAILED;
        }
        ApplicationLogout(session);
    }
    // PLCCOM_FORCES_SET differs from PLCCOM_OK, so a check that worked and found forces is logged
    // on the second line.
    if (result == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-CheckForces() successful");
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-CheckForces() failed, return value: %ld", (long)result);
    return result;
}

// ---- boot applications ---------------------------------------------------------------------------

RTS_I32 CPLCComBase3::BootAppService(RTS_UI16 usService, const char* pszApp, RTS_I32* plResult, const char* pszName)
{
    // The return value tells whether the request could be exchanged, *plResult whether the
    // controller carried it out. A caller has to look at both.
    RTS_I32 online = PLCCOM_OK, lResult = PLCCOM_FAILED;
    // Registering needs a name, while a reload may go without one. The refused call sends nothing
    // and returns PLCCOM_OK; the error is found in *plResult alone.
    if (usService == kBootRegister && pszApp == nullptr) {
        lResult = PLCCOM_INVALID_PARAMETER;
    } else {
        BTagWriter w;
        BTagReader rd;
        bool ok = false;
        RTS_I32 r = BeginService(&w, kGroupApp, usService);
        if (r == PLCCOM_OK) {
            if (pszApp != nullptr)
                PutAppBox(&w, pszApp);
            r = ExchangeService(&w, kGroupApp, usService, &rd, &ok);
        }
        // Only a failed exchange changes the return value. An exchange whose reply is not usable
        // leaves it at PLCCOM_OK, with *plResult still PLCCOM_FAILED.
        if (r != PLCCOM_OK) {
            online = PLCCOM_FAILED;
        } else if (ok) {
            int walk = WalkTags(&rd, [&](const V3Tag& t) {
                if (Top(t) && !t.bComplex && t.ulId == 0x01 && t.ulLength >= 2)
                    lResult = TagU16(t.p) == 0 ? PLCCOM_OK : PLCCOM_FAILED;
                return true;
            });
            if (walk < 0)
                lResult = PLCCOM_FAILED;
        }
    }
    // Optional for the caller; without it the service's result appears only in the log.
    if (plResult != nullptr)
        *plResult = lResult;
    if (online == PLCCOM_OK && lResult == PLCCOM_OK)
        Log(LOG_COM, 0, "CPLCComBase3: <-%s() successful", pszName);
    else
        Log(LOG_COM, 1, "CPLCComBase3: <-%s() failed, return value: %ld, lResult=%ld", pszName, (long)online,
            (long)lResult);
    return online;
}

RTS_I32 CPLCComBase3::BootAppRegister(const char* pszApp, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->BootAppRegister(): pszApplication=%p", (const void*)pszApp);
    return BootAppService(kBootRegister, pszApp, plResult, "BootAppRegister");
}

// A null name is allowed: the request then goes out without the application box.
RTS_I32 CPLCComBase3::BootAppReload(const char* pszApp, RTS_I32* plResult)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->BootAppReload(): pszApplication=%p", (const void*)pszApp);
    return BootAppService(kBootReload, pszApp, plResult, "BootAppReload");
}

RTS_I32 CPLCComBase3::ReloadBootproject(RTS_I32* plResult) { return BootAppReload(nullptr, plResult); }

// ---- project and application information -------------------------------------------------------

// 2/49 or 2/41 with the application box (none without an application): the
// texts of the record box ulBox go into ppszTexts in the order of pIds, and
// fnOther sees its other data tags (true when one filled the record). -1
// until a tag filled the record; -530 and nothing more when the box carries a
// runtime error; a top-level one gives -2 (0x0301, 0x0302) or -1.
RTS_I32 CPLCComBase3::InfoService(RTS_UI16 usService, const char* pszApp, RTS_UI32 ulBox, const RTS_UI32* pIds,
                                  char** ppszTexts, const std::function<bool(const V3Tag&)>& fnOther)
{
    RTS_I32 result = PLCCOM_FAILED;
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroupApp, usService);
    if (r == PLCCOM_OK) {
        if (pszApp != nullptr)
            PutAppBox(&w, pszApp);
        r = ExchangeService(&w, kGroupApp, usService, &rd, &ok);
    }
    // The record is left as the caller allocated it; GetPrjInfo3 and GetAppInfo release it when
    // they see the failure.
    if (r != PLCCOM_OK || !ok)
        return PLCCOM_FAILED;
    int walk = WalkTags(&rd, [&](const V3Tag& t) {
        if (t.bComplex)
            return true;
        if (t.ulParent == ulBox) {
            // Position links the two arrays: the text of tag pIds[i] goes to ppszTexts[i]. Both
            // must have five entries. The ids are compared before the runtime error tag, so that
            // tag's id must not be among them.
            for (int i = 0; i < 5; ++i)
                if (t.ulId == pIds[i]) {
                    Replace(ppszTexts[i], t);
                    result = PLCCOM_OK;
                    return true;
                }
            if (t.ulId == PLCCOM3_TAG_RUNTIME_ERROR && t.ulLength >= 2 && TagU16(t.p) != 0) {
                // the controller refused: no record, whatever came before
                result = PLCCOM_SERVICE_REFUSED;
                // Ends the walk with 1, which is not negative, so the refusal set above survives
                // the check after the walk. Going on could let a later text tag turn it back into
                // PLCCOM_OK.
                return false;
            }
            if (fnOther(t))
                result = PLCCOM_OK;
        } else if (Top(t) && t.ulId == PLCCOM3_TAG_RUNTIME_ERROR && t.ulLength >= 2) {
            result = RuntimeErrorResult(TagU16(t.p), result);
        }
        return true;
    });
    // Texts may already be in the record when the reply breaks off; the result still tells the
    // caller to discard it.
    return walk < 0 ? PLCCOM_FAILED : result;
}

RTS_I32 CPLCComBase3::GetPrjInfo3(const char* pszApp, PrjInfo** ppInfo)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->GetPrjInfo3(): ppPrjInfo=%p", (void*)ppInfo);
    RTS_I32 result = PLCCOM_INVALID_PARAMETER;
    if (ppInfo != nullptr) {
        // The object keeps one project record and owns it, so a pointer from an earlier call ends
        // here and the caller must not free it.
        FreePrjInfo(m_pPrjInfo);
        m_pPrjInfo = static_cast<PrjInfo*>(PlcMemAlloc(sizeof(PrjInfo)));
        // The order is that of the text fields, not of the numbers: tag 0x07 fills apszText[1] and
        // tag 0x02 fills apszText[2].
        static const RTS_UI32 ids[5] = {0x01, 0x07, 0x02, 0x04, 0x05};
        result = m_pPrjInfo == nullptr ? PLCCOM_FAILED
                                       : InfoService(kPrjInfo, pszApp, 0x88, ids, m_pPrjInfo->apszText,
                                                     [](const V3Tag&) { return false; });
        // A record may hold some texts when a later tag reports an error, so it is released as a
        // whole and not handed out half filled.
        if (result != PLCCOM_OK)
            FreePrjInfo(m_pPrjInfo);
        *ppInfo = m_pPrjInfo;
    }
    return LogResult("GetPrjInfo3", result);
}

// Asks without an application and uses the same stored record as GetPrjInfo3, so either call ends
// the pointer given out by the other.
RTS_I32 CPLCComBase3::GetPrjInfo(PrjInfo** ppInfo) { return GetPrjInfo3(nullptr, ppInfo); }

RTS_I32 CPLCComBase3::GetAppInfo(const char* pszApp, PrjInfo** ppPrjInfo, PlcAppInfo** ppAppInfo)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->GetAppInfo(): pszApplication=%p, ppPrjInfo=%p, ppAppInfo=%p",
        (const void*)pszApp, (void*)ppPrjInfo, (void*)ppAppInfo);
    RTS_I32 result = PLCCOM_INVALID_PARAMETER;
    // The application name is required here, unlike in GetPrjInfo3, and at least one of the
    // outputs must be wanted. Otherwise neither output is written.
    if (pszApp != nullptr && (ppPrjInfo != nullptr || ppAppInfo != nullptr)) {
        result = PLCCOM_OK;
        // The project part runs first, and its failure cancels the application part. It also
        // replaces the record that GetPrjInfo3 keeps.
        if (ppPrjInfo != nullptr)
            result = GetPrjInfo3(pszApp, ppPrjInfo);
        // The application part is skipped in this case, so the output is cleared here to keep the
        // caller from using an old pointer.
        if (ppAppInfo != nullptr && result != PLCCOM_OK)
            *ppAppInfo = nullptr;
        if (ppAppInfo != nullptr && result == PLCCOM_OK) {
            FreePrjInfo(m_pAppInfo);
            auto* info = static_cast<PlcAppInfo*>(PlcMemAlloc(sizeof(PlcAppInfo)));
            // The record is kept under the type PrjInfo so that FreePrjInfo can release it.
            // Whatever that function reads must therefore lie at the same place in both types.
            m_pAppInfo = reinterpret_cast<PrjInfo*>(info);
            bool guids = false;
            // Tags 0x03 and 0x09 are left out because they hold no text; the lambda below takes
            // them.
            static const RTS_UI32 ids[5] = {0x01, 0x02, 0x04, 0x05, 0x06};
            result = info == nullptr ? PLCCOM_FAILED
                                     : InfoService(kAppInfo, pszApp, 0x87, ids, info->apszText, [&](const V3Tag& t) {
                                           if (t.ulId == 0x03 && t.ulLength >= 4) {
                                               info->ulValue1 = TagU32(t.p);
                                               return true;
                                           }
                                           // Shorter data is not copied and leaves guids false,
                                           // which leads to the login below.
                                           if (t.ulId == 0x09 && t.ulLength >= kGuidPairSize) {
                                               std::memcpy(info->codeGuid, t.p, 16);
                                               std::memcpy(info->dataGuid, t.p + 16, 16);
                                               guids = true;
                                               return true;
                                           }
                                           return false;
                                       });
            // Only a record that was filled gets this far, so info is not null when the login
            // writes into it.
            if (result == PLCCOM_OK && !guids) {
                // the identities from an application session; a failed login
                // gives its result, else the logout's
                RTS_UI32 session = 0;
                result = ApplicationLogin(pszApp, &session, info->codeGuid, info->dataGuid);
                if (result == PLCCOM_OK)
                    result = ApplicationLogout(session);
            }
            // A failure in fetching the identities discards the texts too. A project record
            // already handed out above stays with the caller, although the method reports the
            // failure.
            if (result != PLCCOM_OK)
                FreePrjInfo(m_pAppInfo);
            *ppAppInfo = reinterpret_cast<PlcAppInfo*>(m_pAppInfo);
        }
    }
    return LogResult("GetAppInfo", result);
}
