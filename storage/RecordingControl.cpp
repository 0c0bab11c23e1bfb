// Recording control: starting, extending, timed and immediate stops, the
// restart of saved recordings, the status list, configuration changes and the
// closing of all files. Members of CMediaRecordersCollection.

#include "storage/RecordingStorage.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaRecorderStatus.h"
#include "storage/OldFilesRemover.h"

namespace
{
constexpr int32_t MEDIA_TYPE_VIDEO = 1;
constexpr int32_t MEDIA_TYPE_AUDIO = 2;
constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr char STOP_RECORDING_TASK_NAME[] = "stop recording";

// The level is tested first, so no XML document is built for a message that would not be logged.
void LogSavedEntry(IXMLLogger* pLogger, const char16_t* wszText, const SChannelIdentifier& entry)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementInt64(message, u"DeviceID", entry.DeviceID);
    AppendParameterElementInt64(message, u"RecordingID", entry.Identifier);
    AppendParameterElementInt64(message, u"VideoChannel", entry.VideoChannel);
    AppendParameterElementInt64(message, u"AudioChannel", entry.AudioChannel);
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}
// Sends "Start Streaming" or "Stop Streaming" for one channel as the
// collection's own monitor handler.
void SendStreamingCommand(CMediaRecordersCollection* pCollection, int32_t iType, int32_t iDeviceID,
                                 int32_t iMediaType, int32_t iIndex)
{
    TRACE_FRAME("MRC::SSC");
    SCaptureDeviceCommand command;
    command.Type = iType;
    command.DeviceID = iDeviceID;
    command.MediaType = iMediaType;
    command.Index = iIndex;
    pCollection->SendDeviceCommand(command, true);
}
} // namespace

// Returns the ID of the recorder that now carries the reasons, new or already running. The result
// is -1 when there is no hub, when the status leaves no enabled channel to record, or when no
// recorder can be made. A negative channel index means no such channel.
int32_t CMediaRecordersCollection::SetRecording(SCaptureDeviceCommand& request, uint32_t uiReasonFlags)
{
    TRACE_FRAME("MRC::SetR");
    const int32_t iDeviceID = request.DeviceID;
    int32_t iVideoChannelIndex = request.VideoChannel;
    int32_t iAudioChannelIndex = request.AudioChannel;
    TRACE_WATCH(uiReasonFlags);
    TRACE_WATCH(iDeviceID);
    TRACE_WATCH(iVideoChannelIndex);
    TRACE_WATCH(iAudioChannelIndex);
    IMessagingHub* pHub = GetProtocolManagement();
    if (!pHub)
        return -1;
    CCaptureDeviceStatus status;
    const bool bHasStatus = pHub->GetLastDeviceStatus(iDeviceID, status);
    // Without a status the requested channels are taken as they are. With one they are narrowed:
    // if video 2 is enabled and audio is -1, the audio channel tied to video 2 is added. If video
    // 2 is disabled but audio 1 was asked for, the request becomes audio only.
    if (bHasStatus)
    {
        if (iVideoChannelIndex >= 0)
        {
            if (status.IsVideoChannelEnabled(iVideoChannelIndex))
            {
                if (iAudioChannelIndex < 0)
                    iAudioChannelIndex = status.GetVideoChannelAudioChannel(iVideoChannelIndex);
            }
            else if (iAudioChannelIndex < 0)
                return -1;
            else
                iVideoChannelIndex = -1;
        }
        // This also tests an audio channel filled in from the video channel above. A disabled one
        // is dropped and the video is recorded alone; the request fails only if no video is left
        // either.
        if (iAudioChannelIndex >= 0 && !status.IsAudioChannelEnabled(iAudioChannelIndex))
        {
            if (iVideoChannelIndex < 0)
                return -1;
            iAudioChannelIndex = -1;
        }
    }
    const bool bLocalDevice = pHub->HasDeviceHandler(iDeviceID);
    // The device streams only channels its status enables: one that is away
    // or has not sent its status yet would refuse the request, and an online
    // recorder is never asked again. Offline, the device's next status opens
    // the channels.
    const bool bOnline = bLocalDevice || (bHasStatus && pHub->IsKnownDevice(iDeviceID));

    CMediaRecorder* pRecorder = nullptr;
    bool bNew = false;
    bool bManualNewlySet = false;
    bool bChanged = false;
    {
        // Looking up, creating and adding the reasons is one step against
        // other starts and stops: two requests for the same channels never
        // make two recorders, and a stop never drops a recorder a start has
        // just found.
        CMutualExclusionLock lock(m_StopsLock);
        if (!FindRecorder(iDeviceID, iVideoChannelIndex, iAudioChannelIndex, &pRecorder))
        {
            if (!CreateNewRecorder(iDeviceID, &pRecorder))
                return -1;
            bNew = true;
            // All of this is set before the lock goes, so a second request waiting for it searches
            // a recorder that already has its channels.
            pRecorder->SetLocalDevice(bLocalDevice);
            pRecorder->SetOnline(bOnline);
            if (iVideoChannelIndex >= 0)
                pRecorder->SetVideoChannel(iVideoChannelIndex);
            if (iAudioChannelIndex >= 0)
                pRecorder->SetAudioChannel(iAudioChannelIndex);
        }
        // Must be read before AddReasons, which sets the bit. A recorder running for motion (2)
        // that gets a manual request (1) yields true here and ends with 3; a second manual request
        // yields false.
        bManualNewlySet = (uiReasonFlags & RECORDING_REASON_MANUAL) != 0 &&
                          (pRecorder->GetReasons() & RECORDING_REASON_MANUAL) == 0;
        bChanged = pRecorder->AddReasons(uiReasonFlags);
    }
    // Only a new recorder asks the device for its channels, and it does so after the lock is
    // released. A further reason on a running recorder sends no command.
    if (bNew && bOnline)
    {
        if (iVideoChannelIndex >= 0)
            SendStreamingCommand(this, COMMAND_START_STREAMING, iDeviceID, MEDIA_TYPE_VIDEO, iVideoChannelIndex);
        if (iAudioChannelIndex >= 0)
            SendStreamingCommand(this, COMMAND_START_STREAMING, iDeviceID, MEDIA_TYPE_AUDIO, iAudioChannelIndex);
    }
    else if (bNew && pHub->GetLastDeviceStatus(iDeviceID, status) && pHub->IsKnownDevice(iDeviceID))
    {
        // The status came while the recorder was being made: its task may
        // have looked before the recorder was there.
        OpenChannels(status);
    }
    if (bChanged)
        NotifyRecordingStateChange(bManualNewlySet);
    // The ID is read while this method still holds its reference: a stop may have taken the
    // recorder out of the collection since the lock was released, and then Release may destroy it.
    const int32_t iRecorderID = pRecorder->GetRecorderID();
    pRecorder->Release();
    return iRecorderID;
}

// Takes the reasons in uiMask away and hands the recorder over only when none is left. Null means
// either an unknown ID or a recorder that goes on for other reasons. With reasons 3, mask 2 leaves
// 1 and returns null; mask 1 then leaves 0 and returns the recorder.
CMediaRecorder* CMediaRecordersCollection::DetachRecorder(int32_t iRecorderID, bool bNotify, uint32_t uiMask)
{
    TRACE_FRAME("MRC::DetRec");
    TRACE_WATCH(iRecorderID);
    CMediaRecorder* pRecorder = nullptr;
    {
        CMutualExclusionLock lock(m_StopsLock);
        if (!FindRecorderByID(iRecorderID, &pRecorder))
            return nullptr;
        pRecorder->RemoveReasons(uiMask);
        if (pRecorder->GetReasons() == 0)
        {
            // Removing the reasons, testing for zero and erasing happen under one lock, so a start
            // cannot add a reason in between. The reference from the search is given back here;
            // the returned one is the caller's to release.
            CMediaRecorder* pErased = EraseRecorder(iRecorderID);
            pRecorder->Release();
            return pErased;
        }
    }
    // Reached only if the recorder keeps running. When it was erased, StopRecording sends the
    // notification instead, so a stop is reported once.
    if (bNotify)
        NotifyRecordingStateChange((uiMask & RECORDING_REASON_MANUAL) != 0);
    pRecorder->Release();
    return nullptr;
}

// Returns true only if the recording has really ended. False covers an unknown ID as well as a
// recorder that other reasons keep alive, and HandleConfigurationChange relies on that difference.
bool CMediaRecordersCollection::StopRecording(int32_t iRecorderID, bool bNotify, uint32_t uiMask)
{
    TRACE_FRAME("MRC::StopR");
    TRACE_WATCH(iRecorderID);
    TRACE_WATCH(uiMask);
    // Packets already accepted for the recording are written before it can
    // go.
    if (HasRecordingBuffer())
        DrainBufferedMediaPackets();
    CMediaRecorder* pRecorder = DetachRecorder(iRecorderID, bNotify, uiMask);
    if (!pRecorder)
        return false;
    const int32_t iDeviceID = pRecorder->GetDeviceID();
    const int32_t iVideoIndex = pRecorder->GetVideoChannel();
    const int32_t iAudioIndex = pRecorder->GetAudioChannel();
    if (bNotify)
        NotifyRecordingStateChange((uiMask & RECORDING_REASON_MANUAL) != 0);
    CMediaRecorder* pOther = nullptr;
    // A channel's stream can serve several recorders. The stopped one has already left the
    // collection, so a hit here is a different recorder that still needs the stream. With
    // recorders for video 0 with audio 1 and for video 2 with audio 1, stopping the first ends the
    // stream of video 0 but leaves audio 1 running.
    if (iVideoIndex >= 0)
    {
        if (!FindVideoRecorder(iDeviceID, iVideoIndex, &pOther))
            SendStreamingCommand(this, COMMAND_STOP_STREAMING, iDeviceID, MEDIA_TYPE_VIDEO, iVideoIndex);
    }
    if (iAudioIndex >= 0)
    {
        if (!FindAudioRecorder(iDeviceID, iAudioIndex, &pOther))
            SendStreamingCommand(this, COMMAND_STOP_STREAMING, iDeviceID, MEDIA_TYPE_AUDIO, iAudioIndex);
    }
    if (pOther)
        pOther->Release();
    // The last reference closes the recording's files.
    pRecorder->Release();
    return true;
}

// The whole mask must match, so a combined value such as 20 does not find the record for 4 or for
// 16. The address returned also serves as the task parameter by which a pending stop is found
// again, so scheduling and cancelling must both use these records.
SRecordingStopReason* CMediaRecordersCollection::GetStopReason(uint32_t uiMask)
{
    TRACE_FRAME("MRC::GSR");
    for (SRecordingStopReason& reason : m_StopReasons)
    {
        if (reason.m_uiMask == uiMask)
            return &reason;
    }
    return nullptr;
}

void CMediaRecordersCollection::ScheduleRecordingStop(CMediaRecorder* pRecorder, SRecordingStopReason* pReason)
{
    TRACE_FRAME("MRC::ScReSto");
    if (!pRecorder || !pReason)
        return;
    int64_t llDelay = 0;
    // A manual stop keeps the delay of 0 but still goes through the scheduler, so the recording is
    // not torn down inside the caller. Other reasons wait for the configured event time.
    if ((pReason->m_uiMask & RECORDING_REASON_MANUAL) == 0)
    {
        const int32_t iEventTime = m_Configuration.m_iRecordingEventTime;
        if (iEventTime < 1)
        {
            // Without an event time an automatic recording turns manual and
            // runs until it is stopped as one.
            const bool bAdded = pRecorder->AddReasons(RECORDING_REASON_MANUAL);
            // The old reason goes only after the manual one is in. A motion recording passes from
            // 2 over 3 to 1 and never through 0, the value at which DetachRecorder drops a
            // recorder.
            const bool bRemoved = pRecorder->RemoveReasons(pReason->m_uiMask);
            if (bAdded || bRemoved)
                NotifyRecordingStateChange(bAdded);
            return;
        }
        // Widened before the multiplication: an event time of 3000 seconds gives 3000000000
        // microseconds, more than a 32-bit integer holds.
        llDelay = static_cast<int64_t>(iEventTime) * MICROSECONDS_PER_SECOND;
    }
    IMessagingHub* pHub = GetProtocolManagement();
    IScheduler* pScheduler = pHub ? pHub->GetStorageScheduler() : nullptr;
    // Without a scheduler no stop is planned and the recording runs on.
    if (!pScheduler)
        return;
    const int32_t iRecorderID = pRecorder->GetRecorderID();
    // One pending stop per recorder and reason: an alarm that keeps ending
    // does not stack stops that a returning alarm could not all cancel.
    CMutualExclusionLock lock(m_StopsLock);
    // A stop that is already pending keeps its time; asking again does not push it back.
    if (pScheduler->FindTask(nullptr, &CMediaRecordersCollection::StopRecordingTask, pReason, iRecorderID))
        return;
    // The task carries the recorder's ID and not its pointer, so it holds no reference. If the
    // recorder has gone by the time the task runs, StopRecording finds no such ID and returns
    // false.
    pScheduler->Schedule(llDelay, STOP_RECORDING_TASK_NAME, nullptr, &CMediaRecordersCollection::StopRecordingTask,
                         nullptr, pReason, iRecorderID);
}

// Looks for the same callback, reason record and recorder ID that ScheduleRecordingStop used. A
// stop pending for another reason of the same recorder stays in place.
bool CMediaRecordersCollection::CancelRecordingStop(int32_t iRecorderID, uint32_t uiReason)
{
    TRACE_FRAME("MRC::CRS");
    SRecordingStopReason* pReason = GetStopReason(uiReason);
    IMessagingHub* pHub = GetProtocolManagement();
    IScheduler* pScheduler = pHub ? pHub->GetStorageScheduler() : nullptr;
    if (!pReason || !pScheduler)
        return false;
    CMutualExclusionLock lock(m_StopsLock);
    return pScheduler->RemoveTasks(nullptr, &CMediaRecordersCollection::StopRecordingTask, pReason, iRecorderID);
}

void CMediaRecordersCollection::CancelAllRecordingStops()
{
    TRACE_FRAME("MRC::CARS");
    IMessagingHub* pHub = GetProtocolManagement();
    IScheduler* pScheduler = pHub ? pHub->GetStorageScheduler() : nullptr;
    if (!pScheduler)
        return;
    CMutualExclusionLock lock(m_StopsLock);
    // No reason record or recorder ID narrows the search here, so the callback alone selects the
    // tasks.
    pScheduler->RemoveTasks(nullptr, &CMediaRecordersCollection::StopRecordingTask);
}

// Runs without an object of its own: the reason record leads back to the collection and supplies
// the mask, and iValue is the recorder ID. The record must therefore outlive every task that
// points to it.
void CMediaRecordersCollection::StopRecordingTask(IScheduler*, void* pParameter, int32_t iValue, bool*)
{
    TRACE_FRAME("MRC::SRT");
    auto* pReason = static_cast<SRecordingStopReason*>(pParameter);
    if (pReason && pReason->m_pCollection)
        pReason->m_pCollection->StopRecording(iValue, true, pReason->m_uiMask);
}

// The flag tells the hub whether the manual reason was involved in the change. None of the callers
// here holds its own lock on m_StopsLock while calling, so the hub's work does not block other
// starts and stops.
void CMediaRecordersCollection::NotifyRecordingStateChange(bool bManualFlag)
{
    TRACE_FRAME("MRC::URSC");
    TRACE_WATCH(bManualFlag);
    IMessagingHub* pHub = GetProtocolManagement();
    if (!pHub)
        return;
    pHub->DistributeMediaRecorderStatus();
    pHub->HandleLocalRecordingStateChange(bManualFlag);
}

bool CMediaRecordersCollection::GetStatus(SMediaRecorderStatus& status)
{
    TRACE_FRAME("MRC::GS");
    // Works on a collected list whose references are given back by ReleaseMediaRecorders, so a
    // recorder stopped meanwhile stays valid while it is read.
    MediaRecordersList recorders;
    CollectAllRecorders(recorders);
    status.Recordings.clear();
    status.Recordings.reserve(recorders.size());
    for (CMediaRecorder* pRecorder : recorders)
    {
        SChannelIdentifier entry;
        entry.Identifier = pRecorder->GetRecorderID();
        entry.DeviceID = pRecorder->GetDeviceID();
        entry.VideoChannel = pRecorder->GetVideoChannel();
        entry.AudioChannel = pRecorder->GetAudioChannel();
        // Of the reasons only the manual one goes into the status. That is also the one
        // StartRecordingsFromSavedStatus asks for.
        entry.Manual = (pRecorder->GetReasons() & RECORDING_REASON_MANUAL) != 0;
        status.Recordings.push_back(entry);
    }
    ReleaseMediaRecorders(recorders);
    return true;
}

// Counts only recorders made here. One that already covers a saved channel just gains the manual
// reason, while a new one for an unreachable device does count, although its streaming is not
// requested yet.
int32_t CMediaRecordersCollection::StartRecordingsFromSavedStatus(const SMediaRecorderStatus& status)
{
    TRACE_FRAME("MRC::SRFSS");
    IMessagingHub* pHub = GetProtocolManagement();
    if (!pHub)
        return 0;
    int32_t iStarted = 0;
    for (const SChannelIdentifier& entry : status.Recordings)
    {
        const int32_t iDeviceID = entry.DeviceID;
        if (!entry.Manual)
        {
            LogSavedEntry(m_pLogger, u"Recording is not manual", entry);
            continue;
        }
        const bool bLocalDevice = pHub->HasDeviceHandler(iDeviceID);
        if (!bLocalDevice && !m_bRecordFromRemoteDevices)
        {
            LogSavedEntry(m_pLogger, u"Recording is not from a local device and not recording from remote devices",
                          entry);
            continue;
        }
        bool bNeedVideo = false;
        bool bNeedAudio = false;
        CMediaRecorder* pRecorder = nullptr;
        const bool bKnown = pHub->IsKnownDevice(iDeviceID);
        // Taken anew for each entry and held from the search until the new recorder has its
        // reason. The early continues below release it on leaving the loop body.
        CMutualExclusionLock lock(m_StopsLock);
        if (entry.VideoChannel >= 0)
        {
            if (FindVideoRecorder(iDeviceID, entry.VideoChannel, &pRecorder))
                pRecorder->AddReasons(RECORDING_REASON_MANUAL);
            else
                bNeedVideo = true;
        }
        if (entry.AudioChannel >= 0)
        {
            // With the video missing, one new recorder takes both channels and the audio is not
            // searched for. With the video found, the audio is looked up by itself, and a miss
            // makes a recorder for the audio alone.
            if (bNeedVideo)
                bNeedAudio = true;
            else if (FindRecorder(iDeviceID, -1, entry.AudioChannel, &pRecorder))
                pRecorder->AddReasons(RECORDING_REASON_MANUAL);
            else
                bNeedAudio = true;
        }
        if (pRecorder)
        {
            pRecorder->Release();
            pRecorder = nullptr;
        }
        // Nothing needed can mean two things: running recorders cover the entry, or it names no
        // channel at all. Only the second is logged.
        if (!bNeedVideo && !bNeedAudio)
        {
            if (entry.VideoChannel < 0 && entry.AudioChannel < 0)
                LogSavedEntry(m_pLogger, u"Recording has no video and no audio channel", entry);
            continue;
        }
        if (!CreateNewRecorder(iDeviceID, &pRecorder))
            continue;
        pRecorder->SetLocalDevice(bLocalDevice);
        if (bNeedVideo)
            pRecorder->SetVideoChannel(entry.VideoChannel);
        if (bNeedAudio)
            pRecorder->SetAudioChannel(entry.AudioChannel);
        // Must happen before the lock is released: with an empty reason set, any stop that names
        // this recorder would find 0 reasons and erase it.
        pRecorder->AddReasons(RECORDING_REASON_MANUAL);
        pRecorder->SetOnline(bKnown);
        // Released by hand so that the commands to the device and the logging below run without
        // the lock.
        lock.Unlock();
        ++iStarted;
        if (bKnown)
        {
            if (bNeedVideo)
                SendStreamingCommand(this, COMMAND_START_STREAMING, iDeviceID, MEDIA_TYPE_VIDEO, entry.VideoChannel);
            if (bNeedAudio)
                SendStreamingCommand(this, COMMAND_START_STREAMING, iDeviceID, MEDIA_TYPE_AUDIO, entry.AudioChannel);
        }
        else
            LogSavedEntry(m_pLogger, u"Recording will not start as the device is not reachable", entry);
        pRecorder->Release();
    }
    if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Recordings Resumed");
        AppendParameterElementInt64(message, u"Started", iStarted);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
    return iStarted;
}

// Ends recordings whose reason the new settings no longer allow. The loop runs over a collected
// list, so recorders erased by StopRecording neither disturb it nor vanish while in use.
void CMediaRecordersCollection::HandleConfigurationChange()
{
    TRACE_FRAME("MRC::HCC");
    MediaRecordersList recorders;
    CollectAllRecorders(recorders);
    bool bStopAttempted = false;
    for (CMediaRecorder* pRecorder : recorders)
    {
        pRecorder->HandleConfigurationChange();
        const int32_t iRecorderID = pRecorder->GetRecorderID();
        // Stops are made without notification, and one is sent at the end however many recorders
        // were affected.
        if ((pRecorder->GetReasons() & RECORDING_REASON_MOTION) != 0 && !m_Configuration.m_bRecordIfMotionDetected)
        {
            bStopAttempted = true;
            // True means the recorder is gone and needs no further check. With reasons 6, motion
            // and input port, the stop removes 2, returns false, and the alarm check below still
            // looks at the remaining 4.
            if (StopRecording(iRecorderID, false, RECORDING_REASON_MOTION))
                continue;
        }
        if ((pRecorder->GetReasons() & (RECORDING_REASON_INPUT_PORT | RECORDING_REASON_ZONE)) == 0)
            continue;
        const int32_t iVideoIndex = pRecorder->GetVideoChannel();
        const int32_t iAudioIndex = pRecorder->GetAudioChannel();
        // For a recorder with both channels only the video setting counts: video 0 with audio 1
        // goes on even if audio on alarm is switched off. The audio setting decides for audio-only
        // recorders.
        const bool bAudioOnly = iAudioIndex >= 0 && iVideoIndex < 0;
        if ((bAudioOnly && !m_Configuration.m_bRecordAudioOnAlarm) ||
            (iVideoIndex >= 0 && !m_Configuration.m_bRecordVideoOnAlarm))
        {
            bStopAttempted = true;
            // Both alarm reasons go in one call. A recorder that is also manual, 1 + 4 + 16 = 21,
            // keeps 1 and runs on.
            StopRecording(iRecorderID, false, RECORDING_REASON_INPUT_PORT | RECORDING_REASON_ZONE);
        }
    }
    // For a recorder stopped above this may be the last reference, whose release closes its files.
    // It therefore comes before the removal of old files.
    ReleaseMediaRecorders(recorders);
    RemoveOldFilesIfNeeded();
    SetRecordingBuffer(m_Configuration.m_iBufferSize);
    // Also sent when no recorder ended, since the stop may still have taken a reason away.
    if (bStopAttempted)
        NotifyRecordingStateChange(false);
}

// Only files are closed: the recorders stay in the collection with their reasons. With bNow false
// each recorder is merely marked, and its file is not closed by this call.
void CMediaRecordersCollection::CloseAllFiles(bool bNow)
{
    TRACE_FRAME("MRC::ClAlIF");
    MediaRecordersList recorders;
    CollectAllRecorders(recorders);
    for (CMediaRecorder* pRecorder : recorders)
    {
        if (bNow)
            pRecorder->CloseFile();
        else
            pRecorder->SetClosePending();
    }
    ReleaseMediaRecorders(recorders);
}
