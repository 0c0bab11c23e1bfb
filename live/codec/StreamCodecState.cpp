#include "live/codec/StreamCodecState.h"

#include "live/codec/CodecBits.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"
#include "records/CompressionAlgorithms.h"

#include <cstring>

namespace
{
// Moves to the next NAL unit of an Annex B payload. Units are separated by
// start codes 00 00 01 (a 4-byte code is a zero byte before one); a unit
// never ends in a zero byte, so the zeros before a start code belong to it.
// Empty units are skipped.
class CAnnexBUnits
{
public:
    CAnnexBUnits(const uint8_t* pData, int32_t iLength) : m_pPosition(pData), m_pEnd(pData + iLength)
    {
        // A payload that opens with a start code: the first unit follows it.
        if (iLength > 4 && pData[0] == 0 && pData[1] == 0 && pData[2] == 0 && pData[3] == 1)
            m_pPosition += 4;
    }

    bool Next(const uint8_t** ppUnit, int32_t* piLength)
    {
        TRACE_FRAME("ABU::N");
        while (m_pPosition < m_pEnd)
        {
            const uint8_t* pStart = m_pPosition;
            const uint8_t* pCode = FindStartCode(pStart);
            const uint8_t* pUnitEnd = pCode;
            m_pPosition = pCode < m_pEnd ? pCode + 3 : m_pEnd;
            while (pUnitEnd > pStart && pUnitEnd[-1] == 0)
                --pUnitEnd;
            if (pUnitEnd > pStart)
            {
                *ppUnit = pStart;
                *piLength = static_cast<int32_t>(pUnitEnd - pStart);
                return true;
            }
        }
        return false;
    }

private:
    // The next 00 00 01 at or after p, or the end.
    const uint8_t* FindStartCode(const uint8_t* p) const
    {
        while (m_pEnd - p >= 3)
        {
            const void* pOne = std::memchr(p + 2, 0x01, static_cast<size_t>(m_pEnd - (p + 2)));
            if (!pOne)
                break;
            const uint8_t* pByte = static_cast<const uint8_t*>(pOne);
            if (pByte[-1] == 0 && pByte[-2] == 0)
                return pByte - 2;
            p = pByte - 1;
        }
        return m_pEnd;
    }

    const uint8_t* m_pPosition;
    const uint8_t* m_pEnd;
};

// Chroma format and bit depths as the decoder configuration records carry them.
struct SSampleFormat
{
    uint32_t uiChromaFormat = 1;
    uint32_t uiLumaDepthMinus8 = 0;
    uint32_t uiChromaDepthMinus8 = 0;
};

// Room for the start of a parameter set: the fields read here come within
// the first few dozen bytes.
constexpr int32_t SPS_PARSE_BYTES = 256;

bool ReadAVCSampleFormat(const CMemBlockPtr& sps, SSampleFormat& format)
{
    TRACE_FRAME("SCS::RASF");
    uint8_t abyRBSP[SPS_PARSE_BYTES];
    const int32_t iLength =
        UnescapeUnit(sps.GetData(), static_cast<int32_t>(sps.GetSize()), abyRBSP, SPS_PARSE_BYTES);
    CBitReader reader(abyRBSP, iLength);
    reader.Skip(8); // NAL header
    const uint32_t uiProfile = reader.Bits(8);
    reader.Skip(16); // constraint flags, level
    if (reader.UE() > 31)
        return false;
    SSampleFormat read;
    if (AVCProfileHasChromaFormat(uiProfile))
    {
        read.uiChromaFormat = reader.UE();
        if (read.uiChromaFormat > 3)
            return false;
        if (read.uiChromaFormat == 3)
            reader.Skip(1); // separate colour planes
        read.uiLumaDepthMinus8 = reader.UE();
        read.uiChromaDepthMinus8 = reader.UE();
        if (read.uiLumaDepthMinus8 > 6 || read.uiChromaDepthMinus8 > 6)
            return false;
    }
    if (reader.Failed())
        return false;
    format = read;
    return true;
}

bool ReadHEVCSampleFormat(const CMemBlockPtr& sps, SSampleFormat& format)
{
    TRACE_FRAME("SCS::RHSF");
    uint8_t abyRBSP[SPS_PARSE_BYTES];
    const int32_t iLength =
        UnescapeUnit(sps.GetData(), static_cast<int32_t>(sps.GetSize()), abyRBSP, SPS_PARSE_BYTES);
    CBitReader reader(abyRBSP, iLength);
    reader.Skip(16); // NAL header
    SkipHEVCSequenceStart(reader);
    if (reader.UE() > 15) // sequence parameter set id
        return false;
    SSampleFormat read;
    read.uiChromaFormat = reader.UE();
    if (read.uiChromaFormat > 3)
        return false;
    if (read.uiChromaFormat == 3)
        reader.Skip(1); // separate colour planes
    reader.UE();        // width
    reader.UE();        // height
    if (reader.Bits(1)) // conformance window
    {
        reader.UE();
        reader.UE();
        reader.UE();
        reader.UE();
    }
    read.uiLumaDepthMinus8 = reader.UE();
    read.uiChromaDepthMinus8 = reader.UE();
    if (reader.Failed() || read.uiLumaDepthMinus8 > 8 || read.uiChromaDepthMinus8 > 8)
        return false;
    format = read;
    return true;
}

bool SameUnit(const CMemBlockPtr& kept, const uint8_t* pUnit, int32_t iLength)
{
    return kept.GetSize() == static_cast<uint64_t>(iLength) &&
           (iLength == 0 || std::memcmp(kept.GetData(), pUnit, static_cast<size_t>(iLength)) == 0);
}

// Replaces the kept unit when it differs; whether it did (a copy that cannot
// be had leaves the kept one and reports no change).
bool KeepUnit(CMemBlockPtr& kept, const uint8_t* pUnit, int32_t iLength)
{
    if (SameUnit(kept, pUnit, iLength))
        return false;
    return kept.Assign(pUnit, static_cast<uint64_t>(iLength));
}

uint8_t* PutLength16(uint8_t* p, uint64_t ullLength)
{
    *p++ = static_cast<uint8_t>(ullLength >> 8);
    *p++ = static_cast<uint8_t>(ullLength);
    return p;
}

uint8_t* PutUnit(uint8_t* p, const CMemBlockPtr& unit)
{
    std::memcpy(p, unit.GetData(), static_cast<size_t>(unit.GetSize()));
    return p + unit.GetSize();
}
} // namespace

bool SStreamCodecState::ExtractHeader(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket, IXMLLogger* pLogger)
{
    TRACE_FRAME("SCS::EH");
    TRACE_WATCH(m_iCodec);
    switch (m_iCodec)
    {
    case caAAC: return ExtractAACHeader(info);
    case caH264: return ExtractH264Header(info, pPacket, pLogger);
    case caHEVC: return ExtractHEVCHeader(info, pPacket, pLogger);
    default: return false;
    }
}

namespace
{
// A unit the records cannot carry: logged once per state.
bool AcceptUnit(SStreamCodecState& state, const SMediaPacketInfo& info, IXMLLogger* pLogger, int32_t iType,
                int32_t iLength, int32_t iMinimum)
{
    TRACE_FRAME("SCS::AU");
    if (iLength >= iMinimum && iLength <= MAX_PARAMETER_SET_LENGTH)
        return true;
    if (!state.m_bRejectionLogged)
    {
        state.m_bRejectionLogged = true;
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Codec parameter set ignored (length)");
            AppendParameterElementInt(message, u"Device ID", info.m_iDeviceID);
            AppendParameterElementInt(message, u"Channel Type", info.m_iChannelType);
            AppendParameterElementInt(message, u"Channel Index", info.m_iChannelIndex);
            AppendParameterElementInt(message, u"NAL Type", iType);
            AppendParameterElementInt(message, u"Length", iLength);
            LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
        }
    }
    return false;
}

// Hands each Annex B unit of a packet's first fragment to visit; false when
// the packet holds no first fragment to look at.
template <typename FVisit>
bool VisitFirstFragmentUnits(const SMediaPacketInfo& info, FVisit visit)
{
    TRACE_FRAME("SCS::VFFU");
    if (!(info.m_uiFlags & MEDIA_FLAG_FIRST_FRAGMENT) || !info.m_pPayload || info.m_iPayloadLength <= 0)
        return false;
    CAnnexBUnits units(info.m_pPayload, info.m_iPayloadLength);
    const uint8_t* pUnit = nullptr;
    int32_t iLength = 0;
    while (units.Next(&pUnit, &iLength))
        visit(pUnit, iLength);
    return true;
}
} // namespace

bool SStreamCodecState::ExtractH264Header(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket,
                                          IXMLLogger* pLogger)
{
    TRACE_FRAME("SCS::EH264H");
    // Readiness is decided by packets that carry parameter sets, so a state
    // whose ready flag was cleared waits for the device to send them anew.
    bool bCarried = false;
    bool bChanged = false;
    const bool bVisited = VisitFirstFragmentUnits(info, [&](const uint8_t* pUnit, int32_t iLength) {
        const int32_t iType = pUnit[0] & 0x1F;
        if (iType == 7)
        {
            if (pPacket)
                pPacket->m_uiFlags |= MEDIA_FLAG_CODEC_CONFIGURATION;
            if (!AcceptUnit(*this, info, pLogger, iType, iLength, MIN_AVC_SPS_LENGTH))
                return;
            bCarried = true;
            if (KeepUnit(m_SPS, pUnit, iLength))
            {
                m_PPS.Free();
                bChanged = true;
            }
        }
        else if (iType == 8)
        {
            if (pPacket)
                pPacket->m_uiFlags |= MEDIA_FLAG_CODEC_CONFIGURATION;
            if (!AcceptUnit(*this, info, pLogger, iType, iLength, 1))
                return;
            bCarried = true;
            bChanged |= KeepUnit(m_PPS, pUnit, iLength);
        }
    });
    if (!bVisited)
        return false;
    if (bCarried)
        m_bReady = m_SPS.GetSize() > 0 && m_PPS.GetSize() > 0;
    if (!m_bReady || !(bChanged || m_bRebuildPending))
        return false;
    return BuildAVCConfiguration();
}

bool SStreamCodecState::ExtractHEVCHeader(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket,
                                          IXMLLogger* pLogger)
{
    TRACE_FRAME("SCS::EHEVCH");
    // Readiness is decided by packets that carry parameter sets, so a state
    // whose ready flag was cleared waits for the device to send them anew.
    bool bCarried = false;
    bool bChanged = false;
    const bool bVisited = VisitFirstFragmentUnits(info, [&](const uint8_t* pUnit, int32_t iLength) {
        const int32_t iType = (pUnit[0] >> 1) & 0x3F;
        if (iType < 32 || iType > 34)
            return;
        if (pPacket)
            pPacket->m_uiFlags |= MEDIA_FLAG_CODEC_CONFIGURATION;
        if (iType == 32)
        {
            // The record copies the profile fields from the unescaped VPS.
            uint8_t abyStart[MIN_HEVC_VPS_LENGTH];
            const int32_t iUnescaped = UnescapeUnit(pUnit, iLength, abyStart, MIN_HEVC_VPS_LENGTH);
            if (!AcceptUnit(*this, info, pLogger, iType, iUnescaped < MIN_HEVC_VPS_LENGTH ? iUnescaped : iLength,
                            MIN_HEVC_VPS_LENGTH))
                return;
            bCarried = true;
            if (KeepUnit(m_VPS, pUnit, iLength))
            {
                m_SPS.Free();
                m_PPS.Free();
                bChanged = true;
            }
        }
        else if (iType == 33)
        {
            if (!AcceptUnit(*this, info, pLogger, iType, iLength, 2))
                return;
            bCarried = true;
            if (KeepUnit(m_SPS, pUnit, iLength))
            {
                m_PPS.Free();
                bChanged = true;
            }
        }
        else
        {
            if (!AcceptUnit(*this, info, pLogger, iType, iLength, 2))
                return;
            bCarried = true;
            bChanged |= KeepUnit(m_PPS, pUnit, iLength);
        }
    });
    if (!bVisited)
        return false;
    if (bCarried)
        m_bReady = m_VPS.GetSize() > 0 && m_SPS.GetSize() > 0 && m_PPS.GetSize() > 0;
    if (!m_bReady || !(bChanged || m_bRebuildPending))
        return false;
    return BuildHEVCConfiguration();
}

bool SStreamCodecState::ExtractAACHeader(const SMediaPacketInfo& info)
{
    TRACE_FRAME("SCS::EAACH");
    const uint8_t* p = info.m_pPayload;
    if (!p || info.m_iPayloadLength <= 3 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0)
        return false;
    if (m_bReady && info.m_uiSequence != 0)
        return false;
    const uint32_t uiObjectType = (p[2] >> 6) + 1u;
    const uint32_t uiFrequencyIndex = (p[2] >> 2) & 0x0F;
    const uint32_t uiChannels = ((p[2] & 1u) << 2) | (p[3] >> 6);
    // 13 and 14 are reserved and 15 would need an explicit frequency that
    // ADTS does not carry: no stream of ours.
    if (uiFrequencyIndex >= 13)
        return false;
    uint8_t* pRecord = m_DecoderConfiguration.Reserve(2);
    if (!pRecord)
        return false;
    pRecord[0] = static_cast<uint8_t>((uiObjectType << 3) | (uiFrequencyIndex >> 1));
    pRecord[1] = static_cast<uint8_t>(((uiFrequencyIndex & 1) << 7) | (uiChannels << 3));
    m_pConfigurationData = pRecord;
    m_iConfigurationLength = 2;
    m_bReady = true;
    return true;
}

bool SStreamCodecState::BuildAVCConfiguration()
{
    TRACE_FRAME("SCS::BAVCC");
    const uint64_t ullSPS = m_SPS.GetSize();
    const uint64_t ullPPS = m_PPS.GetSize();
    if (ullSPS < uint64_t(MIN_AVC_SPS_LENGTH) || ullPPS == 0)
        return false;
    const uint8_t* pSPS = m_SPS.GetData();
    // Profiles other than baseline, main and extended carry the sample
    // format after the parameter sets; it is left out only when the SPS
    // cannot be read.
    SSampleFormat format;
    const bool bFormat = pSPS[1] != 66 && pSPS[1] != 77 && pSPS[1] != 88 && ReadAVCSampleFormat(m_SPS, format);
    const uint64_t ullLength = 11 + ullSPS + ullPPS + (bFormat ? 4 : 0);
    uint8_t* pRecord = m_DecoderConfiguration.Reserve(ullLength);
    if (!pRecord)
    {
        m_bRebuildPending = true;
        return false;
    }
    uint8_t* p = pRecord;
    *p++ = 1;
    *p++ = pSPS[1];
    *p++ = pSPS[2];
    *p++ = pSPS[3];
    *p++ = 0xFF;
    *p++ = 0xE1;
    p = PutLength16(p, ullSPS);
    p = PutUnit(p, m_SPS);
    *p++ = 1;
    p = PutLength16(p, ullPPS);
    p = PutUnit(p, m_PPS);
    if (bFormat)
    {
        *p++ = static_cast<uint8_t>(0xFC | format.uiChromaFormat);
        *p++ = static_cast<uint8_t>(0xF8 | format.uiLumaDepthMinus8);
        *p++ = static_cast<uint8_t>(0xF8 | format.uiChromaDepthMinus8);
        *p++ = 0; // no SPS extensions
    }
    m_pConfigurationData = pRecord;
    m_iConfigurationLength = static_cast<int32_t>(ullLength);
    m_bRebuildPending = false;
    return true;
}

bool SStreamCodecState::BuildHEVCConfiguration()
{
    TRACE_FRAME("SCS::BHEVCC");
    const uint64_t ullVPS = m_VPS.GetSize();
    const uint64_t ullSPS = m_SPS.GetSize();
    const uint64_t ullPPS = m_PPS.GetSize();
    if (ullVPS == 0 || ullSPS == 0 || ullPPS == 0)
        return false;
    uint8_t abyVPS[MIN_HEVC_VPS_LENGTH];
    if (UnescapeUnit(m_VPS.GetData(), static_cast<int32_t>(ullVPS), abyVPS, MIN_HEVC_VPS_LENGTH) <
        MIN_HEVC_VPS_LENGTH)
        return false;
    const uint64_t ullLength = 38 + ullVPS + ullSPS + ullPPS;
    uint8_t* pRecord = m_DecoderConfiguration.Reserve(ullLength);
    if (!pRecord)
    {
        m_bRebuildPending = true;
        return false;
    }
    uint8_t* p = pRecord;
    *p++ = 1;
    std::memcpy(p, abyVPS + 6, 12); // general profile, tier, compatibility, constraints, level
    p += 12;
    SSampleFormat format;
    if (ReadHEVCSampleFormat(m_SPS, format))
    {
        // No spatial segmentation or parallelism declared, the SPS's
        // sample format, no frame rate, one temporal layer, nested, 4-byte
        // lengths.
        const uint8_t abyFields[9] = {0xF0,
                                      0x00,
                                      0xFC,
                                      static_cast<uint8_t>(0xFC | format.uiChromaFormat),
                                      static_cast<uint8_t>(0xF8 | format.uiLumaDepthMinus8),
                                      static_cast<uint8_t>(0xF8 | format.uiChromaDepthMinus8),
                                      0x00,
                                      0x00,
                                      0x0F};
        std::memcpy(p, abyFields, sizeof(abyFields));
    }
    else
    {
        std::memset(p, 0xFF, 9);
    }
    p += 9;
    *p++ = 3;
    const struct
    {
        uint8_t byType;
        const CMemBlockPtr* pUnit;
    } arrays[3] = {{0xA0, &m_VPS}, {0xA1, &m_SPS}, {0xA2, &m_PPS}};
    for (const auto& array : arrays)
    {
        *p++ = array.byType;
        *p++ = 0;
        *p++ = 1;
        p = PutLength16(p, array.pUnit->GetSize());
        p = PutUnit(p, *array.pUnit);
    }
    m_pConfigurationData = pRecord;
    m_iConfigurationLength = static_cast<int32_t>(ullLength);
    m_bRebuildPending = false;
    return true;
}

bool SStreamCodecState::GetConfiguration(const uint8_t** ppData, int32_t* piLength) const
{
    TRACE_FRAME("SCS::GC");
    if (!m_bReady || m_iConfigurationLength <= 0 || !m_pConfigurationData)
        return false;
    if (ppData)
        *ppData = m_pConfigurationData;
    if (piLength)
        *piLength = m_iConfigurationLength;
    return true;
}

int32_t SStreamCodecState::CopyConfiguration(CMemBlockPtr& buffer) const
{
    TRACE_FRAME("SCS::CC");
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    if (!GetConfiguration(&pData, &iLength))
        return 0;
    if (!buffer.Assign(pData, static_cast<uint64_t>(iLength)))
        return 0;
    return iLength;
}
