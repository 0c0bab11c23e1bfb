// The codec configuration of a live stream as container writers and guests
// need it: the AVC or HEVC decoder configuration record of a video stream,
// the AAC AudioSpecificConfig of an audio stream. A header that goes missing
// is logged once per asker and its return once again.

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

int32_t CMessagingProtocolManagement::GetMP4StreamHeader(const SMediaStreamKey& key, int32_t iDestination,
                                                         std::vector<uint8_t>& header, bool* pbAvailable)
{
    TRACE_FRAME("MPM::GMP4SH");
    header.clear();
    const int32_t iLength = m_pMediaStreams ? m_pMediaStreams->CopyDecoderConfiguration(key, iDestination, header) : 0;
    if (!pbAvailable || *pbAvailable == (iLength > 0))
        return iLength;
    IXMLLogger* pLogger = static_cast<IXMLLogger*>(m_pLogger);
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return iLength;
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
        const bool bHasStatus = FindStreamingDevice(key.m_iDeviceID, status, &bLocal);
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
    LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    *pbAvailable = iLength > 0;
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
    return GetMP4StreamHeader(MediaStreamKeyOf(iDeviceID, iChannelType, iChannelIndex), iDestination, header,
                              pbReportMissing);
}
