/*
 * Checks CBufferedStreamReader against a scripted source, so that the test and not a network
 * decides when bytes arrive. A test queues pieces with Arrive, calls the reader, and compares its
 * answer, the text it gives and what is left to read. One Receive takes from one piece at most,
 * which lets a line end or a delimiter be split between two reads at a chosen byte. The fixture
 * holds a reference on the source for the whole test, so several readers can share it and its
 * counters can be read after a reader is gone.
 */
#include "foundation/netside/BufferedStreamReader.h"

#include "foundation/RefCounted.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace
{
// A source whose bytes arrive in the pieces the test gives: each piece is
// available only after the previous one was taken completely.
class CScriptedSource : public IConnection
{
public:
    void Arrive(const std::string& strPiece) { m_Pieces.push_back(strPiece); }

    void Disconnect() override { m_bDisconnected = true; }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void*, int, IDataTransportHandler*) override { return 0; }
    int Receive(void* pBuffer, int iSize) override
    {
        // Counted before the early return, so that a count of 0 proves the source was not asked,
        // not merely that it gave nothing.
        ++m_iReceives;
        if (m_Pieces.empty() || iSize <= 0)
            return 0;
        std::string& strPiece = m_Pieces.front();
        // The count stops at the end of the front piece even when iSize asks for more: with room
        // for 15, a 40-byte piece gives 15, 15 and 10 over three calls.
        const int iCount = std::min(iSize, static_cast<int>(strPiece.size()));
        memcpy(pBuffer, strPiece.data(), static_cast<size_t>(iCount));
        strPiece.erase(0, static_cast<size_t>(iCount));
        if (strPiece.empty())
            m_Pieces.pop_front();
        return iCount;
    }
    int GetConnectionStatus() override { return CONNECTION_STATUS_CONNECTED; }
    int Reconnect() override { return RECONNECT_NOT_POSSIBLE; }
    int GetReadQueueState() override { return m_Pieces.empty() ? READ_QUEUE_OPEN : READ_QUEUE_INPUT_SIGNALLED; }
    int GetAvailableReadQueueLength() override
    {
        return m_Pieces.empty() ? 0 : static_cast<int>(m_Pieces.front().size());
    }
    int GetAvailableWriteQueueLength() override { return 0; }
    int GetMaxWriteQueueLength() override { return 0; }
    int64_t GetOutputQueueDelayTime() override { return 0; }

    std::deque<std::string> m_Pieces;
    int m_iReceives = 0;
    bool m_bDisconnected = false;
};

class BufferedStreamReaderTest : public testing::Test
{
protected:
    BufferedStreamReaderTest()
    {
        m_pSource = new AutoDeleteSimpleObjectImpl<CScriptedSource>();
        m_pSource->AddRef();
    }
    ~BufferedStreamReaderTest() override { m_pSource->Release(); }

    CScriptedSource* m_pSource;
};
} // namespace

TEST_F(BufferedStreamReaderTest, NeverHoldsMoreThanSizeLessOneAndKeepsTheNul)
{
    CBufferedStreamReader reader(m_pSource, 16);
    m_pSource->Arrive(std::string(40, 'x'));
    EXPECT_EQ(reader.RefillBuffer(0), 15);
    const uint8_t* pContent = nullptr;
    EXPECT_EQ(reader.GetInputContentBuffer(&pContent), 15);
    EXPECT_EQ(pContent[15], 0);
    // 25 of the 40 bytes still wait at the source, so the 0 comes from the full buffer and not
    // from missing input.
    EXPECT_EQ(reader.RefillBuffer(15), 0); // no room behind
}

TEST_F(BufferedStreamReaderTest, ReadLineEndings)
{
    CBufferedStreamReader reader(m_pSource, 64);
    m_pSource->Arrive("ab\r\ncd\n");
    std::string strLine;
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_CRLF);
    EXPECT_EQ(strLine, "ab");
    // The string is emptied between finished lines but not after READ_LINE_NEED_MORE, as the text
    // given so far belongs to the line that is still coming.
    strLine.clear();
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_LF);
    EXPECT_EQ(strLine, "cd");
    strLine.clear();
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_NEED_MORE);
    m_pSource->Arrive("ef\rgh\n");
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_CR);
    EXPECT_EQ(strLine, "ef");
}

TEST_F(BufferedStreamReaderTest, CarriageReturnAtTheEndWaitsForItsLineFeed)
{
    CBufferedStreamReader reader(m_pSource, 64);
    m_pSource->Arrive("ab\r");
    std::string strLine;
    // No false empty line: the line ends only when the next byte is known.
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_NEED_MORE);
    EXPECT_EQ(strLine, "ab");
    // This LF completes the CR of the earlier piece: the result is one CRLF line, and the next
    // line follows with no empty one between.
    m_pSource->Arrive("\nnext\n");
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_CRLF);
    EXPECT_EQ(strLine, "ab");
    strLine.clear();
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_LF);
    EXPECT_EQ(strLine, "next");
    // A CR followed by another byte is a CR line.
    strLine.clear();
    m_pSource->Arrive("x\r");
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_NEED_MORE);
    m_pSource->Arrive("y\n");
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_CR);
    EXPECT_EQ(strLine, "x");
}

TEST_F(BufferedStreamReaderTest, OneByteBufferStillEndsItsLines)
{
    // Nothing fits behind a CR here: the CR ends the line on its own and the
    // LF after it gives an empty line, instead of waiting for ever.
    CBufferedStreamReader reader(m_pSource, 2);
    // Size 2 leaves one byte beside the NUL, so a, b, CR and LF pass through the buffer one at a
    // time.
    m_pSource->Arrive("ab\r\nc\n");
    std::string strLine;
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_CR);
    EXPECT_EQ(strLine, "ab");
    strLine.clear();
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_LF);
    EXPECT_EQ(strLine, "");
    EXPECT_EQ(reader.ReadLine(strLine, 100), READ_LINE_LF);
    EXPECT_EQ(strLine, "c");
}

TEST_F(BufferedStreamReaderTest, ReadLineLimits)
{
    CBufferedStreamReader reader(m_pSource, 64);
    // Twelve bytes with no line end pass the maximum of 10, so the call gives up without waiting
    // for the end, and the caller gets no part of the line.
    m_pSource->Arrive("0123456789ab");
    std::string strLine;
    EXPECT_EQ(reader.ReadLine(strLine, 10), READ_LINE_TOO_LONG);
    EXPECT_EQ(strLine, "");
    // Without a maximum of the caller's, a line still cannot grow for ever.
    CBufferedStreamReader unbounded(m_pSource, 4096);
    for (int i = 0; i < 40; ++i)
        m_pSource->Arrive(std::string(2000, 'z'));
    int iResult = READ_LINE_NEED_MORE;
    // The maximum of 0 selects the default one, which has to lie below the 80000 bytes queued
    // here. The limit of 100 rounds ends the loop if the reader does not give up, and the check
    // after it then fails.
    for (int i = 0; i < 100 && iResult == READ_LINE_NEED_MORE; ++i)
        iResult = unbounded.ReadLine(strLine, 0);
    EXPECT_EQ(iResult, READ_LINE_TOO_LONG);
    EXPECT_LE(strLine.size(), static_cast<size_t>(READ_LINE_DEFAULT_MAXIMUM));
}

TEST_F(BufferedStreamReaderTest, DelimiterSplitOverTwoArrivals)
{
    CBufferedStreamReader reader(m_pSource, 64);
    // Three of the delimiter's four bytes have arrived. They must be kept as a possible start, or
    // the LF of the next piece would not complete a match.
    m_pSource->Arrive("header\r\n\r");
    int iCount = -1;
    EXPECT_EQ(reader.ReadUntilText("\r\n\r\n", 4, &iCount), READ_NEED_MORE);
    m_pSource->Arrive("\nbody");
    EXPECT_EQ(reader.ReadUntilText("\r\n\r\n", 4, &iCount), READ_DELIMITER_FOUND);
    char abRest[16] = {};
    // The delimiter stays unread: the text before it is consumed, and the 8 bytes that follow are
    // the 4 of the delimiter and the 4 of the body.
    EXPECT_EQ(reader.Read(abRest, 8, false), 8);
    EXPECT_EQ(std::string(abRest, 8), "\r\n\r\nbody");
}

TEST_F(BufferedStreamReaderTest, BinaryUntilTextWithASmallRoom)
{
    CBufferedStreamReader reader(m_pSource, 64);
    m_pSource->Arrive("0123456789--end");
    char abRoom[4];
    int iCount = -1;
    EXPECT_EQ(reader.ReadBinaryUntilText(abRoom, 4, "--", 2, &iCount), READ_DESTINATION_FULL);
    EXPECT_EQ(iCount, 4);
    EXPECT_EQ(std::string(abRoom, 4), "0123");
    char abMore[32];
    EXPECT_EQ(reader.ReadBinaryUntilText(abMore, sizeof(abMore), "--", 2, &iCount), READ_DELIMITER_FOUND);
    EXPECT_EQ(iCount, 6);
    EXPECT_EQ(std::string(abMore, 6), "456789");
    EXPECT_EQ(reader.ReadBinaryUntilText(abMore, sizeof(abMore), "", 0, &iCount), READ_BAD_DELIMITER);
    // A reader of size 64 holds at most 63 bytes, so a delimiter of 64 could never lie whole in
    // its buffer and is refused.
    EXPECT_EQ(reader.ReadBinaryUntilText(abMore, sizeof(abMore), std::string(64, '-').data(), 64, &iCount),
              READ_BAD_DELIMITER);
}

TEST_F(BufferedStreamReaderTest, StringEndingWith)
{
    CBufferedStreamReader reader(m_pSource, 32);
    std::string strOut;
    EXPECT_EQ(reader.ReadStringEndingWith(strOut, "", false, 0), READ_BAD_DELIMITER);
    m_pSource->Arrive("name=value;rest");
    EXPECT_EQ(reader.ReadStringEndingWith(strOut, ";", true, 0), READ_DELIMITER_FOUND);
    EXPECT_EQ(strOut, "name=value;");
    strOut.clear();
    // The word rest is still unread, so this string has 4 + 50 = 54 bytes before its terminator,
    // over both the maximum of 20 and the 31 bytes the buffer can hold.
    m_pSource->Arrive(std::string(50, 'q') + ";");
    EXPECT_EQ(reader.ReadStringEndingWith(strOut, ";", false, 20), READ_DESTINATION_FULL);
    EXPECT_EQ(strOut, "");
    // A terminator behind a NUL byte is still found.
    CBufferedStreamReader other(m_pSource, 32);
    m_pSource->m_Pieces.clear();
    m_pSource->Arrive(std::string("a\0b;", 4));
    strOut.clear();
    EXPECT_EQ(other.ReadStringEndingWith(strOut, ";", false, 0), READ_DELIMITER_FOUND);
    EXPECT_EQ(strOut, std::string("a\0b", 3));
}

// A string over the maximum is lost through its terminator whether its end
// had arrived or not, a terminator split between pieces included; the next
// string reads the same at every split.
TEST_F(BufferedStreamReaderTest, StringTooLongIsLostWholeAtEverySplit)
{
    const std::string strInput = std::string(70, 'q') + "</end>" + "short</end>";
    for (size_t uiSplit = 0; uiSplit <= strInput.size(); ++uiSplit)
    {
        m_pSource->m_Pieces.clear();
        CBufferedStreamReader reader(m_pSource, 32);
        if (uiSplit > 0)
            m_pSource->Arrive(strInput.substr(0, uiSplit));
        std::vector<int> results;
        std::vector<std::string> strings;
        std::string strOut;
        bool bRestArrived = false;
        while (strings.size() < 2)
        {
            const int iResult = reader.ReadStringEndingWith(strOut, "</end>", false, 20);
            if (iResult == READ_NEED_MORE)
            {
                // Once all input is there, a second request for more means that bytes were lost;
                // the assert leaves the test here instead of feeding the rest twice.
                ASSERT_FALSE(bRestArrived) << uiSplit;
                m_pSource->Arrive(strInput.substr(uiSplit));
                bRestArrived = true;
                continue;
            }
            results.push_back(iResult);
            strings.push_back(strOut);
            strOut.clear();
        }
        EXPECT_EQ(results, (std::vector<int>{READ_DESTINATION_FULL, READ_DELIMITER_FOUND})) << uiSplit;
        EXPECT_EQ(strings, (std::vector<std::string>{"", "short"})) << uiSplit;
        // Discarded bytes count as consumed too: 76 for the long string with its terminator and 11
        // for the short one give 87.
        EXPECT_EQ(reader.GetConsumedBytes(), static_cast<int64_t>(strInput.size())) << uiSplit;
    }
}

TEST_F(BufferedStreamReaderTest, PeekThenReadAndZeroCounts)
{
    CBufferedStreamReader reader(m_pSource, 64);
    char abBuffer[8] = {};
    EXPECT_EQ(reader.Read(abBuffer, 0, true), 0);
    EXPECT_EQ(m_pSource->m_iReceives, 0);
    m_pSource->Arrive("peekable");
    char abPeek[4];
    EXPECT_EQ(reader.ReadWithoutAdvance(abPeek, 4), 4);
    EXPECT_EQ(reader.Read(abBuffer, 4, false), 4);
    EXPECT_EQ(std::string(abPeek, 4), std::string(abBuffer, 4));
    // The peek moved nothing, so the read of 4 leaves "able"; skipping 2 leaves "le", and the read
    // of 8 then gives a short count of 2.
    EXPECT_EQ(reader.Skip(2, true), 2);
    EXPECT_EQ(reader.Read(abBuffer, 8, false), 2);
    EXPECT_EQ(std::string(abBuffer, 2), "le");
    EXPECT_EQ(reader.GetConsumedBytes(), 8);
}

TEST_F(BufferedStreamReaderTest, UntilCharAndQueueStates)
{
    CBufferedStreamReader reader(m_pSource, 64);
    EXPECT_EQ(reader.GetReadQueueState(), READ_QUEUE_OPEN);
    m_pSource->Arrive("abc:def");
    int iCount = 0;
    EXPECT_TRUE(reader.ReadUntilChar(':', true, &iCount));
    EXPECT_EQ(iCount, 3);
    EXPECT_EQ(reader.GetReadQueueState(), READ_QUEUE_INPUT_SIGNALLED);
    // The ':' was consumed with the text before it, though the count of 3 leaves it out, so only
    // "def" remains.
    EXPECT_EQ(reader.GetAvailableReadQueueState(), 3);
    EXPECT_FALSE(reader.ReadUntilChar('!', false, &iCount));
    // The count adds to what the caller passes in: 3 from the first call plus the 3 bytes of "def"
    // searched in vain.
    EXPECT_EQ(iCount, 6);
    CBufferedStreamReader sourceless(nullptr, 16);
    EXPECT_EQ(sourceless.GetReadQueueState(), READ_QUEUE_CLOSED);
    EXPECT_EQ(sourceless.RefillBuffer(0), 0);
}

TEST_F(BufferedStreamReaderTest, CloseSourceDisconnectsIt)
{
    {
        CBufferedStreamReader reader(m_pSource, 16);
        // The flag acts when the reader is destroyed, so the inner block has to end before the
        // check.
        reader.SetCloseSource(true);
    }
    EXPECT_TRUE(m_pSource->m_bDisconnected);
}

// Every operation on a reader that has received nothing yet (its buffer is
// taken with the first bytes) finds nothing and keeps it usable.
TEST_F(BufferedStreamReaderTest, NothingReceivedYetThenBytes)
{
    CBufferedStreamReader reader(m_pSource, 32);
    EXPECT_EQ(reader.GetSize(), 32u);
    const uint8_t* pContent = reinterpret_cast<const uint8_t*>("x");
    EXPECT_EQ(reader.GetInputContentBuffer(&pContent), 0);
    char abOut[8];
    EXPECT_EQ(reader.Read(abOut, 4, false), 0);
    EXPECT_EQ(reader.ReadWithoutAdvance(abOut, 4), 0);
    EXPECT_EQ(reader.Skip(3, true), 0);
    int iCount = 0;
    EXPECT_FALSE(reader.ReadUntilChar('\n', true, &iCount));
    EXPECT_EQ(reader.ReadUntilText("\r\n", 2, &iCount), READ_NEED_MORE);
    std::string strOut;
    EXPECT_EQ(reader.ReadStringEndingWith(strOut, "\r\n", false, 0), READ_NEED_MORE);
    EXPECT_EQ(reader.ReadLine(strOut, 0), READ_LINE_NEED_MORE);
    reader.UpdateInputBuffer();
    EXPECT_EQ(reader.GetReadQueueState(), READ_QUEUE_OPEN);
    EXPECT_EQ(reader.GetAvailableReadQueueState(), 0);
    EXPECT_EQ(reader.GetConsumedBytes(), 0);

    m_pSource->Arrive("line\r\nrest");
    EXPECT_EQ(reader.ReadLine(strOut, 0), READ_LINE_CRLF);
    EXPECT_EQ(strOut, "line");
    EXPECT_EQ(reader.GetInputContentBuffer(&pContent), 4);
    // Read as a C string without its length, which works because the reader keeps a NUL behind the
    // content.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pContent)), "rest");
}
