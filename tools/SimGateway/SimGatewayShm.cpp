/*
 * Serves up to ten shared-memory connections by polling. Create maps the service area and marks it
 * ready with two magic words; Step then acts on each slot's state word: 2 asks for a connect and
 * is answered with 3 or 5, 4 ends the connection and is answered with 0. In state 3 the client's
 * bytes go into the slot's engine and its output goes back, each direction with a flag word that
 * is 1 while its area holds data not yet taken. Until Create has mapped the area, Step returns at
 * once.
 */
#include "SimGatewayShm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace rts::test {
namespace {

constexpr uint32_t kServiceSize = 296, kAreaSize = 10000, kSlots = 10;
constexpr uint32_t kMagic1 = 0xAB4621FC, kMagic2 = 0xF423121C;
constexpr off_t kUserByte = ((off_t)1 << 40) + 1;

// Tries the lock without waiting. It belongs to the open file description, so it ends when the
// last descriptor for that is closed, also when the process dies.
bool OfdLock(int fd, short type, off_t at)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

std::atomic_ref<uint32_t> At(uint8_t* base, uint32_t off) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + off)); }

} // namespace

// Unmap leaves sizes alone, so a test can still read them after the disconnect; the next accepted
// connect clears them.
struct SimShmGateway::Slot {
    uint8_t* toGw = nullptr;
    uint8_t* toClient = nullptr;
    std::unique_ptr<SimGateway> engine;
    std::vector<uint8_t> out;
    std::vector<uint32_t> sizes;
    void Unmap()
    {
        for (uint8_t** p : {&toGw, &toClient}) {
            if (*p != nullptr)
                munmap(*p, kAreaSize);
            *p = nullptr;
        }
        engine.reset();
        out.clear();
    }
};

SimShmGateway::SimShmGateway(Config c) : cfg_(std::move(c)), slots_(new Slot[kSlots]) {}

SimShmGateway::~SimShmGateway()
{
    for (uint32_t i = 0; i < kSlots; ++i)
        slots_[i].Unmap();
    if (service_ != nullptr)
        munmap(service_, kServiceSize);
    // A failed Create leaves fd_ at -1, so an object that another process holds is not unlinked
    // here.
    if (fd_ >= 0) {
        shm_unlink(("/" + cfg_.base).c_str());
        close(fd_);
    }
}

bool SimShmGateway::Create(std::string* pError)
{
    const std::string name = "/" + cfg_.base;
    fd_ = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno == EEXIST) {
        fd_ = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        // The write lock is granted only while nobody holds the shared one, which is how a
        // leftover is told from an area in use.
        if (fd_ >= 0 && !OfdLock(fd_, F_WRLCK, kUserByte)) {
            *pError = "service area " + cfg_.base + " is in use";
            close(fd_);
            fd_ = -1;
            return false;
        }
    }
    void* m = MAP_FAILED;
    // Cutting to 0 first drops a leftover's contents, so the area reads as zeros and each slot
    // starts in state 0.
    if (fd_ < 0 || ftruncate(fd_, 0) != 0 || ftruncate(fd_, kServiceSize) != 0 ||
        (m = mmap(nullptr, kServiceSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0)) == MAP_FAILED) {
        *pError = "cannot create service area " + cfg_.base;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return false;
    }
    service_ = static_cast<uint8_t*>(m);
    At(service_, 4).store(kMagic2, std::memory_order_relaxed);
    // Stored last, with release: whoever reads this word with acquire also sees the second magic
    // word and the zeroed slots.
    At(service_, 0).store(kMagic1, std::memory_order_release);
    OfdLock(fd_, F_RDLCK, kUserByte);
    return true;
}

SimGateway* SimShmGateway::Engine(int slot) { return slots_[slot].engine.get(); }
std::vector<uint32_t> SimShmGateway::BufferSizes(int slot) { return slots_[slot].sizes; }

void SimShmGateway::Step()
{
    if (service_ == nullptr)
        return;
    for (uint32_t i = 0; i < kSlots; ++i) {
        // Ten records of 28 bytes follow a 16-byte header: slot 9 starts at 268 and ends at 296,
        // the size of the area.
        uint8_t* s = service_ + 16 + 28 * i;
        Slot& sl = slots_[i];
        const uint32_t state = At(s, 24).load(std::memory_order_acquire);
        if (state == 2 && !cfg_.neverAccept) {
            sl.Unmap(); // whatever an earlier connection of the slot left
            bool ok = !cfg_.refuse;
            for (auto [suffix, dst] : {std::pair{"ToGateway", &sl.toGw}, std::pair{"ToGwClient", &sl.toClient}}) {
                if (!ok)
                    break;
                const std::string n = "/" + cfg_.base + "_" + std::to_string(i) + "_" + suffix;
                int fd = shm_open(n.c_str(), O_RDWR | O_CLOEXEC, 0);
                struct stat st {};
                ok = fd >= 0 && fstat(fd, &st) == 0 && st.st_size == kAreaSize;
                void* m = ok ? mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
                if (fd >= 0)
                    close(fd);
                ok = m != MAP_FAILED;
                if (ok)
                    *dst = static_cast<uint8_t*>(m);
            }
            // The first area may already be mapped when the second fails, so both are undone
            // before the refusal is published.
            if (!ok) {
                sl.Unmap();
                At(s, 24).store(5, std::memory_order_release);
                continue;
            }
            sl.engine = cfg_.make();
            sl.sizes.clear();
            At(s, 24).store(3, std::memory_order_release);
        } else if (state == 4 || state == 0 || state == 5) {
            if (sl.toGw != nullptr)
                sl.Unmap();
            if (state == 4)
                At(s, 24).store(0, std::memory_order_release);
        } else if (state == 3 && sl.engine) {
            if (At(s, 0).load(std::memory_order_acquire) == 1) {
                const uint32_t len = At(s, 4).load(std::memory_order_relaxed);
                const uint32_t pos = At(s, 8).load(std::memory_order_relaxed);
                // The copies in len and pos are checked, not the shared words, which can change
                // meanwhile. pos <= len keeps len - pos from wrapping: 100 and 20 feed 80 bytes
                // from offset 20. A pair that fails is skipped, but the flag is still cleared.
                if (len <= kAreaSize && pos <= len) {
                    sl.sizes.push_back(len - pos);
                    if (!cfg_.silent)
                        sl.engine->Feed(sl.toGw + pos, len - pos);
                }
                At(s, 0).store(0, std::memory_order_release);
            }
            sl.engine->Tick((uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
            uint8_t buf[kAreaSize];
            size_t n;
            while ((n = sl.engine->Take(buf, sizeof(buf))) != 0)
                sl.out.insert(sl.out.end(), buf, buf + n);
            // Output waits in out while the client's flag is 1. 25000 bytes leave as 10000, 10000
            // and 5000, in three passes that find the flag at 0.
            if (!sl.out.empty() && At(s, 12).load(std::memory_order_acquire) == 0) {
                const uint32_t m = (uint32_t)std::min<size_t>(sl.out.size(), kAreaSize);
                std::memcpy(sl.toClient, sl.out.data(), m);
                sl.out.erase(sl.out.begin(), sl.out.begin() + m);
                At(s, 16).store(m, std::memory_order_relaxed);
                At(s, 20).store(0, std::memory_order_relaxed);
                At(s, 12).store(1, std::memory_order_release);
            }
        }
    }
}

} // namespace rts::test
