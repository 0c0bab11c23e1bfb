/*
 * Checks that video and audio channel parameters write themselves as one element below a message
 * root and read themselves back from such a root. Writing is compared as exact text. Reading is an
 * overlay: Read looks for its own kind of element, returns false and changes nothing if there is
 * none, and otherwise replaces just the values it finds. Several tests therefore fill the target
 * with other values first, so that a value that was really read can be told from one that was
 * merely there.
 */
#include "records/ChannelParameters.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

using namespace records_test;

TEST(ChannelParameters, VideoExactText)
{
    SVideoChannelParameters video;
    video.Name = u"Front";
    video.CompressionAlgorithm = 7;
    video.Index = 1;
    video.Bitrate = 512000;
    video.Width = 1280;
    video.Height = 720;
    video.FrameRate = 30;
    video.Rotation = 90;
    video.Deinterlace = true;
    // The lambda receives the message root and Write adds the channel below it. The expected text
    // has Index and Rotation as attributes and the remaining values as child elements, with code 7
    // written as H264.
    EXPECT_EQ(WrittenText([&](CXMLElement root) { video.Write(root); }),
              "<kzt:VideoChannel kzt:Index=\"1\" kzt:Rotation=\"90\"><kzt:Name>Front</kzt:Name>"
              "<kzt:Bitrate>512000</kzt:Bitrate><kzt:CompressionAlgorithm>H264</kzt:CompressionAlgorithm>"
              "<kzt:ImageSize kzt:Height=\"720\" kzt:Width=\"1280\"/><kzt:FrameRate>30</kzt:FrameRate>"
              "<kzt:Deinterlace>True</kzt:Deinterlace></kzt:VideoChannel>");
    // Neither code has a name, so no CompressionAlgorithm is written and a new record stays at 0
    // after reading. The width is checked as well, to show that the missing element does not stop
    // the rest from being read.
    for (int32_t iCode : {11, -1})
    {
        video.CompressionAlgorithm = iCode;
        std::string sText = WrittenText([&](CXMLElement root) { video.Write(root); });
        EXPECT_EQ(sText.find("CompressionAlgorithm"), std::string::npos);
        CXMLDocument document;
        SVideoChannelParameters read;
        EXPECT_TRUE(read.Read(ParseMessage(document, sText)));
        EXPECT_EQ(read.CompressionAlgorithm, 0);
        EXPECT_EQ(read.Width, 1280);
    }
}

TEST(ChannelParameters, AudioExactTextAndTwoElements)
{
    SAudioChannelParameters first;
    first.Name = u"Mic";
    first.CompressionAlgorithm = 5;
    first.Index = 0;
    first.Bitrate = 32000;
    first.SampleRate = 16000;
    first.NumberOfChannels = 1;
    first.ChannelSampleSize = 16;
    // Left at its defaults to show what they look like in XML: index -1, an empty name, zeros, and
    // Undefined for code 0.
    SAudioChannelParameters second;
    std::string sText = WrittenText([&](CXMLElement root) {
        first.Write(root);
        second.Write(root);
    });
    EXPECT_EQ(sText, "<kzt:AudioChannel kzt:Index=\"0\"><kzt:Name>Mic</kzt:Name><kzt:Bitrate>32000</kzt:Bitrate>"
                     "<kzt:CompressionAlgorithm>AAC</kzt:CompressionAlgorithm><kzt:SampleRate>16000</kzt:SampleRate>"
                     "<kzt:NumberOfChannels>1</kzt:NumberOfChannels><kzt:ChannelSampleSize>16</kzt:ChannelSampleSize>"
                     "</kzt:AudioChannel>"
                     "<kzt:AudioChannel kzt:Index=\"-1\"><kzt:Name/><kzt:Bitrate>0</kzt:Bitrate>"
                     "<kzt:CompressionAlgorithm>Undefined</kzt:CompressionAlgorithm><kzt:SampleRate>0</kzt:SampleRate>"
                     "<kzt:NumberOfChannels>0</kzt:NumberOfChannels><kzt:ChannelSampleSize>0</kzt:ChannelSampleSize>"
                     "</kzt:AudioChannel>");
    CXMLDocument document;
    SAudioChannelParameters read;
    // With two audio elements below the root, the first one is read. Index 0 and code 5 could not
    // come from the second.
    EXPECT_TRUE(read.Read(ParseMessage(document, sText)));
    EXPECT_EQ(read.Name, u"Mic");
    EXPECT_EQ(read.CompressionAlgorithm, 5);
    EXPECT_EQ(read.Index, 0);
    EXPECT_EQ(read.Bitrate, 32000);
    EXPECT_EQ(read.SampleRate, 16000);
    EXPECT_EQ(read.NumberOfChannels, 1);
    EXPECT_EQ(read.ChannelSampleSize, 16);
}

TEST(ChannelParameters, ReadingIsAnOverlay)
{
    CXMLDocument document;
    CXMLElement root = ParseMessage(document, "<kzt:AudioChannel/>");
    SVideoChannelParameters video;
    video.Index = 4;
    // The message holds an audio channel only, so the video record finds nothing, reports false
    // and keeps its index.
    EXPECT_FALSE(video.Read(root));
    EXPECT_EQ(video.Index, 4);
    SVideoChannelParameters fresh;
    // An invalid element is treated like a missing one: false, with the defaults left in place.
    EXPECT_FALSE(fresh.Read(CXMLElement()));
    EXPECT_EQ(fresh.Index, -1);

    CXMLDocument partial;
    // Three kinds of odd input: an index that is not a number, yes as a boolean, and a codec name
    // in the wrong case.
    CXMLElement partialRoot = ParseMessage(partial, "<kzt:VideoChannel kzt:Index=\"abc\"><kzt:Deinterlace>yes</kzt:Deinterlace>"
                                                    "<kzt:CompressionAlgorithm>h264</kzt:CompressionAlgorithm>"
                                                    "</kzt:VideoChannel>");
    SVideoChannelParameters overlay;
    overlay.Width = 320;
    overlay.Height = 240;
    overlay.CompressionAlgorithm = 8;
    overlay.Name = u"kept";
    EXPECT_TRUE(overlay.Read(partialRoot));
    // The text abc is read as 0. It does not leave the index at its default of -1.
    EXPECT_EQ(overlay.Index, 0);
    EXPECT_TRUE(overlay.Deinterlace);
    EXPECT_EQ(overlay.Width, 320);
    EXPECT_EQ(overlay.Height, 240);
    // An unknown codec name keeps the stored 8. In a device status the same text ends up as 0,
    // because the entries of its lists start from the defaults.
    EXPECT_EQ(overlay.CompressionAlgorithm, 8);
    EXPECT_EQ(overlay.Name, u"kept");
}

TEST(ChannelParameters, NewRecordsRoundTrip)
{
    SVideoChannelParameters video;
    SAudioChannelParameters audio;
    std::string sText = WrittenText([&](CXMLElement root) {
        video.Write(root);
        audio.Write(root);
    });
    EXPECT_NE(sText.find("<kzt:CompressionAlgorithm>Undefined</kzt:CompressionAlgorithm>"), std::string::npos);
    CXMLDocument document;
    CXMLElement root = ParseMessage(document, sText);
    SVideoChannelParameters readVideo;
    // These values differ from the defaults on purpose. Defaults are written out in full, so
    // reading them has to bring 7 back to -1, 3 back to 0 and the sample rate back to 0.
    readVideo.Index = 7;
    readVideo.CompressionAlgorithm = 3;
    SAudioChannelParameters readAudio;
    readAudio.SampleRate = 44100;
    // Both records read from the same root, and each picks out its own element.
    EXPECT_TRUE(readVideo.Read(root));
    EXPECT_TRUE(readAudio.Read(root));
    EXPECT_EQ(readVideo.Index, -1);
    EXPECT_EQ(readVideo.CompressionAlgorithm, 0);
    EXPECT_EQ(readVideo.Width, 0);
    EXPECT_FALSE(readVideo.Deinterlace);
    EXPECT_EQ(readAudio.SampleRate, 0);
    EXPECT_EQ(readAudio.Index, -1);
}
