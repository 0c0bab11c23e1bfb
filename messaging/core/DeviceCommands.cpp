// Device commands: access check, routing and the commands the server serves
// itself.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

bool CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnectionContext*, CXMLElement*)
{
    TRACE_FRAME("MPM::HCDCM");
    return false;
}

bool CMessagingProtocolManagement::AccessCheckCommandPermission(SCaptureDeviceCommand&, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::ACCP");
    return false;
}

bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand&, CMessagingConnectionContext*, bool)
{
    TRACE_FRAME("MPM::SCTD");
    return false;
}

bool CMessagingProtocolManagement::FilterCaptureDeviceStreamingMessage(SCaptureDeviceCommand&, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::FCDSM");
    return false;
}

bool CMessagingProtocolManagement::SendStreamHeaderToMonitor(const SMediaStreamKey&, const SMediaStreamTarget&)
{
    TRACE_FRAME("MPM::SSHTM");
    return false;
}

bool CMessagingProtocolManagement::StopMediaTrafficRecording(const SMediaStreamKey&)
{
    TRACE_FRAME("MPM::SMTR");
    return false;
}

bool CMessagingProtocolManagement::PrepareMessage(IXMLAble&, std::string&, CMemBlockPtr&, const uint8_t**, int32_t*)
{
    TRACE_FRAME("MPM::PM");
    return false;
}

bool CMessagingProtocolManagement::ExecuteLocalServerCommand(SCaptureDeviceCommand&, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::ELSC");
    return false;
}

void CMessagingProtocolManagement::DispatchQueuedServerCommands()
{
    TRACE_FRAME("MPM::DQSC");
}

void CMessagingProtocolManagement::TaskDispatchQueuedServerCommands(IScheduler*, void*, int32_t, bool*)
{
    TRACE_FRAME("MPM::TDQSC");
}
