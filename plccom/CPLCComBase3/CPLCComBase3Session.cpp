// Device identification, session creation, login and logout (service group 1).
// Replies are outside input: every count and length is bounded by its tag.
#include <cstdio>
#include <cstring>

#include "os/SysCrypto/SysCryptoItf.h"
#include "os/SysSocket/SysSocketItf.h"
#include "plccom/CPLCComBase3/CPLCComBase3.h"
#include "plccom/PlcConfig/PlcConfigText.h"
#include "plccom/PlcConfig/PlcMem.h"
#include "runtime/CM/CMUtils.h"
#include "runtime/CmpLog/CmpLogItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"
#include "security/CmpOpenSSL/CmpOpenSSLCrypto.h"

namespace {

constexpr RTS_UI16 kGroupDevice = 1;
constexpr RTS_UI16 kServiceIdentify = 1;
constexpr RTS_UI16 kServiceLogin = 2;
constexpr RTS_UI16 kServiceLogout = 3;
constexpr RTS_UI16 kServiceSession = 10;
// The runtime error by which CreateSession recognises a controller without the session service; it
// then falls back to login type 1 unless the core version is new enough.
constexpr RTS_UI16 kNoSessionService = 0x0302;
constexpr RTS_UI32 kSessionServiceSince = 0x03050FFFu; // 3.5.16.0 and later have it
// Capacity of the stack buffer LoginType01 offers to ScramblePassword, which hands back the
// smaller length really used.
constexpr RTS_UI32 kScramblerOut = 255;

char* VersionText(RTS_UI32 v)
{
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", (unsigned)(v >> 24), (unsigned)((v >> 16) & 0xFF),
                  (unsigned)((v >> 8) & 0xFF), (unsigned)(v & 0xFF));
    return PlcStrDup(buf);
}

// A text of byte count L (tags 2, 3, 4): L is bounded by the tag and only whole
// 16-bit units are taken; the units stay as received.
RTS_WCHAR* WideText(const RTS_UI8* p, RTS_UI32 ulByteCount)
{
    // An odd trailing byte is dropped: 7 bytes give 3 units.
    RTS_UI32 units = ulByteCount / 2;
    auto* w = static_cast<RTS_WCHAR*>(PlcMemAlloc(((RTS_SIZE)units + 1) * sizeof(RTS_WCHAR)));
    if (w != nullptr && units > 0)
        std::memcpy(w, p, (RTS_SIZE)units * 2);
    return w;
}

// Copies n bytes without converting them. The result is null when memory runs out, and the
// caller's field then reads as "no text", which CreateSession checks before logging.
char* NarrowText(const RTS_UI8* p, RTS_UI32 n)
{
    auto* s = static_cast<char*>(PlcMemAlloc((RTS_SIZE)n + 1));
    if (s != nullptr && n > 0)
        std::memcpy(s, p, n);
    return s;
}

// Wide text of the log lines: 7-bit characters as they are, others as '?'.
void WideForLog(const RTS_WCHAR* pw, char* out, RTS_SIZE size)
{
    // A null text gives an empty string; size must be at least 1 for the closing zero. Control
    // characters turn into '?' too, so a line break in a device name cannot split a log line.
    RTS_SIZE i = 0;
    for (; pw != nullptr && pw[i] != 0 && i + 1 < size; ++i)
        out[i] = pw[i] < 0x80 && pw[i] >= 0x20 ? (char)pw[i] : '?';
    out[i] = '\0';
}

void DottedText(RTS_UI32 v, char out[16])
{
    // the first octet travels in the low byte, as in an IPv4 address record
    std::snprintf(out, 16, "%u.%u.%u.%u", (unsigned)(v & 0xFF), (unsigned)((v >> 8) & 0xFF),
                  (unsigned)((v >> 16) & 0xFF), (unsigned)(v >> 24));
}

// The length must match exactly, neither shorter nor longer, before the characters are looked at.
bool PrintableKey(const char* psz)
{
    if (std::strlen(psz) != PLCCOM3_SCRAMBLER_KEY_LEN)
        return false;
    // Bytes above 0x7F fail whether char is signed or not: as negative values they are below 0x20,
    // as positive ones above 0x7E.
    for (const char* p = psz; *p != '\0'; ++p)
        if (*p < 0x20 || *p > 0x7E)
            return false;
    return true;
}

// A text tag with its terminating zero, padded to 4.
RTS_RESULT WriteText(BTagWriter* w, RTS_UI32 id, const char* psz, RTS_UI32 align = BTAG_ALIGN_0)
{
    // The length counts the terminating zero, so "abc" is written as 4 bytes. psz must not be null
    // because strlen reads it; callers test their optional texts first.
    return BTagWriteSingleTag(w, id, align, 1, psz, (RTS_UI32)std::strlen(psz) + 1);
}

} // namespace

// ---- helpers with results of their own ---------------------------------------------------------

RTS_RESULT CPLCComBase3::ScramblePassword(const char* pszPassword, RTS_UI8* pbyOut, RTS_UI32* pulLength,
                                          RTS_UI32 ulAuthType, RTS_UI32 ulChallenge, const char* pszKey)
{
    // Each output byte is a challenge byte plus a key byte, XORed with the password byte.
    // *pulLength is the capacity of pbyOut on entry and the number of bytes used on success.
    if (pszPassword == nullptr || pbyOut == nullptr || pulLength == nullptr || pszKey == nullptr)
        return ERR_PARAMETER;
    if (ulAuthType != 1)
        return ERR_NOT_SUPPORTED;
    // The loop below indexes the key with i % 32, so a shorter key would be read past its end.
    if (std::strlen(pszKey) < PLCCOM3_SCRAMBLER_KEY_LEN)
        return ERR_PARAMETER;
    // Zeroed so that the positions behind the password are scrambled as zeros.
    RTS_UI8 work[64] = {};
    RTS_SIZE len = std::strlen(pszPassword);
    if (len > PLCCOM3_TYPE1_PASSWORD_MAX)
        len = PLCCOM3_TYPE1_PASSWORD_MAX;
    std::memcpy(work, pszPassword, len);
    // Up to 30 characters fill 32 bytes; longer ones are rounded up to a multiple of 4 with room
    // for at least one zero: 31 gives 32, 32 gives 36, 40 gives 44.
    RTS_UI32 n = len <= 30 ? 32u : (RTS_UI32)((len + 1 + 3) & ~(RTS_SIZE)3);
    // When the buffer is too small the caller learns the needed size and pbyOut stays untouched.
    if (*pulLength < n) {
        *pulLength = n;
        // work holds the plain password, so it is wiped on both ways out once it has been filled.
        PlcMemWipe(work, sizeof(work));
        return ERR_BUFFER_TOO_SMALL;
    }
    // Clears the whole capacity, not just the n bytes written below, so nothing old remains behind
    // the result.
    std::memset(pbyOut, 0, *pulLength);
    const RTS_UI8 c[4] = {(RTS_UI8)(ulChallenge & 0xFF), 0, 0, 0};
    // The sum wraps at 8 bits before the XOR. At position 0, challenge byte 0x05, key byte 0x41
    // and password byte 0x70 give 0x46 ^ 0x70 = 0x36.
    for (RTS_UI32 i = 0; i < n; ++i)
        pbyOut[i] = (RTS_UI8)((RTS_UI8)(c[i % 4] + (RTS_UI8)pszKey[i % 32]) ^ work[i]);
    PlcMemWipe(work, sizeof(work));
    *pulLength = n;
    return ERR_OK;
}

// Fills the number from the crypto provider's random source and leaves *pulChallenge alone on
// failure, so a caller must check the result before using it.
RTS_RESULT CPLCComBase3::NewClientChallenge(RTS_UI32* pulChallenge)
{
    if (pulChallenge == nullptr)
        return ERR_PARAMETER;
    RTS_UI8 b[4] = {};
    RTS_UI64 bits = 0;
    RTS_RESULT r = CryptoProviderGenerateRandom(0, b, sizeof(b), &bits);
    if (r != ERR_OK)
        return r;
    // The byte order of the raw copy does not matter, since LoginType01 uses the resulting number
    // both for scrambling and for the tag it sends.
    std::memcpy(pulChallenge, b, 4);
    return ERR_OK;
}

// Joins host name and DNS suffix with a dot: "PC7" and "lan" give "PC7.lan". The dot stays without
// a suffix ("PC7."), and a null host gives a text that starts with it. pszOut must hold
// PLCCOM3_HOST_TEXT_MAX + 1 bytes.
void CPLCComBase3::MakeClientHostText(const char* pszHost, const RTS_WCHAR* pwszSuffix, char* pszOut)
{
    // Large enough for the longest host part, the dot and four UTF-8 bytes per suffix unit, so the
    // text is cut only after conversion, where character borders can be seen.
    char text[PLCCOM3_HOST_TEXT_MAX + 1 + 4 * (SYSSOCK_ADAPTER_MAX_TEXT + 1)] = {};
    RTS_SIZE n = 0;
    if (pszHost != nullptr)
        for (; pszHost[n] != '\0' && n < PLCCOM3_HOST_TEXT_MAX; ++n)
            text[n] = pszHost[n];
    text[n++] = '.';
    text[n] = '\0';
    if (pwszSuffix != nullptr && pwszSuffix[0] != 0)
        CMUtlWToUtf8(pwszSuffix, PlcWStrLen(pwszSuffix), text + n, sizeof(text) - n);
    n = std::strlen(text);
    if (n > PLCCOM3_HOST_TEXT_MAX) {
        // text[n] is the first byte to be dropped. If it is a continuation byte, n moves back
        // until the lead byte is dropped as well: were the limit 100 and a two-byte character at
        // 99 and 100, n would become 99.
        n = PLCCOM3_HOST_TEXT_MAX;
        // never cut inside a UTF-8 sequence
        while (n > 0 && ((RTS_UI8)text[n] & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(pszOut, text, n);
    pszOut[n] = '\0';
}

// ---- identification ------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::IdentifyDevice()
{
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroupDevice, kServiceIdentify);
    if (r == PLCCOM_OK)
        r = ExchangeService(&w, kGroupDevice, kServiceIdentify, &rd, &ok);
    // A completed exchange whose ok flag is false returns PLCCOM_OK with the device fields
    // unfilled; CreateSession then goes on and logs the versions as unknown.
    if (r != PLCCOM_OK || !ok)
        return r;
    PlcDeviceInfo& d = m_deviceInfo;
    // Fields are filled tag by tag in whatever order they arrive. A tag too short for its fixed
    // part is ignored and leaves its field as it was.
    int step = ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
        switch (id) {
        case 1:
            if (len >= 12) {
                d.ulTargetType = TagU32(p);
                d.ulTargetId = TagU32(p + 4);
                // A repeated tag replaces the earlier text, so the old one is freed first; the
                // other text fields follow the same pattern.
                PlcMemFree(d.pszTargetVersion);
                d.pszTargetVersion = VersionText(TagU32(p + 8));
            }
            break;
        case 2:
        case 3:
        case 4:
            if (len >= 4) {
                RTS_UI32 count = TagU32(p);
                // The count inside the tag may claim more than the tag holds. With a length of 20
                // and a claim of 50, 16 bytes are taken, which is 8 units.
                if (count > len - 4)
                    count = len - 4;
                RTS_WCHAR** field = id == 2 ? &d.pwszDeviceName : id == 3 ? &d.pwszVendorName : &d.pwszNodeName;
                PlcMemFree(*field);
                *field = WideText(p + 4, count);
            }
            break;
        case 6:
            if (len >= 4) {
                PlcMemFree(d.pszRtsCoreVersion);
                d.pszRtsCoreVersion = VersionText(TagU32(p));
            }
            break;
        case 7:
            if (len >= 4)
                d.ulTargetFlags = TagU32(p);
            break;
        case 8:
            if (len >= 2)
                d.usMaxChannels = TagU16(p);
            break;
        case 9:
            if (len >= 3 && len <= 65534) {
                RTS_UI32 count = TagU16(p);
                // Here an oversized count discards the tag instead of being cut as for the names:
                // with a length of 10, a count of 8 is taken and 9 is ignored.
                if (count <= len - 2) {
                    // a count of 0 means "the rest" from a big-endian target only
                    if (count == 0 && m_bMotorola != 0)
                        count = len - 2;
                    // A count of 0 that was not replaced above leaves the serial number unchanged.
                    if (count > 0) {
                        PlcMemFree(d.pszSerialNumber);
                        d.pszSerialNumber = NarrowText(p + 2, count);
                    }
                }
            }
            break;
        case 10: {
            // The old list goes first and the count is zeroed, so each early break below leaves a
            // null pointer together with 0 entries, and the log loop in CreateSession has nothing
            // to visit.
            PlcMemFree(d.pIpAddresses);
            d.pIpAddresses = nullptr;
            d.usNumIpAddresses = 0;
            if (len < 2)
                break;
            RTS_UI32 count = TagU16(p);
            // Each entry takes 8 bytes behind the 2-byte count: 3 entries need 26. The count comes
            // from 16 bits, so the product cannot overflow 32 bits.
            if (count == 0 || len < 8 * count + 2)
                break;
            d.pIpAddresses = static_cast<PlcIpAddress*>(PlcMemAlloc(sizeof(PlcIpAddress) * count));
            if (d.pIpAddresses == nullptr)
                break;
            for (RTS_UI32 i = 0; i < count; ++i) {
                // Address and mask alternate: entry 0 is read at offsets 2 and 6, entry 1 at 10
                // and 14.
                DottedText(TagU32(p + 2 + 8 * i), d.pIpAddresses[i].szAddress);
                DottedText(TagU32(p + 6 + 8 * i), d.pIpAddresses[i].szMask);
            }
            // Set only after the entries are filled, so the count never covers unwritten ones.
            d.usNumIpAddresses = (RTS_UI16)count;
            break;
        }
        default:
            break;
        }
        return true;
    });
    // A malformed reply is not an error for the caller; the fields read before the damage are
    // kept.
    if (step < 0)
        Log(LOG_COM, 1, "CPLCComBase3: CreateSession() identification reply malformed, rest skipped");
    return PLCCOM_OK;
}

// ---- session -------------------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::CreateSession(const char* pszClientName, const char* pszClientVendor,
                                    const char* pszClientVersion, RTS_I16 sClientNumber)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->CreateSession()");
    // Runs before the fields are set below, because clearing afterwards would lose the byte order
    // and buffer size copied into the device info.
    ClearDeviceInfo();
    m_deviceInfo.bMotorola = m_bMotorola;
    m_deviceInfo.ulBufferSize = m_ulBufferSize;
    // Zero means "no session" to Logout, which then sends nothing, so an early return below must
    // not leave an old id here.
    m_ulSessionId = 0;
    m_ulAuthType = 0;
    {
        char text[5 * MAX_NODEADDR_LEN + 1] = "";
        NodeAddressToString(reinterpret_cast<const RTS_UI8*>(m_peerWords), m_ulPeerWords, text, sizeof(text));
        m_deviceInfo.pszNodeAddress = PlcStrDup(text);
    }
    // Identification comes first because the core version it yields decides further down how a
    // missing session service is judged.
    RTS_I32 r = IdentifyDevice();
    if (r != PLCCOM_OK)
        return r;

    PlcDeviceInfo& d = m_deviceInfo;
    char node[128], device[128], vendor[128];
    WideForLog(d.pwszNodeName, node, sizeof(node));
    WideForLog(d.pwszDeviceName, device, sizeof(device));
    WideForLog(d.pwszVendorName, vendor, sizeof(vendor));
    Log(LOG_INFO, 0, "CPLCComBase3: CreateSession() to %s, Device: %s", node, device);
    // The version texts can be null, when the tag was absent or memory ran out, and must not reach
    // %s then.
    if (d.pszTargetVersion != nullptr)
        Log(LOG_INFO, 0, "CPLCComBase3: CreateSession() Vendor: %s, Version: %s", vendor, d.pszTargetVersion);
    else
        Log(LOG_INFO, 0, "CPLCComBase3: CreateSession() Vendor: %s, TargetVersion unknown", vendor);
    if (d.pszRtsCoreVersion != nullptr)
        Log(LOG_INFO, 0, "CPLCComBase3: CreateSession() RtsCoreVersion: %s", d.pszRtsCoreVersion);
    else
        Log(LOG_INFO, 0, "CPLCComBase3: CreateSession() RtsCoreVersion unknown");
    Log(LOG_DEBUG, 0, "CPLCComBase3: CreateSession() AddInfo: ID: 0x%08lX, Type: 0x%08lX", (unsigned long)d.ulTargetId,
        (unsigned long)d.ulTargetType);
    Log(LOG_DEBUG, 0, "CPLCComBase3: CreateSession() AddInfo: Flags: 0x%08lX, MaxChannels: %d",
        (unsigned long)d.ulTargetFlags, (int)d.usMaxChannels);
    if (d.pszSerialNumber != nullptr)
        Log(LOG_DEBUG, 0, "CPLCComBase3: CreateSession() AddInfo: SN: %s", d.pszSerialNumber);
    if (d.usNumIpAddresses > 0) {
        Log(LOG_DEBUG, 0, "CPLCComBase3: CreateSession() AddInfo: %d IP addresses:", (int)d.usNumIpAddresses);
        for (RTS_UI16 i = 0; i < d.usNumIpAddresses; ++i)
            Log(LOG_DEBUG, 0, "CPLCComBase3: CreateSession() AddInfo: IP %d: %s / %s", (int)i,
                d.pIpAddresses[i].szAddress, d.pIpAddresses[i].szMask);
    }

    char host[PLCCOM3_HOST_TEXT_MAX + 1] = "";
    // A failed query is not fatal; the host text is then built from an empty name.
    if (SysSockGetHostName(host, sizeof(host)) != ERR_OK)
        host[0] = '\0';
    const RTS_WCHAR* suffix = nullptr;
    RTS_RESULT ar = ERR_FAILED;
    // The first adapter with a non-empty DNS suffix wins; with none, suffix stays null and the
    // text ends in the dot.
    for (SysSockAdapterInfo* a = SysSockGetFirstAdapterInfo(&ar); a != nullptr && ar == ERR_OK;
         a = SysSockGetNextAdapterInfo(a, &ar)) {
        if (a->pwszDnsSuffix != nullptr && a->pwszDnsSuffix[0] != 0) {
            suffix = a->pwszDnsSuffix;
            break;
        }
    }
    char hostText[PLCCOM3_HOST_TEXT_MAX + 1];
    MakeClientHostText(host, suffix, hostText);

    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    m_ulSessionId = 0;
    r = BeginService(&w, kGroupDevice, kServiceSession);
    if (r != PLCCOM_OK)
        return r;
    // The cast to 16 bits keeps a negative number from spreading its sign into the upper half: -1
    // gives 0x5950FFFF.
    RTS_UI32 client = Swap32(0x59500000u | (RTS_UI16)sClientNumber);
    RTS_UI32 three = Swap32(3);
    // Tags 64 to 69 are nested in 131, while 70 follows after it is closed. Optional client texts
    // are left out when null.
    BTagWriterStartTag(&w, 131, BTAG_ALIGN_0, 0);
    BTagWriteSingleTag(&w, 64, BTAG_ALIGN_0, 0, &client, 4);
    if (pszClientName != nullptr)
        WriteText(&w, 65, pszClientName);
    if (pszClientVendor != nullptr)
        WriteText(&w, 66, pszClientVendor);
    WriteText(&w, 67, hostText);
    if (pszClientVersion != nullptr)
        WriteText(&w, 68, pszClientVersion);
    WriteText(&w, 69, PLCCOM3_KIT_VERSION);
    BTagWriterEndTag(&w, 131);
    BTagWriteSingleTag(&w, 70, BTAG_ALIGN_0, 0, &three, 4);
    r = ExchangeService(&w, kGroupDevice, kServiceSession, &rd, &ok);
    if (r != PLCCOM_OK)
        return r;
    if (!ok) {
        Log(LOG_COM, 0, "CPLCComBase3: <-CreateSession() failed (could not create session), Result = %d", 1);
        return PLCCOM_FAILED;
    }
    RTS_I32 refused = PLCCOM_OK;
    int step = ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
        // The id is kept twice, for the requests and in the device info, and both must stay equal.
        // LoginReplyCode sets the same pair.
        if (id == 33 && len >= 4) {
            m_ulSessionId = TagU32(p);
            m_deviceInfo.ulSessionId = m_ulSessionId;
        } else if (id == 70 && len >= 4) {
            RTS_UI32 type = TagU32(p);
            // Login sends everything other than type 2 to LoginType01, so an unknown type has to
            // be stopped here.
            if (type > 2) {
                Log(LOG_COM, 0, "CPLCComBase3: <-CreateSession() failed, AuthType 0x%lX unsupported ",
                    (unsigned long)type);
                refused = PLCCOM_FAILED;
                return false;
            }
            m_ulAuthType = type;
        } else if (id == PLCCOM3_TAG_RUNTIME_ERROR && len >= 2) {
            RTS_UI16 code = TagU16(p);
            if (code == kNoSessionService) {
                int a = 0, b = 0, c = 0, e = 0;
                const char* core = m_deviceInfo.pszRtsCoreVersion;
                if (core != nullptr && std::sscanf(core, "%d.%d.%d.%d", &a, &b, &c, &e) == 4 &&
                    ((RTS_UI32)(a & 0xFF) << 24 | (RTS_UI32)(b & 0xFF) << 16 | (RTS_UI32)(c & 0xFF) << 8 |
                     (RTS_UI32)(e & 0xFF)) > kSessionServiceSince) {
                    Log(LOG_COM, 0,
                        "CPLCComBase3: <-CreateSession() failed (could not create session), but PLC should support it");
                    refused = PLCCOM_FAILED;
                    return false;
                }
                // The session id is still 0 on this path; it can arrive later in the login reply,
                // where LoginReplyCode stores it.
                m_ulAuthType = 1;
            } else if (code != 0) {
                Log(LOG_COM, 0, "CPLCComBase3: <-CreateSession() failed (could not create session), Result = %d",
                    (int)code);
                refused = PLCCOM_FAILED;
                return false;
            }
        }
        return true;
    });
    // Checked before step, because the handler has already logged the specific reason and the
    // general message below would add a second one.
    if (refused != PLCCOM_OK) {
        SetOutcome(PLCCOM3_EXCHANGE_REFUSED);
        return refused;
    }
    if (step < 0) {
        Log(LOG_COM, 0, "CPLCComBase3: <-CreateSession() failed (could not create session), Result = %d", 1);
        SetOutcome(PLCCOM3_EXCHANGE_REFUSED);
        return PLCCOM_FAILED;
    }
    return PLCCOM_OK;
}

// ---- login ----------------------------------------------------------------------------------------------

// Reads the result code of a login reply from its result boxes (tag 0xFF82, and
// 130 for older runtimes outside type 2); 1 until a code is read.
RTS_I32 CPLCComBase3::LoginReplyCode(BTagReader* pReader, bool bType2, RTS_UI16* pusCode)
{
    *pusCode = 1;
    RTS_UI32 id = 0, len = 0;
    RTS_UI8* p = nullptr;
    bool complex = false;
    int step;
    while ((step = NextTag(pReader, &id, &p, &len, &complex)) == 1) {
        if (!complex)
            continue;
        if (id != PLCCOM3_TAG_RESULT_BOX && (bType2 || id != PLCCOM3_TAG_OLD_RESULT_BOX)) {
            // The children of a foreign complex tag have to be stepped over, or the outer loop
            // would take them for tags of its own level.
            SkipTag(pReader);
            continue;
        }
        RTS_UI32 cid = 0, clen = 0;
        RTS_UI8* cp = nullptr;
        bool ccomplex = false;
        int cstep;
        while ((cstep = NextTag(pReader, &cid, &cp, &clen, &ccomplex)) == 1) {
            if (ccomplex) {
                SkipTag(pReader);
            } else if (cid == 32 && clen >= 2) {
                *pusCode = TagU16(cp);
            } else if (cid == 33 && clen >= 4 && !bType2) {
                // Supplies the session id for controllers that gave none in CreateSession; with
                // type 2 the id from the session reply is kept.
                m_ulSessionId = TagU32(cp);
                m_deviceInfo.ulSessionId = m_ulSessionId;
            } else if (cid == 36 && clen >= 4) {
                m_deviceInfo.ulLoginFlags = TagU32(cp);
            }
        }
        if (cstep < 0)
            return PLCCOM_FAILED;
    }
    return step < 0 ? PLCCOM_FAILED : PLCCOM_OK;
}

RTS_I32 CPLCComBase3::Login()
{
    Log(LOG_COM, 0, "CPLCComBase3: ->Login()");
    // Types 0 and 1 share one path, which adds credentials only for type 1.
    RTS_I32 r = m_ulAuthType == 2 ? LoginType2() : LoginType01();
    // The login request's bytes (user name, scrambled or encrypted password) do not stay in the buffer.
    WipeRequest();
    return r;
}

// Type 0 sends the request without any tags; type 1 adds the type, a fresh challenge, the user
// name and the scrambled password. Preparation failures return before anything is sent.
RTS_I32 CPLCComBase3::LoginType01()
{
    const char* user = m_pszUser != nullptr ? m_pszUser : "";
    const char* password = m_pszPassword != nullptr ? m_pszPassword : "";
    BTagWriter w;
    RTS_I32 r = BeginService(&w, kGroupDevice, kServiceLogin);
    if (r != PLCCOM_OK) {
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %ld", (long)r);
        return PLCCOM_FAILED;
    }
    if (m_ulAuthType == 1) {
        // One byte more than the key and its zero need, so a setting that is one character too
        // long still fits and fails the length check instead of looking right after a cut.
        char key[PLCCOM3_SCRAMBLER_KEY_LEN + 2] = "";
        RTS_I32 size = (RTS_I32)sizeof(key);
        if (SettgGetStringValue(PLCCOM3_SCRAMBLER_SECTION, PLCCOM3_SCRAMBLER_KEY, key, &size, "", 0) != ERR_OK ||
            !PrintableKey(key)) {
            PlcMemWipe(key, sizeof(key));
            Log(LOG_ERROR, 0,
                "CPLCComBase3: <-Login() failed: setting " PLCCOM3_SCRAMBLER_KEY " of section " PLCCOM3_SCRAMBLER_SECTION
                " is missing or not 32 printable characters, nothing sent");
            SetOutcome(PLCCOM3_EXCHANGE_FAILED);
            return PLCCOM_FAILED;
        }
        RTS_UI32 challenge = 0;
        if (NewClientChallenge(&challenge) != ERR_OK) {
            PlcMemWipe(key, sizeof(key));
            Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %d", 1);
            return PLCCOM_FAILED;
        }
        if (std::strlen(password) > PLCCOM3_TYPE1_PASSWORD_MAX)
            Log(LOG_WARNING, 0, "CPLCComBase3: Login() password of %u characters cut to %u for login type 1",
                (unsigned)std::strlen(password), (unsigned)PLCCOM3_TYPE1_PASSWORD_MAX);
        if (m_hTlsContext == RTS_INVALID_HANDLE)
            Log(LOG_WARNING, 0, "CPLCComBase3: Login() type 1 sends the scrambled password without encryption");
        RTS_UI8 scrambled[kScramblerOut];
        // Capacity on the way in, scrambled length on the way out; only n bytes go into tag 17.
        RTS_UI32 n = sizeof(scrambled);
        RTS_RESULT sr = ScramblePassword(password, scrambled, &n, 1, challenge, key);
        PlcMemWipe(key, sizeof(key));
        if (sr != ERR_OK) {
            PlcMemWipe(scrambled, sizeof(scrambled));
            Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %d", (int)sr);
            return PLCCOM_FAILED;
        }
        RTS_UI32 one = Swap32(1), ch = Swap32(challenge);
        // The challenge sent in tag 35 must be the very number used for scrambling above. User
        // name and password are nested in tag 129.
        BTagWriteSingleTag(&w, 34, BTAG_ALIGN_0, 0, &one, 4);
        BTagWriteSingleTag(&w, 35, BTAG_ALIGN_0, 0, &ch, 4);
        BTagWriterStartTag(&w, 129, BTAG_ALIGN_0, 0);
        WriteText(&w, 16, user, BTAG_ALIGN_2);
        BTagWriteSingleTag(&w, 17, BTAG_ALIGN_0, 0, scrambled, n);
        BTagWriterEndTag(&w, 129);
        PlcMemWipe(scrambled, sizeof(scrambled));
    }
    BTagReader rd;
    bool ok = false;
    r = ExchangeService(&w, kGroupDevice, kServiceLogin, &rd, &ok);
    if (r != PLCCOM_OK) {
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %ld", (long)r);
        // A lost connection keeps its own result so that the caller can tell it from other
        // failures, which all become PLCCOM_FAILED.
        return r == PLCCOM_CONNECTION_LOST ? r : PLCCOM_FAILED;
    }
    // Starts as a failure, so a reply without a readable code cannot pass as a login.
    RTS_UI16 code = 1;
    if (ok)
        LoginReplyCode(&rd, false, &code);
    // Four codes are folded into 25. The start value 1 is among them, so a reply without a code
    // also ends as PLCCOM_INVALID_CREDENTIALS.
    if (code == 1 || code == 2 || code == 20 || code == 25) {
        Log(LOG_ERROR, code, "Rondel Error: Invalid credentials for user=%s!", user);
        code = 25;
    }
    if (code == 0) {
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() successful, SessionId = 0x%X, Result = %d", (unsigned)m_ulSessionId, 0);
        return PLCCOM_OK;
    }
    SetOutcome(PLCCOM3_EXCHANGE_REFUSED);
    Log(LOG_COM, 1, "CPLCComBase3: <-Login() failed, Result = %d", (int)code);
    return code == 25 ? PLCCOM_INVALID_CREDENTIALS : code == 71 ? PLCCOM_USER_MANAGEMENT_INACTIVE : PLCCOM_FAILED;
}

// Logs in with two exchanges. The first fetches a challenge and the controller's public key; the
// second sends the user name and a password block, XORed with the challenge and encrypted with
// that key.
RTS_I32 CPLCComBase3::LoginType2()
{
    const char* user = m_pszUser != nullptr ? m_pszUser : "";
    const char* password = m_pszPassword != nullptr ? m_pszPassword : "";
    RTS_UI32 two = Swap32(2), step1 = Swap32(1), step2 = Swap32(2);
    BTagWriter w;
    BTagReader rd;
    bool ok = false;
    RTS_I32 r = BeginService(&w, kGroupDevice, kServiceLogin);
    if (r == PLCCOM_OK) {
        BTagWriteSingleTag(&w, 34, BTAG_ALIGN_0, 0, &two, 4);
        BTagWriteSingleTag(&w, 37, BTAG_ALIGN_0, 0, &step1, 4);
        r = ExchangeService(&w, kGroupDevice, kServiceLogin, &rd, &ok);
    }
    if (r != PLCCOM_OK) {
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %ld", (long)r);
        return r == PLCCOM_CONNECTION_LOST ? r : PLCCOM_FAILED;
    }
    if (!ok) {
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %ld", 0L);
        return PLCCOM_FAILED;
    }
    const RTS_UI8* challenge = nullptr;
    RTS_UI32 challengeLen = 0;
    const RTS_UI8* pem = nullptr;
    RTS_UI32 pemLen = 0;
    // Starts at 0, unlike the code of the final reply: a first reply without a result box is
    // accepted if it carries challenge and key.
    RTS_UI16 code = 0;
    {
        RTS_UI32 id = 0, len = 0;
        RTS_UI8* p = nullptr;
        bool complex = false;
        int step;
        while ((step = NextTag(&rd, &id, &p, &len, &complex)) == 1) {
            if (complex && id == PLCCOM3_TAG_RESULT_BOX) {
                RTS_UI32 cid = 0, clen = 0;
                RTS_UI8* cp = nullptr;
                bool cc = false;
                int cs;
                while ((cs = NextTag(&rd, &cid, &cp, &clen, &cc)) == 1) {
                    if (cc)
                        SkipTag(&rd);
                    else if (cid == 32 && clen >= 2)
                        code = TagU16(cp);
                }
                // A damaged box also ends the outer walk and becomes code 1 below, so a half-read
                // reply is refused.
                if (cs < 0)
                    step = -1;
                if (step < 0)
                    break;
            } else if (complex) {
                SkipTag(&rd);
            } else if (id == 38) {
                challenge = p;
                challengeLen = len;
            } else if (id == 39) {
                pem = p;
                pemLen = len;
            }
        }
        if (step < 0)
            code = 1;
    }
    // Code 10 continues just as 0 does; any other code ends the login here.
    if (code != 0 && code != 10) {
        SetOutcome(PLCCOM3_EXCHANGE_REFUSED);
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %d", (int)code);
        return PLCCOM_FAILED;
    }
    // the key text ends at its terminating zero (the tag carries padding)
    while (pem != nullptr && pemLen > 0 && pem[pemLen - 1] == 0)
        --pemLen;
    if (challenge == nullptr || challengeLen == 0 || pem == nullptr || pemLen == 0) {
        SetOutcome(PLCCOM3_EXCHANGE_REFUSED);
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %d", (int)ERR_PARAMETER);
        return PLCCOM_FAILED;
    }
    // The challenge and the key point into the reply, which the next exchange
    // overwrites: copy them first.
    RTS_UI8 block[PLCCOM3_TYPE2_BLOCK] = {};
    // The password sits at the front of a zeroed block of fixed size. The whole block is
    // encrypted, so the size of the cipher text does not depend on the password length.
    RTS_SIZE plen = std::strlen(password);
    if (plen > PLCCOM3_TYPE2_PASSWORD_MAX) {
        Log(LOG_WARNING, 0, "CPLCComBase3: Login() password of %u characters cut to %u for login type 2",
            (unsigned)plen, (unsigned)PLCCOM3_TYPE2_PASSWORD_MAX);
        plen = PLCCOM3_TYPE2_PASSWORD_MAX;
    }
    std::memcpy(block, password, plen);
    // A short challenge leaves the rest of the block as it is, and a long one is used only up to
    // the block size. Password byte 0x61 with challenge byte 0x0F gives 0x6E.
    for (RTS_UI32 i = 0; i < challengeLen && i < PLCCOM3_TYPE2_BLOCK; ++i)
        block[i] ^= challenge[i];
    auto* keyText = static_cast<RTS_UI8*>(PlcMemAlloc(pemLen + 1));
    if (keyText == nullptr) {
        PlcMemWipe(block, sizeof(block));
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %d", (int)ERR_NO_MEMORY);
        return PLCCOM_FAILED;
    }
    std::memcpy(keyText, pem, pemLen);
    if (m_hTlsContext == RTS_INVALID_HANDLE)
        Log(LOG_WARNING, 0, "CPLCComBase3: Login() type 2 takes the controller's key without encryption");

    RTS_RESULT cr = ERR_OK;
    RTS_HANDLE algo = CryptoGetAlgorithmById(RTSCRYPTOID_RSA_OAEP_SHA256, &cr);
    CryptoKey key{};
    bool haveKey = false;
    RtsByteString keyBs{};
    CryptoRtsByteStringInit3(&keyBs, pemLen, keyText, 0);
    // A missing algorithm replaces whatever cr held, and the cr checks that follow then skip
    // import, encryption and sending.
    if (algo == RTS_INVALID_HANDLE)
        cr = ERR_NOT_SUPPORTED;
    if (cr == ERR_OK) {
        cr = CryptoImportAsymmetricKey(&keyBs, 1, 0, &key);
        // Remembered separately because cr may turn into an error later, while an imported key
        // still has to be given up with CryptoKeyExit.
        haveKey = cr == ERR_OK;
    }
    if (cr == ERR_OK) {
        RTS_RESULT lr = ERR_OK;
        RTS_I32 bits = CryptoGetAsymmetricKeyLength(&key, &lr);
        // Bits are rounded up to whole bytes. A 2048-bit key has 256 bytes; OAEP with SHA-256
        // takes 66 of them, which leaves 190 for one piece.
        RTS_I32 k = (bits + 7) / 8;
        if (lr != ERR_OK || k <= PLCCOM3_OAEP_SHA256_OVERHEAD) {
            // no OAEP-SHA256 piece fits such a key
            Log(LOG_ERROR, 0, "CPLCComBase3: Login() controller key of %d bits too small for RSA-OAEP-SHA256",
                (int)bits);
            cr = ERR_FAILED;
        } else if (k - PLCCOM3_OAEP_SHA256_OVERHEAD < PLCCOM3_TYPE2_BLOCK) {
            Log(LOG_WARNING, 0, "CPLCComBase3: Login() controller key of %d bits carries the password block in pieces",
                (int)bits);
        }
    }
    RtsByteString plain{};
    CryptoRtsByteStringInit3(&plain, sizeof(block), block, 0);
    RtsByteString sizeQuery{};
    // Run without an output buffer to learn the cipher text length, which must be known before
    // space is reserved in the request.
    if (cr == ERR_OK)
        cr = CryptoAsymmetricEncrypt(algo, &plain, &key, &sizeQuery);
    if (cr == ERR_OK) {
        // The next request is begun only after challenge and key have been used or copied and the
        // size is known.
        r = BeginService(&w, kGroupDevice, kServiceLogin);
        if (r != PLCCOM_OK)
            cr = ERR_FAILED;
    }
    if (cr == ERR_OK) {
        BTagWriteSingleTag(&w, 34, BTAG_ALIGN_0, 0, &two, 4);
        BTagWriteSingleTag(&w, 37, BTAG_ALIGN_0, 0, &step2, 4);
        BTagWriterStartTag(&w, 129, BTAG_ALIGN_0, 0);
        WriteText(&w, 16, user, BTAG_ALIGN_2);
        BTagWriterStartTag(&w, 17, BTAG_ALIGN_0, 0);
        RTS_UI8* space = nullptr;
        // Tag 17 is left open and the cipher text is written straight into space reserved inside
        // it, so no second buffer is needed. Too little room ends the login before sending.
        if (BTagWriterGetAvailableBuffer(&w) < sizeQuery.ui32Len)
            cr = ERR_BUFFER_TOO_SMALL;
        else if (BTagWriterAppendRaw(&w, &space, sizeQuery.ui32Len) != ERR_OK)
            cr = ERR_BUFFER_TOO_SMALL;
        if (cr == ERR_OK) {
            RtsByteString cipher{};
            CryptoRtsByteStringInit3(&cipher, sizeQuery.ui32Len, space, 1);
            cr = CryptoAsymmetricEncrypt(algo, &plain, &key, &cipher);
        }
        // a cipher text of pieces need not end 4-aligned
        if (cr == ERR_OK)
            BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_0);
        BTagWriterEndTag(&w, 17);
        BTagWriterEndTag(&w, 129);
    }
    // Both encryption runs are over, so the block is wiped now, on success and on failure alike.
    PlcMemWipe(block, sizeof(block));
    if (haveKey)
        CryptoKeyExit(&key);
    PlcMemFree(keyText);
    if (cr != ERR_OK) {
        WipeRequest();
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %d", (int)cr);
        return PLCCOM_FAILED;
    }
    r = ExchangeService(&w, kGroupDevice, kServiceLogin, &rd, &ok);
    if (r != PLCCOM_OK) {
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %ld", (long)r);
        return r == PLCCOM_CONNECTION_LOST ? r : PLCCOM_FAILED;
    }
    // Set back to a failure, since the first exchange left 0 or 10 here and a reply without a code
    // must not count as success.
    code = 1;
    if (ok)
        LoginReplyCode(&rd, true, &code);
    if (code == 0) {
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() successful, SessionId = 0x%X, Result = %d", (unsigned)m_ulSessionId, 0);
        return PLCCOM_OK;
    }
    SetOutcome(PLCCOM3_EXCHANGE_REFUSED);
    // In contrast to LoginType01, codes 1, 2 and 20 are not read as wrong credentials but end in
    // the default branch; code 70 has a result of its own only here.
    switch (code) {
    case 25:
        Log(LOG_ERROR, code, "Rondel Error: Invalid credentials for user=%s!", user);
        return PLCCOM_INVALID_CREDENTIALS;
    case 71:
        Log(LOG_ERROR, code, "Rondel Error: Logged in with a user name, but user mgt. not active.");
        return PLCCOM_USER_MANAGEMENT_INACTIVE;
    case 70:
        Log(LOG_ERROR, code, "Rondel Error: User Management has to be activated.");
        return PLCCOM_USER_MANAGEMENT_NOT_ACTIVATED;
    default:
        Log(LOG_COM, 0, "CPLCComBase3: <-Login() failed, Result = %d", (int)code);
        return PLCCOM_FAILED;
    }
}

// ---- logout --------------------------------------------------------------------------------------------

RTS_I32 CPLCComBase3::Logout(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR)
{
    Log(LOG_COM, 0, "CPLCComBase3: ->Logout()");
    RTS_I32 r = PLCCOM_OK;
    // Without a session nothing is sent and the result is PLCCOM_OK, so a second Logout is
    // harmless.
    if (m_ulSessionId != 0) {
        BTagWriter w;
        BTagReader rd;
        bool ok = false;
        RTS_UI32 session = m_ulSessionId;
        r = BeginService(&w, kGroupDevice, kServiceLogout);
        if (r == PLCCOM_OK) {
            RTS_UI32 sid = Swap32(session);
            BTagWriteSingleTag(&w, 1, BTAG_ALIGN_0, 0, &sid, 4);
            r = ExchangeService(&w, kGroupDevice, kServiceLogout, &rd, &ok);
        }
        if (r == PLCCOM_OK) {
            // A reply without tag 0 leaves 0 and is logged as success.
            RTS_UI16 code = 0;
            if (ok)
                ForEachDataTag(&rd, [&](RTS_UI32 id, const RTS_UI8* p, RTS_UI32 len) {
                    if (id == 0 && len >= 2)
                        code = TagU16(p);
                    return true;
                });
            // The controller's code only selects the log line; the returned result tells whether
            // the exchange itself worked.
            if (code == 0)
                Log(LOG_COM, 0, "CPLCComBase3: Logout() from Device successful, SessionId = %ld, Result = %d",
                    (long)session, 0);
            else
                Log(LOG_COM, 1, "CPLCComBase3: Logout() from Device failed, SessionId = %ld, Result = %d",
                    (long)session, (int)code);
        }
        // Dropped even when the exchange failed, so the old id is not used again.
        m_ulSessionId = 0;
    }
    // Also done when there was no session, because CreateSession may have filled the device info
    // before it failed.
    ClearDeviceInfo();
    Log(LOG_COM, 0, "CPLCComBase3: <-Logout() Result = %ld", (long)r);
    return r;
}
