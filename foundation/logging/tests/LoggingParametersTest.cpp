/*
 * Checks the logging parameters: the names of the levels, the XML they are written to, and how
 * reading changes them. The helpers turn parameters into text and text into parameters, so the
 * tests compare whole documents or single fields. Reading lays the elements found over the present
 * values, and so several reads into one object build on each other.
 */
#include "foundation/logging/LoggingParameters.h"

#include "documents/tests/XMLTestTools.h"
#include "foundation/Logging.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Writes below a fresh kzt:ServerParameters root and returns the whole document, so a comparison
// also covers element order and namespace.
std::string Written(SLoggingParameters& parameters)
{
    CXMLDocument document;
    parameters.Write(document.CreateRoot(u"kzt:ServerParameters", XML_PRODUCT_NAMESPACE));
    return Utf8(document);
}

// Wraps the children in a kzt:LoggingParameters element that declares the namespace, and hands
// that element itself to Read. Read must succeed even if a child holds an unknown level name. The
// ASSERT leaves just this helper, not the test that calls it.
void ReadText(SLoggingParameters& parameters, const std::string& sChildren)
{
    const std::string sText =
        "<kzt:LoggingParameters xmlns:kzt=\"urn:velvane:kzt\">" + sChildren + "</kzt:LoggingParameters>";
    CXMLDocument document;
    CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
    ASSERT_TRUE(root.IsValid());
    EXPECT_TRUE(parameters.Read(root));
}
}

// Names and numbers map both ways for 0 to 3. An unknown number gives null and an unknown name -1,
// which keeps it apart from 0, the valid level Undefined. Names must match exactly, including case
// and trailing spaces.
TEST(LoggingParameters, LevelNames)
{
    EXPECT_EQ(WideString(GetLogSeverityName(0)), u"Undefined");
    EXPECT_EQ(WideString(GetLogSeverityName(1)), u"Status");
    EXPECT_EQ(WideString(GetLogSeverityName(2)), u"Warning");
    EXPECT_EQ(WideString(GetLogSeverityName(3)), u"Error");
    EXPECT_EQ(GetLogSeverityName(4), nullptr);
    EXPECT_EQ(GetLogSeverityName(-1), nullptr);
    EXPECT_EQ(GetLogSeverityFromName(u"Error"), 3);
    EXPECT_EQ(GetLogSeverityFromName(u"Undefined"), 0);
    EXPECT_EQ(GetLogSeverityFromName(u"warning"), -1);
    EXPECT_EQ(GetLogSeverityFromName(u"Warning "), -1);
    EXPECT_EQ(GetLogSeverityFromName(u""), -1);
    EXPECT_EQ(GetLogSeverityFromName(nullptr), -1);
}

TEST(LoggingParameters, DefaultsWritten)
{
    SLoggingParameters parameters;
    EXPECT_EQ(parameters.GetKind(), 6);
    uint8_t* pData = nullptr;
    uint8_t** ppData = &pData;
    EXPECT_EQ(parameters.GetAttachedData(ppData), 0);
    // The defaults are level Warning, 200 messages and no automatic refresh.
    EXPECT_EQ(Written(parameters), "<kzt:ServerParameters xmlns:kzt=\"urn:velvane:kzt\"><kzt:LoggingParameters>"
                                   "<kzt:LogSeverity>Warning</kzt:LogSeverity>"
                                   "<kzt:MaxNumberOfLogMessages>200</kzt:MaxNumberOfLogMessages>"
                                   "<kzt:LogViewer><kzt:AutoRefresh>False</kzt:AutoRefresh></kzt:LogViewer>"
                                   "</kzt:LoggingParameters></kzt:ServerParameters>");
    // An out-of-range level writes no severity element.
    parameters.SetLogSeverity(7);
    parameters.SetAutoRefresh(true);
    EXPECT_EQ(Written(parameters), "<kzt:ServerParameters xmlns:kzt=\"urn:velvane:kzt\"><kzt:LoggingParameters>"
                                   "<kzt:MaxNumberOfLogMessages>200</kzt:MaxNumberOfLogMessages>"
                                   "<kzt:LogViewer><kzt:AutoRefresh>True</kzt:AutoRefresh></kzt:LogViewer>"
                                   "</kzt:LoggingParameters></kzt:ServerParameters>");
}

TEST(LoggingParameters, ReadingIsAnOverlay)
{
    SLoggingParameters parameters;
    ReadText(parameters, "<kzt:LogSeverity>Error</kzt:LogSeverity><kzt:MaxNumberOfLogMessages>50"
                         "</kzt:MaxNumberOfLogMessages><kzt:LogViewer><kzt:AutoRefresh>True</kzt:AutoRefresh>"
                         "</kzt:LogViewer>");
    EXPECT_EQ(parameters.GetLogSeverity(), 3);
    EXPECT_EQ(parameters.GetMaxNumberOfLogMessages(), 50);
    EXPECT_TRUE(parameters.GetAutoRefresh());

    // Unknown names keep the previous level; missing elements keep their fields.
    ReadText(parameters, "<kzt:LogSeverity>error</kzt:LogSeverity>");
    EXPECT_EQ(parameters.GetLogSeverity(), 3);
    EXPECT_EQ(parameters.GetMaxNumberOfLogMessages(), 50);
    EXPECT_TRUE(parameters.GetAutoRefresh());
    // An empty LogViewer element counts as present, but without an AutoRefresh child the earlier
    // True stays.
    ReadText(parameters, "<kzt:LogSeverity>Status</kzt:LogSeverity><kzt:LogSeverity>Error</kzt:LogSeverity>"
                         "<kzt:LogViewer/>");
    EXPECT_EQ(parameters.GetLogSeverity(), 1);  // the first one counts
    EXPECT_TRUE(parameters.GetAutoRefresh());
    // An invalid element makes Read return false, unlike a valid element with missing children.
    EXPECT_FALSE(parameters.Read(CXMLElement()));

    // Round trip.
    SLoggingParameters copy;
    // By now the level is Status, the limit 50 and the refresh on. All three differ from the
    // defaults, so a field that Read or Write left out would show in the copy.
    CXMLDocument document;
    parameters.Write(document.CreateRoot(u"kzt:ServerParameters", XML_PRODUCT_NAMESPACE));
    ASSERT_TRUE(copy.Read(document.GetRoot().GetChild(u"kzt:LoggingParameters")));
    EXPECT_EQ(Written(copy), Written(parameters));
}
