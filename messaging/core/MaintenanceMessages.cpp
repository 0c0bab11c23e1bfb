// Maintenance messages between the server and its peers.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

bool CMessagingProtocolManagement::HandleMaintenanceMessageElement(CMessagingConnectionContext*, CXMLElement*)
{
    TRACE_FRAME("MPM::HMME");
    return false;
}

bool CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnectionContext*, SMaintenanceMessage&)
{
    TRACE_FRAME("MPM::HMM");
    return false;
}

void CMessagingProtocolManagement::SendMaintenanceMessage(std::vector<std::string>&, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::SMM");
}
