// Message documents, the messages that open a conversation, and the
// configuration, status, rules and status extension messages of devices.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

void CMessagingProtocolManagement::CreateXMLMessageString(IXMLAble&, std::string&)
{
    TRACE_FRAME("MPM::CXMLMS");
}

void CMessagingProtocolManagement::BuildNodeAnnouncementMessage(std::string&, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::BNAM");
}

void CMessagingProtocolManagement::BuildConnectionMessages(std::vector<std::string>&, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::BCM");
}

void CMessagingProtocolManagement::BuildReadyMessages(std::vector<std::string>&, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::BRM");
}

bool CMessagingProtocolManagement::SendReadyMessages(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::SRM");
    return false;
}

void CMessagingProtocolManagement::DistributeMediaRecorderStatus()
{
    TRACE_FRAME("MPM::DMRS");
}

bool CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(CMessagingConnectionContext*, CXMLElement*)
{
    TRACE_FRAME("MPM::HCDCM");
    return false;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnectionContext*, CXMLElement*)
{
    TRACE_FRAME("MPM::HCDSM");
    return false;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnectionContext*, CXMLElement*)
{
    TRACE_FRAME("MPM::HCDRM");
    return false;
}

bool CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext*, CXMLElement*)
{
    TRACE_FRAME("MPM::HCDSEM");
    return false;
}

bool CMessagingProtocolManagement::ValidateContextForDevice(int32_t, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::VCFD");
    return false;
}
