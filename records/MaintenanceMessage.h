#pragma once
// Housekeeping messages between a node (a device or monitor application, or
// another server) and the server: tests and keep-alives, the node's
// description, tokens and ports, upgrades, file requests and publications,
// access levels, direct connections, allowed device features, recording
// status, errors. Each type carries a fixed set of child elements; the record
// holds the fields of every type.

#include "records/MediaRecorderStatus.h"
#include "records/RecordConventions.h"

#include <compare>
#include <cstdint>
#include <vector>

class CElementFields;

enum EMaintenanceMessageType : int32_t
{
    mntUndefined = 0,
    mntTestMessage = 1,
    mntTestMessageReceived = 2,
    mntSetUDPPortNumber = 3,
    mntReady = 4,
    mntNodeAttributes = 5,
    mntSetConnectionToken = 6,
    mntAlive = 7,
    mntUpgradeSoftware = 8,
    mntSendFeatures = 9,
    mntSoftwareUpgradeAvailable = 10,
    mntRequestFileContent = 11,
    mntFileRequestError = 12,
    mntSetDeviceAccessLevel = 13,
    mntChangeServerAddress = 14,
    mntDisconnect = 15,
    mntNodeLocalAddresses = 16,
    mntStartNewConnections = 17,
    mntEnableMediaMessages = 18,
    mntDeviceAllowedFeatures = 19,
    mntBinaryPacket = 20,
    mntMediaRecordingStatus = 21,
    mntPublishFile = 22,
    mntFilePublished = 23,
    mntError = 24,
    mntFindDevices = 25,
    mntDeviceUser = 26,
    mntDeviceImageAddress = 27,
};

// Types 1 to 27; the name is the "kzt:Type" text.
extern const SXMLEnumName MAINTENANCE_MESSAGE_TYPE_NAMES[27];

// The kinds of application a node runs; 0 has no name.
extern const SXMLEnumName APPLICATION_TYPE_NAMES[17];
constexpr int32_t MAX_APPLICATION_TYPE = 17;

// The platforms a node runs on, 0 to 26.
extern const SXMLEnumName PLATFORM_NAMES[27];
constexpr int32_t MAX_PLATFORM = 26;

// The features a device may allow, 0 to 31.
extern const SXMLEnumName DEVICE_FEATURE_NAMES[32];
// The code a feature name without a row reads as: no feature.
constexpr int32_t UNKNOWN_DEVICE_FEATURE = -1;

// One network address of a node; sorted sets order by address (code unit by
// code unit, a prefix first), then port.
struct SNetworkAddressPort
{
    auto operator<=>(const SNetworkAddressPort&) const = default;

    WideString Address;
    int32_t PortNumber = 0;
};

struct SMaintenanceMessage : public IXMLAble
{
    SMaintenanceMessage() = default;
    SMaintenanceMessage(const SMaintenanceMessage&) = default;
    SMaintenanceMessage& operator=(const SMaintenanceMessage&) = default;
    // Never frees the attached data: it is not the record's.
    virtual ~SMaintenanceMessage() = default;

    // IXMLAble. Write appends nothing while Type is 0; a type without a name
    // gives an element without "kzt:Type" or fields.
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    bool WriteText(CXMLTextWriter& writer) override;
    int32_t GetAttachedData(uint8_t**& ppData) override;
    int32_t GetKind() override { return rkMaintenanceMessage; }

    // The two-way routine on the message's own element: "kzt:Type", then the
    // elements of the type now held.
    void Sync(CXMLElement element, bool bWrite);

    // Points the attached data at the bytes received after the message's XML,
    // once DataSize has been read. A negative DataSize, or one beyond the
    // llAvailable bytes that arrived, is refused: nothing is attached,
    // DataSize becomes 0 and the result is false.
    bool AttachReceivedData(uint8_t* pReceived, int64_t llAvailable);

    // The type's name; null for a type without a row.
    const char16_t* GetTypeName() const;

    int32_t Type = mntUndefined;
    WideString ApplicationName;
    WideString ProductName;
    WideString Version;
    WideString Time;
    WideString Directory;
    WideString FileName;
    WideString Address;
    WideString Error;
    WideString Name;
    int32_t DeviceID = 0;
    int32_t PortNumber = 0;
    int32_t ConnectionToken = 0;
    int32_t Size = 0;
    int32_t Offset = 0;
    int32_t ReceiveToken = 0;
    int32_t VersionNumber = 0;
    int32_t Index = 0;
    int32_t Result = 0;
    // Seconds.
    int32_t DisconnectionTime = 60;
    int32_t TransportProtocol = 0;
    int32_t DeviceAccessLevel = 0;
    int32_t ApplicationType = 0;
    int32_t Platform = 0;
    int32_t FileTransferCategory = 0;
    SMediaRecorderStatus MediaRecorderStatus;
    bool Enable = false;
    bool CanUpgradeSoftware = false;
    bool UsesLocalAddresses = false;
    bool SplitMessagePackets = false;
    bool HasRecordableStorage = false;
    bool HasDownloadsFolder = false;
    // The attached bytes (not in the XML, not owned: the buffer they were
    // received in, or are sent from, outlives the record) and their count.
    uint8_t* Data = nullptr;
    int32_t DataSize = 0;
    std::vector<SNetworkAddressPort> NetworkAppAddresses;
    std::vector<int32_t> DeviceFeatures;

private:
    void SyncTypeElements(CElementFields& fields);
};
