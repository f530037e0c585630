#include <sys/random.h>

#include <cerrno>

#include "os/SysCrypto/SysCryptoItf.h"

RTS_RESULT SysCryptoGenerateRandom_(RTS_UI8* pBuffer, RTS_SIZE ulCount)
{
    RTS_SIZE done = 0;
    while (done < ulCount) {
        // getrandom returns at most 32 MiB - 1 per call and may be interrupted
        ssize_t n = getrandom(pBuffer + done, ulCount - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ERR_FAILED;
        }
        done += static_cast<RTS_SIZE>(n);
    }
    return ERR_OK;
}
