#pragma once
// What one capture device reports about its current state: its name, its
// video, audio, audio-out and serial channels with their live parameters,
// its ports, PTZ engines, phone text messaging, connection, modem, the
// recordings it runs and a few device-wide flags. Changed by received status
// elements (read as an overlay), device events, monitor messages and the
// encoder rates packet; read by nearly every part of the server.
//
// Positions in the lists are the channel, port, engine and entry indexes of
// the protocol. Accessors take int indexes: a negative one or one past the
// end is a bad index, as is an encoder (media stream destination) other than
// 0 or 1. Getters answer false (or the value the table in the .cpp gives) and
// leave their outputs alone for a bad index; setters then do nothing. Setters
// set bChanged when the value differs from the stored one and never clear it.

#include "records/ChannelParameters.h"
#include "records/MediaRecorderStatus.h"
#include "records/RecordConventions.h"

#include <array>
#include <cstdint>
#include <vector>

class CElementFields;

struct SBinaryPacketFields;
struct SCaptureDeviceEvent;
struct SMonitorMessage;
struct SDevicesSummaryMessage;
class CCaptureDeviceConfiguration;
class CCaptureDeviceStatusExtension;

// The five fields every channel begins with.
struct SChannelStatus
{
    bool Enable = true;
    bool Streaming = false;
    // False: the encoders' rates follow the stream the server receives.
    bool Variable = true;
    WideString Name;
    std::vector<WideString> Controls;

    bool operator==(const SChannelStatus&) const = default;
};

struct SVideoEncoderStatus
{
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t FrameRate = 0;
    int32_t RequestedFramerate = 0;
    int32_t Bitrate = 0;
    int32_t RequestedBitrate = 0;
    int32_t MaxVideoFrameRate = 0;
    int32_t CompressionAlgorithm = 0;
    std::vector<WideString> EncoderControls;

    bool operator==(const SVideoEncoderStatus&) const = default;
};

struct SVideoChannelStatus : public SChannelStatus
{
    SVideoEncoderStatus& BroadcastEncoder() { return Encoders[0]; }
    SVideoEncoderStatus& RecordingEncoder() { return Encoders[1]; }

    // By media stream destination: 0 broadcast (live), 1 recording.
    std::array<SVideoEncoderStatus, 2> Encoders;
    // The audio channel attached to this one; -1 none.
    int32_t AudioChannel = -1;
    bool Deinterlace = false;
    bool DisplayFrameText = false;
    bool WriteLocation = false;
    bool DetectMotion = false;
    bool MotionDetected = false;
    bool SyncFrames = false;
    // Both destinations use the broadcast encoder.
    bool UseSingleEncoder = true;
    int32_t SignalState = 0;

    bool operator==(const SVideoChannelStatus&) const = default;
};

struct SAudioChannelStatus : public SChannelStatus
{
    int32_t SampleRate = 0;
    int32_t RequestedSampleRate = 0;
    int32_t EncodedSampleRate = 0;
    int32_t NumberOfChannels = 1;
    int32_t Bitrate = 0;
    int32_t RequestedBitrate = 0;
    int32_t ChannelSampleSize = 0;
    bool FilterNoise = false;
    bool EnableParallelInOut = false;
    int32_t CompressionAlgorithm = 0;

    bool operator==(const SAudioChannelStatus&) const = default;
};

struct SSerialPortStatus : public SChannelStatus
{
    int32_t BaudRate = 0;

    bool operator==(const SSerialPortStatus&) const = default;
};

struct SCaptureDevicePort
{
    int32_t Value = 0;
    WideString Name;

    bool operator==(const SCaptureDevicePort&) const = default;
};

struct SPtzPreset
{
    int32_t Number = 0;
    WideString Name;

    bool operator==(const SPtzPreset&) const = default;
};

struct SPtzEngineStatus
{
    WideString Name;
    // Names of the stored locations, by position.
    std::vector<WideString> PtzLocations;
    std::vector<SPtzPreset> PtzPresets;
    // The home location; -1 none.
    int32_t DefaultLocationIndex = -1;
    int32_t DefaultLocationTime = 0;

    bool operator==(const SPtzEngineStatus&) const = default;
};

struct SPhoneEntry
{
    WideString Name;
    WideString PhoneNumber;
    bool SendImage = false;

    bool operator==(const SPhoneEntry&) const = default;
};

class CCaptureDeviceStatus : public IXMLAble
{
public:
    CCaptureDeviceStatus() = default;
    CCaptureDeviceStatus(const CCaptureDeviceStatus&) = default;
    CCaptureDeviceStatus& operator=(const CCaptureDeviceStatus&) = default;
    virtual ~CCaptureDeviceStatus() = default;

    // IXMLAble. Write appends a new "kzt:CaptureDeviceStatus" to the parent.
    // Read overlays the record with the given element, whatever its name
    // ("kzt:CaptureDeviceStatus" or "kzt:CaptureDeviceStatusUpdate"): values
    // it leaves out stay, every list is replaced by what it carries (an
    // absent list empties).
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    bool WriteText(CXMLTextWriter& writer) override;
    EXMLIndexRead ReadIndexed(const CXMLTextIndex& index, uint32_t uiElement) override;
    int32_t GetAttachedData(uint8_t**&) override { return 0; }
    int32_t GetKind() override { return rkCaptureDeviceStatus; }

    // The two-way routine on the record's own element.
    void Sync(CXMLElement element, bool bWrite);

    // ---- Channel flags ----------------------------------------------------
    bool IsVideoChannelEnabled(int32_t iChannel) const;
    bool IsVideoChannelStreaming(int32_t iChannel) const;
    bool IsVideoChannelVariable(int32_t iChannel) const;
    bool IsAudioChannelEnabled(int32_t iChannel) const;
    bool IsAudioChannelStreaming(int32_t iChannel) const;
    bool IsAudioChannelVariable(int32_t iChannel) const;
    bool IsAudioOutChannelEnabled(int32_t iChannel) const;
    bool IsSerialPortEnabled(int32_t iPort) const;
    bool IsMotionDetectionEnabled(int32_t iChannel) const;
    bool IsMotionDetected(int32_t iChannel) const;
    // True for a bad index.
    bool UsesSingleEncoder(int32_t iChannel) const;
    // -1 for a bad index.
    int32_t GetVideoChannelAudioChannel(int32_t iChannel) const;
    // Any kind of channel by media type (see the .cpp).
    bool IsChannelEnabled(int32_t iMediaType, int32_t iIndex) const;

    // ---- Encoders and channel values (0 for a bad index) -------------------
    int32_t GetVideoBitrate(int32_t iChannel, int32_t iEncoder) const;
    int32_t GetVideoRequestedBitrate(int32_t iChannel, int32_t iEncoder) const;
    int32_t GetVideoFrameRate(int32_t iChannel, int32_t iEncoder) const;
    int32_t GetVideoRequestedFrameRate(int32_t iChannel, int32_t iEncoder) const;
    int32_t GetVideoCompressionAlgorithm(int32_t iChannel, int32_t iEncoder) const;
    bool GetVideoImageSize(int32_t iChannel, int32_t iEncoder, int32_t& iWidth, int32_t& iHeight) const;
    int32_t GetAudioBitrate(int32_t iChannel) const;
    int32_t GetAudioSampleRate(int32_t iChannel) const;
    int32_t GetAudioNumberOfChannels(int32_t iChannel) const;
    int32_t GetAudioCompressionAlgorithm(int32_t iChannel) const;
    int32_t GetSerialPortBaudRate(int32_t iPort) const;

    // ---- Names -------------------------------------------------------------
    bool GetVideoChannelName(int32_t iChannel, WideString& wsName) const;
    bool GetAudioChannelName(int32_t iChannel, WideString& wsName) const;
    bool GetAudioOutChannelName(int32_t iChannel, WideString& wsName) const;
    bool GetSerialPortName(int32_t iPort, WideString& wsName) const;
    // The table name of the code; empty for a code without a row.
    bool GetVideoCompressionAlgorithmName(int32_t iChannel, int32_t iEncoder, WideString& wsName) const;
    bool GetAudioCompressionAlgorithmName(int32_t iChannel, WideString& wsName) const;

    // ---- Ports, PTZ, phones ------------------------------------------------
    bool GetInputPort(int32_t iIndex, int32_t& iValue, WideString& wsName) const;
    bool GetOutputPort(int32_t iIndex, int32_t& iValue, WideString& wsName) const;
    bool GetPtzEngineName(int32_t iEngine, WideString& wsName) const;
    int32_t GetPtzLocationsCount(int32_t iEngine) const;
    // Empties the text when it answers false.
    bool GetPtzLocation(int32_t iEngine, int32_t iLocation, WideString& wsName) const;
    bool GetPtzPreset(int32_t iEngine, int32_t iPreset, int32_t& iNumber, WideString& wsName) const;
    bool GetPtzDefaultLocation(int32_t iEngine, int32_t& iIndex, int32_t& iTime) const;
    // Positions of the first exact match; -1 when none (or a bad engine).
    int32_t FindPtzLocation(int32_t iEngine, WideStringView wsvName) const;
    int32_t FindPtzPreset(int32_t iEngine, WideStringView wsvName) const;
    bool GetPhoneEntry(int32_t iIndex, WideString& wsName, WideString& wsPhoneNumber, bool& bSendImage) const;

    // ---- Channel parameter records -----------------------------------------
    // Index and the name, rates, codec and sizes of the channel; the other
    // fields of the parameters are left as they are.
    bool GetAudioChannelParameters(int32_t iChannel, SAudioChannelParameters& parameters) const;
    bool GetAudioOutChannelParameters(int32_t iChannel, SAudioChannelParameters& parameters) const;
    // The encoder of the destination (the broadcast one when the channel uses
    // a single encoder) gives the rates, codec and size.
    bool GetVideoChannelParameters(int32_t iChannel, int32_t iDestination, SVideoChannelParameters& parameters) const;

    // ---- Setters -----------------------------------------------------------
    void SetVideoChannelEnabled(int32_t iChannel, bool bEnable, bool& bChanged);
    void SetAudioChannelEnabled(int32_t iChannel, bool bEnable, bool& bChanged);
    // Both the requested and the current value; changed when the requested
    // one differed.
    void SetVideoBitrate(int32_t iChannel, int32_t iEncoder, int32_t iBitrate, bool& bChanged);
    void SetVideoFrameRate(int32_t iChannel, int32_t iEncoder, int32_t iFrameRate, bool& bChanged);
    void SetVideoCompressionAlgorithm(int32_t iChannel, int32_t iEncoder, int32_t iCode, bool& bChanged);
    void SetAudioCompressionAlgorithm(int32_t iChannel, int32_t iCode, bool& bChanged);
    // The audio channel of parameters.Index takes their rates, codec and sizes.
    void SetAudioChannelParameters(const SAudioChannelParameters& parameters, bool& bChanged);

    // ---- Changes from the device -------------------------------------------
    // The event's change, when its type changes the status and its index is
    // good; nothing otherwise.
    void ApplyDeviceEvent(const SCaptureDeviceEvent& event);
    // Monitor message types 14, 15 and 25; true when the status changed.
    bool ApplyMonitorMessage(const SMonitorMessage& message);
    // The encoder rates packet (type 34); true when the status changed.
    bool ApplyVideoRatesPacket(const SBinaryPacketFields& packet);

    // One entry of the devices summary from this status, the device's
    // configuration (input port defaults) and its status extension (battery),
    // appended to the message.
    void AppendToDevicesSummary(const CCaptureDeviceConfiguration& configuration,
                                const CCaptureDeviceStatusExtension& extension, SDevicesSummaryMessage& summary) const;

    int32_t DeviceID = 0;
    WideString Name;
    // Device-wide control values (media type "General" in monitor messages).
    std::vector<WideString> Controls;
    std::vector<SVideoChannelStatus> VideoChannels;
    std::vector<SAudioChannelStatus> AudioChannels;
    std::vector<SAudioChannelStatus> AudioOutChannels;
    std::vector<SSerialPortStatus> SerialPorts;
    // The recordings the device runs, as it reports them.
    SMediaRecorderStatus MediaRecorderStatus;
    std::vector<SCaptureDevicePort> InputPorts;
    std::vector<SCaptureDevicePort> OutputPorts;
    std::vector<SPtzEngineStatus> PtzEngines;
    std::vector<SPhoneEntry> PhoneEntries;
    WideString PhoneText;
    WideString Technology;
    WideString ProviderName;
    WideString IMEI;
    // The largest packet data size the device sends, in bytes.
    int32_t MaxPacketSize = 1000;
    // -1: none.
    int32_t DefaultChannel = 0;
    // -1: none. Kept in memory only.
    int32_t DefaultAudioChannel = 0;
    int32_t RestartPeriod = 0;
    bool GPSActive = false;
    bool HasRecordableStorage = false;
    bool PhoneTextActive = false;
    bool PhoneTextEnable = false;
    bool CanSleep = false;
    bool PortWakeup = false;
    // Also the enabled state of media type "Ethernet".
    bool VPN = false;

private:
    // Sync without the namespace declaration (in scope already).
    void SyncFields(CXMLElement element, bool bWrite);
    void SyncFields(CElementFields& f);
    const SVideoEncoderStatus* FindEncoder(int32_t iChannel, int32_t iEncoder) const;
    // A member of the encoder, or 0 for a bad index.
    int32_t EncoderValue(int32_t iChannel, int32_t iEncoder, int32_t SVideoEncoderStatus::*pMember) const;
    SVideoEncoderStatus* FindEncoder(int32_t iChannel, int32_t iEncoder);
};
