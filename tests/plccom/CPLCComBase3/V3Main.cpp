// One environment for the whole program: crypto, the store and the test PKI.
#include "V3Fixture.h"

namespace {
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new rts::test::V3Environment);
}
