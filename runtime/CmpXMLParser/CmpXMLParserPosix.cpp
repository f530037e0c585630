// Platform part of the XML parser component: system random bytes and reading
// a document file.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/SysMem/SysMem.h"
#include "runtime/CmpXMLParser/CmpXMLParserInternal.h"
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

namespace rts::xml {

RTS_RESULT ReadDocument(const char* pszFileName, char** ppData, RTS_UI64* pSize)
{
    *ppData = nullptr;
    *pSize = 0;
    int fd = ::open(pszFileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ERR_NOT_FOUND;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return ERR_NOT_FOUND;
    }
    RTS_UI64 size = (RTS_UI64)st.st_size;
    char* data = static_cast<char*>(SysMemAllocData("CmpXMLParser", (RTS_SIZE)size, nullptr));
    if (data == nullptr) {
        ::close(fd);
        return ERR_NO_MEMORY;
    }
    RTS_UI64 got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, data + got, (size_t)(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (RTS_UI64)n;
    }
    ::close(fd);
    if (got != size) {
        SysMemFreeData("CmpXMLParser", data);
        return ERR_FAILED;
    }
    *ppData = data;
    *pSize = size;
    return ERR_OK;
}

} // namespace rts::xml
