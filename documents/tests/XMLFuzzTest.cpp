// Random mutations of real documents: whatever parses must write back to text
// that parses to the same tree and writes identically, and whatever xmllint
// and the parser both accept must be written as a document xmllint accepts.

#include "documents/XMLDocument.h"
#include "documents/XMLTextIndex.h"
#include "documents/tests/XMLIndexCompare.h"
#include "documents/tests/XMLTestTools.h"
#include "documents/tests/XMLLint.h"
#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
const char* const SEEDS[] = {"ServerSettings.xml", "DeviceCommand.xml", "ServiceLog.xml", "SoapEnvelope.xml"};

std::string ReadSeed(const char* szName)
{
    return doctest_tools::ReadFileBytes(std::string(VELVANE_SOURCE_DIR) + "/documents/tests/data/" + szName);
}

class CMutator
{
public:
    explicit CMutator(uint32_t uiSeed) : m_Random(uiSeed) {}

    std::string Mutate(std::string sText)
    {
        int iSteps = Pick(1, 4);
        for (int i = 0; i < iSteps; ++i)
            MutateOnce(sText);
        return sText;
    }

private:
    int Pick(int iLow, int iHigh) { return std::uniform_int_distribution<int>(iLow, iHigh)(m_Random); }

    void MutateOnce(std::string& sText)
    {
        static const std::string TOKENS[] = {
            "<", ">", "/>", "</", "<a>", "</a>", "<b/>", "&", "&#", "&#x", ";", "'", "\"", "=", " ", "\n", "\r",
            "\t", "<?", "?>", "<?xml version='1.0'?>", "<!--", "-->", "<![CDATA[", "]]>", "kzt:",
            " xmlns:kzt='urn:x'", " xmlns='urn:d'", "&amp;", "&lt;", "&null;", "&#1234;", "&#x1F600;", "&#xD800;",
            "&#99999999;", "&#0;", "&#32;", "&#x20;", "&#10;", "&#13;", "&#9;", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xED\xB0\x80", "\xFF",
            std::string("\0", 1), " a='1'", " b=\"2\"", " a='&#10;'", "x"};
        size_t uiSize = sText.size();
        size_t uiAt = uiSize ? static_cast<size_t>(Pick(0, static_cast<int>(uiSize))) : 0;
        switch (Pick(0, 5))
        {
        case 0: // delete a range
            sText.erase(uiAt, static_cast<size_t>(Pick(1, 16)));
            break;
        case 1: // insert a token
        case 2:
            sText.insert(uiAt, TOKENS[Pick(0, static_cast<int>(std::size(TOKENS)) - 1)]);
            break;
        case 3: // duplicate a range elsewhere
        {
            std::string sPiece = sText.substr(uiAt, static_cast<size_t>(Pick(1, 64)));
            sText.insert(static_cast<size_t>(Pick(0, static_cast<int>(sText.size()))), sPiece);
            break;
        }
        case 4: // replace a byte
            if (uiAt < uiSize)
                sText[uiAt] = static_cast<char>(Pick(0, 255));
            break;
        default: // cut the end off
            if (Pick(0, 3) == 0)
                sText.resize(uiAt);
            break;
        }
    }

    std::mt19937 m_Random;
};

bool SameNode(const SXMLNode* pA, const SXMLNode* pB)
{
    return pA->m_wszName == pB->m_wszName && pA->m_wszText == pB->m_wszText &&
           pA->m_Children.size() == pB->m_Children.size() &&
           std::equal(pA->m_Attributes.begin(), pA->m_Attributes.end(), pB->m_Attributes.begin(),
                      pB->m_Attributes.end());
}

// The trees are equal node for node (walked without recursion).
bool SameTree(const CXMLDocument& a, const CXMLDocument& b)
{
    if (a.GetWriteDeclaration() != b.GetWriteDeclaration())
        return false;
    std::vector<std::pair<const SXMLNode*, const SXMLNode*>> pending{{a.GetRoot().GetNode(), b.GetRoot().GetNode()}};
    while (!pending.empty())
    {
        auto [pA, pB] = pending.back();
        pending.pop_back();
        if (!SameNode(pA, pB))
            return false;
        for (size_t i = 0; i < pA->m_Children.size(); ++i)
            pending.emplace_back(pA->m_Children[i], pB->m_Children[i]);
    }
    return true;
}

bool Load(CXMLDocument& document, const std::string& sText)
{
    return document.LoadFromUtf8Text(sText.data(), static_cast<int32_t>(sText.size())).IsValid();
}
}

// The index of a text against its tree, on the same mutated documents: the
// same outcome, and what parses holds the same.
TEST(XMLFuzz, TheTextIndexHoldsWhatTheTreeHolds)
{
    size_t uiParsed = 0, uiTotal = 0;
    CXMLTextIndex index;
    for (uint32_t uiSeed = 0; uiSeed < std::size(SEEDS); ++uiSeed)
    {
        const std::string sSeed = ReadSeed(SEEDS[uiSeed]);
        ASSERT_FALSE(sSeed.empty()) << SEEDS[uiSeed];
        CMutator mutator(3000 + uiSeed);
        for (int i = 0; i < 4000; ++i)
        {
            const std::string sInput = i == 0 ? sSeed : mutator.Mutate(sSeed);
            ++uiTotal;
            CXMLDocument document;
            const bool bTree = Load(document, sInput);
            // The index reads the caller's bytes in place: a copy of its own
            // here, so that a read past them shows under the address sanitizer.
            const std::string sCopy = sInput;
            ASSERT_EQ(index.Parse(sCopy.data(), sCopy.size()), bTree) << "input: " << sInput;
            if (!bTree)
            {
                EXPECT_EQ(index.GetRoot(), CXMLTextIndex::NO_ELEMENT);
                continue;
            }
            ++uiParsed;
            ASSERT_EQ(XMLIndexDifference(document, index), "") << "input: " << sInput;
        }
    }
    EXPECT_GT(uiParsed, uiTotal / 10);
    EXPECT_LT(uiParsed, uiTotal * 9 / 10);
}

TEST(XMLFuzz, ParseWriteParseGivesTheSameTree)
{
    size_t uiParsed = 0, uiTotal = 0;
    for (uint32_t uiSeed = 0; uiSeed < std::size(SEEDS); ++uiSeed)
    {
        const std::string sSeed = ReadSeed(SEEDS[uiSeed]);
        ASSERT_FALSE(sSeed.empty()) << SEEDS[uiSeed];
        CMutator mutator(1000 + uiSeed);
        for (int i = 0; i < 4000; ++i)
        {
            const std::string sInput = mutator.Mutate(sSeed);
            ++uiTotal;
            CXMLDocument first;
            if (!Load(first, sInput))
                continue;
            ++uiParsed;
            std::string sWritten, sRewritten;
            ASSERT_TRUE(first.SaveToUtf8Text(sWritten));
            CXMLDocument second;
            ASSERT_TRUE(Load(second, sWritten)) << "input: " << sInput << "\nwritten: " << sWritten;
            ASSERT_TRUE(SameTree(first, second)) << "input: " << sInput << "\nwritten: " << sWritten;
            ASSERT_TRUE(second.SaveToUtf8Text(sRewritten));
            ASSERT_EQ(sWritten, sRewritten);
        }
    }
    // Both outcomes must be well represented for the test to mean anything.
    EXPECT_GT(uiParsed, uiTotal / 10);
    EXPECT_LT(uiParsed, uiTotal * 9 / 10);
}

// The UTF-8 reader against the wide one on the same text decoded first (up to
// the first invalid sequence, surrogates without a partner as U+FFFD): the same
// outcome, the same tree, the same written text.
TEST(XMLFuzz, Utf8AndWideReadingAgree)
{
    auto replaceLoneSurrogates = [](WideString& wsText) {
        for (size_t i = 0; i < wsText.size(); ++i)
        {
            const char16_t c = wsText[i];
            if (c < 0xD800 || c > 0xDFFF)
                continue;
            if (c <= 0xDBFF && i + 1 < wsText.size() && wsText[i + 1] >= 0xDC00 && wsText[i + 1] <= 0xDFFF)
                ++i;
            else
                wsText[i] = u'\uFFFD';
        }
    };
    size_t uiParsed = 0, uiTotal = 0;
    for (uint32_t uiSeed = 0; uiSeed < std::size(SEEDS); ++uiSeed)
    {
        const std::string sSeed = ReadSeed(SEEDS[uiSeed]);
        CMutator mutator(3000 + uiSeed);
        for (int i = 0; i < 4000; ++i)
        {
            const std::string sInput = i == 0 ? sSeed : mutator.Mutate(sSeed);
            WideString wsInput;
            Utf8ToUtf16String(sInput, wsInput);
            replaceLoneSurrogates(wsInput);
            CXMLDocument fromUtf8, fromWide;
            const bool bUtf8 = Load(fromUtf8, sInput);
            const bool bWide = fromWide.LoadFromText(wsInput.c_str()).IsValid();
            ++uiTotal;
            ASSERT_EQ(bUtf8, bWide) << "input: " << sInput;
            if (!bUtf8)
                continue;
            ++uiParsed;
            ASSERT_TRUE(SameTree(fromUtf8, fromWide)) << "input: " << sInput;
            std::string sFromUtf8, sFromWide;
            ASSERT_TRUE(fromUtf8.SaveToUtf8Text(sFromUtf8));
            ASSERT_TRUE(fromWide.SaveToUtf8Text(sFromWide));
            ASSERT_EQ(sFromUtf8, sFromWide);
        }
    }
    EXPECT_GT(uiParsed, uiTotal / 10);
    EXPECT_LT(uiParsed, uiTotal * 9 / 10);
}

TEST(XMLFuzz, WhatXmlLintAcceptsIsWrittenAsWellFormedXml)
{
    std::vector<std::string> inputs;
    for (uint32_t uiSeed = 0; uiSeed < std::size(SEEDS); ++uiSeed)
    {
        const std::string sSeed = ReadSeed(SEEDS[uiSeed]);
        CMutator mutator(2000 + uiSeed);
        for (int i = 0; i < 500; ++i)
            inputs.push_back(mutator.Mutate(sSeed));
    }
    SXmlLintResult inputResult = RunXmlLint(inputs);
    ASSERT_TRUE(inputResult.m_bRan) << "xmllint is missing: scripts/install-deps.sh installs libxml2-utils";

    std::vector<std::string> written;
    for (size_t i = 0; i < inputs.size(); ++i)
    {
        CXMLDocument document;
        if (!inputResult.m_Accepted[i] || !Load(document, inputs[i]))
            continue;
        std::string sWritten;
        ASSERT_TRUE(document.SaveToUtf8Text(sWritten));
        written.push_back(sWritten);
    }
    ASSERT_GT(written.size(), 100u);
    SXmlLintResult outputResult = RunXmlLint(written);
    EXPECT_EQ(outputResult.m_sErrors, "");
}

// Edges the mutations reach only by chance, each against the tree; whether
// the index keeps the text whole where the tree joins runs.
TEST(XMLTextIndex, EdgesHoldWhatTheTreeHolds)
{
    std::string sNested, sTooDeep;
    for (int i = 0; i < 256; ++i)
        sNested += "<a>";
    for (int i = 0; i < 256; ++i)
        sNested += "</a>";
    sTooDeep = "<r>" + sNested + "</r>";
    struct SCase
    {
        std::string m_sText;
        bool m_bParses;
        bool m_bRootTextWhole;
    } cases[] = {
        {"<r a='1' b=\"2\" a='3'/>", true, true},
        {"<r>one<c/>two</r>", true, false},
        {"<r><c/>  tail  </r>", true, true},
        {"<r>&amp;&lt;x&#x41;&#66;&null;&quot;</r>", true, true},
        {"<r v='&apos;&amp;&#x1F600;&#xD800;'/>", true, true},
        {"<\xC3\xA9l\xC3\xA9ment a\xC3\xA9='\xE2\x82\xAC'>\xF0\x9F\x98\x80</\xC3\xA9l\xC3\xA9ment>", true, true},
        {"<?xml version='1.0'?><r/>", true, true},
        {"<r></s>", false, true},
        {"<r/><r/>", false, true},
        {"<r>", false, true},
        {"<r a='1/>", false, true},
        {"", false, true},
        {sNested, true, true},
        {sTooDeep, false, true},
        {std::string("<r>a\0b</r>", 11), false, true},
    };
    CXMLTextIndex index;
    for (const SCase& testCase : cases)
    {
        CXMLDocument document;
        const bool bTree = Load(document, testCase.m_sText);
        EXPECT_EQ(bTree, testCase.m_bParses) << testCase.m_sText;
        ASSERT_EQ(index.Parse(testCase.m_sText.data(), testCase.m_sText.size()), bTree) << testCase.m_sText;
        if (!bTree)
            continue;
        EXPECT_EQ(XMLIndexDifference(document, index), "") << testCase.m_sText;
        EXPECT_EQ(index.HasWholeText(index.GetRoot()), testCase.m_bRootTextWhole) << testCase.m_sText;
    }
    // A large document's rooms are given back, and the index reads on.
    ASSERT_TRUE(index.Parse(sNested.data(), sNested.size()));
    index.Trim();
    EXPECT_EQ(index.GetRoot(), CXMLTextIndex::NO_ELEMENT);
    ASSERT_TRUE(index.Parse(sNested.data(), sNested.size()));
    {
        CXMLDocument document;
        ASSERT_TRUE(Load(document, sNested));
        EXPECT_EQ(XMLIndexDifference(document, index), "");
    }
    // Of equal names the first counts, as in the tree.
    ASSERT_TRUE(index.Parse("<r a='1' a='2'/>", 16));
    EXPECT_EQ(WideString(index.GetAttributeValue(index.FindAttribute(index.GetRoot(), u"a"))), u"1");
    EXPECT_EQ(index.FindAttribute(index.GetRoot(), u"b"), CXMLTextIndex::NO_ATTRIBUTE);
    // Names of every length up to past the compare's longest step, against
    // themselves and against each one-unit change.
    for (size_t uiLength = 1; uiLength <= 40; ++uiLength)
    {
        std::string sName;
        for (size_t i = 0; i < uiLength; ++i)
            sName.push_back(static_cast<char>('a' + i % 26));
        const std::string sDocument = "<" + sName + " " + sName + "='v'/>";
        ASSERT_TRUE(index.Parse(sDocument.data(), sDocument.size()));
        WideString wsName(sName.begin(), sName.end());
        EXPECT_TRUE(index.NameEquals(index.GetRoot(), wsName)) << uiLength;
        EXPECT_NE(index.FindAttribute(index.GetRoot(), wsName), CXMLTextIndex::NO_ATTRIBUTE) << uiLength;
        for (size_t i = 0; i < uiLength; ++i)
        {
            WideString wsOther = wsName;
            wsOther[i] = u'_';
            EXPECT_FALSE(index.NameEquals(index.GetRoot(), wsOther)) << uiLength << " at " << i;
            EXPECT_EQ(index.FindAttribute(index.GetRoot(), wsOther), CXMLTextIndex::NO_ATTRIBUTE) << uiLength;
        }
        EXPECT_FALSE(index.NameEquals(index.GetRoot(), wsName + u"a")) << uiLength;
    }
    // Names of a document that is not all ASCII are decoded to be compared:
    // a text handed out before stays as it was.
    const std::string sWide = "<r \xC3\xA9='1'>text</r>";
    ASSERT_TRUE(index.Parse(sWide.data(), sWide.size()));
    const WideStringView wsvText = index.GetText(index.GetRoot());
    EXPECT_FALSE(index.NameEquals(index.GetRoot(), u"x"));
    EXPECT_NE(index.FindAttribute(index.GetRoot(), u"\u00E9"), CXMLTextIndex::NO_ATTRIBUTE);
    EXPECT_EQ(WideString(wsvText), u"text");
}
