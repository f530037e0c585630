/*
 * Moves router packets over one non-blocking loopback socket. After Open, each poll round calls
 * Prepare to add the socket to the set and then Process with that same set to drain it and hand
 * the packets up. Process files each new sender in ids_ and peers_, and Send looks the connection
 * id up in peers_, so a peer can be answered only once it has been heard. Close forgets both maps.
 */
#include "SimUdpCarrier.h"

#include "SimRouter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace simctl {

bool UdpCarrier::Open(uint32_t portIndex, std::string* error)
{
    if (portIndex > 3) {
        *error = "UDP port index is 0 to 3";
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("udp socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(kUdpBasePort + portIndex));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        *error = std::string("udp bind: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    // Stored only after a successful bind, so a failed Open leaves the object's state as it was.
    fd_ = fd;
    portIndex_ = portIndex;
    return true;
}

void UdpCarrier::Prepare(Carrier::PollSet& set) const
{
    if (fd_ < 0)
        return;
    set.fds.push_back({fd_, POLLIN, 0});
    set.ids.push_back(kPollId);
}

void UdpCarrier::Process(const Carrier::PollSet& set, Stats& st, const Carrier::PacketFn& onPacket,
                         const Carrier::LogFn& log)
{
    bool ready = false;
    for (size_t i = 0; i < set.fds.size(); ++i)
        ready |= set.ids[i] == kPollId && (set.fds[i].revents & POLLIN) != 0;
    if (!ready || fd_ < 0)
        return;
    uint8_t buf[kMaxPacket + 88]; // a longer datagram arrives cut and fails the router check
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The socket does not block, so an empty queue ends the loop here as an error return.
        if (n < 0)
            return;
        const uint16_t port = ntohs(from.sin_port);
        if (port < kUdpBasePort || port > kUdpBasePort + 3) {
            log("udp datagram from port " + std::to_string(port) + " ignored");
            continue;
        }
        const uint64_t key = (uint64_t(ntohl(from.sin_addr.s_addr)) << 16) | port;
        auto it = ids_.find(key);
        if (it == ids_.end()) {
            // Entries leave ids_ only in Close, all at once, so its size gives an unused number:
            // 16777216 first, then 16777217.
            const int id = kUdpConnBase + int(ids_.size());
            it = ids_.emplace(key, id).first;
            peers_[id] = from;
            log("udp peer " + std::to_string(port));
        }
        ++st.framesIn;
        onPacket(it->second, buf, size_t(n));
    }
}

bool UdpCarrier::Send(int conn, const Bytes& packet, Stats& st)
{
    auto it = peers_.find(conn);
    if (it == peers_.end() || fd_ < 0)
        return false;
    const ssize_t n = sendto(fd_, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&it->second),
                             sizeof it->second);
    // A failed send is merely not counted; the result tells only whether the peer is known.
    if (n == ssize_t(packet.size()))
        ++st.framesOut;
    return true;
}

void UdpCarrier::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    ids_.clear();
    peers_.clear();
}

} // namespace simctl
