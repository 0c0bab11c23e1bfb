// Server-side file commands: storage state, file blocks, publishing and the
// client software upgrade.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/FileAccess.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TraceFrame.h"
#include "storage/config/MediaRecorderConfiguration.h"
#include "foundation/logging/MultipleLoggers.h"
#include "live/MonitorChannels.h"
#include "messaging/core/HubCollections.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/ViewerSupport.h"
#include "transfer/UploadAgent.h"

namespace
{
// Storage functional states.
constexpr int32_t STORAGE_OK = 1;
constexpr int32_t STORAGE_READ_ONLY = 2;
constexpr int32_t STORAGE_FULL = 3;
constexpr int32_t STORAGE_LIMITED = 4;
constexpr int32_t STORAGE_FAULTY = 5;
constexpr int32_t STORAGE_MISSING = 6;
// Volumes smaller than this work, but only as "Limited".
constexpr uint64_t FULL_SIZE_VOLUME_BYTES = 1073741824;
constexpr char TEST_FILE_TEXT[] = "Hello Storage.\r\n";
// The terminating zero is left out: the text takes 17 bytes in the array, and 16 are written and
// expected back as the written count.
constexpr int TEST_FILE_SIZE = sizeof(TEST_FILE_TEXT) - 1;
// Block requests and acknowledgements go on to a device only for viewers
// with this level on it ("Passive").
constexpr int32_t FILE_PACKET_FORWARD_LEVEL = 5;
} // namespace

// Works the state out from the cheapest check to the dearest: root directory, free space, then a
// real write. Each later finding replaces the earlier one, so a small volume that refuses the test
// file ends as read-only, not limited. The recording-configuration task calls this before the
// recorders take over the changed configuration.
void CMessagingProtocolManagement::AssessStorageFunctionalState()
{
    TRACE_FRAME("MPM::ASFS");
    CMediaRecorderConfiguration* pConfiguration = GetRecorderConfiguration();
    const WideString wsRoot = pConfiguration ? pConfiguration->GetRootDirectory(RECORDING_FOLDER_KIND_RECORDINGS) : WideString();
    uint64_t ullTotal = 0;
    uint64_t ullFree = 0;
    // Stays as it is when there is no configuration, no root directory or no answer about the disk
    // space.
    int32_t iState = STORAGE_MISSING;
    if (!wsRoot.empty() && GetDiskFreeSpace(wsRoot, ullTotal, ullFree))
    {
        // Full means that less than 1/256 of the volume is free: below 4 MiB on a volume of 1 GiB,
        // below 1 GiB on one of 256 GiB. A full volume gets no test write, and this state wins
        // over limited.
        if (ullFree < (ullTotal >> 8))
            iState = STORAGE_FULL;
        else
        {
            // Free space says little about whether a file can be written
            // there: a test file is written and deleted again.
            iState = ullTotal < FULL_SIZE_VOLUME_BYTES ? STORAGE_LIMITED : STORAGE_OK;
            WideString wsTestFile = wsRoot;
            AppendPathSeparator(wsTestFile);
            wsTestFile += u"TestFile.tmp";
            CFileAccess file;
            if (!file.Open(wsTestFile, FILE_MODE_CREATE, false))
                iState = STORAGE_READ_ONLY;
            else
            {
                const int iWritten = file.Write(TEST_FILE_TEXT, TEST_FILE_SIZE);
                // Closed before the deletion, because on some platforms an open file cannot be
                // deleted.
                file.Close();
                // The deletion stands first in the condition so that it also runs after a short
                // write. The other way round, a short write would leave the test file behind.
                if (!DeleteFileLogged(wsTestFile) || iWritten < TEST_FILE_SIZE)
                    iState = STORAGE_FAULTY;
            }
        }
    }
    SetStorageFunctionalState(iState);
}

// Serves two cases: a packet for a device reached through another link is rebuilt and sent on, and
// one for the server itself goes to the upload agent that matches it. The received packet is only
// read here and not returned to its pool, so that remains with the caller.
bool CMessagingProtocolManagement::HandleDownloadFileBlockRequestPacket(SBinaryPacketFields* pPacket,
                                                                       CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::HDFBRP");
    if (!pPacket || !pContext)
        return false;
    const uint32_t uiType = pPacket->m_bptPacketType;
    const int32_t iDeviceID = pPacket->m_iDeviceID;
    TRACE_WATCH(uiType);
    TRACE_WATCH(iDeviceID);
    // Checked ahead of both cases, so a bad count is neither forwarded nor given to an agent along
    // with the counted entries. Counts of 1 and 100 pass, 0 and 101 do not.
    if (uiType == bptFileBlockMultiAcknowledgement && (pPacket->m_uiCount < 1 || pPacket->m_uiCount > 100))
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Invalid file block acknowledgement count",
                        {{u"Packet-Type", static_cast<int64_t>(uiType)},
                         {u"Count", static_cast<int64_t>(pPacket->m_uiCount)}}, pContext);
        return false;
    }
    // Device id 0 and the server-side devices are served by the upload agents below. Any other id
    // takes the forwarding path, which returns before the agents are looked at.
    if (iDeviceID != 0 && !(m_pDeviceHandlers && m_pDeviceHandlers->ContainsDevice(iDeviceID)))
    {
        // Towards a device reached through another link: only for viewers
        // that may act on its files.
        if (GetDeviceAccessLevel(iDeviceID, pContext) < FILE_PACKET_FORWARD_LEVEL)
        {
            LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"File block packet for device refused (internal permissions)",
                            {{u"Packet-Type", static_cast<int64_t>(uiType)}, {u"DeviceID", iDeviceID}}, pContext);
            return false;
        }
        CCaptureDeviceChannel* pChannel = nullptr;
        // The channel found here has to be released on each way out from this point on.
        if (!m_pDeviceChannels || !m_pDeviceChannels->FindDevice(iDeviceID, &pChannel))
            return false;
        CMessagingConnectionContext* pLink = nullptr;
        // A requester whose own link belongs to the device is refused, as the packet would only go
        // back to where it came from. No link has been obtained in either case, so just the
        // channel is released.
        if (pChannel->FindConnection(pContext) || !pChannel->GetMostAvailableConnection(&pLink))
        {
            pChannel->Release();
            return false;
        }
        pChannel->Release();
        // Stays 0 for a requester without a monitor channel, and 0 is then the id put at the front
        // of the route.
        int32_t iMonitorID = 0;
        if (CMonitorChannel* pMonitor = TakeMonitorChannel(pContext))
        {
            iMonitorID = pMonitor->GetMonitorId();
            pMonitor->Release();
        }
        SBinaryPacketFields* pForward = AllocateBinaryPacket(static_cast<int32_t>(uiType));
        bool bSent = false;
        if (pForward)
        {
            // The device's answers find the requester through the id put first.
            static_cast<SBinaryPacketWireFields&>(*pForward) = *pPacket;
            SPacketRoute route;
            // With monitor id 7 and a received route of 3, 4 the forwarded route is 7, 3, 4. The
            // first push that fails ends the loop, and the packet is then dropped, not sent with a
            // shortened route.
            bool bRouted = route.Push(static_cast<uint32_t>(iMonitorID));
            for (int32_t i = 0; bRouted && i < pPacket->m_Route.GetCount(); ++i)
                bRouted = route.Push(pPacket->m_Route[i]);
            pForward->m_Route = route;
            // The packet starts without a buffer: its bytes are built anew from the fields, since
            // its route differs from the received one.
            pForward->m_pPacketBuffer = nullptr;
            pForward->m_iPacketLength = 0;
            // The packet is returned to its pool here only when it was not handed to the link.
            if (bRouted && pForward->CreatePacketFromInfo())
                bSent = pLink->SendSinglePacket(pForward, true);
            else
                pForward->Return();
        }
        pLink->Release();
        return bSent;
    }
    if (!m_pUploadAgents)
        return false;
    // Declared outside the lookup so that it lasts until the function ends, past the last use of
    // the agent.
    CUploadAgentHolder holder;
    CFileUploadAgent* pAgent =
        m_pUploadAgents->FindAgentForPacket(pContext, pPacket->m_Route.GetValues(), pPacket->m_Route.GetCount(),
                                            static_cast<int32_t>(pPacket->m_uiToken), holder);
    if (!pAgent)
    {
        LogViewerRecord(m_pLogger, LOG_LEVEL_WARNING, u"Failed to find matching upload agent",
                        {{u"Packet-Type", static_cast<int64_t>(uiType)},
                         {u"Token", static_cast<int64_t>(pPacket->m_uiToken)}});
        return false;
    }
    switch (uiType)
    {
    case bptFileBlockRequest:
        pAgent->HandleResponse();
        // The range is applied even when it fails; the upload goes on regardless.
        pAgent->SetUploadRange(pPacket->m_aullLongValues[0], pPacket->m_aullLongValues[1]);
        return pAgent->StartUpload();
    case bptFileBlockAcknowledgement:
        return pAgent->HandleBlockAck(pPacket->m_aullLongValues[0]);
    // The count was checked at the top, so the cast cannot change it. The answer is true whatever
    // the agent makes of the entries.
    case bptFileBlockMultiAcknowledgement:
        pAgent->HandleMultipleBlocksAck(static_cast<int32_t>(pPacket->m_uiCount), pPacket->m_pCountedEntries);
        return true;
    default:
        return false;
    }
}

bool CMessagingProtocolManagement::ProcessClientSoftwareUpgrade(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::PCSU");
    return false;
}

bool CMessagingProtocolManagement::PublishFile(CMessagingConnectionContext*, SMaintenanceMessage&)
{
    TRACE_FRAME("MPM::PF");
    return false;
}

bool CMessagingProtocolManagement::SetDeviceInterface(SMaintenanceMessage&, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::SDI");
    return false;
}
