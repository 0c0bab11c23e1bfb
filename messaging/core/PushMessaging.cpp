// The hub's side of push messaging: applications and the push callbacks.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"
#include "messaging/core/HubCollections.h"

bool CMessagingProtocolManagement::RegisterFCMApplication(const std::string& applicationName,
                                                          const std::string& senderID, const std::string& serverKey)
{
    TRACE_FRAME("MPM::RFCMA");
    // The sender id and key are secrets of the deployment: never logged.
    return m_pFCMApplications && m_pFCMApplications->RegisterApplication(applicationName, senderID, serverKey);
}

bool CMessagingProtocolManagement::EnqueueFCMDataMessage(CFCMApplication*, CFCMDevice*, const uint8_t*, int32_t)
{
    TRACE_FRAME("MPM::EFCMDM");
    return false;
}

void CMessagingProtocolManagement::HandleFCMMessageFromDevice(const std::string&, const std::string&, CJSONObjectPtr&)
{
    TRACE_FRAME("MPM::HFCMMFD");
}

void CMessagingProtocolManagement::HandleFCMDeviceUnreachable(const std::string&, const std::string&)
{
    TRACE_FRAME("MPM::HFCMDU");
}

void CMessagingProtocolManagement::HandleFCMDeviceRemoved(int32_t, const std::string&)
{
    TRACE_FRAME("MPM::HFCMDR");
}
