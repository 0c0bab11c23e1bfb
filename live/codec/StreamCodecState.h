#pragma once
// What a decoder needs before a stream's first frame, kept per encoder of a
// live stream: the latest H.264 or HEVC parameter sets packed as a decoder
// configuration record (avcC, hvcC), or the AAC AudioSpecificConfig taken
// from an ADTS header. Viewers that join mid-stream and the container
// writers read the record; the packet path rebuilds it whenever the
// parameter sets change.
//
// No lock of its own: the owning stream serialises the calls (the live
// encoder under the stream lock, the recording encoder on the local device's
// media path).

#include "foundation/MemBlock.h"

#include <cstdint>

struct SMediaPacketInfo;
struct SBinaryPacketFields;
class IXMLLogger;

// A parameter set must be at least this long to give the fields the records
// copy from it (the SPS's profile, compatibility and level bytes; the VPS's
// general profile, tier, compatibility, constraint and level fields), and at
// most this long to fit the records' 16-bit length fields.
constexpr int32_t MIN_AVC_SPS_LENGTH = 4;
constexpr int32_t MIN_HEVC_VPS_LENGTH = 18;
constexpr int32_t MAX_PARAMETER_SET_LENGTH = 65535;

struct SStreamCodecState
{
    SStreamCodecState() = default;
    SStreamCodecState(const SStreamCodecState&) = delete;
    SStreamCodecState& operator=(const SStreamCodecState&) = delete;

    // Dispatches by m_iCodec: AAC, H.264 and HEVC; other codecs keep no
    // header and report false. pPacket (may be null) is the binary packet
    // whose flags get MEDIA_FLAG_CODEC_CONFIGURATION (0x10) when it carries a
    // parameter set. pLogger (may be null) hears once per state about
    // parameter sets that are ignored as too short or too long. True when
    // the record was rebuilt from this packet.
    bool ExtractHeader(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket, IXMLLogger* pLogger);
    bool ExtractH264Header(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket, IXMLLogger* pLogger);
    bool ExtractHEVCHeader(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket, IXMLLogger* pLogger);
    bool ExtractAACHeader(const SMediaPacketInfo& info);

    // Write the record from the kept parameter sets into the decoder
    // configuration buffer and set the data pointer and length; false (the
    // previous record stays) when the sets are missing or the buffer cannot
    // grow.
    bool BuildAVCConfiguration();
    bool BuildHEVCConfiguration();

    // The record while ready: data and length, true. The pointer stays valid
    // until the next extraction on this state.
    bool GetConfiguration(const uint8_t** ppData, int32_t* piLength) const;
    // Copies the record into the buffer (grown to fit); its length, 0 when
    // not ready or when the buffer cannot grow.
    int32_t CopyConfiguration(CMemBlockPtr& buffer) const;
    // A new viewer waits for parameter sets sent anew: the kept ones stay
    // (they only tell what changed), the record is not offered until a
    // packet brings them again.
    void ClearReady() { m_bReady = false; }

    CMemBlockPtr m_RawHeader;            // kept empty; its length is reported as HSize
    CMemBlockPtr m_DecoderConfiguration; // the record
    CMemBlockPtr m_VPS;                  // NAL units without start code
    CMemBlockPtr m_SPS;
    CMemBlockPtr m_PPS;
    const uint8_t* m_pConfigurationData = nullptr; // into m_DecoderConfiguration
    int32_t m_iRawHeaderLength = 0;                // stays 0 (HSize)
    int32_t m_iConfigurationLength = 0;            // length of the record (MP4HSize)
    bool m_bReady = false;                         // HReady
    int32_t m_iCodec = 0;                          // ECompressionAlgorithm of the encoder
    // An ignored parameter set has been logged for this state.
    bool m_bRejectionLogged = false;
    // The last rebuild failed for memory: the next packet tries again even
    // when its parameter sets are the kept ones.
    bool m_bRebuildPending = false;
};

// The encoders' names, in index order, as the status text labels them.
constexpr const char16_t* STREAM_ENCODER_NAMES[2] = {u"Broadcast", u"Recording"};
