// Test certificates made with the openssl command, and Debian's `openssl
// s_server` and `openssl s_client` as TLS peers in processes of their own on
// 127.0.0.1. A peer is killed and reaped by its destructor, also when a test
// fails. Header only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/LoopbackPeer.h"

namespace rts::test {

// Runs a shell command quietly; true on exit status 0.
inline bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Whether the openssl command is there to make certificates and act as a peer.
inline bool OpenSslToolAvailable()
{
    static const bool available = Sh("openssl version");
    return available;
}

// A CA, a server certificate it signed (CN localhost, IP 127.0.0.1), a second
// CA that signed nothing here, and ffdhe2048 parameters; RSA-2048, SHA-256.
inline bool MakeTestPki(const std::string& dir)
{
    const std::string d = "cd '" + dir + "' && ";
    return Sh(d + "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=TestCA -keyout ca.key -out ca.pem") &&
           Sh(d + "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=OtherCA -keyout other.key -out other.pem") &&
           Sh(d + "openssl req -newkey rsa:2048 -nodes -sha256 -subj /CN=localhost -keyout server.key -out server.csr") &&
           Sh(d + "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in server.csr "
                  "-CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 2 -extfile ext.cnf -out server.pem") &&
           Sh(d + "openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dhparams.pem");
}

// One openssl command in a process of its own, started in the folder, with
// its standard input a pipe the test writes to (kept open until the peer
// stops: at its end a peer would close the connection) and its output and
// errors read back.
class OpenSslProcess {
public:
    OpenSslProcess(const std::string& dir, std::vector<std::string> args)
    {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        args.insert(args.begin(), "openssl");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            execvp("openssl", argv.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        fd_ = out[0];
        stdin_ = in[1];
    }
    ~OpenSslProcess() { Stop(); }
    OpenSslProcess(const OpenSslProcess&) = delete;
    OpenSslProcess& operator=(const OpenSslProcess&) = delete;

    // Reads the peer's output until the text shows up (or the time is over).
    bool WaitFor(const std::string& text, int ms)
    {
        while (output.find(text) == std::string::npos)
            if (!ReadSome(ms))
                return false;
        return true;
    }
    // Writes the bytes to the peer's standard input.
    bool Send(const std::string& bytes)
    {
        size_t done = 0;
        while (stdin_ >= 0 && done < bytes.size()) {
            ssize_t n = write(stdin_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return false;
            done += (size_t)n;
        }
        return done == bytes.size();
    }

    // Ends the peer at once: its socket closes without a TLS close alert.
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    void Stop()
    {
        Kill();
        if (fd_ >= 0)
            close(fd_);
        if (stdin_ >= 0)
            close(stdin_);
        fd_ = stdin_ = -1;
    }

    std::string output;

protected:
    bool ReadSome(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || poll(&p, 1, ms) != 1)
            return false;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n <= 0)
            return false;
        output.append(buf, (size_t)n);
        return true;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int stdin_ = -1;
};

// `openssl s_server` with server.pem and server.key of the folder for one
// connection. It listens on a loopback port the system picks and announces
// ("ACCEPT 127.0.0.1:<port>"), so no other process can take it in between.
// Lines it reads from its input that begin with a command letter ('Q', 'q',
// 'P', 'S', or 'r', 'R', 'k', 'K', 'c' alone) are commands, not data.
class OpenSslServer : public OpenSslProcess {
public:
    OpenSslServer(const std::string& dir, const std::vector<std::string>& extra)
        : OpenSslProcess(dir, Args(extra))
    {
        const std::string announce = "ACCEPT 127.0.0.1:";
        if (!WaitFor(announce, 10000))
            return;
        size_t at = output.find(announce) + announce.size();
        while (output.find('\n', at) == std::string::npos)
            if (!ReadSome(1000))
                return;
        port = std::atoi(output.c_str() + at);
        ready = port > 0;
    }

    int port = 0;
    bool ready = false;

private:
    static std::vector<std::string> Args(const std::vector<std::string>& extra)
    {
        std::vector<std::string> a = {"s_server", "-accept", "127.0.0.1:0", "-cert", "server.pem",
                                      "-key", "server.key", "-naccept", "1"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

// `openssl s_client` to the loopback port; with -quiet what it reads from its
// input goes to the server as it is, and what it receives is its output.
class OpenSslClient : public OpenSslProcess {
public:
    OpenSslClient(const std::string& dir, int port, const std::vector<std::string>& extra)
        : OpenSslProcess(dir, Args(port, extra))
    {
    }

private:
    static std::vector<std::string> Args(int port, const std::vector<std::string>& extra)
    {
        std::vector<std::string> a = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

} // namespace rts::test
