/*
 * Leaves recordings unfinished, as a killed process or a full disk would, and checks what recovery
 * makes of them. Most tests write a set through a real stream writer tied to a journal, drop the
 * writer without closing it, damage the files where needed, and pass the journal entry or the
 * whole journal to the recovery functions. The journal gets its path before a writer uses it, and
 * a later journal object on the same path stands for the next start. Payloads can be computed
 * again from the packet number, so surviving files are compared byte by byte.
 */
#include "storage/MediaRecovery.h"

#include "foundation/Logging.h"
#include "storage/RawFileFormatWriter.h"
#include "storage/RecordingJournal.h"
#include "storage/WAVFileFormatWriter.h"
#include "storage/config/MediaRecorderConfiguration.h"
#include "storage/tests/WriterTestTools.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>
#include <filesystem>

using namespace writer_test;

namespace
{
// Payload sizes of the packets a test recording holds.
const int PACKET_SIZES[] = {100, 250, 80, 300, 45, 512, 77, 190};
// Eight packets with 1554 bytes in all; the sizes differ so that a wrong cut or a swapped unit
// shows in positions and content.
constexpr int PACKET_COUNT = static_cast<int>(std::size(PACKET_SIZES));

// Each packet starts at another value and counts up, wrapping at 256: packet 3 starts at 93, and
// its byte 200 is 293 - 256 = 37. The index must be below PACKET_COUNT, as it is not checked.
Bytes Payload(int i)
{
    Bytes payload(static_cast<size_t>(PACKET_SIZES[i]));
    for (size_t j = 0; j < payload.size(); ++j)
        payload[j] = static_cast<uint8_t>(i * 31 + j);
    return payload;
}

// A recording left as a crash leaves it: written, never closed, still in the
// journal. Returns its journal entry.
SRecordingJournalEntry CrashedRecording(CRecordingJournal& journal, const std::string& sBase, int iFormat,
                                        int iPackets, const std::string& sKey = "")
{
    CFileFormatStreamWriter* pWriter = CreateFileFormatStreamWriter(iFormat);
    // The journal has to be known before Create, so that the set is entered while it is being
    // recorded.
    pWriter->SetJournal(&journal);
    const char16_t* wszExtension = iFormat == FILE_FORMAT_WAV ? u".WAV" : u".PCMA";
    EXPECT_TRUE(pWriter->Create(Wide(sBase), wszExtension, u".mif"));
    pWriter->SetChannels(42, 0, -1);
    pWriter->SetEncryption(!sKey.empty(), Wide(sKey));
    pWriter->m_AudioParameters.CompressionAlgorithm = iFormat == FILE_FORMAT_WAV ? caPCM : caPCMA;
    // The audio parameters come before WriteFileHeader because the WAV header is built from them;
    // the Python check further down reads these values back.
    pWriter->m_AudioParameters.SampleRate = 8000;
    pWriter->m_AudioParameters.NumberOfChannels = 1;
    pWriter->m_AudioParameters.ChannelSampleSize = iFormat == FILE_FORMAT_WAV ? 2 : 1;
    pWriter->Prepare();
    EXPECT_TRUE(pWriter->WriteFileHeader());
    for (int i = 0; i < iPackets; ++i)
    {
        Bytes payload = Payload(i);
        // Packets are 20000 time units apart. The index counts from the first one, so the start
        // value of 1000000 does not show up in the records.
        pWriter->SetCurrentPacket(MEDIA_CHANNEL_AUDIO, 1000000 + i * 20000LL, 0);
        pWriter->Write(payload.data(), static_cast<int>(payload.size()));
    }
    // Gone without its close sequence, as a killed process.
    pWriter->Release();
    std::vector<SRecordingJournalEntry> entries = journal.GetEntries();
    EXPECT_FALSE(entries.empty());
    // The set just written is the last entry. If there is none, the expectation has already failed
    // and an empty entry avoids calling back() on an empty vector.
    return entries.empty() ? SRecordingJournalEntry() : entries.back();
}

// Resizing also works upwards: a size beyond the present end appends zero bytes, which the first
// test uses to fake a partial index record.
void CutFile(const std::string& sPath, uint64_t ullSize)
{
    std::filesystem::resize_file(sPath, ullSize);
}

// Keeps each record as text with its level. The reference counts are fixed at 1 because the object
// lives on the stack and must not be deleted by a Release.
class CXMLLinesLogger : public IXMLLogger
{
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_UNDEFINED; }
    void LogXML(int iLevel, const CXMLDocument* pRecord) override
    {
        // Turned into text at once, so the document need not outlive the call.
        std::string sText;
        pRecord->SaveToUtf8Text(sText);
        m_Records.emplace_back(iLevel, sText);
    }
    std::vector<std::pair<int, std::string>> m_Records;
};
} // namespace

TEST(MediaRecovery, RawSetIsCutToWholeUnitsAtEveryCut)
{
    // Where the crash left the media file and the index: offsets into the
    // media (-1: as written) and whole or cut index records.
    struct SCase
    {
        int64_t llMediaCut;
        int iIndexRecords;   // whole records left in the index
        int iIndexExtra;     // bytes of a further, partial record
        // The smaller of the whole units in the media and the whole records in the index. With 0
        // the set is expected to be deleted instead of repaired.
        int iExpectedUnits;
    };
    // In the third case the media ends at byte 390: units 1 and 2 end at 350 and unit 3 would need
    // 430, so two units stay. In the fifth the media is complete, but only 5 whole records
    // describe it.
    const SCase cases[] = {
        {-1, PACKET_COUNT, 0, PACKET_COUNT},   // all there, no end record
        {-1, PACKET_COUNT, 11, PACKET_COUNT},  // a partial record after them
        {100 + 250 + 40, PACKET_COUNT, 0, 2},  // media cut inside unit 3
        {100 + 250 + 80, PACKET_COUNT, 0, 3},  // media cut on a unit boundary
        {-1, 5, 24, 5},                        // index behind the media
        {0, PACKET_COUNT, 0, 0},               // nothing of the media
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.llMediaCut);
        SCOPED_TRACE(c.iIndexRecords);
        CScopedTempDir folder;
        CRecordingJournal journal;
        ASSERT_TRUE(journal.SetPath(MakeRecordingJournalPath(Wide(folder.Path().string()))));
        std::string sBase = folder.File("10_00_00_0042_1");
        // The description file belongs to the set without being written by the writer. It must
        // survive a recovery and go when the set is deleted.
        doctest_tools::WriteFileBytes(sBase + ".mfd", "<kzt:MediaFileDescription/>");
        SRecordingJournalEntry entry = CrashedRecording(journal, sBase, FILE_FORMAT_RAW, PACKET_COUNT);
        if (c.llMediaCut >= 0)
            CutFile(sBase + ".PCMA", static_cast<uint64_t>(c.llMediaCut));
        // The index is 4 bytes of header and 25 bytes per record. For 5 records and 24 extra bytes
        // that gives 153, one byte short of a sixth record.
        CutFile(sBase + ".mif", 4 + 25 * static_cast<uint64_t>(c.iIndexRecords) + c.iIndexExtra);

        CXMLLinesLogger logger;
        EMediaRecoveryResult eResult = RecoverMediaFileSet(entry, "", &logger);
        if (c.iExpectedUnits == 0)
        {
            EXPECT_EQ(eResult, mrrDeleted);
            EXPECT_FALSE(std::filesystem::exists(sBase + ".PCMA"));
            EXPECT_FALSE(std::filesystem::exists(sBase + ".mif"));
            EXPECT_FALSE(std::filesystem::exists(sBase + ".mfd"));
            continue;
        }
        ASSERT_EQ(eResult, mrrRecovered);
        Bytes expected;
        for (int i = 0; i < c.iExpectedUnits; ++i)
        {
            Bytes payload = Payload(i);
            expected.insert(expected.end(), payload.begin(), payload.end());
        }
        EXPECT_EQ(ReadBytes(sBase + ".PCMA"), expected);
        std::vector<SMediaIndexRecord> records = ReadIndex(sBase + ".mif");
        // One record per kept unit and the end record that recovery adds.
        ASSERT_EQ(records.size(), static_cast<size_t>(c.iExpectedUnits) + 1);
        EXPECT_EQ(records.back().m_iKind, SMediaIndexRecord::KIND_END_OF_STREAM);
        EXPECT_EQ(records.back().m_ullPosition, expected.size());
        // The end record carries the time of the last kept unit, counted from the first: 3 units
        // give 40000.
        EXPECT_EQ(records.back().m_ullTime, static_cast<uint64_t>(c.iExpectedUnits - 1) * 20000);
        EXPECT_EQ(records[1].m_ullPosition, 100u);
        // One warning per recovered set. The deleted case has left the loop body before this
        // point.
        ASSERT_EQ(logger.m_Records.size(), 1u);
        EXPECT_EQ(logger.m_Records[0].first, LOG_LEVEL_WARNING);
        EXPECT_NE(logger.m_Records[0].second.find("Recovered recording"), std::string::npos);
        EXPECT_NE(logger.m_Records[0].second.find("10_00_00_0042_1"), std::string::npos);
        EXPECT_NE(logger.m_Records[0].second.find("Name"), std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(sBase + ".mfd"));
    }
}

TEST(MediaRecovery, WAVHeaderGetsTheWholeUnitsAndPythonReadsIt)
{
    CScopedTempDir folder;
    CRecordingJournal journal;
    ASSERT_TRUE(journal.SetPath(MakeRecordingJournalPath(Wide(folder.Path().string()))));
    std::string sBase = folder.File("voice");
    SRecordingJournalEntry entry = CrashedRecording(journal, sBase, FILE_FORMAT_WAV, PACKET_COUNT);
    // The last unit lost half of its bytes.
    uint64_t ullWhole = 44;
    for (int i = 0; i < PACKET_COUNT - 1; ++i)
        ullWhole += static_cast<uint64_t>(PACKET_SIZES[i]);
    // The first seven units end at byte 1408, header included. Half of the last unit's 190 bytes
    // stay behind them as the part that recovery must drop.
    CutFile(sBase + ".WAV", ullWhole + PACKET_SIZES[PACKET_COUNT - 1] / 2);
    ASSERT_EQ(RecoverMediaFileSet(entry, "", nullptr), mrrRecovered);
    Bytes file = ReadBytes(sBase + ".WAV");
    ASSERT_EQ(file.size(), ullWhole);
    // The data size of a WAV header stands at offset 40. It has to match the 1364 bytes that are
    // left after the cut.
    EXPECT_EQ(ReadUInt32LE(file.data() + 40), ullWhole - 44);
    std::string sOutput;
    // Python's wave module serves as an independent reader. Its error output is joined to the
    // normal one, so a failure shows in the comparison below.
    doctest_tools::RunShell("python3 -c 'import sys, wave\nw = wave.open(sys.argv[1])\n"
                            "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())' " +
                                doctest_tools::ShellQuote(sBase + ".WAV") + " 2>&1",
                            &sOutput);
    // One channel with two bytes per sample makes 1364 / 2 = 682 frames.
    EXPECT_EQ(sOutput, "1 2 8000 " + std::to_string((ullWhole - 44) / 2) + "\n");
    std::vector<SMediaIndexRecord> records = ReadIndex(sBase + ".mif");
    // Seven units and the end record, which happens to equal PACKET_COUNT.
    ASSERT_EQ(records.size(), static_cast<size_t>(PACKET_COUNT));
    // As after a normal close: the end record just past the header.
    EXPECT_EQ(records.back().m_ullPosition, 44u);
}

TEST(MediaRecovery, ScrambledSetNeedsItsKey)
{
    CScopedTempDir folder;
    CRecordingJournal journal;
    ASSERT_TRUE(journal.SetPath(MakeRecordingJournalPath(Wide(folder.Path().string()))));
    std::string sBase = folder.File("scrambled");
    SRecordingJournalEntry entry = CrashedRecording(journal, sBase, FILE_FORMAT_WAV, 3, "k3y");
    // The entry itself tells that the set is scrambled, so recovery can refuse without a key
    // before it changes anything.
    EXPECT_TRUE(entry.m_bScrambled);
    Bytes before = ReadBytes(sBase + ".WAV");
    EXPECT_EQ(RecoverMediaFileSet(entry, "", nullptr), mrrFailed);
    // A failed attempt leaves the media as it was, and so the second attempt with the key can
    // still succeed.
    EXPECT_EQ(ReadBytes(sBase + ".WAV"), before);
    ASSERT_EQ(RecoverMediaFileSet(entry, "k3y", nullptr), mrrRecovered);
    Bytes file = ReadBytes(sBase + ".WAV");
    ASSERT_GE(file.size(), 44u);
    // The key is applied by XOR and repeats from the start of the file, so byte i belongs to key
    // byte i % 3. The header is scrambled too and has to be undone before it can be read.
    for (size_t i = 0; i < 44; ++i)
        file[i] ^= static_cast<uint8_t>("k3y"[i % 3]);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(ReadUInt32LE(file.data() + 40), static_cast<uint32_t>(100 + 250 + 80));
}

TEST(MediaRecovery, DriverEmptiesTheJournalAndDeletesEmptySets)
{
    CScopedTempDir folder;
    CRecordingJournal journal;
    WideString wsJournal = MakeRecordingJournalPath(Wide(folder.Path().string()));
    ASSERT_TRUE(journal.SetPath(wsJournal));
    std::string sFull = folder.File("full"), sEmpty = folder.File("empty"), sGone = folder.File("gone");
    // Three outcomes in one journal: a set with units, one with just a header, and one whose files
    // are removed below.
    CrashedRecording(journal, sFull, FILE_FORMAT_RAW, 4);
    CrashedRecording(journal, sEmpty, FILE_FORMAT_WAV, 0);
    CrashedRecording(journal, sGone, FILE_FORMAT_RAW, 2);
    std::filesystem::remove(sGone + ".PCMA");
    std::filesystem::remove(sGone + ".mif");
    ASSERT_EQ(journal.GetEntries().size(), 3u);

    // As at start-up: the journal read from its file.
    CRecordingJournal atStart;
    ASSERT_TRUE(atStart.SetPath(wsJournal));
    // Only the repaired set is counted. The deleted and the missing one add nothing to the result,
    // yet their entries leave the journal as well.
    EXPECT_EQ(RecoverJournalledRecordings(atStart, "", nullptr), 1);
    EXPECT_TRUE(atStart.GetEntries().empty());
    // With no entry left the journal file itself is removed.
    EXPECT_FALSE(std::filesystem::exists(ToUtf8(wsJournal)));
    EXPECT_TRUE(std::filesystem::exists(sFull + ".PCMA"));
    EXPECT_FALSE(std::filesystem::exists(sEmpty + ".WAV"));
    EXPECT_FALSE(std::filesystem::exists(sEmpty + ".mif"));
}

TEST(MediaRecovery, LinksAreNeverFollowed)
{
    CScopedTempDir folder;
    CRecordingJournal journal;
    ASSERT_TRUE(journal.SetPath(MakeRecordingJournalPath(Wide(folder.Path().string()))));
    std::string sBase = folder.File("linked");
    SRecordingJournalEntry entry = CrashedRecording(journal, sBase, FILE_FORMAT_RAW, 3);
    std::string sTarget = folder.File("elsewhere.bin");
    // The real media moves aside and a link takes its name, so opening the path in the usual way
    // would reach a file that is not part of the set.
    std::filesystem::rename(sBase + ".PCMA", sTarget);
    std::filesystem::create_symlink(sTarget, sBase + ".PCMA");
    Bytes before = ReadBytes(sTarget);
    // A link in place of the media counts as a missing file. Both the target's bytes and the link
    // stay as they were.
    EXPECT_EQ(RecoverMediaFileSet(entry, "", nullptr), mrrMissing);
    EXPECT_EQ(ReadBytes(sTarget), before);
    EXPECT_TRUE(std::filesystem::is_symlink(sBase + ".PCMA"));
}

TEST(MediaRecovery, FullDiskClosesWithoutThePartialUnitAndTheNextSetFinishesIt)
{
    CScopedTempDir folder;
    CRecordingJournal journal;
    ASSERT_TRUE(journal.SetPath(MakeRecordingJournalPath(Wide(folder.Path().string()))));
    std::string sBase = folder.File("full_disk");
    CFileFormatStreamWriter* pWriter = CreateFileFormatStreamWriter(FILE_FORMAT_RAW);
    pWriter->SetJournal(&journal);
    ASSERT_TRUE(pWriter->Create(Wide(sBase), u".PCMA", u".mif"));
    pWriter->SetChannels(42, 0, -1);
    pWriter->Prepare();

    // Files may not grow past 1000 bytes from here on: the media file runs
    // into the limit as into a full disk.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered, so it can be raised again later. With SIGXFSZ ignored, a
    // write past the limit returns an error instead of ending the process.
    rlimit limited = old;
    limited.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // Packets 100 ms apart: what the writer holds goes to disk within the
    // loop, and the disk fills on the way.
    for (int i = 0; i < PACKET_COUNT && pWriter->GetWriteErrors() == 0; ++i)
    {
        // The loop ends at the first write error. Five packets make 775 bytes, and the sixth would
        // end at 1287, so the limit falls inside it.
        Bytes payload = Payload(i);
        pWriter->SetCurrentPacket(MEDIA_CHANNEL_AUDIO, i * 100000LL, 0);
        pWriter->Write(payload.data(), static_cast<int>(payload.size()));
    }
    EXPECT_GT(pWriter->GetWriteErrors(), 0);
    pWriter->Close();
    // The limit holds for the whole process. It is lifted right after Close so that the next set,
    // and later tests, can write again.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    // A close that failed keeps the set listed in the journal, which is how the next Create finds
    // it.
    ASSERT_EQ(journal.GetFailedCloses().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(sBase + ".sig"));

    // The next set to open finishes the one the full disk left: whole
    // units only, the first ones fed.
    ASSERT_TRUE(pWriter->Create(Wide(folder.File("next")), u".PCMA", u".mif"));
    EXPECT_TRUE(journal.GetFailedCloses().empty());
    std::vector<SMediaIndexRecord> records = ReadIndex(sBase + ".mif");
    ASSERT_GE(records.size(), 2u);
    Bytes expected;
    // Stops before the end record. Each remaining record must point to where the payloads before
    // it end, which proves that no gap or partial unit is left.
    for (size_t i = 0; i + 1 < records.size(); ++i)
    {
        Bytes payload = Payload(static_cast<int>(i));
        EXPECT_EQ(records[i].m_ullPosition, expected.size());
        expected.insert(expected.end(), payload.begin(), payload.end());
    }
    // Whatever was kept had to fit on the limited disk, so more than 1000 bytes would mean
    // invented data.
    EXPECT_LE(expected.size(), 1000u);
    EXPECT_EQ(ReadBytes(sBase + ".PCMA"), expected);
    EXPECT_EQ(records.back().m_iKind, SMediaIndexRecord::KIND_END_OF_STREAM);
    EXPECT_EQ(records.back().m_ullPosition, expected.size());
    pWriter->DiscardFiles();
    pWriter->Release();
}

TEST(MediaRecovery, StartUpStepTakesTheConfiguredKey)
{
    CScopedTempDir folder;
    WideString wsJournal = MakeRecordingJournalPath(Wide(folder.Path().string()));
    {
        // The inner scope ends the first journal before another one reads the same file, as
        // between two runs of the program.
        CRecordingJournal journal;
        ASSERT_TRUE(journal.SetPath(wsJournal));
        CrashedRecording(journal, folder.File("scrambled"), FILE_FORMAT_RAW, 3, "k3y");
    }
    CMediaRecorderConfiguration configuration;
    configuration.m_bEncryptionEnable = true;
    configuration.m_wsEncryptionKey = u"k3y";
    CRecordingJournal noPath;
    // A journal without a path has no entries to work on, so the step returns 0 and leaves the set
    // for the call below.
    EXPECT_EQ(RecoverOpenRecordingSets(noPath, configuration, nullptr), 0);
    CRecordingJournal atStart;
    ASSERT_TRUE(atStart.SetPath(wsJournal));
    // The key comes from the configuration here, not from an argument. Without it the scrambled
    // set would fail, as the earlier test shows.
    EXPECT_EQ(RecoverOpenRecordingSets(atStart, configuration, nullptr), 1);
    EXPECT_TRUE(atStart.GetEntries().empty());
    std::vector<SMediaIndexRecord> records = ReadIndex(folder.File("scrambled") + ".mif");
    // Three packets and the end record.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records.back().m_iKind, SMediaIndexRecord::KIND_END_OF_STREAM);
}
