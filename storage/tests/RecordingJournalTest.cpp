/*
 * Checks a journal on disk that lists recording sets from the time they are opened until they are
 * removed, so that a new process can find those left open or whose close failed. The tests change
 * the list through a CRecordingJournal and then look at the result from outside: through a second
 * journal on the same path, through the static ReadFile, or in the raw text. SetPath comes before
 * any other call on a journal, since it loads what the file already holds. A set is identified by
 * its base path, and each test has a temporary folder of its own.
 */
#include "storage/RecordingJournal.h"

#include "records/CompressionAlgorithms.h"
#include "storage/tests/WriterTestTools.h"

#include <gtest/gtest.h>

#include <thread>

using namespace writer_test;

namespace
{
// Fills both channels with distinct values, so that a field lost or swapped on the way through the
// file shows up in a comparison. The base path is the key; two entries with the same sBase are the
// same set.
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
        // The scope ends the first journal before the second one loads, so what the second knows
        // can only come from the file.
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

    // Order matters here: the file may go only with the last set, so both are removed before its
    // absence is checked. The ".new" file beside it must not stay behind either.
    ASSERT_TRUE(reloaded.RemoveSet(Wide(sA)));
    ASSERT_TRUE(reloaded.RemoveSet(Wide(sB)));
    EXPECT_FALSE(std::filesystem::exists(ToUtf8(wsPath)));
    EXPECT_FALSE(std::filesystem::exists(ToUtf8(wsPath) + ".new"));
}

TEST(RecordingJournal, UnsafeBrokenAndCutLinesAreNotTaken)
{
    CScopedTempDir folder;
    std::string sPath = folder.File("OpenRecordings.journal");
    const std::string sBase = folder.File("ok");
    const std::string sNS = " xmlns:kzt=\"urn:velvane:kzt\"";
    // Six Set lines, of which one survives. The first three are refused for a relative path, a
    // ".." in the path and an extension that holds a path; "ok2" is taken and then removed, and
    // "ok3" breaks off inside an attribute. The plain text line must not stop the reading, because
    // "ok" comes after it.
    ASSERT_TRUE(doctest_tools::WriteFileBytes(
        sPath, "\n<kzt:Set" + sNS + " kzt:BasePath=\"relative/path\" kzt:MediaExtension=\".mp4\"/>"
               "\n<kzt:Set" + sNS + " kzt:BasePath=\"/data/../etc/x\" kzt:MediaExtension=\".mp4\"/>"
               "\n<kzt:Set" + sNS + " kzt:BasePath=\"/data/x\" kzt:MediaExtension=\"/../y\"/>"
               "\nnot xml at all <"
               "\n<kzt:Set" + sNS + " kzt:BasePath=\"" + sBase + "\" kzt:MediaExtension=\".flv\" kzt:FormatType=\"2\">"
               "<kzt:VideoCodecHeader>zz01</kzt:VideoCodecHeader></kzt:Set>"
               "\n<kzt:Set" + sNS + " kzt:BasePath=\"" + sBase + "2\" kzt:MediaExtension=\".flv\"/>"
               "\n<kzt:Remove" + sNS + " kzt:BasePath=\"" + sBase + "2\"/>"
               "\n<kzt:CloseFailed" + sNS + " kzt:BasePath=\"" + sBase + "\"/>"
               "\n<kzt:Set" + sNS + " kzt:BasePath=\"" + sBase + "3\" kzt:MediaExtens"));
    std::vector<SRecordingJournalEntry> entries;
    ASSERT_TRUE(CRecordingJournal::ReadFile(Wide(sPath), entries, 100));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].m_wsBasePath, Wide(sBase));
    EXPECT_EQ(entries[0].m_iFormatType, 2);
    EXPECT_TRUE(entries[0].m_bCloseFailed);
    // "zz01" is not hex, which costs the entry its codec header but not its place in the list.
    EXPECT_TRUE(entries[0].m_VideoCodecHeader.empty());

    // Loading writes the file anew: the cut line is gone, the next change
    // starts a line of its own.
    CRecordingJournal journal;
    ASSERT_TRUE(journal.SetPath(Wide(sPath)));
    ASSERT_TRUE(journal.AddSet(Entry(sBase + "4")));
    entries.clear();
    ASSERT_TRUE(CRecordingJournal::ReadFile(Wide(sPath), entries, 100));
    // The two are "ok" from the old text and the added "ok4".
    EXPECT_EQ(entries.size(), 2u);

    entries.clear();
    // A missing file is a failure for ReadFile, while SetPath accepts one, as the first test
    // shows.
    EXPECT_FALSE(CRecordingJournal::ReadFile(Wide(folder.File("none")), entries, 100));
}

TEST(RecordingJournal, ChangesAppendAndTheFileStaysSmall)
{
    CScopedTempDir folder;
    WideString wsPath = MakeRecordingJournalPath(Wide(folder.Path().string()));
    CRecordingJournal journal;
    ASSERT_TRUE(journal.SetPath(wsPath));
    // This set keeps the journal from running empty in the loop. Without it each RemoveSet would
    // take the last entry and the file with it, and growth would go untested.
    ASSERT_TRUE(journal.AddSet(Entry(folder.File("kept"))));
    // A thousand sets open and close while one stays open.
    for (int i = 0; i < 1000; ++i)
    {
        std::string sBase = folder.File("set" + std::to_string(i));
        ASSERT_TRUE(journal.AddSet(Entry(sBase)));
        ASSERT_TRUE(journal.RemoveSet(Wide(sBase)));
    }
    std::string sText = doctest_tools::ReadFileBytes(ToUtf8(wsPath));
    // The loop makes 2,000 changes. With one line appended for each and no rewriting, the count
    // would be near 2,000, so staying below 80 needs the file to be compacted along the way.
    EXPECT_LT(std::count(sText.begin(), sText.end(), '\n'), 80);
    std::vector<SRecordingJournalEntry> entries;
    ASSERT_TRUE(CRecordingJournal::ReadFile(wsPath, entries, 0));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].m_wsBasePath, Wide(folder.File("kept")));
}

TEST(RecordingJournal, EachFailedCloseGoesToOneClaimant)
{
    CScopedTempDir folder;
    CRecordingJournal journal;
    ASSERT_TRUE(journal.SetPath(MakeRecordingJournalPath(Wide(folder.Path().string()))));
    constexpr int SETS = 40;
    for (int i = 0; i < SETS; ++i)
    {
        std::string sBase = folder.File("set" + std::to_string(i));
        ASSERT_TRUE(journal.AddSet(Entry(sBase)));
        ASSERT_TRUE(journal.MarkCloseFailed(Wide(sBase)));
    }
    // One vector per thread, picked by the t captured by value, so the journal is the only object
    // the threads share and change. The vectors are read only after the joins.
    std::vector<SRecordingJournalEntry> claims[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
            {
                std::vector<SRecordingJournalEntry> got = journal.ClaimFailedCloses();
                claims[t].insert(claims[t].end(), got.begin(), got.end());
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    size_t uiTotal = 0;
    for (const auto& claim : claims)
        uiTotal += claim.size();
    // An entry handed to two threads would push the sum above 40, and one never handed out would
    // leave it below.
    EXPECT_EQ(uiTotal, static_cast<size_t>(SETS));
    // A claim given back is claimed again; a removed entry is gone.
    const auto* pSome = std::find_if(std::begin(claims), std::end(claims), [](const auto& c) { return !c.empty(); });
    ASSERT_NE(pSome, std::end(claims));
    journal.ReleaseClaim((*pSome)[0].m_wsBasePath);
    EXPECT_EQ(journal.ClaimFailedCloses().size(), 1u);
    EXPECT_TRUE(journal.ClaimFailedCloses().empty());
    // Claiming only reserves an entry: all 40 are still listed as failed closes.
    EXPECT_EQ(journal.GetFailedCloses().size(), static_cast<size_t>(SETS));
}
