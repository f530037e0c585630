/*
 * Gives file tests a scratch directory that lasts as long as its TempDir object, and runs
 * component hooks without a component manager. StartFiles ties these together: it writes the
 * settings file into the directory, then selects it, then optionally initialises SysFile.
 */
#include "support/SysFileTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/SysFile/SysFileItf.h"
#include "runtime/CmpSettings/CmpSettingsItf.h"

namespace rts::test {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/rts_files_XXXXXX";
    // Overwrites the X's in tmpl itself, so tmpl afterwards holds the created directory's name.
    char* p = mkdtemp(tmpl.data());
    if (p == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    // The canonical form, so names compare with what the OS reports.
    path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& rel, const std::string& content) const
{
    std::ofstream out(*this / rel, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempDir::Read(const std::string& rel) const
{
    // A missing file reads as an empty string, so use Exists to tell the two apart.
    std::ifstream in(*this / rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TempDir::Exists(const std::string& rel) const
{
    std::error_code ec;
    // Links aren't followed, so a dangling symlink still counts as existing.
    return std::filesystem::symlink_status(*this / rel, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

void TempDir::MakeDir(const std::string& rel) const
{
    std::filesystem::create_directories(*this / rel);
}

RTS_RESULT RunHook(PF_CmpEntry entry, RTS_UI32 ulHook)
{
    CmpEntryInfo info{};
    entry(&info);
    return info.pfHookFunction(ulHook, 0, 0);
}

void StartFiles(const TempDir& dir, const std::string& iniText, bool buildTables)
{
    dir.Write("Rondel.ini", iniText);
    ASSERT_EQ(SettgSetDatabaseName((dir / "Rondel.ini").c_str()), ERR_OK);
    if (buildTables) {
        ASSERT_EQ(RunHook(SysFile__Entry, CH_INIT), ERR_OK);
        ASSERT_EQ(RunHook(SysFile__Entry, CH_INIT2), ERR_OK);
    }
}

} // namespace rts::test
