// Automatic recording triggers: device statuses (channels back online,
// motion, input ports), device events, geofence alarms and disconnections
// start, extend and stop recordings with their own reasons. Members of
// CMediaRecordersCollection.

#include "storage/RecordingStorage.h"

#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Geofences.h"

#include <algorithm>
#include <set>

namespace
{
constexpr int32_t MEDIA_TYPE_VIDEO = 1;
constexpr int32_t MEDIA_TYPE_AUDIO = 2;

// EventConcernsRecorders and TaskToHandleDeviceEvent both switch on these values. A type that is
// added to or dropped from one must change in the other too.
constexpr int32_t EVENT_AUDIO_CHANNEL_ENABLED = 3;
constexpr int32_t EVENT_INPUT_PORT_VALUE_SET = 36;
constexpr int32_t EVENT_VIDEO_CHANNEL_ENABLED = 66;
constexpr int32_t EVENT_VISUAL_MOTION_DETECTED = 75;
constexpr int32_t EVENT_VISUAL_MOTION_DETECTION_ENABLED = 76;
constexpr int32_t EVENT_ZONE_ENTRY = 83;
constexpr int32_t EVENT_ZONE_EXIT = 84;

// Set by the hub on the first location a device sends after the start.
constexpr uint32_t LOCATION_FLAG_FIRST_SINCE_START = 0x100;

// Releases a recorder reference at the end of a scope.
struct SRecorderRef
{
    // Stays null when a find call matches nothing, and the destructor then does nothing. One
    // instance stands for one reference, so keep it a local and do not copy it.
    CMediaRecorder* m_pRecorder = nullptr;
    ~SRecorderRef()
    {
        if (m_pRecorder)
            m_pRecorder->Release();
    }
};
} // namespace

// With remote recording on, every device passes. With it off, only a device for which the hub has
// a handler passes, and without a hub none does.
bool CMediaRecordersCollection::PassesRemoteDeviceGate(int32_t iDeviceID)
{
    TRACE_FRAME("MRC::PRDG");
    IMessagingHub* pHub = GetProtocolManagement();
    return m_bRecordFromRemoteDevices || (pHub && pHub->HasDeviceHandler(iDeviceID));
}

// Common end of the motion, input port and zone triggers. An alarm adds its reason to the recorder
// found, or starts a recording when there is none. No alarm schedules a stop, but only for a
// recorder that carries this reason. The recorder reference stays the caller's.
void CMediaRecordersCollection::ApplyAlarm(bool bAlarm, CMediaRecorder* pRecorder, uint32_t uiReason,
                                           int32_t iDeviceID, int32_t iVideo, int32_t iAudio)
{
    TRACE_FRAME("MRC::AA");
    if (bAlarm)
    {
        if (pRecorder)
        {
            {
                // Not while a stop takes the recorder out of the map.
                CMutualExclusionLock lock(m_StopsLock);
                pRecorder->AddReasons(uiReason);
            }
            // An earlier end of the same alarm may have left a stop pending; cancelling it lets
            // the recording run on in the same recorder.
            CancelRecordingStop(pRecorder->GetRecorderID(), uiReason);
            return;
        }
        // A channel of -1 leaves that kind out: motion passes -1 for audio, an audio-only port
        // alarm -1 for video. The result of SetRecording is not used, so a start that fails is
        // tried again only when a later trigger reports the alarm.
        SCaptureDeviceCommand request;
        request.DeviceID = iDeviceID;
        request.VideoChannel = iVideo;
        request.AudioChannel = iAudio;
        SetRecording(request, uiReason);
        return;
    }
    // A recording that runs for other reasons is left alone: if it was started by hand and never
    // got the motion reason, the end of motion finds the bit clear and schedules nothing.
    if (pRecorder && (pRecorder->GetReasons() & uiReason) != 0)
        ScheduleRecordingStop(pRecorder, GetStopReason(uiReason));
}

// Works on the hub's last status at the time the task runs, not on the one that caused it to be
// scheduled. Every path must reach the Release at the end, so do not return early.
void CMediaRecordersCollection::TaskToHandleNewDeviceStatus(IScheduler*, void*, int32_t iDeviceID, bool*)
{
    TRACE_FRAME("MRC::TTHNDS");
    TRACE_WATCH(iDeviceID);
    IMessagingHub* pHub = GetProtocolManagement();
    CCaptureDeviceStatus status;
    if (pHub && !pHub->IsReleasingResources() && pHub->GetLastDeviceStatus(iDeviceID, status))
    {
        OpenChannels(status);
        if (m_Configuration.m_bRecordIfMotionDetected)
            RecordOnMotionDetection(status);
        if (m_Configuration.m_bRecordVideoOnAlarm || m_Configuration.m_bRecordAudioOnAlarm)
        {
            // The call with -1 judges the default channels, the loop then each port's own
            // channels: a status with two input ports gives calls for -1, 0 and 1.
            UpdateInputPortRecording(iDeviceID, -1);
            for (size_t i = 0; i < status.InputPorts.size(); ++i)
                UpdateInputPortRecording(iDeviceID, static_cast<int32_t>(i));
        }
    }
    // The reference the slot took when it scheduled this task.
    Release();
}

// Brings the device's offline recorders back online and asks the device to stream the channels
// they need, with at most one command per media type. Recorders on video 0 with audio 0 and on
// video 1 with audio 0 give one video command for 0 and 1 and one audio command for 0.
void CMediaRecordersCollection::OpenChannels(const CCaptureDeviceStatus& status)
{
    TRACE_FRAME("MRC::OpCh");
    const int32_t iDeviceID = status.DeviceID;
    std::set<int32_t> videoChannels, audioChannels;
    // The recorders as they are now; each is called under its own lock.
    MediaRecordersList recorders;
    CollectAllRecorders(recorders);
    for (CMediaRecorder* pRecorder : recorders)
    {
        if (pRecorder->GetDeviceID() != iDeviceID)
            continue;
        // Only a recorder that was offline adds its channels, so a status that arrives while all
        // are online sends no streaming command.
        if (!pRecorder->IsOnline())
        {
            const int32_t iAudio = pRecorder->GetAudioChannel();
            const int32_t iVideo = pRecorder->GetVideoChannel();
            if (iAudio >= 0 && status.IsAudioChannelEnabled(iAudio))
                audioChannels.insert(iAudio);
            if (iVideo >= 0 && status.IsVideoChannelEnabled(iVideo))
                videoChannels.insert(iVideo);
            pRecorder->SetOnline(true);
        }
        // Runs for recorders that were already online too, and after SetOnline for those that just
        // came back.
        pRecorder->HandleDeviceStatusUpdate(status);
    }
    ReleaseMediaRecorders(recorders);
    for (int32_t iMediaType : {MEDIA_TYPE_VIDEO, MEDIA_TYPE_AUDIO})
    {
        const std::set<int32_t>& channels = iMediaType == MEDIA_TYPE_VIDEO ? videoChannels : audioChannels;
        if (channels.empty())
            continue;
        SCaptureDeviceCommand command;
        command.Type = COMMAND_START_STREAMING_MULTIPLE;
        command.DeviceID = iDeviceID;
        command.MediaType = iMediaType;
        command.Indices.assign(channels.begin(), channels.end());
        SendDeviceCommand(command, true);
    }
}

// Walks all video channels of the status, with or without motion, so it ends motion recordings as
// well as starting them. The position in VideoChannels is the channel number.
void CMediaRecordersCollection::RecordOnMotionDetection(const CCaptureDeviceStatus& status)
{
    TRACE_FRAME("MRC::ROMD");
    const int32_t iDeviceID = status.DeviceID;
    if (!PassesRemoteDeviceGate(iDeviceID))
        return;
    for (size_t i = 0; i < status.VideoChannels.size(); ++i)
    {
        const int32_t iChannel = static_cast<int32_t>(i);
        SRecorderRef recorder;
        // When several recorders match the channel, the one with the lowest id takes the motion
        // reason.
        FindVideoRecorder(iDeviceID, iChannel, &recorder.m_pRecorder);
        // Both flags are needed: a channel whose detection is switched off counts as having no
        // motion, even if MotionDetected is still set.
        const bool bAlarm = status.VideoChannels[i].DetectMotion && status.VideoChannels[i].MotionDetected;
        ApplyAlarm(bAlarm, recorder.m_pRecorder, RECORDING_REASON_MOTION, iDeviceID, iChannel, -1);
    }
}

void CMediaRecordersCollection::StartMotionRecording(int32_t iDeviceID, int32_t iVideoIndex)
{
    TRACE_FRAME("MRC::StaMoR");
    SRecorderRef recorder;
    FindVideoRecorder(iDeviceID, iVideoIndex, &recorder.m_pRecorder);
    ApplyAlarm(true, recorder.m_pRecorder, RECORDING_REASON_MOTION, iDeviceID, iVideoIndex, -1);
}

// Without a recorder on the channel, ApplyAlarm gets null and no alarm, and does nothing.
void CMediaRecordersCollection::StopMotionRecording(int32_t iDeviceID, int32_t iVideoIndex)
{
    TRACE_FRAME("MRC::StoMoR");
    SRecorderRef recorder;
    FindVideoRecorder(iDeviceID, iVideoIndex, &recorder.m_pRecorder);
    ApplyAlarm(false, recorder.m_pRecorder, RECORDING_REASON_MOTION, iDeviceID, iVideoIndex, -1);
}

// Judges by type and value alone. The remote device gate and the configuration are checked later
// in the task, so true does not promise that anything happens. A video channel event with value 1
// gives false, one with value 0 gives true.
bool CMediaRecordersCollection::EventConcernsRecorders(const SCaptureDeviceEvent& event)
{
    TRACE_FRAME("MRC::ECR");
    // The types TaskToHandleDeviceEvent acts on, with the values it acts on.
    switch (event.Type)
    {
    case EVENT_AUDIO_CHANNEL_ENABLED:
    case EVENT_VIDEO_CHANNEL_ENABLED:
    case EVENT_VISUAL_MOTION_DETECTION_ENABLED: return event.Value == 0;
    case EVENT_INPUT_PORT_VALUE_SET:
    case EVENT_VISUAL_MOTION_DETECTED:
    case EVENT_ZONE_ENTRY:
    case EVENT_ZONE_EXIT: return true;
    default: return false;
    }
}

// Owns the event copy and one reference to the collection. Both are given up at the end, also when
// the hub is shutting down or the device does not pass the gate.
void CMediaRecordersCollection::TaskToHandleDeviceEvent(IScheduler*, void* pParameter, int32_t, bool*)
{
    TRACE_FRAME("MRC::TTHDE");
    auto* pEvent = static_cast<SCaptureDeviceEvent*>(pParameter);
    IMessagingHub* pHub = GetProtocolManagement();
    if (pEvent && pHub && !pHub->IsReleasingResources() && PassesRemoteDeviceGate(pEvent->DeviceID))
    {
        const int32_t iDeviceID = pEvent->DeviceID;
        const int32_t iIndex = pEvent->Index;
        switch (pEvent->Type)
        {
        case EVENT_AUDIO_CHANNEL_ENABLED:
        case EVENT_VIDEO_CHANNEL_ENABLED:
        {
            // Only switching a channel off matters here. The break leaves the switch, so the event
            // is still deleted and the reference released.
            if (pEvent->Value != 0)
                break;
            const bool bAudio = pEvent->Type == EVENT_AUDIO_CHANNEL_ENABLED;
            MediaRecordersList recorders;
            CollectAllRecorders(recorders);
            for (CMediaRecorder* pRecorder : recorders)
            {
                if (pRecorder->GetDeviceID() != iDeviceID ||
                    (bAudio ? pRecorder->GetAudioChannel() : pRecorder->GetVideoChannel()) != iIndex)
                    continue;
                // Uses the record for all reasons, so the stop is not limited to what one trigger
                // started.
                ScheduleRecordingStop(pRecorder, GetStopReason(RECORDING_REASON_ALL));
                // A switched-off video channel stops its first recording only.
                if (!bAudio)
                    break;
            }
            // The break for video leaves only the loop, so the references of the recorders not
            // visited are released here as well.
            ReleaseMediaRecorders(recorders);
            break;
        }
        // The event's value is not passed on: the port states are read again from the hub's last
        // status.
        case EVENT_INPUT_PORT_VALUE_SET:
            UpdateInputPortRecording(iDeviceID, iIndex);
            break;
        case EVENT_VISUAL_MOTION_DETECTED:
            if (m_Configuration.m_bRecordIfMotionDetected)
            {
                if (pEvent->Value != 0)
                    StartMotionRecording(iDeviceID, iIndex);
                else
                    StopMotionRecording(iDeviceID, iIndex);
            }
            break;
        // Switching detection off counts as the end of motion, so a recording does not wait for a
        // motion event that a disabled detector may not send.
        case EVENT_VISUAL_MOTION_DETECTION_ENABLED:
            if (m_Configuration.m_bRecordIfMotionDetected && pEvent->Value == 0)
                StopMotionRecording(iDeviceID, iIndex);
            break;
        // Entry and exit take the same path, because the alarm is worked out again from the
        // device's whole fence list and not from the event.
        case EVENT_ZONE_ENTRY:
        case EVENT_ZONE_EXIT:
            CheckDeviceGeoFences(iDeviceID, true);
            break;
        default:
            break;
        }
    }
    delete pEvent;
    Release();
}

// Picks candidate channels, then decides for each whether it is in alarm. A negative index takes
// the default channels; an index from 0 takes the channels attached to that port. The decision
// looks at all ports, not just the changed one: if ports 0 and 1 both list video 2 and port 0
// returns to its default, video 2 records on until port 1 does too.
void CMediaRecordersCollection::UpdateInputPortRecording(int32_t iDeviceID, int32_t iPortIndex)
{
    TRACE_FRAME("KZT::SSIPR");
    TRACE_WATCH(iDeviceID);
    TRACE_WATCH(iPortIndex);
    const bool bVideo = m_Configuration.m_bRecordVideoOnAlarm;
    const bool bAudio = m_Configuration.m_bRecordAudioOnAlarm;
    IMessagingHub* pHub = GetProtocolManagement();
    if ((!bVideo && !bAudio) || !pHub)
        return;
    CCaptureDeviceConfiguration configuration;
    CCaptureDeviceStatus status;
    // Both records are needed to judge a port. If either is missing, recordings are neither
    // started nor stopped.
    if (!pHub->GetLastDeviceConfig(iDeviceID, configuration) || !pHub->GetLastDeviceStatus(iDeviceID, status))
        return;
    CCaptureDeviceStatusExtension extension;
    const bool bHasExtension = pHub->GetDeviceInfoPart3(iDeviceID, extension);

    std::set<int32_t> videoCandidates, audioCandidates;
    if (iPortIndex < 0)
    {
        if (bVideo && status.DefaultChannel >= 0)
            videoCandidates.insert(status.DefaultChannel);
        if (bAudio && status.DefaultAudioChannel >= 0)
            audioCandidates.insert(status.DefaultAudioChannel);
        if (!bHasExtension)
            return;
    }
    else
    {
        int32_t iDefaultValue = -1;
        // A port without a default value, or with a negative one, has no resting state to compare
        // with and triggers nothing.
        if (!configuration.GetInputPortDefaultValue(iPortIndex, iDefaultValue) || iDefaultValue < 0)
            return;
        if (bVideo)
            configuration.GetInputPortVideoChannels(iPortIndex, videoCandidates);
        if (bAudio)
            configuration.GetInputPortAudioChannels(iPortIndex, audioCandidates);
    }

    // The ports whose value is not their default.
    std::vector<const SInputPortDescription*> alarmedPorts;
    for (size_t i = 0; i < configuration.InputPorts.size(); ++i)
    {
        int32_t iValue = -1;
        WideString wsName;
        if (!status.GetInputPort(static_cast<int32_t>(i), iValue, wsName))
            iValue = -1;
        // The comparison is with the port's own default, so either level can be the alarm: with
        // default 1, a reading of 0 is an alarm and 1 is not. The pointers lead into the local
        // configuration, whose port list must not change while they are used.
        if (iValue != configuration.InputPorts[i].DefaultValue)
            alarmedPorts.push_back(&configuration.InputPorts[i]);
    }
    // A port wakeup and the count of dynamic ports in alarm name no channel, so they count for the
    // device's default channels only.
    const bool bDefaultChannelsAlarm =
        status.PortWakeup || (bHasExtension && extension.CountDynamicInputPortsInAlarm() > 0);
    // The member pointer selects the video or the audio list, so one search serves both loops. A
    // single alarmed port that lists the channel is enough.
    auto listedByAlarmedPort = [&](int32_t iChannel, std::vector<int32_t> SInputPortDescription::*pChannels) {
        for (const SInputPortDescription* pPort : alarmedPorts)
        {
            const std::vector<int32_t>& channels = pPort->*pChannels;
            if (std::find(channels.begin(), channels.end(), iChannel) != channels.end())
                return true;
        }
        return false;
    };

    for (int32_t iVideo : videoCandidates)
    {
        // The audio channel paired with the video channel is part of the search and of a new
        // recording, so start and end of the alarm look for the same pair.
        const int32_t iAudio = status.GetVideoChannelAudioChannel(iVideo);
        SRecorderRef recorder;
        FindRecorder(iDeviceID, iVideo, iAudio, &recorder.m_pRecorder);
        const bool bAlarm = listedByAlarmedPort(iVideo, &SInputPortDescription::VideoChannels) ||
                            (iVideo == status.DefaultChannel && bDefaultChannelsAlarm);
        ApplyAlarm(bAlarm, recorder.m_pRecorder, RECORDING_REASON_INPUT_PORT, iDeviceID, iVideo, iAudio);
    }
    for (int32_t iAudio : audioCandidates)
    {
        SRecorderRef recorder;
        // The -1 asks for a recorder without video, so port audio is handled apart from the video
        // recorders above.
        FindRecorder(iDeviceID, -1, iAudio, &recorder.m_pRecorder);
        const bool bAlarm = listedByAlarmedPort(iAudio, &SInputPortDescription::AudioChannels) ||
                            (iAudio == status.DefaultAudioChannel && bDefaultChannelsAlarm);
        ApplyAlarm(bAlarm, recorder.m_pRecorder, RECORDING_REASON_INPUT_PORT, iDeviceID, -1, iAudio);
    }
}

// Dynamic ports act on the default channels, hence the index -1. Their state is read from the hub,
// so a change counts only once the hub has stored it.
void CMediaRecordersCollection::HandleDynamicInputPortChange(int32_t iDeviceID)
{
    TRACE_FRAME("MRC::HDIPC");
    UpdateInputPortRecording(iDeviceID, -1);
}

void CMediaRecordersCollection::HandleDynamicInputPortDefinition(int32_t iDeviceID, const WideString&, int32_t,
                                                                 int32_t)
{
    TRACE_FRAME("MRC::HDIPD");
    HandleDynamicInputPortChange(iDeviceID);
}

// Removing the last dynamic port in alarm can end the alarm of the default channels and so
// schedule a stop.
void CMediaRecordersCollection::HandleDynamicInputPortRemoved(int32_t iDeviceID, const WideString&)
{
    TRACE_FRAME("MRC::HDIPR");
    HandleDynamicInputPortChange(iDeviceID);
}

// Later locations are not checked here; after the first one, zone events and new fence lists lead
// to the check.
void CMediaRecordersCollection::HandleDeviceLocation(const SLocationFix& location)
{
    TRACE_FRAME("MRC::HDL");
    if ((location.m_uiFlags & LOCATION_FLAG_FIRST_SINCE_START) != 0)
        CheckDeviceGeoFences(location.m_iDeviceID, false);
}

// A device without fences is left as it is: neither a start nor a stop comes from here.
void CMediaRecordersCollection::CheckDeviceGeoFences(int32_t iDeviceID, bool bLocationRequired)
{
    TRACE_FRAME("MRC::CDGF");
    IMessagingHub* pHub = GetProtocolManagement();
    FencesList fences;
    if (pHub && pHub->GetLastDeviceFences(iDeviceID, fences) && !fences.empty())
        LookForGeoFenceAlarm(iDeviceID, fences, bLocationRequired);
}

// Passes the list on even when it is empty, unlike CheckDeviceGeoFences, so a change that removes
// the fences is judged too.
void CMediaRecordersCollection::HandleDeviceGeofences(int32_t iDeviceID, const FencesList& fences)
{
    TRACE_FRAME("MRC::HDGF");
    LookForGeoFenceAlarm(iDeviceID, fences, true);
}

void CMediaRecordersCollection::LookForGeoFenceAlarm(int32_t iDeviceID, const FencesList& fences,
                                                     bool bLocationRequired)
{
    TRACE_FRAME("MRC::LFGFA");
    IMessagingHub* pHub = GetProtocolManagement();
    if (!pHub)
        return;
    // Only asks whether the hub knows a location; its coordinates are not used.
    // HandleDeviceLocation passes false because it already has a location in hand.
    if (bLocationRequired)
    {
        SLocationFix location;
        if (!pHub->GetDeviceLastLocation(iDeviceID, location))
            return;
    }
    const bool bVideo = m_Configuration.m_bRecordVideoOnAlarm;
    const bool bAudio = m_Configuration.m_bRecordAudioOnAlarm;
    if (!bVideo && !bAudio)
        return;
    const bool bAlarm = HasFenceAlarm(fences);
    CCaptureDeviceStatus status;
    if (!pHub->GetLastDeviceStatus(iDeviceID, status))
        return;
    // A kind that is switched off in the configuration becomes -1, the same as a device without a
    // default channel of that kind.
    const int32_t iVideo = bVideo ? status.DefaultChannel : -1;
    int32_t iAudio = bAudio ? status.DefaultAudioChannel : -1;
    if (iVideo < 0 && iAudio < 0)
        return;
    // With only video set, the audio paired with the default video channel is recorded along with
    // it. The video channel cannot be negative here, as audio is still -1 and the check above
    // would have returned.
    if (bVideo && !bAudio)
        iAudio = status.GetVideoChannelAudioChannel(iVideo);
    SRecorderRef recorder;
    FindRecorder(iDeviceID, iVideo, iAudio, &recorder.m_pRecorder);
    ApplyAlarm(bAlarm, recorder.m_pRecorder, RECORDING_REASON_ZONE, iDeviceID, iVideo, iAudio);
}

// Every recorder of the device goes offline. Those without the manual reason leave the map; those
// with it stay, and OpenChannels puts them online again when a status arrives. Unlike the other
// two tasks, it does not ask whether the hub is shutting down.
void CMediaRecordersCollection::TaskToHandleDeviceDisconnection(IScheduler*, void*, int32_t iDeviceID, bool*)
{
    TRACE_FRAME("MRC::TTHDD");
    TRACE_WATCH(iDeviceID);
    // What the device sent before it went is written first.
    if (HasRecordingBuffer())
        DrainBufferedMediaPackets();
    MediaRecordersList recorders;
    // The loop runs over a counted copy of the list, so erasing from the map does not disturb it
    // and each recorder outlives its turn.
    CollectAllRecorders(recorders);
    int32_t iErased = 0;
    for (CMediaRecorder* pRecorder : recorders)
    {
        if (pRecorder->GetDeviceID() != iDeviceID)
            continue;
        pRecorder->SetOffline();
        CMediaRecorder* pErased = nullptr;
        {
            CMutualExclusionLock lock(m_StopsLock);
            // Check and removal share one hold of the lock, so ApplyAlarm cannot add a reason to a
            // recorder between them. A recorder with both manual and motion reasons stays.
            if ((pRecorder->GetReasons() & RECORDING_REASON_MANUAL) == 0)
                pErased = EraseRecorder(pRecorder->GetRecorderID());
        }
        // Null also when something else took the recorder out of the map first; it is then not
        // counted here.
        if (pErased)
        {
            // Gives up the map's reference outside the lock. The list still holds one, so the
            // recorder's files close at the earliest when the list is released.
            pErased->Release();
            ++iErased;
        }
    }
    ReleaseMediaRecorders(recorders);
    // One notice covers all the recorders removed, and it follows the release of the list. The
    // flag is false because no manual recording ended.
    if (iErased > 0)
        NotifyRecordingStateChange(false);
    // Must stay last: this may be the final reference, and the collection may not be touched after
    // it.
    Release();
}
