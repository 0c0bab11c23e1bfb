/*
 * Loads Custom.xml from a folder and reads texts through the top element and the custom texts
 * element below it. Each test writes its own file, or none, into a temporary folder and hands Load
 * the folder, not the file name. The getters are then read by prefixed child names, where a
 * missing element has to come out as empty text instead of an error.
 */
#include "foundation/logging/CustomTexts.h"

#include "documents/tests/DocumentsTestTools.h"
#include "foundation/TextEncodings.h"
#include "foundation/tests/ConcurrencyTestTools.h"

#include <gtest/gtest.h>

namespace
{
WideString TextOf(CXMLElement element, const char16_t* wszChild)
{
    WideString wsText;
    element.GetChild(wszChild).GetText(wsText);
    return wsText;
}
}

TEST(CustomTexts, MissingFile)
{
    doctest_tools::CScopedTempDir folder;
    CCustomTexts texts;
    EXPECT_FALSE(texts.Load(ToUtf16(folder.Path().string())));
    EXPECT_FALSE(texts.IsLoaded());
    EXPECT_FALSE(texts.GetTopElement().IsValid());
    // The element getters answer empty on the invalid elements.
    EXPECT_EQ(TextOf(texts.GetCustomTextsElement(), u"kzt:ProductName"), u"");
}

TEST(CustomTexts, LoadsWithOrWithoutFinalSeparator)
{
    doctest_tools::CScopedTempDir folder;
    doctest_tools::WriteFileBytes(folder.File("Custom.xml"),
                                  "\xEF\xBB\xBF<kzt:Custom xmlns:kzt=\"urn:velvane:kzt\">\r\n"
                                  "  <kzt:CustomTexts><kzt:ProductName>Acme Relay</kzt:ProductName>"
                                  "<kzt:ApplicationName>Acme Relay Server</kzt:ApplicationName></kzt:CustomTexts>\r\n"
                                  "  <kzt:LogoIcon>logo.ico</kzt:LogoIcon>\r\n</kzt:Custom>\r\n");
    // The second folder ends in a slash. Both forms must lead to the same file, so the caller need
    // not care how its path ends.
    for (const std::string& sFolder : {folder.Path().string(), folder.Path().string() + "/"})
    {
        CCustomTexts texts;
        ASSERT_TRUE(texts.Load(ToUtf16(sFolder)));
        EXPECT_TRUE(texts.IsLoaded());
        EXPECT_EQ(TextOf(texts.GetCustomTextsElement(), u"kzt:ProductName"), u"Acme Relay");
        EXPECT_EQ(TextOf(texts.GetCustomTextsElement(), u"kzt:ApplicationName"), u"Acme Relay Server");
        EXPECT_EQ(TextOf(texts.GetTopElement(), u"kzt:LogoIcon"), u"logo.ico");
    }
}

TEST(CustomTexts, TopElementWithoutCustomTexts)
{
    doctest_tools::CScopedTempDir folder;
    // The root has another name and ProductName sits directly under it, with no CustomTexts
    // element. Load still succeeds, but the text must not be picked up from the wrong level.
    doctest_tools::WriteFileBytes(folder.File("Custom.xml"),
                                  "<Settings xmlns:kzt=\"urn:velvane:kzt\"><kzt:ProductName>not here</kzt:ProductName>"
                                  "<kzt:LogoIcon>icons/x.ico</kzt:LogoIcon></Settings>");
    CCustomTexts texts;
    ASSERT_TRUE(texts.Load(ToUtf16(folder.Path().string())));
    EXPECT_FALSE(texts.GetCustomTextsElement().IsValid());
    EXPECT_EQ(TextOf(texts.GetCustomTextsElement(), u"kzt:ProductName"), u"");
    EXPECT_EQ(TextOf(texts.GetTopElement(), u"kzt:LogoIcon"), u"icons/x.ico");
}

TEST(CustomTexts, BrokenFileIsLoggedAndRefused)
{
    // The logger is declared before the scope, so the scope is destroyed first and does not
    // outlive the logger it was given.
    ConcurrencyTest::CRecordingTextLogger logger(LOG_LEVEL_STATUS);
    ConcurrencyTest::CServiceLoggerScope scope(&logger);
    doctest_tools::CScopedTempDir folder;
    // The CustomTexts element is not closed, so the file is found but cannot be parsed.
    doctest_tools::WriteFileBytes(folder.File("Custom.xml"), "<kzt:Custom><kzt:CustomTexts></kzt:Custom>");
    CCustomTexts texts;
    EXPECT_FALSE(texts.Load(ToUtf16(folder.Path().string())));
    EXPECT_FALSE(texts.IsLoaded());
    EXPECT_FALSE(logger.GetLines().empty());
}
