/*
 * Exercises saving and loading whole XML files through real files on disk. Each test works in its
 * own temporary folder, builds or writes a file there, and compares raw bytes, reloaded documents
 * or captured log lines. Paths are kept as narrow strings for the byte helpers and log checks, and
 * converted with ToUtf16 for the document calls.
 */
#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "documents/tests/DocumentsTestTools.h"
#include "documents/tests/XMLLint.h"
#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>

using namespace doctest_tools;

namespace
{
constexpr const char16_t* NS = XML_PRODUCT_NAMESPACE;

// True when at least one line holds the piece as a substring; an empty list gives false, while an
// empty piece matches the first line.
bool Contains(const std::vector<std::string>& lines, const std::string& sPiece)
{
    for (const std::string& sLine : lines)
    {
        if (sLine.find(sPiece) != std::string::npos)
            return true;
    }
    return false;
}
}

TEST(XMLFile, SavingWithoutRootLeavesTheFileAlone)
{
    CScopedTempDir folder;
    const std::string sPath = folder.File("ServerParameters.xml");
    ASSERT_TRUE(WriteFileBytes(sPath, "previous"));
    CXMLDocument document;
    // With no root there is nothing to write, so the save must fail before it truncates the
    // existing file.
    EXPECT_FALSE(document.SaveToFile(ToUtf16(sPath)));
    EXPECT_EQ(ReadFileBytes(sPath), "previous");
}

TEST(XMLFile, SavedFilesStartWithTheByteOrderMark)
{
    CScopedTempDir folder;
    const std::string sPath = folder.File("Empty.xml");
    CXMLDocument document;
    document.CreateRoot(u"kzt:ServerParameters", nullptr);
    EXPECT_TRUE(document.SaveToFile(ToUtf16(sPath)));
    EXPECT_EQ(ReadFileBytes(sPath), "\xEF\xBB\xBF<kzt:ServerParameters/>");
    // Saving again replaces the content.
    document.GetRoot().SetText(u"\u00E9");
    EXPECT_TRUE(document.SaveToFile(ToUtf16(sPath)));
    EXPECT_EQ(ReadFileBytes(sPath), "\xEF\xBB\xBF<kzt:ServerParameters>\xC3\xA9</kzt:ServerParameters>");
    // Saving does not create missing parent folders; it reports failure.
    EXPECT_FALSE(document.SaveToFile(ToUtf16(folder.File("missing/folder/x.xml"))));
}

TEST(XMLFile, SaveAndLoadAgain)
{
    CScopedTempDir folder;
    const std::string sPath = folder.File("ServerParameters.xml");
    CXMLDocument document;
    document.SetWriteDeclaration(true);
    CXMLElement root = document.CreateRoot(u"kzt:ServerParameters", NS);
    CXMLElement user = root.AddChild(u"kzt:User", NS);
    // A parser turns a literal line break in an attribute into spaces, so CR and LF survive only
    // if written as character references. The last character takes a surrogate pair in UTF-16 and
    // four bytes in UTF-8.
    user.SetAttribute(u"kzt:Name", NS, u"Zo\u00EB\r\n\U0001F600");
    user.AddChild(u"kzt:Password", NS).SetText(u" p<a>ss ");
    ASSERT_TRUE(document.SaveToFile(ToUtf16(sPath)));

    CXMLDocument loaded;
    ASSERT_TRUE(loaded.LoadFromFile(ToUtf16(sPath)).IsValid());
    WideString wsSaved, wsLoaded;
    document.SaveToText(wsSaved);
    loaded.SaveToText(wsLoaded);
    EXPECT_EQ(wsLoaded, wsSaved);

    SXmlLintResult lint = RunXmlLint({ReadFileBytes(sPath)});
    // Empty errors prove something only if xmllint ran.
    ASSERT_TRUE(lint.m_bRan);
    EXPECT_EQ(lint.m_sErrors, "");
}

TEST(XMLFile, FilesOfEveryEncodingLoad)
{
    CScopedTempDir folder;
    struct SCase
    {
        const char* m_szName;
        std::string m_sBytes;
        WideString m_wsText;
    };
    // Texts with embedded zeros need an explicit length, or the string would end at the first
    // zero. UTF-16 cases: 2 mark bytes plus 8 characters of 2 bytes make 18. In the last case 13
    // counts the literal's own terminator, so two zeros follow the closing tag.
    const SCase cases[] = {
        {"plain.xml", "<a>\xC3\xA9</a>", u"\u00E9"},
        {"marked.xml", "\xEF\xBB\xBF<a>\xC3\xA9</a>", u"\u00E9"},
        {"utf16le.xml", std::string("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0", 18), u"\u00E9"},
        {"utf16be.xml", std::string("\xFE\xFF\0<\0a\0>\0\xE9\0<\0/\0a\0>", 18), u"\u00E9"},
        // Zero characters become spaces.
        {"zeros.xml", std::string("<a>x\0\xC3\xA9</a>\0", 13), u"x \u00E9"},
    };
    for (const SCase& testCase : cases)
    {
        const std::string sPath = folder.File(testCase.m_szName);
        ASSERT_TRUE(WriteFileBytes(sPath, testCase.m_sBytes));
        CXMLDocument document;
        CXMLElement root = document.LoadFromFile(ToUtf16(sPath));
        ASSERT_TRUE(root.IsValid()) << testCase.m_szName;
        WideString wsText;
        root.GetText(wsText);
        EXPECT_EQ(wsText, testCase.m_wsText) << testCase.m_szName;
    }
}

TEST(XMLFile, MissingFilesAreReported)
{
    CScopedTempDir folder;
    // Must exist before the load to capture its message.
    CScopedServiceLogger logger;
    const std::string sPath = folder.File("Custom.xml");
    CXMLDocument document;
    EXPECT_FALSE(document.LoadFromFile(ToUtf16(sPath)).IsValid());
    EXPECT_TRUE(Contains(logger.Logger().Texts(), "Cannot read XML file \"" + sPath + "\""));
}

TEST(XMLFile, BrokenFilesAreReportedWithoutTheirContent)
{
    CScopedTempDir folder;
    CScopedServiceLogger logger;
    const std::string sPath = folder.File("ServerParameters.xml");
    const std::string sBytes = "<kzt:ServerParameters>\n  <kzt:User kzt:Name=\"admin\">\n"
                               "    <kzt:Password>hunter2-secret</kzt:Password>\n  </kzt:Usr>\n</kzt:ServerParameters>\n";
    ASSERT_TRUE(WriteFileBytes(sPath, sBytes));
    CXMLDocument document;
    CXMLElement previous = document.CreateRoot(u"Previous", nullptr);
    EXPECT_FALSE(document.LoadFromFile(ToUtf16(sPath)).IsValid());
    // A failed load keeps the root the document had before.
    EXPECT_EQ(document.GetRoot(), previous);
    ASSERT_EQ(logger.Logger().m_Lines.size(), 1u);
    EXPECT_EQ(logger.Logger().m_Lines[0].first, LOG_LEVEL_WARNING);
    const std::string& sLine = logger.Logger().m_Lines[0].second;
    // The position is that of the ">" ending the mismatched "</kzt:Usr>": two spaces and nine
    // characters precede it, giving column 12 counted from 1. The text is pure ASCII, so its byte
    // count equals its character count.
    EXPECT_EQ(sLine, "Invalid XML file \"" + sPath + "\" (" + std::to_string(sBytes.size()) +
                         " characters): error at line 4, column 12");
    // Settings files can hold passwords, so the message gives only path, size and position.
    EXPECT_EQ(sLine.find("hunter2"), std::string::npos);
    EXPECT_EQ(sLine.find("admin"), std::string::npos);
}
