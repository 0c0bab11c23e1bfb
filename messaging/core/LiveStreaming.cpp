// The hub's live-streaming side: the streaming commands viewers send (start
// and stop a channel, several channels, the stream header, every stream of a
// device), and RTSP and RTMP viewers and streams pushed to outside servers.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/MemBlock.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MonitorChannels.h"
#include "live/MonitorChannelsMap.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/ViewerSupport.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MonitorMessage.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <string>
#include <vector>

namespace
{
// A joining viewer asks the device for a fresh key frame while its group of
// the stream holds at most this many targets.
constexpr int32_t REFRESH_ENCODER_TARGETS_LIMIT = 5;

// Whether the device's status has the channel switched on; channels the
// status does not list count as on.
bool IsChannelEnabled(const CCaptureDeviceStatus& status, int32_t iChannelType, int32_t iIndex)
{
    // A negative index counts as off for every channel type, because this test comes before the
    // type is looked at.
    if (iIndex < 0)
        return false;
    if (iChannelType == mtVideo)
        return status.IsVideoChannelEnabled(iIndex);
    if (iChannelType == mtAudio)
        return status.IsAudioChannelEnabled(iIndex);
    // Types other than video and audio have no on/off state consulted here, so any index from 0 up
    // passes.
    return true;
}
} // namespace

// Searches the devices this server runs itself first and the connected devices second, so a device
// present in both is reported as local. Status is filled from whichever entry is found, and
// *pbLocal becomes true only for the first kind. On a false return *pbLocal is false and status
// has not been touched.
bool CMessagingProtocolManagement::FindStreamingDevice(int32_t iDeviceID, CCaptureDeviceStatus& status, bool* pbLocal)
{
    TRACE_FRAME("MPM::FSD");
    *pbLocal = false;
    if (ICaptureDeviceHandler* pHandler = nullptr;
        m_pDeviceHandlers && m_pDeviceHandlers->FindDevice(iDeviceID, &pHandler))
    {
        *pbLocal = true;
        pHandler->GetStatus(status);
        // FindDevice hands out a counted reference, which has to be given back on this path as on
        // the channel path below.
        pHandler->Release();
        return true;
    }
    if (CCaptureDeviceChannel* pChannel = nullptr;
        m_pDeviceChannels && m_pDeviceChannels->FindDevice(iDeviceID, &pChannel))
    {
        pChannel->GetStatus(status);
        pChannel->Release();
        return true;
    }
    return false;
}

// Adds the target to the channel's stream and then does what its arrival calls for. The result is
// 1 only when the stream had to be created, which tells the caller that the device is not sending
// yet and must get the command. It is 0 when the target joined a running stream, and also when
// there is no stream collection or Connect gave no stream, so 0 alone does not prove that the
// target is connected.
int32_t CMessagingProtocolManagement::StartStreamingChannel(const SCaptureDeviceCommand& command,
                                                            int32_t iChannelIndex, const SMediaStreamTarget& target,
                                                            CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::SSC");
    if (!m_pMediaStreams)
        return 0;
    const SMediaStreamKey key = MediaStreamKeyOf(command.DeviceID, command.MediaType, iChannelIndex);
    bool bCreated = false;
    bool bFirstInSet = false;
    CMediaStream* pStream = nullptr;
    // The two flags pick one of three branches below: a new stream (bCreated), a running stream
    // whose group for this kind of target was empty (bFirstInSet), or a running stream whose group
    // already had members. The stream pointer comes with a reference that is released at the end.
    m_pMediaStreams->Connect(key, target, &bCreated, &bFirstInSet, static_cast<IXMLLogger*>(m_pLogger),
                             static_cast<uint64_t>(m_llStreamStartWait), &pStream);
    if (!pStream)
        return 0;
    // The header goes out before any key frame is asked for, so a joining viewer can set up its
    // decoder first. For a stream just created there may be no configuration yet; then nothing is
    // sent, and the result is deliberately not needed here.
    SendStreamHeaderToMonitor(key, target);
    // The device's encoder this target is served from.
    const int32_t iMediaStream = pContext ? msdBroadcast : msdRecording;
    int32_t iResult = 0;
    if (bCreated)
    {
        // Set before the recording part, so the device is told to start whether or not the traffic
        // is also recorded.
        iResult = 1;
        CMediaRecorderConfiguration* pConfig = GetRecorderConfiguration();
        // A stream the recorders opened for a recording of their own is not
        // viewer traffic: recording it for that reason as well would keep the
        // recording alive after its own stop.
        const bool bRecordersOwnTarget = target.m_iKind == 0 && target.m_iID == m_iRecordersHandlerID;
        if (pConfig && pConfig->m_bRecordMediaTraffic && m_pRecorders && !bRecordersOwnTarget &&
            (command.MediaType == mtVideo || command.MediaType == mtAudio))
        {
            // The request names exactly one channel and leaves the other at -1. Video channel 2,
            // for example, gives VideoChannel 2 and AudioChannel -1; audio channel 2 gives the
            // reverse.
            SCaptureDeviceCommand record;
            record.Type = COMMAND_START_RECORDING;
            record.DeviceID = command.DeviceID;
            // The recording request names its channels by media type.
            record.VideoChannel = command.MediaType == mtVideo ? iChannelIndex : -1;
            record.AudioChannel = command.MediaType == mtAudio ? iChannelIndex : -1;
            // The recording's ID is kept on the stream itself, where StopMediaTrafficRecording
            // reads it back once the last viewer has gone.
            pStream->SetTrafficRecordingID(m_pRecorders->SetRecording(record, RECORDING_REASON_MEDIA_TRAFFIC));
        }
    }
    else if (bFirstInSet)
    {
        // The device's other encoder must now run too.
        if (ICaptureDeviceHandler* pHandler = nullptr;
            m_pDeviceHandlers && m_pDeviceHandlers->FindDevice(command.DeviceID, &pHandler))
        {
            // Only devices run by this server are told, since they keep separate live and
            // recording encoders. A connected device has a single live stream that serves both
            // groups, so nothing needs switching on there.
            pHandler->HandleStreamDemand(command.MediaType, iChannelIndex, iMediaStream, true);
            pHandler->Release();
        }
    }
    else
    {
        // A new viewer of a running stream needs a key frame to start from;
        // a crowd of them would keep the encoder busy with key frames.
        if (pStream->GetNumberOfExistingTargets(pContext ? 1 : 0) <= REFRESH_ENCODER_TARGETS_LIMIT)
        {
            // The count is taken after Connect and covers only the group this target belongs to.
            // With a count of 5 the refresh is still sent, with 6 it is not, and the viewer waits
            // for the next regular key frame. The request names the encoder of that group, so the
            // other one is left undisturbed.
            SCaptureDeviceCommand refresh;
            refresh.Type = COMMAND_REFRESH_ENCODER;
            refresh.DeviceID = command.DeviceID;
            refresh.MediaType = command.MediaType;
            refresh.Index = iChannelIndex;
            refresh.MediaStreamDestination = iMediaStream;
            SendCommandToDevice(refresh, nullptr, true);
        }
    }
    pStream->Release();
    return iResult;
}

// Builds a stop command for one stream and delivers it by the route the device is reached on: a
// direct call for a device run here, otherwise a message over the device channel's default
// connection. False means that no route was found or the message could not be prepared or sent.
bool CMessagingProtocolManagement::SendStopStreamingToDevice(const SMediaStreamKey& key,
                                                             CMessagingConnectionContext* pSender)
{
    TRACE_FRAME("MPM::SSSTD");
    SCaptureDeviceCommand stop;
    stop.Type = COMMAND_STOP_STREAMING;
    stop.DeviceID = key.m_iDeviceID;
    stop.MediaType = key.m_iChannelType;
    stop.Index = key.m_iChannelIndex;
    if (ICaptureDeviceHandler* pHandler = nullptr;
        m_pDeviceHandlers && m_pDeviceHandlers->FindDevice(key.m_iDeviceID, &pHandler))
    {
        // The sender is passed along only on this route; the message to a connected device carries
        // no trace of it. True here means the handler was called, not that it reported success.
        pHandler->HandleCommand(pSender, stop);
        pHandler->Release();
        return true;
    }
    CCaptureDeviceChannel* pChannel = nullptr;
    if (!m_pDeviceChannels || !m_pDeviceChannels->FindDevice(key.m_iDeviceID, &pChannel))
        return false;
    CMessagingConnectionContext* pDefault = nullptr;
    pChannel->GetDefaultConnection(&pDefault);
    // The channel is needed only to reach its connection, which has a reference of its own, so it
    // is released before the slower work of preparing and sending.
    pChannel->Release();
    if (!pDefault)
        return false;
    // Both buffers live until the end of the method because pData may point into either of them
    // while the message is being sent.
    std::string strText;
    CMemBlockPtr block;
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    bool bSent = false;
    if (PrepareMessage(stop, strText, block, &pData, &iLength))
        bSent = pDefault->SendXMLText(reinterpret_cast<const char*>(pData), iLength, nullptr, 4);
    pDefault->Release();
    return bSent;
}

// Two answers come back. The return value says whether the command is a streaming command at all,
// and *pbHandled says whether it is finished here or must still go on to the device. For any other
// command type the method returns before writing *pbHandled, so the caller's value stays.
bool CMessagingProtocolManagement::HandleStreamingCommand(SCaptureDeviceCommand& command,
                                                          CMessagingConnectionContext* pContext, bool* pbHandled)
{
    TRACE_FRAME("MPM::HSC");
    const int32_t iType = command.Type;
    TRACE_WATCH(iType);
    if (iType != COMMAND_START_STREAMING && iType != COMMAND_STOP_STREAMING &&
        iType != COMMAND_START_STREAMING_MULTIPLE && iType != COMMAND_SEND_MEDIA_HEADERS &&
        iType != COMMAND_STOP_ALL_STREAMS)
        return false;
    *pbHandled = false;
    // The target is built the same way for starting and stopping, so a stop finds the entry its
    // start made. Kind 0 is a request from inside the process, without a connection; kind 1 is a
    // connection whose format is at most cfKztBinary, the only kind that gets stream headers; kind
    // 2 is any other format.
    SMediaStreamTarget target;
    if (!pContext)
        target.m_iKind = 0;
    else
        target.m_iKind = pContext->m_cfConnectionFormat <= cfKztBinary ? 1 : 2;
    target.m_iID = command.GetFirstMonitorInChain();
    const int32_t iDeviceID = command.DeviceID;

    switch (iType)
    {
    case COMMAND_START_STREAMING:
    {
        CCaptureDeviceStatus status;
        bool bLocal = false;
        // Unknown devices and disabled channels are reported as handled after the warning, which
        // ends the command here instead of passing it to a device that cannot serve it.
        if (!FindStreamingDevice(iDeviceID, status, &bLocal))
        {
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Missing device during start streaming command.",
                            {{u"Device-ID", iDeviceID}});
            *pbHandled = true;
            return true;
        }
        if (!IsChannelEnabled(status, command.MediaType, command.Index))
        {
            // GetChannelTypeName may give null for a type it does not know; the number is then
            // logged in place of the name. The string is held in a local so that its c_str() stays
            // valid during the call.
            const char16_t* wszName = GetChannelTypeName(command.MediaType);
            const std::u16string wsNumber = ToUtf16(std::to_string(command.MediaType));
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Channel disabled during start streaming command.",
                            {{u"Device-ID", iDeviceID},
                             {u"Channel-Type", wszName ? wszName : wsNumber.c_str()},
                             {u"Index", command.Index}});
            *pbHandled = true;
            return true;
        }
        // A stream that had no target yet goes on to the device, which must
        // start sending.
        *pbHandled = StartStreamingChannel(command, command.Index, target, pContext) == 0;
        return true;
    }
    case COMMAND_STOP_STREAMING:
    {
        // Without a stream collection nobody can be counted, so the stop stays unhandled and goes
        // on to the device.
        if (!m_pMediaStreams)
            return true;
        const SMediaStreamKey key = MediaStreamKeyOf(iDeviceID, command.MediaType, command.Index);
        bool bNoTargetsLeft = true;
        bool bSetEmpty = false;
        m_pMediaStreams->Disconnect(key, target, &bNoTargetsLeft, &bSetEmpty);
        // This mirrors starting: the command is left unhandled so that the device gets it and
        // stops sending. While other targets remain it ends here, since passing it on would cut
        // them off too.
        if (bNoTargetsLeft)
            return true;
        // The stream still has targets, but none in this one's group, so the encoder serving that
        // group can rest. If the last viewer leaves while a recording goes on, the live encoder's
        // demand ends and the recording encoder's stays.
        if (bSetEmpty)
            if (ICaptureDeviceHandler* pHandler = nullptr;
                m_pDeviceHandlers && m_pDeviceHandlers->FindDevice(iDeviceID, &pHandler))
            {
                pHandler->HandleStreamDemand(command.MediaType, command.Index,
                                             pContext ? msdBroadcast : msdRecording, false);
                pHandler->Release();
            }
        // The viewer that left may have been the last one apart from the traffic recording. That
        // recording is itself a target and would otherwise keep the stream alive for good.
        CMediaRecorderConfiguration* pConfig = GetRecorderConfiguration();
        if (pConfig && pConfig->m_bRecordMediaTraffic)
            StopMediaTrafficRecording(key);
        *pbHandled = true;
        return true;
    }
    case COMMAND_START_STREAMING_MULTIPLE:
    {
        CCaptureDeviceStatus status;
        bool bLocal = false;
        *pbHandled = true;
        if (!FindStreamingDevice(iDeviceID, status, &bLocal))
            return true;
        // One new stream is enough to send the whole command on to the device, and the loop still
        // runs to its end so that every enabled channel is connected. With indices 0, 1 and 2,
        // where 0 is running, 1 is disabled and 2 is new, the results are 0, skipped and 1, and
        // *pbHandled ends as false.
        for (int32_t iIndex : command.Indices)
            if (IsChannelEnabled(status, command.MediaType, iIndex) &&
                StartStreamingChannel(command, iIndex, target, pContext) != 0)
                *pbHandled = false;
        return true;
    }
    case COMMAND_SEND_MEDIA_HEADERS:
        // Headers are answered from here only for a device with a handler in this server. For
        // others the command stays unhandled and travels on to the device.
        if (HasDeviceHandler(iDeviceID))
        {
            SendStreamHeaderToMonitor(MediaStreamKeyOf(iDeviceID, command.MediaType, command.Index), target);
            *pbHandled = true;
        }
        return true;
    case COMMAND_STOP_ALL_STREAMS:
    {
        *pbHandled = true;
        if (!m_pMediaStreams)
            return true;
        std::vector<SMediaStreamKey> keys;
        // Fills keys with the streams that now need stopping. Each gets its own stop command,
        // which is why the original command counts as handled and is not forwarded.
        m_pMediaStreams->DisconnectTargetDevice(target, iDeviceID, keys);
        for (const SMediaStreamKey& key : keys)
            SendStopStreamingToDevice(key, pContext);
        return true;
    }
    // Not reached in practice, because the test at the top lets through only the five types
    // handled above.
    default: return false;
    }
}

// Sends the decoder configuration of the stream's encoder 0, the live one, to a viewer of kind 1.
// False covers both a viewer that takes no header and a stream that has none yet, so callers need
// not treat it as an error.
bool CMessagingProtocolManagement::SendStreamHeaderToMonitor(const SMediaStreamKey& key,
                                                             const SMediaStreamTarget& target)
{
    TRACE_FRAME("MPM::SSHTM");
    if (target.m_iKind != 1 || !m_pMediaStreams || !m_pMonitorChannels)
        return false;
    std::vector<uint8_t> header;
    if (m_pMediaStreams->CopyDecoderConfiguration(key, 0, header) <= 0 || header.empty())
        return false;
    CMonitorChannel* pChannel = nullptr;
    if (!m_pMonitorChannels->FindMonitorChannel(target.m_iID, &pChannel))
        return false;
    SMonitorMessage message;
    message.Type = mmtSetMP4StreamHeader;
    message.DeviceID = key.m_iDeviceID;
    message.MediaType = key.m_iChannelType;
    message.Index = key.m_iChannelIndex;
    // The message borrows the vector's bytes, so header must stay unchanged until PrepareMessage
    // has run.
    message.Data = header.data();
    message.DataSize = static_cast<int32_t>(header.size());
    std::string strText;
    CMemBlockPtr block;
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    bool bSent = false;
    if (PrepareMessage(message, strText, block, &pData, &iLength))
        bSent = pChannel->SendMessageToMonitor(reinterpret_cast<const char*>(pData), iLength, 4);
    pChannel->Release();
    return bSent;
}

// Ends the recording started for viewer traffic, but only when the recorders are the stream's sole
// remaining target. With one viewer and the recorders left, targets has two entries and nothing
// happens; once that viewer goes, the single entry is the recorders' own and the recording stops.
bool CMessagingProtocolManagement::StopMediaTrafficRecording(const SMediaStreamKey& key)
{
    TRACE_FRAME("MPM::SMTR");
    if (!m_pMediaStreams || !m_pRecorders)
        return false;
    CMediaStream* pStream = nullptr;
    if (!m_pMediaStreams->GetMediaStream(key, &pStream))
        return false;
    std::vector<SMediaStreamTarget> targets;
    pStream->GetStreamTargets(targets);
    const int32_t iRecordingID = pStream->GetTrafficRecordingID();
    // Targets and ID are copied out first, so the stream is no longer held when the recorders are
    // called.
    pStream->Release();
    if (targets.size() != 1 || iRecordingID < 0 || targets[0].m_iKind != 0 ||
        targets[0].m_iID != m_iRecordersHandlerID)
        return false;
    // The reason passed matches the one given to SetRecording when the stream was created, so it
    // is the traffic reason that is withdrawn.
    return m_pRecorders->StopRecording(iRecordingID, true, RECORDING_REASON_MEDIA_TRAFFIC);
}

// Removes a target from every stream it watches, for all devices, and tells the devices of the
// streams returned in keys. IDs of 0 or below name no target and are ignored.
void CMessagingProtocolManagement::DisconnectStreamTarget(const SMediaStreamTarget& target)
{
    TRACE_FRAME("MPM::DST");
    if (!m_pMediaStreams || target.m_iID <= 0)
        return;
    std::vector<SMediaStreamKey> keys;
    m_pMediaStreams->DisconnectTarget(target, keys);
    for (const SMediaStreamKey& key : keys)
        SendDisconnectCommandToDevice(key);
}

// Hands a connected device's current status to the stream collection. It does nothing during
// shutdown, so that no streams are asked for while resources are being released, and nothing when
// the channel cannot give a status.
void CMessagingProtocolManagement::RequestDeviceStreams(CCaptureDeviceChannel* pChannel)
{
    TRACE_FRAME("MPM::RDS");
    if (!pChannel || !m_pMediaStreams || IsReleasingResources())
        return;
    CCaptureDeviceStatus status;
    if (pChannel->GetStatus(status))
        m_pMediaStreams->AcceptCaptureDeviceStatus(status, m_pDeviceChannels, true);
}

bool CMessagingProtocolManagement::HandleRTMPClientConnect(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::HRTMPCC");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPClientConnect(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::HRTSPCC");
    return false;
}

bool CMessagingProtocolManagement::SendSocialNetwork1WebRequest(CMessagingConnectionContext*, SWebRequestData*)
{
    TRACE_FRAME("MPM::SSN1WR");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPOptionsQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPOQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPDescribeQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPDQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPPlayQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPPQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPTearDownQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPTDQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPGetParameterQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPGPQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPSetParameterQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPSPQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPSetupQuery(CMessagingConnectionContext*, const std::string&, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPSQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPServerReply(CMessagingConnectionContext*, int32_t, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPSR");
    return false;
}

bool CMessagingProtocolManagement::HandleSocialNetwork1WebReply(CMessagingConnectionContext*, const uint8_t*, int32_t, SWebRequestData*)
{
    TRACE_FRAME("MPM::HSN1WR");
    return false;
}

bool CMessagingProtocolManagement::HandleRTMPPacket(CMessagingConnectionContext*, SRTMPMessage&)
{
    TRACE_FRAME("MPM::HRTMPP");
    return false;
}

CClientStream* CMessagingProtocolManagement::StartStreamToServer(CMessagingConnectionContext*, const std::string&, int32_t, int32_t, int32_t, const std::string&, const std::string&, int32_t)
{
    TRACE_FRAME("MPM::SSTS");
    return nullptr;
}

void CMessagingProtocolManagement::SetGuestMonitorStreaming(CMessagingConnectionContext*, CGuestMonitorChannel*, bool)
{
    TRACE_FRAME("MPM::SGMS");
}
