// GPS tracker sentences into devices.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

void CMessagingProtocolManagement::HandleTrackerPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int32_t, CMessagingConnectionContext*, const STrackerRecord&)
{
    TRACE_FRAME("MPM::HTP");
}
