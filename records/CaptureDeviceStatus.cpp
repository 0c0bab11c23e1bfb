// The status record's accessors and the changes that events, monitor
// messages and the encoder rates packet make to it. Its XML is in
// CaptureDeviceStatusXML.cpp.

#include "records/CaptureDeviceStatus.h"

#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CompressionAlgorithms.h"
#include "records/DevicesSummary.h"
#include "records/MonitorMessage.h"

namespace
{
// The entry at a good index, else null.
template <typename T>
const T* At(const std::vector<T>& list, int32_t iIndex)
{
    // The pointer refers into the vector, so it holds only until the list is resized or an entry
    // before it is erased. In a list of 4, indexes 0 to 3 give an entry, while -1 and 4 give null.
    return IsListIndex(list, iIndex) ? &list[static_cast<size_t>(iIndex)] : nullptr;
}

// Chosen for a list that is not const, which is how the setters and the Apply methods get an entry
// they can change.
template <typename T>
T* At(std::vector<T>& list, int32_t iIndex)
{
    return IsListIndex(list, iIndex) ? &list[static_cast<size_t>(iIndex)] : nullptr;
}

// These two values are also used directly as positions in a channel's Encoders, so this check has
// to pass before such an access.
bool IsEncoderIndex(int32_t iEncoder)
{
    return iEncoder == msdBroadcast || iEncoder == msdRecording;
}

// A member of the entry at the index, or the fallback for a bad index.
template <typename T, typename TOwner, typename M>
M ValueAt(const std::vector<T>& list, int32_t iIndex, M TOwner::*pMember, M fallback)
{
    // M is deduced from the member and from the fallback, so both must have the same type: an int
    // fallback for a bool member does not compile. TOwner is separate from T, so the member may
    // come from a base of the entry type.
    const T* pEntry = At(list, iIndex);
    return pEntry ? pEntry->*pMember : fallback;
}

template <typename T>
bool NameAt(const std::vector<T>& list, int32_t iIndex, WideString& wsName)
{
    // On a bad index wsName keeps its old text, so callers have to look at the result before they
    // use the name.
    const T* pEntry = At(list, iIndex);
    if (!pEntry)
        return false;
    wsName = pEntry->Name;
    return true;
}

// The code's table name, or an empty text for a code without a row.
void CompressionAlgorithmName(int32_t iCode, WideString& wsName)
{
    const char16_t* wszName = GetCompressionAlgorithmName(iCode);
    if (wszName)
        wsName = wszName;
    else
        wsName.clear();
}

// Takes the result of At directly, so a bad index arrives as null and leaves the parameters as
// they were. The position comes separately because it is not read from the entry.
// EncodedSampleRate is not among the copied values.
bool CopyAudioParameters(const SAudioChannelStatus* pChannel, int32_t iChannel, SAudioChannelParameters& parameters)
{
    if (!pChannel)
        return false;
    parameters.Index = iChannel;
    parameters.Name = pChannel->Name;
    parameters.Bitrate = pChannel->Bitrate;
    parameters.CompressionAlgorithm = pChannel->CompressionAlgorithm;
    parameters.SampleRate = pChannel->SampleRate;
    parameters.NumberOfChannels = pChannel->NumberOfChannels;
    parameters.ChannelSampleSize = pChannel->ChannelSampleSize;
    return true;
}

template <typename T>
void SetChanged(T& stored, const T& value, bool& bChanged)
{
    // The flag is raised here and not lowered, so one flag can collect the outcome of several
    // calls: after a change from 1 to 2 and then an equal value, it is still true. The caller sets
    // it to false at the start.
    if (stored != value)
        bChanged = true;
    stored = value;
}

// Replaces a control value that differs; true when it did.
bool ReplaceControl(std::vector<WideString>* pControls, int32_t iPosition, const WideString& wsValue)
{
    // A null list is a normal input: it means that the caller found no channel or encoder for its
    // index, and it counts as no change.
    if (!pControls)
        return false;
    // The list is not extended for a position past its end, so a control has to exist already
    // before its value can be replaced.
    WideString* pControl = At(*pControls, iPosition);
    if (!pControl || *pControl == wsValue)
        return false;
    *pControl = wsValue;
    return true;
}

// An event's 64-bit value in an int field: its low 32 bits.
int32_t LowBits(int64_t llValue)
{
    // The detour through unsigned types cuts off the upper half without a signed overflow:
    // 4294967297 gives 1, and -1 stays -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(llValue)));
}
}

// ---- Encoders ----------------------------------------------------------------

const SVideoEncoderStatus* CCaptureDeviceStatus::FindEncoder(int32_t iChannel, int32_t iEncoder) const
{
    // Both indexes must be good, or the result is null. UseSingleEncoder is not considered here:
    // the caller gets the slot it asked for, while GetVideoChannelParameters makes that choice
    // itself.
    const SVideoChannelStatus* pChannel = At(VideoChannels, iChannel);
    if (!pChannel || !IsEncoderIndex(iEncoder))
        return nullptr;
    return &pChannel->Encoders[static_cast<size_t>(iEncoder)];
}

SVideoEncoderStatus* CCaptureDeviceStatus::FindEncoder(int32_t iChannel, int32_t iEncoder)
{
    // Uses the const lookup so that the index checks exist once. Casting const away is allowed
    // because this overload runs on an object that is not const.
    return const_cast<SVideoEncoderStatus*>(std::as_const(*this).FindEncoder(iChannel, iEncoder));
}

// ---- Channel flags -----------------------------------------------------------

bool CCaptureDeviceStatus::IsVideoChannelEnabled(int32_t iChannel) const
{
    // False can mean a disabled channel or an index without a channel; this method and the flag
    // getters after it do not tell the two apart.
    return ValueAt(VideoChannels, iChannel, &SVideoChannelStatus::Enable, false);
}

bool CCaptureDeviceStatus::IsVideoChannelStreaming(int32_t iChannel) const
{
    return ValueAt(VideoChannels, iChannel, &SVideoChannelStatus::Streaming, false);
}

bool CCaptureDeviceStatus::IsVideoChannelVariable(int32_t iChannel) const
{
    return ValueAt(VideoChannels, iChannel, &SVideoChannelStatus::Variable, false);
}

bool CCaptureDeviceStatus::IsAudioChannelEnabled(int32_t iChannel) const
{
    return ValueAt(AudioChannels, iChannel, &SAudioChannelStatus::Enable, false);
}

bool CCaptureDeviceStatus::IsAudioChannelStreaming(int32_t iChannel) const
{
    return ValueAt(AudioChannels, iChannel, &SAudioChannelStatus::Streaming, false);
}

bool CCaptureDeviceStatus::IsAudioChannelVariable(int32_t iChannel) const
{
    return ValueAt(AudioChannels, iChannel, &SAudioChannelStatus::Variable, false);
}

bool CCaptureDeviceStatus::IsAudioOutChannelEnabled(int32_t iChannel) const
{
    return ValueAt(AudioOutChannels, iChannel, &SAudioChannelStatus::Enable, false);
}

bool CCaptureDeviceStatus::IsSerialPortEnabled(int32_t iPort) const
{
    return ValueAt(SerialPorts, iPort, &SSerialPortStatus::Enable, false);
}

bool CCaptureDeviceStatus::IsMotionDetectionEnabled(int32_t iChannel) const
{
    return ValueAt(VideoChannels, iChannel, &SVideoChannelStatus::DetectMotion, false);
}

bool CCaptureDeviceStatus::IsMotionDetected(int32_t iChannel) const
{
    return ValueAt(VideoChannels, iChannel, &SVideoChannelStatus::MotionDetected, false);
}

bool CCaptureDeviceStatus::UsesSingleEncoder(int32_t iChannel) const
{
    // The fallback is true here, unlike in the other flag getters: an unknown channel counts as
    // one with a single encoder.
    return ValueAt(VideoChannels, iChannel, &SVideoChannelStatus::UseSingleEncoder, true);
}

int32_t CCaptureDeviceStatus::GetVideoChannelAudioChannel(int32_t iChannel) const
{
    // 0 is a good audio channel index, so a bad video channel is answered with -1.
    return ValueAt(VideoChannels, iChannel, &SVideoChannelStatus::AudioChannel, -1);
}

bool CCaptureDeviceStatus::IsChannelEnabled(int32_t iMediaType, int32_t iIndex) const
{
    TRACE_FRAME("CDS::ICE");
    TRACE_WATCH(iMediaType);
    TRACE_WATCH(iIndex);
    switch (iMediaType)
    {
    case mtVideo:
        return IsVideoChannelEnabled(iIndex);
    case mtAudio:
        return IsAudioChannelEnabled(iIndex);
    case mtAudioOut:
        return IsAudioOutChannelEnabled(iIndex);
    // The record has no enable flag that is asked for these three types, so they count as enabled
    // whatever the index.
    case mtECGStream:
    case mtDiagnosticStream:
    case mtTemperature:
        return true;
    case mtSerialPort:
        return IsSerialPortEnabled(iIndex);
    // One flag of the whole device decides here, and the index is ignored.
    case mtEthernet:
        return VPN;
    default:
        return false;
    }
}

// ---- Encoders and channel values ---------------------------------------------

int32_t CCaptureDeviceStatus::EncoderValue(int32_t iChannel, int32_t iEncoder,
                                           int32_t SVideoEncoderStatus::*pMember) const
{
    // The common base of the encoder getters below. 0 stands for a bad channel or encoder, and
    // looks the same as a stored 0.
    const SVideoEncoderStatus* pEncoder = FindEncoder(iChannel, iEncoder);
    return pEncoder ? pEncoder->*pMember : 0;
}

int32_t CCaptureDeviceStatus::GetVideoBitrate(int32_t iChannel, int32_t iEncoder) const
{
    return EncoderValue(iChannel, iEncoder, &SVideoEncoderStatus::Bitrate);
}

int32_t CCaptureDeviceStatus::GetVideoRequestedBitrate(int32_t iChannel, int32_t iEncoder) const
{
    // The requested rate can differ from the one GetVideoBitrate returns: a setter or a device
    // event writes both, while monitor messages and rates packets update just the actual one. The
    // two frame rates work the same way.
    return EncoderValue(iChannel, iEncoder, &SVideoEncoderStatus::RequestedBitrate);
}

int32_t CCaptureDeviceStatus::GetVideoFrameRate(int32_t iChannel, int32_t iEncoder) const
{
    return EncoderValue(iChannel, iEncoder, &SVideoEncoderStatus::FrameRate);
}

int32_t CCaptureDeviceStatus::GetVideoRequestedFrameRate(int32_t iChannel, int32_t iEncoder) const
{
    return EncoderValue(iChannel, iEncoder, &SVideoEncoderStatus::RequestedFramerate);
}

int32_t CCaptureDeviceStatus::GetVideoCompressionAlgorithm(int32_t iChannel, int32_t iEncoder) const
{
    return EncoderValue(iChannel, iEncoder, &SVideoEncoderStatus::CompressionAlgorithm);
}

bool CCaptureDeviceStatus::GetVideoImageSize(int32_t iChannel, int32_t iEncoder, int32_t& iWidth,
                                             int32_t& iHeight) const
{
    // Width and height are set together or not at all, and false leaves both arguments as they
    // were.
    const SVideoEncoderStatus* pEncoder = FindEncoder(iChannel, iEncoder);
    if (!pEncoder)
        return false;
    iWidth = pEncoder->Width;
    iHeight = pEncoder->Height;
    return true;
}

int32_t CCaptureDeviceStatus::GetAudioBitrate(int32_t iChannel) const
{
    // As with the encoder values, 0 covers both a missing channel and a stored 0, here and in the
    // audio and serial port getters below.
    return ValueAt(AudioChannels, iChannel, &SAudioChannelStatus::Bitrate, 0);
}

int32_t CCaptureDeviceStatus::GetAudioSampleRate(int32_t iChannel) const
{
    return ValueAt(AudioChannels, iChannel, &SAudioChannelStatus::SampleRate, 0);
}

int32_t CCaptureDeviceStatus::GetAudioNumberOfChannels(int32_t iChannel) const
{
    return ValueAt(AudioChannels, iChannel, &SAudioChannelStatus::NumberOfChannels, 0);
}

int32_t CCaptureDeviceStatus::GetAudioCompressionAlgorithm(int32_t iChannel) const
{
    return ValueAt(AudioChannels, iChannel, &SAudioChannelStatus::CompressionAlgorithm, 0);
}

int32_t CCaptureDeviceStatus::GetSerialPortBaudRate(int32_t iPort) const
{
    return ValueAt(SerialPorts, iPort, &SSerialPortStatus::BaudRate, 0);
}

// ---- Names -------------------------------------------------------------------

bool CCaptureDeviceStatus::GetVideoChannelName(int32_t iChannel, WideString& wsName) const
{
    return NameAt(VideoChannels, iChannel, wsName);
}

bool CCaptureDeviceStatus::GetAudioChannelName(int32_t iChannel, WideString& wsName) const
{
    return NameAt(AudioChannels, iChannel, wsName);
}

bool CCaptureDeviceStatus::GetAudioOutChannelName(int32_t iChannel, WideString& wsName) const
{
    return NameAt(AudioOutChannels, iChannel, wsName);
}

bool CCaptureDeviceStatus::GetSerialPortName(int32_t iPort, WideString& wsName) const
{
    return NameAt(SerialPorts, iPort, wsName);
}

bool CCaptureDeviceStatus::GetVideoCompressionAlgorithmName(int32_t iChannel, int32_t iEncoder,
                                                            WideString& wsName) const
{
    // False means there is no such encoder, and wsName is left alone. An encoder whose code has no
    // name gives true with an empty text, so the two cases stay distinct.
    const SVideoEncoderStatus* pEncoder = FindEncoder(iChannel, iEncoder);
    if (!pEncoder)
        return false;
    CompressionAlgorithmName(pEncoder->CompressionAlgorithm, wsName);
    return true;
}

bool CCaptureDeviceStatus::GetAudioCompressionAlgorithmName(int32_t iChannel, WideString& wsName) const
{
    const SAudioChannelStatus* pChannel = At(AudioChannels, iChannel);
    if (!pChannel)
        return false;
    CompressionAlgorithmName(pChannel->CompressionAlgorithm, wsName);
    return true;
}

// ---- Ports, PTZ, phones ------------------------------------------------------

bool CCaptureDeviceStatus::GetInputPort(int32_t iIndex, int32_t& iValue, WideString& wsName) const
{
    // Value and name are taken from one entry, and neither argument is touched when the index is
    // bad. GetOutputPort works the same way on its own list.
    const SCaptureDevicePort* pPort = At(InputPorts, iIndex);
    if (!pPort)
        return false;
    iValue = pPort->Value;
    wsName = pPort->Name;
    return true;
}

bool CCaptureDeviceStatus::GetOutputPort(int32_t iIndex, int32_t& iValue, WideString& wsName) const
{
    const SCaptureDevicePort* pPort = At(OutputPorts, iIndex);
    if (!pPort)
        return false;
    iValue = pPort->Value;
    wsName = pPort->Name;
    return true;
}

bool CCaptureDeviceStatus::GetPtzEngineName(int32_t iEngine, WideString& wsName) const
{
    return NameAt(PtzEngines, iEngine, wsName);
}

int32_t CCaptureDeviceStatus::GetPtzLocationsCount(int32_t iEngine) const
{
    const SPtzEngineStatus* pEngine = At(PtzEngines, iEngine);
    // 0 is returned for an unknown engine as well as for one without locations, so a loop over the
    // count needs no check of its own.
    return pEngine ? static_cast<int32_t>(pEngine->PtzLocations.size()) : 0;
}

bool CCaptureDeviceStatus::GetPtzLocation(int32_t iEngine, int32_t iLocation, WideString& wsName) const
{
    const SPtzEngineStatus* pEngine = At(PtzEngines, iEngine);
    // The second lookup takes place just when the first found an engine, so either bad index ends
    // in the same null.
    const WideString* pLocation = pEngine ? At(pEngine->PtzLocations, iLocation) : nullptr;
    if (!pLocation)
    {
        // Unlike the other name getters, this one empties the text on failure, so an old name does
        // not remain in wsName.
        wsName.clear();
        return false;
    }
    wsName = *pLocation;
    return true;
}

bool CCaptureDeviceStatus::GetPtzPreset(int32_t iEngine, int32_t iPreset, int32_t& iNumber, WideString& wsName) const
{
    const SPtzEngineStatus* pEngine = At(PtzEngines, iEngine);
    const SPtzPreset* pPreset = pEngine ? At(pEngine->PtzPresets, iPreset) : nullptr;
    if (!pPreset)
        return false;
    // iPreset is the position in the list, while Number is the preset's own value, and the two
    // need not agree: position 0 may hold number 5.
    iNumber = pPreset->Number;
    wsName = pPreset->Name;
    return true;
}

bool CCaptureDeviceStatus::GetPtzDefaultLocation(int32_t iEngine, int32_t& iIndex, int32_t& iTime) const
{
    const SPtzEngineStatus* pEngine = At(PtzEngines, iEngine);
    if (!pEngine)
        return false;
    iIndex = pEngine->DefaultLocationIndex;
    iTime = pEngine->DefaultLocationTime;
    return true;
}

int32_t CCaptureDeviceStatus::FindPtzLocation(int32_t iEngine, WideStringView wsvName) const
{
    TRACE_FRAME("CDS::FPL");
    const SPtzEngineStatus* pEngine = At(PtzEngines, iEngine);
    if (!pEngine)
        return -1;
    // The first match wins, so of two locations with the same name the one with the lower index is
    // returned. -1 means no match or no such engine.
    for (size_t i = 0; i < pEngine->PtzLocations.size(); ++i)
    {
        if (pEngine->PtzLocations[i] == wsvName)
            return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t CCaptureDeviceStatus::FindPtzPreset(int32_t iEngine, WideStringView wsvName) const
{
    TRACE_FRAME("CDS::FPP");
    const SPtzEngineStatus* pEngine = At(PtzEngines, iEngine);
    if (!pEngine)
        return -1;
    for (size_t i = 0; i < pEngine->PtzPresets.size(); ++i)
    {
        // The result is the position in the list and not the preset's Number, so it can be passed
        // on to GetPtzPreset as it is.
        if (pEngine->PtzPresets[i].Name == wsvName)
            return static_cast<int32_t>(i);
    }
    return -1;
}

bool CCaptureDeviceStatus::GetPhoneEntry(int32_t iIndex, WideString& wsName, WideString& wsPhoneNumber,
                                         bool& bSendImage) const
{
    // The index is a position in the present list: a removal by ApplyDeviceEvent moves the later
    // entries down, so an index kept from before may then name another entry.
    const SPhoneEntry* pEntry = At(PhoneEntries, iIndex);
    if (!pEntry)
        return false;
    wsName = pEntry->Name;
    wsPhoneNumber = pEntry->PhoneNumber;
    bSendImage = pEntry->SendImage;
    return true;
}

// ---- Channel parameter records -----------------------------------------------

bool CCaptureDeviceStatus::GetAudioChannelParameters(int32_t iChannel, SAudioChannelParameters& parameters) const
{
    return CopyAudioParameters(At(AudioChannels, iChannel), iChannel, parameters);
}

bool CCaptureDeviceStatus::GetAudioOutChannelParameters(int32_t iChannel, SAudioChannelParameters& parameters) const
{
    return CopyAudioParameters(At(AudioOutChannels, iChannel), iChannel, parameters);
}

bool CCaptureDeviceStatus::GetVideoChannelParameters(int32_t iChannel, int32_t iDestination,
                                                     SVideoChannelParameters& parameters) const
{
    TRACE_FRAME("CDS::GVCP");
    TRACE_WATCH(iChannel);
    TRACE_WATCH(iDestination);
    const SVideoChannelStatus* pChannel = At(VideoChannels, iChannel);
    // The destination has to be a known encoder even when the channel uses a single one and the
    // value is not needed to pick the slot.
    if (!pChannel || !IsEncoderIndex(iDestination))
        return false;
    // With a single encoder, slot 0 answers for both destinations. For a recording request on such
    // a channel this reads Encoders[0], while GetVideoBitrate with the same arguments reads the
    // recording slot.
    const SVideoEncoderStatus& encoder =
        pChannel->Encoders[pChannel->UseSingleEncoder ? 0 : static_cast<size_t>(iDestination)];
    parameters.Index = iChannel;
    parameters.Name = pChannel->Name;
    parameters.Deinterlace = pChannel->Deinterlace;
    parameters.Bitrate = encoder.Bitrate;
    parameters.CompressionAlgorithm = encoder.CompressionAlgorithm;
    parameters.Width = encoder.Width;
    parameters.Height = encoder.Height;
    parameters.FrameRate = encoder.FrameRate;
    return true;
}

// ---- Setters -----------------------------------------------------------------

void CCaptureDeviceStatus::SetVideoChannelEnabled(int32_t iChannel, bool bEnable, bool& bChanged)
{
    // A bad index is passed over silently: nothing is stored and bChanged keeps its value. The
    // setters below treat it the same way.
    if (SVideoChannelStatus* pChannel = At(VideoChannels, iChannel))
        SetChanged(pChannel->Enable, bEnable, bChanged);
}

void CCaptureDeviceStatus::SetAudioChannelEnabled(int32_t iChannel, bool bEnable, bool& bChanged)
{
    if (SAudioChannelStatus* pChannel = At(AudioChannels, iChannel))
        SetChanged(pChannel->Enable, bEnable, bChanged);
}

void CCaptureDeviceStatus::SetVideoBitrate(int32_t iChannel, int32_t iEncoder, int32_t iBitrate, bool& bChanged)
{
    TRACE_FRAME("CDS::SVB");
    TRACE_WATCH(iChannel);
    TRACE_WATCH(iBitrate);
    if (SVideoEncoderStatus* pEncoder = FindEncoder(iChannel, iEncoder))
    {
        // Just the requested value decides about bChanged; the actual one is overwritten without a
        // comparison. With 500 requested and 480 reported by the device, setting 500 again puts
        // Bitrate back to 500 and leaves bChanged alone.
        SetChanged(pEncoder->RequestedBitrate, iBitrate, bChanged);
        pEncoder->Bitrate = iBitrate;
    }
}

void CCaptureDeviceStatus::SetVideoFrameRate(int32_t iChannel, int32_t iEncoder, int32_t iFrameRate, bool& bChanged)
{
    TRACE_FRAME("CDS::SVFR");
    TRACE_WATCH(iChannel);
    TRACE_WATCH(iFrameRate);
    if (SVideoEncoderStatus* pEncoder = FindEncoder(iChannel, iEncoder))
    {
        // Same pairing as for the bitrate: the new rate is assumed as the actual one until a
        // message or packet from the device reports another.
        SetChanged(pEncoder->RequestedFramerate, iFrameRate, bChanged);
        pEncoder->FrameRate = iFrameRate;
    }
}

void CCaptureDeviceStatus::SetVideoCompressionAlgorithm(int32_t iChannel, int32_t iEncoder, int32_t iCode,
                                                        bool& bChanged)
{
    if (SVideoEncoderStatus* pEncoder = FindEncoder(iChannel, iEncoder))
        SetChanged(pEncoder->CompressionAlgorithm, iCode, bChanged);
}

void CCaptureDeviceStatus::SetAudioCompressionAlgorithm(int32_t iChannel, int32_t iCode, bool& bChanged)
{
    if (SAudioChannelStatus* pChannel = At(AudioChannels, iChannel))
        SetChanged(pChannel->CompressionAlgorithm, iCode, bChanged);
}

void CCaptureDeviceStatus::SetAudioChannelParameters(const SAudioChannelParameters& parameters, bool& bChanged)
{
    TRACE_FRAME("CDS::SACP");
    TRACE_WATCH(parameters.Index);
    // The index inside the parameters selects the channel, and just the AudioChannels list is
    // searched, not the audio-out one. The name in the parameters is not stored.
    SAudioChannelStatus* pChannel = At(AudioChannels, parameters.Index);
    if (!pChannel)
        return;
    // Five calls share one flag, so bChanged is true if at least one of the values differed.
    SetChanged(pChannel->Bitrate, parameters.Bitrate, bChanged);
    SetChanged(pChannel->CompressionAlgorithm, parameters.CompressionAlgorithm, bChanged);
    SetChanged(pChannel->SampleRate, parameters.SampleRate, bChanged);
    SetChanged(pChannel->NumberOfChannels, parameters.NumberOfChannels, bChanged);
    SetChanged(pChannel->ChannelSampleSize, parameters.ChannelSampleSize, bChanged);
}

// ---- Changes from the device -------------------------------------------------

void CCaptureDeviceStatus::ApplyDeviceEvent(const SCaptureDeviceEvent& event)
{
    TRACE_FRAME("CDS::ADE");
    TRACE_WATCH(event.Type);
    TRACE_WATCH(event.Index);
    const int32_t iIndex = event.Index;
    // Number and flag are both taken from the 64-bit value, and the flag looks at all of it:
    // 4294967296 gives iValue 0 but bFlag true. Each event type below uses the form that fits its
    // field.
    const int32_t iValue = LowBits(event.Value);
    const bool bFlag = event.Value != 0;
    SAudioChannelStatus* pAudio = nullptr;
    SAudioChannelStatus* pAudioOut = nullptr;
    SVideoChannelStatus* pVideo = nullptr;
    SSerialPortStatus* pSerial = nullptr;
    // This first switch finds the entry for the types that need one and leaves on a bad index, so
    // the second can use the pointers without a test. A type added below that uses pAudio,
    // pAudioOut, pVideo or pSerial must be listed here too, or it would dereference null.
    switch (event.Type)
    {
    case 2: case 3: case 4: case 5: case 7: case 8: case 9:
        pAudio = At(AudioChannels, iIndex);
        if (!pAudio)
            return;
        break;
    case 12: case 13: case 14: case 15: case 17: case 18:
        pAudioOut = At(AudioOutChannels, iIndex);
        if (!pAudioOut)
            return;
        break;
    // Type 10 belongs with the video types although it is about audio: its index names the video
    // channel, and its value the audio channel attached to it.
    case 10: case 66: case 67: case 68: case 70: case 71: case 73: case 75: case 76:
        pVideo = At(VideoChannels, iIndex);
        if (!pVideo)
            return;
        break;
    case 52: case 53: case 54: case 55:
        pSerial = At(SerialPorts, iIndex);
        if (!pSerial)
            return;
        break;
    default:
        break;
    }

    switch (event.Type)
    {
    case 1: GPSActive = bFlag; break;                               // "Active Location Existence"
    case 2: pAudio->Bitrate = iValue; break;                        // "Audio Bitrate Change"
    case 3: pAudio->Enable = bFlag; break;                          // "Audio Channel Enabled"
    case 4: pAudio->Name = event.Name; break;                       // "Audio Channel Name Change"
    case 5: pAudio->Streaming = bFlag; break;                       // "Audio Channel Open"
    case 7: pAudio->SampleRate = iValue; break;                     // "Audio Sample Rate Change"
    case 8: pAudio->EncodedSampleRate = iValue; break;              // "Audio Encoded Sample Rate Change"
    case 9: pAudio->NumberOfChannels = iValue; break;               // "Audio Number of Channels Change"
    // The value is stored without a check against AudioChannels. If it names no channel, the audio
    // getters answer it with their fallbacks.
    case 10: pVideo->AudioChannel = iValue; break;                  // "Audio to Video Channel Attachment"
    case 11:                                                        // "Audio Default Channel Change"
        // -1 is accepted besides the real indexes and stands for no default channel. Any other
        // index outside the list leaves the present default in place.
        if (iIndex == -1 || IsListIndex(AudioChannels, iIndex))
            DefaultAudioChannel = iIndex;
        break;
    case 12: pAudioOut->Bitrate = iValue; break;                    // "Audio Out Bitrate Change"
    case 13: pAudioOut->Enable = bFlag; break;                      // "Audio Out Channel Enabled"
    case 14: pAudioOut->Name = event.Name; break;                   // "Audio Out Channel Name Change"
    case 15: pAudioOut->Streaming = bFlag; break;                   // "Audio Out Channel Open"
    case 17: pAudioOut->SampleRate = iValue; break;                 // "Audio Out Sample Rate Change"
    case 18: pAudioOut->NumberOfChannels = iValue; break;           // "Audio Out Number of Channels Change"
    case 23: Technology = event.Name; break;                        // "Connection Technology Change"
    case 24: ProviderName = event.Name; break;                      // "Connection Provider Name"
    case 29: Name = event.Name; break;                              // "Device Rename"
    case 35:                                                        // "Input Port Rename"
        // Ports are looked up in the case itself, so a bad index just skips the change.
        if (SCaptureDevicePort* pPort = At(InputPorts, iIndex))
            pPort->Name = event.Name;
        break;
    case 36:                                                        // "Input Port Value Set"
        if (SCaptureDevicePort* pPort = At(InputPorts, iIndex))
            pPort->Value = iValue;
        break;
    case 41: MaxPacketSize = iValue; break;                         // "Max Packet Data Size Change"
    case 48: PhoneText = event.Name; break;                         // "Phone Text Message Change"
    case 49: PhoneTextEnable = bFlag; break;                        // "Phone Text Sending Enable"
    case 50: PhoneTextActive = bFlag; break;                        // "Phone Text Sending Possible"
    case 52: pSerial->Enable = bFlag; break;                        // "Serial port enable"
    case 53: pSerial->Streaming = bFlag; break;                     // "Serial port open"
    case 54: pSerial->Name = event.Name; break;                     // "Serial port name change"
    case 55: pSerial->BaudRate = iValue; break;                     // "Serial port baud rate change"
    case 63: HasRecordableStorage = bFlag; break;                   // "Recordable Storage Existence"
    case 64:                                                        // "Restart Period Change"
        // The sign is tested on the whole 64-bit value, before the cut to 32 bits counts: 0 and 60
        // are stored, and -1 leaves the period as it is.
        if (event.Value >= 0)
            RestartPeriod = iValue;
        break;
    case 65:                                                        // "Target Phone Text Entry Removed"
        // The check has to come first, since erasing at a position outside the list is undefined.
        // Later entries move down: after removing index 1 of 3, the former entry 2 is at index 1.
        if (IsListIndex(PhoneEntries, iIndex))
            PhoneEntries.erase(PhoneEntries.begin() + iIndex);
        break;
    case 66: pVideo->Enable = bFlag; break;                         // "Video Channel Enabled"
    case 67: pVideo->Name = event.Name; break;                      // "Video Channel Name Change"
    case 68: pVideo->Streaming = bFlag; break;                      // "Video Channel Open"
    case 70:                                                        // "Video Bitrate Change"
        // Requested and actual value change together, as in SetVideoBitrate. The event has no
        // encoder index, so it is taken for the broadcast encoder, and the recording encoder is
        // not changed by any event here.
        pVideo->BroadcastEncoder().RequestedBitrate = iValue;
        pVideo->BroadcastEncoder().Bitrate = iValue;
        break;
    case 71:                                                        // "Video Framerate Change"
        pVideo->BroadcastEncoder().RequestedFramerate = iValue;
        pVideo->BroadcastEncoder().FrameRate = iValue;
        break;
    case 73:                                                        // "Video Signal State"
        // The state arrives as a text in event.Name and is looked up in the table of names;
        // event.Value plays no part.
        FindEnumValue(SIGNAL_STATE_NAMES, event.Name, pVideo->SignalState);
        break;
    case 75: pVideo->MotionDetected = bFlag; break;                 // "Visual Motion Detected"
    case 76: pVideo->DetectMotion = bFlag; break;                   // "Visual Motion Detection Enabled"
    case 77:                                                        // "Video Default Channel Change"
        // Same rule as for the default audio channel: -1 or an index in the list, otherwise no
        // change.
        if (iIndex == -1 || IsListIndex(VideoChannels, iIndex))
            DefaultChannel = iIndex;
        break;
    case 80:                                                        // "Output Port Rename"
        if (SCaptureDevicePort* pPort = At(OutputPorts, iIndex))
            pPort->Name = event.Name;
        break;
    case 81:                                                        // "Output Port Value Set"
        if (SCaptureDevicePort* pPort = At(OutputPorts, iIndex))
            pPort->Value = iValue;
        break;
    default:
        // Every other type leaves the status as it is (among them 19, the
        // audio-out default channel, and 72, the image size).
        break;
    }
}

// Returns true just when a stored value was really replaced, so repeating a message gives false
// the second time. Messages of other types, and those with a bad index, give false as well.
bool CCaptureDeviceStatus::ApplyMonitorMessage(const SMonitorMessage& message)
{
    TRACE_FRAME("CDS::AMM");
    TRACE_WATCH(message.Type);
    TRACE_WATCH(message.MediaType);
    TRACE_WATCH(message.Index);
    switch (message.Type)
    {
    case mmtChannelControlValueChange:
    {
        // Stays null when the index is bad or the media type has no controls here, and
        // ReplaceControl then answers false. This keeps one exit for all the cases.
        std::vector<WideString>* pControls = nullptr;
        switch (message.MediaType)
        {
        case mtVideo:
            if (SVideoChannelStatus* pChannel = At(VideoChannels, message.Index))
                pControls = &pChannel->Controls;
            break;
        case mtAudio:
            if (SAudioChannelStatus* pChannel = At(AudioChannels, message.Index))
                pControls = &pChannel->Controls;
            break;
        case mtAudioOut:
            if (SAudioChannelStatus* pChannel = At(AudioOutChannels, message.Index))
                pControls = &pChannel->Controls;
            break;
        case mtGeneral:
            // These are the controls of the device itself, so message.Index is not used;
            // message.Control alone picks the entry.
            pControls = &Controls;
            break;
        default:
            break;
        }
        return ReplaceControl(pControls, message.Control, message.ValueText);
    }
    case mmtChannelRatesChange:
    {
        // Other media types have no encoders, so they end up with the same null as a bad index.
        SVideoEncoderStatus* pEncoder =
            message.MediaType == mtVideo ? FindEncoder(message.Index, message.MediaStreamDestination) : nullptr;
        if (!pEncoder)
            return false;
        bool bChanged = false;
        // A rate of 0 or less counts as not reported, so a message can carry one rate alone. With
        // 25 and 500 stored, a message with frame rate 30 and bitrate 0 changes the frame rate to
        // 30, leaves 500 and returns true. The requested rates are not touched.
        if (message.FrameRate > 0 && message.FrameRate != pEncoder->FrameRate)
        {
            pEncoder->FrameRate = message.FrameRate;
            bChanged = true;
        }
        if (message.Bitrate > 0 && message.Bitrate != pEncoder->Bitrate)
        {
            pEncoder->Bitrate = message.Bitrate;
            bChanged = true;
        }
        return bChanged;
    }
    case mmtEncoderControlValueChange:
    {
        // Here the controls belong to one encoder of the channel, apart from the channel's own
        // list in the case above. The conditional keeps a null encoder from being dereferenced.
        SVideoEncoderStatus* pEncoder =
            message.MediaType == mtVideo ? FindEncoder(message.Index, message.MediaStreamDestination) : nullptr;
        return ReplaceControl(pEncoder ? &pEncoder->EncoderControls : nullptr, message.Control, message.ValueText);
    }
    default:
        return false;
    }
}

bool CCaptureDeviceStatus::ApplyVideoRatesPacket(const SBinaryPacketFields& packet)
{
    TRACE_FRAME("CDS::AVRP");
    TRACE_WATCH(packet.m_bptPacketType);
    TRACE_WATCH(packet.m_iChannelIndex);
    // The type is checked before the other fields are used, so a packet of another kind changes
    // nothing and gives false.
    if (packet.m_bptPacketType != bptDeviceChannelValues)
        return false;
    // The packet's stream index serves as the encoder index, and values other than the two known
    // encoders are turned down by FindEncoder.
    SVideoEncoderStatus* pEncoder = FindEncoder(packet.m_iChannelIndex, packet.m_iStreamIndex);
    if (!pEncoder)
        return false;
    // Unlike the monitor message, any value but 0 is taken, negative ones too.
    bool bChanged = false;
    // 0 means that the packet says nothing about this rate. Each rate is judged by itself, and as
    // in the monitor message just the actual value changes, so the requested one still shows what
    // was asked for.
    if (packet.m_iFrameRate != 0 && packet.m_iFrameRate != pEncoder->FrameRate)
    {
        pEncoder->FrameRate = packet.m_iFrameRate;
        bChanged = true;
    }
    if (packet.m_iBitrate != 0 && packet.m_iBitrate != pEncoder->Bitrate)
    {
        pEncoder->Bitrate = packet.m_iBitrate;
        bChanged = true;
    }
    return bChanged;
}
