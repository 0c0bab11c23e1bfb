// Device events and locations, and the histories that record them.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

bool CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnectionContext*, CXMLElement*)
{
    TRACE_FRAME("MPM::HCDE");
    return false;
}

void CMessagingProtocolManagement::AddCaptureDeviceEvent(SCaptureDeviceEvent&)
{
    TRACE_FRAME("MPM::ACDE");
}

void CMessagingProtocolManagement::DistributeDeviceEvent(SCaptureDeviceEvent&)
{
    TRACE_FRAME("MPM::DDE");
}

bool CMessagingProtocolManagement::DistributeDeviceLocation(SLocationFix&, SBinaryPacketFields*, bool)
{
    TRACE_FRAME("MPM::DDL");
    return false;
}

CDeviceEventsHistory* CMessagingProtocolManagement::GetEventsHistory(int32_t, CCaptureDeviceChannel**)
{
    TRACE_FRAME("MPM::GEH");
    return nullptr;
}

CDeviceLocationsHistory* CMessagingProtocolManagement::GetLocationsHistory(int32_t, CCaptureDeviceChannel**)
{
    TRACE_FRAME("MPM::GLH");
    return nullptr;
}

CDeviceLocationsHistory* CMessagingProtocolManagement::GetRecordingLocationsHistory(int32_t, CCaptureDeviceChannel**)
{
    TRACE_FRAME("MPM::GRLH");
    return nullptr;
}

void CMessagingProtocolManagement::FlushEventsLogToFile(int32_t)
{
    TRACE_FRAME("MPM::FELTF");
}

void CMessagingProtocolManagement::FlushLocationsLogToFile(int32_t)
{
    TRACE_FRAME("MPM::FLLTF");
}
