// The live stream's packet path: CMediaStream::Update for packets that come
// in order over a device link, with the window at its largest (500), as the
// hub calls it once per media packet. The hub side is a stub that keeps
// nothing, so the figure is the stream's own cost: bookkeeping, the skip
// rule, the pooled map's insert and erase, and the ordered hand-on. The
// allocations counter counts heap allocations per packet (expected 0).

#include "foundation/RefCounted.h"
#include "live/MediaStream.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{
std::atomic<uint64_t> g_ullAllocations{0};
}

void* operator new(size_t uiSize)
{
    g_ullAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(uiSize ? uiSize : 1))
        return p;
    throw std::bad_alloc();
}
// The counting operator new above takes its blocks from malloc, so free is
// the matching release; the compiler cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace
{
class CStubHub : public IMediaStreamHub
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    void DistributeStreamReceivedDeviceMedia(CMediaStream*, const SMediaPacketInfo& info,
                                             const std::vector<SMediaStreamTarget>&) override
    {
        m_uiLastDelivered = info.m_uiSequence;
    }
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields*) override { return true; }
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo&) override { ++m_uiFreed; }
    void AddTrafficCounts(int32_t, int32_t, int32_t, int32_t) override {}
    int32_t EstimatePacketRate(const SMediaStreamKey&) override { return 1000; }
    bool GetCodec(const SMediaStreamKey&, int32_t* piCodec, int32_t* piSecondCodec) override
    {
        *piCodec = m_iCodec;
        *piSecondCodec = m_iCodec;
        return true;
    }
    SBinaryPacketFields* AllocateBinaryPacket(int32_t) override { return nullptr; }
    IScheduler* GetSendingScheduler() override { return nullptr; }

    uint32_t m_uiLastDelivered = 0;
    uint64_t m_uiFreed = 0;
    int32_t m_iCodec = 0;
};

// 1,000-byte video packets; one in three opens a frame (H.264 slice).
void RunInOrder(benchmark::State& state, int32_t iCodec)
{
    CStubHub hub;
    hub.m_iCodec = iCodec;
    auto* pStream = new AutoDeleteThreadObjectImpl<CMediaStream>();
    pStream->AddRef();
    pStream->SetProtocolManagement(&hub);
    pStream->SetStreamKey(SMediaStreamKey{1234, 1, 0});
    pStream->RefreshCodecs();
    pStream->UpdatePacketsMap();
    bool bWasEmpty = false;
    pStream->AddTarget({MEDIA_TARGET_LOCAL, 1}, &bWasEmpty);
    pStream->AddTarget({MEDIA_TARGET_GUEST, 2}, &bWasEmpty);
    if (pStream->GetCapacity() != MEDIA_STREAM_MAX_CAPACITY)
    {
        state.SkipWithError("the window is not 500");
        return;
    }
    auto* pLink = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pLink->AddRef();
    pLink->m_iProtocol = CONNECTION_PROTOCOL_TCP;

    // More packets than the window, so each is reused only after it left.
    constexpr size_t RING = 1024;
    std::string strPayload(1000, '\x5A');
    strPayload.replace(0, 5, std::string("\x00\x00\x00\x01\x41", 5));
    std::vector<std::unique_ptr<SBinaryPacketFields>> ring;
    std::vector<SMediaPacketInfo> infos(RING);
    for (size_t i = 0; i < RING; ++i)
    {
        SMediaPacketInfo info;
        info.m_iDeviceID = 1234;
        info.m_iChannelType = 1;
        info.m_uiFlags = i % 3 == 0 ? MEDIA_FLAG_FIRST_FRAGMENT : 0;
        info.m_pPayload = reinterpret_cast<const uint8_t*>(strPayload.data());
        info.m_iPayloadLength = static_cast<int32_t>(strPayload.size());
        ring.push_back(std::make_unique<SBinaryPacketFields>());
        ring.back()->SetFromMediaPacketInfo(info);
        ring.back()->GetMediaPacketInfo(infos[i]);
    }
    uint32_t uiIndex = 0;
    uint64_t ullTime = 1000000;
    // Fill the window first: the measured packets each push one out.
    auto feed = [&] {
        const size_t uiSlot = uiIndex % RING;
        SBinaryPacketFields* pPacket = ring[uiSlot].get();
        SMediaPacketInfo& info = infos[uiSlot];
        pPacket->m_uiSequence = info.m_uiSequence = uiIndex;
        pPacket->m_ullTime = info.m_ullTime = ullTime;
        benchmark::DoNotOptimize(pStream->Update(info, pPacket, pLink));
        ++uiIndex;
        ullTime += 1000;
    };
    for (int i = 0; i < 600; ++i)
        feed();
    const uint64_t ullAllocationsBefore = g_ullAllocations.load();
    for (auto _ : state)
        feed();
    const uint64_t ullAllocations = g_ullAllocations.load() - ullAllocationsBefore;
    state.SetItemsProcessed(state.iterations());
    state.counters["allocations/packet"] =
        benchmark::Counter(static_cast<double>(ullAllocations) / static_cast<double>(state.iterations()));
    if (hub.m_uiLastDelivered != uiIndex - 1 || pStream->GetKeptPacketsCount() > MEDIA_STREAM_MAX_CAPACITY)
        state.SkipWithError("packets were not handed on in order");
    pStream->ReleaseResources();
    pStream->Release();
    pLink->Release();
}

void BM_MediaStreamUpdateInOrder(benchmark::State& state)
{
    RunInOrder(state, 0);
}
BENCHMARK(BM_MediaStreamUpdateInOrder);

// The same with the live encoder following H.264 (every first fragment is
// scanned for parameter sets).
void BM_MediaStreamUpdateInOrderH264(benchmark::State& state)
{
    RunInOrder(state, 7);
}
BENCHMARK(BM_MediaStreamUpdateInOrderH264);
} // namespace
