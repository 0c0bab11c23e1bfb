// The information set a monitor receives about a device.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

bool CMessagingProtocolManagement::BuildDeviceConfigMessageForMonitor(IHasCaptureDeviceInformation*, std::vector<std::string>*, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::BDCMFM");
    return false;
}

bool CMessagingProtocolManagement::BuildDeviceInformationMessages(int32_t, std::vector<std::string>&, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::BDIM");
    return false;
}

bool CMessagingProtocolManagement::BuildDeviceUserMessage(int32_t, std::string&)
{
    TRACE_FRAME("MPM::BDUM");
    return false;
}
