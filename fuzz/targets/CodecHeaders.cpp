// Media payloads of one stream handed to a stream's codec header state, as
// the live stream hands them. Input: one byte choosing the codec (AAC, H.264
// or HEVC by its value modulo 3), then packets, each a flags byte (bit 0
// first fragment, bit 7: the ready flag is cleared first, as when the last
// viewer leaves), a 16-bit little-endian length and that many payload bytes.
// Beyond "no crash": a ready state's record has the layout and length its
// codec gives, holds the kept parameter sets, and the kept sets are within
// the sizes the records can carry.

#include "fuzz/FuzzSupport.h"
#include "live/codec/StreamCodecState.h"
#include "messaging/context/BinaryPacketFields.h"
#include "records/CompressionAlgorithms.h"

#include <cstring>
#include <vector>

namespace
{
uint32_t Length16(const uint8_t* p)
{
    return (uint32_t(p[0]) << 8) | p[1];
}

bool HoldsUnit(const uint8_t* pRecord, const CMemBlockPtr& unit)
{
    return std::memcmp(pRecord, unit.GetData(), static_cast<size_t>(unit.GetSize())) == 0;
}

void CheckRecord(const SStreamCodecState& state)
{
    const uint8_t* pRecord = nullptr;
    int32_t iLength = 0;
    if (!state.GetConfiguration(&pRecord, &iLength))
        return;
    FUZZ_CHECK(iLength > 0 && pRecord != nullptr);
    CMemBlockPtr copy;
    FUZZ_CHECK(state.CopyConfiguration(copy) == iLength);
    FUZZ_CHECK(std::memcmp(copy.GetData(), pRecord, static_cast<size_t>(iLength)) == 0);
    if (state.m_iCodec == caAAC)
    {
        FUZZ_CHECK(iLength == 2);
        FUZZ_CHECK(((pRecord[0] & 7) << 1 | pRecord[1] >> 7) < 13);
        return;
    }
    FUZZ_CHECK(pRecord[0] == 1);
    const uint64_t ullSPS = state.m_SPS.GetSize();
    const uint64_t ullPPS = state.m_PPS.GetSize();
    FUZZ_CHECK(ullSPS > 0 && ullSPS <= uint64_t(MAX_PARAMETER_SET_LENGTH));
    FUZZ_CHECK(ullPPS > 0 && ullPPS <= uint64_t(MAX_PARAMETER_SET_LENGTH));
    if (state.m_iCodec == caH264)
    {
        FUZZ_CHECK(ullSPS >= uint64_t(MIN_AVC_SPS_LENGTH));
        const uint64_t ullBase = 11 + ullSPS + ullPPS;
        FUZZ_CHECK(uint64_t(iLength) == ullBase || uint64_t(iLength) == ullBase + 4);
        FUZZ_CHECK(pRecord[4] == 0xFF && pRecord[5] == 0xE1 && Length16(pRecord + 6) == ullSPS);
        FUZZ_CHECK(std::memcmp(pRecord + 1, state.m_SPS.GetData() + 1, 3) == 0);
        FUZZ_CHECK(HoldsUnit(pRecord + 8, state.m_SPS));
        FUZZ_CHECK(pRecord[8 + ullSPS] == 1 && Length16(pRecord + 9 + ullSPS) == ullPPS);
        FUZZ_CHECK(HoldsUnit(pRecord + 11 + ullSPS, state.m_PPS));
        return;
    }
    const uint64_t ullVPS = state.m_VPS.GetSize();
    FUZZ_CHECK(ullVPS >= uint64_t(MIN_HEVC_VPS_LENGTH) && ullVPS <= uint64_t(MAX_PARAMETER_SET_LENGTH));
    FUZZ_CHECK(uint64_t(iLength) == 38 + ullVPS + ullSPS + ullPPS);
    FUZZ_CHECK(pRecord[21] == 0xFF || pRecord[21] == 0x0F);
    FUZZ_CHECK(pRecord[22] == 3);
    const uint8_t* p = pRecord + 23;
    const CMemBlockPtr* apUnits[3] = {&state.m_VPS, &state.m_SPS, &state.m_PPS};
    for (int i = 0; i < 3; ++i)
    {
        FUZZ_CHECK(p[0] == 0xA0 + i && p[1] == 0 && p[2] == 1 && Length16(p + 3) == apUnits[i]->GetSize());
        FUZZ_CHECK(HoldsUnit(p + 5, *apUnits[i]));
        p += 5 + apUnits[i]->GetSize();
    }
    FUZZ_CHECK(p == pRecord + iLength);
}

// A kept unit starts with its header, not a start code, and ends in a
// non-zero byte.
void CheckUnit(const CMemBlockPtr& unit)
{
    if (unit.GetSize() == 0)
        return;
    FUZZ_CHECK(unit.GetData()[unit.GetSize() - 1] != 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 262144)
        return 0;
    CFuzzInput input(pData, uiSize);
    static const int32_t aiCodecs[3] = {caAAC, caH264, caHEVC};
    SStreamCodecState state;
    state.m_iCodec = aiCodecs[input.TakeByte() % 3];
    SBinaryPacketFields packet;
    uint32_t uiIndex = 0;
    while (!input.IsEmpty())
    {
        const uint8_t byFlags = input.TakeByte();
        const uint16_t uiLength = input.TakeUInt16();
        const std::string_view payload = input.TakeBytes(uiLength);
        if (byFlags & 0x80)
        {
            state.ClearReady();
            FUZZ_CHECK(!state.GetConfiguration(nullptr, nullptr));
        }
        SMediaPacketInfo info;
        info.m_iDeviceID = 1001;
        info.m_iChannelType = 1;
        info.m_uiSequence = uiIndex++;
        info.m_uiFlags = byFlags & 0x0F;
        info.m_pPayload = reinterpret_cast<const uint8_t*>(payload.data());
        info.m_iPayloadLength = static_cast<int32_t>(payload.size());
        packet.m_uiFlags = info.m_uiFlags;
        const bool bBuilt = state.ExtractHeader(info, &packet, nullptr);
        FUZZ_CHECK(!bBuilt || state.m_bReady);
        if (state.m_iCodec != caAAC && !(info.m_uiFlags & MEDIA_FLAG_FIRST_FRAGMENT))
            FUZZ_CHECK(!bBuilt && packet.m_uiFlags == info.m_uiFlags);
        CheckUnit(state.m_VPS);
        CheckUnit(state.m_SPS);
        CheckUnit(state.m_PPS);
        CheckRecord(state);
    }
    return 0;
}
