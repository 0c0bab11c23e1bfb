// The recorders collection's own part: recorder map and cap, the media path
// with and without the hand-over buffer, the file task, disk failures.

#include "storage/RecordingStorage.h"

#include "foundation/Streams.h"
#include "foundation/TextEncodings.h"
#include "storage/tests/RecorderTestTools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace recorder_test;

namespace
{
// Gives each test a fresh hub, collection, logger and temporary folder. The tests feed packets
// through the collection and then judge three things: its counters, the log, and the media files
// found below the folder. Tasks run when a test asks the hub for them, so what happened on the
// calling thread can be told from what the storage task did.
class RecordersCollectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fixture holds one reference of its own to the hub and one to the collection, and
        // TearDown gives both back.
        m_pHub = new AutoDeleteThreadObjectImpl<CTestHub>();
        m_pHub->AddRef();
        m_pCollection = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
        m_pCollection->AddRef();
        m_pCollection->SetProtocolManagement(m_pHub);
        m_pCollection->SetLogger(&m_Logger);
        CMediaRecorderConfiguration* pConfiguration = m_pCollection->GetConfiguration();
        pConfiguration->m_wsRootDirectory = ToUtf16(m_Folder.Path().string());
        // Raw files hold the payload bytes and nothing else, so the size of a closed media file
        // equals the sum of the payloads fed. RecordedBytes depends on this.
        pConfiguration->m_iAudioFileFormat = mffRaw;
        pConfiguration->m_iVideoFileFormat = mffRaw;
        pConfiguration->m_bDeleteOldFiles = false;
    }
    void TearDown() override
    {
        // The order matters: the collection lets go of its recorders, then tasks still queued run
        // while the collection is alive, and the hub goes last because the collection was given a
        // pointer to it.
        m_pCollection->ReleaseAllResources();
        m_pHub->RunTasks();
        m_pCollection->Release();
        m_pHub->Release();
    }

    // An audio-only recorder of channel 0 (raw AAC).
    CMediaRecorder* AddAudioRecorder()
    {
        // The reference handed out here is given back below, so the returned pointer is borrowed.
        // It is good only while the recorder stays in the collection's map, hence not after
        // StopAllRecordings.
        CMediaRecorder* pRecorder = nullptr;
        m_pCollection->CreateNewRecorder(TEST_DEVICE, &pRecorder);
        EXPECT_NE(pRecorder, nullptr);
        if (!pRecorder)
            return nullptr;
        pRecorder->SetAudioChannel(0);
        pRecorder->AddReasons(1);
        pRecorder->SetOnline(true);
        pRecorder->Release(); // the map keeps its own
        return pRecorder;
    }

    // Adds up what is on disk at this moment. Bytes still held by an open writer are not seen, so
    // the tests stop all recordings before they compare.
    int64_t RecordedBytes()
    {
        int64_t llTotal = 0;
        for (const std::string& strMedia : FindFiles(m_Folder.Path(), ".AAC"))
            llTotal += static_cast<int64_t>(std::filesystem::file_size(strMedia));
        return llTotal;
    }

    doctest_tools::CScopedTempDir m_Folder;
    CTestHub* m_pHub = nullptr;
    CMediaRecordersCollection* m_pCollection = nullptr;
    // Lives inside the fixture and is destroyed after TearDown has released the collection, so the
    // pointer given to SetLogger holds for the collection's whole use.
    CStaticStickyImpl<CKeepingLogger> m_Logger;
};
} // namespace

// Two recorders fill the cap of 2 and get the ids 1 and 2. After one is erased the next gets 3,
// not the free 1.
TEST_F(RecordersCollectionTest, IdsGrowAndTheCapRefusesMore)
{
    m_pCollection->SetMaxRecorders(2);
    CMediaRecorder* pFirst = nullptr;
    CMediaRecorder* pSecond = nullptr;
    CMediaRecorder* pThird = nullptr;
    ASSERT_NE(m_pCollection->CreateNewRecorder(7, &pFirst), nullptr);
    ASSERT_NE(m_pCollection->CreateNewRecorder(8, &pSecond), nullptr);
    EXPECT_EQ(pFirst->GetRecorderID(), 1);
    EXPECT_EQ(pSecond->GetRecorderID(), 2);
    EXPECT_EQ(m_pCollection->CreateNewRecorder(9, &pThird), nullptr);
    // The second refusal in a row checks that the warning is logged once and not per call. The
    // refused calls also leave the output pointer null.
    EXPECT_EQ(m_pCollection->CreateNewRecorder(9, &pThird), nullptr);
    EXPECT_EQ(pThird, nullptr);
    EXPECT_EQ(m_Logger.CountContaining("too many recorders"), 1);
    // An id is never given again after its recorder went.
    CMediaRecorder* pErased = m_pCollection->EraseRecorder(1);
    ASSERT_EQ(pErased, pFirst);
    // EraseRecorder passes the map's reference to the caller. This releases that one, while the
    // reference from CreateNewRecorder is still held through pFirst and is released at the end.
    pErased->Release();
    ASSERT_NE(m_pCollection->CreateNewRecorder(9, &pThird), nullptr);
    EXPECT_EQ(pThird->GetRecorderID(), 3);
    EXPECT_EQ(m_pCollection->GetRecordersCount(), 2);
    // Below 1 keeps the cap.
    m_pCollection->SetMaxRecorders(0);
    EXPECT_EQ(m_pCollection->GetMaxRecorders(), 2);
    pFirst->Release();
    pSecond->Release();
    pThird->Release();
}

// Two recorders of one device share audio channel 1, and only the first also has video channel 0.
// Each lookup must tell them apart by the channels it is asked for.
TEST_F(RecordersCollectionTest, LookupsMatchChannelsAndHandOutReferences)
{
    CMediaRecorder* pBoth = nullptr;
    m_pCollection->CreateNewRecorder(TEST_DEVICE, &pBoth);
    pBoth->SetVideoChannel(0);
    pBoth->SetAudioChannel(1);
    CMediaRecorder* pAudio = nullptr;
    m_pCollection->CreateNewRecorder(TEST_DEVICE, &pAudio);
    pAudio->SetAudioChannel(1);

    CMediaRecorder* pFound = nullptr;
    EXPECT_EQ(m_pCollection->FindAudioRecorder(TEST_DEVICE, 1, &pFound), pBoth) << "lowest id first";
    // Here both channels must match, and -1 asks for a recorder without video. The first recorder
    // is passed over in spite of its lower id.
    EXPECT_EQ(m_pCollection->FindRecorder(TEST_DEVICE, -1, 1, &pFound), pAudio);
    EXPECT_EQ(pFound, pAudio);
    // Channel 1 is an audio channel of both recorders but a video channel of neither, so the
    // numbers of the two kinds are not mixed up.
    EXPECT_EQ(m_pCollection->FindVideoRecorder(TEST_DEVICE, 1, &pFound), nullptr);
    EXPECT_EQ(pFound, pAudio) << "a miss leaves the reference alone";
    pFound->Release();

    const std::vector<uint8_t> payload(10, 1);
    MediaRecordersList list;
    // The first argument of MakePacket is the channel type, 2 for audio and 1 for video; the last
    // one here is the channel number. Audio channel 1 has two takers, video channel 0 below has
    // one.
    EXPECT_EQ(m_pCollection->CollectRecordersForPacket(MakePacket(2, 1, 3, 1000, payload, 1), list), 2);
    // Each recorder in the list carries a reference, so the list has to be released before it is
    // filled again.
    ReleaseMediaRecorders(list);
    EXPECT_EQ(m_pCollection->CollectRecordersForPacket(MakePacket(1, 1, 3, 1000, payload, 0), list), 1);
    ReleaseMediaRecorders(list);
    // Other channel types and devices match nothing.
    EXPECT_FALSE(m_pCollection->IsPacketRecorded(MakePacket(5, 1, 3, 1000, payload, 0)));
    EXPECT_FALSE(m_pCollection->IsPacketRecorded(MakePacket(1, 1, 3, 1000, payload, 0, 9)));
    EXPECT_EQ(m_pCollection->CollectAllRecorders(list), 2);
    ReleaseMediaRecorders(list);
    pBoth->Release();
    pAudio->Release();
}

TEST_F(RecordersCollectionTest, WithoutBufferPacketsAreWrittenOnTheCallingThread)
{
    AddAudioRecorder();
    for (uint32_t i = 0; i < 5; ++i)
        m_pCollection->HandleMediaPacket(MakePacket(2, i, 3, 1000000 + i * 64000ull, Bytes(100, 1)));
    // No task has run yet, so the 5 packets of 100 bytes can only have been filed inside
    // HandleMediaPacket.
    EXPECT_EQ(m_pCollection->GetTotalBytesFiled(), 500);
    // The writer may hold the newest bytes until its set closes.
    m_pCollection->StopAllRecordings();
    EXPECT_EQ(RecordedBytes(), 500);
}

TEST_F(RecordersCollectionTest, BufferedPacketsAreFiledTenPerRunByTheStorageTask)
{
    AddAudioRecorder();
    // 1 MiB is far more than the 12 small packets need, so no packet is refused and the counts
    // below depend on the task alone.
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(1 << 20));
    for (uint32_t i = 0; i < 12; ++i)
        m_pCollection->HandleMediaPacket(MakePacket(2, i, 3, 1000000 + i * 64000ull, Bytes(100, 1)));
    // Nothing unwanted enters the buffer: an empty packet, another device.
    m_pCollection->HandleMediaPacket(MakePacket(2, 20, 3, 2000000, Bytes()));
    m_pCollection->HandleMediaPacket(MakePacket(2, 21, 3, 2000000, Bytes(100, 1), 0, 9));
    EXPECT_EQ(m_pCollection->GetTotalBytesFiled(), 0) << "the receiving thread wrote nothing";
    EXPECT_EQ(m_pHub->m_pScheduler->CountDueTasks(), 1) << "one task for all";
    // Called directly in place of the task to see a single run: it takes 10 of the 12 packets and
    // returns that number.
    EXPECT_EQ(m_pCollection->FileNextBufferedMediaPackets(), 10);
    EXPECT_EQ(m_pCollection->GetTotalBytesFiled(), 1000) << "ten in one run";
    // The task re-arms itself while packets are left.
    m_pHub->RunTasks();
    // The two packets left over add 200 bytes to the 1000. With the buffer empty the task does not
    // arm itself again.
    EXPECT_EQ(m_pCollection->GetTotalBytesFiled(), 1200);
    EXPECT_EQ(m_pHub->m_pScheduler->CountDueTasks(), 0);
}

// Size 0 switches back to writing on the calling thread. Were that allowed with packets waiting,
// they could be lost or overtaken by newer ones.
TEST_F(RecordersCollectionTest, BufferSizeZeroIsRefusedWhilePacketsWait)
{
    AddAudioRecorder();
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(4096));
    EXPECT_FALSE(m_pCollection->SetRecordingBuffer(-1));
    m_pCollection->HandleMediaPacket(MakePacket(2, 1, 3, 1000000, Bytes(100, 1)));
    EXPECT_FALSE(m_pCollection->SetRecordingBuffer(0));
    EXPECT_TRUE(m_pCollection->HasRecordingBuffer());
    // Empties the buffer, after which the same call with 0 succeeds. Repeating it without a buffer
    // is no error either.
    m_pHub->RunTasks();
    EXPECT_TRUE(m_pCollection->SetRecordingBuffer(0));
    EXPECT_FALSE(m_pCollection->HasRecordingBuffer());
    EXPECT_TRUE(m_pCollection->SetRecordingBuffer(0));
}

TEST_F(RecordersCollectionTest, FullBufferWarnsOncePerRunOfRefusals)
{
    AddAudioRecorder();
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(1000));
    // Two packets take 712 of the 1000 bytes and a third would need 1068, so 8 of the 10 are
    // refused, with one warning for all of them.
    for (uint32_t i = 0; i < 10; ++i)
        m_pCollection->HandleMediaPacket(MakePacket(2, i, 3, 1000000, Bytes(300, 1)));
    EXPECT_EQ(m_Logger.CountContaining("Cannot buffer media packet for recording"), 1);
    EXPECT_EQ(m_pCollection->GetPacketsNotRecorded(), 8) << "two blocks of 356 bytes fit";
    m_pHub->RunTasks();
    // This packet finds the drained buffer empty and is accepted, which ends the first run of
    // refusals. Number 21 still fits, and 22 to 29 form the second run with its own single
    // warning.
    m_pCollection->HandleMediaPacket(MakePacket(2, 20, 3, 2000000, Bytes(300, 1)));
    for (uint32_t i = 21; i < 30; ++i)
        m_pCollection->HandleMediaPacket(MakePacket(2, i, 3, 2000000, Bytes(300, 1)));
    EXPECT_EQ(m_Logger.CountContaining("Cannot buffer media packet for recording"), 2);
}

TEST_F(RecordersCollectionTest, StoppingAllFilesWhatWasBufferedFirst)
{
    AddAudioRecorder();
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(1 << 20));
    // 25 packets are more than two task runs of ten can file, so stopping has to go on until the
    // buffer is empty, not just file one batch.
    for (uint32_t i = 0; i < 25; ++i)
        m_pCollection->HandleMediaPacket(MakePacket(2, i, 3, 1000000 + i * 64000ull, Bytes(100, 1)));
    m_pCollection->StopAllRecordings();
    EXPECT_EQ(m_pCollection->GetRecordersCount(), 0);
    EXPECT_EQ(RecordedBytes(), 2500);
    // The task armed by the buffered packets may still be queued. It must cope with an empty
    // buffer and no recorders.
    m_pHub->RunTasks();
}

TEST_F(RecordersCollectionTest, FailedOpenWithoutRemoverMarksTheStorageFaultyOrFull)
{
    // The root is below a file: nothing can be created there, and the disk
    // query of the root fails too.
    const std::string strBlocker = m_Folder.File("blocker");
    // The temporary stream is closed at the end of the statement, so the blocking file exists
    // before the root is pointed below it.
    std::ofstream(strBlocker) << "x";
    m_pCollection->GetConfiguration()->m_wsRootDirectory = ToUtf16(strBlocker + "/recordings");
    CMediaRecorder* pRecorder = AddAudioRecorder();
    m_pHub->m_iStorageState = 1;
    m_pCollection->HandleMediaPacket(MakePacket(2, 1, 3, 1000000, Bytes(100, 1)));
    EXPECT_EQ(m_pHub->m_iStorageState.load(), 5);
    // Only from "OK" or "Limited".
    m_pHub->m_iStorageState = 2;
    pRecorder->HandleConfigurationChange(); // ends the recorder's wait
    // The open fails once more, but state 2 is not one that a failure may overwrite, so it has to
    // stay.
    m_pCollection->HandleMediaPacket(MakePacket(2, 2, 3, 7000000, Bytes(100, 1)));
    EXPECT_EQ(m_pHub->m_iStorageState.load(), 2);
}

TEST_F(RecordersCollectionTest, StatusTextListsEveryRecorder)
{
    char szText[4096];
    // The result is the text length without the terminating null: 14 characters and the line break
    // make 16.
    EXPECT_EQ(m_pCollection->WriteRecordersText(szText, sizeof(szText)), 16);
    EXPECT_STREQ(szText, "No recordings.\r\n");
    AddAudioRecorder();
    AddAudioRecorder();
    const int32_t iLength = m_pCollection->WriteRecordersText(szText, sizeof(szText));
    const std::string strText(szText, static_cast<size_t>(iLength));
    EXPECT_EQ(strText.find("Recorder dev=42 vid=-1 aud=0"), 0u);
    // The search starts at offset 10, past the start of the first entry, so a hit proves that
    // there is a second one.
    EXPECT_NE(strText.find("Recorder dev=42", 10), std::string::npos);
}

TEST_F(RecordersCollectionTest, ManyReceivingThreadsAndTheStorageThreadLoseNothing)
{
    AddAudioRecorder();
    ASSERT_TRUE(m_pCollection->SetRecordingBuffer(8 << 20));
    std::atomic<bool> bFeeding{true};
    std::thread storage(
        [&]
        {
            while (bFeeding.load())
                m_pHub->m_pScheduler->Poll();
            // Runs after the polling loop has ended and files whatever the last poll left queued.
            m_pHub->RunTasks();
        });
    // Packets of one channel arrive in order from one thread at a time, as
    // the stream hands them on; the threads take turns.
    std::mutex turn;
    std::vector<std::thread> feeders;
    std::atomic<uint32_t> uiSequence{0};
    for (int t = 0; t < 4; ++t)
        feeders.emplace_back(
            [&]
            {
                for (int i = 0; i < 250; ++i)
                {
                    std::lock_guard<std::mutex> lock(turn);
                    // The number is taken under the lock that also covers the hand-over, so
                    // sequence numbers and times enter the buffer in rising order whichever thread
                    // has its turn.
                    const uint32_t uiIndex = uiSequence++;
                    const Bytes payload(64, static_cast<uint8_t>(uiIndex));
                    m_pCollection->HandleMediaPacket(MakePacket(2, uiIndex, 3, 1000000 + uiIndex * 1000ull, payload));
                }
            });
    for (std::thread& feeder : feeders)
        feeder.join();
    // A refused packet would never be filed and the byte count never reached. Watching the log as
    // well ends the wait in that case, and the check below then fails instead of the test hanging.
    while (m_pCollection->GetTotalBytesFiled() < 1000 * 64 && m_Logger.CountContaining("Cannot buffer") == 0)
        std::this_thread::yield();
    bFeeding = false;
    // The storage thread must be gone before the recordings are stopped, so that nothing else
    // files packets meanwhile.
    storage.join();
    EXPECT_EQ(m_pCollection->GetTotalBytesFiled(), 1000 * 64);
    m_pCollection->StopAllRecordings();
    EXPECT_EQ(RecordedBytes(), 1000 * 64);
}

TEST_F(RecordersCollectionTest, ASetLeftOpenIsFinishedByTheNextStart)
{
    const std::filesystem::path dataRoot = m_Folder.Path() / "data";
    std::filesystem::create_directories(dataRoot);
    m_pCollection->SetJournalFolder(ToUtf16(dataRoot.string()));
    CMediaRecorder* pRecorder = AddAudioRecorder();
    for (uint32_t i = 0; i < 8; ++i)
        m_pCollection->HandleMediaPacket(MakePacket(2, i, 3, 1000000 + i * 64000ull, Bytes(100, 1)));
    // Taken while the recording is open, since stopping removes the recorder and the borrowed
    // pointer with it.
    const std::string strBase = ToUtf8(pRecorder->GetBasePath());
    ASSERT_FALSE(strBase.empty());
    // What a crash leaves: the journal and the set as they are now.
    std::vector<std::pair<std::string, Bytes>> kept;
    for (const std::string& strPath : {strBase + ".AAC", strBase + ".mif", ToUtf8(MakeRecordingJournalPath(
                                                                                ToUtf16(dataRoot.string())))})
    {
        ASSERT_TRUE(std::filesystem::exists(strPath)) << strPath;
        kept.emplace_back(strPath, ReadAll(strPath));
    }
    m_pCollection->StopAllRecordings();
    // Opening for output truncates, so the properly closed files shrink back to their earlier
    // content, and the journal again names the set as open.
    for (const auto& [strPath, bytes] : kept)
        std::ofstream(strPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
    // Makes sure the restored index really lacks its end record; otherwise there would be nothing
    // to recover.
    ASSERT_NE(ReadIndex(strBase + ".mif").back().m_iKind, SMediaIndexRecord::KIND_END_OF_STREAM);

    // Plays the restarted process: a second collection with the same root and journal folder but
    // no recorders of its own.
    auto* pNext = new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>();
    pNext->AddRef();
    pNext->SetLogger(&m_Logger);
    pNext->GetConfiguration()->m_wsRootDirectory = m_pCollection->GetConfiguration()->m_wsRootDirectory;
    pNext->SetJournalFolder(ToUtf16(dataRoot.string()));
    EXPECT_EQ(pNext->RecoverOpenRecordings(), 1);
    pNext->ReleaseAllResources();
    pNext->Release();
    // The writer keeps index records back for a moment: the units the index
    // had reached are kept, the media cut to them, the end record added.
    const std::vector<SMediaIndexRecord> records = ReadIndex(strBase + ".mif");
    ASSERT_GE(records.size(), 2u);
    ASSERT_LE(records.size(), 9u);
    EXPECT_EQ(records.back().m_iKind, SMediaIndexRecord::KIND_END_OF_STREAM);
    // All units are 100 bytes and the last record is the end record. With 6 index records, for
    // example, 5 units remain and the media file is 500 bytes long.
    EXPECT_EQ(std::filesystem::file_size(strBase + ".AAC"), 100u * (records.size() - 1));
    EXPECT_EQ(records.back().m_ullPosition, 100u * (records.size() - 1));
    EXPECT_EQ(m_Logger.CountContaining("Recovered recording"), 1);
    EXPECT_FALSE(std::filesystem::exists(ToUtf8(MakeRecordingJournalPath(ToUtf16(dataRoot.string())))));
}
