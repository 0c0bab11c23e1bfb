/*
 * Turns a maintenance message into XML and back, and links it to the raw bytes that accompany some
 * types. Write builds an element under a parent, WriteText streams to a text writer, and Read
 * loads from an element through Sync. All of them handle the type name first and then meet in
 * SyncTypeElements, where Type selects the fields that travel. Raw data stays outside the XML:
 * only DataSize is a field, so a receiver calls Read before AttachReceivedData, which checks that
 * size against the bytes at hand.
 */
#include "records/MaintenanceMessage.h"

#include "devices/forwarding/ForwardingRuleAddress.h"
#include "foundation/TraceFrame.h"
#include "records/AccessLevels.h"
#include "records/ElementFields.h"

// Used for writing, reading and GetTypeName alike, so changing a text changes what is sent and
// what is recognised. mntUndefined has no row, and Write and WriteText produce nothing for it. A
// new type needs a row here, a larger array bound and, if it carries fields, a case in
// SyncTypeElements.
const SXMLEnumName MAINTENANCE_MESSAGE_TYPE_NAMES[27] = {
    {mntTestMessage, u"Test Message"},
    {mntTestMessageReceived, u"Test Message Received"},
    {mntSetUDPPortNumber, u"Set UDP Port Number"},
    {mntReady, u"Ready"},
    {mntNodeAttributes, u"Node Attributes"},
    {mntSetConnectionToken, u"Set Connection Token"},
    {mntAlive, u"Alive"},
    {mntUpgradeSoftware, u"Upgrade Software"},
    {mntSendFeatures, u"Send Features"},
    {mntSoftwareUpgradeAvailable, u"Software Upgrade Available"},
    {mntRequestFileContent, u"Request File Content"},
    {mntFileRequestError, u"File Request Error"},
    {mntSetDeviceAccessLevel, u"Set Device Access Level"},
    {mntChangeServerAddress, u"Change Server Address"},
    {mntDisconnect, u"Disconnect"},
    {mntNodeLocalAddresses, u"Node Local Addresses"},
    {mntStartNewConnections, u"Start New Connections"},
    {mntEnableMediaMessages, u"Enable Media Messages"},
    {mntDeviceAllowedFeatures, u"Device Allowed Features"},
    {mntBinaryPacket, u"Binary Packet"},
    {mntMediaRecordingStatus, u"Media Recording Status"},
    {mntPublishFile, u"Publish File"},
    {mntFilePublished, u"File Published"},
    {mntError, u"Error"},
    {mntFindDevices, u"Find Devices"},
    {mntDeviceUser, u"Device User"},
    {mntDeviceImageAddress, u"Device Image Address"},
};

// The texts are the peers' own, misspellings included.
const SXMLEnumName APPLICATION_TYPE_NAMES[17] = {
    {1, u"Device Program"},
    {2, u"Device Application"},
    {3, u"Monitor Application"},
    {4, u"Monitor Client Application"},
    {5, u"Tessaly Client Application"},
    {6, u"Device Config Application"},
    {7, u"Server Application"},
    {8, u"Server Service"},
    {9, u"Media File Player Application"},
    {10, u"Transmitter Application"},
    {11, u"Console"},
    {12, u"Mobile Monitor"},
    {13, u"User Application"},
    {14, u"AciveX Control"},
    {15, u"Mobile Streaming Application"},
    {16, u"Wireless Sensors Configuration Utility"},
    {17, u".Net Application"},
};

// Unlike the application types, which start at 1, this table has a row for 0, so an undefined
// platform has a text of its own.
const SXMLEnumName PLATFORM_NAMES[27] = {
    {0, u"Undefined"},
    {1, u"EZ-Kit 561"},
    {2, u"BTX CM 561"},
    {3, u"KZT Device v1"},
    {4, u"KZT Device v2"},
    {5, u"Win32"},
    {6, u"Win32 64 bits"},
    {7, u"Linux x86"},
    {8, u"Linux x86 64 bits"},
    {9, u"ARMV4I WM6"},
    {10, u"Linux DAVINCI"},
    {11, u"ARM iPhone"},
    {12, u"ARM Android"},
    {13, u"ARM Symbian"},
    {14, u"Linux DAVINCI v2"},
    {15, u"Linux DAVINCI v3"},
    {16, u"Linux DAVINCI v4"},
    {17, u"Linux DAVINCI v5"},
    {18, u"Linux DAVINCI v6"},
    {19, u"Linux DAVINCI v7"},
    {20, u"Linux DAVINCI v8"},
    {21, u"Linux DAVINCI v9"},
    {22, u"Linux DAVINCI v10"},
    {23, u"Linux DAVINCI v11"},
    {24, u"Linux DAVINCI v12"},
    {25, u"Linux DAVINCI v13"},
    {26, u"ZE5R I50 VARA130"},
};

// Texts for the entries of the DeviceFeatures list, which SyncDeviceFeature handles one at a time.
// Peers exchange the text and not the number, so a row's text has to stay the same even if its
// number changes.
const SXMLEnumName DEVICE_FEATURE_NAMES[32] = {
    {0, u"Undefined"},
    {1, u"Watch Video"},
    {2, u"Hear Audio"},
    {3, u"Set Video Parameters"},
    {4, u"Set Audio Parameters"},
    {5, u"Naming"},
    {6, u"Enabling"},
    {7, u"Set Port Values"},
    {8, u"Record Video"},
    {9, u"Record Audio"},
    {10, u"Reset Device"},
    {11, u"Reset Video"},
    {12, u"Reset Audio"},
    {13, u"Move Camera"},
    {14, u"Zoom Camera"},
    {15, u"Save Camera Location"},
    {16, u"Reset Camera Locations"},
    {17, u"Playback"},
    {18, u"Modify Recordings"},
    {19, u"Set SMS Parameters"},
    {20, u"Set Misc Parameters"},
    {21, u"Broadcast Video"},
    {22, u"Broadcast Audio"},
    {23, u"View Location"},
    {24, u"View Signal"},
    {25, u"Add Events"},
    {26, u"View Battery Status"},
    {27, u"View Time Alive"},
    {28, u"View Events"},
    {29, u"View Log"},
    {30, u"View Motion Sensing"},
    {31, u"View File Transfers"},
};

namespace
{
// Called by the address list once per entry; the direction comes from f, so the same two lines
// store and load.
void SyncNetworkAddress(CElementFields& f, SNetworkAddressPort& address)
{
    f.Attribute(u"kzt:Address", address.Address);
    f.Attribute(u"kzt:PortNumber", address.PortNumber);
}

// Handles one list entry. The marker is set before the lookup and only when reading, because on
// writing iFeature holds the value to be sent.
void SyncDeviceFeature(CElementFields& f, int32_t& iFeature)
{
    // A name without a row is kept as no feature at all, never as one that
    // grants something.
    if (!f.IsWrite())
        iFeature = UNKNOWN_DEVICE_FEATURE;
    f.EnumAttribute(u"kzt:Name", DEVICE_FEATURE_NAMES, iFeature);
}
}

// Adds the message as a new element under parent. An undefined type is turned away before the
// element is created, so no empty element is left behind. The caller gets no result, even when the
// element could not be added.
void SMaintenanceMessage::Write(CXMLElement parent)
{
    TRACE_FRAME("MM::W");
    TRACE_WATCH(Type);
    if (Type == mntUndefined)
        return;
    CXMLElement element = AddRecordElement(parent, MAINTENANCE_MESSAGE_ELEMENT);
    if (!element.IsValid())
        return;
    XMLSyncEnumAttribute(element, u"kzt:Type", MAINTENANCE_MESSAGE_TYPE_NAMES, true, Type);
    CElementFields fields(element, true);
    SyncTypeElements(fields);
}

// Produces the message through a text writer instead of an element tree, with the same field order
// as Write because both use SyncTypeElements. An undefined type returns true: having nothing to
// write is not a failure.
bool SMaintenanceMessage::WriteText(CXMLTextWriter& writer)
{
    TRACE_FRAME("MM::WT");
    TRACE_WATCH(Type);
    if (Type == mntUndefined)
        return true;
    CElementFields f(writer, writer.StartElement(MAINTENANCE_MESSAGE_ELEMENT));
    f.EnumAttribute(u"kzt:Type", MAINTENANCE_MESSAGE_TYPE_NAMES, Type);
    SyncTypeElements(f);
    // The field calls report nothing themselves, so the writer is asked once after the last of
    // them.
    return !writer.HasFailed();
}

// Returns false only for an invalid element; true does not mean that the type or its fields were
// recognised. Only the fields of the type just read are touched, so a reused object keeps older
// values in the others.
bool SMaintenanceMessage::Read(CXMLElement element)
{
    TRACE_FRAME("MM::R");
    if (!element.IsValid())
        return false;
    Sync(element, false);
    return true;
}

// Hands out the address of the Data member itself, so a caller can replace the pointer as well as
// read through it. The return value is the byte count, and nothing is copied.
int32_t SMaintenanceMessage::GetAttachedData(uint8_t**& ppData)
{
    ppData = &Data;
    return DataSize;
}

// Points Data at the received bytes, using the DataSize already read from the XML. With DataSize
// 500 and 800 bytes available, Data becomes pReceived and the other 300 bytes are left to the
// caller. With only 300 available, Data and DataSize are cleared and the result is false. The
// bytes are not copied, so the buffer must live as long as Data is used.
bool SMaintenanceMessage::AttachReceivedData(uint8_t* pReceived, int64_t llAvailable)
{
    TRACE_FRAME("MM::ARD");
    TRACE_WATCH(DataSize);
    TRACE_WATCH(llAvailable);
    // A null buffer is refused only when bytes are expected; with DataSize 0 the call succeeds and
    // Data becomes null. The size comparison is made in 64 bits, so a large llAvailable is not cut
    // short.
    if (DataSize < 0 || llAvailable < 0 || DataSize > llAvailable || (DataSize > 0 && !pReceived))
    {
        Data = nullptr;
        DataSize = 0;
        return false;
    }
    Data = DataSize > 0 ? pReceived : nullptr;
    return true;
}

const char16_t* SMaintenanceMessage::GetTypeName() const
{
    return FindEnumName(MAINTENANCE_MESSAGE_TYPE_NAMES, Type);
}

// Stores to or loads from an element that already exists, where Write creates its own. The
// namespace is declared first on writing because the names that follow use its prefix.
void SMaintenanceMessage::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("MM::S");
    TRACE_WATCH(bWrite);
    if (bWrite)
        DeclareProductNamespace(element);
    // Must come before SyncTypeElements: on reading, this call supplies the Type that its switch
    // depends on.
    XMLSyncEnumAttribute(element, u"kzt:Type", MAINTENANCE_MESSAGE_TYPE_NAMES, bWrite, Type);
    CElementFields fields(element, bWrite);
    SyncTypeElements(fields);
}

// The single list of which fields belong to which type, used for both directions. The order of
// calls in a case is the order in which the elements are written. Members such as Address, Name,
// DeviceID and DataSize are shared by several types, so what they mean depends on Type.
void SMaintenanceMessage::SyncTypeElements(CElementFields& f)
{
    TRACE_FRAME("MM::STE");
    TRACE_WATCH(Type);
    // The generic parameter lets each member's own type pick the matching Element overload.
    auto field = [&](const char16_t* wszName, auto& value) { f.Element(wszName, value); };
    auto enumField = [&](const char16_t* wszName, XMLEnumTable table, int32_t& iValue) {
        f.EnumElement(wszName, table, iValue);
    };
    // Shared by the file request, its error reply and the upgrade notice, so the pair keeps the
    // same names and order in each.
    auto directoryAndFile = [&] {
        field(u"kzt:Directory", Directory);
        field(u"kzt:FileName", FileName);
    };
    auto networkAddresses = [&] {
        f.List(u"kzt:NetworkAppAddresses", u"kzt:NetworkAppAddress", NetworkAppAddresses, SyncNetworkAddress);
    };

    switch (Type)
    {
    case mntSetUDPPortNumber:
        field(u"kzt:PortNumber", PortNumber);
        break;
    case mntReady:
        field(u"kzt:HasRecordableStorage", HasRecordableStorage);
        field(u"kzt:HasDownloadsFolder", HasDownloadsFolder);
        break;
    case mntNodeAttributes:
        field(u"kzt:ApplicationName", ApplicationName);
        field(u"kzt:ProductName", ProductName);
        field(u"kzt:Version", Version);
        enumField(u"kzt:TransportProtocol", TRANSPORT_PROTOCOL_NAMES, TransportProtocol);
        field(u"kzt:Time", Time);
        enumField(u"kzt:ApplicationType", APPLICATION_TYPE_NAMES, ApplicationType);
        enumField(u"kzt:Platform", PLATFORM_NAMES, Platform);
        field(u"kzt:VersionNumber", VersionNumber);
        field(u"kzt:CanUpgradeSoftware", CanUpgradeSoftware);
        field(u"kzt:UsesLocalAddresses", UsesLocalAddresses);
        field(u"kzt:SplitMessagePackets", SplitMessagePackets);
        field(u"kzt:DisconnectionTime", DisconnectionTime);
        break;
    case mntSetConnectionToken:
        field(u"kzt:ConnectionToken", ConnectionToken);
        break;
    case mntUpgradeSoftware:
    case mntBinaryPacket:
        // Only the length travels as an element; the bytes themselves go through GetAttachedData
        // and AttachReceivedData.
        field(u"kzt:DataSize", DataSize);
        break;
    case mntSoftwareUpgradeAvailable:
        directoryAndFile();
        field(u"kzt:Size", Size);
        field(u"kzt:VersionNumber", VersionNumber);
        break;
    case mntRequestFileContent:
        directoryAndFile();
        field(u"kzt:Offset", Offset);
        field(u"kzt:Size", Size);
        field(u"kzt:ReceiveToken", ReceiveToken);
        enumField(u"kzt:FileTransferCategory", STORAGE_SOURCE_NAMES, FileTransferCategory);
        break;
    case mntFileRequestError:
        // Carries the directory, file name and token that a file request also has, but not its
        // offset, size or category.
        directoryAndFile();
        field(u"kzt:ReceiveToken", ReceiveToken);
        break;
    case mntSetDeviceAccessLevel:
        field(u"kzt:DeviceID", DeviceID);
        enumField(u"kzt:DeviceAccessLevel", ACCESS_LEVEL_NAMES, DeviceAccessLevel);
        break;
    case mntChangeServerAddress:
        field(u"kzt:Address", Address);
        break;
    case mntNodeLocalAddresses:
        networkAddresses();
        break;
    case mntStartNewConnections:
        // The same address list as in the previous case, with an index added after it.
        networkAddresses();
        field(u"kzt:Index", Index);
        break;
    case mntEnableMediaMessages:
        field(u"kzt:Enable", Enable);
        break;
    case mntDeviceAllowedFeatures:
        field(u"kzt:DeviceID", DeviceID);
        f.List(u"kzt:DeviceFeatures", u"kzt:DeviceFeature", DeviceFeatures, SyncDeviceFeature);
        break;
    case mntMediaRecordingStatus:
        // The recorder status writes and reads its own elements, directly among this message's
        // fields because it is given the same f.
        MediaRecorderStatus.SyncRecordings(f);
        break;
    case mntPublishFile:
        field(u"kzt:ReceiveToken", ReceiveToken);
        field(u"kzt:Address", Address);
        field(u"kzt:FileName", FileName);
        // DataSize is sent here as well, so AttachReceivedData can check this type's bytes in the
        // same way as those of an upgrade or binary packet.
        field(u"kzt:DataSize", DataSize);
        field(u"kzt:DeviceID", DeviceID);
        break;
    case mntFilePublished:
        field(u"kzt:ReceiveToken", ReceiveToken);
        field(u"kzt:Address", Address);
        field(u"kzt:Result", Result);
        break;
    case mntError:
        field(u"kzt:Error", Error);
        break;
    case mntFindDevices:
        field(u"kzt:Name", Name);
        break;
    case mntDeviceUser:
        field(u"kzt:DeviceID", DeviceID);
        field(u"kzt:Name", Name);
        break;
    case mntDeviceImageAddress:
        field(u"kzt:DeviceID", DeviceID);
        field(u"kzt:Address", Address);
        break;
    default:
        // Tests, keep-alives, disconnects and unknown types carry nothing.
        break;
    }
}
