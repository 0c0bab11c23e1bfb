/*
 * Checks two writers through the files they leave on disk: the raw one, which puts payloads back
 * to back, and the WAV one, which sets a 44-byte header before them. A writer is created, given
 * its channels and prepared, for WAV with the audio parameters set in between; then each packet's
 * type, time and flags are set just before its bytes are written. Close ends the media file and
 * the index, which the tests read back and compare. Releasing the writer comes last.
 */
#include "storage/RawFileFormatWriter.h"
#include "storage/WAVFileFormatWriter.h"

#include "storage/tests/WriterTestTools.h"

#include <gtest/gtest.h>

using namespace writer_test;

namespace
{
// Python's own WAV reader on the file: "channels width rate frames" or the
// error it raised.
std::string ReadWithPythonWave(const std::string& sPath)
{
    std::string sOutput;
    doctest_tools::RunShell("python3 -c 'import sys, wave\nw = wave.open(sys.argv[1])\n"
                            "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())' " +
                                doctest_tools::ShellQuote(sPath) + " 2>&1",
                            &sOutput);
    while (!sOutput.empty() && sOutput.back() == '\n')
        sOutput.pop_back();
    return sOutput;
}

CWAVFileFormatWriter* OpenWAV(const std::string& sBase, int32_t iRate, int32_t iChannels, int32_t iBytes)
{
    CWAVFileFormatWriter* pWriter = MakeWriter<CWAVFileFormatWriter>();
    EXPECT_TRUE(pWriter->Create(Wide(sBase), u".WAV", u".mif"));
    pWriter->SetChannels(42, 0, -1);
    // The parameters must be in place before Prepare and WriteFileHeader, because the header is
    // made from them. The sample size is in bytes: 2 gives the 16 bits the header test expects.
    // The caller releases the writer.
    pWriter->m_AudioParameters.CompressionAlgorithm = caPCM;
    pWriter->m_AudioParameters.SampleRate = iRate;
    pWriter->m_AudioParameters.NumberOfChannels = iChannels;
    pWriter->m_AudioParameters.ChannelSampleSize = iBytes;
    pWriter->Prepare();
    EXPECT_TRUE(pWriter->WriteFileHeader());
    return pWriter;
}
} // namespace

TEST(RawFileFormatWriter, PayloadsBackToBackWithOneRecordEach)
{
    CScopedTempDir folder;
    std::string sBase = folder.File("raw");
    CRawFileFormatWriter* pWriter = MakeWriter<CRawFileFormatWriter>();
    // The second round uses the same writer and file names, which shows that positions and start
    // time begin anew after Close.
    for (int iFile = 0; iFile < 2; ++iFile)
    {
        SCOPED_TRACE(iFile);
        ASSERT_TRUE(pWriter->Create(Wide(sBase), u".AAC", u".mif"));
        pWriter->SetChannels(42, 0, -1);
        pWriter->Prepare();
        ASSERT_TRUE(pWriter->WriteFileHeader());
        const int sizes[] = {100, 250, 80};
        const int64_t times[] = {5000000, 5064000, 5128000};
        // The index holds these in another form, see recordFlags below: packet flag 0x08 becomes 1
        // and 0x10 becomes 2.
        const uint32_t flags[] = {0x08, 0x10, 0};
        Bytes all;
        for (int i = 0; i < 3; ++i)
        {
            Bytes payload(static_cast<size_t>(sizes[i]), static_cast<uint8_t>(i + 1));
            all.insert(all.end(), payload.begin(), payload.end());
            pWriter->SetCurrentPacket(MEDIA_CHANNEL_AUDIO, times[i], flags[i]);
            ASSERT_EQ(pWriter->Write(payload.data(), sizes[i]), sizes[i]);
        }
        pWriter->Close();
        EXPECT_EQ(ReadBytes(sBase + ".AAC"), all);
        std::vector<SMediaIndexRecord> records = ReadIndex(sBase + ".mif");
        ASSERT_EQ(records.size(), 4u);
        // Each position is the sum of the sizes before it: 100, then 100 + 250 = 350. The end
        // record has 350 + 80 = 430, the length of the file.
        const uint64_t positions[] = {0, 100, 350, 430};
        const uint32_t recordFlags[] = {1, 2, 0, 0};
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_EQ(records[i].m_ullPosition, positions[i]);
            EXPECT_EQ(records[i].m_uiFlags, recordFlags[i]);
        }
        // Times count from the file's first packet, also in the next file.
        EXPECT_EQ(records[0].m_ullTime, 0u);
        EXPECT_EQ(records[2].m_ullTime, 128000u);
        EXPECT_EQ(records[1].m_uiSize, 250u);
        EXPECT_EQ(records[3].m_iKind, SMediaIndexRecord::KIND_END_OF_STREAM);
        EXPECT_EQ(records[3].m_uiSize, 0u);
    }
    pWriter->Release();
}

TEST(WAVFileFormatWriter, HeaderHoldsTheSizesAndPythonReadsIt)
{
    CScopedTempDir folder;
    std::string sBase = folder.File("voice");
    CWAVFileFormatWriter* pWriter = OpenWAV(sBase, 16000, 1, 2);
    // A crash right now leaves a valid, empty WAV.
    EXPECT_EQ(ReadWithPythonWave(sBase + ".WAV"), "1 2 16000 0");
    for (int i = 0; i < 100; ++i)
    {
        // 320 bytes are 160 samples of 2 bytes, or 10 ms at 16000 per second, which matches the
        // step of 10000 microseconds. A hundred packets make one second.
        Bytes samples(320, static_cast<uint8_t>(i));
        pWriter->SetCurrentPacket(MEDIA_CHANNEL_AUDIO, i * 10000LL, 0);
        pWriter->Write(samples.data(), 320);
    }
    pWriter->Close();
    Bytes file = ReadBytes(sBase + ".WAV");
    ASSERT_EQ(file.size(), 32044u);
    // The size at offset 4 leaves out the first 8 bytes of the file: 44 + 100 * 320 = 32044, less
    // 8 is 32036.
    EXPECT_EQ(ReadUInt32LE(file.data() + 4), 32036u);
    // Bytes per second, 16000 * 1 * 2, followed by the bytes per frame and the bits per sample.
    EXPECT_EQ(ReadUInt32LE(file.data() + 28), 32000u);
    EXPECT_EQ(ReadUInt16LE(file.data() + 32), 2u);
    EXPECT_EQ(ReadUInt16LE(file.data() + 34), 16u);
    EXPECT_EQ(ReadUInt32LE(file.data() + 40), 32000u);
    EXPECT_EQ(ReadWithPythonWave(sBase + ".WAV"), "1 2 16000 16000");
    std::vector<SMediaIndexRecord> records = ReadIndex(sBase + ".mif");
    ASSERT_EQ(records.size(), 101u);
    EXPECT_EQ(records[0].m_ullPosition, 44u);
    // The end record sits where the header patch left the file.
    EXPECT_EQ(records[100].m_ullPosition, 44u);
    EXPECT_EQ(records[100].m_iKind, SMediaIndexRecord::KIND_END_OF_STREAM);
    pWriter->Release();
}

TEST(WAVFileFormatWriter, EmptyFileHasDataSizeZero)
{
    CScopedTempDir folder;
    std::string sBase = folder.File("empty");
    CWAVFileFormatWriter* pWriter = OpenWAV(sBase, 8000, 2, 2);
    pWriter->Close();
    Bytes file = ReadBytes(sBase + ".WAV");
    ASSERT_EQ(file.size(), 44u);
    // With the header alone the size is 44 - 8 = 36.
    EXPECT_EQ(ReadUInt32LE(file.data() + 4), 36u);
    EXPECT_EQ(ReadUInt32LE(file.data() + 40), 0u);
    EXPECT_EQ(ReadWithPythonWave(sBase + ".WAV"), "2 2 8000 0");
    EXPECT_EQ(pWriter->GetMaxMediaFileSize(), 2147483648ull);
    pWriter->Release();
}

TEST(RawFileFormatWriter, EndOfStreamPacketsStayOutOfTheIndex)
{
    CScopedTempDir folder;
    std::string sBase = folder.File("eos");
    CRawFileFormatWriter* pWriter = MakeWriter<CRawFileFormatWriter>();
    ASSERT_TRUE(pWriter->Create(Wide(sBase), u".H264", u".mif"));
    pWriter->SetChannels(42, -1, 0);
    pWriter->Prepare();
    Bytes payload(10, 7);
    // The bytes of the end of stream packet in the middle reach neither file: the media file has
    // 20 bytes, and the second video record stands at 10. The third record is the end record that
    // closes the index.
    for (int32_t iType : {MEDIA_CHANNEL_VIDEO, MEDIA_CHANNEL_END_OF_STREAM, MEDIA_CHANNEL_VIDEO})
    {
        pWriter->SetCurrentPacket(iType, 0, 0);
        pWriter->Write(payload.data(), 10);
    }
    pWriter->Close();
    std::vector<SMediaIndexRecord> records = ReadIndex(sBase + ".mif");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].m_iKind, MEDIA_CHANNEL_VIDEO);
    EXPECT_EQ(records[1].m_ullPosition, 10u);
    EXPECT_EQ(ReadBytes(sBase + ".H264").size(), 20u);
    pWriter->Release();
}
