/*
 * Keeps the running playback agents in a map by playback id and turns playback commands into calls
 * on them. HandlePlaybackCommand is the way in: it creates an agent or looks one up, checks that
 * the sender made it, carries out the command and sets a new timeout that deletes the agent when
 * no further command comes. The map owns one reference on each agent, and a pointer returned to a
 * caller carries another that the caller must release. The mutex guards the map, the hub pointer
 * and the id counter, but agents are opened and closed with it free, so that slow file work does
 * not hold up other playbacks.
 */
#include "transfer/PlaybackAgentsCollection.h"

#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/RefCounted.h"
#include "foundation/TraceFrame.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"
#include "storage/MediaCatalogue.h"
#include "storage/config/MediaRecorderConfiguration.h"
#include "transfer/PlaybackAgent.h"

#include <vector>

CPlaybackAgentsCollection::~CPlaybackAgentsCollection()
{
    TRACE_FRAME("PAC::~PAC");
    // The map holds plain pointers, so destroying it would release none of the agents.
    ReleaseAll();
}

void CPlaybackAgentsCollection::SetProtocolManagement(IMessagingHub* pHub)
{
    TRACE_FRAME("PAC::SPM");
    CMutualExclusionLock lock(m_Mutex);
    AssignSticky(&m_pHub, pHub);
}

void CPlaybackAgentsCollection::SetMaximumPacketDataSize(int32_t iSize)
{
    TRACE_FRAME("PAC::SMPDS");
    CMutualExclusionLock lock(m_Mutex);
    m_iMaximumPacketDataSize = iSize;
    // Agents made later take the size from the member, in CreateNewAgent.
    for (auto& [iID, pAgent] : m_Agents)
        pAgent->SetMaximumPacketDataSize(iSize);
}

void CPlaybackAgentsCollection::SetMaxAgents(int32_t iMax)
{
    TRACE_FRAME("PAC::SMA");
    CMutualExclusionLock lock(m_Mutex);
    // Lowering the cap closes no running agent; it only makes CreateNewAgent refuse until enough
    // of them are gone.
    if (iMax >= 1)
        m_iMaxAgents = iMax;
}

int32_t CPlaybackAgentsCollection::GetAgentsCount()
{
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int32_t>(m_Agents.size());
}

void CPlaybackAgentsCollection::LogDenied(const SCaptureDeviceCommand& command, int32_t iDeviceID)
{
    TRACE_FRAME("PAC::LD");
    // Tested first, so that no XML document is built for a record that would be dropped.
    if (!IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"Server file access denied by device feature");
    AppendParameterElementWString(message, u"Directory", command.Directory);
    AppendParameterElementWString(message, u"File", command.Name);
    AppendParameterElementInt(message, u"Device", iDeviceID);
    AppendParameterElementWString(message, u"Action", command.GetTypeName());
    LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
}

// Works in three stages: the shared state is copied under the lock, the recording is opened and
// checked without it, and the finished agent is put into the map under the lock again. Every
// failure returns null and leaves nothing in the map.
CPlaybackAgent* CPlaybackAgentsCollection::CreateNewAgent(const SCaptureDeviceCommand& command,
                                                          const SPlaybackRequester& requester)
{
    TRACE_FRAME("PAC::CNA");
    // Both texts come from the command and are joined to the storage root below, so they are
    // checked before any path is built from them.
    if (!IsSafeRelativePath(command.Directory) || !IsPlainFileName(command.Name))
        return nullptr;
    IMessagingHub* pHub = nullptr;
    int32_t iPlaybackID = 0;
    int32_t iPacketSize = 0;
    {
        CMutualExclusionLock lock(m_Mutex);
        if (!m_pHub)
            return nullptr;
        if (static_cast<int64_t>(m_Agents.size()) >= m_iMaxAgents)
        {
            if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
            {
                SXMLLogMessage message;
                CreateTextLogMessage(message, u"Playback agents limit reached");
                AppendParameterElementInt(message, u"Limit", m_iMaxAgents);
                LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
            }
            return nullptr;
        }
        pHub = m_pHub;
        // The hub is used after the lock is given up, and SetProtocolManagement or ReleaseAll may
        // replace the member meanwhile; the extra reference keeps the hub alive until then.
        pHub->AddRef();
        // Ids begin at 1 and are not handed back: an opening that fails further down still uses
        // one up.
        iPlaybackID = ++m_iLastPlaybackID;
        iPacketSize = m_iMaximumPacketDataSize;
    }
    CMediaRecorderConfiguration* pConfiguration = pHub->GetRecorderConfiguration();
    WideString wsFolder = pConfiguration ? pConfiguration->GetRootDirectory(command.StorageSource) : WideString();
    // An empty folder stands for a missing configuration as well as for a source without a root.
    // Past this point pConfiguration is therefore not null, which the SetEncryption call relies
    // on.
    if (wsFolder.empty())
    {
        pHub->Release();
        return nullptr;
    }
    AppendPathSeparator(wsFolder);
    wsFolder += command.Directory;
    AppendPathSeparator(wsFolder);

    CPlaybackAgent* pAgent = new AutoDeleteThreadObjectImpl<CPlaybackAgent>();
    // This reference ends up with the caller, or is released below when the agent cannot be used.
    pAgent->AddRef();
    pAgent->SetPlaybackID(iPlaybackID);
    pAgent->SetMaximumPacketDataSize(iPacketSize);
    pAgent->SetHub(pHub);
    pAgent->SetLogger(m_pLogger);
    pAgent->SetMonitorsChain(command.MonitorsChain);
    pAgent->SetDeviceID(command.DeviceID);
    pAgent->SetStorageHostType(command.GetMachineRole());
    pAgent->SetEncryption(pConfiguration->m_bEncryptionEnable, pConfiguration->m_wsEncryptionKey);
    pAgent->SetSendLocations(command.SendLocations);
    pAgent->SetCreator(requester.m_pConnection, requester.m_wsUserName);
    // Released only now, because the configuration read just above was obtained from the hub.
    pHub->Release();

    // The agent has its hub, logger, encryption settings and creator by now; they are set before
    // the recording is opened.
    bool bCreated = pAgent->Initialize(command.Directory, wsFolder, command.Name);
    if (!bCreated && IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
    {
        // A set whose description, index or media file is missing or
        // unusable: the viewer gets nothing, the log says which.
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Playback recording could not be opened");
        AppendParameterElementWString(message, u"Directory", command.Directory);
        AppendParameterElementWString(message, u"Name", command.Name);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
    // The recording's own device decides, as it does for every file of it.
    if (bCreated && requester.m_pConnection && requester.m_fnMayPlayDevice &&
        !requester.m_fnMayPlayDevice(pAgent->GetDescriptionDeviceID()))
    {
        LogDenied(command, pAgent->GetDescriptionDeviceID());
        // Sends a denied agent through the same closing and release as one that could not be
        // opened. The check cannot come earlier, as the device is read from the opened recording.
        bCreated = false;
    }
    if (!bCreated)
    {
        pAgent->Close();
        pAgent->Release();
        return nullptr;
    }
    const int64_t llPosition = command.Position;
    // The range is tested before the cast, since a 64-bit position would otherwise be cut:
    // 4294967306 would turn into 10. A position that is out of range or not found makes the
    // playback begin at 0.
    if (llPosition < 0 || llPosition > INT32_MAX || !pAgent->FindTime(static_cast<int32_t>(llPosition)))
        pAgent->SetPosition(-1, 0, true);
    CMutualExclusionLock lock(m_Mutex);
    // The second reference belongs to the map. The agent goes in last, so GetAgent cannot hand out
    // one that is still being opened or positioned.
    pAgent->AddRef();
    m_Agents[iPlaybackID] = pAgent;
    return pAgent;
}

// Looks for a recording that covers a moment and opens it through CreateNewAgent. When the command
// gives no usable moment, the result is null and the reply stays untouched; the reply is filled
// only after a search that brought no agent.
CPlaybackAgent* CPlaybackAgentsCollection::CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& command,
                                                                          const SPlaybackRequester& requester,
                                                                          SMonitorMessage& reply)
{
    TRACE_FRAME("PAC::CAFAP");
    SDateTime moment;
    if (!ParseDateTimeText(command.TimeText, &moment) || !moment.IsValid())
    {
        // kzt:NumberOfSeconds of type 103 arrives in the Time field.
        if (command.Time < 1 || !GetLocalDateTime(moment))
            return nullptr;
        // Time counts back from the present: 3600 received at 12:00:00 local time asks for
        // 11:00:00. A result before 1970 is refused.
        const int64_t llSeconds = moment.ToSecondsSince1970() - command.Time;
        if (llSeconds < 0 || !moment.FromSecondsSince1970(llSeconds))
            return nullptr;
    }
    // Zero marks an unused place and is skipped by the loop. Source 0 searches downloads first and
    // recordings second; an unknown source leaves both places at zero and so ends in the "not
    // found" reply.
    int32_t aiKinds[2] = {0, 0};
    switch (command.StorageSource)
    {
    case 0: aiKinds[0] = RECORDING_FOLDER_KIND_DOWNLOADS; aiKinds[1] = RECORDING_FOLDER_KIND_RECORDINGS; break;
    case 1: aiKinds[0] = RECORDING_FOLDER_KIND_RECORDINGS; break;
    case 3: aiKinds[0] = RECORDING_FOLDER_KIND_DOWNLOADS; break;
    default: break;
    }
    CMediaRecorderConfiguration* pConfiguration = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        // Without a hub or a configuration each kind is skipped below, which also leads to the
        // "not found" reply.
        pConfiguration = m_pHub ? m_pHub->GetRecorderConfiguration() : nullptr;
    }
    const int64_t llMoment = moment.ToSecondsSince1970();
    for (int32_t iKind : aiKinds)
    {
        WideString wsRelative;
        WideString wsFull;
        if (iKind == 0 || !pConfiguration ||
            !pConfiguration->GetRecordingFolderForTime(iKind, moment, command.SourceDeviceID, wsRelative, wsFull))
            continue;
        std::vector<WideString> names;
        ListFiles(wsFull, u".mfd", names);
        WideString wsFolder = wsFull;
        AppendPathSeparator(wsFolder);
        for (const WideString& wsFile : names)
        {
            // A name of four characters or fewer has nothing left once the extension is cut off.
            if (wsFile.size() <= 4)
                continue;
            const WideString wsName = wsFile.substr(0, wsFile.size() - 4);
            SMediaFileSummary summary;
            if (!GetMediaFileSummary(wsFolder + wsName, summary, m_pLogger))
                continue;
            if (summary.m_iDeviceID != command.SourceDeviceID)
                continue;
            // A negative channel in the command matches every recording; the audio channel below
            // works the same way.
            if (command.VideoChannel >= 0 && summary.m_iVideoChannel != command.VideoChannel)
                continue;
            if (command.AudioChannel >= 0 && summary.m_iAudioChannel != command.AudioChannel)
                continue;
            SDateTime start;
            SDateTime end;
            if (!ParseDateTimeText(summary.m_wsStartingTime, &start) ||
                !ParseDateTimeText(summary.m_wsEndingTime, &end))
                continue;
            // Both ends are excluded: a recording from 10:00:00 to 10:05:00 covers 10:00:01 but
            // neither 10:00:00 nor 10:05:00.
            if (!(start.ToSecondsSince1970() < llMoment && llMoment < end.ToSecondsSince1970()))
                continue;
            // The found recording is opened as if the viewer had named it. The folder kind takes
            // the place of the storage source, because CreateNewAgent picks the root directory by
            // that field.
            SCaptureDeviceCommand copy = command;
            copy.Type = PLAYBACK_COMMAND_INITIALIZE;
            copy.Directory = wsRelative;
            copy.Name = wsName;
            copy.StorageSource = iKind;
            // Seconds from the start of the recording: a start at 10:00:00 and a moment of
            // 10:02:30 give 150.
            copy.Position = moment.GetSecondsOfDay() - start.GetSecondsOfDay();
            // A recording that is denied or cannot be opened does not end the search; the next
            // file may cover the moment too.
            if (CPlaybackAgent* pAgent = CreateNewAgent(copy, requester))
                return pAgent;
        }
    }
    // Also reached when recordings matched but none could be opened. The fields of the request are
    // copied back so that the viewer can tell which request failed.
    reply = SMonitorMessage();
    reply.Type = mmtAbstractPlaybackNotFound;
    reply.MonitorsChain = command.MonitorsChain;
    reply.StorageHostType = command.GetMachineRole();
    reply.StorageSource = command.StorageSource;
    reply.DeviceID = command.DeviceID;
    reply.Index = command.Index;
    reply.StartingTime = command.TimeText;
    reply.NumberOfSeconds = command.Time;
    reply.SourceDeviceID = command.SourceDeviceID;
    return nullptr;
}

CPlaybackAgent* CPlaybackAgentsCollection::GetAgent(int32_t iPlaybackID)
{
    TRACE_FRAME("PAC::GA");
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_Agents.find(iPlaybackID);
    if (it == m_Agents.end())
        return nullptr;
    // Taken under the lock, otherwise DeleteAgent on another thread could drop the last reference
    // before the caller has its own.
    it->second->AddRef();
    return it->second;
}

bool CPlaybackAgentsCollection::DeleteAgent(int32_t iPlaybackID)
{
    TRACE_FRAME("PAC::DA");
    CPlaybackAgent* pAgent = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        auto it = m_Agents.find(iPlaybackID);
        if (it == m_Agents.end())
            return false;
        pAgent = it->second;
        // Taking the entry out under the lock means that of two simultaneous calls, such as a
        // timeout and a close command, only one gets the agent and closes it.
        m_Agents.erase(it);
    }
    pAgent->Close();
    pAgent->Release();
    return true;
}

void CPlaybackAgentsCollection::OnPlaybackTimeout(IScheduler*, void* pParameter, int32_t iValue, bool*)
{
    TRACE_FRAME("PAC::OPT");
    // The scheduler hands back the collection and the playback id given to Schedule. As the id is
    // used and not a pointer, a timeout for an agent already gone simply finds nothing.
    static_cast<CPlaybackAgentsCollection*>(pParameter)->DeleteAgent(iValue);
}

void CPlaybackAgentsCollection::StopAllPlaybacks()
{
    TRACE_FRAME("PAC::SAP");
    std::map<int32_t, CPlaybackAgent*> agents;
    IScheduler* pScheduler = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        // After the swap no other thread can find these agents, so they can be closed without the
        // lock.
        agents.swap(m_Agents);
        pScheduler = m_pHub ? m_pHub->GetStorageScheduler() : nullptr;
    }
    if (pScheduler)
        pScheduler->RemoveTasks(nullptr, &OnPlaybackTimeout);
    for (auto& [iID, pAgent] : agents)
    {
        pAgent->Close();
        // Gives up the map's reference; an agent that another thread is just using stays in
        // memory, already closed, until that thread releases it.
        pAgent->Release();
    }
}

void CPlaybackAgentsCollection::ReleaseAll()
{
    TRACE_FRAME("PAC::RA");
    // Must come before the hub is dropped, since the scheduler holding the timeouts is reached
    // through the hub.
    StopAllPlaybacks();
    CMutualExclusionLock lock(m_Mutex);
    AssignSticky(&m_pHub, nullptr);
}

// Returns true for every playback type, even when no agent was found or created; false only tells
// the caller that the command is not for playback.
bool CPlaybackAgentsCollection::HandlePlaybackCommand(SCaptureDeviceCommand& command,
                                                      const SPlaybackRequester& requester)
{
    TRACE_FRAME("PAC::HPC");
    const int32_t iType = command.Type;
    TRACE_WATCH(iType);
    switch (iType)
    {
    case PLAYBACK_COMMAND_INITIALIZE: case PLAYBACK_COMMAND_CLOSE: case PLAYBACK_COMMAND_START:
    case PLAYBACK_COMMAND_STOP: case PLAYBACK_COMMAND_SET_POSITION: case PLAYBACK_COMMAND_PAUSE:
    case PLAYBACK_COMMAND_SET_ALIVE: case PLAYBACK_COMMAND_SET_FRAME_RATE: case PLAYBACK_COMMAND_SET_SPEED:
    case PLAYBACK_COMMAND_NEXT_FILE: case PLAYBACK_COMMAND_SET_TIME: case PLAYBACK_COMMAND_RESEND:
    case PLAYBACK_COMMAND_ABSTRACT:
        break;
    default:
        return false;
    }
    IScheduler* pScheduler = nullptr;
    IMessagingHub* pHub = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        if (m_pHub)
        {
            pHub = m_pHub;
            // Held until the end of the method, because the scheduler obtained from the hub is
            // used after the lock is given up.
            pHub->AddRef();
            pScheduler = pHub->GetStorageScheduler();
        }
    }
    int32_t iID = command.Index;
    CPlaybackAgent* pAgent = nullptr;
    if (iType == PLAYBACK_COMMAND_INITIALIZE)
        pAgent = CreateNewAgent(command, requester);
    else if (iType == PLAYBACK_COMMAND_ABSTRACT)
    {
        SMonitorMessage reply;
        // The reply keeps the type mmtUndefined when the moment was unusable, and then nothing is
        // sent.
        pAgent = CreateAgentForAbstractPlayback(command, requester, reply);
        if (!pAgent && reply.Type != mmtUndefined && pHub)
            pHub->DistributeMonitorMessage(reply, 4);
    }
    else
    {
        pAgent = GetAgent(iID);
        // Only the link or user that made the agent steers it: others see
        // an unknown id.
        if (pAgent && !pAgent->IsCreator(requester.m_pConnection, requester.m_wsUserName))
        {
            pAgent->Release();
            pAgent = nullptr;
        }
        // The old timeout goes before the command runs and a new one is set after it, so timeouts
        // do not pile up. This follows the creator check, so a foreign command does not prolong
        // the playback.
        if (pAgent && pScheduler && iID > 0)
            pScheduler->RemoveTasks(nullptr, &OnPlaybackTimeout, this, iID);
        if (pAgent && iType == PLAYBACK_COMMAND_CLOSE)
        {
            // Gives back the reference from GetAgent; the map's own one keeps the agent alive
            // until DeleteAgent closes it.
            pAgent->Release();
            DeleteAgent(iID);
            ReleaseSticky(&pHub);
            return true;
        }
    }
    if (pAgent)
    {
        switch (iType)
        {
        case PLAYBACK_COMMAND_INITIALIZE:
        case PLAYBACK_COMMAND_ABSTRACT:
            // A new agent is not yet known by command.Index, so the timeout below needs the id it
            // was given.
            iID = pAgent->GetPlaybackID();
            pAgent->SendPlaybackInitialization();
            break;
        case PLAYBACK_COMMAND_START: pAgent->Start(command.CommandIndex, command.ResetBuffer); break;
        case PLAYBACK_COMMAND_STOP: pAgent->Stop(command.CommandIndex); break;
        case PLAYBACK_COMMAND_SET_POSITION:
            pAgent->SetPosition(command.CommandIndex, static_cast<int32_t>(command.Position), command.ResetBuffer);
            break;
        case PLAYBACK_COMMAND_PAUSE: pAgent->Pause(command.CommandIndex); break;
        case PLAYBACK_COMMAND_SET_FRAME_RATE: pAgent->SetFrameRate(command.FrameRate); break;
        case PLAYBACK_COMMAND_SET_SPEED: pAgent->SetSpeed(command.PlaybackSpeed); break;
        case PLAYBACK_COMMAND_NEXT_FILE: pAgent->SelectNextMediaFile(command.CommandIndex); break;
        case PLAYBACK_COMMAND_SET_TIME:
            // FindTime takes no command index, so the index is handed over separately.
            pAgent->FindTime(command.Time);
            pAgent->SetCommandIndex(command.CommandIndex);
            break;
        // PLAYBACK_COMMAND_SET_ALIVE ends here: its effect is the renewed timeout below.
        default: break;
        }
        // Runs from this command on: 60000000 microseconds, or 60 seconds. Without a hub there is
        // no scheduler and no timeout is set.
        if (pScheduler)
            pScheduler->Schedule(PLAYBACK_TIMEOUT_MICROSECONDS, "playback timeout", nullptr, &OnPlaybackTimeout,
                                 nullptr, this, iID);
        pAgent->Release();
    }
    ReleaseSticky(&pHub);
    return true;
}
