#include "live/codec/MediaFrameAssembler.h"

#include "foundation/RefCounted.h"
#include "foundation/Streams.h"
#include "messaging/context/BinaryPacketFields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Keeps every frame written to it; takes at most m_iTake bytes of a write.
class CFramesWriter : public IStreamWriter
{
public:
    int Write(const void* pData, int iLength) override
    {
        const int iTaken = std::min(iLength, m_iTake);
        m_Frames.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iTaken));
        return iTaken;
    }
    void EndOfStream() override {}

    std::vector<std::string> m_Frames;
    int m_iTake = 1 << 30;
};

struct SFragment
{
    uint32_t uiIndex;
    uint32_t uiFlags;
    std::string sPayload;
    bool bTaken;
    const char* szFrame; // the completed frame held after this fragment, or null
};

SMediaPacketInfo Info(uint32_t uiIndex, uint32_t uiFlags, const std::string& sPayload)
{
    SMediaPacketInfo info;
    info.m_uiSequence = uiIndex;
    info.m_uiFlags = uiFlags;
    info.m_pPayload = reinterpret_cast<const uint8_t*>(sPayload.data());
    info.m_iPayloadLength = static_cast<int32_t>(sPayload.size());
    return info;
}

void Feed(CMediaFrameAssembler& assembler, const std::vector<SFragment>& fragments)
{
    for (const SFragment& row : fragments)
    {
        SCOPED_TRACE(row.uiIndex);
        EXPECT_EQ(assembler.AddFragment(Info(row.uiIndex, row.uiFlags, row.sPayload)), row.bTaken);
        const uint8_t* pData = nullptr;
        int32_t iLength = -1;
        ASSERT_EQ(assembler.GetCompletedFrame(&pData, &iLength), row.szFrame != nullptr);
        if (row.szFrame)
        {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)), row.szFrame);
            EXPECT_EQ(pData, assembler.GetBufferData());
        }
    }
}
} // namespace

TEST(MediaFrameAssembler, FragmentsJoinOnlyInSequence)
{
    CMediaFrameAssembler assembler;
    Feed(assembler, {
                        {7, 0x00, "x", false, nullptr},   // nothing in progress
                        {10, 0x01, "ab", true, nullptr},  // first
                        {11, 0x00, "cd", true, nullptr},  // continues
                        {12, 0x02, "ef", true, "abcdef"}, // last: complete
                        {13, 0x00, "zz", false, "abcdef"}, // not after a completed frame
                        {20, 0x03, "whole", true, "whole"},
                        {30, 0x01, "12", true, nullptr},
                        {32, 0x02, "34", false, nullptr}, // a gap loses the frame
                        {33, 0x02, "56", false, nullptr}, // and its later fragments
                        {31, 0x00, "78", true, nullptr},  // the missing one in time still fits
                        {40, 0x01, "n", true, nullptr},   // a new first fragment starts over
                        {41, 0x02, "", true, "n"},
                        {0xFFFFFFFF, 0x01, "w", true, nullptr}, // indexes wrap
                        {0, 0x02, "rap", true, "wrap"},
                    });
    assembler.Release();
    EXPECT_FALSE(assembler.GetCompletedFrame(nullptr, nullptr));
    // Usable again after Release.
    Feed(assembler, {{50, 0x03, "again", true, "again"}});
}

TEST(MediaFrameAssembler, AWriterGetsEachFrameAndNothingStays)
{
    auto* pWriter = new AutoDeleteSimpleObjectImpl<CFramesWriter>();
    pWriter->AddRef();
    {
        CMediaFrameAssembler assembler;
        assembler.SetSink(pWriter);
        const std::vector<SFragment> fragments = {
            {5, 0x03, "single", true, nullptr}, // written at once
            {10, 0x01, "ab", true, nullptr},
            {11, 0x00, "cd", true, nullptr},
            {12, 0x02, "ef", true, nullptr},
            {13, 0x00, "gh", false, nullptr}, // nothing in progress after a written frame
            {20, 0x01, "x", true, nullptr},
            {22, 0x02, "y", false, nullptr},
        };
        Feed(assembler, fragments);
        EXPECT_EQ(pWriter->m_Frames, (std::vector<std::string>{"single", "abcdef"}));

        // A writer that does not take all of a frame: the fragment reports it.
        pWriter->m_iTake = 3;
        EXPECT_FALSE(assembler.AddFragment(Info(30, 0x03, "whole")));
        EXPECT_TRUE(assembler.AddFragment(Info(31, 0x01, "ab")));
        EXPECT_FALSE(assembler.AddFragment(Info(32, 0x02, "cd")));
        EXPECT_EQ(pWriter->m_Frames.back(), "abc");
        EXPECT_FALSE(assembler.AddFragment(Info(33, 0x00, "ef")));

        // Without its writer the frame in progress goes too.
        pWriter->m_iTake = 1 << 30;
        EXPECT_TRUE(assembler.AddFragment(Info(40, 0x01, "ab")));
        assembler.ReleaseSinks();
        EXPECT_FALSE(assembler.AddFragment(Info(41, 0x02, "cd")));
        EXPECT_EQ(pWriter->m_Frames.size(), 4u);
        // The assembler's reference is gone: ours is the last.
        pWriter->AddRef();
        EXPECT_EQ(pWriter->Release(), 1);

        // The assembler keeps its own reference until it ends.
        assembler.SetSink(pWriter);
        pWriter->AddRef();
        EXPECT_EQ(pWriter->Release(), 2);
    }
    EXPECT_EQ(pWriter->Release(), 0);
}

TEST(MediaFrameAssembler, AFrameGrowingPastTheLimitIsLost)
{
    struct SCase
    {
        int32_t iLimit;
        std::vector<SFragment> fragments;
    };
    const std::string k400(400, 'k');
    const std::string k600(600, 'k');
    const std::string k1000 = k600 + k400;
    const std::vector<SCase> cases = {
        {1000, {{1, 0x01, k400, true, nullptr}, {2, 0x00, k400, true, nullptr}, {3, 0x02, k400, false, nullptr},
                {4, 0x02, "k", false, nullptr}, {5, 0x03, "ok", true, "ok"}}},
        {1000, {{1, 0x01, k600, true, nullptr}, {2, 0x02, k400, true, k1000.c_str()}}},
        {1000, {{1, 0x03, k600 + k600, false, nullptr}, {2, 0x02, "k", false, nullptr}}},
        // Values below 1 keep the default.
        {0, {{1, 0x01, k600 + k600, true, nullptr}}},
    };
    for (const SCase& row : cases)
    {
        CMediaFrameAssembler assembler;
        assembler.SetMaxFrameSize(row.iLimit);
        EXPECT_EQ(assembler.GetMaxFrameSize(), row.iLimit > 0 ? row.iLimit : DEFAULT_MAX_ASSEMBLED_FRAME_SIZE);
        Feed(assembler, row.fragments);
    }
}

// A frame of many fragments up to the default limit, and one byte past it.
TEST(MediaFrameAssembler, TheDefaultLimitIsEightMebibytes)
{
    CMediaFrameAssembler assembler;
    const std::string piece(1400, 'p');
    const uint32_t uiPieces = DEFAULT_MAX_ASSEMBLED_FRAME_SIZE / 1400;
    ASSERT_TRUE(assembler.AddFragment(Info(0, 0x01, piece)));
    for (uint32_t i = 1; i < uiPieces; ++i)
        ASSERT_TRUE(assembler.AddFragment(Info(i, 0x00, piece)));
    const int32_t iRest = DEFAULT_MAX_ASSEMBLED_FRAME_SIZE - int32_t(uiPieces * 1400);
    ASSERT_TRUE(assembler.AddFragment(Info(uiPieces, 0x02, std::string(size_t(iRest), 'r'))));
    int32_t iLength = 0;
    ASSERT_TRUE(assembler.GetCompletedFrame(nullptr, &iLength));
    EXPECT_EQ(iLength, DEFAULT_MAX_ASSEMBLED_FRAME_SIZE);

    ASSERT_TRUE(assembler.AddFragment(Info(0, 0x01, piece)));
    for (uint32_t i = 1; i < uiPieces; ++i)
        ASSERT_TRUE(assembler.AddFragment(Info(i, 0x00, piece)));
    EXPECT_FALSE(assembler.AddFragment(Info(uiPieces, 0x02, std::string(size_t(iRest) + 1, 'r'))));
    EXPECT_FALSE(assembler.GetCompletedFrame(nullptr, nullptr));
}
