// Connection events into the hub and the clean-up when a link ends.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/logging/MultipleLoggers.h"
#include "foundation/TraceFrame.h"
#include "messaging/core/HubCollections.h"

void CMessagingProtocolManagement::ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                                            IInternetConnection* pConnection, EConnectionEvent ceExtent,
                                                            INetworkConnectionsProvider*)
{
    TRACE_FRAME("MPM::ManConProt");
    const int32_t iExtent = ceExtent;
    TRACE_WATCH(iExtent);
    if (!pConnection)
        return;
    // Without connection contexts no link can be served: a new or accepted
    // link is closed at once, and events of links the hub does not know end
    // them as well.
    pConnection->AddRef();
    switch (ceExtent)
    {
    case ceReadable:
        LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_WARNING, u"Failed to find connection context to read");
        pConnection->Disconnect();
        break;
    case ceWritable:
        LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_WARNING, u"Failed to find connection context to write");
        pConnection->Disconnect();
        break;
    case ceClosed:
        break;
    default:
        pConnection->Disconnect();
        break;
    }
    pConnection->Release();
}

bool CMessagingProtocolManagement::HandleContextTermination(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::HCT");
    return false;
}

void CMessagingProtocolManagement::HandleMonitorsContextTermination(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::HMCT");
}

void CMessagingProtocolManagement::HandleDevicesContextTermination(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::HDCT");
}

void CMessagingProtocolManagement::SendNodeConnectionNotificationToMonitorHandlers(CMessagingConnectionContext*, bool)
{
    TRACE_FRAME("MPM::SNCNTMH");
}

bool CMessagingProtocolManagement::ConnectPeers(CMessagingConnectionContext*, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::CP");
    return false;
}

bool CMessagingProtocolManagement::SendDisconnectCommandToDevice(const SMediaStreamKey&)
{
    TRACE_FRAME("MPM::SDCTD");
    return false;
}
