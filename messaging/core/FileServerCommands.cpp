// Server-side file commands: storage state, file blocks, publishing and the
// client software upgrade.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

void CMessagingProtocolManagement::AssessStorageFunctionalState()
{
    TRACE_FRAME("MPM::ASFS");
}

bool CMessagingProtocolManagement::HandleDownloadFileBlockRequestPacket(SBinaryPacketFields*, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::HDFBRP");
    return false;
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
