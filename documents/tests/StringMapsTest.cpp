/*
 * Checks the name-to-value maps that read URL query strings and cookie headers. Text goes in
 * through FromBuffer or FromCookieHeader, and the tests compare the whole map as a sorted list,
 * read single values through the typed getters, or write the map back with ToBuffer. Query text is
 * percent-decoded while cookie text is taken as it stands. In both forms the first value of a name
 * is kept, and filling a map again adds to it.
 */
#include "documents/StringMaps.h"

#include "DocumentsTestTools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace doctest_tools;

namespace
{

// Copies the pairs in the map's own order, so expected lists must be sorted by name in byte order:
// a space comes before "%41", and that before "a".
std::vector<std::pair<std::string, std::string>> Entries(const CBasicStringMap& map)
{
    return {map.GetMap().begin(), map.GetMap().end()};
}

using TEntries = std::vector<std::pair<std::string, std::string>>;

CURLParametersMap FromQuery(const std::string& sText)
{
    CURLParametersMap map;
    map.FromBuffer(sText.data(), static_cast<int32_t>(sText.size()));
    return map;
}

} // namespace

TEST(URLParametersMap, FirstOccurrenceWinsAndBadSegmentsAreSkipped)
{
    // "b=" is kept with an empty value. The empty segment, "=x" without a name and "flag" without
    // an equals sign are dropped, and the second "a" does not replace the first.
    EXPECT_EQ(Entries(FromQuery("a=1&b=&=x&flag&a=2")), (TEntries{{"a", "1"}, {"b", ""}}));
}

TEST(URLParametersMap, DecodingAfterTheSplit)
{
    // The text is split at & and = before decoding, so an encoded %26 or %3D becomes part of the
    // name or value and does not split anything. A plus sign turns into a space.
    EXPECT_EQ(Entries(FromQuery("n%26m=1%3D2+3")), (TEntries{{"n&m", "1=2 3"}}));
    // Escapes that are not two hexadecimal digits stay as they are, and only the first equals sign
    // divides name from value.
    EXPECT_EQ(Entries(FromQuery("a=%zz%4&b=%41%42&c=x=y&%20=sp")),
              (TEntries{{" ", "sp"}, {"a", "%zz%4"}, {"b", "AB"}, {"c", "x=y"}}));
    // No spaces are skipped; a length limits the text.
    EXPECT_EQ(Entries(FromQuery(" a=1& b=2")), (TEntries{{" a", "1"}, {" b", "2"}}));
    CURLParametersMap map;
    // The length of 3 ends the text behind "x=1", so y is not seen. The negative length and the
    // null pointer in the calls below leave the map as it was.
    map.FromBuffer("x=1&y=2", 3);
    EXPECT_EQ(Entries(map), (TEntries{{"x", "1"}}));
    map.FromBuffer("ignored", -1);
    map.FromBuffer(nullptr, 5);
    EXPECT_EQ(map.GetCount(), 1u);
}

TEST(URLParametersMap, FillAddsToWhatIsThere)
{
    CURLParametersMap map = FromQuery("a=1");
    std::string sMore = "a=9&b=2";
    map.FromBuffer(sMore.data(), static_cast<int32_t>(sMore.size()));
    EXPECT_EQ(Entries(map), (TEntries{{"a", "1"}, {"b", "2"}}));
}

TEST(URLParametersMap, ToBufferAppendsInNameOrder)
{
    CURLParametersMap map = FromQuery("b=2&a=1");
    std::string sText = "prefix?";
    map.ToBuffer(sText);
    EXPECT_EQ(sText, "prefix?a=1&b=2");
    CURLParametersMap special = FromQuery("k%20y=a%2Fb%26c%7E%C3%A9");
    std::string sSpecial;
    special.ToBuffer(sSpecial);
    // A space is written as %20 and not as a plus sign, the slash stays plain, and the tilde is
    // escaped.
    EXPECT_EQ(sSpecial, "k%20y=a/b%26c%7E%C3%A9");
    // What ToBuffer writes reads back the same.
    EXPECT_EQ(Entries(FromQuery(sSpecial)), Entries(special));
    std::string sEmpty;
    CURLParametersMap().ToBuffer(sEmpty);
    EXPECT_EQ(sEmpty, "");
}

TEST(BasicStringMap, CookieHeader)
{
    CBasicStringMap map;
    // Blanks in front of a name are skipped, but the one behind "cd34" belongs to the value. "x"
    // has no equals sign and is dropped.
    std::string sHeader = " sid=ab12; usid=cd34 ;x";
    map.FromCookieHeader(sHeader.data(), static_cast<int32_t>(sHeader.size()));
    EXPECT_EQ(Entries(map), (TEntries{{"sid", "ab12"}, {"usid", "cd34 "}}));

    CBasicStringMap other;
    // Nothing is decoded here: "%41" and "raw+" stay as they are. The blank before the equals sign
    // stays in the name "b ", and segments that are empty, blank or without a name are dropped.
    std::string sMore = "a=1;a=2;=v; b =x;c=;d=e=f;;   ;%41=raw+";
    other.FromCookieHeader(sMore.data(), static_cast<int32_t>(sMore.size()));
    EXPECT_EQ(Entries(other), (TEntries{{"%41", "raw+"}, {"a", "1"}, {"b ", "x"}, {"c", ""}, {"d", "e=f"}}));
}

TEST(BasicStringMap, GetIsExact)
{
    CURLParametersMap map = FromQuery("Name=v&a=\xC3\xA9");
    std::string sValue = "untouched";
    EXPECT_FALSE(map.Get("name", sValue));
    EXPECT_EQ(sValue, "untouched");
    EXPECT_TRUE(map.Get("Name", sValue));
    EXPECT_EQ(sValue, "v");
    WideString wsValue;
    EXPECT_TRUE(map.GetWide("a", wsValue));
    EXPECT_EQ(wsValue, u"\u00e9");
    EXPECT_FALSE(map.GetWide("b", wsValue));
    EXPECT_FALSE(map.Get(nullptr, sValue));
}

TEST(BasicStringMap, GetInt)
{
    // %23 decodes to "#", which makes the rest hexadecimal: "#1a" is 26, "#0x1F" is 31 and "#-10"
    // is -16. Without it the number is decimal, so "0x10" stops at the x and gives 0.
    CURLParametersMap map = FromQuery("hex=%231a&neg=-5&pfx=0x10&colour=%23FF0000&big=%23FFFFFFFF&trail=12abc&empty=&"
                                      "word=abc&huge=99999999999&low=-99999999999&sp=%20%2042&hexpfx=%230x1F&"
                                      "hexneg=%23-10");
    struct SCase
    {
        const char* szName;
        int32_t iExpected;
    };
    // Numbers outside the range end at the nearest limit, and "#FFFFFFFF" becomes 2147483647
    // rather than -1. The default of -77 is for absent names only; an empty or non-numeric value
    // gives 0.
    const SCase cases[] = {
        {"hex", 26},         {"neg", -5},      {"pfx", 0},  {"colour", 16711680}, {"big", 2147483647},
        {"trail", 12},       {"empty", 0},     {"word", 0}, {"huge", 2147483647}, {"low", -2147483647 - 1},
        {"sp", 42},          {"hexpfx", 31},   {"hexneg", -16},
        {"absent", -77},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(map.GetInt(c.szName, -77), c.iExpected) << c.szName;
}

TEST(BasicStringMap, GetBool)
{
    // Words starting with y or t count as true in either case, but "1" and "on" do not. The
    // default again matters only for an absent name: the empty value gives false although true was
    // passed.
    CURLParametersMap map = FromQuery("y=yes&n=no&e=&t=True&Y=Y&one=1&on=on&f=false&tt=t");
    EXPECT_TRUE(map.GetBool("y", false));
    EXPECT_FALSE(map.GetBool("n", true));
    EXPECT_FALSE(map.GetBool("e", true));
    EXPECT_TRUE(map.GetBool("t", false));
    EXPECT_TRUE(map.GetBool("Y", false));
    EXPECT_TRUE(map.GetBool("tt", false));
    EXPECT_FALSE(map.GetBool("one", true));
    EXPECT_FALSE(map.GetBool("on", true));
    EXPECT_FALSE(map.GetBool("f", true));
    EXPECT_TRUE(map.GetBool("absent", true));
    EXPECT_FALSE(map.GetBool("absent", false));
}

// Random mutations of query strings and cookie headers: never a crash, and
// every name that went in can be looked up.
TEST(BasicStringMap, MutatedInput)
{
    const std::string sQuery = "a=1&b=%41%42&c=x+y&devid=42&n%26m=1%3D2&flag";
    const std::string sCookie = " sid=ab12; usid=cd34 ; x; theme=dark";
    CTestRandom random(21);
    for (int i = 0; i < 20000; ++i)
    {
        std::string sText = random.Mutate(i % 2 ? sQuery : sCookie, "=&;%+ ");
        CURLParametersMap map;
        if (i % 2)
            map.FromBuffer(sText.data(), static_cast<int32_t>(sText.size()));
        else
            map.FromCookieHeader(sText.data(), static_cast<int32_t>(sText.size()));
        std::string sValue;
        for (const auto& [sName, sStored] : map.GetMap())
        {
            ASSERT_FALSE(sName.empty());
            // Get takes a C string, so a name holding a decoded zero byte is cut there and may not
            // be found; such names are let through.
            ASSERT_TRUE(map.Get(sName.c_str(), sValue) || sName.find('\0') != std::string::npos);
            map.GetInt(sName.c_str(), 0);
            map.GetBool(sName.c_str(), false);
        }
        std::string sWritten;
        map.ToBuffer(sWritten);
        CURLParametersMap again;
        again.FromBuffer(sWritten.data(), static_cast<int32_t>(sWritten.size()));
        // Holds for names from cookies too, so ToBuffer has to escape whatever bytes FromBuffer
        // would otherwise split on or decode.
        ASSERT_EQ(Entries(again), Entries(map)) << sText;
    }
}
