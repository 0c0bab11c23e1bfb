/*
 * Checks the log records built by the functions of XMLRecords by comparing their whole UTF-8 text,
 * or single attributes where the format of a value matters. A record is started by creating its
 * message root, after which parameters are appended in call order. The logging functions are run
 * against a logger that turns each record into text on arrival, so the tests can look at the
 * records after the calls have returned.
 */
#include "documents/XMLRecords.h"
#include "documents/tests/XMLTestTools.h"
#include "foundation/Logging.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{
const std::string NS_UTF8 = "urn:velvane:kzt";

// An XML logger that keeps the text of every record it is given.
class CKeepingXMLLogger : public IXMLLogger
{
public:
    explicit CKeepingXMLLogger(int iLevel) : m_iLevel(iLevel) {}
    // The logger lives on the test's stack, so the counts are constant and never end its life.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return m_iLevel; }
    // The record is written out at once, since the pointer is not kept beyond the call. Nothing is
    // filtered by level here, so a record that arrives shows the decision of the calling function.
    void LogXML(int iLevel, const CXMLDocument* pRecord) override { m_Records.emplace_back(iLevel, Utf8(*pRecord)); }

    int m_iLevel;
    std::vector<std::pair<int, std::string>> m_Records;
};
}

TEST(XMLLogRecords, TextRecordHasTheMessageRootAndTextAttribute)
{
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"Device Rejection (external rules)");
    AppendParameterElementInt(message, u"Device ID", 17);
    AppendParameterElementText(message, u"Sender address", "192.0.2.7:50211");
    // The parameters carry no declaration of their own because the root already binds the prefix.
    EXPECT_EQ(Utf8(message.m_Document),
              "<kzt:Message kzt:Text=\"Device Rejection (external rules)\" xmlns:kzt=\"" + NS_UTF8 +
                  "\"><kzt:Parameter kzt:Name=\"Device ID\" kzt:Value=\"17\"/>"
                  "<kzt:Parameter kzt:Name=\"Sender address\" kzt:Value=\"192.0.2.7:50211\"/></kzt:Message>");

    // Filling the same record again starts a new document: a record already
    // handed to a logger keeps its own tree.
    CXMLDocument first = message.m_Document;
    // A null text leaves out the attribute instead of writing it empty.
    CreateTextLogMessage(message, nullptr);
    EXPECT_EQ(Utf8(message.m_Document), "<kzt:Message xmlns:kzt=\"" + NS_UTF8 + "\"/>");
    // The handle taken before the second call still holds the first tree with its parameters.
    EXPECT_NE(Utf8(first).find("Device ID"), std::string::npos);
}

TEST(XMLLogRecords, PointerParameters)
{
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"x");
    AddLogParameter(message, u"Null", nullptr);
    // The value needs more than 32 bits, so the test requires 64-bit pointers. It shows the
    // padding to 16 digits and the upper-case hex digits.
    AddLogParameter(message, u"Object", reinterpret_cast<const void*>(uintptr_t{0xABCDEF0123}));
    WideString wsValue;
    CXMLElement parameter = message.m_Root.GetFirstChild();
    ASSERT_TRUE(parameter.GetAttribute(u"kzt:Value", wsValue));
    EXPECT_EQ(wsValue, u"0x0000000000000000");
    ASSERT_TRUE(parameter.GetNextSibling().GetAttribute(u"kzt:Value", wsValue));
    EXPECT_EQ(wsValue, u"0x000000ABCDEF0123");
    ASSERT_TRUE(parameter.GetNextSibling().GetAttribute(u"kzt:Name", wsValue));
    EXPECT_EQ(wsValue, u"Object");
}

TEST(XMLLogRecords, LoggingTextRecords)
{
    // The threshold is a warning: a status lies below it and an error passes.
    CKeepingXMLLogger logger(LOG_LEVEL_WARNING);
    // No level test of its own: the record goes to the logger whatever its level.
    LogTextAsXML(&logger, LOG_LEVEL_STATUS, u"plain");
    LogTextAsXML(nullptr, LOG_LEVEL_ERROR, u"nobody");
    // Built and logged only when the logger takes the level.
    LogTextAsXMLIfEnabled(&logger, LOG_LEVEL_STATUS, u"too low");
    LogTextAsXMLIfEnabled(&logger, LOG_LEVEL_ERROR, u"taken");
    LogTextAsXMLIfEnabled(nullptr, LOG_LEVEL_ERROR, u"nobody");
    // The two records are the unconditional one and the one whose level passed; calls with a null
    // logger do nothing.
    ASSERT_EQ(logger.m_Records.size(), 2u);
    EXPECT_EQ(logger.m_Records[0].first, LOG_LEVEL_STATUS);
    EXPECT_EQ(logger.m_Records[0].second, "<kzt:Message kzt:Text=\"plain\" xmlns:kzt=\"" + NS_UTF8 + "\"/>");
    EXPECT_EQ(logger.m_Records[1].first, LOG_LEVEL_ERROR);
    EXPECT_EQ(logger.m_Records[1].second, "<kzt:Message kzt:Text=\"taken\" xmlns:kzt=\"" + NS_UTF8 + "\"/>");
}
