/*
 * Names the files of a recording set, chooses its container format and writes and reads the ".mfd"
 * description that ties the set together. For a new recording, the channel parameters are gathered
 * from the device's status, configuration and rules into an SMediaFileDescription, which is turned
 * into XML and saved as UTF-8. Reading goes the opposite way and uses the same element names and
 * type table. The base name functions encode local time, device and channel, and the named form
 * falls back to the numeric one when it gets too long. No state is kept between calls.
 */
#include "storage/MediaFileSet.h"

#include "documents/XMLRecords.h"
#include "foundation/FileAccess.h"
#include "foundation/Format.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CompressionAlgorithms.h"
#include "storage/FileFormatStreamWriter.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <iterator>

namespace
{
constexpr char16_t DESCRIPTION_ROOT[] = u"kzt:MediaFileDescription";
constexpr char16_t MEDIA_FILE_TYPE_ELEMENT[] = u"kzt:MediaFileType";

// Longest base name, in UTF-8 bytes, that leaves room for the longest member
// suffix within a file name of 255 bytes.
constexpr size_t MAX_BASE_NAME_BYTES = 255 - (sizeof(".mif.partial") - 1);
// A named base name must be shorter than this many characters.
constexpr size_t MAX_NAMED_BASE_NAME_UNITS = 120;

// Gives "10_20_30_" for 10:20:30, with the trailing underscore that the device part relies on.
// Nothing is appended when formatting fails.
void AppendTimePrefix(WideString& wsName, const SDateTime& localTime)
{
    char16_t wszBuffer[32];
    int32_t iLength = FormatWideText(wszBuffer, static_cast<int32_t>(std::size(wszBuffer)), u"%02d_%02d_%02d_",
                                     localTime.m_iHour, localTime.m_iMinute, localTime.m_iSecond);
    if (iLength > 0)
        wsName.append(wszBuffer, static_cast<size_t>(iLength));
}

// Letters and digits stay; everything else becomes '_'.
void AppendSafeName(WideString& wsName, WideStringView wsvText)
{
    // One unit in gives one unit out, so the length never changes: "Cam 1" becomes "Cam_1", and a
    // character stored as a surrogate pair becomes two underscores. Separators and dots cannot
    // survive, which keeps the result a single path component.
    for (char16_t wc : wsvText)
    {
        bool bKeep = (wc >= u'0' && wc <= u'9') || (wc >= u'A' && wc <= u'Z') || (wc >= u'a' && wc <= u'z');
        wsName.push_back(bKeep ? wc : u'_');
    }
}
} // namespace

// Returns null for a value the table does not have, so callers must test the result.
const char16_t* GetMediaFileTypeText(int32_t iType)
{
    TRACE_FRAME("MFS::GMFTT");
    for (const SXMLEnumName& row : MEDIA_FILE_TYPE_NAMES)
        if (row.m_iValue == iType)
            return row.m_wszName;
    return nullptr;
}

// One function serves both directions, so the texts written and the texts accepted come from the
// same table. bWrite selects whether iValue is the source or the destination.
bool SyncMediaFileType(CXMLElement element, int32_t& iValue, bool bWrite)
{
    TRACE_FRAME("MR::SMFT");
    if (!element.IsValid())
        return false;
    return XMLSyncEnumElement(element, MEDIA_FILE_TYPE_ELEMENT, XML_PRODUCT_NAMESPACE, MEDIA_FILE_TYPE_NAMES, bWrite,
                              iValue);
}

// An empty result means that there is no extension for this format, or for this algorithm in the
// raw case.
WideString GetMediaFileExtension(int32_t iFormatType, int32_t iCompressionAlgorithm)
{
    TRACE_FRAME("MFS::GMFE");
    switch (iFormatType)
    {
    case FILE_FORMAT_FLV:
        return u".flv";
    case FILE_FORMAT_AVI:
        return u".avi";
    case FILE_FORMAT_MP4:
        return u".mp4";
    case FILE_FORMAT_WAV:
        return u".WAV";
    case FILE_FORMAT_RAW:
    {
        // Raw files carry no container, so the extension itself names the codec: a dot followed by
        // the algorithm's table name.
        const char16_t* wszName = GetCompressionAlgorithmName(iCompressionAlgorithm);
        if (!wszName || iCompressionAlgorithm == caUndefined)
            return WideString();
        WideString wsExtension(u".");
        wsExtension += wszName;
        return wsExtension;
    }
    default:
        return WideString();
    }
}

// The configured format is kept when it can hold the streams; otherwise a replacement is picked by
// which streams exist. A stream that is absent puts no condition on the format.
int32_t ChooseContainerFormat(int32_t iConfiguredFormat, bool bHasAudio, int32_t iAudioCodec, int32_t iSampleRate,
                              bool bHasVideo, int32_t iVideoCodec)
{
    TRACE_FRAME("MFS::CCF");
    bool bFits = false;
    switch (iConfiguredFormat)
    {
    case FILE_FORMAT_FLV:
    {
        // FLV takes PCM only at these four rates; AAC is accepted at any rate.
        bool bPCMRate = iSampleRate == 5512 || iSampleRate == 11025 || iSampleRate == 22050 || iSampleRate == 44100;
        bFits = (!bHasVideo || iVideoCodec == caH264) &&
                (!bHasAudio || iAudioCodec == caAAC || (iAudioCodec == caPCM && bPCMRate));
        break;
    }
    case FILE_FORMAT_MP4:
        bFits = (!bHasVideo || iVideoCodec == caH264 || iVideoCodec == caHEVC) && (!bHasAudio || iAudioCodec == caAAC);
        break;
    case FILE_FORMAT_WAV:
        // The one format here that requires a stream: audio must be present, must be PCM, and must
        // be without video.
        bFits = bHasAudio && !bHasVideo && iAudioCodec == caPCM;
        break;
    case FILE_FORMAT_AVI:
    case FILE_FORMAT_RAW:
        bFits = true;
        break;
    default:
        break;
    }
    if (bFits)
        return iConfiguredFormat;
    // Both streams need a real container, so HEVC with AAC configured as FLV becomes AVI. PCM
    // audio alone at 8000 Hz configured as FLV becomes WAV, and HEVC video alone becomes raw. An
    // unknown configured format takes the same route.
    if (bHasAudio && bHasVideo)
        return FILE_FORMAT_AVI;
    if (bHasAudio && iAudioCodec == caPCM)
        return FILE_FORMAT_WAV;
    return FILE_FORMAT_RAW;
}

bool SMediaFileDescription::Write(CXMLDocument& document) const
{
    TRACE_FRAME("MFD::Wr");
    CXMLElement root = document.CreateRoot(DESCRIPTION_ROOT, XML_PRODUCT_NAMESPACE);
    if (!root.IsValid())
        return false;
    root.AddChild(u"kzt:MediaFileExtension", XML_PRODUCT_NAMESPACE).SetText(m_wsMediaFileExtension);
    root.AddChild(u"kzt:DeviceID", XML_PRODUCT_NAMESPACE).SetTextInt(m_iDeviceID);
    WideString wsTime;
    m_StartingTime.ToWideString(wsTime);
    root.AddChild(u"kzt:StartingTime", XML_PRODUCT_NAMESPACE).SetText(wsTime);
    // Always written, in both cases. GetMediaFileSummary looks only at the first letter of this
    // text, so a change of wording must keep that letter meaningful.
    root.SetAttribute(u"kzt:LocalDevice", XML_PRODUCT_NAMESPACE, m_bLocalDevice ? u"True" : u"False");
    // The element is left out when encryption is off; Read takes its absence as off.
    if (m_bEncryption)
        root.AddChild(u"kzt:Encryption", XML_PRODUCT_NAMESPACE)
            .SetAttribute(u"kzt:Enable", XML_PRODUCT_NAMESPACE, u"True");
    if (m_bHasAudio)
    {
        // Written from a copy, so the const description stays as it was.
        SAudioChannelParameters audio = m_Audio;
        audio.Write(root);
    }
    if (m_bHasVideo)
    {
        SVideoChannelParameters video = m_Video;
        video.Write(root);
    }
    // The type is derived from the stream flags, not from m_iMediaFileType: audio 1 plus video 2
    // gives 3, the mixed type. The two enum values must stay additive for this to hold.
    int32_t iType = (m_bHasAudio ? mftAudioFile : 0) + (m_bHasVideo ? mftVideoFile : 0);
    return SyncMediaFileType(root, iType, true);
}

bool SMediaFileDescription::Read(const CXMLDocument& document)
{
    TRACE_FRAME("MFD::Rd");
    CXMLElement root = document.GetRoot();
    WideString wsName;
    // Another XML document is refused by its root name before any field is touched.
    if (!root.IsValid() || !root.GetName(wsName) || wsName != DESCRIPTION_ROOT)
        return false;
    CXMLElement extension = root.GetChild(u"kzt:MediaFileExtension");
    CXMLElement device = root.GetChild(u"kzt:DeviceID");
    // Extension and device id are mandatory; start time, encryption, channels and type are
    // optional.
    if (!extension.IsValid() || !device.IsValid())
        return false;
    extension.GetText(m_wsMediaFileExtension);
    // The extension has been assigned by now, so after a false result the description may be
    // partly filled and should not be used.
    if (!device.GetTextInt(m_iDeviceID))
        return false;
    CXMLElement starting = root.GetChild(u"kzt:StartingTime");
    WideString wsTime;
    if (starting.IsValid() && starting.GetText(wsTime))
        ParseDateTimeText(wsTime, &m_StartingTime);
    bool bLocal = false;
    // Both the presence of the attribute and its value count, so a missing one means a device that
    // is not local.
    m_bLocalDevice = root.GetAttributeBool(u"kzt:LocalDevice", bLocal) && bLocal;
    CXMLElement encryption = root.GetChild(u"kzt:Encryption");
    bool bEnable = false;
    m_bEncryption = encryption.IsValid() && encryption.GetAttributeBool(u"kzt:Enable", bEnable) && bEnable;
    // Stream presence follows from whether the channel parameters could be read, not from the
    // stated media type.
    m_bHasAudio = m_Audio.Read(root);
    m_bHasVideo = m_Video.Read(root);
    m_iMediaFileType = mftUndefined;
    // The result is ignored on purpose of the reset above: a missing type does not fail the read
    // here, whereas GetMediaFileSummary rejects such a description.
    SyncMediaFileType(root, m_iMediaFileType, false);
    return true;
}

bool WriteMediaFileDescription(WideStringView wsvPath, const SMediaFileDescription& description)
{
    TRACE_FRAME("MR::WMFD");
    CXMLDocument document;
    std::string strText;
    if (!description.Write(document) || !document.SaveToUtf8Text(strText))
        return false;
    // A plain write: the set is new, and a sync here made every recorder
    // opening a set wait on the disk (the journal covers a crash).
    strText.insert(0, "\xEF\xBB\xBF");
    // The count includes the three bytes of the byte order mark inserted above. A short write
    // counts as a failure just like one that wrote nothing.
    if (CFileAccess::WriteWholeFile(wsvPath, strText.data(), static_cast<int64_t>(strText.size())) ==
        static_cast<int64_t>(strText.size()))
        return true;
    // No half-written description stays behind.
    if (FileExists(wsvPath))
        DeleteFileLogged(wsvPath);
    return false;
}

bool ReadMediaFileDescription(WideStringView wsvPath, SMediaFileDescription& description)
{
    TRACE_FRAME("MFS::RMFD");
    CXMLDocument document;
    // Parsing the file and accepting its content are separate steps: well-formed XML can still be
    // refused by Read.
    if (!document.LoadFromFile(wsvPath).IsValid())
        return false;
    return description.Read(document);
}

bool FillRecordingChannelParameters(const CCaptureDeviceStatus& status, const CCaptureDeviceConfiguration* pConfig,
                                    const CCaptureDeviceRules* pRules, bool bLocalDevice, int32_t iAudioChannel,
                                    int32_t iVideoChannel, SMediaFileDescription& description)
{
    TRACE_FRAME("MFS::FRCP");
    // A negative channel index means that the stream is not recorded; its parameters are then
    // neither requested nor changed.
    description.m_bHasAudio = iAudioChannel >= 0;
    description.m_bHasVideo = iVideoChannel >= 0;
    if (description.m_bHasAudio && !status.GetAudioChannelParameters(iAudioChannel, description.m_Audio))
        return false;
    if (description.m_bHasVideo)
    {
        // A local device records from its recording encoder unless the
        // channel has only one.
        int32_t iDestination = (bLocalDevice && !status.UsesSingleEncoder(iVideoChannel)) ? 1 : 0;
        if (!status.GetVideoChannelParameters(iVideoChannel, iDestination, description.m_Video))
            return false;
        // The deinterlace setting is taken from the channel's status entry and replaces what the
        // call above delivered. The index is already known not to be negative, so the cast is
        // sound and only the upper bound needs testing.
        if (static_cast<size_t>(iVideoChannel) < status.VideoChannels.size())
            description.m_Video.Deinterlace = status.VideoChannels[static_cast<size_t>(iVideoChannel)].Deinterlace;
        // The rotation is described only in the viewer-only mode and when both optional objects
        // were passed; otherwise the value from the channel parameters stands.
        if (pConfig && pRules && pConfig->VideoRotation == vrViewerOnly)
            description.m_Video.Rotation = pRules->GetVideoChannelRotation(iVideoChannel);
    }
    description.m_iMediaFileType = (description.m_bHasAudio ? mftAudioFile : 0) +
                                   (description.m_bHasVideo ? mftVideoFile : 0);
    return true;
}

bool WriteRecordingDescription(WideStringView wsvPath, WideStringView wsvMediaExtension, int32_t iDeviceID,
                               int32_t iAudioChannel, int32_t iVideoChannel, bool bLocalDevice,
                               const CMediaRecorderConfiguration& configuration, const CCaptureDeviceStatus& status,
                               const CCaptureDeviceConfiguration* pDeviceConfig, const CCaptureDeviceRules* pRules,
                               SAudioChannelParameters& audioOut, SVideoChannelParameters& videoOut)
{
    TRACE_FRAME("MR::WRD");
    SMediaFileDescription description;
    description.m_wsMediaFileExtension.assign(wsvMediaExtension);
    description.m_iDeviceID = iDeviceID;
    description.m_bLocalDevice = bLocalDevice;
    // The start is the local time of this call, so the description has to be written when the
    // recording begins.
    GetLocalDateTime(description.m_StartingTime);
    // The switch alone is not enough: without a key the set is described as unencrypted.
    description.m_bEncryption = configuration.m_bEncryptionEnable && !configuration.m_wsEncryptionKey.empty();
    if (!FillRecordingChannelParameters(status, pDeviceConfig, pRules, bLocalDevice, iAudioChannel, iVideoChannel,
                                        description))
        return false;
    // The parameters go out before the file is written, so they are set even if the write fails.
    // The output of a stream that is not recorded is left alone.
    if (description.m_bHasAudio)
        audioOut = description.m_Audio;
    if (description.m_bHasVideo)
        videoOut = description.m_Video;
    return WriteMediaFileDescription(wsvPath, description);
}

// 10:20:30, device 7 and channel index 1 give "10_20_30_0007_2", which ParseBaseFileName turns
// back into the same numbers. Four digits are the minimum width for the device; 12345 keeps all
// five.
WideString MakeNumericBaseName(const SDateTime& localTime, int32_t iDeviceID, int32_t iChannelIndex)
{
    TRACE_FRAME("MFS::MNBN");
    WideString wsName;
    AppendTimePrefix(wsName, localTime);
    char16_t wszBuffer[48];
    int32_t iLength = FormatWideText(wszBuffer, static_cast<int32_t>(std::size(wszBuffer)), u"%04d_%d", iDeviceID,
                                     iChannelIndex + 1);
    if (iLength > 0)
        wsName.append(wszBuffer, static_cast<size_t>(iLength));
    return wsName;
}

// Each missing name is replaced by its number on its own, so device and channel can mix text and
// digits. Of the 119 units allowed, the time prefix takes 9 and the separator 1, which leaves 109
// for both parts together.
WideString MakeNamedBaseName(const SDateTime& localTime, int32_t iDeviceID, int32_t iChannelIndex,
                             WideStringView wsvDeviceName, WideStringView wsvChannelName)
{
    TRACE_FRAME("MFS::MNmBN");
    WideString wsName;
    AppendTimePrefix(wsName, localTime);
    WideString wsNumber;
    if (wsvDeviceName.empty())
    {
        // Not padded here, unlike in the numeric form: device 7 gives "10_20_30_7_".
        IntToWideString(iDeviceID, wsNumber);
        wsName += wsNumber;
    }
    else
    {
        AppendSafeName(wsName, wsvDeviceName);
    }
    wsName.push_back(u'_');
    if (wsvChannelName.empty())
    {
        IntToWideString(iChannelIndex + 1, wsNumber);
        wsName += wsNumber;
    }
    else
    {
        AppendSafeName(wsName, wsvChannelName);
    }
    // Only ASCII is left after the replacement, so units are bytes; the
    // byte test still guards the name should that rule ever widen.
    if (wsName.size() >= MAX_NAMED_BASE_NAME_UNITS ||
        static_cast<size_t>(Utf8LengthOfUtf16(wsName.data(), static_cast<int32_t>(wsName.size()))) >
            MAX_BASE_NAME_BYTES)
        return MakeNumericBaseName(localTime, iDeviceID, iChannelIndex);
    return wsName;
}

// The prefix sets these names apart from ordinary recordings: ParseBaseFileName refuses
// "Section_10_20_30_0007_2" at its first letter.
WideString MakeSectionBaseName(const SDateTime& localTime, int32_t iDeviceID, int32_t iChannelIndex)
{
    TRACE_FRAME("MFS::MSBN");
    WideString wsName(u"Section_");
    wsName += MakeNumericBaseName(localTime, iDeviceID, iChannelIndex);
    return wsName;
}

bool JoinRecordingPath(WideStringView wsvRoot, WideStringView wsvRelative, WideString& wsPath)
{
    TRACE_FRAME("MFS::JRP");
    // An empty part or a relative path that fails the check leaves wsPath unchanged.
    if (wsvRoot.empty() || wsvRelative.empty() || !IsSafeRelativePath(wsvRelative))
        return false;
    // Joined in a local string first, so wsPath may be the very string that one of the views
    // points into.
    WideString wsJoined(wsvRoot);
    AppendPathSeparator(wsJoined);
    wsJoined += wsvRelative;
    wsPath = std::move(wsJoined);
    return true;
}
