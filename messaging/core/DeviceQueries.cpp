// Device queries of the hub, its answers about last known device data, and the
// registration of server-side devices.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

bool CMessagingProtocolManagement::GetLastDeviceConfig(int32_t, CCaptureDeviceConfiguration&)
{
    TRACE_FRAME("MPM::GLDC");
    return false;
}

bool CMessagingProtocolManagement::GetLastDeviceFences(int32_t, std::vector<SFence>&)
{
    TRACE_FRAME("MPM::GLDF");
    return false;
}

bool CMessagingProtocolManagement::GetLastDeviceName(int32_t, WideString&)
{
    TRACE_FRAME("MPM::GLDN");
    return false;
}

bool CMessagingProtocolManagement::GetLastDeviceSelfImage(int32_t, std::string& image, WideString& wsName,
                                                          WideString& wsExtension)
{
    TRACE_FRAME("MPM::GLDSI");
    // Only the device information exchange keeps images.
    image.clear();
    wsName.clear();
    wsExtension.clear();
    return false;
}

bool CMessagingProtocolManagement::GetLastDeviceStatus(int32_t, CCaptureDeviceStatus&)
{
    TRACE_FRAME("MPM::GLDS");
    return false;
}

bool CMessagingProtocolManagement::GetDeviceFenceName(int32_t, int32_t, WideString&)
{
    TRACE_FRAME("MPM::GDFN");
    return false;
}

IHasCaptureDeviceInformation* CMessagingProtocolManagement::FindDeviceInformation(int32_t, CCaptureDeviceChannel**, int32_t*)
{
    TRACE_FRAME("MPM::FDI");
    return nullptr;
}

bool CMessagingProtocolManagement::HasDeviceHandler(int32_t)
{
    TRACE_FRAME("MPM::HDH");
    return false;
}

bool CMessagingProtocolManagement::HasDeviceHandlerFor(const int32_t*)
{
    TRACE_FRAME("MPM::HDHF");
    return false;
}

bool CMessagingProtocolManagement::IsKnownDevice(int32_t)
{
    TRACE_FRAME("MPM::IKD");
    return false;
}

bool CMessagingProtocolManagement::GetDeviceInfoPart2(int32_t, CCaptureDeviceRules&)
{
    TRACE_FRAME("MPM::GDIP2");
    return false;
}

bool CMessagingProtocolManagement::GetDeviceInfoPart3(int32_t, CCaptureDeviceStatusExtension&)
{
    TRACE_FRAME("MPM::GDIP3");
    return false;
}

bool CMessagingProtocolManagement::GetDeviceLastLocation(int32_t, SLocationFix&)
{
    TRACE_FRAME("MPM::GDLL");
    return false;
}

int32_t CMessagingProtocolManagement::GetNumDeviceInputPortsInAlarmState(int32_t)
{
    TRACE_FRAME("MPM::GNDIPIAS");
    return 0;
}

int32_t CMessagingProtocolManagement::GetNumDeviceChannels(int32_t)
{
    TRACE_FRAME("MPM::GNDC");
    return 0;
}

int32_t CMessagingProtocolManagement::CountMediaStreamTargets(int32_t, int32_t, int32_t, int32_t*, int32_t*)
{
    TRACE_FRAME("MPM::CMST");
    return 0;
}

int32_t CMessagingProtocolManagement::GetDeviceMediaVideoFrameRate(const CCaptureDeviceStatus&)
{
    TRACE_FRAME("MPM::GDMVFR");
    return 0;
}

void CMessagingProtocolManagement::GetNumDeviceActiveVideoChannels(const CCaptureDeviceStatus&, int32_t*, int32_t*)
{
    TRACE_FRAME("MPM::GNDAVC");
}

void CMessagingProtocolManagement::GetVideoStreamStatus(const CCaptureDeviceStatus&, int32_t*, int32_t*, int32_t*, bool)
{
    TRACE_FRAME("MPM::GVSS");
}

int32_t CMessagingProtocolManagement::EstimatePacketRate(const SMediaStreamKey&)
{
    TRACE_FRAME("MPM::EPR");
    return 0;
}

bool CMessagingProtocolManagement::GetCodec(const SMediaStreamKey&, int32_t*, int32_t*)
{
    TRACE_FRAME("MPM::GC");
    return false;
}

bool CMessagingProtocolManagement::RegisterCaptureDeviceHandler(ICaptureDeviceHandler*)
{
    TRACE_FRAME("MPM::RCDH");
    return false;
}

bool CMessagingProtocolManagement::UnregisterCaptureDeviceHandler(ICaptureDeviceHandler*)
{
    TRACE_FRAME("MPM::UCDH");
    return false;
}

void CMessagingProtocolManagement::HandleLocalRecordingStateChange(bool)
{
    TRACE_FRAME("MPM::HLRSC");
}

bool CMessagingProtocolManagement::DistributeDeviceStatusPacket(const SDeviceStatusValue&, bool)
{
    TRACE_FRAME("MPM::DDSP");
    return false;
}

void CMessagingProtocolManagement::SendDevicesToContext(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::SDTC");
}

bool CMessagingProtocolManagement::SendRecorderStatusToContext(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::SRSTC");
    return false;
}

int32_t CMessagingProtocolManagement::GetDefaultAccessLevel(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::GDAL");
    return 0;
}

bool CMessagingProtocolManagement::HasDeviceAccess(int32_t, CMessagingConnectionContext*, int32_t)
{
    TRACE_FRAME("MPM::HDA");
    return false;
}

bool CMessagingProtocolManagement::SendCommandToDeviceFromMonitor(SCaptureDeviceCommand&)
{
    TRACE_FRAME("MPM::SCTDFM");
    return false;
}

bool CMessagingProtocolManagement::SendCommandToDeviceAsMonitor(SCaptureDeviceCommand&, bool)
{
    TRACE_FRAME("MPM::SCTDAM");
    return false;
}

bool CMessagingProtocolManagement::AddActiveConnectionsCountProbe(IActiveConnectionsCountProbe*)
{
    TRACE_FRAME("MPM::AACCP");
    return false;
}

bool CMessagingProtocolManagement::RemoveActiveConnectionsCountProbe(IActiveConnectionsCountProbe*)
{
    TRACE_FRAME("MPM::RACCP");
    return false;
}
