/*
 * Runs upload agents over a fake link and a virtual clock and reads back the bytes the link wrote.
 * In block mode the output is parsed into packets and the tests play the peer, acknowledging
 * blocks to drive the agent's window, resends and end of file. In HTTP mode the output goes to
 * Python's own client as a response. An agent is opened, given a range and then started, in that
 * order, and its work is done while the clock runs, so each test advances it before looking at the
 * output.
 */
#include "transfer/UploadAgent.h"

#include "foundation/ByteOrder.h"
#include "foundation/tests/OracleProcess.h"
#include "messaging/context/tests/ContextTestSupport.h"
#include "transfer/tests/PlaybackTestSupport.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <map>
#include <random>

using namespace PlaybackTest;

namespace
{
// The packets in a binary link's output: frames of marker, length, body.
std::vector<SBinaryPacketFields> ParseFrames(const std::string& strOutput, size_t& uiConsumed)
{
    std::vector<SBinaryPacketFields> packets;
    while (strOutput.size() - uiConsumed >= 8)
    {
        // Four bytes of marker, which are skipped unchecked, then a little-endian length that
        // counts the body alone.
        const uint8_t* p = reinterpret_cast<const uint8_t*>(strOutput.data()) + uiConsumed;
        const uint32_t uiLength = ReadUInt32LE(p + 4);
        // A frame not yet written in full is left in place; uiConsumed stays at its start and a
        // later call picks it up.
        if (strOutput.size() - uiConsumed < 8 + uiLength)
            break;
        SBinaryPacketFields packet;
        EXPECT_EQ(packet.ParsePacket(p + 8, static_cast<int>(uiLength)), bppComplete);
        // The packet was parsed straight from the link's output, a string whose bytes can move
        // when more is appended, so it takes its own copy before it is kept.
        packet.MakeBufferOwned();
        packets.push_back(packet);
        uiConsumed += 8 + uiLength;
    }
    return packets;
}

std::string RandomBytes(size_t uiCount, uint32_t uiSeed)
{
    // The generator's sequence is fixed by the C++ standard, so one seed gives the same file on
    // every run.
    std::mt19937 random(uiSeed);
    std::string s(uiCount, '\0');
    for (char& c : s)
        c = static_cast<char>(random() & 0xFF);
    return s;
}
} // namespace

class UploadAgentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Root.m_strRoot.empty());
        m_Hub.m_Configuration.m_wsRootDirectory = ToUtf16(m_Root.m_strRoot);
        m_Hub.m_pPool = &m_Pool;
        m_LinkHub.m_pScheduler = &m_Hub.m_SendingScheduler;
        m_pLink = std::make_unique<SAcceptedLink>(m_LinkHub);
        // As if the peer's first frame had told the format.
        m_pLink->m_pContext->m_cfConnectionFormat = cfKztBinary;
        m_Agents.SetLogger(&m_Logger);
    }
    void TearDown() override
    {
        // Agents are released first and the clock then runs what that left queued, while the link
        // still exists; the link goes last.
        m_Agents.ReleaseAllResources();
        m_Time.RunFor(1000);
        m_pLink.reset();
    }
    // A new agent on the link for "d/<name>", mode 1 unless told.
    CFileUploadAgent* MakeAgent(CUploadAgentHolder& holder, int32_t iMode = UPLOAD_MODE_BLOCKS)
    {
        CFileUploadAgent* pAgent = m_Agents.CreateAgent(holder);
        pAgent->SetUploadMode(iMode);
        pAgent->SetConnectionContext(m_pLink->m_pContext);
        // Route, device and token are put into block packets, and the peer's answer is matched to
        // the agent by link, route and token. An HTTP agent is made without them.
        if (iMode == UPLOAD_MODE_BLOCKS)
        {
            const uint32_t auiRoute[] = {9};
            pAgent->SetRouteList(auiRoute, 1);
            pAgent->SetDeviceID(12);
            pAgent->SetToken(77);
        }
        return pAgent;
    }
    std::vector<SBinaryPacketFields> TakePackets()
    {
        // Returns just the packets written since the last call, as m_uiConsumed remembers where
        // that one stopped.
        return ParseFrames(m_pLink->m_pConnection->m_strOutput, m_uiConsumed);
    }

    CTempRoot m_Root;
    CBinaryPacketsPool m_Pool{200};
    CPlaybackHub m_Hub;
    CRecordingHub m_LinkHub;
    CTextsLogger m_Logger;
    // Drives both of the hub's schedulers, the second of which the link uses too, so storage reads
    // and sends happen in one repeatable order inside RunFor.
    CVirtualTime m_Time{m_Hub.m_StorageScheduler, m_Hub.m_SendingScheduler};
    std::unique_ptr<SAcceptedLink> m_pLink;
    CUploadAgentsCollection m_Agents{&m_Hub};
    size_t m_uiConsumed = 0;
};

TEST_F(UploadAgentTest, AProbeBlockThenTheRangeInTheWindowWithResendsGivesTheFileByteEqual)
{
    // With blocks of 1000 bytes this makes 71 of them: 70 full ones and a last one of 500, at
    // offset 70000.
    const std::string strFile = RandomBytes(70500, 3);
    m_Root.Write("d/f.bin", strFile);
    CUploadAgentHolder holder;
    CFileUploadAgent* pAgent = MakeAgent(holder);
    ASSERT_TRUE(pAgent->Open(1, u"d", u"f.bin"));
    // A count of 0 means up to the end of the file.
    ASSERT_TRUE(pAgent->SetUploadRange(0, 0));
    ASSERT_TRUE(pAgent->StartUpload());
    // Lets go of the agent before the clock runs. The collection still keeps it, so pAgent is used
    // again below.
    holder.Reset();
    m_Time.RunFor(10000);
    // Probe: one block, then the blocks send message.
    std::vector<SBinaryPacketFields> packets = TakePackets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].m_bptPacketType, bptDeviceFileBlock);
    EXPECT_EQ(packets[0].m_ullOffset, 0u);
    EXPECT_EQ(packets[0].m_iPayloadLength, 1000);
    EXPECT_EQ(packets[0].m_ullFileSize, strFile.size());
    EXPECT_EQ(packets[0].m_iDeviceID, 12);
    EXPECT_EQ(packets[0].m_uiToken, 77u);
    ASSERT_EQ(packets[0].m_Route.GetCount(), 1);
    EXPECT_EQ(packets[0].m_Route[0], 9u);
    EXPECT_EQ(packets[1].m_bptPacketType, bptSecondDownloadAgentPacket);

    // Keyed by offset: a block sent again replaces its earlier copy, and walking the map gives the
    // file in order.
    std::map<uint64_t, std::string> received;
    auto keep = [&](const std::vector<SBinaryPacketFields>& list) {
        int iBlocks = 0;
        for (const SBinaryPacketFields& packet : list)
        {
            if (packet.m_bptPacketType != bptDeviceFileBlock || packet.m_iPayloadLength == 0)
                continue;
            // Counts data blocks, repeats included, and leaves out end-of-data blocks and other
            // packet types.
            ++iBlocks;
            const uint32_t uiCRC = static_cast<uint32_t>(
                crc32(0L, packet.m_pPayloadPtr, static_cast<uInt>(packet.m_iPayloadLength)));
            EXPECT_EQ(uiCRC, packet.m_uiCRC32);
            received[packet.m_ullOffset].assign(reinterpret_cast<const char*>(packet.m_pPayloadPtr),
                                                static_cast<size_t>(packet.m_iPayloadLength));
        }
        return iBlocks;
    };
    keep(packets);

    // The peer asks for the rest: 64 blocks go, then the window is full.
    CFileUploadAgent* pFound = m_Agents.FindMatchingAgent(m_pLink->m_pContext, std::vector<uint32_t>{9}.data(), 1,
                                                          77, holder);
    ASSERT_EQ(pFound, pAgent);
    // Tells the agent that the peer has answered. Without this the first start sent a single block
    // and waited; with it the next start fills the window.
    pAgent->HandleResponse();
    pAgent->SetUploadRange(1000, 0);
    ASSERT_TRUE(pAgent->StartUpload());
    holder.Reset();
    m_Time.RunFor(100000);
    packets = TakePackets();
    // 64 is the full window, so the blocks from 1000 to 64000 are now waiting for acknowledgement.
    EXPECT_EQ(keep(packets), 64);
    EXPECT_EQ(pAgent->GetState(), UPLOAD_STATE_WAITING);

    // Acknowledging 3000 releases it and marks 1000 and 2000 for resend;
    // they go again before any new block.
    holder.Hold(pAgent);
    // Blocks 1000 and 2000 were sent before 3000, so its acknowledgement arriving first is taken
    // as a sign that they were lost.
    EXPECT_TRUE(pAgent->HandleBlockAck(3000));
    EXPECT_EQ(pAgent->GetBlocksPool()->GetMarkedCount(), 2);
    // The block has left the pool, so a second acknowledgement of it finds nothing.
    EXPECT_FALSE(pAgent->HandleBlockAck(3000));
    holder.Reset();
    m_Time.RunFor(100000);
    packets = TakePackets();
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0].m_ullOffset, 1000u);
    EXPECT_EQ(packets[1].m_ullOffset, 2000u);
    // Releasing 3000 freed one place in the window, which goes to the first new block after 64000.
    EXPECT_EQ(packets[2].m_ullOffset, 65000u);
    keep(packets);

    // The peer acknowledges everything it holds, several at a time, until
    // the end; dropped acknowledgements make the agent send again.
    for (int iRound = 0; iRound < 100 && received.size() < 71; ++iRound)
    {
        // Blocks acknowledged in earlier rounds are listed again each time and must do no harm.
        // The limit of 100 rounds ends the loop if the upload stalls.
        std::vector<uint64_t> offsets;
        for (const auto& [ullOffset, data] : received)
            offsets.push_back(ullOffset);
        holder.Hold(pAgent);
        // At most 50 offsets go into one message, so 71 of them take two, with 50 and 21. Each
        // entry is an 8-byte little-endian offset.
        for (size_t i = 0; i < offsets.size(); i += 50)
        {
            std::string entries;
            const size_t uiEnd = std::min(offsets.size(), i + 50);
            for (size_t j = i; j < uiEnd; ++j)
            {
                uint8_t ab[8];
                WriteUInt64LE(offsets[j], ab);
                entries.append(reinterpret_cast<const char*>(ab), 8);
            }
            pAgent->HandleMultipleBlocksAck(static_cast<int32_t>(uiEnd - i),
                                            reinterpret_cast<const uint8_t*>(entries.data()));
        }
        holder.Reset();
        m_Time.RunFor(100000);
        keep(TakePackets());
    }
    ASSERT_EQ(received.size(), 71u);
    std::string strJoined;
    for (const auto& [ullOffset, data] : received)
    {
        // Each block must start where the joined data ends, which rules out both gaps and
        // overlaps.
        EXPECT_EQ(ullOffset, strJoined.size());
        strJoined += data;
    }
    EXPECT_TRUE(strJoined == strFile);
    const std::string strOracle =
        RunOracle("python3", "import hashlib,sys\nprint(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())\n",
                  strFile);
    EXPECT_EQ(RunOracle("python3",
                        "import hashlib,sys\nprint(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())\n",
                        strJoined),
              strOracle);
    // Resent blocks count as traffic too, so the total may exceed the file size but can't fall
    // below it.
    EXPECT_EQ(pAgent->GetTrafficCounters().m_llTotalBytes >= static_cast<int64_t>(strFile.size()), true);
}

TEST_F(UploadAgentTest, RangesAtAndPastTheEndRecordingsInProgressAndPathsOutOfTheRoot)
{
    m_Root.Write("d/f.bin", RandomBytes(5000, 4));
    // A second root beside the storage, reached by one link to a file and one to a folder, so that
    // both ways out are tried.
    CTempRoot outside;
    outside.Write("secret.bin", "secret");
    std::filesystem::create_symlink(outside.Path("secret.bin"), m_Root.Path("d/link.bin"));
    std::filesystem::create_symlink(outside.m_strRoot, m_Root.Path("away"));
    CUploadAgentHolder holder;
    CFileUploadAgent* pAgent = MakeAgent(holder);
    // First byte = size: one end-of-data block with the file size.
    ASSERT_TRUE(pAgent->Open(1, u"d", u"f.bin"));
    // The offset just past the last byte is valid: there is no data to send, but the peer still
    // learns the file size from an empty block.
    ASSERT_TRUE(pAgent->SetUploadRange(5000, 0));
    ASSERT_TRUE(pAgent->StartUpload());
    holder.Reset();
    m_Time.RunFor(10000);
    std::vector<SBinaryPacketFields> packets = TakePackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].m_iPayloadLength, 0);
    EXPECT_EQ(packets[0].m_uiCRC32, 0u);
    EXPECT_EQ(packets[0].m_ullOffset, 5000u);
    EXPECT_EQ(packets[0].m_ullFileSize, 5000u);
    // Past the end: refused and logged; the agent tells the peer nothing.
    holder.Hold(pAgent);
    // One byte further is an error, unlike 5000 above.
    EXPECT_FALSE(pAgent->SetUploadRange(5001, 0));
    EXPECT_EQ(m_Logger.Count("File upload offset exceeds file size"), 1);
    // A file being recorded, a link out of the root, a folder, bad names.
    m_Hub.m_wsRecordingDirectory = u"d";
    m_Hub.m_wsRecordingName = u"f.bin";
    // A second agent, because the first one already has the file open.
    CFileUploadAgent* pOther = MakeAgent(holder);
    EXPECT_FALSE(pOther->Open(1, u"d", u"f.bin"));
    EXPECT_EQ(m_Logger.Count("Refusing to upload a file currently recording."), 1);
    // Without the name nothing matches as being recorded, so d/f.bin can be opened again below.
    m_Hub.m_wsRecordingName.clear();
    EXPECT_FALSE(pOther->Open(1, u"d", u"link.bin"));
    EXPECT_FALSE(pOther->Open(1, u"away", u"secret.bin"));
    // d exists directly in the root, but it is a folder and not a file.
    EXPECT_FALSE(pOther->Open(1, u"", u"d"));
    for (const char16_t* wszDirectory : {u"..", u"d/../..", u"/etc", u"d//x", u"d\\..\\.."})
        EXPECT_FALSE(pOther->Open(1, wszDirectory, u"f.bin")) << ToUtf8(wszDirectory);
    EXPECT_FALSE(pOther->Open(1, u"d", u".."));
    // 0 and 4 are refused as the first argument, while 1 and 3 are accepted. The successful call
    // also shows that an agent can still be opened after failed attempts.
    EXPECT_FALSE(pOther->Open(0, u"d", u"f.bin"));
    EXPECT_FALSE(pOther->Open(4, u"d", u"f.bin"));
    EXPECT_TRUE(pOther->Open(3, u"d", u"f.bin"));
    // Holds if either call fails: an agent already open must not accept a new range and then open
    // a second time.
    EXPECT_FALSE(pOther->SetUploadRange(0, 0) && pOther->Open(2, u"d", u"f.bin"));
}

TEST_F(UploadAgentTest, WindowShrinksByAQuarterAndIdsAndActivityPeriodsFollowTheCount)
{
    // The window arithmetic needs neither of the two objects, so null is passed for both.
    CUploadFileBlocksPool pool(nullptr, nullptr);
    // Each step keeps three quarters, rounded down: 64 to 48, 36, 27, then 20 from 20.25, 15, and
    // 11 from 11.25.
    const int32_t aiExpected[] = {48, 36, 27, 20, 15, 11};
    for (int32_t iExpected : aiExpected)
    {
        EXPECT_TRUE(pool.ReduceWindow());
        EXPECT_EQ(pool.GetWindow(), iExpected);
    }
    while (pool.GetWindow() > 1)
        EXPECT_TRUE(pool.ReduceWindow());
    // At 1 the call reports failure and changes nothing, so the window can't reach 0, where no
    // block could be sent.
    EXPECT_FALSE(pool.ReduceWindow());
    EXPECT_EQ(pool.GetWindow(), 1);
    pool.Reset();
    EXPECT_EQ(pool.GetWindow(), 64);

    CUploadAgentHolder first;
    CUploadAgentHolder second;
    CFileUploadAgent* pFirst = m_Agents.CreateAgent(first);
    CFileUploadAgent* pSecond = m_Agents.CreateAgent(second);
    EXPECT_EQ(pFirst->GetAgentID(), 1);
    EXPECT_EQ(pFirst->GetMaxInactivityTime(), 30000000u);
    EXPECT_EQ(pSecond->GetAgentID(), 2);
    // The period is 30000000 divided by the number of agents at creation: the first was alone, the
    // second made two.
    EXPECT_EQ(pSecond->GetMaxInactivityTime(), 15000000u);
    // With no buffer the call just returns how many agents there are.
    EXPECT_EQ(m_Agents.ListAgents(nullptr, 0), 2);
    // At the cap nothing more is made.
    m_Agents.SetMaxAgents(2);
    CUploadAgentHolder refused;
    EXPECT_EQ(m_Agents.CreateAgent(refused), nullptr);
    EXPECT_EQ(m_Logger.Count("Upload agents limit reached"), 1);
    // Raised again so that the third agent below isn't refused.
    m_Agents.SetMaxAgents(1000);
    first.Reset();
    second.Reset();
    // Silent for ten checks: closed and gone.
    m_Time.RunFor(16000000);
    // The second agent's 15000000 have run out and it is gone; the first has 30000000 and goes in
    // the next run, which brings the clock to 31000000.
    EXPECT_EQ(m_Agents.GetAgentsCount(), 1);
    EXPECT_EQ(m_Logger.Count("Inactive file upload agent will be closed"), 1);
    m_Time.RunFor(15000000);
    EXPECT_EQ(m_Agents.GetAgentsCount(), 0);
    // After the link closes, its agent is gone at the next check.
    CUploadAgentHolder third;
    CFileUploadAgent* pThird = MakeAgent(third);
    // IDs go on counting and are not given out again, even though the collection is empty by now.
    EXPECT_EQ(pThird->GetAgentID(), 3);
    third.Reset();
    m_Agents.HandleConnectionTerminated(m_pLink->m_pContext);
    EXPECT_EQ(m_Logger.Count("File upload connection terminated"), 1);
    // A lone agent has a period of 30000000 and is checked ten times in it, so this is just past
    // one check at 3000000.
    m_Time.RunFor(3100000);
    EXPECT_EQ(m_Agents.GetAgentsCount(), 0);
}

TEST_F(UploadAgentTest, BlocksPastFourGiBOfASparseFileCarryTheirHighOffsets)
{
    // This is 4294967796. Cut to 32 bits it would become 500, so a lost high half shows at once in
    // the offset checks below.
    const uint64_t ullOffset = (4ull << 30) + 500;
    {
        std::filesystem::create_directories(m_Root.Path("d"));
        // The inner scope closes the stream, so the data is on disk before the agent opens the
        // file.
        std::ofstream media(m_Root.Path("d/big.bin"), std::ios::binary);
        // Seeking past the end leaves a hole that reads as zeros, so the file needs little disk
        // space where the file system supports sparse files.
        media.seekp(static_cast<std::streamoff>(ullOffset));
        media << std::string(1500, 'z');
    }
    CUploadAgentHolder holder;
    CFileUploadAgent* pAgent = MakeAgent(holder);
    ASSERT_TRUE(pAgent->Open(1, u"d", u"big.bin"));
    ASSERT_TRUE(pAgent->SetUploadRange(ullOffset, 0));
    // Called before the first start here, so the agent skips the single probe block.
    pAgent->HandleResponse();
    ASSERT_TRUE(pAgent->StartUpload());
    holder.Reset();
    m_Time.RunFor(10000);
    const std::vector<SBinaryPacketFields> packets = TakePackets();
    ASSERT_GE(packets.size(), 1u);
    EXPECT_EQ(packets[0].m_ullOffset, ullOffset);
    EXPECT_EQ(packets[0].m_ullFileSize, ullOffset + 1500);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packets[0].m_pPayloadPtr), 1000), std::string(1000, 'z'));
}

namespace
{
// python3's http.client reads the bytes as the answer to a request of the
// method: status, Content-Range, Content-Length, body length and SHA-256.
std::string ReadWithHttpClient(const std::string& strBytes, const std::string& strMethod)
{
    // The class S takes the place of a socket, of which HTTPResponse needs makefile alone. The
    // method is passed because the client must not expect a body after HEAD, whatever
    // Content-Length says.
    const std::string strScript =
        "import http.client, io, sys, hashlib\n"
        "class S:\n"
        "    def __init__(self, b): self.b = b\n"
        "    def makefile(self, *a, **k): return io.BytesIO(self.b)\n"
        "r = http.client.HTTPResponse(S(sys.stdin.buffer.read()), method='" +
        strMethod +
        "')\n"
        "r.begin()\n"
        "body = r.read()\n"
        "print(r.status, r.getheader('Content-Range'), r.getheader('Content-Length'), "
        "r.getheader('Accept-Ranges'), len(body), hashlib.sha256(body).hexdigest()[:16])\n";
    return RunOracle("python3", strScript, strBytes);
}

std::string ShortHash(const std::string& strBytes)
{
    // Cut to 16 digits just as in the script above, so the two results can be compared as text.
    return RunOracle("python3", "import hashlib,sys\nprint(hashlib.sha256(sys.stdin.buffer.read()).hexdigest()[:16])\n",
                     strBytes);
}
} // namespace

TEST_F(UploadAgentTest, HttpModeAnswers200206And416ThatHttpClientReads)
{
    const std::string strFile = RandomBytes(1000, 5);
    m_Root.Write("d/f.mp4", strFile);
    m_Root.Write("d/empty.bin", "");
    struct SCase
    {
        const char16_t* m_wszName;
        uint64_t m_ullFirst;
        uint64_t m_ullCount;
        const char* m_szMethod;
        std::string m_strExpected;
    };
    const std::string strWhole = ShortHash(strFile);
    const std::string strMiddle = ShortHash(strFile.substr(100, 100));
    const std::string strEmpty = ShortHash("");
    // The Python scripts end their output with a newline, which is taken off on both sides of the
    // comparison.
    auto trim = [](std::string s) {
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    };
    // Offset 100 with count 100 ends at 100 + 100 - 1 = 199, as Content-Range includes the last
    // byte. A range covering the whole file is answered with 200 and not 206. Starting at the size
    // gives 416, except for the empty file, where offset 0 is the size and the answer is still
    // 200.
    const SCase aCases[] = {
        {u"f.mp4", 0, 0, "GET", "200 None 1000 bytes 1000 " + trim(strWhole)},
        {u"f.mp4", 100, 100, "GET", "206 bytes 100-199/1000 100 bytes 100 " + trim(strMiddle)},
        {u"f.mp4", 0, 1000, "GET", "200 None 1000 bytes 1000 " + trim(strWhole)},
        {u"f.mp4", 1000, 0, "GET", "416 bytes */1000 0 bytes 0 " + trim(strEmpty)},
        {u"empty.bin", 0, 0, "GET", "200 None 0 bytes 0 " + trim(strEmpty)},
        {u"f.mp4", 0, 0, "HEAD", "200 None 1000 bytes 0 " + trim(strEmpty)},
    };
    for (const SCase& c : aCases)
    {
        // The cases share one link, so the output's earlier length marks where this case's answer
        // begins.
        const size_t uiBefore = m_pLink->m_pConnection->m_strOutput.size();
        CUploadAgentHolder holder;
        CFileUploadAgent* pAgent = MakeAgent(holder, UPLOAD_MODE_HTTP);
        ASSERT_TRUE(pAgent->Open(1, u"d", c.m_wszName));
        ASSERT_TRUE(pAgent->SetUploadRange(c.m_ullFirst, c.m_ullCount));
        // HEAD sends the header alone: the length says 1000 and no body follows.
        if (std::string(c.m_szMethod) == "HEAD")
            ASSERT_TRUE(pAgent->SendHttpHeader());
        else
            ASSERT_TRUE(pAgent->StartUpload());
        holder.Reset();
        m_Time.RunFor(100000);
        const std::string strBytes = m_pLink->m_pConnection->m_strOutput.substr(uiBefore);
        EXPECT_EQ(trim(ReadWithHttpClient(strBytes, c.m_szMethod)), c.m_strExpected) << strBytes.substr(0, 200);
        // True for the first case alone, the plain request for the whole of f.mp4; the type
        // follows from the .mp4 extension, since the content is random bytes.
        if (std::string(c.m_szMethod) == "GET" && c.m_ullFirst == 0 && c.m_ullCount == 0 && strFile.size() == 1000 &&
            std::u16string(c.m_wszName) == u"f.mp4")
        {
            EXPECT_NE(strBytes.find("Content-Type: video/mp4\r\n"), std::string::npos);
        }
    }
}
