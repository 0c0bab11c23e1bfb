/*
 * Feeds hand-made request bodies to CMultipartFormData and checks which parts come out. A test
 * builds the body as a string, passes its bytes, length and boundary to Parse, then compares the
 * result flag and the list from GetParts, or asks FindPart for a name. The parts point into the
 * body instead of holding a copy, so the string has to stay alive and unchanged while they are
 * read. The last test repeats this with randomly damaged bodies and checks only that the pointers
 * stay in range.
 */
#include "documents/MultipartFormData.h"

#include "DocumentsTestTools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace doctest_tools;

namespace
{

struct SExpectedPart
{
    std::string sName;
    std::string sFileName;
    std::string sContent;
};

// Copies by pointer and length, because the content is a slice of the body: no NUL ends it, and it
// may hold zero bytes itself.
std::string Content(const SMultipartPart& part)
{
    return std::string(reinterpret_cast<const char*>(part.m_pData), static_cast<size_t>(part.m_iLength));
}

void ExpectParts(const CMultipartFormData& form, const std::vector<SExpectedPart>& expected)
{
    // Stops this helper when the counts differ, since the loop below would otherwise index past
    // the shorter list. It ends the helper only; the calling test carries on.
    ASSERT_EQ(form.GetParts().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(form.GetParts()[i].m_sName, expected[i].sName) << "part " << i;
        EXPECT_EQ(form.GetParts()[i].m_sFileName, expected[i].sFileName) << "part " << i;
        EXPECT_EQ(Content(form.GetParts()[i]), expected[i].sContent) << "part " << i;
    }
}

// Ends right behind the content "42", with no line break, so that a test can append the ending it
// wants to try: a further part, a closing delimiter or nothing.
const std::string g_sDevidPart = "--B\r\nContent-Disposition: form-data; name=\"devid\"\r\n\r\n42";

} // namespace

TEST(MultipartFormData, OneFieldPart)
{
    std::string sBody = g_sDevidPart + "\r\n--B--\r\n";
    CMultipartFormData form;
    ASSERT_TRUE(form.Parse(sBody.data(), static_cast<int32_t>(sBody.size()), "B"));
    ExpectParts(form, {{"devid", "", "42"}});
    // The content points into the caller's body.
    EXPECT_EQ(reinterpret_cast<const char*>(form.GetParts()[0].m_pData), sBody.data() + sBody.find("42"));
}

TEST(MultipartFormData, FilePartKeepsLineBreaksInContent)
{
    // Holds near misses of the separator: a line starting "--notB", a "-B" with one dash and a
    // bare LF. The final CR stands directly before the real CR LF of the separator, so it must be
    // kept as content and not swallowed with the line break.
    std::string sContent = std::string("\x89PNG\r\n\x1a\n", 8) + "line\r\n--notB\r\n-B\nend\r";
    std::string sBody = g_sDevidPart +
                        "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                        "Content-Type: image/png\r\n\r\n" +
                        sContent + "\r\n--B--\r\n";
    CMultipartFormData form;
    ASSERT_TRUE(form.Parse(sBody.data(), static_cast<int32_t>(sBody.size()), "B"));
    ExpectParts(form, {{"devid", "", "42"}, {"file", "a.png", sContent}});
    const SMultipartPart* pFile = form.FindPart("file");
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(pFile->m_sFileName, "a.png");
    // Names are compared with their case, so "File" does not find "file".
    EXPECT_EQ(form.FindPart("File"), nullptr);
    // The pointer handed back is the element in the form's own list, not a copy of it.
    EXPECT_EQ(form.FindPart("devid"), &form.GetParts()[0]);
}

TEST(MultipartFormData, BodyShapes)
{
    struct SCase
    {
        const char* szWhat;
        std::string sBody;
        bool bResult;
        std::vector<SExpectedPart> parts;
    };
    // A false result does not mean an empty list. A part counts once the separator behind its
    // content has been seen: with "\r\n--B" at the end, devid is kept although Parse fails, while
    // without a separator there is no part at all. Header lines may end in LF alone, but the
    // content in that case is still closed by CR LF.
    const std::vector<SCase> cases = {
        {"lines ended by LF alone", "--B\nContent-Disposition: form-data; name=\"a\"\n\nxy\r\n--B--\n", true,
         {{"a", "", "xy"}}},
        {"closing delimiter at the very end", g_sDevidPart + "\r\n--B--", true, {{"devid", "", "42"}}},
        {"empty part", "--B\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--B--\r\n", true,
         {{"e", "", ""}}},
        {"part without headers", "--B\r\n\r\nraw\r\n--B--\r\n", true, {{"", "", "raw"}}},
        {"only the closing delimiter", "--B--\r\n", true, {}},
        {"two dashes", "--", true, {}},
        {"blank line before the first delimiter", "\r\n" + g_sDevidPart + "\r\n--B--\r\n", false, {}},
        {"preamble", "x" + g_sDevidPart + "\r\n--B--\r\n", false, {}},
        {"no closing dashes", g_sDevidPart + "\r\n--B\r\n", false, {{"devid", "", "42"}}},
        {"ends behind the last separator", g_sDevidPart + "\r\n--B", false, {{"devid", "", "42"}}},
        {"no separator after the content", g_sDevidPart, false, {}},
        {"headers never end", "--B\r\nContent-Disposition: form-data; name=\"a\"", false, {}},
        {"one byte", "-", false, {}},
        {"empty", "", false, {}},
        {"shorter than the delimiter", "--", true, {}},
        {"data after the closing delimiter", g_sDevidPart + "\r\n--B--\r\nmore", false, {{"devid", "", "42"}}},
        {"wrong boundary", "--C\r\n\r\nx\r\n--C--", false, {}},
    };
    for (const SCase& c : cases)
    {
        // A fresh form for each case, since Parse adds to the parts already held and results would
        // pile up.
        CMultipartFormData form;
        EXPECT_EQ(form.Parse(c.sBody.data(), static_cast<int32_t>(c.sBody.size()), "B"), c.bResult) << c.szWhat;
        ExpectParts(form, c.parts);
    }
}

TEST(MultipartFormData, DispositionParameters)
{
    struct SCase
    {
        std::string sLine;
        std::string sName;
        std::string sFileName;
    };
    const std::vector<SCase> cases = {
        // "name=" is a parameter of its own, never the tail of "filename=".
        {"Content-Disposition: form-data; filename=\"a.png\"; name=\"file\"", "file", "a.png"},
        {"Content-Disposition: form-data; filename=\"a.png\"", "", "a.png"},
        {"Content-Disposition: form-data; name='x y'", "x y", ""},
        {"Content-Disposition: form-data; name=\"unterminated", "", ""},
        {"Content-Disposition: form-data; name=", "", ""},
        {"Content-Disposition: form-data; name=\"", "", ""},
        {"Content-Disposition: form-data; name=\"\"", "", ""},
        {"Content-Disposition: form-data; xname=\"a\"", "", ""},
        // Exactly "Content-Disposition: " with this case and one space.
        {"content-disposition: form-data; name=\"a\"", "", ""},
        {"Content-Disposition:form-data; name=\"a\"", "", ""},
        // Raw bytes: nothing decoded.
        {"Content-Disposition: form-data; name=\"f\"; filename=\"../../etc/passwd\"", "f", "../../etc/passwd"},
    };
    for (const SCase& c : cases)
    {
        // A second header follows the line under test, so there is more text behind an
        // unterminated quote, and none of it may end up in the name.
        std::string sBody = "--B\r\n" + c.sLine + "\r\nContent-Type: text/plain\r\n\r\nv\r\n--B--\r\n";
        CMultipartFormData form;
        // A parameter that cannot be read does not make the body invalid: Parse succeeds and the
        // part just has an empty name or file name.
        ASSERT_TRUE(form.Parse(sBody.data(), static_cast<int32_t>(sBody.size()), "B")) << c.sLine;
        ASSERT_EQ(form.GetParts().size(), 1u);
        EXPECT_EQ(form.GetParts()[0].m_sName, c.sName) << c.sLine;
        EXPECT_EQ(form.GetParts()[0].m_sFileName, c.sFileName) << c.sLine;
    }
}

// File names are client text: they reach a path only when safe.
TEST(MultipartFormData, SafeFileNames)
{
    struct SCase
    {
        std::string sFileName;
        bool bSafe;
        WideString wsName;
    };
    // The accepted names show UTF-8 turned into UTF-16 and a forward slash allowed between
    // folders. Refused are the empty name, a leading slash, an empty step as in "a//b", steps of
    // "..", also when split by backslashes, and the byte FF, which cannot occur in UTF-8.
    const std::vector<SCase> cases = {
        {"a.png", true, u"a.png"},
        {"caf\xC3\xA9.jpg", true, u"caf\u00e9.jpg"},
        {"sub/a.png", true, u"sub/a.png"},
        {"", false, u""},
        {"../../etc/passwd", false, u""},
        {"/etc/passwd", false, u""},
        {"a\\..\\..\\b", false, u""},
        {"a//b", false, u""},
        {"bad\xFF.png", false, u""},
        {"..", false, u""},
    };
    for (const SCase& c : cases)
    {
        SMultipartPart part;
        part.m_sFileName = c.sFileName;
        // The preset text shows that a refused name leaves the output string as it was, so a
        // caller must look at the result before using it.
        WideString wsName = u"untouched";
        EXPECT_EQ(part.GetSafeFileName(wsName), c.bSafe) << c.sFileName;
        EXPECT_EQ(wsName, c.bSafe ? c.wsName : WideString(u"untouched")) << c.sFileName;
    }
}

TEST(MultipartFormData, NamelessPartIsNotFound)
{
    std::string sBody = "--B\r\nContent-Disposition: form-data\r\n\r\nv\r\n--B--\r\n";
    CMultipartFormData form;
    ASSERT_TRUE(form.Parse(sBody.data(), static_cast<int32_t>(sBody.size()), "B"));
    // The look-up goes by name and not by content, so "v" finds nothing. A part without a name
    // parameter has an empty name, and asking for the empty string returns it.
    EXPECT_EQ(form.FindPart("v"), nullptr);
    EXPECT_EQ(form.FindPart(""), &form.GetParts()[0]);
}

TEST(MultipartFormData, ParsingTwiceAppends)
{
    std::string sFirst = g_sDevidPart + "\r\n--B--\r\n";
    // Uses another boundary and the same field name. Both body strings live until the end of the
    // test, as the form then holds parts pointing into each of them.
    std::string sSecond = "--Z\r\nContent-Disposition: form-data; name=\"devid\"\r\n\r\n7\r\n--Z--";
    CMultipartFormData form;
    ASSERT_TRUE(form.Parse(sFirst.data(), static_cast<int32_t>(sFirst.size()), "B"));
    ASSERT_TRUE(form.Parse(sSecond.data(), static_cast<int32_t>(sSecond.size()), "Z"));
    ExpectParts(form, {{"devid", "", "42"}, {"devid", "", "7"}});
    // With two parts of one name the earlier one is returned, here "42" and not "7".
    EXPECT_EQ(Content(*form.FindPart("devid")), "42");
}

TEST(MultipartFormData, NegativeLengthAndNullBody)
{
    CMultipartFormData form;
    EXPECT_FALSE(form.Parse(nullptr, 10, "B"));
    EXPECT_FALSE(form.Parse("--B--", -5, "B"));
    EXPECT_TRUE(form.GetParts().empty());
}

// Random mutations of a valid body: never a crash, and every part lies inside
// the body.
TEST(MultipartFormData, MutatedBodies)
{
    // Two parts with binary content and a line break inside it, so that damage can hit headers,
    // parameters, content and separators alike.
    const std::string sSeed = g_sDevidPart +
                              "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                              "Content-Type: image/png\r\n\r\n\x01\x02\r\n\x03\r\n--B--\r\n";
    CTestRandom random(5);
    for (int i = 0; i < 20000; ++i)
    {
        std::string sBody = random.Mutate(sSeed, "-B\r\n\"=; ");
        CMultipartFormData form;
        bool bParsed = form.Parse(sBody.data(), static_cast<int32_t>(sBody.size()), "B");
        // Looks at the parts even when Parse has failed, because those found before the failure
        // stay in the list.
        for (const SMultipartPart& part : form.GetParts())
        {
            const char* pData = reinterpret_cast<const char*>(part.m_pData);
            ASSERT_GE(part.m_iLength, 0);
            ASSERT_GE(pData, sBody.data());
            // The end may equal the end of the body but not pass it. The length was checked for a
            // negative value first, as that would slip through this comparison.
            ASSERT_LE(pData + part.m_iLength, sBody.data() + sBody.size());
        }
        if (bParsed && !form.GetParts().empty())
        {
            EXPECT_NE(form.FindPart(form.GetParts()[0].m_sName), nullptr);
        }
    }
}
