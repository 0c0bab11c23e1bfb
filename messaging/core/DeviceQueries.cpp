// Device queries of the hub, its answers about last known device data, and the
// registration of server-side devices.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/core/HubCollections.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"

namespace
{
// A device's information found by the lookup rule, with the connected
// device's reference held for the length of a query.
class CDeviceInformationHold
{
public:
    CDeviceInformationHold(CMessagingProtocolManagement* pHub, int32_t iDeviceID)
        : m_pInformation(pHub->FindDeviceInformation(iDeviceID, &m_pChannel, nullptr))
    {
    }
    ~CDeviceInformationHold()
    {
        if (m_pChannel)
            m_pChannel->Release();
    }
    CDeviceInformationHold(const CDeviceInformationHold&) = delete;
    CDeviceInformationHold& operator=(const CDeviceInformationHold&) = delete;

    explicit operator bool() const { return m_pInformation != nullptr; }
    IHasCaptureDeviceInformation* operator->() const { return m_pInformation; }

private:
    CCaptureDeviceChannel* m_pChannel = nullptr;
    IHasCaptureDeviceInformation* m_pInformation;
};
} // namespace

bool CMessagingProtocolManagement::GetLastDeviceConfig(int32_t iDeviceID, CCaptureDeviceConfiguration& config)
{
    TRACE_FRAME("MPM::GLDC");
    CDeviceInformationHold hold(this, iDeviceID);
    CCaptureDeviceConfiguration* pConfig = hold ? hold->GetCaptureDeviceConfiguration() : nullptr;
    if (!pConfig)
        return false;
    config = *pConfig;
    return true;
}

bool CMessagingProtocolManagement::GetLastDeviceFences(int32_t iDeviceID, std::vector<SFence>& fences)
{
    TRACE_FRAME("MPM::GLDF");
    CDeviceInformationHold hold(this, iDeviceID);
    FencesList* pFences = hold ? hold->GetCaptureDeviceFences() : nullptr;
    if (!pFences)
        return false;
    fences = *pFences;
    return true;
}

bool CMessagingProtocolManagement::GetLastDeviceName(int32_t iDeviceID, WideString& wsName)
{
    TRACE_FRAME("MPM::GLDN");
    CDeviceInformationHold hold(this, iDeviceID);
    CCaptureDeviceStatus* pStatus = hold ? hold->GetCaptureDeviceStatus() : nullptr;
    if (!pStatus)
        return false;
    wsName = pStatus->Name;
    return true;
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

bool CMessagingProtocolManagement::GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status)
{
    TRACE_FRAME("MPM::GLDS");
    CDeviceInformationHold hold(this, iDeviceID);
    CCaptureDeviceStatus* pStatus = hold ? hold->GetCaptureDeviceStatus() : nullptr;
    if (!pStatus)
        return false;
    status = *pStatus;
    // A stored status of another device is no answer for this one.
    return status.DeviceID == iDeviceID;
}

bool CMessagingProtocolManagement::GetDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, WideString& wsName)
{
    TRACE_FRAME("MPM::GDFN");
    CDeviceInformationHold hold(this, iDeviceID);
    FencesList* pFences = hold ? hold->GetCaptureDeviceFences() : nullptr;
    if (!pFences || iFenceIndex < 0 || iFenceIndex >= static_cast<int32_t>(pFences->size()))
        return false;
    wsName = (*pFences)[static_cast<size_t>(iFenceIndex)].Name;
    return true;
}

IHasCaptureDeviceInformation* CMessagingProtocolManagement::FindDeviceInformation(int32_t iDeviceID,
                                                                                  CCaptureDeviceChannel** ppReference,
                                                                                  int32_t* piLocal)
{
    TRACE_FRAME("MPM::FDI");
    if (ppReference)
        *ppReference = nullptr;
    // Server-side devices first, then the connected ones (with a reference
    // the caller drops).
    if (ICaptureDeviceHandler* pHandler = m_pDeviceHandlers ? m_pDeviceHandlers->FindDevice(iDeviceID) : nullptr)
    {
        if (piLocal)
            *piLocal = 1;
        return pHandler;
    }
    CCaptureDeviceChannel* pChannel = m_pDeviceChannels ? m_pDeviceChannels->FindDevice(iDeviceID) : nullptr;
    if (!pChannel)
        return nullptr;
    if (piLocal)
        *piLocal = 0;
    if (ppReference)
        *ppReference = pChannel;
    else
        pChannel->Release();
    return pChannel;
}

bool CMessagingProtocolManagement::HasDeviceHandler(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::HDH");
    return m_pDeviceHandlers && m_pDeviceHandlers->ContainsDevice(iDeviceID);
}

bool CMessagingProtocolManagement::HasDeviceHandlerFor(const int32_t* piDeviceID)
{
    TRACE_FRAME("MPM::HDHF");
    return piDeviceID && HasDeviceHandler(*piDeviceID);
}

bool CMessagingProtocolManagement::IsKnownDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::IKD");
    return HasDeviceHandler(iDeviceID) || (m_pDeviceChannels && m_pDeviceChannels->ContainsDevice(iDeviceID));
}

bool CMessagingProtocolManagement::GetDeviceInfoPart2(int32_t iDeviceID, CCaptureDeviceRules& rules)
{
    TRACE_FRAME("MPM::GDIP2");
    CDeviceInformationHold hold(this, iDeviceID);
    CCaptureDeviceRules* pRules = hold ? hold->GetCaptureDeviceRules() : nullptr;
    if (!pRules)
        return false;
    rules = *pRules;
    return true;
}

bool CMessagingProtocolManagement::GetDeviceInfoPart3(int32_t iDeviceID, CCaptureDeviceStatusExtension& extension)
{
    TRACE_FRAME("MPM::GDIP3");
    CDeviceInformationHold hold(this, iDeviceID);
    CCaptureDeviceStatusExtension* pExtension = hold ? hold->GetCaptureDeviceStatusExtension() : nullptr;
    if (!pExtension)
        return false;
    extension = *pExtension;
    return true;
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

bool CMessagingProtocolManagement::RegisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler)
{
    TRACE_FRAME("MPM::RCDH");
    if (!pHandler || !m_pDeviceHandlers || m_bStopping.load(std::memory_order_acquire))
        return false;
    m_pDeviceHandlers->Add(pHandler);
    // Announcing the device to identified monitors comes with the monitor
    // channels.
    return true;
}

bool CMessagingProtocolManagement::UnregisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler)
{
    TRACE_FRAME("MPM::UnRCDH");
    return pHandler && m_pDeviceHandlers && m_pDeviceHandlers->RemoveCaptureDeviceHandler(pHandler);
}

void CMessagingProtocolManagement::HandleLocalRecordingStateChange(bool bManual)
{
    TRACE_FRAME("MPM::HLRSC");
    if (m_pDeviceHandlers)
        m_pDeviceHandlers->HandleLocalRecordingStateChange(bManual);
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

bool CMessagingProtocolManagement::AddActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe)
{
    TRACE_FRAME("MPM::AACCP");
    if (!pProbe || !m_pConnectionsSet)
        return false;
    m_pConnectionsSet->AddCountProbe(pProbe);
    return true;
}

bool CMessagingProtocolManagement::RemoveActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe)
{
    TRACE_FRAME("MPM::RACCP");
    if (!pProbe || !m_pConnectionsSet)
        return false;
    m_pConnectionsSet->RemoveCountProbe(pProbe);
    return true;
}
