// Test certificates made with the openssl command, and Debian's
// `openssl s_server` as a TLS peer in a process of its own on 127.0.0.1.
// The peer is killed and reaped by its destructor, also when a test fails.
// Header only.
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

class OpenSslServer {
public:
    // Starts `openssl s_server` with the arguments on a free loopback port and
    // waits until it accepts.
    OpenSslServer(const std::string& dir, const std::vector<std::string>& extra)
    {
        RTS_UI16 portNet = 0;
        int probe = socktest::BoundSocket(SOCK_STREAM, &portNet);
        if (probe < 0)
            return;
        port = ntohs(portNet);
        close(probe); // the port is free again for s_server to take
        int out[2], in[2];
        if (pipe(out) != 0)
            return;
        if (pipe(in) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // stdin stays open until the peer stops: at its end s_server would drop the connection
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(in[1]);
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                             "-cert", "server.pem", "-key", "server.key", "-naccept", "1"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        fd_ = out[0];
        stdin_ = in[1];
        ready = WaitFor("ACCEPT", 10000);
    }
    ~OpenSslServer() { Stop(); }
    OpenSslServer(const OpenSslServer&) = delete;
    OpenSslServer& operator=(const OpenSslServer&) = delete;

    // Reads the peer's output until the text shows up (or the time is over).
    bool WaitFor(const std::string& text, int ms)
    {
        while (output.find(text) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (fd_ < 0 || poll(&p, 1, ms) != 1)
                return false;
            char buf[512];
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0)
                return false;
            output.append(buf, (size_t)n);
        }
        return true;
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

    int port = 0;
    bool ready = false;
    std::string output;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int stdin_ = -1;
};

} // namespace rts::test
