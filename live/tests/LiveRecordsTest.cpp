#include "live/MediaFrameAssembler.h"
#include "live/MonitorChannels.h"

#include "documents/XMLDocument.h"
#include "foundation/RefCounted.h"
#include "messaging/context/BinaryPacketFields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct SFragment
{
    uint32_t uiSequence;
    uint32_t uiFlags;
    const char* szPayload;
    bool bTaken;
    const char* szFrame; // the complete frame after this fragment, or null
};

void Feed(CMediaFrameAssembler& assembler, const std::vector<SFragment>& fragments)
{
    for (const SFragment& row : fragments)
    {
        SMediaPacketInfo info;
        info.m_uiSequence = row.uiSequence;
        info.m_uiFlags = row.uiFlags;
        info.m_pPayload = reinterpret_cast<const uint8_t*>(row.szPayload);
        info.m_iPayloadLength = static_cast<int32_t>(std::string(row.szPayload).size());
        EXPECT_EQ(assembler.AddFragment(info), row.bTaken) << row.uiSequence;
        const uint8_t* pData = nullptr;
        int32_t iLength = 0;
        EXPECT_EQ(assembler.GetFrame(&pData, &iLength), row.szFrame != nullptr) << row.uiSequence;
        if (row.szFrame)
        {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)), row.szFrame);
        }
    }
}
} // namespace

TEST(MediaFrameAssembler, FragmentsJoinOnlyInSequence)
{
    CMediaFrameAssembler assembler;
    Feed(assembler, {
                        {7, 0x00, "x", false, nullptr},   // nothing open
                        {10, 0x01, "ab", true, nullptr},  // opens
                        {11, 0x00, "cd", true, nullptr},  // continues
                        {12, 0x02, "ef", true, "abcdef"}, // completes
                        {20, 0x03, "whole", true, "whole"},
                        {30, 0x01, "12", true, nullptr},
                        {32, 0x02, "34", false, nullptr}, // a gap drops the frame
                        {33, 0x02, "56", false, nullptr}, // and nothing is open after it
                        {40, 0x01, "n", true, nullptr},
                    });
    assembler.Release();
    const uint8_t* pData = nullptr;
    int32_t iLength = 0;
    EXPECT_FALSE(assembler.GetFrame(&pData, &iLength));
}

TEST(MonitorIdentification, BothFieldsGoOutAndComeBack)
{
    CMonitorIdentification identification;
    identification.UserName = u"ops";
    identification.Password = u"";
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", u"urn:velvane:kzt");
    identification.Write(root);
    std::string text;
    ASSERT_TRUE(document.SaveToUtf8Text(text));
    EXPECT_NE(text.find("<kzt:UserName>ops</kzt:UserName>"), std::string::npos);
    EXPECT_NE(text.find("<kzt:Password"), std::string::npos); // written also when empty

    struct SCase
    {
        const char* szXML;
        bool bRead;
        const char16_t* wszUser;
        const char16_t* wszPassword;
    };
    const SCase cases[] = {
        {"<kzt:MonitorIdentification xmlns:kzt=\"urn:velvane:kzt\"><kzt:UserName>ann</kzt:UserName>"
         "<kzt:Password>pw</kzt:Password></kzt:MonitorIdentification>",
         true, u"ann", u"pw"},
        // A missing child leaves the field as it was.
        {"<kzt:MonitorIdentification xmlns:kzt=\"urn:velvane:kzt\"><kzt:UserName>bob</kzt:UserName>"
         "</kzt:MonitorIdentification>",
         false, u"bob", u"keep"},
    };
    for (const SCase& row : cases)
    {
        CMonitorIdentification read;
        read.Password = u"keep";
        CXMLDocument input;
        CXMLElement element = input.LoadFromUtf8Text(row.szXML, static_cast<int32_t>(std::string(row.szXML).size()));
        ASSERT_TRUE(element.IsValid());
        EXPECT_EQ(read.FromXML(element), row.bRead);
        EXPECT_EQ(read.UserName, row.wszUser);
        EXPECT_EQ(read.Password, row.wszPassword);
    }
}
