#pragma once
// The message that goes to a monitor (viewer), or between servers on a
// monitor's behalf: monitor ids, device disconnections, texts, stream headers,
// recordings lists, playback set-up, dynamic ports and temperatures, call
// responses, storage conditions, routing statistics, relayed client and
// control connections. One flat record for every type; each type writes and
// reads a fixed subset of the fields in a fixed order (see the .cpp).

#include "records/ChannelParameters.h"
#include "records/RecordConventions.h"

#include <cstdint>
#include <string>
#include <vector>

class CElementFields;

enum EMonitorMessageType : int32_t
{
    mmtUndefined = 0,
    mmtSetMonitorID = 1,
    mmtDeviceDisconnection = 2,
    mmtDeviceTextMessage = 3,
    mmtMonitorTextMessage = 4,
    mmtSetStreamHeader = 5,
    mmtSetMP4StreamHeader = 6,
    mmtPacket = 7,
    mmtMediaFilesList = 8,
    mmtPlaybackInitialization = 9,
    mmtNodeConnection = 10,
    mmtNodeDisconnection = 11,
    mmtDeviceAccessLevel = 12,
    mmtDiagnosticInformation = 13,
    mmtChannelControlValueChange = 14,
    mmtChannelRatesChange = 15,
    mmtWebContent = 16,
    mmtDynamicInputPortDefinition = 17,
    mmtDynamicOutputPortDefinition = 18,
    mmtDynamicInputPortRemoved = 19,
    mmtDynamicOutputPortRemoved = 20,
    mmtDynamicTemperatureReading = 21,
    mmtDynamicTemperatureReadingRemoved = 22,
    mmtCallResponse = 23,
    mmtDeviceTimestampSync = 24,
    mmtEncoderControlValueChange = 25,
    mmtNewMediaSection = 26,
    mmtMediaSectionNotFound = 27,
    mmtAbstractPlaybackNotFound = 28,
    mmtDeviceGeofences = 29,
    mmtDeviceCommandRejected = 30,
    mmtDeviceStorageConditions = 31,
    mmtDeviceRoutingStatistics = 32,
    mmtClientConnected = 33,
    mmtClientDisconnected = 34,
    mmtClientData = 35,
    mmtControlConnected = 36,
    mmtControlDisconnected = 37,
    mmtControlData = 38,
    mmtSelfImageUpdate = 39,
};

// Types 0 to 39 in order; the name is the "kzt:Type" text.
extern const SXMLEnumName MONITOR_MESSAGE_TYPE_NAMES[40];

// The machine that holds the storage a listing or playback refers to.
inline constexpr SXMLEnumName STORAGE_HOST_TYPE_NAMES[] = {
    {0, u"Undefined"}, {1, u"Device"}, {2, u"Node"}, {3, u"Monitor"}};

// The state of a device's storage (also the status extension's).
enum EStorageFunctionalState : int32_t
{
    sfsUnknown = 0,
    sfsOK = 1,
    sfsReadOnly = 2,
    sfsFull = 3,
    sfsLimited = 4,
    sfsFaulty = 5,
    sfsMissing = 6,
};

inline constexpr SXMLEnumName STORAGE_FUNCTIONAL_STATE_NAMES[] = {
    {sfsUnknown, u"Unknown"}, {sfsOK, u"OK"},           {sfsReadOnly, u"Read Only"}, {sfsFull, u"Full"},
    {sfsLimited, u"Limited"}, {sfsFaulty, u"Faulty"}, {sfsMissing, u"Missing"}};

// The kind of one entry of a recordings list.
enum EMediaFileType : int32_t
{
    mftUndefined = 0,
    mftAudioFile = 1,
    mftVideoFile = 2,
    mftMixedFile = 3,
    mftFilesFolder = 4,
    mftLocationsLog = 5,
    mftJPEGImageFile = 6,
    mftEventsLog = 7,
    mftDebugLog = 8,
    mftTransfersList = 9,
    mftModemDiagnosticLog = 10,
};

inline constexpr SXMLEnumName MEDIA_FILE_TYPE_NAMES[] = {
    {mftUndefined, u"Undefined"},
    {mftAudioFile, u"Audio File"},
    {mftVideoFile, u"Video File"},
    {mftMixedFile, u"Mixed File"},
    {mftFilesFolder, u"Files Folder"},
    {mftLocationsLog, u"Locations Log"},
    {mftJPEGImageFile, u"JPEG Image File"},
    {mftEventsLog, u"Events Log"},
    {mftDebugLog, u"Debug Log"},
    {mftTransfersList, u"Transfers List"},
    {mftModemDiagnosticLog, u"Modem Diagnostic Log"},
};

// One file or folder of a recordings list ("kzt:MediaFile", all attributes).
struct SMediaFileEntry
{
    // The file type (EMediaFileType), not a media type.
    int32_t MediaType = mftUndefined;
    WideString Name;
    WideString MediaFileExtension;
    int32_t DeviceID = 0;
    int32_t VideoChannel = -1;
    int32_t AudioChannel = -1;
    int32_t Duration = 0;
    int64_t Size = 0;
    WideString StartingTime;
    WideString EndingTime;

    bool operator==(const SMediaFileEntry&) const = default;
};

// One route of a device's routing statistics ("kzt:Entry").
struct SRouteStatisticsEntry
{
    std::string Address; // UTF-8
    int32_t Size = 0;

    bool operator==(const SRouteStatisticsEntry&) const = default;
};

// What the messaging core tells its own monitor handlers about a link that
// connected or disconnected (types 10 and 11). Never in the XML.
struct SNodeConnectionInfo
{
    int32_t SetID = 0;
    WideString NodeName;
    int32_t ReliablePort = 0;
    int32_t PacketPort = 0;
    WideString ApplicationName;
    WideString Version;
    WideString FormatName;
    WideString SecurityName;
    std::string LocalAddress;
    bool PeerHasRecordableStorage = false;
    bool PeerHasDownloadsFolder = false;
    bool SecureLayer = false;
};

struct SMonitorMessage : public IXMLAble
{
    SMonitorMessage() = default;
    SMonitorMessage(const SMonitorMessage&) = default;
    SMonitorMessage& operator=(const SMonitorMessage&) = default;
    virtual ~SMonitorMessage() = default;

    // IXMLAble. Write always appends "kzt:MonitorCommand", also at type 0
    // (then with "kzt:Type" "Undefined" and no children).
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    bool WriteText(CXMLTextWriter& writer) override;
    int32_t GetAttachedData(uint8_t**& ppData) override;
    int32_t GetKind() override { return rkMonitorMessage; }

    // The two-way routine on the message's own element.
    void Sync(CXMLElement element, bool bWrite);

    // The type's name; null for a type without a row.
    const char16_t* GetTypeName() const;

    // Takes the first monitor id off MonitorsChain and answers it. bLast is
    // set when the chain is empty afterwards (an empty chain answers 0).
    int32_t PopFirstMonitorFromChain(bool& bLast);

    int32_t Type = mmtUndefined;
    WideString MonitorsChain;
    int32_t MediaType = 0;
    int32_t MediaStreamDestination = 0;
    int32_t StorageHostType = 1;
    int32_t StorageSource = 1;
    int32_t FunctionalState = sfsUnknown;
    int32_t Index = 0;
    int32_t DeviceID = 0;
    int32_t MonitorID = 0;
    int32_t FreeSpaceMBytes = 0;
    int32_t Control = 0;
    int32_t Bitrate = 0;
    int32_t FrameRate = 0;
    int32_t ReceiveToken = 0;
    int32_t Value = 0;
    int32_t DefaultValue = 0;
    int32_t NumberOfSeconds = 0;
    int32_t SourceDeviceID = 0;
    int64_t Size = 0;
    int64_t NTPTime = 0;
    int64_t Timestamp = 0;
    WideString Name;
    WideString Text;
    WideString Directory;
    WideString MediaFileExtension;
    WideString ValueText;
    WideString StartingTime;
    WideString EndingTime;
    bool Enable = false;
    SAudioChannelParameters AudioChannel;
    SVideoChannelParameters VideoChannel;
    int32_t DeviceAccessLevel = 0;
    std::vector<SMediaFileEntry> MediaFiles;
    std::vector<SRouteStatisticsEntry> RouteStatistics;
    SNodeConnectionInfo NodeConnection;
    // The attached bytes, not owned: whoever sets the pointer keeps them alive
    // until the message is sent. DataSize travels as "kzt:DataSize" (the
    // "kzt:Size" attribute for type 7).
    uint8_t* Data = nullptr;
    int32_t DataSize = 0;

private:
    void SyncTypeFields(CXMLElement element, bool bWrite);
    void SyncTypeFields(CElementFields& f);
};
