/*
 * Plays a network driver towards the router and moves packets both ways. Register hands over desc,
 * which carries Send as the callback and this object's address as its context, so the object must
 * stay in place while registered. Send turns that context back into the object, picks a result,
 * records the packet and then answers or throws. Inject goes the other way and needs the handle
 * that Register stored.
 */
#include "support/FakeBlockDriver.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "runtime/CmpStd/CmpNoThrow.h"

namespace rts::test {

BlkDrvAddress MakeBlkAddr(const Bytes& bytes)
{
    BlkDrvAddress a{};
    // Keeps the full size even when the copy below is cut at MAX_BLKDRV_ADDR_LEN.
    a.nLength = (RTS_UI32)bytes.size();
    if (!bytes.empty())
        std::memcpy(a.address, bytes.data(), bytes.size() < MAX_BLKDRV_ADDR_LEN ? bytes.size() : MAX_BLKDRV_ADDR_LEN);
    return a;
}

Bytes BytesOf(const BlkDrvAddress& addr)
{
    // Clamped because nLength may exceed the array, as MakeBlkAddr allows.
    RTS_UI32 n = addr.nLength < MAX_BLKDRV_ADDR_LEN ? addr.nLength : MAX_BLKDRV_ADDR_LEN;
    return Bytes(addr.address, addr.address + n);
}

FakeBlockDriver::FakeBlockDriver(const std::string& name, RTS_UI16 type, RTS_UI32 addressBits,
                                 const Bytes& ownAddress)
{
    desc.pfBlkDrvSend = RTS_NOTHROW_FN(FakeBlockDriver::Send); // as the real drivers register theirs
    desc.hBlkDrv = (RTS_UINTPTR)this;
    desc.ulMaxBlockSize = ROUTER_MAX_PACKET;
    desc.ulAddressSize = addressBits;
    desc.addrOwn = MakeBlkAddr(ownAddress);
    desc.addrOwn.nLength = (RTS_UI32)ownAddress.size(); // kept as given, so a test can pass a bad length
    std::strncpy(desc.szName, name.c_str(), ROUTER_MAX_NAME - 1);
    desc.usType = type;
}

FakeBlockDriver::~FakeBlockDriver()
{
    if (handle != RTS_INVALID_HANDLE)
        RouterUnregisterNetworkInterface(handle);
}

RTS_RESULT FakeBlockDriver::Register() { return RouterRegisterNetworkInterface2(&desc, &handle); }

RTS_RESULT FakeBlockDriver::Unregister()
{
    RTS_RESULT r = RouterUnregisterNetworkInterface(handle);
    // Cleared whatever the router answered, so the destructor does not unregister a second time.
    handle = RTS_INVALID_HANDLE;
    return r;
}

RTS_RESULT FakeBlockDriver::Inject(const Bytes& packet, const Bytes& from)
{
    // The router works on a copy that lives until the call returns, leaving the caller's packet
    // unchanged.
    Bytes copy = packet;
    return RouterHandleData(handle, MakeBlkAddr(from), DataUnit{copy.data(), (RTS_UI32)copy.size()}, 0);
}

std::vector<FakeBlockDriver::Sent> FakeBlockDriver::Accepted() const
{
    std::vector<Sent> out;
    for (const Sent& s : sent)
        if (s.result == ERR_OK)
            out.push_back(s);
    return out;
}

RTS_RESULT FakeBlockDriver::Send(RTS_UINTPTR hBlkDrv, BlkDrvAddress to, DataUnit data)
{
    auto* self = reinterpret_cast<FakeBlockDriver*>(hBlkDrv);
    // After Script({ERR_FAILED}), the first send answers ERR_FAILED and the second falls back to
    // defaultResult.
    RTS_RESULT r = self->defaultResult;
    if (!self->m_script.empty()) {
        r = self->m_script.front();
        self->m_script.pop_front();
    }
    // Recorded before the callback and the throws, so a throwing call also appears in sent, with
    // its marker as the result.
    self->sent.push_back({BytesOf(to), Bytes(data.pData, data.pData + data.ulCount), r});
    if (self->onSend)
        self->onSend(self->sent.back());
    if (r == kThrowNoMemory)
        throw std::bad_alloc();
    if (r == kThrowOther)
        throw std::runtime_error("fake block driver");
    return r;
}

} // namespace rts::test
