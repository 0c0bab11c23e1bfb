/*
 * Checks the helpers that lay out a recording on disk: base names, file extensions, the container
 * that can hold a pair of codecs, the ".mfd" description and the joining of a relative path to the
 * recordings root. Fixed times and a fixed device status go in, so the expected names and numbers
 * can be written out by hand. The description tests write a file into a temporary folder and read
 * it back both as plain XML and through ReadMediaFileDescription.
 */
#include "storage/MediaFileSet.h"

#include "documents/XMLRecords.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "storage/FileFormatStreamWriter.h"
#include "storage/config/MediaRecorderConfiguration.h"
#include "storage/tests/WriterTestTools.h"

#include <gtest/gtest.h>

using namespace writer_test;

namespace
{
// The day is fixed because the base names below carry only the time of day; At(9, 5, 3) gives
// "09_05_03".
SDateTime At(int iHour, int iMinute, int iSecond)
{
    SDateTime time;
    time.m_iYear = 2024;
    time.m_iMonth = 3;
    time.m_iDay = 5;
    time.m_iHour = iHour;
    time.m_iMinute = iMinute;
    time.m_iSecond = iSecond;
    return time;
}

// The two encoders differ in size, frame rate and codec, so a test can tell from the width alone
// which one was picked: 640 for encoder 0, 1280 for encoder 1.
CCaptureDeviceStatus MakeStatus()
{
    CCaptureDeviceStatus status;
    SVideoChannelStatus video;
    video.Name = u"Front";
    video.UseSingleEncoder = false;
    video.Encoders[0].Width = 640;
    video.Encoders[0].Height = 480;
    video.Encoders[0].FrameRate = 25;
    video.Encoders[0].CompressionAlgorithm = caH264;
    video.Encoders[1].Width = 1280;
    video.Encoders[1].Height = 720;
    video.Encoders[1].FrameRate = 30;
    video.Encoders[1].CompressionAlgorithm = caHEVC;
    status.VideoChannels.push_back(video);
    SAudioChannelStatus audio;
    audio.Name = u"Mic";
    audio.SampleRate = 16000;
    audio.NumberOfChannels = 1;
    audio.ChannelSampleSize = 2;
    audio.CompressionAlgorithm = caAAC;
    status.AudioChannels.push_back(audio);
    return status;
}

// The element names under the root, in order.
std::vector<std::string> ChildNames(const CXMLDocument& document)
{
    std::vector<std::string> names;
    for (CXMLElement child = document.GetRoot().GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        WideString wsName;
        child.GetName(wsName);
        names.push_back(ToUtf8(wsName));
    }
    return names;
}
} // namespace

TEST(MediaFileSet, BaseNames)
{
    // The device number is padded to four digits but not cut when it is longer, and the zero-based
    // channel index is written from one: 42 and 0 give "0042_1".
    EXPECT_EQ(MakeNumericBaseName(At(9, 5, 3), 42, 0), u"09_05_03_0042_1");
    EXPECT_EQ(MakeNumericBaseName(At(9, 5, 3), 123456, 0), u"09_05_03_123456_1");
    EXPECT_EQ(MakeSectionBaseName(At(23, 59, 1), 7, 2), u"Section_23_59_01_0007_3");
    struct SCase
    {
        const char16_t* wszDevice;
        const char16_t* wszChannel;
        const char16_t* wszExpected;
    };
    // Characters that are not kept become one underscore each: the space and slash in "Car 7/A",
    // the single UTF-16 unit of the accented letter, and the two dots and slash of "../x", which
    // after the separator make four in a row. With both names empty the device and channel numbers
    // take their place, and there 42 is not padded.
    const SCase cases[] = {
        {u"Car 7/A", u"Front", u"09_05_03_Car_7_A_Front"},
        {u"", u"", u"09_05_03_42_1"},
        {u"Cam\u00e9ra", u"../x", u"09_05_03_Cam_ra____x"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(MakeNamedBaseName(At(9, 5, 3), 42, 0, c.wszDevice, c.wszChannel), c.wszExpected);
    // 120 characters or more falls back to the numeric name; 119 stay.
    WideString wsLong(120 - 9 - 2, u'a');
    EXPECT_EQ(MakeNamedBaseName(At(9, 5, 3), 42, 0, wsLong, u"b"), u"09_05_03_0042_1");
    wsLong.pop_back();
    EXPECT_EQ(MakeNamedBaseName(At(9, 5, 3), 42, 0, wsLong, u"b").size(), 119u);
}

TEST(MediaFileSet, ExtensionsByFormatAndCodec)
{
    EXPECT_EQ(GetMediaFileExtension(FILE_FORMAT_FLV, caH264), u".flv");
    EXPECT_EQ(GetMediaFileExtension(FILE_FORMAT_AVI, caH264), u".avi");
    EXPECT_EQ(GetMediaFileExtension(FILE_FORMAT_MP4, caHEVC), u".mp4");
    EXPECT_EQ(GetMediaFileExtension(FILE_FORMAT_WAV, caPCM), u".WAV");
    // A raw file has no container, so its extension comes from the codec; an undefined codec or an
    // unknown format leaves it empty.
    EXPECT_EQ(GetMediaFileExtension(FILE_FORMAT_RAW, caH264), u".H264");
    EXPECT_EQ(GetMediaFileExtension(FILE_FORMAT_RAW, caPCMU), u".PCMU");
    EXPECT_EQ(GetMediaFileExtension(FILE_FORMAT_RAW, caUndefined), u"");
    EXPECT_EQ(GetMediaFileExtension(9, caH264), u"");
}

TEST(MediaFileSet, ContainerFallbackTable)
{
    struct SCase
    {
        int32_t iConfigured;
        bool bAudio;
        int32_t iAudio;
        int32_t iRate;
        bool bVideo;
        int32_t iVideo;
        int32_t iExpected;
    };
    // A configured container is kept when it can carry the codecs. Otherwise two tracks go to AVI,
    // PCM alone to WAV and other single tracks to raw. For FLV the sample rate counts too: PCM at
    // 22050 stays, but at 8000 beside H.264 it moves to AVI. A configured raw format is left as it
    // is even with two tracks.
    const SCase cases[] = {
        {FILE_FORMAT_FLV, true, caAAC, 48000, true, caH264, FILE_FORMAT_FLV},
        {FILE_FORMAT_FLV, true, caPCM, 22050, true, caH264, FILE_FORMAT_FLV},
        {FILE_FORMAT_FLV, true, caPCM, 8000, true, caH264, FILE_FORMAT_AVI},
        {FILE_FORMAT_FLV, false, 0, 0, true, caHEVC, FILE_FORMAT_RAW},
        {FILE_FORMAT_FLV, true, caPCMA, 8000, false, 0, FILE_FORMAT_RAW},
        {FILE_FORMAT_FLV, true, caPCM, 16000, false, 0, FILE_FORMAT_WAV},
        {FILE_FORMAT_MP4, true, caAAC, 44100, true, caHEVC, FILE_FORMAT_MP4},
        {FILE_FORMAT_MP4, true, caPCMU, 8000, true, caH264, FILE_FORMAT_AVI},
        {FILE_FORMAT_MP4, false, 0, 0, true, caJPEG, FILE_FORMAT_RAW},
        {FILE_FORMAT_WAV, true, caPCM, 8000, false, 0, FILE_FORMAT_WAV},
        {FILE_FORMAT_WAV, true, caAAC, 8000, false, 0, FILE_FORMAT_RAW},
        {FILE_FORMAT_WAV, true, caPCM, 8000, true, caH264, FILE_FORMAT_AVI},
        {FILE_FORMAT_AVI, true, caG726, 8000, true, caJPEG, FILE_FORMAT_AVI},
        {FILE_FORMAT_RAW, true, caAAC, 8000, true, caH264, FILE_FORMAT_RAW},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ChooseContainerFormat(c.iConfigured, c.bAudio, c.iAudio, c.iRate, c.bVideo, c.iVideo), c.iExpected)
            << c.iConfigured << " " << c.iAudio << " " << c.iRate << " " << c.iVideo;
}

TEST(MediaFileSet, MediaFileTypeTwoWay)
{
    // The position in this array is the numeric file type, so the order must match the values
    // SyncMediaFileType maps.
    const char16_t* texts[] = {u"Undefined",     u"Audio File", u"Video File",   u"Mixed File",
                               u"Files Folder",  u"Locations Log", u"JPEG Image File", u"Events Log",
                               u"Debug Log",     u"Transfers List", u"Modem Diagnostic Log"};
    for (int32_t i = 0; i < 11; ++i)
    {
        CXMLDocument document;
        CXMLElement root = document.CreateRoot(u"kzt:Test", XML_PRODUCT_NAMESPACE);
        int32_t iValue = i;
        // The last argument sets the direction: true writes the value into the element, false
        // reads it back.
        ASSERT_TRUE(SyncMediaFileType(root, iValue, true));
        WideString wsText;
        root.GetChild(u"kzt:MediaFileType").GetText(wsText);
        EXPECT_EQ(wsText, texts[i]);
        int32_t iRead = -1;
        ASSERT_TRUE(SyncMediaFileType(root, iRead, false));
        EXPECT_EQ(iRead, i);
        EXPECT_EQ(GetMediaFileTypeText(i), WideString(texts[i]));
    }
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Test", XML_PRODUCT_NAMESPACE);
    int32_t iValue = 11;
    EXPECT_FALSE(SyncMediaFileType(root, iValue, true));
    // The text is compared with its case: "audio file" is not "Audio File". The failed read must
    // leave the caller's value at 11.
    root.AddChild(u"kzt:MediaFileType", XML_PRODUCT_NAMESPACE).SetText(u"audio file");
    EXPECT_FALSE(SyncMediaFileType(root, iValue, false));
    EXPECT_EQ(iValue, 11);
}

TEST(MediaFileSet, DescriptionOfAMixedSetIsWellFormedAndReadsBack)
{
    CScopedTempDir folder;
    std::string sPath = folder.File("09_05_03_0042_1.mfd");
    CMediaRecorderConfiguration configuration;
    configuration.m_bEncryptionEnable = true;
    configuration.m_wsEncryptionKey = u"secret";
    CCaptureDeviceStatus status = MakeStatus();
    SAudioChannelParameters audio;
    SVideoChannelParameters video;
    // The two indices after the device number are audio, then video. The audio and video objects
    // come back filled with the parameters that were described.
    ASSERT_TRUE(WriteRecordingDescription(Wide(sPath), u".mp4", 42, 0, 0, true, configuration, status, nullptr,
                                          nullptr, audio, video));
    EXPECT_EQ(doctest_tools::RunShell("xmllint --noout " + doctest_tools::ShellQuote(sPath) + " 2>&1"), 0);
    std::string sText = doctest_tools::ReadFileBytes(sPath);
    // The description says that the recording is encrypted, but the key itself must not be in the
    // file.
    EXPECT_EQ(sText.find("secret"), std::string::npos);
    // The recording encoder of a local device with two encoders.
    EXPECT_EQ(video.Width, 1280);
    EXPECT_EQ(video.CompressionAlgorithm, caHEVC);
    EXPECT_EQ(audio.SampleRate, 16000);

    CXMLDocument document;
    ASSERT_TRUE(document.LoadFromFile(Wide(sPath)).IsValid());
    // The order is part of the check. The Encryption element is expected because both the switch
    // and a key are set.
    std::vector<std::string> expected = {"kzt:MediaFileExtension", "kzt:DeviceID",     "kzt:StartingTime",
                                         "kzt:Encryption",         "kzt:AudioChannel", "kzt:VideoChannel",
                                         "kzt:MediaFileType"};
    EXPECT_EQ(ChildNames(document), expected);
    SMediaFileDescription read;
    ASSERT_TRUE(ReadMediaFileDescription(Wide(sPath), read));
    EXPECT_EQ(read.m_wsMediaFileExtension, u".mp4");
    EXPECT_EQ(read.m_iDeviceID, 42);
    EXPECT_TRUE(read.m_bLocalDevice);
    EXPECT_TRUE(read.m_bEncryption);
    EXPECT_TRUE(read.m_StartingTime.IsValid());
    EXPECT_EQ(read.m_iMediaFileType, mftMixedFile);
    EXPECT_EQ(read.m_Video.Height, 720);
    EXPECT_EQ(read.m_Audio.CompressionAlgorithm, caAAC);
}

TEST(MediaFileSet, DescriptionOfAnAudioSetAndItsFailures)
{
    CScopedTempDir folder;
    std::string sPath = folder.File("a.mfd");
    CMediaRecorderConfiguration configuration;
    configuration.m_bEncryptionEnable = true; // but no key
    CCaptureDeviceStatus status = MakeStatus();
    SAudioChannelParameters audio;
    SVideoChannelParameters video;
    ASSERT_TRUE(WriteRecordingDescription(Wide(sPath), u".WAV", 42, 0, -1, false, configuration, status, nullptr,
                                          nullptr, audio, video));
    CXMLDocument document;
    ASSERT_TRUE(document.LoadFromFile(Wide(sPath)).IsValid());
    // With the switch on but no key the Encryption element is missing, and a video index of -1
    // leaves out the VideoChannel element.
    std::vector<std::string> expected = {"kzt:MediaFileExtension", "kzt:DeviceID", "kzt:StartingTime",
                                         "kzt:AudioChannel", "kzt:MediaFileType"};
    EXPECT_EQ(ChildNames(document), expected);
    SMediaFileDescription read;
    ASSERT_TRUE(ReadMediaFileDescription(Wide(sPath), read));
    EXPECT_EQ(read.m_iMediaFileType, mftAudioFile);
    EXPECT_FALSE(read.m_bLocalDevice);

    // A channel the status does not have: no description.
    std::string sMissing = folder.File("missing.mfd");
    // The status has a single audio channel, so index 3 is refused, and no file may be left
    // behind.
    EXPECT_FALSE(WriteRecordingDescription(Wide(sMissing), u".avi", 42, 3, 0, false, configuration, status, nullptr,
                                           nullptr, audio, video));
    EXPECT_FALSE(std::filesystem::exists(sMissing));
    // A folder that is not there: the save fails.
    EXPECT_FALSE(WriteRecordingDescription(Wide(folder.File("no/such/a.mfd")), u".WAV", 42, 0, -1, false,
                                           configuration, status, nullptr, nullptr, audio, video));
}

TEST(MediaFileSet, ViewerOnlyRotationComesFromTheRules)
{
    CCaptureDeviceStatus status = MakeStatus();
    CCaptureDeviceConfiguration config;
    config.VideoRotation = vrViewerOnly;
    CCaptureDeviceRules rules;
    // Taken from the same rules object beforehand, so the check does not depend on what the
    // default rotation is.
    int32_t iRotation = rules.GetVideoChannelRotation(0);
    SMediaFileDescription description;
    ASSERT_TRUE(FillRecordingChannelParameters(status, &config, &rules, false, -1, 0, description));
    EXPECT_EQ(description.m_Video.Rotation, iRotation);
    // Not local: the live encoder.
    EXPECT_EQ(description.m_Video.Width, 640);
    EXPECT_EQ(description.m_iMediaFileType, mftVideoFile);
}

TEST(MediaFileSet, JoinedPathsStayUnderTheRoot)
{
    WideString wsPath;
    EXPECT_TRUE(JoinRecordingPath(u"/data/rec", u"2024/03 March/05/09_05_03_0042_1", wsPath));
    EXPECT_EQ(wsPath, u"/data/rec/2024/03 March/05/09_05_03_0042_1");
    // Refused are a parent step at the start or in the middle, an absolute path, an empty path and
    // an empty segment. On refusal the output keeps its old value, so a caller must look at the
    // result and not at the path.
    for (const char16_t* wszBad : {u"../etc/passwd", u"/abs", u"2024/../../x", u"", u"a//b"})
    {
        WideString wsOut = u"unchanged";
        EXPECT_FALSE(JoinRecordingPath(u"/data/rec", wszBad, wsOut));
        EXPECT_EQ(wsOut, u"unchanged");
    }
    EXPECT_FALSE(JoinRecordingPath(u"", u"a", wsPath));
}
