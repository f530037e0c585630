// CEasyRondel: the connect operations that build the configuration and the
// device description from their arguments, and the raw-service overrides.
#include "handler/CEasyRondel/CEasyRondel.h"

#include <cstdio>
#include <cstring>

#include "plccom/PlcConfig/PlcMem.h"

namespace {

// The name each connect operation gives the handler, in a buffer of this size.
constexpr RTS_SIZE kNameSize = 20;
// Only ConnectGateway3ByAddressDefaultPort uses this value; the other operations for this
// interface take the gateway port from their caller.
constexpr RTS_UI32 kGateway3DefaultPort = 1217;
// This text and the next serve twice: as the name of the device description and as the key
// AddKindParam compares to choose the extra parameter. Changing one changes both.
constexpr const char* kLevel2Route = "Tcp/Ip (Level 2 Route)";
constexpr const char* kLevel2 = "Tcp/Ip (Level 2)";
constexpr const char* kSerial = "Serial (RS232)";
constexpr RTS_UI32 kLevel2BlockSize = 128;
// The smallest ulSize that ConnectGatewaySerial accepts in the caller's settings record.
constexpr RTS_UI32 kSerialSettingsMinSize = 12;
// Room for parameters in one description. The longest list built below is the serial one with
// five: Port, Baudrate, Parity, Stop bits and Motorola byteorder. Raise this before adding a
// description with more than eight.
constexpr RTS_UI32 kMaxParams = 8;

// Any non-zero value counts as yes, so 1 and -1 both give "Yes".
const char* YesNo(RTS_I32 b) { return b != 0 ? "Yes" : "No"; }

// A device description built parameter by parameter; freed unless handed on.
class DescBuilder {
public:
    // A null name is allowed and leaves the name as DeviceDescInit set it. The parameter array is
    // allocated at full size at once but not filled; Add initialises each slot as it is taken. If
    // the array can't be had, failed_ keeps Add from touching it.
    explicit DescBuilder(const char* pszDeviceName)
    {
        DeviceDescInit(&desc_);
        desc_.pParams = static_cast<DeviceParam*>(PlcMemAlloc(sizeof(DeviceParam) * kMaxParams));
        failed_ = desc_.pParams == nullptr;
        if (pszDeviceName != nullptr) {
            desc_.pszName = PlcStrDup(pszDeviceName);
            failed_ = failed_ || desc_.pszName == nullptr;
        }
    }
    // Frees the description even after Desc() has given out its address, so that pointer must not
    // be used once the builder goes out of scope. The connect operations keep the builder alive
    // until ConfigureAndConnect has returned.
    ~DescBuilder() { DeviceDescFree(&desc_); }
    DescBuilder(const DescBuilder&) = delete;
    DescBuilder& operator=(const DescBuilder&) = delete;

    // A failure in Add is remembered in failed_, so callers can add parameters in a row and test
    // once, through Desc().
    void Number(const char* pszName, RTS_UI32 ulValue)
    {
        if (DeviceParamValue* v = Add(pszName, DEVICE_PARAM_NUMBER))
            v->v.ulValue = ulValue;
    }
    void Text(const char* pszName, const char* pszValue)
    {
        if (DeviceParamValue* v = Add(pszName, DEVICE_PARAM_STRING)) {
            // The text is copied, so the caller's buffer need not outlive the call. A null input
            // is not counted as a failure; only a non-null text whose copy comes back null is.
            v->v.pszValue = PlcStrDup(pszValue);
            failed_ = failed_ || (pszValue != nullptr && v->v.pszValue == nullptr);
        }
    }
    void WideText(const char* pszName, const RTS_WCHAR* pwszValue)
    {
        if (DeviceParamValue* v = Add(pszName, DEVICE_PARAM_WSTRING)) {
            // Follows the same rule as Text: a null name passes, a failed copy makes the whole
            // description unusable.
            v->v.pwszValue = PlcWStrDup(pwszValue);
            failed_ = failed_ || (pwszValue != nullptr && v->v.pwszValue == nullptr);
        }
    }
    // Null when memory ran out on the way.
    DeviceDesc* Desc() { return failed_ ? nullptr : &desc_; }

private:
    // Takes the next free slot, gives it a name and an empty value of the given type, and returns
    // that value for the caller to fill. Returns null once anything has failed, and failed_ never
    // goes back to false, so one lost parameter voids the description instead of leaving a gap in
    // it.
    DeviceParamValue* Add(const char* pszName, RTS_I32 type)
    {
        // A ninth parameter is treated like exhausted memory: it is not stored, and Desc() returns
        // null from then on.
        if (failed_ || desc_.ulNumParams >= kMaxParams) {
            failed_ = true;
            return nullptr;
        }
        DeviceParam& p = desc_.pParams[desc_.ulNumParams];
        // The slot comes from raw memory, so it has to be initialised before it is counted.
        // Counting it before the two allocations below keeps a half-filled slot within the
        // description that the destructor frees.
        DeviceParamInit(&p);
        ++desc_.ulNumParams;
        p.ulParamId = 0;
        p.pszName = PlcStrDup(pszName);
        p.pValue = static_cast<DeviceParamValue*>(PlcMemAlloc(sizeof(DeviceParamValue)));
        if (p.pszName == nullptr || p.pValue == nullptr) {
            failed_ = true;
            return nullptr;
        }
        // Zeroed so that a value whose text is never set, or whose copy fails, holds no stray
        // pointer when the description is freed.
        std::memset(p.pValue, 0, sizeof(DeviceParamValue));
        p.pValue->ulType = type;
        return p.pValue;
    }

    DeviceDesc desc_;
    // Set by the first failure of any step; Desc() then hides desc_ from the caller.
    bool failed_ = false;
};

// The parameters of the two TCP level-2 operations; the byte order is added by the caller.
void AddLevel2Params(DescBuilder& d, const char* pszDeviceAddress, RTS_UI32 ulPort)
{
    // The address falls back to the local machine when the caller gives none; the port is taken as
    // it is, zero included.
    d.Text("Address", pszDeviceAddress != nullptr ? pszDeviceAddress : "localhost");
    d.Number("Port", ulPort);
}

void AddKindParam(DescBuilder& d, const char* pszKind)
{
    // The whole text must match, case included. "Tcp/Ip (Level 2 Route)" adds TargetId "0",
    // "Tcp/Ip (Level 2)" adds Blocksize 128, and any other kind adds nothing. pszKind must not be
    // null; both callers replace a null with the route kind first.
    if (std::strcmp(pszKind, kLevel2Route) == 0)
        d.Text("TargetId", "0");
    else if (std::strcmp(pszKind, kLevel2) == 0)
        d.Number("Blocksize", kLevel2BlockSize);
}

void AddSerialParams(DescBuilder& d, RTS_I16 sComPort, RTS_UI32 ulBaudrate, const char* pszParity,
                     RTS_UI32 ulStopBits)
{
    // Port 3 gives "COM3". The longest text a 16-bit number can make is "COM-32768", ten bytes
    // with its terminator, so nothing is cut.
    char port[16];
    std::snprintf(port, sizeof(port), "COM%d", (int)sComPort);
    d.Text("Port", port);
    d.Number("Baudrate", ulBaudrate);
    d.Text("Parity", pszParity != nullptr ? pszParity : "No");
    d.Number("Stop bits", ulStopBits);
}

} // namespace

CEasyRondel::CEasyRondel(RTS_HANDLE hLogger) : CRondel(hLogger) {}

CEasyRondel::~CEasyRondel()
{
    // Both calls belong in this body: once it ends, the CEasyRondel part is gone and virtual calls
    // reach only the base class.
    Disconnect();
    WaitForDetachedTasks();
}

RTS_I32 CEasyRondel::SyncSendService(const RTS_UI8* pbySend, RTS_UI32 ulSendSize, RTS_UI8** ppbyRecv,
                                     RTS_UI32* pulRecvSize)
{
    // The class name in front is needed: without it the call would resolve to this same method and
    // recurse without end. The same goes for the three methods that follow.
    return CRondel::SyncSendService(pbySend, ulSendSize, ppbyRecv, pulRecvSize);
}

RTS_I32 CEasyRondel::AsyncSendService(RTS_I32* piInvokeId, const RTS_UI8* pbySend, RTS_UI32 ulSendSize,
                                      CRondelCallback* pCallback)
{
    return CRondel::AsyncSendService(piInvokeId, pbySend, ulSendSize, pCallback);
}

RTS_I32 CEasyRondel::AsyncGetServiceReply(RTS_I32* piInvokeId, RTS_UI8** ppbyRecv, RTS_UI32* pulRecvSize,
                                          RTS_I32* plServiceResult)
{
    return CRondel::AsyncGetServiceReply(piInvokeId, ppbyRecv, pulRecvSize, plServiceResult);
}

RTS_UI32 CEasyRondel::GetSessionId() { return CRondel::GetSessionId(); }

// ---- the common steps --------------------------------------------------------------------------

bool CEasyRondel::PrepareConfig(InterfaceType it, RTS_I32 bMotorola, bool bGateway, const char* pszGatewayAddress,
                                RTS_UI32 ulGatewayPort)
{
    // The record is edited in place through this pointer, which is why ConfigureAndConnect later
    // passes null for the configuration and sets only the description.
    PlcConfig* c = nullptr;
    GetConfig(&c, nullptr);
    if (c == nullptr)
        return false;
    // Allocated before any field changes, so running out of memory here leaves the configuration
    // as it was. A failure further down does not: type, name and byte order are new by then.
    auto* name = static_cast<char*>(PlcMemAlloc(kNameSize));
    if (name == nullptr)
        return false;
    // The prefix takes 8 of the 20 bytes, which leaves 11 characters for the number and one for
    // the terminator. Instance 2 gives "PLC_Inst2".
    std::snprintf(name, kNameSize, "PLC_Inst%ld", (long)m_ulInstance);
    c->it = it;
    PlcMemFree(c->pszName);
    c->pszName = name;
    c->bMotorola = (RTS_I8)(bMotorola != 0 ? 1 : 0);
    // The old gateway record goes in either case, so a direct connection made after a gateway one
    // does not carry the earlier gateway along. GatewayConnFree releases the contents, PlcMemFree
    // the record itself, and the pointer is cleared because the method may return before a new one
    // is set.
    if (c->gwc != nullptr) {
        GatewayConnFree(c->gwc);
        PlcMemFree(c->gwc);
        c->gwc = nullptr;
    }
    if (!bGateway)
        return true;
    auto* gw = static_cast<GatewayConnection*>(PlcMemAlloc(sizeof(GatewayConnection)));
    if (gw == nullptr)
        return false;
    GatewayConnInit(gw);
    gw->pszDeviceName = PlcStrDup("Tcp/Ip");
    gw->pszAddress = PlcStrDup(pszGatewayAddress != nullptr ? pszGatewayAddress : "localhost");
    gw->ulPort = ulGatewayPort;
    // Handed to the configuration before the copies are checked. If one of them is null, the
    // method reports failure but the record has an owner, and the next PrepareConfig frees it.
    c->gwc = gw;
    return gw->pszDeviceName != nullptr && gw->pszAddress != nullptr;
}

RTS_I32 CEasyRondel::ConfigureAndConnect(DeviceDesc* pDesc, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                         CRondelCallback* pStateCallback)
{
    // A null description means the builder failed on the way; it is refused here so that an
    // incomplete parameter list never reaches SetConfig.
    if (pDesc == nullptr || SetConfig(nullptr, pDesc) != RESULT_OK)
        return RESULT_FAILED;
    // Connect takes the timeout and callback ahead of the symbol flag, unlike the operations of
    // this class; mind the order when changing the call. Its result goes back to the caller
    // unchanged.
    return Connect(ulTimeout, pStateCallback, bLoadSymbols);
}

// ---- interface types 2 and 3 ----------------------------------------------------------------------

RTS_I32 CEasyRondel::ConnectGatewayTcpL2Route(const char* pszGatewayAddress, const char* pszDeviceAddress,
                                              const char* pszDeviceKind, RTS_I32 bMotorola, RTS_UI32 bLoadSymbols,
                                              RTS_UI32 ulTimeout, RTS_UI32 ulPort, CRondelCallback* pStateCallback)
{
    // The gateway is reached at its default port; ulPort is the port of the device and goes into
    // the description only.
    if (!PrepareConfig(IT_GATEWAY, bMotorola, true, pszGatewayAddress, GATEWAY_DEFAULT_PORT))
        return RESULT_FAILED;
    const char* kind = pszDeviceKind != nullptr ? pszDeviceKind : kLevel2Route;
    DescBuilder d(kind);
    AddLevel2Params(d, pszDeviceAddress, ulPort);
    d.Text("Motorola byteorder", YesNo(bMotorola));
    AddKindParam(d, kind);
    return ConfigureAndConnect(d.Desc(), bLoadSymbols, ulTimeout, pStateCallback);
}

RTS_I32 CEasyRondel::ConnectGatewaySerialDefault(const char* pszGatewayAddress, RTS_I16 sComPort, RTS_UI32 ulBaudrate,
                                                 RTS_I32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout)
{
    // A local record is enough, since ConnectGatewaySerial reads it only during the call and the
    // parity text is copied into the description. The defaults are no parity and one stop bit.
    const RondelSerialSettings settings{(RTS_UI32)sizeof(RondelSerialSettings), "No", 1};
    return ConnectGatewaySerial(pszGatewayAddress, sComPort, ulBaudrate, bMotorola, bLoadSymbols, ulTimeout,
                                &settings, nullptr);
}

RTS_I32 CEasyRondel::ConnectGatewaySerial(const char* pszGatewayAddress, RTS_I16 sComPort, RTS_UI32 ulBaudrate,
                                          RTS_I32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                          const RondelSerialSettings* pSettings, CRondelCallback* pStateCallback)
{
    // The size the caller wrote into the record is checked before any other field of it is read,
    // and before the configuration is touched.
    if (pSettings == nullptr || pSettings->ulSize < kSerialSettingsMinSize)
        return RONDEL_INVALID_PARAMETER;
    if (!PrepareConfig(IT_GATEWAY, bMotorola, true, pszGatewayAddress, GATEWAY_DEFAULT_PORT))
        return RESULT_FAILED;
    DescBuilder d(kSerial);
    AddSerialParams(d, sComPort, ulBaudrate, pSettings->pszParity, pSettings->ulStopBits);
    d.Text("Motorola byteorder", YesNo(bMotorola));
    return ConfigureAndConnect(d.Desc(), bLoadSymbols, ulTimeout, pStateCallback);
}

RTS_I32 CEasyRondel::ConnectKESPTcpL2Route(const char* pszDeviceAddress, const char* pszDeviceKind, RTS_I32 bMotorola,
                                           RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout, RTS_UI32 ulPort,
                                           CRondelCallback* pStateCallback)
{
    // No gateway is asked for, so address and port are unused here and PrepareConfig leaves the
    // configuration without a gateway record.
    if (!PrepareConfig(IT_KESP, bMotorola, false, nullptr, 0))
        return RESULT_FAILED;
    const char* kind = pszDeviceKind != nullptr ? pszDeviceKind : kLevel2Route;
    DescBuilder d(kind);
    AddLevel2Params(d, pszDeviceAddress, ulPort);
    // The byte order is a number in this description, whereas the gateway operations write the
    // same parameter as the text "Yes" or "No".
    d.Number("Motorola byteorder", (RTS_UI32)bMotorola);
    AddKindParam(d, kind);
    return ConfigureAndConnect(d.Desc(), bLoadSymbols, ulTimeout, pStateCallback);
}

RTS_I32 CEasyRondel::ConnectKESPSerial(RTS_I16 sComPort, RTS_UI32 ulBaudrate, RTS_I32 bMotorola, RTS_UI32 bLoadSymbols,
                                       RTS_UI32 ulTimeout, CRondelCallback* pStateCallback)
{
    if (!PrepareConfig(IT_KESP, bMotorola, false, nullptr, 0))
        return RESULT_FAILED;
    DescBuilder d(kSerial);
    // Parity and stop bits are fixed here, to the same values ConnectGatewaySerialDefault uses;
    // the caller chooses only port and baud rate.
    AddSerialParams(d, sComPort, ulBaudrate, "No", 1);
    d.Number("Motorola byteorder", (RTS_UI32)bMotorola);
    return ConfigureAndConnect(d.Desc(), bLoadSymbols, ulTimeout, pStateCallback);
}

// ---- simulations ----------------------------------------------------------------------------------

RTS_I32 CEasyRondel::ConnectSimulationType(InterfaceType it, const char* pszProjectFile, RTS_UI32 bLoadSymbols,
                                           RTS_UI32 ulTimeout, CRondelCallback* pStateCallback)
{
    // Refused before anything is allocated or changed, and with a result that differs from a
    // failure for lack of memory.
    if (pszProjectFile == nullptr)
        return RONDEL_INVALID_PARAMETER;
    PlcConfig* c = nullptr;
    GetConfig(&c, nullptr);
    // The path is copied before the old project name is freed below, so a caller may even pass the
    // configuration's own pszProjectName.
    char* path = PlcStrDup(pszProjectFile);
    auto* name = static_cast<char*>(PlcMemAlloc(kNameSize));
    // All three are tested together before the first change, so a failure leaves the configuration
    // untouched and frees whichever copy was made. The byte order is not set on this path and
    // keeps its earlier value.
    if (c == nullptr || path == nullptr || name == nullptr) {
        PlcMemFree(path);
        PlcMemFree(name);
        return RESULT_FAILED;
    }
    std::snprintf(name, kNameSize, "PLC_Inst%ld", (long)m_ulInstance);
    c->it = it;
    PlcMemFree(c->pszName);
    c->pszName = name;
    PlcMemFree(c->pszProjectName);
    c->pszProjectName = path;
    // No SetConfig: the gateway record and the device description stay as they are.
    return Connect(ulTimeout, pStateCallback, bLoadSymbols);
}

RTS_I32 CEasyRondel::ConnectSimulation(const char* pszProjectFile, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                       CRondelCallback* pStateCallback)
{
    return ConnectSimulationType(IT_SIMULATION, pszProjectFile, bLoadSymbols, ulTimeout, pStateCallback);
}

RTS_I32 CEasyRondel::ConnectSimulation3(const char* pszProjectFile, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                        CRondelCallback* pStateCallback)
{
    return ConnectSimulationType(IT_SIMULATION3, pszProjectFile, bLoadSymbols, ulTimeout, pStateCallback);
}

// ---- interface types 5 and 7 ----------------------------------------------------------------------

RTS_I32 CEasyRondel::ConnectGateway3ByAddressDefaultPort(const char* pszGatewayAddress, const char* pszDeviceAddress,
                                                         RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout)
{
    // Passes no state callback; a caller who needs one uses the full form with an explicit port.
    return ConnectGateway3ByAddress(pszGatewayAddress, kGateway3DefaultPort, pszDeviceAddress, bLoadSymbols, ulTimeout,
                                    nullptr);
}

RTS_I32 CEasyRondel::ConnectGateway3ByAddress(const char* pszGatewayAddress, RTS_UI32 ulGatewayPort,
                                              const char* pszDeviceAddress, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                              CRondelCallback* pStateCallback)
{
    // Byte order is fixed to 0 for these interface types, and their descriptions carry no
    // byte-order parameter.
    if (!PrepareConfig(IT_GATEWAY3, 0, true, pszGatewayAddress, ulGatewayPort))
        return RESULT_FAILED;
    DescBuilder d(nullptr);
    // Unlike the level-2 operations, no "localhost" stands in for a missing address.
    d.Text("Address", pszDeviceAddress);
    return ConfigureAndConnect(d.Desc(), bLoadSymbols, ulTimeout, pStateCallback);
}

RTS_I32 CEasyRondel::ConnectGateway3ByName(const char* pszGatewayAddress, RTS_UI32 ulGatewayPort,
                                           const RTS_WCHAR* pwszDeviceName, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                           CRondelCallback* pStateCallback)
{
    if (!PrepareConfig(IT_GATEWAY3, 0, true, pszGatewayAddress, ulGatewayPort))
        return RESULT_FAILED;
    DescBuilder d(nullptr);
    // The device is named in wide characters, so the parameter has the type DEVICE_PARAM_WSTRING
    // rather than the plain string type used for addresses.
    d.WideText("DeviceName", pwszDeviceName);
    return ConfigureAndConnect(d.Desc(), bLoadSymbols, ulTimeout, pStateCallback);
}

RTS_I32 CEasyRondel::ConnectGateway3ByIp(const char* pszGatewayAddress, RTS_UI32 ulGatewayPort,
                                         const char* pszIpAddress, RTS_UI32 ulPort, RTS_UI32 bLoadSymbols,
                                         RTS_UI32 ulTimeout, CRondelCallback* pStateCallback)
{
    if (!PrepareConfig(IT_GATEWAY3, 0, true, pszGatewayAddress, ulGatewayPort))
        return RESULT_FAILED;
    DescBuilder d(nullptr);
    d.Text("IpAddress", pszIpAddress);
    // This is the device's port; the gateway's own went into the configuration through
    // PrepareConfig.
    d.Number("Port", ulPort);
    return ConfigureAndConnect(d.Desc(), bLoadSymbols, ulTimeout, pStateCallback);
}

RTS_I32 CEasyRondel::ConnectKESP3ByAddress(const char* pszDeviceAddress, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                           CRondelCallback* pStateCallback)
{
    if (!PrepareConfig(IT_KESP3, 0, false, nullptr, 0))
        return RESULT_FAILED;
    // The description has no name here; its single Address parameter identifies the device.
    DescBuilder d(nullptr);
    d.Text("Address", pszDeviceAddress);
    return ConfigureAndConnect(d.Desc(), bLoadSymbols, ulTimeout, pStateCallback);
}

RTS_I32 CEasyRondel::ConnectKESP3ByName(const RTS_WCHAR* pwszDeviceName, RTS_UI32 bLoadSymbols, RTS_UI32 ulTimeout,
                                        CRondelCallback* pStateCallback)
{
    if (!PrepareConfig(IT_KESP3, 0, false, nullptr, 0))
        return RESULT_FAILED;
    DescBuilder d(nullptr);
    d.WideText("DeviceName", pwszDeviceName);
    return ConfigureAndConnect(d.Desc(), bLoadSymbols, ulTimeout, pStateCallback);
}

RTS_I32 CEasyRondel::ConnectKESP3ByIp(const char* pszIpAddress, RTS_UI32 ulPort, RTS_UI32 bLoadSymbols,
                                      RTS_UI32 ulTimeout, CRondelCallback* pStateCallback)
{
    if (!PrepareConfig(IT_KESP3, 0, false, nullptr, 0))
        return RESULT_FAILED;
    DescBuilder d(nullptr);
    // Address and port are two separate parameters, the address as text and the port as a number.
    d.Text("IpAddress", pszIpAddress);
    d.Number("Port", ulPort);
    return ConfigureAndConnect(d.Desc(), bLoadSymbols, ulTimeout, pStateCallback);
}
