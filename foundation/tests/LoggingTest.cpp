/*
 * Checks the free logging functions against a logger that stores what it is given. A test builds a
 * recorder with a threshold level, sends text or records through the functions, and then reads the
 * recorder's lists. This shows where the level test is made, that a null logger is accepted, and
 * how formatted text is cut or dropped before it arrives.
 */
#include "foundation/Logging.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{
// Records what reaches it; counts are not needed by these tests.
class CRecordingLogger : public ITextLogger, public IXMLLogger
{
public:
    explicit CRecordingLogger(int iLevel) : m_iLevel(iLevel) {}
    // The recorders live on the test's stack, so the counts are constant and Release destroys
    // nothing.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return m_iLevel; }
    void LogText(int iLevel, const char* szText) override { m_Lines.emplace_back(iLevel, szText); }
    void LogFormatted(int, const char*, ...) override { ADD_FAILURE() << "free functions format themselves"; }
    void LogFormattedV(int, const char*, va_list) override { ADD_FAILURE() << "free functions format themselves"; }
    // The pointer is stored and not dereferenced, which lets a test pass something that is no
    // document.
    void LogXML(int iLevel, const CXMLDocument* pRecord) override { m_Records.emplace_back(iLevel, pRecord); }

    std::vector<std::pair<int, std::string>> m_Lines;
    std::vector<std::pair<int, const CXMLDocument*>> m_Records;

private:
    int m_iLevel;
};
}

TEST(Logging, LevelTest)
{
    EXPECT_FALSE(IsLogLevelEnabled(nullptr, LOG_LEVEL_ERROR));
    CRecordingLogger logger(LOG_LEVEL_WARNING);
    ITextLogger* pText = &logger;
    // The threshold is inclusive: a WARNING logger takes WARNING and ERROR and refuses STATUS and
    // UNDEFINED.
    EXPECT_FALSE(IsLogLevelEnabled(pText, LOG_LEVEL_UNDEFINED));
    EXPECT_FALSE(IsLogLevelEnabled(pText, LOG_LEVEL_STATUS));
    EXPECT_TRUE(IsLogLevelEnabled(pText, LOG_LEVEL_WARNING));
    EXPECT_TRUE(IsLogLevelEnabled(pText, LOG_LEVEL_ERROR));
}

TEST(Logging, LogTextAppliesTheLevelAndAcceptsNoLogger)
{
    CRecordingLogger logger(LOG_LEVEL_WARNING);
    LogText(&logger, LOG_LEVEL_STATUS, "dropped");
    LogText(&logger, LOG_LEVEL_ERROR, "kept");
    LogText(nullptr, LOG_LEVEL_ERROR, "nowhere");
    ASSERT_EQ(logger.m_Lines.size(), 1u);
    EXPECT_EQ(logger.m_Lines[0].first, LOG_LEVEL_ERROR);
    EXPECT_EQ(logger.m_Lines[0].second, "kept");
}

TEST(Logging, LogXMLElementHasNoLevelTestOfItsOwn)
{
    CRecordingLogger logger(LOG_LEVEL_ERROR);
    auto* pRecord = reinterpret_cast<const CXMLDocument*>(&logger);  // only passed through
    // STATUS lies below this logger's ERROR threshold, yet the record arrives, so callers wanting
    // a filter must ask IsLogLevelEnabled first.
    LogXMLElement(pRecord, &logger, LOG_LEVEL_STATUS);
    LogXMLElement(pRecord, nullptr, LOG_LEVEL_ERROR);
    ASSERT_EQ(logger.m_Records.size(), 1u);
    EXPECT_EQ(logger.m_Records[0].first, LOG_LEVEL_STATUS);
    EXPECT_EQ(logger.m_Records[0].second, pRecord);
}

TEST(Logging, BothInterfacesShareOneCount)
{
    CRecordingLogger logger(0);
    // The two pointers are equal only if ISticky is one shared virtual base; two separate bases
    // would have different addresses.
    ISticky* pFromText = static_cast<ITextLogger*>(&logger);
    ISticky* pFromXML = static_cast<IXMLLogger*>(&logger);
    EXPECT_EQ(pFromText, pFromXML);
}

TEST(Logging, LogFormattedFollowsTheBufferRule)
{
    CRecordingLogger logger(LOG_LEVEL_STATUS);
    LogFormatted(&logger, LOG_LEVEL_ERROR, "%s", "");  // empty: nothing
    LogFormatted(&logger, LOG_LEVEL_ERROR, "%5000s", "x");  // too long: nothing
    LogFormatted(&logger, LOG_LEVEL_UNDEFINED, "below the level %d", 1);
    LogFormatted(nullptr, LOG_LEVEL_ERROR, "no logger %d", 1);
    EXPECT_TRUE(logger.m_Lines.empty());

    // At most 4095 characters arrive: a text of 4096 loses its last one, a text of 4095 stays
    // whole, while the 5000 above were dropped entirely.
    const std::string exact(4096, 'e');
    const std::string fits(4095, 'f');
    LogFormatted(&logger, LOG_LEVEL_ERROR, "%s", exact.c_str());
    LogFormatted(&logger, LOG_LEVEL_WARNING, "%s", fits.c_str());
    // %ls takes UTF-16 and comes out as UTF-8, so U+00F4 becomes the bytes C3 B4.
    LogFormatted(&logger, LOG_LEVEL_STATUS, "Device %d from %ls (%lld bytes)", 17, u"h\u00F4te", 1LL << 40);
    ASSERT_EQ(logger.m_Lines.size(), 3u);
    EXPECT_EQ(logger.m_Lines[0].second, exact.substr(0, 4095));
    EXPECT_EQ(logger.m_Lines[1].second, fits);
    EXPECT_EQ(logger.m_Lines[1].first, LOG_LEVEL_WARNING);
    EXPECT_EQ(logger.m_Lines[2].second, "Device 17 from h\xC3\xB4te (1099511627776 bytes)");
}
