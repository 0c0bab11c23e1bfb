#pragma once
// The behaviour rules of one capture device: phone text messages, the
// distance trigger, per-channel motion detection and camera settings, media
// streams out and in, battery and temperature limits, wake-up port and modem,
// forwarding targets, time synchronisation and zone, local control.
//
// A connected device sends its rules as "kzt:CaptureDeviceRules"; the stored
// copy then follows the device's events (ApplyDeviceEvent). Devices the server
// runs itself change their rules through the setters. Three written forms:
// the full one (Write), the monitor form (WriteChildElement: no local control,
// audio grouping or clock settings, stream passwords blanked) and the settings
// form of virtual devices (WriteForVirtualDevice: no channel and alarm rules).

#include "devices/forwarding/ForwardingRuleAddress.h"
#include "records/RecordConventions.h"

#include <cstdint>
#include <vector>

class CElementFields;
struct SCaptureDeviceEvent;

enum EProcessingAction : int32_t
{
    paDisable = 0,
    paForwardAsIs = 1,
    paTranscode = 2,
    paNative = 3,
};

inline constexpr SXMLEnumName PROCESSING_ACTION_NAMES[] = {
    {paDisable, u"Disable"}, {paForwardAsIs, u"Forward As Is"}, {paTranscode, u"Transcode"}, {paNative, u"Native"}};

enum EInitialOperationMode : int32_t
{
    iomOnline = 0,
    iomOffline = 1,
    iomBroadcastRecording = 2,
    iomOfflineRecording = 3,
    iomLowPower = 4,
};

inline constexpr SXMLEnumName INITIAL_OPERATION_MODE_NAMES[] = {{iomOnline, u"Online"},
                                                                {iomOffline, u"Offline"},
                                                                {iomBroadcastRecording, u"Broadcast Recording"},
                                                                {iomOfflineRecording, u"Offline Recording"},
                                                                {iomLowPower, u"Low Power"}};

enum EAudioChannelsGrouping : int32_t
{
    acgFixed = 0,
    acgMultipleSubchannels = 1,
    acgMultipleChannels = 2,
};

inline constexpr SXMLEnumName AUDIO_CHANNELS_GROUPING_NAMES[] = {
    {acgFixed, u"Fixed"}, {acgMultipleSubchannels, u"Multiple Subchannels"}, {acgMultipleChannels, u"Multiple Channels"}};

// When the device sends phone text messages.
struct SPhoneTextMessageRules
{
    bool SendOnContactAlarm = true;
    bool SendOnMotionDetection = true;
    bool SendOnLocationEvent = false;
    bool SendOnBatteryEvent = false;
    bool SendOnTemperatureEvent = false;
    bool Storage = false;
    // Seconds between two messages at least.
    int32_t MinimalTime = 60;
};

// Motion detection of one video channel. The rectangle is in 1/10000 of the
// frame's width and height.
struct SVMDChannelParams
{
    enum : int32_t
    {
        fRectZone = 1,
        fSpacialThreshold = 2,
        fLightThreshold = 4,
    };

    int32_t Flags = 0;
    int32_t MotionSpacialThreshold = 5000;
    int32_t MotionLightThreshold = 5000;
    // -1: no output port signals a detection.
    int32_t OutputPortIndex = -1;
    int32_t DetectionValue = 1;
    int32_t XStart = 0;
    int32_t XEnd = -1;
    int32_t YStart = 0;
    int32_t YEnd = -1;

    bool operator==(const SVMDChannelParams&) const = default;
};

// Camera power port and frame rotation of one video channel.
struct SVideoChannelRule
{
    enum : int32_t
    {
        fCameraPowerPort = 1,
    };

    int32_t Flags = 0;
    int32_t CameraPowerPortIndex = -1;
    int32_t PowerOnPortValue = 0;
    int32_t Rotation = 0;

    bool operator==(const SVideoChannelRule&) const = default;
};

// A stream the device pushes to an outside streaming server; the user name
// and password are that server's.
struct SMediaOutputStream
{
    bool Enable = false;
    WideString Name;
    WideString Address;
    WideString UserName;
    WideString Password;
    int32_t VideoChannel = -1;
    int32_t AudioChannel = -1;
    int32_t TransportProtocol = tpAny;

    bool operator==(const SMediaOutputStream&) const = default;
};

// An outside camera stream feeding the device's channel of the same index.
struct SMediaInputStream
{
    bool Enable = false;
    WideString Name;
    WideString Address;
    WideString UserName;
    WideString Password;
    int32_t VideoProcessingAction = paForwardAsIs;
    int32_t AudioProcessingAction = paForwardAsIs;

    bool operator==(const SMediaInputStream&) const = default;
};

struct SMediaStreams
{
    std::vector<SMediaOutputStream> MediaOutputStreams;
    std::vector<SMediaInputStream> MediaInputStreams;
};

// Limits of one named temperature sensor, in the unit of its readings.
struct STemperatureLimitsEntry
{
    enum : int32_t
    {
        fMinimum = 1,
        fMaximum = 2,
    };

    int32_t Flags = 0;
    WideString Name;
    int32_t MinimumTemperature = 0;
    int32_t MaximumTemperature = 0;

    bool operator==(const STemperatureLimitsEntry&) const = default;
};

// The NTP server a device asks unless its settings name another.
constexpr char16_t DEFAULT_NTP_SERVER_ADDRESS[] = u"pool.ntp.org";

struct STimeRules
{
    bool NtpEnable = true;
    // The clock may be set from NTP time, or from GPS time.
    bool SynchronizeByNtp = true;
    bool SynchronizeByLocation = false;
    // Daylight saving in force: 60 minutes more.
    bool ZoneDST = false;
    WideString ZoneName;
    WideString NtpServerAddress = DEFAULT_NTP_SERVER_ADDRESS;
    // Offset of the zone from UTC.
    int32_t ZoneMinutes = 0;
};

class CCaptureDeviceRules : public IXMLAble
{
public:
    CCaptureDeviceRules() = default;
    CCaptureDeviceRules(const CCaptureDeviceRules&) = default;
    CCaptureDeviceRules& operator=(const CCaptureDeviceRules&) = default;
    virtual ~CCaptureDeviceRules() = default;

    // IXMLAble: the full form, both directions. Read overlays the record.
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    bool WriteText(CXMLTextWriter& writer) override;
    EXMLIndexRead ReadIndexed(const CXMLTextIndex& index, uint32_t uiElement) override;
    int32_t GetAttachedData(uint8_t**&) override { return 0; }
    int32_t GetKind() override { return rkCaptureDeviceRules; }

    // The form every viewer of the device receives: no local control, audio
    // grouping, clock synchronisation or NTP settings, and the streams'
    // passwords blanked (edits carry their own).
    void WriteChildElement(CXMLElement parent);
    // The form the settings keep for a virtual device: streams, ports,
    // forwarding, local control, audio grouping and time.
    void WriteForVirtualDevice(CXMLElement parent);

    void SetDefaults();
    // Brings the motion and channel rule lists to iCount entries: extra ones
    // are dropped, missing ones added with their defaults.
    void ResizeVideoChannelRules(int32_t iCount);
    // Follows a change the device reported (types without a rule change are
    // ignored).
    void ApplyDeviceEvent(const SCaptureDeviceEvent& event);

    STimeRules& GetTimeRules() { return Time; }

    bool GetMinPartialPower(double& dValue) const;
    void SetMinPartialPower(double dValue);
    void ClearMinPartialPower();

    // Indexes are positions in the lists; a bad one answers false (-1 or 0
    // where stated) and changes nothing.
    bool SetVMDRectZone(int32_t iIndex, bool bEnable, int32_t iXStart, int32_t iXEnd, int32_t iYStart, int32_t iYEnd);
    bool SetVMDSpacialThreshold(int32_t iIndex, bool bEnable, int32_t iValue);
    bool SetVMDLightThreshold(int32_t iIndex, bool bEnable, int32_t iValue);
    bool SetVMDOutputPort(int32_t iIndex, int32_t iPortIndex, int32_t iDetectionValue);
    bool SetCameraPowerPort(int32_t iIndex, int32_t iPortIndex, int32_t iPowerOnValue);
    bool SetVideoChannelRotation(int32_t iIndex, int32_t iRotation);
    int32_t GetVideoChannelRotation(int32_t iIndex) const;
    void ResetVideoChannelRotations();

    bool GetMediaOutputStream(int32_t iIndex, bool& bEnable, WideString& wsName, WideString& wsAddress,
                              WideString& wsUserName, WideString& wsPassword, int32_t& iVideoChannel,
                              int32_t& iAudioChannel, int32_t& iTransportProtocol) const;
    // An index equal to the count appends a new stream.
    bool SetMediaOutputStream(int32_t iIndex, bool bEnable, const WideString& wsName, const WideString& wsAddress,
                              const WideString& wsUserName, const WideString& wsPassword, int32_t iVideoChannel,
                              int32_t iAudioChannel, int32_t iTransportProtocol);
    bool DeleteMediaOutputStream(int32_t iIndex);
    void DeleteAllMediaOutputStreams();

    bool GetMediaInputStream(int32_t iIndex, bool& bEnable, WideString& wsName, WideString& wsAddress,
                             WideString& wsUserName, WideString& wsPassword) const;
    // An index equal to the count appends a new stream; processing actions
    // keep their values.
    bool SetMediaInputStream(int32_t iIndex, bool bEnable, const WideString& wsName, const WideString& wsAddress,
                             const WideString& wsUserName, const WideString& wsPassword);
    bool DeleteMediaInputStream(int32_t iIndex);
    bool IsMediaInputStreamEnabled(int32_t iIndex) const;
    // The processing action of an enabled stream; paDisable otherwise.
    int32_t GetMediaInputStreamVideoChannel(int32_t iIndex) const;
    int32_t GetMediaInputStreamAudioChannel(int32_t iIndex) const;
    int32_t CountEnabledMediaInputStreams() const;

    // Sensors are found by exact name, the first entry of that name.
    bool GetMinimumTemperature(WideStringView wsvName, int32_t& iValue) const;
    bool GetMaximumTemperature(WideStringView wsvName, int32_t& iValue) const;
    // True when the limit changed; a missing sensor is added only with
    // bAddIfMissing.
    bool SetMinimumTemperature(WideStringView wsvName, int32_t iValue, bool bAddIfMissing);
    bool SetMaximumTemperature(WideStringView wsvName, int32_t iValue, bool bAddIfMissing);
    void ClearMinimumTemperature(WideStringView wsvName);
    void ClearMaximumTemperature(WideStringView wsvName);

    bool GetForwardingRule(int32_t iIndex, SForwardingRuleAddress& address) const;

    int32_t DeviceID = 0;
    SPhoneTextMessageRules PhoneTextMessages;
    double Latitude = 0;
    double Longitude = 0;
    int32_t Distance = 1000;
    bool CentralLocationEnable = false;
    // Last reported state of the distance trigger; never in XML.
    bool DistanceTriggerActive = false;
    std::vector<SVMDChannelParams> VMDChParamsVec;
    std::vector<SVideoChannelRule> VideoChannelRules;
    int32_t AudioChannelsGrouping = acgFixed;
    SMediaStreams MediaStreams;
    bool MinPartialPowerSet = false;
    double MinPartialPower = 0.3;
    std::vector<STemperatureLimitsEntry> TemperatureLimits;
    // Stored and relayed for the device only.
    int32_t PortWakeupMinutes = -1;
    bool CellularModemEnable = true;
    std::vector<SForwardingRuleAddress> ForwardingRules;
    STimeRules Time;
    bool LocalControlEnable = false;
    int32_t InitialOperationMode = iomOnline;

private:
    // The group routines of the XML form (CaptureDeviceRulesXML.cpp), on the
    // binder of the root element.
    // "kzt:DeviceID", media streams, ports and forwarding rules.
    void SyncMediaStreamsAndPorts(CElementFields& fields, bool bBlankPasswords);
    // Phone texts, central location, motion, channel rules, battery and
    // temperatures.
    void SyncChannelAndAlarmRules(CElementFields& fields);
    // Local control and audio channel grouping.
    void SyncLocalControl(CElementFields& fields);
    // "kzt:Time": everything, or only the zone.
    void SyncTime(CElementFields& fields, bool bZoneOnly);
    // Appends a new root to the parent; invalid when that fails.
    static CXMLElement AddRoot(CXMLElement parent);

    STemperatureLimitsEntry* FindTemperatureEntry(WideStringView wsvName);
    const STemperatureLimitsEntry* FindTemperatureEntry(WideStringView wsvName) const;
    // Sets one limit (bit iFlag) of the named sensor.
    bool SetTemperatureLimit(WideStringView wsvName, int32_t iValue, bool bAddIfMissing, int32_t iFlag);
    bool GetTemperatureLimit(WideStringView wsvName, int32_t iFlag, int32_t& iValue) const;
    void ClearTemperatureLimit(WideStringView wsvName, int32_t iFlag);
};
