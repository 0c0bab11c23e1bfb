// Packet stream bulk transfer over loopback UDP, one link, window 512,
// frame size 1100, compared in the same run with a windowed sender and
// receiver over plain UDP sockets written here (same sizes, one
// acknowledgement per datagram, same window). Counters: payload bytes per
// second ("bytes_per_second"); the stream runs lossless and with 5% of the
// datagrams dropped at both receivers (Data one way, acknowledgements the
// other).
//
// The timing starts once a first transfer has given the link round-trip
// samples: until then the resend timer counts with the initial half-second
// guess and a lost packet waits a second for its resend. That first
// transfer's time is reported apart ("first_transfer_ms").

#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/StreamPacketGlue.h"
#include "net/BiPacketStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{
// Two packet streams in one process talk over a pair of loopback sockets, and a plain windowed
// sender and receiver then do the same job as the yardstick. StreamTransfer builds the shared
// pool, scheduler and hub, gives each side a socket, sender, stream and receive thread, connects
// side 0 to side 1 and pushes bytes one way. The receive threads turn datagrams into pool packets,
// hand them to Dispatch and count what the stream delivers. That atomic count is what the
// measuring thread waits on. Threads must be joined before streams, senders and sockets are
// released.
constexpr int WINDOW = 512;
constexpr int FRAME = 1100;
constexpr size_t TRANSFER_BYTES = 32u << 20;
constexpr size_t FIRST_TRANSFER_BYTES = 1u << 20;

// Binds to port 0, so the kernel picks a free port, and getsockname then reads that port back into
// the address handed to the caller. The peer sends to exactly this address.
int BoundSocket(sockaddr_in* pAddress)
{
    const int iSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &length);
    // Asks for 4 MiB each way, so a full window of 512 datagrams of about 1,100 bytes, some
    // 563,000 bytes of payload, fits in the request. The kernel may grant less.
    const int iBuffer = 4 << 20;
    setsockopt(iSocket, SOL_SOCKET, SO_RCVBUF, &iBuffer, sizeof(iBuffer));
    setsockopt(iSocket, SOL_SOCKET, SO_SNDBUF, &iBuffer, sizeof(iBuffer));
    // Receives give up after 20 ms. The receive threads depend on this: it is how they get back to
    // their stop flag when no traffic comes, and without it the joins would hang.
    timeval timeout{0, 20000};
    setsockopt(iSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    *pAddress = address;
    return iSocket;
}

class CSocketSender : public IPacketsSender
{
public:
    CSocketSender(int iSocket, const sockaddr_in& to) : m_iSocket(iSocket), m_To(to) {}
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    // All or nothing: a datagram sent in full returns iLength, anything else returns 0. The
    // completion handler is called before Send returns, with 0 for success or 105 for failure.
    int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) override
    {
        const ssize_t iSent =
            sendto(m_iSocket, pData, static_cast<size_t>(iLength), 0, reinterpret_cast<const sockaddr*>(&m_To),
                   sizeof(m_To));
        if (pCompletion)
            pCompletion->HandleData(pData, iLength, iSent == iLength ? 0 : 105);
        return iSent == iLength ? iLength : 0;
    }
    const char* GetDestinationAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 0; }
    bool IsReady() override { return true; }

private:
    int m_iSocket;
    sockaddr_in m_To;
};

// Routes one parsed packet to the stream and settles who gives it back to the pool. Types not
// listed, and packets whose fields can't be filled, go straight back.
void Dispatch(CBiPacketStream* pStream, SBinaryPacketFields* pPacket, bool* pbReadable)
{
    SStreamPacketFields fields;
    // HandleDataPacket receives the address of this flag. If it comes back false the packet is not
    // returned here, because the stream still holds it; the other handlers never see the flag, so
    // their packets are returned at once.
    bool bReturn = true;
    if (FillStreamPacketFields(pPacket, fields))
    {
        bool bA = false, bC = false;
        switch (fields.m_uiType)
        {
        case STREAM_PACKET_DATA: pStream->HandleDataPacket(fields, &bReturn, &bA, pbReadable); break;
        case STREAM_PACKET_ACK: pStream->HandleAckPacket(fields, &bA, &bC, &bC); break;
        case STREAM_PACKET_MULTI_ACK: pStream->HandleMultiAckPacket(fields, &bA, &bC, &bC); break;
        case STREAM_PACKET_CLIENT_START: pStream->HandleClientStartPacket(fields); break;
        case STREAM_PACKET_SERVER_START: pStream->HandleServerStartPacket(fields); break;
        case STREAM_PACKET_FEATURES: pStream->HandleFeaturesPacket(fields); break;
        default: break;
        }
    }
    if (bReturn)
        pPacket->Return();
}

// One side: its socket, stream and receive thread.
struct SSide
{
    int m_iSocket = -1;
    sockaddr_in m_Address{};
    CBiPacketStream* m_pStream = nullptr;
    CSocketSender* m_pSender = nullptr;
    std::thread m_Thread;
    // Written by this side's receive thread and read by the measuring thread, hence atomic. It
    // counts bytes the stream handed out in Receive, not raw datagrams.
    std::atomic<uint64_t> m_ullReceived{0};
};

void StreamTransfer(benchmark::State& state, double dLoss)
{
    CBinaryPacketsPool pool(8192);
    // The limit is 2,048, a quarter of the 8,192 packets in the pool that both sides share. It is
    // set through a static call, not on one stream.
    CBiPacketStream::SetOutOfOrderLimit(8192 / 4);
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    auto* pHub = new AutoDeleteThreadObjectImpl<CStreamPacketHub>(&pool, pScheduler);
    pHub->AddRef();
    std::atomic<bool> bStop{false};
    CWaitableEvent wake;
    // The scheduler has no thread of its own here, so this loop drives it until bStop is set.
    // Shutdown also sets the wake event so the last wait ends early.
    std::thread scheduling([&] {
        while (!bStop.load())
            pScheduler->Wait(&wake, 10);
    });
    SSide sides[2];
    // Both sockets are bound before either sender is built, because each sender needs the other
    // side's port, which is known only after its bind.
    for (SSide& side : sides)
        side.m_iSocket = BoundSocket(&side.m_Address);
    for (int i = 0; i < 2; ++i)
    {
        SSide& side = sides[i];
        side.m_pSender = new AutoDeleteThreadObjectImpl<CSocketSender>(side.m_iSocket, sides[1 - i].m_Address);
        side.m_pSender->AddRef();
        side.m_pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
        side.m_pStream->AddRef();
        side.m_pStream->SetHub(pHub);
        side.m_pStream->SetTransport(side.m_pSender);
        side.m_pStream->AllocatePacketMaps(WINDOW);
        // The index is captured by value since the loop variable changes while the thread runs.
        // Everything else is captured by reference and stays alive because the threads are joined
        // before the function returns.
        side.m_Thread = std::thread([&, i] {
            SSide& me = sides[i];
            // Seeds 77 and 78 give each side its own drop pattern, repeatable for the same
            // sequence of datagrams.
            std::mt19937 rng(77 + i);
            std::uniform_real_distribution<double> unit(0, 1);
            std::vector<uint8_t> buffer(2048);
            std::vector<uint8_t> sink(1 << 16);
            while (!bStop.load())
            {
                const ssize_t iLength = recv(me.m_iSocket, buffer.data(), buffer.size(), 0);
                // A timeout gives -1 and skips the draw, so random numbers are used up by real
                // datagrams alone. The draw lies in [0, 1): with a loss of 0.0 nothing is dropped,
                // with 0.05 about one in twenty.
                if (iLength <= 0 || unit(rng) < dLoss)
                    continue;
                SBinaryPacketFields* pPacket = pool.GetAvailable();
                // An empty pool means the datagram is discarded, which to the stream looks like
                // ordinary network loss.
                if (!pPacket)
                    continue;
                pPacket->m_uiPoolStatus.store(bpsLock);
                pPacket->ResetState();
                // The bytes move into the packet's own storage because the parsed packet may be
                // kept by the stream, while the next recv overwrites the shared buffer.
                uint8_t* pOwn = pPacket->m_OwnBuffer.Reserve(static_cast<uint64_t>(iLength));
                memcpy(pOwn, buffer.data(), static_cast<size_t>(iLength));
                if (pPacket->ParsePacket(pOwn, static_cast<int>(iLength)) != bppComplete)
                {
                    pPacket->Return();
                    continue;
                }
                bool bReadable = false;
                Dispatch(me.m_pStream, pPacket, &bReadable);
                int iRead;
                // Drains the stream completely after each packet, since one packet that fills a
                // gap can release many that arrived earlier. The contents are thrown away.
                while ((iRead = me.m_pStream->Receive(sink.data(), static_cast<int>(sink.size()))) > 0)
                    me.m_ullReceived.fetch_add(static_cast<uint64_t>(iRead));
            }
        });
    }
    sides[0].m_pStream->Connect("", false, 0, nullptr);
    while (sides[0].m_pStream->GetConnectionStatus() != CONNECTION_STATUS_CONNECTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sides[1].m_pStream->SetConfirmed();
    std::vector<uint8_t> data(64 * 1024, 0x5A);
    // Writes the bytes as the window takes them and waits until all arrived.
    auto transfer = [&](size_t uiBytes) {
        // The target is relative to the count so far, so transfers can follow one another; each
        // one ends only when its own bytes have arrived.
        const uint64_t ullTarget = sides[1].m_ullReceived.load() + uiBytes;
        size_t uiWritten = 0;
        while (uiWritten < uiBytes)
        {
            const int iRoom = sides[0].m_pStream->GetAvailableWriteQueueLength();
            // The chunk is the smallest of 65,536, the bytes left and the room in the queue: with
            // 10,000 left and room for 50,000 it is 10,000. Negative room is raised to 0 first, as
            // the cast would make it a huge size.
            const int iChunk = static_cast<int>(std::min<size_t>({data.size(), uiBytes - uiWritten,
                                                                  static_cast<size_t>(std::max(iRoom, 0))}));
            // No room or a refused Send leaves uiWritten unchanged, so the same bytes are tried
            // again after 50 microseconds.
            if (iChunk <= 0 || sides[0].m_pStream->Send(data.data(), iChunk, nullptr) == 0)
            {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            uiWritten += static_cast<size_t>(iChunk);
        }
        while (sides[1].m_ullReceived.load() < ullTarget)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    const auto firstFrom = std::chrono::steady_clock::now();
    transfer(FIRST_TRANSFER_BYTES);
    state.counters["first_transfer_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - firstFrom).count();
    uint64_t ullTotal = 0;
    for (auto _ : state)
    {
        transfer(TRANSFER_BYTES);
        ullTotal += TRANSFER_BYTES;
    }
    state.SetBytesProcessed(static_cast<int64_t>(ullTotal));
    // Disconnect comes while the receive threads still run. Then the threads stop and are joined,
    // the scheduler's work is aborted, and only after that are the streams, senders and sockets
    // let go.
    sides[0].m_pStream->Disconnect();
    sides[1].m_pStream->Disconnect();
    bStop = true;
    wake.Set();
    for (SSide& side : sides)
        side.m_Thread.join();
    scheduling.join();
    pScheduler->AbortAll();
    for (SSide& side : sides)
    {
        side.m_pStream->Release();
        side.m_pSender->Release();
        close(side.m_iSocket);
    }
    pHub->Release();
    pScheduler->Release();
}

void BM_PacketStreamBulk(benchmark::State& state)
{
    StreamTransfer(state, 0.0);
}
BENCHMARK(BM_PacketStreamBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PacketStreamBulkLoss5(benchmark::State& state)
{
    StreamTransfer(state, 0.05);
}
BENCHMARK(BM_PacketStreamBulkLoss5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same transfer with plain sockets: numbered 1100-byte datagrams, one
// 4-byte acknowledgement each, at most 512 unacknowledged.
void BM_PlainUdpWindowed(benchmark::State& state)
{
    sockaddr_in senderAddress{}, receiverAddress{};
    const int iSender = BoundSocket(&senderAddress);
    const int iReceiver = BoundSocket(&receiverAddress);
    std::atomic<bool> bStop{false};
    std::atomic<uint64_t> ullReceived{0};
    std::thread receiving([&] {
        std::vector<uint8_t> buffer(2048);
        while (!bStop.load())
        {
            const ssize_t iLength = recv(iReceiver, buffer.data(), buffer.size(), 0);
            if (iLength < 4)
                continue;
            // The 4-byte serial is taken off, so both benchmarks count payload alone.
            ullReceived.fetch_add(static_cast<uint64_t>(iLength - 4));
            sendto(iReceiver, buffer.data(), 4, 0, reinterpret_cast<sockaddr*>(&senderAddress), sizeof(senderAddress));
        }
    });
    std::vector<uint8_t> datagram(FRAME + 4, 0x5A);
    uint64_t ullTotal = 0;
    for (auto _ : state)
    {
        const uint64_t ullTarget = ullReceived.load() + TRANSFER_BYTES;
        uint64_t ullSent = 0, ullAcked = 0;
        uint32_t uiSerial = 0;
        // FRAME does not divide 32 MiB: 30,504 datagrams carry 33,554,400 bytes, 32 short of the
        // target, so a 30,505th is sent and the wait below needs every one of them.
        while (ullSent < TRANSFER_BYTES)
        {
            // Acknowledgements are counted, not matched by serial. After 512 sends the window is
            // full; one acknowledgement brings the difference to 511 and lets one more datagram
            // out.
            while ((uiSerial - static_cast<uint32_t>(ullAcked)) < WINDOW &&
                   ullSent < TRANSFER_BYTES)
            {
                memcpy(datagram.data(), &uiSerial, 4);
                sendto(iSender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&receiverAddress),
                       sizeof(receiverAddress));
                ++uiSerial;
                ullSent += FRAME;
            }
            uint8_t abyAck[16];
            if (recv(iSender, abyAck, sizeof(abyAck), 0) >= 4)
                ++ullAcked;
        }
        while (ullReceived.load() < ullTarget)
        {
            uint8_t abyAck[16];
            // Acknowledgements that are still arriving are taken without blocking, so fewer are
            // left over to count towards the next iteration's window.
            recv(iSender, abyAck, sizeof(abyAck), MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ullTotal += TRANSFER_BYTES;
    }
    state.SetBytesProcessed(static_cast<int64_t>(ullTotal));
    bStop = true;
    receiving.join();
    close(iSender);
    close(iReceiver);
}
BENCHMARK(BM_PlainUdpWindowed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
} // namespace
