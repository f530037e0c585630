// Platform part of the XML parser component: system random bytes.
#include "os/SysCrypto/SysCryptoItf.h"
#include "runtime/CmpXMLParser/CmpXMLParserItf.h"

// The bytes come from the os layer's generator, the one the crypto provider uses.
RTS_I32 XMLParserGetRandomNumber(void* pBuffer, RTS_UI32* pSize)
{
    if (pBuffer == nullptr || pSize == nullptr)
        return 0;
    if (*pSize == 0)
        return 1;
    return SysCryptoGenerateRandom_(static_cast<RTS_UI8*>(pBuffer), *pSize) == ERR_OK ? 1 : 0;
}
