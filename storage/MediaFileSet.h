#pragma once
// The file set of a recording: names of its members, its base name, the
// media file extensions, and the description document ".mfd" written when
// the set is opened. The dated folder tree itself is the recorder
// configuration's (GetRecordingFolderForTime).
//
// Members (base path = day folder, separator, base name): the media file
// (base path + media extension), the index ".mif" (older ".index"), the
// description ".mfd", the signature ".sig", and ".header", ".WAV",
// media + ".partial" and ".mif.partial" which rename and delete also treat as
// members.

#include "documents/XMLDocument.h"
#include "foundation/DateTime.h"
#include "foundation/WideText.h"
#include "records/ChannelParameters.h"
#include "records/MonitorMessage.h"

#include <cstdint>

class CCaptureDeviceStatus;
class CCaptureDeviceConfiguration;
class CCaptureDeviceRules;

// Extensions of the set's members.
inline constexpr char16_t MEDIA_INDEX_EXTENSION[] = u".mif";
inline constexpr char16_t MEDIA_OLD_INDEX_EXTENSION[] = u".index";
inline constexpr char16_t MEDIA_DESCRIPTION_EXTENSION[] = u".mfd";
inline constexpr char16_t MEDIA_SIGNATURE_EXTENSION[] = u".sig";
inline constexpr char16_t MEDIA_HEADER_EXTENSION[] = u".header";
inline constexpr char16_t MEDIA_PARTIAL_EXTENSION[] = u".partial";

// The text of a media file type (the recordings list's EMediaFileType, of
// which the recorder writes 1 to 3), null outside 0 to 10.
const char16_t* GetMediaFileTypeText(int32_t iType);

// The two-way routine of "kzt:MediaFileType" under the element. Writing:
// false unless the value has a row; the child is found or added and its text
// set. Reading: the first child of that name, its text matched exactly;
// false when there is none or no text matches (value unchanged).
bool SyncMediaFileType(CXMLElement element, int32_t& iValue, bool bWrite);

// The container a recording can use for its codecs, from the configured one:
// FLV takes H.264, AAC, and PCM at 5512, 11025, 22050 or 44100 Hz; MP4
// takes H.264, HEVC and AAC; WAV takes PCM audio alone; AVI and raw take
// anything. Otherwise audio with video gives AVI, PCM alone WAV, and any
// other single channel raw. A codec of 0 (caUndefined) with its channel
// index -1 means no such channel.
int32_t ChooseContainerFormat(int32_t iConfiguredFormat, bool bHasAudio, int32_t iAudioCodec, int32_t iSampleRate,
                              bool bHasVideo, int32_t iVideoCodec);

// The media file extension with its dot: ".flv", ".avi", ".mp4", ".WAV", and
// for raw recordings the codec name (".H264", ".AAC", ...); empty for a
// format or codec without one.
WideString GetMediaFileExtension(int32_t iFormatType, int32_t iCompressionAlgorithm);

// The description document of a set.
struct SMediaFileDescription
{
    WideString m_wsMediaFileExtension;  // with its dot
    int32_t m_iDeviceID = 0;
    bool m_bLocalDevice = false;
    SDateTime m_StartingTime;           // local time the description was written
    bool m_bEncryption = false;         // scrambling configured with a key
    bool m_bHasAudio = false;
    SAudioChannelParameters m_Audio;
    bool m_bHasVideo = false;
    SVideoChannelParameters m_Video;
    int32_t m_iMediaFileType = mftUndefined; // set from the channels when written

    // Builds "kzt:MediaFileDescription" into the empty document.
    bool Write(CXMLDocument& document) const;
    // Reads a description; false when the root is not
    // "kzt:MediaFileDescription" or a required child is missing.
    bool Read(const CXMLDocument& document);
};

// Writes the description to the path (UTF-8 XML); false leaves no file.
bool WriteMediaFileDescription(WideStringView wsvPath, const SMediaFileDescription& description);
// Reads a description file; false when it cannot be read or parsed.
bool ReadMediaFileDescription(WideStringView wsvPath, SMediaFileDescription& description);

// Fills the description's channel parameters from the device records the way
// a recording takes them: the audio channel from the status; the video
// channel from the recording encoder when the device is local and the
// channel does not use a single encoder, else the live one; the rules'
// rotation when the configuration says "Viewer Only". An index of -1 means
// no such channel. False when a recorded channel is not in the status.
bool FillRecordingChannelParameters(const CCaptureDeviceStatus& status, const CCaptureDeviceConfiguration* pConfig,
                                    const CCaptureDeviceRules* pRules, bool bLocalDevice, int32_t iAudioChannel,
                                    int32_t iVideoChannel, SMediaFileDescription& description);

class CMediaRecorderConfiguration;

// The recorder's whole description step: fills the description (extension,
// device, local flag, the local time now, encryption from the configuration,
// channels from the device records as FillRecordingChannelParameters does),
// hands the channel parameters to the writer's records and saves the
// document. False when a channel is missing from the status or the save
// failed (no document is left).
bool WriteRecordingDescription(WideStringView wsvPath, WideStringView wsvMediaExtension, int32_t iDeviceID,
                               int32_t iAudioChannel, int32_t iVideoChannel, bool bLocalDevice,
                               const CMediaRecorderConfiguration& configuration, const CCaptureDeviceStatus& status,
                               const CCaptureDeviceConfiguration* pDeviceConfig, const CCaptureDeviceRules* pRules,
                               SAudioChannelParameters& audioOut, SVideoChannelParameters& videoOut);

// Base names. The local opening time gives "%02d_%02d_%02d_" and then:
// numeric: the device id (at least four digits), "_", channel index + 1.
WideString MakeNumericBaseName(const SDateTime& localTime, int32_t iDeviceID, int32_t iChannelIndex);
// With names: device name and channel name with every character other than
// 0-9, A-Z, a-z turned into "_" (an empty name gives the number). Falls back
// to the numeric name when it is 120 characters or longer, or when base name
// + ".mif.partial" would pass 255 bytes of UTF-8.
WideString MakeNamedBaseName(const SDateTime& localTime, int32_t iDeviceID, int32_t iChannelIndex,
                             WideStringView wsvDeviceName, WideStringView wsvChannelName);
// "Section_" + the numeric name.
WideString MakeSectionBaseName(const SDateTime& localTime, int32_t iDeviceID, int32_t iChannelIndex);

// root + separator + relative path, when the relative path passes
// IsSafeRelativePath and is not empty; false otherwise (nothing set).
bool JoinRecordingPath(WideStringView wsvRoot, WideStringView wsvRelative, WideString& wsPath);
