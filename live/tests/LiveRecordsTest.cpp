/*
 * Checks that a monitor's user name and password are written as XML children and read back, and
 * that reading a record with a missing child reports failure while the field without a child keeps
 * its value.
 */
#include "live/MonitorChannels.h"

#include "documents/XMLDocument.h"
#include "foundation/RefCounted.h"
#include "messaging/context/BinaryPacketFields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        // The preset tells a field that was left alone from one that was read as empty: with no
        // Password child it must still be "keep" afterwards.
        read.Password = u"keep";
        CXMLDocument input;
        CXMLElement element = input.LoadFromUtf8Text(row.szXML, static_cast<int32_t>(std::string(row.szXML).size()));
        ASSERT_TRUE(element.IsValid());
        // A false result does not mean an untouched record: in the second row UserName becomes
        // "bob" although the missing Password makes the read fail.
        EXPECT_EQ(read.FromXML(element), row.bRead);
        EXPECT_EQ(read.UserName, row.wszUser);
        EXPECT_EQ(read.Password, row.wszPassword);
    }
}
