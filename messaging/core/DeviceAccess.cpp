// Access levels of links to devices and access that users grant.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

int32_t CMessagingProtocolManagement::GetDeviceAccessLevel(int32_t, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::GDAL");
    return 0;
}

bool CMessagingProtocolManagement::FindAndUpdateDeviceAccessRequest(SCaptureDeviceCommand&, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::FAUDAR");
    return false;
}
