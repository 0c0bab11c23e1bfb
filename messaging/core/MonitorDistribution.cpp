// Distribution of device and monitor messages to the monitors.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

int32_t CMessagingProtocolManagement::DistributeMonitorMessage(SMonitorMessage&, int32_t)
{
    TRACE_FRAME("MPM::DMM");
    return 0;
}

bool CMessagingProtocolManagement::FilterMonitorMessage(SMonitorMessage&)
{
    TRACE_FRAME("MPM::FMM");
    return false;
}

void CMessagingProtocolManagement::DistributeDeviceConfig(const CCaptureDeviceConfiguration&)
{
    TRACE_FRAME("MPM::DDC");
}

void CMessagingProtocolManagement::DistributeDeviceStatus(const CCaptureDeviceStatus&)
{
    TRACE_FRAME("MPM::DDS");
}

void CMessagingProtocolManagement::DistributeDeviceRules(const CCaptureDeviceRules&)
{
    TRACE_FRAME("MPM::DDR");
}
