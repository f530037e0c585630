// Platform part of the XML parser component: system random bytes.
#include <sys/random.h>

#include <cerrno>

#include "runtime/CmpXMLParser/CmpXMLParserItf.h"

// The crypto interface will provide these bytes; until it lands they come
// straight from the kernel.
RTS_I32 XMLParserGetRandomNumber(void* pBuffer, RTS_UI32* pSize)
{
    if (pBuffer == nullptr || pSize == nullptr)
        return 0;
    auto* p = static_cast<unsigned char*>(pBuffer);
    RTS_UI32 got = 0;
    while (got < *pSize) {
        ssize_t n = getrandom(p + got, *pSize - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        got += (RTS_UI32)n;
    }
    *pSize = got;
    return 1;
}
