/*
 * Checks a recorder that keeps recent log messages in memory as timed XML records and gives them
 * out as a list, an HTML table or an XML file. Records normally go straight into a queue limited
 * to the newest ones. While another thread uses that queue they are parked in an intake, which is
 * filed when the queue is let go, and records lost there are reported by a message of their own.
 * The tests also cover rendering a record as text, which works on the XML element without a
 * recorder.
 */
#include "foundation/logging/LogRecorder.h"

#include "documents/XMLRecords.h"
#include "documents/tests/XMLLint.h"
#include "foundation/OSFunctions.h"
#include "foundation/RefCounted.h"
#include "foundation/logging/tests/LoggingTestTools.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A recorder whose queue another thread can hold.
class CHoldableRecorder : public CLogRecorder
{
public:
    // Holds the queue on a thread of its own until Free, which files what
    // arrived meanwhile.
    void HoldFromAnotherThread()
    {
        // Reset here because a recorder can be held several times; no holder thread is running at
        // this point.
        m_bHeld = false;
        m_bFree = false;
        m_Holder = std::thread([this] {
            BeginQueueUse(true);
            {
                std::unique_lock lock(m_StateMutex);
                m_bHeld = true;
                m_Changed.notify_all();
                // The wait gives up m_StateMutex while it sleeps, so Free can set its flag. The
                // queue itself stays held until EndQueueUse.
                m_Changed.wait(lock, [this] { return m_bFree; });
            }
            EndQueueUse();
        });
        std::unique_lock lock(m_StateMutex);
        // Returns once the queue is really held. Without this wait the first records could still
        // find it free and would not be parked.
        m_Changed.wait(lock, [this] { return m_bHeld; });
    }
    void Free()
    {
        {
            std::lock_guard lock(m_StateMutex);
            m_bFree = true;
            m_Changed.notify_all();
        }
        // EndQueueUse files the parked records on the holder's thread, so after the join the
        // result can be checked without a race.
        m_Holder.join();
    }

private:
    std::thread m_Holder;
    std::mutex m_StateMutex;
    std::condition_variable m_Changed;
    bool m_bHeld = false;
    bool m_bFree = false;
};

// Takes a reference for the caller, who ends the object's life with Release and not with delete.
template <typename T>
T* NewCounted()
{
    T* pObject = new AutoDeleteThreadObjectImpl<T>();
    pObject->AddRef();
    return pObject;
}

WideString TextOf(const STimedXMLDocument& message)
{
    WideString wsText;
    message.m_Document.GetRoot().GetAttribute(u"kzt:Text", wsText);
    return wsText;
}

std::vector<std::string> Texts(CLogRecorder& recorder)
{
    std::vector<std::string> texts;
    for (const STimedXMLDocument& message : recorder.GetMessages())
        texts.push_back(ToUtf8(TextOf(message)));
    return texts;
}

// Logs at error level, above the recorder's threshold, so a number missing from the result was
// dropped by a limit and not by its level.
void LogNumbered(CLogRecorder& recorder, int iFirst, int iCount, const char* szPrefix = "m")
{
    for (int i = iFirst; i < iFirst + iCount; ++i)
        recorder.LogFormatted(LOG_LEVEL_ERROR, "%s%d", szPrefix, i);
}

using Texts_t = std::vector<std::string>;
}

TEST(LogRecorder, KeepsTheNewestRecordsUpToItsCapacity)
{
    CLogRecorder* pRecorder = NewCounted<CLogRecorder>();
    EXPECT_EQ(pRecorder->GetLogLevel(), LOG_LEVEL_WARNING);
    pRecorder->SetMaxNumberOfLogMessages(3);
    LogNumbered(*pRecorder, 1, 5);
    EXPECT_EQ(Texts(*pRecorder), (Texts_t{"m3", "m4", "m5"}));

    // A lower capacity trims at the next record: 9 old ones and the new one.
    pRecorder->SetMaxNumberOfLogMessages(200);
    LogNumbered(*pRecorder, 6, 20);
    EXPECT_EQ(Texts(*pRecorder).size(), 23u);
    pRecorder->SetMaxNumberOfLogMessages(10);
    // Setting the capacity does not touch the queue. The cut to 10 happens when \"new\" arrives,
    // leaving m17 to m25 in front of it.
    EXPECT_EQ(Texts(*pRecorder).size(), 23u);
    pRecorder->LogText(LOG_LEVEL_ERROR, "new");
    const Texts_t texts = Texts(*pRecorder);
    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts.front(), "m17");
    EXPECT_EQ(texts.back(), "new");

    // No limit at 0 or below.
    pRecorder->SetMaxNumberOfLogMessages(0);
    // The 10 records already there and 300 new ones make 310.
    LogNumbered(*pRecorder, 100, 300);
    EXPECT_EQ(Texts(*pRecorder).size(), 310u);
    pRecorder->Release();
}

TEST(LogRecorder, LevelAndTextForms)
{
    CLogRecorder* pRecorder = NewCounted<CLogRecorder>();
    pRecorder->LogText(LOG_LEVEL_STATUS, "below the level");
    pRecorder->LogFormatted(LOG_LEVEL_STATUS, "%s", "below the level");
    pRecorder->LogText(LOG_LEVEL_WARNING, "caf\xC3\xA9");
    // A formatted text is cut at 499 characters, so of these 600 the first 499 remain and the 499
    // of the next call pass whole.
    pRecorder->LogFormatted(LOG_LEVEL_ERROR, "%s", std::string(600, 'a').c_str());
    pRecorder->LogFormatted(LOG_LEVEL_ERROR, "%s", std::string(499, 'b').c_str());
    SXMLLogMessage record;
    CreateTextLogMessage(record, u"structured");
    AppendParameterElementInt(record, u"Device ID", 3);
    pRecorder->LogXML(LOG_LEVEL_WARNING, &record.m_Document);
    pRecorder->LogXML(LOG_LEVEL_STATUS, &record.m_Document);
    const std::vector<STimedXMLDocument> messages = pRecorder->GetMessages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(TextOf(messages[0]), u"caf\u00E9");
    EXPECT_EQ(TextOf(messages[1]), WideString(499, u'a'));  // cut, not dropped
    EXPECT_EQ(TextOf(messages[2]), WideString(499, u'b'));
    // The caller's record is kept by reference, not copied.
    EXPECT_EQ(messages[3].m_Document.GetTree(), record.m_Document.GetTree());
    // Recording times are now, UTC.
    const uint64_t ullNow = GetSystemTimeAsFileTime100ns();
    EXPECT_LE(messages[0].m_ullTime, ullNow);
    // 600000000 units of 100 ns are 60 seconds, the slack allowed between logging and this check.
    EXPECT_GT(messages[0].m_ullTime + 600000000ULL, ullNow);
    pRecorder->Release();
}

TEST(LogRecorder, BusyRecorderParksRecordsAndReportsDrops)
{
    auto* pRecorder = NewCounted<CHoldableRecorder>();
    pRecorder->SetMaxNumberOfLogMessages(4);
    pRecorder->HoldFromAnotherThread();
    // The intake takes 10000 records (more than the capacity): three are lost.
    LogNumbered(*pRecorder, 1, CLogRecorder::MIN_PARKED_LIMIT + 3);
    pRecorder->Free();
    pRecorder->LogText(LOG_LEVEL_ERROR, "next");
    // Filing the intake leaves its newest records and the report in the queue of 4. \"next\" then
    // pushes out one more, so m9999 is the first one left.
    EXPECT_EQ(Texts(*pRecorder), (Texts_t{"m9999", "m10000", "3 messages could not be logged", "next"}));
    EXPECT_EQ(pRecorder->GetDroppedMessageCount(), 3);

    pRecorder->SetMaxNumberOfLogMessages(10);
    pRecorder->HoldFromAnotherThread();
    LogNumbered(*pRecorder, 1, CLogRecorder::MIN_PARKED_LIMIT + 1);
    // The holder files the intake when it lets go, and reports the drop.
    pRecorder->Free();
    pRecorder->LogText(LOG_LEVEL_ERROR, "after one drop");
    Texts_t expected;
    // Eight records, the report and the last message fill the capacity of 10.
    for (int i = 9993; i <= 10000; ++i)
        expected.push_back("m" + std::to_string(i));
    expected.push_back("1 message could not be logged");
    expected.push_back("after one drop");
    EXPECT_EQ(Texts(*pRecorder), expected);
    // The report counts the losses since the previous report, here 1, while this counter runs on:
    // 3 + 1.
    EXPECT_EQ(pRecorder->GetDroppedMessageCount(), 4);
    pRecorder->Release();
}

TEST(LogRecorder, ParkedRecordsArriveInOrderWithoutLoss)
{
    auto* pRecorder = NewCounted<CHoldableRecorder>();
    pRecorder->HoldFromAnotherThread();
    LogNumbered(*pRecorder, 1, 150);
    pRecorder->Free();
    std::string sPage;
    // A maximum of 0 means no limit, so the newest row, m150, has to be on the page.
    pRecorder->WriteHtmlTable(sPage, 0);
    const Texts_t texts = Texts(*pRecorder);
    ASSERT_EQ(texts.size(), 150u);
    EXPECT_EQ(pRecorder->GetDroppedMessageCount(), 0);
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(texts[i], "m" + std::to_string(i + 1));
    EXPECT_NE(sPage.find("<td>m150</td>"), std::string::npos);
    pRecorder->Release();
}

TEST(LogRecorder, HtmlTableKeepsTheNewestRowsThatFit)
{
    CLogRecorder* pRecorder = NewCounted<CLogRecorder>();
    const std::string sHeader = "<table border='1'><tr><th>Time</th><th>Message</th><th>Parameters</th></tr>";
    // The table is appended, so text already on the page has to stay in front of it.
    std::string sPage = "<p>";
    pRecorder->WriteHtmlTable(sPage, 0);
    EXPECT_EQ(sPage, "<p>" + sHeader + "</table>");

    SXMLLogMessage record;
    CreateTextLogMessage(record, u"a<b & \"c\"");
    AppendParameterElementText(record, u"Sender address", "192.0.2.7");
    AppendParameterElementInt(record, u"Port", 5);
    // A parameter without name and value still gives an entry, the bare =\"\" in the first
    // expected row, while kzt:Other gives none.
    record.m_Root.AddChild(u"kzt:Parameter", XML_PRODUCT_NAMESPACE);  // no attributes
    record.m_Root.AddChild(u"kzt:Other", XML_PRODUCT_NAMESPACE);      // not a parameter
    pRecorder->LogXML(LOG_LEVEL_ERROR, &record.m_Document);
    pRecorder->LogText(LOG_LEVEL_ERROR, "second");
    pRecorder->LogText(LOG_LEVEL_ERROR, "third");

    sPage.clear();
    pRecorder->WriteHtmlTable(sPage, 0);
    // The clock is the real one here, so the expected time cells are built from the recorded
    // times, converted to local time as on the page.
    const std::vector<STimedXMLDocument> messages = pRecorder->GetMessages();
    std::vector<std::string> times;
    for (const STimedXMLDocument& message : messages)
    {
        SDateTime time;
        ASSERT_TRUE(FileTimeToLocalDateTime(message.m_ullTime, time));
        std::string sTime;
        time.ToString(sTime);
        ASSERT_EQ(sTime.size(), 19u);
        times.push_back(sTime);
    }
    const std::string sRow1 = "<tr><td>" + times[0] +
                              "</td><td>a&lt;b &amp; &quot;c&quot;</td><td>Sender address=&quot;192.0.2.7&quot; "
                              "Port=&quot;5&quot; =&quot;&quot; </td></tr>";
    const std::string sRow2 = "<tr><td>" + times[1] + "</td><td>second</td><td></td></tr>";
    const std::string sRow3 = "<tr><td>" + times[2] + "</td><td>third</td><td></td></tr>";
    EXPECT_EQ(sPage, sHeader + sRow1 + sRow2 + sRow3 + "</table>");

    // Whole rows are removed from the oldest on until the table fits. The closing tag counts as
    // well: its 8 characters decide whether the third row stays, at + 8, or goes, at + 7. One
    // character above the header is too little for any row, and the header and closing tag still
    // remain.
    struct SCase
    {
        size_t uiMax;
        std::string sExpected;
    } cases[] = {
        {sPage.size(), sPage},
        {sPage.size() - 1, sHeader + sRow2 + sRow3 + "</table>"},
        {sHeader.size() + sRow3.size() + 8, sHeader + sRow3 + "</table>"},
        {sHeader.size() + sRow3.size() + 7, sHeader + "</table>"},
        // A maximum not above the header's end removes nothing.
        {sHeader.size(), sPage},
        {sHeader.size() + 1, sHeader + "</table>"},
    };
    for (const SCase& c : cases)
    {
        std::string sTrimmed;
        pRecorder->WriteHtmlTable(sTrimmed, static_cast<int32_t>(c.uiMax));
        EXPECT_EQ(sTrimmed, c.sExpected) << c.uiMax;
    }
    pRecorder->Release();
}

TEST(LogRecorder, RenderedRecordText)
{
    SXMLLogMessage record;
    CreateTextLogMessage(record, u"Connection closed");
    AppendParameterElementInt(record, u"Device ID", 7);
    CXMLElement status = record.m_Root.AddChild(u"kzt:CaptureDeviceStatus", XML_PRODUCT_NAMESPACE);
    CXMLElement parameter = status.AddChild(u"kzt:Parameter", XML_PRODUCT_NAMESPACE);
    parameter.SetAttribute(u"kzt:Name", nullptr, u"Battery");
    parameter.SetAttribute(u"kzt:Value", nullptr, u"80");
    status.AddChild(u"kzt:Message", XML_PRODUCT_NAMESPACE);  // a nested message has no name line
    // Added after the nested status, yet it appears on the first line: an element's own parameters
    // are written before its child elements get their lines.
    AppendParameterElementText(record, u"After", "x");
    WideString wsText = u">";
    RenderLogMessageText(record.m_Root, wsText, u"|");
    // The text is appended behind the \">\". The last separator ends the line of the nested
    // message, which is empty.
    EXPECT_EQ(wsText, u">Connection closed Device ID=\"7\" After=\"x\"|kzt:CaptureDeviceStatus Battery=\"80\"||");

    // A record without text and a record whose root is not a message.
    SXMLLogMessage bare;
    CreateTextLogMessage(bare, nullptr);
    wsText.clear();
    RenderLogMessageText(bare.m_Root, wsText, u"\r\n");
    EXPECT_EQ(wsText, u"\r\n");
    wsText.clear();
    RenderLogMessageText(status, wsText, nullptr);
    EXPECT_EQ(wsText, u"kzt:CaptureDeviceStatus Battery=\"80\"");
    // An invalid element adds nothing. The text is not cleared before this call, so the result of
    // the previous one must still be there.
    RenderLogMessageText(CXMLElement(), wsText, u"|");
    EXPECT_EQ(wsText, u"kzt:CaptureDeviceStatus Battery=\"80\"");

    // Deep nesting is rendered without recursion (the levels are added
    // without namespace, which would look for a declaration up the tree).
    SXMLLogMessage deep;
    CreateTextLogMessage(deep, u"deep");
    CXMLElement element = deep.m_Root;
    for (int i = 0; i < 100000; ++i)
        element = element.AddChild(u"kzt:Level", nullptr);
    wsText.clear();
    RenderLogMessageText(deep.m_Root, wsText, u"\n");
    // \"deep\" with its line break takes 5 characters, each \"kzt:Level\" with its own takes 10.
    EXPECT_EQ(wsText.size(), 5u + 100000u * 10u);
}

TEST(LogRecorder, SavesServiceLogAsLogMessages)
{
    doctest_tools::CScopedTempDir folder;
    CLogRecorder* pRecorder = NewCounted<CLogRecorder>();
    SXMLLogMessage record;
    CreateTextLogMessage(record, u"Device Rejection (external rules)");
    AppendParameterElementInt(record, u"Device ID", 17);
    // An XML parser turns raw line breaks in an attribute value into blanks. The value comes back
    // unchanged below only if the writer puts them out as character references.
    AppendParameterElementText(record, u"Sender address", "192.0.2.7:50211\r\nline two");
    record.m_Root.AddChild(u"kzt:Nested", XML_PRODUCT_NAMESPACE).SetText(u"a < b");
    pRecorder->LogXML(LOG_LEVEL_ERROR, &record.m_Document);
    pRecorder->LogText(LOG_LEVEL_WARNING, "Started KZT Server.");
    const std::string sPath = folder.File("ServiceLog.xml");
    ASSERT_TRUE(pRecorder->WriteLogMessages(ToUtf16(sPath)));

    const std::string sFile = doctest_tools::ReadFileBytes(sPath);
    ASSERT_EQ(sFile.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(sFile.substr(3, 49), "<kzt:LogMessages xmlns:kzt=\"urn:velvane:kzt\"><kzt");
    EXPECT_EQ(sFile.find("<?xml"), std::string::npos);
    CXMLDocument loaded;
    CXMLElement root = loaded.LoadFromFile(ToUtf16(sPath));
    ASSERT_TRUE(root.IsValid());
    WideString wsName, wsValue;
    root.GetName(wsName);
    EXPECT_EQ(wsName, u"kzt:LogMessages");
    CXMLElement first = root.GetFirstChild();
    first.GetAttribute(u"kzt:Text", wsValue);
    EXPECT_EQ(wsValue, u"Device Rejection (external rules)");
    // The second child is the sender address, because the parameters are saved in the order they
    // were added.
    first.GetFirstChild().GetNextSibling().GetAttribute(u"kzt:Value", wsValue);
    EXPECT_EQ(wsValue, u"192.0.2.7:50211\r\nline two");
    first.GetChild(u"kzt:Nested").GetText(wsValue);
    EXPECT_EQ(wsValue, u"a < b");
    first.GetNextSibling().GetAttribute(u"kzt:Text", wsValue);
    EXPECT_EQ(wsValue, u"Started KZT Server.");
    EXPECT_FALSE(first.GetNextSibling().GetNextSibling().IsValid());

    // A second parser checks the file, so a mistake shared by this program's own writer and reader
    // would still show. The test fails if the tool is not installed.
    const SXmlLintResult lint = RunXmlLint({sFile});
    ASSERT_TRUE(lint.m_bRan) << "xmllint (libxml2-utils) is missing";
    EXPECT_TRUE(lint.m_Accepted[0]) << lint.m_sErrors;

    // An empty recorder writes an empty root; a folder that does not exist fails.
    CLogRecorder* pEmpty = NewCounted<CLogRecorder>();
    // Writes to the same path as before, so the comparison also shows that the old content is
    // replaced completely.
    ASSERT_TRUE(pEmpty->WriteLogMessages(ToUtf16(sPath)));
    EXPECT_EQ(doctest_tools::ReadFileBytes(sPath), "\xEF\xBB\xBF<kzt:LogMessages xmlns:kzt=\"urn:velvane:kzt\"/>");
    EXPECT_FALSE(pEmpty->WriteLogMessages(ToUtf16(folder.File("missing/ServiceLog.xml"))));
    pEmpty->Release();
    pRecorder->Release();
}
