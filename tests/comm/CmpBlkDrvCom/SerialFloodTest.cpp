// A line that never stops sending: each receive pass reads a bounded part of
// it and holds no lock the sender needs, so the other port's frames, the send
// pass and a BlkDrvSend all get through while the flood goes on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SerialDriverFixture.h"
#include "support/SysTaskTestKit.h"

namespace rts::test {
namespace {

// Keeps writing noise (bytes outside any frame, which the receiver drops) into
// the master end until told to stop or until kCap bytes are out. The cap only
// ends the flood of a receiver that never lets go; the tests watch whether
// something happened while the flood was still going on.
class Flood {
  public:
    static constexpr size_t kCap = 2u << 20;

    explicit Flood(PtyPair& pty) : m_pty(pty), m_thread([this] { Run(); }) {}
    ~Flood() { Stop(); }

    bool Done() const { return m_done.load(); }
    // Waits until the receiver has taken n bytes more than the line holds
    // now: it is reading, somewhere in a pass.
    bool WaitTaken(size_t n)
    {
        std::unique_lock<std::mutex> g(m_lock);
        const size_t target = m_sent + n;
        return m_progress.wait_for(g, std::chrono::seconds(20), [&] { return m_sent >= target || m_done; }) &&
               m_sent >= target;
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

  private:
    void Run()
    {
        std::vector<uint8_t> noise(4096, 'x');
        while (!m_stop && m_sent < kCap) {
            ssize_t k = write(m_pty.Master(), noise.data(), noise.size());
            if (k > 0) {
                std::lock_guard<std::mutex> g(m_lock);
                m_sent += (size_t)k;
                m_progress.notify_all();
                continue;
            }
            pollfd p{m_pty.Master(), POLLOUT, 0};
            poll(&p, 1, 20);
        }
        std::lock_guard<std::mutex> g(m_lock);
        m_done = true;
        m_progress.notify_all();
    }

    PtyPair& m_pty;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::mutex m_lock;
    std::condition_variable m_progress;
    std::atomic<size_t> m_sent{0};
    std::thread m_thread;
};

// Port 0 on the fixture's pty, port 1 on a second one, both in the basic protocol.
class SerialFlood : public SerialDriverTest {
  protected:
    void SetUp() override
    {
        SerialDriverTest::SetUp();
        ASSERT_TRUE(m_pty1.Ok());
        Configure(0, 0);
        SettgSetIntValue("CmpBlkDrvCom", "Com.1.Port", m_pty1.Port(), 10);
        SettgSetIntValue("CmpBlkDrvCom", "Com.1.EnableAutoAddressing", 0, 10);
        SettgSetIntValue("CmpBlkDrvCom", "Com.1.HalfDuplexAutoNegotiate", 0, 10);
        Start();
        ASSERT_EQ(blkdrvcom::PortCount(), 2u);
        ASSERT_EQ(Port(0).ulState, (RTS_UI32)BLKDRVCOM_STATE_RUNNING);
        ASSERT_EQ(Port(1).ulState, (RTS_UI32)BLKDRVCOM_STATE_RUNNING);
    }
    RTS_RESULT Send(RTS_UI32 port, const Bytes& block)
    {
        return blkdrvcom::BlkDrvSend(Port(port).hBlkDrv, BlkDrvAddress{},
                                     DataUnit{const_cast<RTS_UI8*>(block.data()), (RTS_UI32)block.size()});
    }

    PtyPair m_pty1;
};

TEST_F(SerialFlood, OnePassEndsWhileTheFloodGoesOnAndTheOtherPortDelivers)
{
    Bytes data{0x51, 0x52, 0x53};
    ASSERT_TRUE(m_pty1.Write(HandFrame('<', WithCrc(PacketToUs(data)))));
    Flood flood(m_pty);
    ASSERT_TRUE(m_pty.WaitQueued(2048)) << "the flood has filled the line";
    ASSERT_TRUE(m_pty1.WaitQueued(1));

    blkdrvcom::CycleStep();
    EXPECT_FALSE(flood.Done()) << "the pass read until the flood ended";
    ASSERT_EQ(Delivered().size(), 1u) << "port 1 had its pass in the same cycle";
    EXPECT_EQ(Delivered()[0], data);
    // And the next passes keep ending: a few more cycles, the flood still on.
    for (int i = 0; i < 5; ++i)
        blkdrvcom::CycleStep();
    EXPECT_FALSE(flood.Done());
}

TEST_F(SerialFlood, AFrameBehindMoreNoiseThanOnePassReadsArrivesWhole)
{
    // The frame starts in one pass and ends in a later one.
    Bytes data(200);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (RTS_UI8)(i * 11);
    Bytes line(1000, 'x');
    Bytes frame = HandFrame('<', WithCrc(PacketToUs(data)));
    line.insert(line.end(), frame.begin(), frame.end());
    ASSERT_TRUE(m_pty.Write(line));
    ASSERT_TRUE(m_pty.WaitQueued((int)line.size()));
    ASSERT_TRUE(StepUntil([] { return !Delivered().empty(); }, 10));
    ASSERT_EQ(Delivered().size(), 1u);
    EXPECT_EQ(Delivered()[0], data);
}

TEST_F(SerialFlood, ASendDuringTheFloodReturnsAndGoesOutWhileTheFloodGoesOn)
{
    // A thread in the task's place: cycle after cycle, as the task runs them.
    std::atomic<bool> stop{false};
    std::thread task([&] {
        while (!stop) {
            blkdrvcom::CycleStep();
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the task's own pace while busy
        }
    });
    Flood flood(m_pty);
    ASSERT_TRUE(m_pty.WaitQueued(2048));
    ASSERT_TRUE(flood.WaitTaken(8192));

    const Bytes block{0x0A, 0x0B, 0x0C, 0x0D};
    EXPECT_EQ(Send(0, block), ERR_OK);
    EXPECT_FALSE(flood.Done()) << "the send waited for the receive pass";
    const Bytes frame = HandFrame('<', WithCrc(block));
    EXPECT_EQ(m_pty.Read(frame.size(), 20000), frame);
    EXPECT_FALSE(flood.Done()) << "the frame went out only after the flood";
    // The other port sends too.
    EXPECT_EQ(Send(1, block), ERR_OK);
    EXPECT_EQ(m_pty1.Read(frame.size(), 20000), frame);
    EXPECT_FALSE(flood.Done());
    flood.Stop();
    stop = true;
    task.join();
}

TEST_F(SerialFlood, TheDriversOwnTaskReadsAndSendsThroughTheFloodAndStopsWhenAsked)
{
    TaskComponentsUp tasks;
    m_driverHook(CH_INIT_COMM, 0, 0);
    Flood flood(m_pty);
    ASSERT_TRUE(flood.WaitTaken(8192)) << "the task reads the line";
    const Bytes block{0x0A, 0x0B, 0x0C, 0x0D};
    const Bytes frame = HandFrame('<', WithCrc(block));
    EXPECT_EQ(Send(0, block), ERR_OK);
    EXPECT_EQ(m_pty.Read(frame.size(), 20000), frame);
    EXPECT_FALSE(flood.Done());
    flood.Stop();
    m_driverHook(CH_EXIT_COMM, 0, 0);
    EXPECT_FALSE(LogContains("Task BlkDrvCom did not end within"));
    // Stopped: what is queued now stays in the buffer.
    EXPECT_EQ(Send(1, block), ERR_OK);
    EXPECT_TRUE(m_pty1.Read(1, 50).empty());
    Stop();
}

} // namespace
} // namespace rts::test
