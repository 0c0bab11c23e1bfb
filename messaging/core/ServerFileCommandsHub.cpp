// The commands viewers address to the server's own storage: which commands
// the server runs itself, their queue for the storage thread, and the hub's
// side of running them (levels, replies, recorders, playback, uploads).

#include "messaging/core/MessagingProtocolManagement.h"

#include "devices/DeviceCommandQueue.h"
#include "devices/CaptureDeviceHandlersVector.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "messaging/core/ViewerSupport.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"
#include "storage/MediaCatalogue.h"
#include "storage/RecordingStorage.h"
#include "transfer/FileTransfer.h"
#include "transfer/PlaybackAgent.h"
#include "transfer/PlaybackAgentsCollection.h"
#include "transfer/ServerFileCommands.h"
#include "transfer/UploadAgent.h"

#include <vector>

namespace
{
// Decides which viewer commands this server runs on its own storage and runs them.
// QueueLocalServerCommand hands a command to the storage scheduler through the queue, or runs it
// on the caller's thread when that scheduler is not running. ExecuteLocalServerCommand wraps the
// hub in a CHubServerFiles for one command, and the command code calls back through it for levels,
// replies, recorders, playback and uploads. HandleFileContentRequest reaches the same upload code
// from a maintenance message, without the queue.
constexpr int32_t UPLOAD_MODE_BLOCKS = 1;

// The scheduler's entry into the hub: pParameter is the hub given as this in
// QueueLocalServerCommand. No reference is taken there, so the hub must outlive the scheduled
// task.
void RunDispatchQueuedServerCommands(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm)
{
    static_cast<CMessagingProtocolManagement*>(pParameter)->TaskDispatchQueuedServerCommands(pScheduler, nullptr,
                                                                                            iValue, pbRearm);
}

// The hub as the server-file commands see it, for one command.
class CHubServerFiles final : public IServerFilesHub
{
public:
    // Borrowed pointers, filled from the hub's members for one command and not released here. A
    // null collection turns its operation into a no-op: recordings are not started or stopped,
    // removal counts 0 files and an upload answers false.
    struct SParts
    {
        IXMLLogger* m_pLogger = nullptr;
        CMediaRecordersCollection* m_pRecorders = nullptr;
        CPlaybackAgentsCollection* m_pPlaybackAgents = nullptr;
        CUploadAgentsCollection* m_pUploadAgents = nullptr;
    };
    CHubServerFiles(CMessagingProtocolManagement& hub, const SParts& parts) : m_Hub(hub), m_Parts(parts) {}

    int32_t GetFileDeviceAccessLevel(int32_t iDeviceID, CMessagingConnectionContext* pContext) override
    {
        TRACE_FRAME("HSF::GFDAL");
        return m_Hub.GetDeviceAccessLevel(iDeviceID, pContext);
    }
    int32_t GetFileDefaultAccessLevel(CMessagingConnectionContext* pContext) override
    {
        TRACE_FRAME("HSF::GFDfAL");
        return m_Hub.GetDefaultAccessLevel(pContext);
    }
    IXMLLogger* GetServerFilesLogger() override { return m_Parts.m_pLogger; }
    CMediaRecorderConfiguration* GetServerFilesConfiguration() override { return m_Hub.GetRecorderConfiguration(); }
    void SendServerFileReply(SMonitorMessage& message) override
    {
        TRACE_FRAME("HSF::SSFR");
        m_Hub.DistributeMonitorMessage(message, 4);
    }
    void StartRecordingByCommand(SCaptureDeviceCommand& command) override
    {
        TRACE_FRAME("HSF::SRBC");
        if (m_Parts.m_pRecorders)
            m_Parts.m_pRecorders->SetRecording(command, RECORDING_REASON_MANUAL);
    }
    void StopRecordingByCommand(int32_t iRecordingID) override
    {
        TRACE_FRAME("HSF::StRBC");
        if (m_Parts.m_pRecorders)
            m_Parts.m_pRecorders->StopRecording(iRecordingID, true, RECORDING_REASON_MANUAL);
    }
    int32_t RemoveAllServerFiles(const WideString& wsDirectory, int32_t iStorageSource) override
    {
        TRACE_FRAME("HSF::RASF");
        return m_Parts.m_pRecorders ? m_Parts.m_pRecorders->RemoveAllFiles(wsDirectory, iStorageSource) : 0;
    }
    void HandlePlaybackCommand(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext) override
    {
        TRACE_FRAME("HSF::HPC");
        if (!m_Parts.m_pPlaybackAgents)
            return;
        SPlaybackRequester requester;
        requester.m_pConnection = pContext;
        // The user name stays empty when the link has no monitor channel. The channel comes with a
        // reference, so it is released as soon as the name has been read.
        if (CMonitorChannel* pMonitor = TakeMonitorChannel(pContext))
        {
            pMonitor->GetAuthenticatedUserName(requester.m_wsUserName);
            pMonitor->Release();
        }
        // The check captures this adapter, which lives on the stack of ExecuteLocalServerCommand,
        // and the link without a reference, so it may be called only while HandlePlaybackCommand
        // runs. Without a link the function stays empty.
        if (pContext)
            requester.m_fnMayPlayDevice = [this, pContext](int32_t iDeviceID) -> bool {
                return VerifyFileCommandPermission(*this, iDeviceID, FILE_OPERATION_RECORDING, pContext);
            };
        m_Parts.m_pPlaybackAgents->HandlePlaybackCommand(command, requester);
    }
    bool StartFileUpload(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext) override;

private:
    CMessagingProtocolManagement& m_Hub;
    SParts m_Parts;
};

// Finds the link's upload agent of the route and token, or makes one, and
// starts it on the range. When it cannot start, the peer is told with the
// file error packet so that it does not wait for blocks.
bool RunUploadAgent(CUploadAgentsCollection* pAgents, IXMLLogger* pLogger, CMessagingConnectionContext* pContext,
                    const uint32_t* puiRoute, int32_t iRouteCount, int32_t iToken, int32_t iDeviceID,
                    int32_t iStorageSource, const WideString& wsDirectory, const WideString& wsName, uint64_t ullFirst,
                    uint64_t ullCount, const char16_t* wszCreationFailure)
{
    TRACE_FRAME("MPM::RUA");
    if (!pAgents)
        return false;
    CUploadAgentHolder holder;
    CFileUploadAgent* pAgent = pAgents->FindMatchingAgent(pContext, puiRoute, iRouteCount, iToken, holder);
    // A matching agent already carries the link, route and token it was found by, so the setters
    // below run only for a new agent. Both kinds are then opened on the requested file and range.
    if (pAgent)
        pAgent->HandleResponse();
    else
    {
        pAgent = pAgents->CreateAgent(holder);
        if (!pAgent)
        {
            LogViewerRecord(pLogger, LOG_LEVEL_WARNING, wszCreationFailure, {}, pContext);
            return false;
        }
        // Link, route and token must be in place before the open below: SendFileErrorPacket takes
        // no arguments, so the agent itself has to know whom to answer.
        pAgent->SetUploadMode(UPLOAD_MODE_BLOCKS);
        pAgent->SetDeviceID(iDeviceID);
        pAgent->SetConnectionContext(pContext);
        pAgent->SetRouteList(puiRoute, iRouteCount);
        pAgent->SetToken(iToken);
    }
    // The order matters: the range is set on the opened file and the start needs both. The first
    // step that fails skips the later ones and leads to the error packet.
    if (pAgent->Open(iStorageSource, wsDirectory, wsName) && pAgent->SetUploadRange(ullFirst, ullCount) &&
        pAgent->StartUpload())
        return true;
    pAgent->SendFileErrorPacket();
    return false;
}

bool CHubServerFiles::StartFileUpload(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::SFC2");
    std::vector<uint32_t> route;
    // At least one id is required, because the route count below is the list size minus one and
    // would become -1 for an empty list.
    if (ParseIntegerList(command.MonitorsChain, route) <= 0 || route.empty())
    {
        LogViewerRecord(m_Parts.m_pLogger, LOG_LEVEL_WARNING, u"Empty monitor identification for file upload was rejected.",
                        {{u"Directory", command.Directory}, {u"Filename", command.Name}}, pContext);
        return false;
    }
    // The first id is the requester's monitor here; the rest is the route.
    const uint32_t* puiRoute = route.size() > 1 ? route.data() + 1 : nullptr;
    // A chain with the ids 7, 12 and 15 gives the route 12, 15 and a count of 2; the id 7 alone
    // gives a null route and a count of 0.
    const int32_t iRouteCount = static_cast<int32_t>(route.size()) - 1;
    return RunUploadAgent(m_Parts.m_pUploadAgents, m_Parts.m_pLogger, pContext, puiRoute, iRouteCount,
                          command.ReceiveToken, command.DeviceID, command.StorageSource, command.Directory,
                          command.Name, static_cast<uint64_t>(command.Position), static_cast<uint64_t>(command.Size),
                          u"Upload agent creation failure for device");
}
} // namespace

// Tells whether a command is for this server's storage. The type is tested first, so a command of
// another type is refused whatever its machine role says.
bool CMessagingProtocolManagement::IsLocalServerCommand(const SCaptureDeviceCommand& command,
                                                        CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::ILSC");
    if (!IsServerFileCommandType(command.Type))
        return false;
    switch (command.MachineRole)
    {
    // A device command is local only when this server's own handlers contain the device; without
    // the handler list the answer is no.
    case mrDevice:
        return m_pDeviceHandlers && m_pDeviceHandlers->ContainsDevice(command.DeviceID);
    // The server role counts only for a command that came over a link; the local role below needs
    // none.
    case mrServer:
        return pContext != nullptr;
    case mrLocal:
        return true;
    default:
        return false;
    }
}

// Returns false only when the command is refused for too many queued ones. True means queued or
// already run, not that the command succeeded: the result of the inline run is dropped.
bool CMessagingProtocolManagement::QueueLocalServerCommand(SCaptureDeviceCommand& command,
                                                           CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::QLSC");
    // The scheduler is used only while the running flag is set. Otherwise the command runs right
    // here, and the caller waits for the storage work to finish.
    IScheduler* pStorage = m_bStorageSchedulerRunning.load(std::memory_order_acquire) ? m_pStorageScheduler : nullptr;
    if (!pStorage || !m_pCommandQueue)
    {
        ExecuteLocalServerCommand(command, pContext);
        return true;
    }
    // Admission comes before the enqueue and is given back by Done in DispatchQueuedServerCommands
    // with the same link. The inline path above never enters the queue, so it takes no admission.
    if (!m_QueuedServerCommands.Admit(pContext))
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Server command rejected (too many queued)",
                        {{u"Command", command.GetTypeName()}, {u"Limit", m_QueuedServerCommands.GetLimit()}}, pContext);
        return false;
    }
    // One task is enough for a burst, because the drain loop runs until the queue gives nothing
    // more. If three calls answer 1, 2 and 3, only the first schedules the task.
    if (m_pCommandQueue->Enqueue(command, pContext) == 1)
        pStorage->Schedule(0, "device command", nullptr, &RunDispatchQueuedServerCommands, nullptr, this, 0);
    return true;
}

// Runs one command on the calling thread, either the storage thread or the thread of the queueing
// caller. False means the hub is shutting down; true means the command was handed on, whatever its
// outcome.
bool CMessagingProtocolManagement::ExecuteLocalServerCommand(SCaptureDeviceCommand& command,
                                                             CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::ELSC");
    const int32_t iType = command.Type;
    TRACE_WATCH(iType);
    if (IsReleasingResources())
        return false;
    CHubServerFiles::SParts parts;
    parts.m_pLogger = m_pLogger;
    parts.m_pRecorders = m_pRecorders;
    parts.m_pPlaybackAgents = m_pPlaybackAgents;
    parts.m_pUploadAgents = m_pUploadAgents;
    CHubServerFiles files(*this, parts);
    ExecuteServerFileCommand(files, command, pContext);
    return true;
}

bool CMessagingProtocolManagement::HandleFileContentRequest(CMessagingConnectionContext* pContext,
                                                            const SMaintenanceMessage& message)
{
    TRACE_FRAME("MPM::HFCR");
    // Without a link there is nobody to send blocks to, and during shutdown no new upload is
    // started.
    if (!pContext || IsReleasingResources())
        return false;
    // Files of the server's storage go only to identified peers; software
    // updates stay open so that clients can upgrade.
    if (message.FileTransferCategory != ssSoftwareUpdate && pContext->m_bServerSide &&
        !HasLinkMonitorIdentification(pContext))
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"File request rejection (not identified)",
                        {{u"FileName", message.FileName}}, pContext);
        return false;
    }
    // Must come before the casts to unsigned below: an offset of -1 would turn into
    // 18446744073709551615.
    if (message.Offset < 0 || message.Size < 0)
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"File request rejection (invalid range)",
                        {{u"FileName", message.FileName}, {u"Offset", message.Offset}, {u"Size", message.Size}},
                        pContext);
        return false;
    }
    CHubServerFiles::SParts parts;
    parts.m_pLogger = m_pLogger;
    parts.m_pRecorders = m_pRecorders;
    parts.m_pPlaybackAgents = m_pPlaybackAgents;
    parts.m_pUploadAgents = m_pUploadAgents;
    CHubServerFiles files(*this, parts);
    // The permission rules ask for levels through the same adapter as the queued commands, so both
    // ways to a file use the hub's levels. A refusal ends here before an agent is looked up or
    // made.
    if (!IsFileContentRequestAllowed(files, message.FileTransferCategory, message.Directory, message.FileName,
                                     pContext))
        return false;
    // The agent answers this link itself: no route, the server's own file.
    return RunUploadAgent(m_pUploadAgents, m_pLogger, pContext, nullptr, 0, message.ReceiveToken, 0,
                          message.FileTransferCategory, message.Directory, message.FileName,
                          static_cast<uint64_t>(message.Offset), static_cast<uint64_t>(message.Size),
                          u"Upload agent creation failure for node");
}

void CMessagingProtocolManagement::DispatchQueuedServerCommands()
{
    TRACE_FRAME("MPM::DQSC");
    if (IsReleasingResources() || !m_pCommandQueue)
        return;
    ISticky* pHolder = nullptr;
    SCaptureDeviceCommand command;
    // Shutdown is tested before each command, so it stops the drain between two commands and not
    // in the middle of one.
    while (!IsReleasingResources() && m_pCommandQueue->Dequeue(command, &pHolder))
    {
        // The queue keeps the link as an ISticky. A null holder, or one that is not a link, gives
        // a null context and the command runs without a link.
        CMessagingConnectionContext* pContext = dynamic_cast<CMessagingConnectionContext*>(pHolder);
        ExecuteLocalServerCommand(command, pContext);
        // Given back only after the run, so the command being executed still counts towards the
        // limit.
        m_QueuedServerCommands.Done(pContext);
    }
    // The same holder variable goes into each Dequeue; a reference still in it after the loop is
    // dropped here.
    if (pHolder)
        pHolder->Release();
}

void CMessagingProtocolManagement::TaskDispatchQueuedServerCommands(IScheduler*, void*, int32_t, bool*)
{
    TRACE_FRAME("MPM::TDQSC");
    DispatchQueuedServerCommands();
}

void CMessagingProtocolManagement::SetMaxQueuedServerCommands(int32_t iLimit)
{
    TRACE_FRAME("MPM::SMQSC");
    m_QueuedServerCommands.SetLimit(iLimit);
}
