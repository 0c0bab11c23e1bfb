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
#include "records/DeviceLocationsMap.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"
#include "live/MonitorChannelsMap.h"
#include "messaging/core/ViewerSupport.h"

#include <algorithm>

namespace
{
// A device's information found by the lookup rule, with a reference held for
// the length of a query.
class CDeviceInformationHold
{
public:
    // Runs the lookup once and keeps both results: the information pointer and, for a connected
    // device, the channel reference that comes with it. For a server-side device the reference
    // stays null and the destructor has nothing to release.
    CDeviceInformationHold(CMessagingProtocolManagement* pHub, int32_t iDeviceID)
        : m_pInformation(pHub->FindDeviceInformation(iDeviceID, &m_pChannel, nullptr))
    {
    }
    ~CDeviceInformationHold()
    {
        if (m_pChannel)
            m_pChannel->Release();
    }
    // A copy would release the same channel reference a second time, so the hold stays where it
    // was made.
    CDeviceInformationHold(const CDeviceInformationHold&) = delete;
    CDeviceInformationHold& operator=(const CDeviceInformationHold&) = delete;

    // False when the lookup found no device. The queries below test this before they use the arrow
    // operator, which would otherwise go through a null pointer.
    explicit operator bool() const { return m_pInformation != nullptr; }
    IHasCaptureDeviceInformation* operator->() const { return m_pInformation; }

private:
    // Must stay declared before m_pInformation. Members are initialised in declaration order, so
    // this is set to null first and then filled by the lookup that initialises m_pInformation. In
    // the other order the null would overwrite the reference just taken, and it would never be
    // released.
    CCaptureDeviceChannel* m_pChannel = nullptr;
    IHasCaptureDeviceInformation* m_pInformation;
};
} // namespace

bool CMessagingProtocolManagement::GetLastDeviceConfig(int32_t iDeviceID, CCaptureDeviceConfiguration& config)
{
    TRACE_FRAME("MPM::GLDC");
    CDeviceInformationHold hold(this, iDeviceID);
    // The result is worked out while the hold is still alive, so a connected channel cannot go
    // away during the copy. The same pattern serves the fences, rules and status extension
    // queries.
    return hold && hold->GetConfiguration(config);
}

bool CMessagingProtocolManagement::GetLastDeviceFences(int32_t iDeviceID, std::vector<SFence>& fences)
{
    TRACE_FRAME("MPM::GLDF");
    CDeviceInformationHold hold(this, iDeviceID);
    return hold && hold->GetFences(fences);
}

// Reads the whole status to get at one field. When the device is not found or has no status,
// wsName keeps what the caller had in it.
bool CMessagingProtocolManagement::GetLastDeviceName(int32_t iDeviceID, WideString& wsName)
{
    TRACE_FRAME("MPM::GLDN");
    CDeviceInformationHold hold(this, iDeviceID);
    CCaptureDeviceStatus status;
    if (!hold || !hold->GetStatus(status))
        return false;
    wsName = status.Name;
    return true;
}

bool CMessagingProtocolManagement::GetLastDeviceSelfImage(int32_t, std::string& image, WideString& wsName,
                                                          WideString& wsExtension)
{
    TRACE_FRAME("MPM::GLDSI");
    // Only the device information exchange keeps images.
    image.clear();
    // The outputs are emptied even though the answer is false, so a caller that reuses its strings
    // does not see the name or extension of an earlier device.
    wsName.clear();
    wsExtension.clear();
    return false;
}

bool CMessagingProtocolManagement::GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status)
{
    TRACE_FRAME("MPM::GLDS");
    CDeviceInformationHold hold(this, iDeviceID);
    // A false result does not mean status is untouched: it may already be filled when the
    // comparison of device IDs below fails, so callers must go by the return value.
    if (!hold || !hold->GetStatus(status))
        return false;
    // A stored status of another device is no answer for this one.
    return status.DeviceID == iDeviceID;
}

bool CMessagingProtocolManagement::GetDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, WideString& wsName)
{
    TRACE_FRAME("MPM::GDFN");
    CDeviceInformationHold hold(this, iDeviceID);
    FencesList fences;
    // The sign is tested before the index is cast to size_t, where a negative value would become a
    // huge one. With three fences the indexes 0 to 2 pass, while 3 and -1 give false and leave
    // wsName alone; an empty list refuses every index.
    if (!hold || !hold->GetFences(fences) || iFenceIndex < 0 || iFenceIndex >= static_cast<int32_t>(fences.size()))
        return false;
    wsName = fences[static_cast<size_t>(iFenceIndex)].Name;
    return true;
}

// Looks a device up by ID in two collections, and a server-side device wins over a connected one
// with the same ID. Returns null when neither has it. The caller must release what it gets through
// ppReference, and that is set only for a connected device.
IHasCaptureDeviceInformation* CMessagingProtocolManagement::FindDeviceInformation(int32_t iDeviceID,
                                                                                  CCaptureDeviceChannel** ppReference,
                                                                                  int32_t* piLocal)
{
    TRACE_FRAME("MPM::FDI");
    // Cleared before any lookup, so the caller can test it for null after every outcome, including
    // a server-side hit and a miss.
    if (ppReference)
        *ppReference = nullptr;
    // Server-side devices first (the handlers vector keeps them while they
    // are registered), then the connected ones (with a reference the caller
    // drops).
    ICaptureDeviceHandler* pHandler = nullptr;
    if (m_pDeviceHandlers && m_pDeviceHandlers->FindDevice(iDeviceID, &pHandler))
    {
        // Drops the reference FindDevice handed over. From here on the pointer relies on the
        // handler staying registered, so it is meant for short use and not for keeping.
        pHandler->Release();
        if (piLocal)
            *piLocal = 1;
        return pHandler;
    }
    CCaptureDeviceChannel* pChannel = nullptr;
    if (!m_pDeviceChannels || !m_pDeviceChannels->FindDevice(iDeviceID, &pChannel))
        return nullptr;
    // piLocal is written only when a device is found: 1 for a server-side one, 0 for a connected
    // one. After a null return it still holds the caller's own value.
    if (piLocal)
        *piLocal = 0;
    // The reference from FindDevice either passes to the caller or is dropped here. A caller
    // without ppReference gets a pointer that this call does not keep alive.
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
    // A null pointer counts as no handler, so callers may pass an optional ID straight through.
    return piDeviceID && HasDeviceHandler(*piDeviceID);
}

bool CMessagingProtocolManagement::IsKnownDevice(int32_t iDeviceID)
{
    TRACE_FRAME("MPM::IKD");
    // Uses the same two collections as FindDeviceInformation but takes no reference, so the answer
    // describes only the moment of the call.
    return HasDeviceHandler(iDeviceID) || (m_pDeviceChannels && m_pDeviceChannels->ContainsDevice(iDeviceID));
}

bool CMessagingProtocolManagement::GetDeviceInfoPart2(int32_t iDeviceID, CCaptureDeviceRules& rules)
{
    TRACE_FRAME("MPM::GDIP2");
    CDeviceInformationHold hold(this, iDeviceID);
    return hold && hold->GetRules(rules);
}

bool CMessagingProtocolManagement::GetDeviceInfoPart3(int32_t iDeviceID, CCaptureDeviceStatusExtension& extension)
{
    TRACE_FRAME("MPM::GDIP3");
    CDeviceInformationHold hold(this, iDeviceID);
    return hold && hold->GetStatusExtension(extension);
}

bool CMessagingProtocolManagement::GetDeviceLastLocation(int32_t iDeviceID, SLocationFix& location)
{
    TRACE_FRAME("MPM::GDLL");
    // Answered from the locations map alone. FindDeviceInformation is not asked, so the result
    // does not depend on the device being registered or connected now.
    return m_pDeviceLocations && m_pDeviceLocations->GetLastLocation(iDeviceID, location);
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

// Counts who receives one stream, identified by device, channel type and channel index. Monitors
// and guests are reported together as viewers. With 1 local target, 2 monitors and 1 guest,
// piHandlers gets 1, piViewers gets 3 and the return value is 4.
int32_t CMessagingProtocolManagement::CountMediaStreamTargets(int32_t iDeviceID, int32_t iChannelType,
                                                              int32_t iChannelIndex, int32_t* piHandlers,
                                                              int32_t* piViewers)
{
    TRACE_FRAME("MPM::CMST");
    int32_t iLocal = 0;
    int32_t iMonitors = 0;
    int32_t iGuests = 0;
    SMediaStreamKey key;
    key.m_iDeviceID = iDeviceID;
    key.m_iChannelType = iChannelType;
    key.m_iChannelIndex = iChannelIndex;
    CMediaStream* pStream = nullptr;
    // A stream that does not exist is not an error: the counters stay at zero, and the outputs are
    // still written below.
    if (m_pMediaStreams && m_pMediaStreams->GetMediaStream(key, &pStream))
    {
        pStream->CountTargets(&iLocal, &iMonitors, &iGuests);
        // GetMediaStream hands over a reference along with the stream, and it is dropped as soon
        // as the counting is done.
        pStream->Release();
    }
    if (piHandlers)
        *piHandlers = iLocal;
    if (piViewers)
        *piViewers = iMonitors + iGuests;
    return iLocal + iMonitors + iGuests;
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

int32_t CMessagingProtocolManagement::EstimatePacketRate(const SMediaStreamKey& key)
{
    TRACE_FRAME("MPM::EPR");
    CCaptureDeviceStatus status;
    bool bLocal = false;
    // The lookup fills status, and the estimate is made from that copy. An unknown device gives 0.
    // Code that already holds a status can call EstimateStatusPacketRate directly.
    if (!FindStreamingDevice(key.m_iDeviceID, status, &bLocal))
        return 0;
    return EstimateStatusPacketRate(status, key.m_iChannelType, key.m_iChannelIndex);
}

// Works from the status alone and touches no hub state. A negative index, an index past the
// channel list for types 1 and 2, or an unhandled channel type gives 0.
int32_t CMessagingProtocolManagement::EstimateStatusPacketRate(const CCaptureDeviceStatus& status,
                                                               int32_t iChannelType, int32_t iChannelIndex)
{
    TRACE_FRAME("MPM::ESPR");
    constexpr int32_t MINIMUM_SERIAL_RATE = 10;
    if (iChannelIndex < 0)
        return 0;
    const size_t uiIndex = static_cast<size_t>(iChannelIndex);
    switch (iChannelType)
    {
    case 1:
    {
        if (uiIndex >= status.VideoChannels.size())
            return 0;
        const SVideoEncoderStatus& live = status.VideoChannels[uiIndex].Encoders[0];
        // One packet per frame, plus one for each full 8192 units of bitrate. At 25 frames and a
        // bitrate of 2000000 that is 25 + 244 = 269. Only the first encoder of the channel is
        // counted.
        return live.FrameRate + (live.Bitrate >> 13);
    }
    case 2:
        // The shift divides by 1024 and rounds down, so a sample rate of 44100 gives 43 and one
        // below 1024 gives 0.
        return uiIndex < status.AudioChannels.size() ? status.AudioChannels[uiIndex].SampleRate >> 10 : 0;
    case 13:
    {
        // Guards the division below against a zero or negative packet size and answers with the
        // minimum rate instead.
        if (status.MaxPacketSize < 1)
            return MINIMUM_SERIAL_RATE;
        const int64_t llBaud = status.GetSerialPortBaudRate(iChannelIndex);
        // Baud rate divided by the bits in a full packet. At 115200 baud with 100-byte packets
        // this is 115200 / 800 = 144. At 9600 baud with 1024-byte packets it is 1, which the next
        // line raises to 10. The 64-bit operand keeps the multiplication by 8 from overflowing.
        const int64_t llRate = llBaud / (int64_t{status.MaxPacketSize} * 8);
        return static_cast<int32_t>(std::max<int64_t>(llRate, MINIMUM_SERIAL_RATE));
    }
    default:
        return 0;
    }
}

// Both output pointers are required, and they are written only when the result is true. bLocal is
// there because the lookup takes it; its value is not used here.
bool CMessagingProtocolManagement::GetCodec(const SMediaStreamKey& key, int32_t* piCodec, int32_t* piSecondCodec)
{
    TRACE_FRAME("MPM::GC");
    CCaptureDeviceStatus status;
    bool bLocal = false;
    if (!piCodec || !piSecondCodec || !FindStreamingDevice(key.m_iDeviceID, status, &bLocal) ||
        key.m_iChannelIndex < 0)
        return false;
    const size_t uiIndex = static_cast<size_t>(key.m_iChannelIndex);
    if (key.m_iChannelType == mtVideo && uiIndex < status.VideoChannels.size())
    {
        *piCodec = status.VideoChannels[uiIndex].Encoders[0].CompressionAlgorithm;
        *piSecondCodec = status.VideoChannels[uiIndex].Encoders[1].CompressionAlgorithm;
        // For video the two values come from the first and second encoder of the same channel. For
        // audio, which has one algorithm per channel, both outputs get the same value.
        return true;
    }
    if (key.m_iChannelType == mtAudio && uiIndex < status.AudioChannels.size())
    {
        *piCodec = status.AudioChannels[uiIndex].CompressionAlgorithm;
        *piSecondCodec = *piCodec;
        return true;
    }
    return false;
}

bool CMessagingProtocolManagement::RegisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler)
{
    TRACE_FRAME("MPM::RCDH");
    // Once the hub is stopping no new handler is accepted, so registration cannot add to the
    // collection from then on.
    if (!pHandler || !m_pDeviceHandlers || m_bStopping.load(std::memory_order_acquire))
        return false;
    // Added before any viewer is told. The links are given just the device ID, so the handler has
    // to be in the collection by the time its information set is built.
    m_pDeviceHandlers->Add(pHandler);
    // Identified viewers learn of the device; each gets only what its level
    // allows (the map queues the information set per viewer).
    if (m_pMonitorChannels && m_pMonitorChannels->GetCount() > 0)
    {
        // The loop works on a copy of the channel list, so viewers that come or go meanwhile do
        // not disturb the indexes.
        CMonitorChannelsVector snapshot;
        m_pMonitorChannels->CopyChannels(snapshot);
        for (size_t i = 0; i < snapshot.GetCount(); ++i)
        {
            CMessagingConnectionContext* pLink = nullptr;
            if (snapshot.Get(i)->GetConnection(&pLink))
            {
                // Only the yes or no of this call is used: a link for which it returns false is
                // not given the device.
                if (BuildDeviceConfigMessageForMonitor(pHandler, nullptr, pLink))
                    pLink->QueueDeviceToSend(pHandler->GetDeviceID());
                pLink->Release();
            }
        }
    }
    return true;
}

bool CMessagingProtocolManagement::UnregisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler)
{
    TRACE_FRAME("MPM::UnRCDH");
    if (!pHandler || !m_pDeviceHandlers)
        return false;
    // Read before the removal, which may drop the last reference to the handler. Everything after
    // it works with this number and no longer touches pHandler.
    const int32_t iDeviceID = pHandler->GetDeviceID();
    // When the collection does not remove the handler, the method stops here, so a failed removal
    // is not announced as a disconnection.
    if (!m_pDeviceHandlers->RemoveCaptureDeviceHandler(pHandler))
        return false;
    if (m_pMonitorChannels && m_pMonitorChannels->GetCount() > 0)
    {
        SMonitorMessage message;
        message.Type = mmtDeviceDisconnection;
        message.DeviceID = iDeviceID;
        DistributeMonitorMessage(message, 4);
        SCaptureDeviceEvent event;
        event.Type = 26;
        event.DeviceID = iDeviceID;
        AddCaptureDeviceEvent(event);
        if (m_pConnectionsSet)
            m_pConnectionsSet->HandleDeviceDisconnection(iDeviceID);
    }
    return true;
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

void CMessagingProtocolManagement::SendDevicesToContext(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::SDTC");
    // Nothing is queued once the hub is releasing its resources, since the collections used below
    // are then being taken down.
    if (!pContext || IsReleasingResources())
        return;
    // Each device goes into the link's queue of information sets, which
    // builds every set for the link's own level when it is sent.
    if (m_pDeviceHandlers && m_pDeviceChannels)
        m_pDeviceHandlers->SendDevicesToContext(m_pDeviceChannels->GetChannelsHub(), pContext);
    // Connected devices go only to links that may use monitor messaging. The server-side devices
    // above are handed over without that test at this point.
    if (m_pDeviceChannels && pContext->IsMonitorMessagingAllowed())
        m_pDeviceChannels->SendDevicesToContext(pContext);
}

bool CMessagingProtocolManagement::SendRecorderStatusToContext(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::SRSTC");
    if (!pContext)
        return false;
    SMaintenanceMessage message;
    message.Type = mntMediaRecordingStatus;
    GetRecorderStatus(message.MediaRecorderStatus);
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    message.Write(root);
    return pContext->SendXMLMessage(document, 4);
}

// Picks the level in a fixed order: 8 for a null context or one without m_bServerSide, then the
// level of the link's monitor channel, then 1 if unlisted users are not allowed or there are no
// tables, and last the default from the tables.
int32_t CMessagingProtocolManagement::GetDefaultAccessLevel(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::GDAL");
    constexpr int32_t LEVEL_FORBIDDEN = 1;
    constexpr int32_t LEVEL_ADMINISTRATIVE = 8;
    if (!pContext || !pContext->m_bServerSide)
        return LEVEL_ADMINISTRATIVE;
    // TakeMonitorChannel returns the channel with a reference, so the level is saved in a local
    // before the release.
    if (CMonitorChannel* pChannel = TakeMonitorChannel(pContext))
    {
        const int32_t iLevel = pChannel->GetDefaultAccessLevel(m_pAccessTables);
        pChannel->Release();
        return iLevel;
    }
    if (!m_pAccessTables || !m_pAccessTables->AllowUnlistedUsers.load())
        return LEVEL_FORBIDDEN;
    return m_pAccessTables->DefaultDeviceAccessLevel.load();
}

bool CMessagingProtocolManagement::HasDeviceAccess(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                                   int32_t iLevel)
{
    TRACE_FRAME("MPM::HDA");
    // Levels are ordered numbers and a higher one includes the lower ones: a link at level 8
    // passes a request for 4, and a link at level 1 does not.
    return GetDeviceAccessLevel(iDeviceID, pContext) >= iLevel;
}

bool CMessagingProtocolManagement::SendCommandToDeviceFromMonitor(SCaptureDeviceCommand& command)
{
    TRACE_FRAME("MPM::SCTDFM");
    // Same path as SendCommandToDeviceAsMonitor, with the last flag fixed to true. Neither passes
    // on a context, so SendCommandToDevice is not told which link asked.
    return SendCommandToDevice(command, nullptr, true);
}

bool CMessagingProtocolManagement::SendCommandToDeviceAsMonitor(SCaptureDeviceCommand& command, bool bSendWithFlags4)
{
    TRACE_FRAME("MPM::SCTDAM");
    return SendCommandToDevice(command, nullptr, bSendWithFlags4);
}

bool CMessagingProtocolManagement::AddActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe)
{
    TRACE_FRAME("MPM::AACCP");
    // False means the probe was not added, either because it is null or because there is no
    // connections set to hold it.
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
