#include "storage/RecordingJournal.h"

#include "records/CompressionAlgorithms.h"
#include "storage/tests/WriterTestTools.h"

#include <gtest/gtest.h>

using namespace writer_test;

namespace
{
SRecordingJournalEntry Entry(const std::string& sBase)
{
    SRecordingJournalEntry entry;
    entry.m_wsBasePath = Wide(sBase);
    entry.m_wsMediaExtension = u".mp4";
    entry.m_iFormatType = 4;
    entry.m_iDeviceID = 42;
    entry.m_iAudioChannelIndex = 0;
    entry.m_iVideoChannelIndex = 1;
    entry.m_Audio.CompressionAlgorithm = caAAC;
    entry.m_Audio.SampleRate = 44100;
    entry.m_Video.CompressionAlgorithm = caH264;
    entry.m_Video.Width = 640;
    entry.m_AudioCodecHeader = {0x12, 0x10};
    entry.m_VideoCodecHeader = {0x01, 0x64, 0x00, 0x1F, 0xFF};
    return entry;
}
} // namespace

TEST(RecordingJournal, EntriesSurviveARestartAndGoWhenClosed)
{
    CScopedTempDir folder;
    WideString wsPath = MakeRecordingJournalPath(Wide(folder.Path().string()));
    std::string sA = folder.File("a"), sB = folder.File("b");
    {
        CRecordingJournal journal;
        ASSERT_TRUE(journal.SetPath(wsPath));
        EXPECT_TRUE(journal.GetEntries().empty());
        ASSERT_TRUE(journal.AddSet(Entry(sA)));
        ASSERT_TRUE(journal.AddSet(Entry(sB)));
        SRecordingJournalEntry updated = Entry(sA);
        updated.m_VideoCodecHeader = {9, 9};
        ASSERT_TRUE(journal.AddSet(updated)); // replaces, keeps the order
        ASSERT_TRUE(journal.MarkCloseFailed(Wide(sB)));
        EXPECT_FALSE(journal.MarkCloseFailed(u"/nowhere"));
    }
    CRecordingJournal reloaded;
    ASSERT_TRUE(reloaded.SetPath(wsPath));
    std::vector<SRecordingJournalEntry> entries = reloaded.GetEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].m_wsBasePath, Wide(sA));
    EXPECT_EQ(entries[0].m_VideoCodecHeader, (Bytes{9, 9}));
    EXPECT_EQ(entries[0].m_AudioCodecHeader, (Bytes{0x12, 0x10}));
    EXPECT_EQ(entries[0].m_Audio.SampleRate, 44100);
    EXPECT_EQ(entries[0].m_Video.Width, 640);
    EXPECT_EQ(entries[0].m_iVideoChannelIndex, 1);
    EXPECT_FALSE(entries[0].m_bCloseFailed);
    EXPECT_TRUE(entries[1].m_bCloseFailed);
    ASSERT_EQ(reloaded.GetFailedCloses().size(), 1u);
    EXPECT_TRUE(reloaded.HasSet(Wide(sB)));

    ASSERT_TRUE(reloaded.RemoveSet(Wide(sA)));
    ASSERT_TRUE(reloaded.RemoveSet(Wide(sB)));
    EXPECT_FALSE(std::filesystem::exists(ToUtf8(wsPath)));
    EXPECT_FALSE(std::filesystem::exists(ToUtf8(wsPath) + ".new"));
}

TEST(RecordingJournal, UnsafeOrBrokenEntriesAreNotTaken)
{
    CScopedTempDir folder;
    std::string sPath = folder.File("OpenRecordings.xml");
    const std::string sBase = folder.File("ok");
    ASSERT_TRUE(doctest_tools::WriteFileBytes(
        sPath, "<?xml version=\"1.0\"?>\n<kzt:OpenRecordings xmlns:kzt=\"urn:velvane:kzt\">"
               "<kzt:Set kzt:BasePath=\"relative/path\" kzt:MediaExtension=\".mp4\"/>"
               "<kzt:Set kzt:BasePath=\"/data/../etc/x\" kzt:MediaExtension=\".mp4\"/>"
               "<kzt:Set kzt:BasePath=\"/data/x\" kzt:MediaExtension=\"/../y\"/>"
               "<kzt:Set kzt:BasePath=\"" + sBase + "\" kzt:MediaExtension=\".flv\" kzt:FormatType=\"2\">"
               "<kzt:VideoCodecHeader>zz01</kzt:VideoCodecHeader></kzt:Set>"
               "</kzt:OpenRecordings>"));
    std::vector<SRecordingJournalEntry> entries;
    ASSERT_TRUE(CRecordingJournal::ReadFile(Wide(sPath), entries, 100));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].m_wsBasePath, Wide(sBase));
    EXPECT_EQ(entries[0].m_iFormatType, 2);
    EXPECT_TRUE(entries[0].m_VideoCodecHeader.empty());

    entries.clear();
    ASSERT_TRUE(doctest_tools::WriteFileBytes(sPath, "<kzt:Other/>"));
    EXPECT_FALSE(CRecordingJournal::ReadFile(Wide(sPath), entries, 100));
    ASSERT_TRUE(doctest_tools::WriteFileBytes(sPath, "not xml at all <"));
    EXPECT_FALSE(CRecordingJournal::ReadFile(Wide(sPath), entries, 100));
    EXPECT_TRUE(entries.empty());
}
