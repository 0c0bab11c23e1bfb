/*
 * Checks the log buffers that one thread fills with text lines while another reads them out as raw
 * blocks, and the map that hands such buffers out by id. The tests log through LogText or
 * LogFormatted and read back through Drain, which peeks at a block and then releases it. The
 * reference count runs through the map tests: Find adds a reference which the caller must release,
 * while the pointer from Create rests on the map's own reference. The last test joins both sides,
 * with a writer thread and a reader that looks the buffer up anew on every pass.
 */
#include "foundation/TextLogBuffers.h"

#include "foundation/RefCounted.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace
{
// Reads until PeekBlockToRead returns null. The text may come in several blocks, and each must be
// released with the length that was peeked, or the loop would meet the same bytes again.
std::string Drain(CTextLogBuffer* pBuffer)
{
    std::string strOut;
    int iLength = 0;
    while (uint8_t* pBlock = pBuffer->PeekBlockToRead(&iLength))
    {
        strOut.append(reinterpret_cast<const char*>(pBlock), iLength);
        EXPECT_TRUE(pBuffer->ReleaseReadBlock(pBlock, iLength));
    }
    return strOut;
}
}

TEST(TextLogBuffer, TakesLinesAtItsLevelAndAbove)
{
    CTextLogBuffersMap map;
    int32_t iID = 0;
    CTextLogBuffer* pBuffer = map.Create(&iID);
    ASSERT_NE(pBuffer, nullptr);
    EXPECT_EQ(pBuffer->GetCapacity(), 4096);
    EXPECT_EQ(pBuffer->GetLogLevel(), LOG_LEVEL_STATUS);
    // The loop starts below the status level, and the line for that first level is missing from
    // the expected text.
    for (int iLevel = LOG_LEVEL_UNDEFINED; iLevel <= LOG_LEVEL_ERROR; ++iLevel)
        pBuffer->LogText(iLevel, ("level " + std::to_string(iLevel)).c_str());
    EXPECT_EQ(Drain(pBuffer), "level 1\r\nlevel 2\r\nlevel 3\r\n");
    pBuffer->LogFormatted(LOG_LEVEL_UNDEFINED, "%d", 0);
    pBuffer->LogFormatted(LOG_LEVEL_WARNING, "%s=%d", "count", 42);
    EXPECT_EQ(Drain(pBuffer), "count=42\r\n");
}

TEST(TextLogBuffer, HtmlLineBreaksAndOverlongFormattedLines)
{
    auto* pBuffer = new AutoDeleteThreadObjectImpl<CTextLogBuffer>();
    // No map holds this buffer, so this reference is the only one and the Release at the end must
    // return 0.
    pBuffer->AddRef();
    pBuffer->SetCapacity(4096);
    pBuffer->SetHtmlLineBreaks();
    pBuffer->LogText(LOG_LEVEL_STATUS, "abc");
    EXPECT_EQ(Drain(pBuffer), "abc<br/>");
    // An overlong formatted line is dropped whole, not cut, so nothing becomes readable.
    const std::string strLong(600, 'x');
    pBuffer->LogFormatted(LOG_LEVEL_ERROR, "%s", strLong.c_str());
    EXPECT_EQ(pBuffer->GetAvailableToRead(), 0);
    // 511 characters is the longest formatted text that passes and 512 is refused. The break is
    // not counted in that limit: 511 characters plus the 5 of the break are read back.
    const std::string strFits(511, 'y');
    pBuffer->LogFormatted(LOG_LEVEL_ERROR, "%s", strFits.c_str());
    EXPECT_EQ(Drain(pBuffer), strFits + "<br/>");
    const std::string strTooLong(512, 'z');
    pBuffer->LogFormatted(LOG_LEVEL_ERROR, "%s", strTooLong.c_str());
    EXPECT_EQ(pBuffer->GetAvailableToRead(), 0);
    EXPECT_EQ(pBuffer->Release(), 0);
}

TEST(TextLogBuffer, ALineLargerThanTheFreeSpaceIsCut)
{
    CTextLogBuffersMap map;
    int32_t iID = 0;
    CTextLogBuffer* pBuffer = map.Create(&iID);
    ASSERT_NE(pBuffer, nullptr);
    pBuffer->SetCapacity(8);
    // Ten characters and the line break need 12 bytes. The first 8 are stored and the break is
    // lost with the rest.
    pBuffer->LogText(LOG_LEVEL_ERROR, "0123456789");
    EXPECT_EQ(Drain(pBuffer), "01234567");
}

TEST(TextLogBuffersMap, FindRemoveAndFinishedBuffers)
{
    CTextLogBuffersMap map;
    int32_t iFirst = 0, iSecond = 0;
    CTextLogBuffer* pFirst = map.Create(&iFirst);
    CTextLogBuffer* pSecond = map.Create(&iSecond);
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_GT(iFirst, 0);
    EXPECT_GT(iSecond, 0);
    EXPECT_NE(iFirst, iSecond);

    CTextLogBuffer* pFound = map.Find(iFirst);
    ASSERT_EQ(pFound, pFirst);
    map.Remove(iFirst);
    EXPECT_EQ(map.Find(iFirst), nullptr);
    // The reader's own reference keeps the removed buffer alive.
    pFound->LogText(LOG_LEVEL_ERROR, "still here");
    EXPECT_EQ(Drain(pFound), "still here\r\n");
    // Zero shows that Remove gave up the map's reference and that Create had left none with the
    // caller. pFound must not be used after this.
    EXPECT_EQ(pFound->Release(), 0);
    map.Remove(iFirst);  // not in the map: nothing happens

    pSecond->LogText(LOG_LEVEL_ERROR, "unread");
    pSecond->EndOfStream();
    // Finished means that the stream has ended and that everything was read. Here only the first
    // half holds.
    map.RemoveIfFinished(iSecond, pSecond);
    CTextLogBuffer* pStill = map.Find(iSecond);
    ASSERT_EQ(pStill, pSecond);  // text left to read: kept
    Drain(pStill);
    map.RemoveIfFinished(iSecond + 1, pStill);  // another id: not this entry
    EXPECT_NE(map.Find(iSecond), nullptr);
    pStill->Release();  // the Find just above
    map.RemoveIfFinished(iSecond, pStill);
    EXPECT_EQ(map.Find(iSecond), nullptr);
    // The map's reference went with the entry and the extra Find was balanced above, so this one
    // is the last.
    EXPECT_EQ(pStill->Release(), 0);
}

TEST(TextLogBuffersMap, IdsAreDistinctAndPositive)
{
    CTextLogBuffersMap map;
    std::set<int32_t> ids;
    for (int i = 0; i < 200; ++i)
    {
        int32_t iID = 0;
        ASSERT_NE(map.Create(&iID), nullptr);
        EXPECT_GT(iID, 0);
        ids.insert(iID);
    }
    // The set swallows duplicates, so a repeated id would make it smaller than 200.
    EXPECT_EQ(ids.size(), 200u);
}

TEST(TextLogBuffer, JobWritesWhileAPageReads)
{
    CTextLogBuffersMap map;
    int32_t iID = 0;
    CTextLogBuffer* pCreated = map.Create(&iID);
    ASSERT_NE(pCreated, nullptr);
    constexpr int LINES = 2000;
    // The job takes no reference of its own. It relies on the map entry, which must stay until the
    // stream has ended, so EndOfStream has to be the job's last use of the pointer.
    std::thread job([pCreated] {
        for (int i = 0; i < LINES; ++i)
        {
            char szLine[32];
            snprintf(szLine, sizeof(szLine), "line %d", i);
            // The page reads slower than the job writes: wait for room rather
            // than lose lines, as a progress job would not.
            while (pCreated->GetFreeSpace() < static_cast<int>(strlen(szLine)) + 2)
                std::this_thread::yield();
            // This is the only writer, so the room found above can only grow until the line is
            // stored. The 2 in that check is for the line break added here.
            pCreated->LogText(LOG_LEVEL_STATUS, szLine);
        }
        pCreated->EndOfStream();
    });
    std::string strAll;
    for (;;)
    {
        CTextLogBuffer* pBuffer = map.Find(iID);
        if (!pBuffer)
            break;
        strAll += Drain(pBuffer);
        // Text that arrives after Drain returned keeps the entry in the map, and the next pass
        // reads it. The loop ends when Find no longer returns the buffer.
        map.RemoveIfFinished(iID, pBuffer);
        pBuffer->Release();
    }
    job.join();
    std::string strExpected;
    for (int i = 0; i < LINES; ++i)
        strExpected += "line " + std::to_string(i) + "\r\n";
    EXPECT_EQ(strAll, strExpected);
}
