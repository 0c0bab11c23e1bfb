// The frame reader of a binary link over an in-memory connection: batches of
// 1 KB and 200-byte frames, each carrying a video packet that is parsed and
// handed to the hub, beside a memcpy of the same bytes.

#include "foundation/RefCounted.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/ConnectionContextHub.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Each batch holds this many identical frames, and one timed iteration replays the whole batch.
// The link's Conversation pulls the bytes through Receive, takes packets from the hub's pool and
// hands each parsed one to ProcessContextPacket, which only counts it. The count is checked
// against iterations times this constant after the loop, so the constant has to match what
// MakeBatch builds.
constexpr int FRAMES_PER_BATCH = 512;

// Hands out one batch of bytes per Refill.
class CBatchConnection : public IInternetConnection
{
public:
    // Only the read position goes back; the batch itself is reused, so no rebuilding falls into
    // the timed loop. Without a call before each Conversation the reader would find the input used
    // up.
    void Refill() { m_uiPosition = 0; }

    void Disconnect() override {}
    int GetCurrentWriteQueueLength() override { return 0; }
    // Reports everything as sent and drops it, so whatever the link writes never backs up.
    int Send(const void*, int iSize, IDataTransportHandler*) override { return iSize; }
    int Receive(void* pBuffer, int iSize) override
    {
        // A read may end in the middle of a frame: the caller gets what it asked for or the rest,
        // whichever is less. With 1,024-byte frames a batch is 524,288 bytes, so reads of 65,536
        // would drain it in eight calls, and the next returns 0. iSize must not be negative, as
        // the cast would turn it into a huge count.
        const size_t uiCount = std::min(static_cast<size_t>(iSize), m_Batch.size() - m_uiPosition);
        memcpy(pBuffer, m_Batch.data() + m_uiPosition, uiCount);
        m_uiPosition += uiCount;
        return static_cast<int>(uiCount);
    }
    int GetConnectionStatus() override { return CONNECTION_STATUS_CONNECTED; }
    int Reconnect() override { return RECONNECT_NOT_POSSIBLE; }
    int GetReadQueueState() override
    {
        // A drained batch reads as open with nothing waiting, not as closed, so the same link can
        // go on after the next Refill.
        return m_uiPosition < m_Batch.size() ? READ_QUEUE_INPUT_SIGNALLED : READ_QUEUE_OPEN;
    }
    int GetAvailableReadQueueLength() override { return static_cast<int>(m_Batch.size() - m_uiPosition); }
    int GetAvailableWriteQueueLength() override { return 1 << 20; }
    int GetMaxWriteQueueLength() override { return 1 << 20; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 1; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
    bool IsInactiveLongerThan(int64_t) override { return false; }

    std::vector<uint8_t> m_Batch;
    size_t m_uiPosition = 0;
};

class CCountingHub : public IConnectionContextHub
{
public:
    // The counts are constants because the hub lives on the benchmark's stack: no Release can
    // destroy it, and it has to outlive the context that points to it.
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    bool IsStopping() override { return false; }
    void GetConnectionSwitches(bool* pbPlain, bool* pbSecure) override
    {
        *pbPlain = true;
        *pbSecure = false;
    }
    bool GetTLSOption() const override { return false; }
    IScheduler* ChooseSendingScheduler() override { return nullptr; }
    SBinaryPacketFields* AllocateBinaryPacket(int32_t iType) override
    {
        // An exhausted pool shows as null, which is passed on to the caller as it is.
        SBinaryPacketFields* pPacket = m_Pool.GetAvailable();
        if (pPacket)
        {
            // The reset comes first, so that the status and type set below are what the caller
            // receives.
            pPacket->ResetState();
            pPacket->m_uiPoolStatus.store(bpsLock);
            pPacket->m_bptPacketType = static_cast<uint32_t>(iType);
        }
        return pPacket;
    }
    bool ProcessContextPacket(CMessagingConnectionContext*, SBinaryPacketFields* pPacket, bool*) override
    {
        // Reading a parsed field ties the work to the packet's content. The release flag is left
        // as the caller set it, since nothing here keeps the packet.
        m_ullSequences += pPacket->m_uiSequence;
        ++m_iPackets;
        return true;
    }
    bool HandleMessageElement(EMessageElementKind, CMessagingConnectionContext*, SReceivedMessageRecord&) override
    {
        return true;
    }
    bool HandleContextTermination(CMessagingConnectionContext*) override { return true; }
    bool CreateMaintenanceMessageString(int32_t, CMessagingConnectionContext*, std::string&) override { return false; }
    bool BuildDeviceConnectionMessages(int32_t, CMessagingConnectionContext*, std::vector<std::string>&) override
    {
        return false;
    }
    bool BuildStartMessage(CMessagingConnectionContext*, std::string&) override { return false; }
    bool BuildClientMessages(CMessagingConnectionContext*, std::vector<std::string>&) override { return false; }
    bool EnqueuePushDataMessage(CMessagingConnectionContext*, const void*, int) override { return false; }

    CBinaryPacketsPool m_Pool{16};
    uint64_t m_ullSequences = 0;
    int64_t m_iPackets = 0;
};

// Frames of the given size, each a video packet filling the body.
std::vector<uint8_t> MakeBatch(int iFrameSize)
{
    // The frame size counts everything: 8 bytes of frame header, 33 the packet adds, and the
    // payload. 1,024 leaves 983 payload bytes and 200 leaves 159. Sizes below 41 would wrap around
    // in the cast.
    std::vector<uint8_t> payload(static_cast<size_t>(iFrameSize - 8 - 33), 0x5A);
    SBinaryPacketFields record;
    SMediaPacketInfo info;
    info.m_iChannelType = 1;
    info.m_iDeviceID = 1234;
    info.m_iChannelIndex = 1;
    info.m_uiSequence = 7;
    info.m_uiFlags = 0x03;
    info.m_pPayload = payload.data();
    info.m_iPayloadLength = static_cast<int32_t>(payload.size());
    std::vector<uint8_t> batch;
    // Checks the 33 bytes assumed above against the packet really built. A mismatch gives an empty
    // batch, which BM_FrameReader takes as failure.
    if (!record.SetFromMediaPacketInfo(info) || record.m_iPacketLength != iFrameSize - 8)
        return batch;
    for (int i = 0; i < FRAMES_PER_BATCH; ++i)
    {
        // The body length follows the four fixed bytes, low byte first: 1,016 is 0x03F8 and goes
        // out as F8 03 00 00. Only 16 bits are filled in, so a body may not exceed 65,535 bytes.
        const uint8_t abyHeader[8] = {0x01, 0x2A, 0x53, 0xE8, static_cast<uint8_t>(record.m_iPacketLength),
                                      static_cast<uint8_t>(record.m_iPacketLength >> 8), 0, 0};
        batch.insert(batch.end(), abyHeader, abyHeader + 8);
        batch.insert(batch.end(), record.m_pPacketBuffer, record.m_pPacketBuffer + record.m_iPacketLength);
    }
    return batch;
}

void BM_FrameReader(benchmark::State& state)
{
    CCountingHub hub;
    auto* pConnection = new AutoDeleteSimpleObjectImpl<CBatchConnection>();
    // The benchmark's own reference keeps the connection usable for Refill and for the batch size
    // read after the loop.
    pConnection->AddRef();
    pConnection->m_Batch = MakeBatch(static_cast<int>(state.range(0)));
    if (pConnection->m_Batch.empty())
    {
        state.SkipWithError("the frame could not be built");
        pConnection->Release();
        return;
    }
    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    pContext->StartTCPConnectionProtocol(&hub, pConnection, true, "", "127.0.0.1", 1, false, nullptr, nullptr, 0,
                                         false);
    for (auto _ : state)
    {
        pConnection->Refill();
        // Conversation runs under the link's step lock, so taking the lock once per batch is part
        // of the measured time.
        CMutualExclusionLock lock(pContext->m_mxStep);
        benchmark::DoNotOptimize(pContext->Conversation());
    }
    // One Conversation call has to consume the whole batch, because the next Refill rewinds over
    // anything left. After 100 iterations the hub must have seen 51,200 packets; otherwise the
    // rates below would count frames nobody handled.
    if (hub.m_iPackets != static_cast<int64_t>(state.iterations()) * FRAMES_PER_BATCH)
        state.SkipWithError("frames were lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pConnection->m_Batch.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * FRAMES_PER_BATCH);
    // The context is shut down and released while the connection and the hub it was started with
    // still exist.
    pContext->Disconnect();
    pContext->Release();
    pConnection->Release();
}
// Whole frame sizes, header included: the bodies are 1,016 and 192 bytes.
BENCHMARK(BM_FrameReader)->Arg(1024)->Arg(200);

// The same bytes copied once, as the floor of any reader.
void BM_FrameBytesMemcpy(benchmark::State& state)
{
    const std::vector<uint8_t> batch = MakeBatch(static_cast<int>(state.range(0)));
    // Allocated before the loop, so that only the copy is timed.
    std::vector<uint8_t> target(batch.size());
    for (auto _ : state)
    {
        memcpy(target.data(), batch.data(), batch.size());
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as observed; otherwise it could drop the
        // memcpy as having no effect.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * FRAMES_PER_BATCH);
}
// The same sizes as for BM_FrameReader, so each reader result has its counterpart.
BENCHMARK(BM_FrameBytesMemcpy)->Arg(1024)->Arg(200);
} // namespace
