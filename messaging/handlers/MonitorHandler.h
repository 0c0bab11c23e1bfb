#pragma once
// In-process watchers of devices and monitors. The recorders, the
// administration, device interface and ONVIF extensions and the device
// information exchange see what devices and monitors do through one table of
// operations, IMonitorHandler, without being network peers. The hub keeps
// them in registration order and calls one operation of every handler (or of
// one handler chosen by its 1-based id). CMonitorBehaviorBase gives every
// operation a harmless default, keeps the handler's id and its reference to
// the hub, and turns a monitor message into the operation its type names, so
// a handler overrides only what it needs.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/WideText.h"
#include "records/Geofences.h"

#include <cstdint>

class IMessagingHub;
class IHasCaptureDeviceInformation;
class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CCaptureDeviceRules;
class CCaptureDeviceStatusExtension;
struct SMonitorMessage;
struct SCaptureDeviceEvent;
struct SCaptureDeviceCommand;
struct SMediaRecorderStatus;
struct SBinaryPacketFields;
struct SMediaPacketInfo;
struct SPlaybackPacketInfo;
struct SPlaybackListInfo;
struct SLocationFix;
struct SDeviceStatusValue;
struct SDeviceRecordInfo;
struct SDeviceChannelPair;
struct SRecordingStateEntry;

// The operations in table order; AddRef and Release (ISticky) come first.
class IMonitorHandler : public virtual ISticky
{
public:
    virtual CMutualExclusion* GetMutex() = 0;
    virtual void SetHandlerId(int32_t iHandlerID) = 0;
    virtual void AcceptCaptureDeviceConfig(const CCaptureDeviceConfiguration& config) = 0;
    virtual void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) = 0;
    virtual void AcceptCaptureDeviceRules(const CCaptureDeviceRules& rules) = 0;
    virtual void AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension) = 0;
    virtual bool AcceptsRemoteDeviceMedia() = 0;
    virtual void Reserved() = 0;
    virtual void DispatchMonitorMessage(SMonitorMessage& message) = 0;
    virtual void HandleMediaPacket(const SMediaPacketInfo& info) = 0;
    virtual void HandlePlaybackPacket(const SPlaybackPacketInfo& info) = 0;
    virtual void HandleDeviceLocation(const SLocationFix& location) = 0;
    virtual void HandleDeviceEvent(const SCaptureDeviceEvent& event) = 0;
    virtual void HandleDeviceByteValue(int32_t iDeviceID, uint8_t ucValue) = 0;
    virtual void HandleDeviceValue(int32_t iDeviceID, int32_t iValue) = 0;
    virtual void HandleDeviceStatusValue(const SDeviceStatusValue& value) = 0;
    virtual void HandleMediaRecordingStatus(int32_t iLinkSetID, const SRecordingStateEntry* pEntries,
                                            int32_t iCount) = 0;
    virtual void HandleRecorderStatus(const SMediaRecorderStatus& status) = 0;
    virtual void HandleDeviceValue2(int32_t iDeviceID, int32_t iValue) = 0;
    virtual void HandlePlaybackList(const SPlaybackListInfo& info) = 0;
    virtual void HandleDeviceRecord(const SDeviceRecordInfo& record) = 0;
    virtual void ForwardWithoutContext(const WideString& wsText) = 0;
    virtual void HandleDeviceAccessLevel(int32_t iDeviceID, int32_t iLevel) = 0;
    virtual void HandleDeviceInformation(IHasCaptureDeviceInformation* pInformation) = 0;
    virtual void HandleDeviceNotice(int32_t iDeviceID) = 0;
    virtual void HandleDeviceChannelPair(const SDeviceChannelPair& pair) = 0;
    virtual void HandleRecordByKind(SBinaryPacketFields& packet, int32_t iValue1, int32_t iValue2) = 0;
    virtual void HandleDeviceWebAddress(int32_t iDeviceID, const WideString& wsAddress) = 0;
    virtual void HandleDeviceDisconnected(int32_t iDeviceID) = 0;
    virtual void HandleTextMessage(int32_t iDeviceID, const WideString& wsText) = 0;
    virtual void HandleMediaFilesList(SMonitorMessage& message) = 0;
    virtual void HandleNodeConnected(SMonitorMessage& message) = 0;
    virtual void HandleNodeDisconnected(SMonitorMessage& message) = 0;
    virtual void HandlePlaybackInitialization(SMonitorMessage& message) = 0;
    virtual void HandleDiagnosticInformation(int32_t iDeviceID, int32_t iValue, const uint8_t* pData,
                                             int32_t iSize) = 0;
    virtual void HandleWebContent(int32_t iRequestID, const uint8_t* pData, int32_t iSize) = 0;
    virtual void HandleDynamicInputPortDefinition(int32_t iDeviceID, const WideString& wsName, int32_t iValue,
                                                  int32_t iDefaultValue) = 0;
    virtual void HandleDynamicInputPortRemoved(int32_t iDeviceID, const WideString& wsName) = 0;
    virtual void HandleCallResponse(int32_t iDeviceID, bool bEnable) = 0;
    virtual void HandleNewMediaSection(SMonitorMessage& message) = 0;
    virtual void HandleMediaSectionNotFound(SMonitorMessage& message) = 0;
    virtual void HandleAbstractPlaybackNotFound(SMonitorMessage& message) = 0;
    virtual void HandleDeviceGeofences(int32_t iDeviceID, const FencesList& fences) = 0;
    virtual void HandleDeviceStorageConditions(SMonitorMessage& message) = 0;
    virtual void HandleDeviceRoutingStatistics(SMonitorMessage& message) = 0;
    virtual void HandleClientMessage(SMonitorMessage& message) = 0;
    virtual void HandleRoutedDevicePacket(SBinaryPacketFields& packet, int32_t iValue1, int32_t iValue2) = 0;
    virtual void HandleDeviceChannelValues(SBinaryPacketFields& packet, int32_t iValue1, int32_t iValue2) = 0;
    virtual void HandleSelfImageUpdate(SMonitorMessage& message) = 0;
    virtual void HandleControlMessage(SMonitorMessage& message) = 0;
};

// The concrete handler is made as AutoDeleteThreadObjectImpl<Derived>, which
// supplies AddRef and Release.
class CMonitorBehaviorBase : public IMonitorHandler
{
public:
    CMonitorBehaviorBase() = default;
    ~CMonitorBehaviorBase() override;
    CMonitorBehaviorBase(const CMonitorBehaviorBase&) = delete;
    CMonitorBehaviorBase& operator=(const CMonitorBehaviorBase&) = delete;

    // Takes a reference on the new hub before dropping the old one.
    void SetProtocolManagement(IMessagingHub* pHub);
    void ReleaseProtocolManagement();
    IMessagingHub* GetProtocolManagement() const { return m_pProtocolManagement; }
    int32_t GetHandlerId() const { return m_iHandlerID; }

    // Sends the command to its device as if this handler were a monitor: the
    // monitors chain becomes this handler's id alone. False without a hub.
    bool SendDeviceCommand(SCaptureDeviceCommand& command, bool bSendWithFlags4);

    CMutualExclusion* GetMutex() override { return &m_Mutex; }
    void SetHandlerId(int32_t iHandlerID) override { m_iHandlerID = iHandlerID; }
    void AcceptCaptureDeviceConfig(const CCaptureDeviceConfiguration&) override {}
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus&) override {}
    void AcceptCaptureDeviceRules(const CCaptureDeviceRules&) override {}
    void AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension&) override {}
    bool AcceptsRemoteDeviceMedia() override { return true; }
    void Reserved() override {}
    // By the message's type to one of the operations from HandleDeviceDisconnected on.
    void DispatchMonitorMessage(SMonitorMessage& message) override;
    void HandleMediaPacket(const SMediaPacketInfo&) override {}
    void HandlePlaybackPacket(const SPlaybackPacketInfo&) override {}
    void HandleDeviceLocation(const SLocationFix&) override {}
    void HandleDeviceEvent(const SCaptureDeviceEvent&) override {}
    void HandleDeviceByteValue(int32_t, uint8_t) override {}
    void HandleDeviceValue(int32_t, int32_t) override {}
    void HandleDeviceStatusValue(const SDeviceStatusValue&) override {}
    void HandleMediaRecordingStatus(int32_t, const SRecordingStateEntry*, int32_t) override {}
    void HandleRecorderStatus(const SMediaRecorderStatus&) override {}
    void HandleDeviceValue2(int32_t, int32_t) override {}
    void HandlePlaybackList(const SPlaybackListInfo&) override {}
    void HandleDeviceRecord(const SDeviceRecordInfo&) override {}
    // An error text from a peer, as a text message of no device.
    void ForwardWithoutContext(const WideString& wsText) override;
    void HandleDeviceAccessLevel(int32_t, int32_t) override {}
    void HandleDeviceInformation(IHasCaptureDeviceInformation*) override {}
    void HandleDeviceNotice(int32_t) override {}
    void HandleDeviceChannelPair(const SDeviceChannelPair&) override {}
    // Type 34 goes to HandleDeviceChannelValues, type 66 to
    // HandleRoutedDevicePacket; other types are ignored.
    void HandleRecordByKind(SBinaryPacketFields& packet, int32_t iValue1, int32_t iValue2) override;
    void HandleDeviceWebAddress(int32_t, const WideString&) override {}
    void HandleDeviceDisconnected(int32_t) override {}
    void HandleTextMessage(int32_t, const WideString&) override {}
    void HandleMediaFilesList(SMonitorMessage&) override {}
    void HandleNodeConnected(SMonitorMessage&) override {}
    void HandleNodeDisconnected(SMonitorMessage&) override {}
    void HandlePlaybackInitialization(SMonitorMessage&) override {}
    void HandleDiagnosticInformation(int32_t, int32_t, const uint8_t*, int32_t) override {}
    void HandleWebContent(int32_t, const uint8_t*, int32_t) override {}
    void HandleDynamicInputPortDefinition(int32_t, const WideString&, int32_t, int32_t) override {}
    void HandleDynamicInputPortRemoved(int32_t, const WideString&) override {}
    void HandleCallResponse(int32_t, bool) override {}
    void HandleNewMediaSection(SMonitorMessage&) override {}
    void HandleMediaSectionNotFound(SMonitorMessage&) override {}
    void HandleAbstractPlaybackNotFound(SMonitorMessage&) override {}
    void HandleDeviceGeofences(int32_t, const FencesList&) override {}
    void HandleDeviceStorageConditions(SMonitorMessage&) override {}
    void HandleDeviceRoutingStatistics(SMonitorMessage&) override {}
    void HandleClientMessage(SMonitorMessage&) override {}
    void HandleRoutedDevicePacket(SBinaryPacketFields&, int32_t, int32_t) override {}
    void HandleDeviceChannelValues(SBinaryPacketFields&, int32_t, int32_t) override {}
    void HandleSelfImageUpdate(SMonitorMessage&) override {}
    void HandleControlMessage(SMonitorMessage&) override {}

protected:
    int32_t m_iHandlerID = 0;
    CMutualExclusion m_Mutex;
    IMessagingHub* m_pProtocolManagement = nullptr; // counted
};
