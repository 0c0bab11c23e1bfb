// Binary packets: the parse of a 1,033-byte video packet (33 bytes of header
// and fields, 1,000 of payload) beside a plain bounds-checked field reader
// written here, which reads the same fields into the same record and checks
// the same lengths (for the media layout only); and taking and returning pool
// packets, alone and from many threads.

#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/BinaryPacketsPool.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
std::vector<uint8_t> VideoPacket()
{
    std::vector<uint8_t> payload(1000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    SBinaryPacketFields record;
    SMediaPacketInfo info;
    info.m_iChannelType = 1;
    info.m_iDeviceID = 1234;
    info.m_iChannelIndex = 1;
    info.m_uiSequence = 99;
    info.m_uiFlags = 0x0B;
    info.m_ullTime = 123456789;
    info.m_pPayload = payload.data();
    info.m_iPayloadLength = 1000;
    if (!record.SetFromMediaPacketInfo(info))
        return {};
    return std::vector<uint8_t>(record.m_pPacketBuffer, record.m_pPacketBuffer + record.m_iPacketLength);
}

void BM_ParseVideoPacket(benchmark::State& state)
{
    const std::vector<uint8_t> packet = VideoPacket();
    if (packet.size() != 1033)
    {
        state.SkipWithError("the video packet is not 1,033 bytes");
        return;
    }
    SBinaryPacketFields record;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(packet.data());
        const int iResult = record.ParsePacket(packet.data(), static_cast<int>(packet.size()));
        benchmark::DoNotOptimize(iResult);
        benchmark::DoNotOptimize(record.m_uiSequence);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseVideoPacket);

// The baseline: a cursor that checks every field against what is left.
class CCheckedReader
{
public:
    CCheckedReader(const uint8_t* p, size_t uiLength) : m_p(p), m_uiLeft(uiLength) {}
    bool Bytes(const void* pExpected, size_t uiCount)
    {
        if (m_uiLeft < uiCount || std::memcmp(m_p, pExpected, uiCount) != 0)
            return false;
        Skip(uiCount);
        return true;
    }
    template <typename T>
    bool Read(T& value)
    {
        if (m_uiLeft < sizeof(T))
            return false;
        std::memcpy(&value, m_p, sizeof(T));
        Skip(sizeof(T));
        return true;
    }
    size_t Left() const { return m_uiLeft; }
    const uint8_t* Position() const { return m_p; }

private:
    void Skip(size_t uiCount)
    {
        m_p += uiCount;
        m_uiLeft -= uiCount;
    }
    const uint8_t* m_p;
    size_t m_uiLeft;
};

// Reads any packet whose type has the media layout into the same record
// fields ParsePacket fills, with every length checked by the cursor.
bool ReadMediaPacket(const uint8_t* p, size_t uiLength, SBinaryPacketFields& record)
{
    CCheckedReader reader(p, uiLength);
    uint8_t byType = 0;
    uint32_t uiDeclared = 0;
    record.m_bComplete = false;
    if (!reader.Bytes("KZT", 3) || !reader.Read(byType) || !reader.Read(record.m_byVersion) ||
        record.m_byVersion != 2)
        return false;
    record.m_bptPacketType = byType;
    switch (byType)
    {
    case 1: case 2: case 21: case 39: case 42: case 50: case 52: case 63: case 64: case 68:
        if (!reader.Read(record.m_iDeviceID) || !reader.Read(record.m_iChannelIndex) ||
            !reader.Read(record.m_uiSequence) || !reader.Read(record.m_uiFlags) || !reader.Read(uiDeclared) ||
            !reader.Read(record.m_ullTime))
            return false;
        break;
    default:
        return false;
    }
    record.m_pPayloadPtr = const_cast<uint8_t*>(reader.Position());
    record.m_iPayloadLength = static_cast<int32_t>(reader.Left());
    record.m_bComplete = reader.Left() == uiDeclared;
    return record.m_bComplete;
}

void BM_CheckedFieldReaderVideoPacket(benchmark::State& state)
{
    const std::vector<uint8_t> packet = VideoPacket();
    SBinaryPacketFields record;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(packet.data());
        const bool bOk = ReadMediaPacket(packet.data(), packet.size(), record);
        benchmark::DoNotOptimize(bOk);
        benchmark::DoNotOptimize(record.m_uiSequence);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckedFieldReaderVideoPacket);

CBinaryPacketsPool& SharedPool()
{
    static CBinaryPacketsPool pool(DEFAULT_BINARY_PACKETS_POOL_SIZE);
    return pool;
}

// One take and one return per item.
void BM_PoolTakeAndReturn(benchmark::State& state)
{
    CBinaryPacketsPool& pool = SharedPool();
    for (auto _ : state)
    {
        SBinaryPacketFields* pPacket = pool.GetAvailable();
        benchmark::DoNotOptimize(pPacket);
        if (pPacket)
            pool.ReturnPacket(pPacket);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolTakeAndReturn);
BENCHMARK(BM_PoolTakeAndReturn)->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();
} // namespace
