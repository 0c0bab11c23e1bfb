// The codec configuration of a live stream as container writers and guests
// need it: the AVC or HEVC decoder configuration record of a video stream,
// the AAC AudioSpecificConfig of an audio stream. A header that goes missing
// is logged once per asker and its return once again.
//
// Recordings are written while a stream hands its packet to the in-process
// handlers, with that stream's lock held; asking the streams map then would
// take the map's lock after a stream's and another stream's lock inside this
// one (audio's header while video is handed over, and the other way round on
// a second thread). So each hand-over leaves a copy of the stream's records
// under a lock of their own, and recordings read only the copy.

#include "messaging/core/MessagingProtocolManagement.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MediaStream.h"
#include "live/MediaStreamsMap.h"
#include "messaging/core/HubCollections.h"
#include "records/CaptureDeviceStatus.h"
#include "records/RecordConventions.h"

#include <algorithm>
#include <tuple>

namespace
{
// Streams whose configurations are remembered at most; past it the copies
// start over (they come back with each stream's next packet).
constexpr size_t MAX_REMEMBERED_CODEC_HEADERS = 4096;

std::tuple<int32_t, int32_t, int32_t, int32_t> HeaderSlot(const SMediaStreamKey& key, int32_t iEncoder)
{
    return {key.m_iDeviceID, key.m_iChannelType, key.m_iChannelIndex, iEncoder};
}

// The records of a header that went missing for an asker or came back; the
// asker's flag follows. Only while level 2 is logged.
void ReportStreamHeader(CMessagingProtocolManagement* pHub, const SMediaStreamKey& key, int32_t iDestination,
                        int32_t iLength, bool* pbAvailable)
{
    TRACE_FRAME("MPM::RSH");
    if (!pbAvailable || *pbAvailable == (iLength > 0))
        return;
    IXMLLogger* pLogger = static_cast<IXMLLogger*>(pHub->GetLogger());
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, iLength > 0 ? u"Found missing requested MP4 stream header"
                                              : u"Missing requested MP4 stream header");
    AppendParameterElementInt(message, u"Device", key.m_iDeviceID);
    AppendParameterElementInt(message, u"Channel-Type", key.m_iChannelType);
    AppendParameterElementInt(message, u"Channel-Index", key.m_iChannelIndex);
    AppendParameterElementInt(message, u"Stream-Dest", iDestination);
    if (iLength <= 0)
    {
        CCaptureDeviceStatus status;
        bool bLocal = false;
        const bool bHasStatus = pHub->FindStreamingDevice(key.m_iDeviceID, status, &bLocal);
        bool bEnabled = false;
        if (bHasStatus && key.m_iChannelIndex >= 0)
        {
            if (key.m_iChannelType == mtVideo)
                bEnabled = status.IsVideoChannelEnabled(key.m_iChannelIndex);
            else if (key.m_iChannelType == mtAudio)
                bEnabled = status.IsAudioChannelEnabled(key.m_iChannelIndex);
        }
        AppendParameterElementBool(message, u"Has Status", bHasStatus);
        AppendParameterElementBool(message, u"Channel enabled", bEnabled);
    }
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
    *pbAvailable = iLength > 0;
}
} // namespace

void CMessagingProtocolManagement::RememberStreamCodecHeaders(CMediaStream* pStream, bool bLocked)
{
    TRACE_FRAME("MPM::RSCH");
    if (!pStream)
        return;
    const SMediaStreamKey key = pStream->GetStreamKey();
    for (int32_t iEncoder = 0; iEncoder < 2; ++iEncoder)
    {
        const uint8_t* pData = nullptr;
        int32_t iLength = 0;
        std::vector<uint8_t> copy;
        if (bLocked)
        {
            if (!pStream->GetDecoderConfiguration(iEncoder, &pData, &iLength) || !pData)
                iLength = 0;
        }
        else
        {
            iLength = pStream->CopyDecoderConfiguration(iEncoder, copy);
            pData = copy.data();
        }
        CMutualExclusionLock lock(m_CodecHeadersMutex);
        const auto slot = HeaderSlot(key, iEncoder);
        // A stream that does not offer its record (new parameter sets
        // awaited) offers no copy either.
        if (iLength <= 0)
        {
            m_CodecHeaders.erase(slot);
            continue;
        }
        auto it = m_CodecHeaders.find(slot);
        if (it == m_CodecHeaders.end())
        {
            if (m_CodecHeaders.size() >= MAX_REMEMBERED_CODEC_HEADERS)
                m_CodecHeaders.clear();
            it = m_CodecHeaders.emplace(slot, std::vector<uint8_t>()).first;
        }
        if (it->second.size() != static_cast<size_t>(iLength) || !std::equal(pData, pData + iLength, it->second.begin()))
            it->second.assign(pData, pData + iLength);
    }
}

int32_t CMessagingProtocolManagement::CopyRememberedCodecHeader(const SMediaStreamKey& key, int32_t iDestination,
                                                                std::vector<uint8_t>& header)
{
    TRACE_FRAME("MPM::CRCH");
    header.clear();
    CMutualExclusionLock lock(m_CodecHeadersMutex);
    const auto it = m_CodecHeaders.find(HeaderSlot(key, iDestination));
    if (it == m_CodecHeaders.end())
        return 0;
    header = it->second;
    return static_cast<int32_t>(header.size());
}

int32_t CMessagingProtocolManagement::GetMP4StreamHeader(const SMediaStreamKey& key, int32_t iDestination,
                                                         std::vector<uint8_t>& header, bool* pbAvailable)
{
    TRACE_FRAME("MPM::GMP4SH");
    int32_t iLength = CopyRememberedCodecHeader(key, iDestination, header);
    // A stream whose packets do not reach the in-process handlers is asked
    // itself (the caller holds no stream's lock).
    if (iLength <= 0 && m_pMediaStreams)
        iLength = m_pMediaStreams->CopyDecoderConfiguration(key, iDestination, header);
    ReportStreamHeader(this, key, iDestination, iLength, pbAvailable);
    return iLength;
}

int32_t CMessagingProtocolManagement::GetRecordingCodecHeader(int32_t iDeviceID, int32_t iChannelType,
                                                              int32_t iChannelIndex, std::vector<uint8_t>& header,
                                                              bool* pbReportMissing)
{
    TRACE_FRAME("MPM::GRCH");
    // A device the server runs itself keeps a separate encoder for
    // recording; a connected device's stream has only the live one.
    const int32_t iDestination = HasDeviceHandlerFor(&iDeviceID) ? 1 : 0;
    // Recordings are written while a stream hands over its packet, with that
    // stream's lock held (or on the storage thread under the recorders'
    // locks): the remembered copy is read, never a stream.
    const SMediaStreamKey key = MediaStreamKeyOf(iDeviceID, iChannelType, iChannelIndex);
    const int32_t iLength = CopyRememberedCodecHeader(key, iDestination, header);
    ReportStreamHeader(this, key, iDestination, iLength, pbReportMissing);
    return iLength;
}
