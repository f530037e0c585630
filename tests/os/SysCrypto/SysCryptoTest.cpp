/*
 * Tests a random-number component at three levels: its generate function called directly, its
 * reference-counted instance, and the provider descriptor its hook hands over for registration.
 * Entry() gives the component's entry point a fake API lookup, so a registration made from a hook
 * lands in FakeRegister, which leaves the descriptor and a call count in two globals. The hook
 * test reads these back and keeps using the descriptor after the exit hook. The two random-bytes
 * tests need none of this set-up.
 */
#include "os/SysCrypto/SysCryptoItf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include <vector>

#include "runtime/CmpStd/CmpNoThrow.h"

namespace {

struct Callbacks {
    PF_CmpCreateInstanceCallback create = nullptr;
    PF_CmpDeleteInstanceCallback del = nullptr;
    PF_CmpHookFunction hook = nullptr;
};

const CryptoProviderDesc* g_registered = nullptr;
int g_registrations = 0;

RTS_RESULT FakeRegister(const CryptoProviderDesc* pDesc)
{
    g_registered = pDesc;
    ++g_registrations;
    return ERR_FAILED; // the hook answers 0 whatever the registration says
}

RTS_RESULT FakeGetApi(const char* pszName, RTS_VOID_FCTPTR* ppf, RTS_UI32)
{
    // Only the registration name resolves; for other names *ppf stays as it was.
    if (std::strcmp(pszName, "CryptoRegisterProvider") != 0)
        return ERR_NOT_FOUND;
    *ppf = reinterpret_cast<RTS_VOID_FCTPTR>(FakeRegister);
    return ERR_OK;
}

// The checks here are EXPECT, since gtest's ASSERT macros can't be used in a function that returns
// a value.
Callbacks Entry()
{
    CmpEntryInfo info{};
    info.in.pfCMGetAPI = FakeGetApi;
    EXPECT_EQ(SysCrypto__Entry(&info), ERR_OK);
    EXPECT_EQ(info.ulComponentId, (RTS_UINTPTR)CMPID_SysCrypto);
    // A missing version callback counts as 0 and fails the comparison instead of crashing the
    // test.
    EXPECT_EQ(info.pfGetVersion != nullptr ? info.pfGetVersion() : 0u, 0x03051200u);
    return {info.pfCreateInstance, info.pfDeleteInstance, info.pfHookFunction};
}

TEST(SysCrypto, RandomBytesCountEightBitsEachAndRefuseBadRequests)
{
    std::array<RTS_UI8, 32> a{}, b{};
    RTS_UI64 bits = 0;
    EXPECT_EQ(CryptoProviderGenerateRandom(0, a.data(), a.size(), &bits), ERR_OK);
    EXPECT_EQ(bits, 256u);
    EXPECT_EQ(CryptoProviderGenerateRandom(0, b.data(), b.size(), &bits), ERR_OK);
    // Two 32-byte results that match would mean a constant source; by chance it happens once in
    // 2^256.
    EXPECT_NE(a, b);

    std::array<RTS_UI8, 4> untouched = {1, 2, 3, 4};
    // 77 is no multiple of 8, so no successful call could leave it; finding it again shows that a
    // refused call writes no count.
    bits = 77;
    EXPECT_EQ(CryptoProviderGenerateRandom(0, untouched.data(), 0, &bits), ERR_PARAMETER);
    EXPECT_EQ(untouched, (std::array<RTS_UI8, 4>{1, 2, 3, 4}));
    EXPECT_EQ(bits, 77u);
    EXPECT_EQ(CryptoProviderGenerateRandom(0, nullptr, 8, &bits), ERR_PARAMETER);
    EXPECT_EQ(CryptoProviderGenerateRandom(0, a.data(), 8, nullptr), ERR_PARAMETER);
    // The buffer holds just 32 bytes, so the size has to be refused before anything is written.
    EXPECT_EQ(CryptoProviderGenerateRandom(0, a.data(), SYSCRYPTO_MAX_REQUEST + 1, &bits), ERR_PARAMETER);
}

TEST(SysCrypto, LargeRequestsAreFilledWhole)
{
    // above getrandom's per-call limit, so the loop over partial reads runs
    std::vector<RTS_UI8> big(40u << 20, 0);
    RTS_UI64 bits = 0;
    ASSERT_EQ(CryptoProviderGenerateRandom(0, big.data(), big.size(), &bits), ERR_OK);
    EXPECT_EQ(bits, (RTS_UI64)big.size() * 8);
    // Counts the zero bytes at the end. A fill that stopped early would leave a long run of them,
    // while 16 random zeros in a row are practically impossible.
    size_t zeroTail = 0;
    for (size_t i = big.size(); i-- > 0 && big[i] == 0;)
        ++zeroTail;
    EXPECT_LT(zeroTail, 16u);
}

TEST(SysCrypto, InstanceAnswersOnlyItsClassAndInterfaces)
{
    Callbacks cb = Entry();
    // Preset to success so that the failure code must come from the call.
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(cb.create(0x212, &r), nullptr);
    EXPECT_EQ(r, ERR_FAILED);

    auto* inst = static_cast<CmpInstanceBase*>(cb.create(CLASSID_CSysCrypto, &r));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(inst->iRefCount, 1);

    EXPECT_EQ(inst->pfQueryInterface(inst, 0, &r), inst);
    EXPECT_EQ(inst->iRefCount, 2);
    auto* itf = static_cast<ICryptoProvider*>(inst->pfQueryInterface(inst, ITFID_ICryptoProvider, &r));
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(r, ERR_OK);
    std::array<RTS_UI8, 16> buf{};
    RTS_UI64 bits = 0;
    EXPECT_EQ(itf->pfGenerateRandom(itf->ulInstance, buf.data(), buf.size(), &bits), ERR_OK);
    EXPECT_EQ(bits, 128u);
    // The interface hands out the barrier of the component's function.
    EXPECT_EQ(itf->pfGenerateRandom, RTS_NOTHROW_FN(CryptoProviderGenerateRandom));

    for (RTS_UI32 id : {1u, 189u, 191u, 0x211u}) {
        r = ERR_OK;
        EXPECT_EQ(inst->pfQueryInterface(inst, id, &r), nullptr) << id;
        EXPECT_EQ(r, ERR_FAILED);
    }

    // a second create keeps the first user's reference
    EXPECT_EQ(cb.create(CLASSID_CSysCrypto, &r), inst);
    // A second create that set the count back to 1 would fail here. The three deletes below then
    // bring it from 3 to 0.
    EXPECT_EQ(inst->iRefCount, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cb.del(inst), ERR_OK);
    EXPECT_EQ(inst->iRefCount, 0);
}

TEST(SysCrypto, HooksRegisterAProviderWhoseInterfaceOutlivesTheExit)
{
    Callbacks cb = Entry();
    g_registrations = 0;
    EXPECT_EQ(cb.hook(CH_INIT_SYSTEM, 0, 0), ERR_OK);
    EXPECT_EQ(cb.hook(CH_POST_INIT, 0, 0), ERR_OK);
    // Counts both hooks together. It is an ASSERT because the descriptor is dereferenced next.
    ASSERT_EQ(g_registrations, 1);
    const CryptoProviderDesc* d = g_registered;
    EXPECT_EQ(d->ulSize, 32u);
    EXPECT_EQ(d->ulProviderId, (RTS_UI32)CMPID_SysCrypto);
    EXPECT_EQ(d->ulFour, 16u);
    EXPECT_EQ(d->ulVersion, 0x03051200u);
    EXPECT_EQ(d->ulVersion, (RTS_UI32)SYSCRYPTO_PROVIDER_VERSION);
    EXPECT_EQ(d->ulCount, 1u);
    EXPECT_EQ(d->ulReserved, 0u);
    ASSERT_NE((void*)d->pItf, (void*)RTS_INVALID_HANDLE);

    EXPECT_EQ(cb.hook(CH_EXIT_SYSTEM, 0, 0), ERR_OK);
    std::array<RTS_UI8, 8> buf{};
    RTS_UI64 bits = 0;
    // The pointer dates from before the exit hook, so descriptor, interface and instance number
    // must all remain usable after it.
    EXPECT_EQ(d->pItf->pfGenerateRandom(d->pItf->ulInstance, buf.data(), buf.size(), &bits), ERR_OK);
    EXPECT_EQ(bits, 64u);
    EXPECT_EQ(cb.hook(CH_EXIT_SYSTEM, 0, 0), ERR_OK); // sent twice
}

} // namespace
