#pragma once
// Shared helpers of the records tests: compact texts of written records and
// documents parsed from UTF-8 text.

#include "documents/XMLRecords.h"
#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace records_test
{
constexpr char MESSAGE_OPEN[] = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\">";
constexpr char MESSAGE_CLOSE[] = "</kzt:Message>";

inline std::string Utf8(WideStringView wsvText)
{
    std::string sText;
    Utf16ToUtf8String(wsvText, sText);
    return sText;
}

inline WideString Wide(const std::string& sText)
{
    WideString wsText;
    Utf8ToUtf16String(sText, wsText);
    return wsText;
}

// The compact text of whatever fnWrite puts under a "kzt:Message" root, without
// the root's own tags (so the namespace is declared on the root, not in the
// returned text).
template <typename F>
std::string WrittenText(F fnWrite)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    fnWrite(root);
    std::string sText;
    EXPECT_TRUE(document.SaveToUtf8Text(sText));
    const std::string sOpen = MESSAGE_OPEN;
    if (sText == "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\"/>")
        return std::string();
    EXPECT_EQ(sText.rfind(sOpen, 0), 0u) << sText;
    EXPECT_TRUE(sText.ends_with(MESSAGE_CLOSE)) << sText;
    return sText.substr(sOpen.size(), sText.size() - sOpen.size() - (sizeof(MESSAGE_CLOSE) - 1));
}

// Checks that the record writes its message straight as text (or, where
// bWithoutTree is false, through a tree), with the bytes of the message
// written through its tree.
inline void ExpectWrittenWithoutTree(IXMLAble& record, const std::string& sWhat, bool bWithoutTree = true)
{
    CXMLDocument document;
    record.Write(document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE));
    std::string sTree;
    EXPECT_TRUE(document.SaveToUtf8Text(sTree));
    // A string that held a longer text before: the writer reuses its memory.
    std::string sText(sTree.size() + 100, 'x');
    EXPECT_EQ(WriteXMLMessageText(record, sText), bWithoutTree) << sWhat;
    EXPECT_EQ(sText, sTree) << sWhat;
}

// Parses "<kzt:Message ...>inner</kzt:Message>" around the given inner text
// and answers the root.
inline CXMLElement ParseMessage(CXMLDocument& document, const std::string& sInner)
{
    std::string sText = std::string(MESSAGE_OPEN) + sInner + MESSAGE_CLOSE;
    CXMLElement root = document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size()));
    EXPECT_TRUE(root.IsValid()) << sText;
    return root;
}

// The first child of the message root.
inline CXMLElement ParseRecord(CXMLDocument& document, const std::string& sInner)
{
    return ParseMessage(document, sInner).GetFirstChild();
}

// Tab-separated rows of a data file, comment lines (#) skipped.
inline std::vector<std::vector<std::string>> ReadTable(const std::string& sName)
{
    std::ifstream file(std::string(VELVANE_SOURCE_DIR) + "/records/tests/data/" + sName);
    EXPECT_TRUE(file.good()) << sName;
    std::vector<std::vector<std::string>> rows;
    std::string sLine;
    while (std::getline(file, sLine))
    {
        if (sLine.empty() || sLine[0] == '#')
            continue;
        std::vector<std::string> cells;
        std::stringstream line(sLine);
        std::string sCell;
        while (std::getline(line, sCell, '\t'))
            cells.push_back(sCell);
        rows.push_back(cells);
    }
    return rows;
}
}
