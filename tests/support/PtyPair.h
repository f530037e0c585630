// A pseudo-terminal pair for serial-port tests: the slave end is the port the
// code under test opens by number, the master end is the test's peer.
//
//   rts::test::PtyPair pty;                 // opens the pair
//   SettgSetStringValue("SysCom", "Device", pty.Template(), -1);
//   SysComOpen(pty.Port(), &r);              // opens the slave end
//   pty.Write({...}); pty.Read(n, ms);       // the peer's side
//
// Thread rules: one thread per direction at most.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace rts::test {

class PtyPair {
  public:
    PtyPair()
    {
        char name[128] = {};
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0)
            return;
        m_path = name;
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        fcntl(m_master, F_SETFD, FD_CLOEXEC);
        fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    }
    ~PtyPair()
    {
        CloseMaster();
        if (m_slave >= 0)
            close(m_slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return m_master >= 0; }
    int Master() const { return m_master; }
    const std::string& SlavePath() const { return m_path; }
    // The device template and the port number that name the slave end.
    static const char* Template() { return "/dev/pts/%d"; }
    short Port() const { return (short)(std::atoi(m_path.c_str() + m_path.rfind('/') + 1) + 1); }

    void CloseMaster()
    {
        if (m_master >= 0)
            close(m_master);
        m_master = -1;
    }

    // Writes everything (the pty takes it in pieces when its queue is full).
    bool Write(const std::vector<uint8_t>& bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t k = write(m_master, bytes.data() + off, bytes.size() - off);
            if (k > 0) {
                off += (size_t)k;
                continue;
            }
            pollfd p{m_master, POLLOUT, 0};
            if (poll(&p, 1, 2000) <= 0)
                return false;
        }
        return true;
    }
    bool Write(const std::string& s) { return Write(std::vector<uint8_t>(s.begin(), s.end())); }

    // Reads until n bytes came or ms passed without reaching n.
    std::vector<uint8_t> Read(size_t n, int ms)
    {
        std::vector<uint8_t> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n) {
            uint8_t buf[4096];
            ssize_t k = read(m_master, buf, std::min(sizeof buf, n - out.size()));
            if (k > 0) {
                out.insert(out.end(), buf, buf + k);
                continue;
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0)
                break;
            pollfd p{m_master, POLLIN, 0};
            poll(&p, 1, left);
        }
        return out;
    }
    // Whatever the slave wrote and has arrived by now.
    std::vector<uint8_t> Drain() { return Read(1u << 20, 0); }

    // Waits until the slave's input queue holds at least n bytes (what the
    // master wrote travels through the kernel a little later).
    bool WaitQueued(int n, int ms = 2000) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int q = 0;
            if (ioctl(m_slave, FIONREAD, &q) == 0 && q >= n)
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            pollfd p{m_slave, POLLIN, 0};
            poll(&p, 1, 1);
        }
    }

  private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

} // namespace rts::test
