#pragma once
// A capture device's static description: identity, channels and ports, the
// image sizes, codecs, rates and controls it offers, its PTZ engines, web
// interfaces and diagnostic channels, and its device settings. A plain value,
// copied freely; its owners guard it with their own locks.
//
// The XML form ("kzt:CaptureDeviceConfig") has three sections: description,
// capabilities and device settings. Write puts out all three;
// WriteChildElement leaves the device settings out (copies for monitors),
// WriteSettingsChildElement the capabilities (saved virtual devices). Read
// reads all three as an overlay.

#include "records/AccessLevels.h"
#include "records/RecordConventions.h"

#include <cstdint>
#include <set>
#include <vector>

enum EVideoRotation : int32_t
{
    vrNo = 0,
    vrYes = 1,
    vrViewerOnly = 2,
};

// Writing uses the first row of a value; "False" and "True" are read too.
inline constexpr SXMLEnumName VIDEO_ROTATION_NAMES[] = {
    {vrNo, u"No"}, {vrYes, u"Yes"}, {vrViewerOnly, u"Viewer Only"}, {vrNo, u"False"}, {vrYes, u"True"}};
inline constexpr SXMLEnumName CELLULAR_MODE_NAMES[] = {{0, u"None"}, {1, u"Base"}, {2, u"Assisted"}};
inline constexpr SXMLEnumName CONTROL_TYPE_NAMES[] = {
    {0, u"Undefined"}, {1, u"Numeric"}, {2, u"Options"}, {3, u"Boolean"}};
inline constexpr SXMLEnumName DIAGNOSTIC_CHANNEL_TYPE_NAMES[] = {{0, u"Undefined"}, {1, u"Angle"}};
inline constexpr SXMLEnumName DIAGNOSTIC_ENCODING_NAMES[] = {
    {0, u"Undefined"}, {1, u"Int16LE"}, {2, u"Int24LE"}, {3, u"Int24BE"}, {4, u"Float32LE"}};

enum EControlType : int32_t
{
    ctUndefined = 0,
    ctNumeric = 1,
    ctOptions = 2,
    ctBoolean = 3,
};

struct SImageSize
{
    WideString Name;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t MaxVideoFrameRate = 0;
};

struct SPtzEngineDescription
{
    int32_t DeviceID = -1;
    int32_t VideoChannel = -1;
    int32_t Protocol = -1;
    // Negative: the configuration's own limit applies.
    int32_t MaxNumberOfPtzStoredLocations = -1;
};

struct SInputPortDescription
{
    // The port's normal value.
    int32_t DefaultValue = -1;
    std::vector<int32_t> VideoChannels;
    std::vector<int32_t> AudioChannels;
};

struct SOutputPortDescription
{
    int32_t DefaultValue = 0;
    int32_t PulseTimeMS = 0;
};

struct SControlDescription
{
    WideString Name;
    int32_t Type = ctUndefined;
    WideString DefaultValue;
    // Meaningful for ctOptions only.
    std::vector<WideString> Options;
};

struct SWebInterfaceDescription
{
    WideString Name;
    int32_t DeviceAccessLevel = dalActive;
};

struct SDiagnosticChannelDescription
{
    WideString Name;
    int32_t Type = 0;
    int32_t Encoding = 0;
    int32_t NumValuesPerSample = 0;
    int32_t SampleRate = 0;
};

class CCaptureDeviceConfiguration : public IXMLAble
{
public:
    CCaptureDeviceConfiguration() = default;
    CCaptureDeviceConfiguration(const CCaptureDeviceConfiguration&) = default;
    CCaptureDeviceConfiguration& operator=(const CCaptureDeviceConfiguration&) = default;
    virtual ~CCaptureDeviceConfiguration() = default;

    // IXMLAble: Write appends a new "kzt:CaptureDeviceConfig" (never reuses
    // one) with all three sections; Read reads all three from the element.
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    int32_t GetAttachedData(uint8_t**&) override { return 0; }
    int32_t GetKind() override { return rkCaptureDeviceConfiguration; }

    // Description and capabilities only (what monitors receive).
    void WriteChildElement(CXMLElement parent);
    // Description and device settings only (saved virtual devices).
    void WriteSettingsChildElement(CXMLElement parent);

    // The sections, on the record's own element.
    void SyncDescription(CXMLElement element, bool bWrite);
    void SyncCapabilities(CXMLElement element, bool bWrite);
    void SyncDeviceSettings(CXMLElement element, bool bWrite);

    // Indexes are positions in the named list; a bad index gives false (or
    // -1, or 0 where stated) and leaves the outputs untouched.
    int32_t FindImageSize(int32_t iWidth, int32_t iHeight) const;
    bool GetImageSize(int32_t iIndex, WideString& wsName, int32_t& iWidth, int32_t& iHeight,
                      int32_t& iMaxFrameRate) const;
    // The largest width, height and frame rate, each taken separately; with
    // VideoRotation "Yes" width and height are both the larger of the two.
    bool GetMaxImageSize(int32_t& iWidth, int32_t& iHeight, int32_t& iFrameRate) const;
    bool GetMinImageSize(int32_t& iWidth, int32_t& iHeight) const;
    // Makes DefaultImageSize one of ImageSizes (the first) when it is none.
    void ValidateDefaultImageSize();
    // Adds a size, or raises the frame rate of the listed one; bChanged is
    // set when the list changed and never cleared. Without a name the entry
    // is named "<width>x<height>".
    void AddImageSize(const char16_t* wszName, int32_t iWidth, int32_t iHeight, int32_t iMaxFrameRate,
                      bool& bChanged);
    int32_t FindAudioSampleRate(int32_t iRate) const;
    // The listed rate nearest to the given one (the earlier on a tie); the
    // given one when the list is empty.
    int32_t GetNearestAudioSampleRate(int32_t iRate) const;
    // The listed rates, or 11025, 22050, 44100 when none are listed.
    void GetAudioSampleRates(std::vector<int32_t>& rates) const;
    bool HasVideoCompressionAlgorithm(int32_t iCode) const;
    bool HasAudioCompressionAlgorithm(int32_t iCode) const;
    // Appends the code to one of the record's two codec lists when missing.
    static void AddCompressionAlgorithm(std::vector<int32_t>& list, int32_t iCode, bool& bChanged);
    bool GetInputPortDefaultValue(int32_t iIndex, int32_t& iValue) const;
    bool GetInputPortVideoChannels(int32_t iIndex, std::set<int32_t>& channels) const;
    bool GetInputPortAudioChannels(int32_t iIndex, std::set<int32_t>& channels) const;
    bool GetOutputPortDefaultValue(int32_t iIndex, int32_t& iValue) const;
    bool GetOutputPortPulseTime(int32_t iIndex, int32_t& iValue) const;
    int32_t FindPtzEngineForVideoChannel(int32_t iVideoChannel) const;
    // 0 for a bad index.
    int32_t GetPtzEngineMaxStoredLocations(int32_t iIndex) const;
    // Exact, case-sensitive name.
    int32_t FindWebInterface(const WideString& wsName) const;
    bool GetWebInterfaceAccessLevel(int32_t iIndex, int32_t& iLevel) const;
    // Empties Password and SMSCommandAuthCode (ConfigPassword stays); true
    // when one of them held something.
    bool RemovePasswords();

    WideString DeviceModel;
    WideString SoftwareVersion;
    WideString Password;
    WideString HardwareID;
    WideString SMSCommandAuthCode;
    WideString ConfigPassword;
    WideString ProductName;
    int32_t DeviceID = 0;
    int32_t VideoChannelCount = 0;
    int32_t AudioChannelCount = 0;
    int32_t AudioOutChannelCount = 0;
    int32_t AudioSubChannels = 2;
    int32_t AudioOutSubChannels = 2;
    int32_t SerialPortCount = 0;
    SImageSize DefaultImageSize;
    std::vector<SImageSize> ImageSizes;
    std::vector<int32_t> VideoCompressionAlgorithms;
    std::vector<int32_t> AudioCompressionAlgorithms;
    int32_t DefaultVideoCompressionAlgorithm = 0;
    int32_t DefaultAudioCompressionAlgorithm = 0;
    int32_t MaxVideoBitrate = 0;
    int32_t MinAudioBitrate = 0;
    int32_t MaxAudioBitrate = 0;
    int32_t DefaultVideoBitrate = 0;
    int32_t DefaultAudioBitrate = 0;
    int32_t MaxVideoFrameRate = 0;
    int32_t DefaultVideoFrameRate = 0;
    int32_t DefaultAudioSampleRate = 0;
    int32_t DefaultNumberOfAudioChannels = 0;
    int32_t DefaultAudioChannelSampleSize = 0;
    int32_t InputPortsBaseAddress = 0;
    int32_t OutputPortsBaseAddress = 0;
    int32_t EncodersPerVideoChannel = 1;
    int32_t ResetOutputIndex = -1;
    int32_t PowerOutputIndex = -1;
    int32_t CustomizationCode = 0;
    int32_t DefaultBaudRate = 0;
    bool DefaultInterlacedFrames = false;
    bool HasVideoFrameText = false;
    bool HasVisualMotionDetection = false;
    bool HasFrameSyncDetection = false;
    bool GPSEnable = false;
    bool GPSReset = false;
    bool CanDisableConsole = false;
    bool MotionEstimationEnable = false;
    bool GPSStandaloneEnable = false;
    bool RemotelyConfigurable = false;
    int32_t VideoRotation = vrNo;
    int32_t CellularMode = 0;
    std::vector<int32_t> AudioSampleRates;
    std::vector<SOutputPortDescription> OutputPorts;
    std::vector<SInputPortDescription> InputPorts;
    int32_t InputPortsProbeTime = 0;
    std::vector<WideString> PtzProtocols;
    int32_t PtzPortNumber = 0;
    int32_t PtzSerialComBaudRate = 0;
    int32_t MaxNumberOfPtzStoredLocations = 0;
    int32_t PtzProtocolIndex = 0;
    std::vector<SPtzEngineDescription> PtzEngines;
    std::vector<WideString> DiagnosticTypes;
    std::vector<SControlDescription> AudioControls;
    std::vector<SControlDescription> AudioOutControls;
    std::vector<SControlDescription> VideoControls;
    std::vector<SControlDescription> VideoEncoderControls;
    std::vector<SControlDescription> DeviceControls;
    std::vector<SWebInterfaceDescription> WebInterfaces;
    std::vector<SDiagnosticChannelDescription> DiagnosticChannels;
    // UTC seconds since 1970, stamped when the record is forwarded to monitors.
    int32_t Timestamp = 0;

private:
    bool GetInputPortChannels(int32_t iIndex, std::vector<int32_t> SInputPortDescription::*pChannels,
                              std::set<int32_t>& channels) const;
};
