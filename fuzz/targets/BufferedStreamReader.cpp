// The read buffer in front of every connection (HTTP, RTSP, messaging). The
// input is a buffer size, a chunk size, a count of operations, the
// operations (two bytes each), then the bytes the peer sends, delivered as
// the operations say. Whatever the calls, every byte handed out is the peer's
// byte at the position the reader says it has consumed, and nothing is
// consumed that was not delivered.

#include "foundation/netside/BufferedStreamReader.h"
#include "security/tests/TlsTestSupport.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

namespace
{
// Holds the reader against the peer's stream, which serves as the reference copy: a position in
// GetConsumedBytes() is also an index into that stream. The target slices its input into settings,
// two-byte operations and stream bytes, then runs the operations on one reader over an in-memory
// connection. Before a call it notes the consumed position; afterwards it compares what came out
// with the stream from there on. m_uiDelivered is shared between the two: the deliver operation
// raises it, and the checks use it as the upper limit.
class CChecker
{
public:
    CChecker(CBufferedStreamReader& reader, std::string_view svStream) : m_Reader(reader), m_svStream(svStream) {}

    int64_t Consumed() const { return m_Reader.GetConsumedBytes(); }

    // Bytes handed out from the position consumed before the call.
    void CheckBytes(int64_t llFrom, const void* pBytes, int iCount) const
    {
        FUZZ_CHECK(iCount >= 0);
        // The limit is what was delivered, not the stream's full size, so bytes reported before
        // they arrived fail here. It also keeps the memcmp below inside the stream.
        FUZZ_CHECK(llFrom >= 0 && llFrom + iCount <= (int64_t)m_uiDelivered);
        FUZZ_CHECK(iCount == 0 || memcmp(m_svStream.data() + llFrom, pBytes, (size_t)iCount) == 0);
    }
    void CheckProgress(int64_t llBefore) const
    {
        const int64_t llNow = Consumed();
        FUZZ_CHECK(llNow >= llBefore);
        FUZZ_CHECK(llNow <= (int64_t)m_uiDelivered);
        // Unread bytes stay below the buffer size, leaving room for the zero that the default
        // operation expects after them. With a size of 1, nothing may be left unread.
        FUZZ_CHECK(m_Reader.GetUnreadCount() >= 0 && m_Reader.GetUnreadCount() < (int)m_Reader.GetSize());
    }

    size_t m_uiDelivered = 0;

private:
    CBufferedStreamReader& m_Reader;
    // A view into the fuzz input, not a copy, so the input must outlive the checker.
    std::string_view m_svStream;
};

// The entry starting with a zero byte has a strlen of 0, so its length of 2 is set by hand where
// the delimiter is chosen.
const char* const DELIMITERS[] = {"\r\n\r\n", "\r\n", "\n", "--", "<", "\0\1", "$"};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    CFuzzInput input(pData, uiSize);
    // Gives 1 to 4096: at most 1 + 255 + 15 * 256.
    const uint32_t uiBufferSize = 1 + input.TakeByte() + (input.TakeByte() & 0x0F) * 256;
    const int iChunk = input.TakeByte();
    const int iOperations = 1 + input.TakeByte() % 64;
    const std::string_view svOperations = input.TakeBytes(2 * (size_t)iOperations);
    const std::string_view svStream = input.TakeRest();

    tlstest::CMemoryConnection connection;
    connection.SetChunk(iChunk);
    CBufferedStreamReader reader(&connection, uiBufferSize);
    CChecker checker(reader, svStream);
    std::vector<uint8_t> destination;
    // Goes by the bytes really taken, so a short input runs fewer operations, and an odd last byte
    // is dropped.
    for (size_t i = 0; i + 1 < svOperations.size(); i += 2)
    {
        // The low seven bits choose the operation and bit 7 scales its count: 0x81 with argument
        // 16 is a Read of 1024 bytes.
        const uint8_t ucOperation = (uint8_t)svOperations[i];
        const int iArgument = (uint8_t)svOperations[i + 1];
        // Large counts go past the buffer, to the paths that read the
        // connection directly.
        const int iCount = ucOperation & 0x80 ? iArgument * 64 : iArgument;
        const int64_t llBefore = checker.Consumed();
        const char* szDelimiter = DELIMITERS[(size_t)iArgument % std::size(DELIMITERS)];
        const int iDelimiterLength = szDelimiter[0] ? (int)strlen(szDelimiter) : 2;
        std::string strOut;
        int iDone = 0;
        switch (ucOperation & 0x7F)
        {
        case 0:
        {
            // Delivers at least one byte while the stream lasts, and nothing once it is used up.
            const size_t uiCount = std::min(svStream.size() - checker.m_uiDelivered, (size_t)iCount * 8 + 1);
            connection.Deliver(svStream.data() + checker.m_uiDelivered, (int)uiCount);
            checker.m_uiDelivered += uiCount;
            continue;
        }
        case 1:
        case 2:
            // The extra byte gives data() real storage even when the count is 0.
            destination.assign((size_t)iCount + 1, 0);
            iDone = reader.Read(destination.data(), iCount, (ucOperation & 0x7F) == 2);
            FUZZ_CHECK(iDone <= iCount);
            checker.CheckBytes(llBefore, destination.data(), iDone);
            FUZZ_CHECK(checker.Consumed() == llBefore + iDone);
            break;
        case 3:
            destination.assign((size_t)iCount + 1, 0);
            iDone = reader.ReadWithoutAdvance(destination.data(), iCount);
            FUZZ_CHECK(iDone <= iCount);
            checker.CheckBytes(llBefore, destination.data(), iDone);
            // A peek must leave the position where it was.
            FUZZ_CHECK(checker.Consumed() == llBefore);
            break;
        case 4:
            iDone = reader.Skip(iCount, iArgument & 1);
            FUZZ_CHECK(iDone >= 0 && iDone <= iCount);
            FUZZ_CHECK(checker.Consumed() == llBefore + iDone);
            break;
        case 5:
        {
            int iPassed = 0;
            const bool bFound = reader.ReadUntilChar(szDelimiter[0], iArgument & 1, &iPassed);
            // With bit 0 of the argument set, the found character is consumed as well. For "ab\n"
            // read from position 0, argument 2 seeks the newline and ends at 2; argument 9 seeks
            // the same one and ends at 3.
            FUZZ_CHECK(checker.Consumed() == llBefore + iPassed + (bFound && (iArgument & 1) ? 1 : 0));
            if (bFound)
                FUZZ_CHECK(svStream[(size_t)(llBefore + iPassed)] == szDelimiter[0]);
            break;
        }
        case 6:
        {
            destination.assign((size_t)iCount + 1, 0);
            // Starting at -1 exposes a call that returns without setting the count, unless it
            // refused the delimiter.
            int iCopied = -1;
            const int iStatus = reader.ReadBinaryUntilText(destination.data(), iCount, szDelimiter,
                                                           iDelimiterLength, &iCopied);
            if (iStatus != READ_BAD_DELIMITER)
            {
                FUZZ_CHECK(iCopied >= 0 && iCopied <= iCount);
                checker.CheckBytes(llBefore, destination.data(), iCopied);
                if (iStatus == READ_DELIMITER_FOUND)
                    FUZZ_CHECK(svStream.substr((size_t)(llBefore + iCopied), (size_t)iDelimiterLength) ==
                               std::string_view(szDelimiter, (size_t)iDelimiterLength));
            }
            break;
        }
        case 7:
        {
            int iPassed = -1;
            if (reader.ReadUntilText(szDelimiter, iDelimiterLength, &iPassed) == READ_DELIMITER_FOUND)
                FUZZ_CHECK(svStream.substr((size_t)(llBefore + iPassed), (size_t)iDelimiterLength) ==
                           std::string_view(szDelimiter, (size_t)iDelimiterLength));
            break;
        }
        case 8:
            reader.ReadStringEndingWith(strOut, szDelimiter, iArgument & 1, iCount);
            // The text must match the stream from the old position, whether or not the delimiter
            // was kept in it.
            checker.CheckBytes(llBefore, strOut.data(), (int)strOut.size());
            break;
        case 9:
        {
            const int iStatus = reader.ReadLine(strOut, iCount);
            checker.CheckBytes(llBefore, strOut.data(), (int)strOut.size());
            // A line comes back without its newline, and one over the limit comes back empty, not
            // cut short.
            FUZZ_CHECK(strOut.find('\n') == std::string::npos);
            if (iStatus == READ_LINE_TOO_LONG)
                FUZZ_CHECK(strOut.empty());
            break;
        }
        // This and the next two operations hand out no bytes, so CheckProgress alone judges them.
        case 10:
            reader.GetReadQueueState();
            break;
        case 11:
            reader.GetAvailableReadQueueState();
            break;
        case 12:
            reader.UpdateInputBuffer();
            break;
        case 13:
            // Changes the chunk size midway, so later reads meet differently sized pieces.
            connection.SetChunk(iArgument);
            break;
        default:
        {
            const uint8_t* pContent = nullptr;
            const int iUnread = reader.GetInputContentBuffer(&pContent);
            if (iUnread > 0)
            {
                checker.CheckBytes(llBefore, pContent, iUnread);
                // The byte after the unread content must be zero, so the content can be read as
                // terminated text.
                FUZZ_CHECK(pContent[iUnread] == 0);
            }
            break;
        }
        }
        checker.CheckProgress(llBefore);
    }
    return 0;
}
