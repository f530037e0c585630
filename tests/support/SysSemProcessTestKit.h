// Names and shared-memory objects of the named process lock and named event,
// as their tests need them. Header only.
#pragma once

#include "TestName.h"
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/SysNamedShm/SysNamedShm.h"

namespace rts::test {

// Names unique to this process and test, since other test runs share the machine.
inline std::string UniqueShmName(const char* tag)
{
    return std::string("t") + std::to_string(getpid()) + "_" +
           rts::test::CurrentTestName() + "_" + tag;
}

// Where the named object of this kind and name lives.
inline std::string ShmPath(const char* kind, const std::string& name)
{
    char os[256];
    EXPECT_EQ(SysNamedShmOsName(kind, name.c_str(), os, sizeof(os)), ERR_OK);
    return std::string("/dev/shm") + os;
}

inline bool PathExists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

inline bool ShmExists(const char* kind, const std::string& name) { return PathExists(ShmPath(kind, name)); }

} // namespace rts::test
