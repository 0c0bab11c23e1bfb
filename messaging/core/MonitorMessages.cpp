// Monitor identification and monitor messages.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

bool CMessagingProtocolManagement::HandleMonitorIdentificationMessage(CMessagingConnectionContext*, CXMLElement*)
{
    TRACE_FRAME("MPM::HMIM");
    return false;
}

bool CMessagingProtocolManagement::HandleMonitorIdentification(CMessagingConnectionContext*, CMonitorIdentification&, bool)
{
    TRACE_FRAME("MPM::HMI");
    return false;
}

bool CMessagingProtocolManagement::AddMonitorUserFromContext(CMessagingConnectionContext*, CMonitorIdentification&)
{
    TRACE_FRAME("MPM::AMUFC");
    return false;
}

bool CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnectionContext*, CXMLElement*)
{
    TRACE_FRAME("MPM::HMM");
    return false;
}
