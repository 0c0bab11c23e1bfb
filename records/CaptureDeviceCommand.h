#pragma once
// The command a monitor, a web page or the server sends to a capture device.
// One flat record holds the fields of every command type; each type writes
// and reads a fixed subset of them in a fixed order (see the .cpp).

#include "devices/forwarding/ForwardingRuleAddress.h"
#include "records/RecordConventions.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CElementFields;

// Command types the server itself acts on or sends (the record's type table
// names them all).
constexpr int32_t COMMAND_START_STREAMING = 1;
constexpr int32_t COMMAND_STOP_STREAMING = 2;
constexpr int32_t COMMAND_SET_CHANNEL_ATTRIBUTES = 11;
constexpr int32_t COMMAND_START_RECORDING = 13;
constexpr int32_t COMMAND_STOP_RECORDING = 14;
constexpr int32_t COMMAND_REFRESH_ENCODER = 20;
constexpr int32_t COMMAND_START_STREAMING_MULTIPLE = 46;
constexpr int32_t COMMAND_SEND_MEDIA_HEADERS = 58;
constexpr int32_t COMMAND_REQUEST_FILE_CONTENT = 59;
constexpr int32_t COMMAND_ALLOW_USER_DEVICE_ACCESS = 97;
constexpr int32_t COMMAND_GET_SELF_IMAGE_UPDATE = 113;
constexpr int32_t COMMAND_STOP_ALL_STREAMS = 114;

// Which machine a storage or playback command addresses.
enum EMachineRole : int32_t
{
    mrUndefined = 0,
    mrDevice = 1,
    mrServer = 2,
    mrLocal = 3,
};

inline constexpr SXMLEnumName MACHINE_ROLE_NAMES[] = {{mrLocal, u"Local"}, {mrServer, u"Server"}, {mrDevice, u"Device"}};
inline constexpr SXMLEnumName PLAYBACK_TYPE_NAMES[] = {{0, u"Undefined"}, {1, u"Media"}, {2, u"Location"}};
inline constexpr SXMLEnumName OPERATION_LIMIT_NAMES[] = {
    {0, u"Undefined"}, {1, u"Normal Operation"}, {2, u"Complete Shutdown"}, {3, u"Wireless Modems Disabled"}};
inline constexpr SXMLEnumName ZOOM_DIRECTION_NAMES[] = {{1, u"In"}, {2, u"Out"}};
inline constexpr SXMLEnumName FOCUS_DIRECTION_NAMES[] = {{0, u"Undefined"}, {1, u"Near"}, {2, u"Far"}, {3, u"Automatic"}};
inline constexpr SXMLEnumName IRIS_DIRECTION_NAMES[] = {{0, u"Undefined"}, {1, u"Open"}, {2, u"Close"}, {3, u"Automatic"}};

// The command types, 0 to 114; the wire name of each is the "kzt:Type" text.
extern const SXMLEnumName COMMAND_TYPE_NAMES[115];

struct SCommandRequiredLevel
{
    int32_t m_iType;
    int32_t m_iLevel;
};
// The level each type requires; a type without a row (0 and 58) requires 8.
extern const SCommandRequiredLevel COMMAND_REQUIRED_LEVELS[113];

struct SCaptureDeviceCommand : public IXMLAble
{
    SCaptureDeviceCommand() = default;
    SCaptureDeviceCommand(const SCaptureDeviceCommand&) = default;
    SCaptureDeviceCommand& operator=(const SCaptureDeviceCommand&) = default;
    virtual ~SCaptureDeviceCommand() = default;

    // IXMLAble. Write appends "kzt:CaptureDeviceCommand" and writes nothing at
    // all while Type is 0; Read syncs from the given element.
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    bool WriteText(CXMLTextWriter& writer) override;
    EXMLIndexRead ReadIndexed(const CXMLTextIndex& index, uint32_t uiElement) override;
    int32_t GetAttachedData(uint8_t**& ppData) override;
    int32_t GetKind() override { return rkCaptureDeviceCommand; }

    // The two-way routine on the command's own element.
    void Sync(CXMLElement element, bool bWrite);

    // "Unknown" for a type without a row.
    const char16_t* GetTypeName() const;
    int32_t GetRequiredAccessLevel() const;
    int32_t GetRulesActionCode() const;
    void SetMachineRole(int32_t iRole);
    int32_t GetMachineRole() const;
    bool IsServerMachineCommand() const;
    static bool IsNotFileContentRequest(int32_t iType);

    // The monitors chain: decimal ids, the most recent first, comma-separated.
    void PushMonitorToChain(int32_t iMonitorID);
    int32_t GetFirstMonitorInChain() const;

    // The texts of the push notification that announces the command; false for
    // types without one.
    bool GetPushNotificationTexts(WideString& wsNotification, WideString& wsIcon, WideString& wsSound,
                                  WideString& wsCommandID) const;

    // Attached data. The bytes are shared by every copy of the command, so a
    // command queued for a device that is not connected keeps them alive.
    // Shares bytes that an owner keeps alive (pData points into them).
    void ShareAttachedData(std::shared_ptr<const void> pOwner, const uint8_t* pData, int32_t iSize);
    // Keeps a copy of the bytes.
    void CopyAttachedData(const uint8_t* pData, int32_t iSize);
    // The data that arrived after a received message's XML: DataSize (as read)
    // bytes of the llAvailable that arrived, shared with pOwner (copied when
    // there is no owner). A negative DataSize, or one larger than what arrived,
    // is refused: nothing is attached, DataSize becomes 0 and the result is
    // false.
    bool AttachReceivedData(std::shared_ptr<const void> pOwner, const uint8_t* pReceived, int64_t llAvailable);
    void ClearAttachedData();

    int32_t Type = 0;
    int32_t MediaType = 0;
    int32_t MediaStreamDestination = 0;
    WideString MonitorsChain;
    WideString Directory;
    int32_t DeviceID = 0;
    int32_t Index = 0;
    int32_t Bitrate = 0;
    int32_t FrameRate = 0;
    int32_t Value = 0;
    int32_t VideoChannel = -1;
    int32_t AudioChannel = -1;
    int32_t TimeInMilliseconds = 0;
    int32_t LocationIndex = -1;
    int32_t SampleRate = 0;
    int32_t NumberOfChannels = 0;
    int32_t CommandIndex = 0;
    int32_t ReceiveToken = 0;
    int32_t Distance = 0;
    int32_t XStart = -1;
    int32_t XEnd = -1;
    int32_t YStart = -1;
    int32_t YEnd = -1;
    int32_t Control = 0;
    int32_t Time = 0;
    int32_t SourceDeviceID = 0;
    int32_t PacketNumber = 0;
    int32_t NumPackets = 0;
    bool Deinterlace = false;
    bool DetectMotion = false;
    bool Enable = false;
    bool DisplayFrameText = false;
    bool WriteLocation = false;
    bool FilterNoise = false;
    bool EnableParallelInOut = false;
    bool SyncFrames = false;
    bool UseSingleEncoder = true;
    bool SendImage = false;
    bool SendLocations = false;
    bool Publish = false;
    bool ResetBuffer = true;
    bool DST = false;
    bool SendData = true;
    WideString Name;
    WideString NewName;
    WideString Text;
    WideString PhoneNumber;
    WideString TimeText;
    WideString ValueText;
    WideString Address;
    WideString UserName;
    WideString Password;
    std::string Hash;
    double PlaybackSpeed = 1.0;
    double DoubleValue = 0;
    int64_t Position = 0;
    int64_t Size = 0;
    int64_t Timestamp = -1;
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<int32_t> Indices;
    int32_t Codec = 0;
    int32_t MachineRole = 0;
    int32_t Angle = 0;
    int32_t CameraSpeed = 0;
    int32_t ZoomDirection = 0;
    int32_t PlaybackType = 1;
    int32_t FocusDirection = 0;
    int32_t IrisDirection = 0;
    int32_t TransportProtocol = 0;
    int32_t StorageSource = 1;
    int32_t OperationLimit = 0;
    // The attached bytes (not in the XML) and their count ("kzt:DataSize").
    uint8_t* Data = nullptr;
    int32_t DataSize = 0;

private:
    void SyncFields(CElementFields& f);
    void SyncTypeElements(CElementFields& f);

    // Keeps the attached bytes alive for every copy.
    std::shared_ptr<const void> m_pDataOwner;
};
