/*
 * Checks the JSON value tree, its writer and its reader, mostly by parsing a text, writing the
 * value back and comparing with an exact expected string. Rewrite does that round trip, while
 * ParseReporting also collects what the reader logs, so a refusal is checked together with its
 * messages. The oracle tests feed generated texts to python3 and jq, both of which must be
 * runnable from the shell, and compare their readings of a text before and after our round trip.
 * Because expected strings are exact, a change in spacing, member order, number format or report
 * wording shows up here.
 */
#include "documents/JSON.h"

#include "DocumentsTestTools.h"

#include "foundation/TextEncodings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace doctest_tools;

namespace
{

// Also accepts an empty handle, which is written as "null".
std::string WriteUtf8(const CJSONObjectPtr& value)
{
    std::string sText;
    value.ToUtf8Text(sText);
    return sText;
}

// Parses, expecting success, and writes the value back.
std::string Rewrite(const std::string& sText)
{
    CJSONObjectPtr value;
    // EXPECT and not ASSERT, since gtest's ASSERT macros return nothing and cannot stand in a
    // function with a result. After a failed parse the test is marked failed but whatever the
    // handle holds is still written.
    EXPECT_TRUE(value.ParseUtf8(sText.data(), static_cast<int32_t>(sText.size()))) << sText;
    return WriteUtf8(value);
}

// The outcome of one parse, kept after the logger that caught the reports is gone.
struct SParseOutcome
{
    bool bParsed;
    std::vector<std::string> reports;
};

// The logger must exist before the parse starts, and its texts are copied out while it is still in
// scope. Every caught line must be a warning, so the tests using this helper check the level as
// well and compare only texts.
SParseOutcome ParseReporting(const std::string& sText)
{
    CScopedServiceLogger logger;
    CJSONObjectPtr value;
    bool bParsed = value.ParseUtf8(sText.data(), static_cast<int32_t>(sText.size()));
    for (const auto& line : logger.Logger().m_Lines)
        EXPECT_EQ(line.first, LOG_LEVEL_WARNING) << line.second;
    return {bParsed, logger.Logger().Texts()};
}

} // namespace

// ---------------------------------------------------------------- the tree

TEST(JSONTree, EmptyHandle)
{
    CJSONObjectPtr empty;
    EXPECT_EQ(empty.GetType(), jtNull);
    EXPECT_TRUE(empty.GetMember(u"a").IsEmpty());
    // The output variables start with recognisable values: a getter that fails must leave them as
    // they were, so callers can preset a default.
    int32_t iValue = 17;
    EXPECT_FALSE(empty.GetMemberInt(u"a", iValue));
    EXPECT_EQ(iValue, 17);
    WideString wsValue = u"keep";
    EXPECT_FALSE(empty.GetMemberString(u"a", wsValue));
    EXPECT_EQ(wsValue, u"keep");
    std::string sValue = "keep";
    EXPECT_FALSE(empty.GetMemberUtf8(u"a", sValue));
    EXPECT_EQ(sValue, "keep");
    EXPECT_EQ(WriteUtf8(empty), "null");
}

// Members go in as i, s, w, u but are written as i, s, u, w, because the object orders them by
// name. Strings set as UTF-8 can be read as UTF-16 and the other way round; only the value's type
// has to match.
TEST(JSONTree, SettersAndTypedGetters)
{
    CJSONObjectPtr object;
    object.SetMemberInt(u"i", -7);
    object.SetMemberString(u"s", u"caf\u00e9");
    object.SetMemberWText(u"w", u"wide");
    object.SetMemberUtf8(u"u", "\xE2\x82\xAC");
    EXPECT_EQ(object.GetType(), jtObject);

    int32_t iValue = 0;
    EXPECT_TRUE(object.GetMemberInt(u"i", iValue));
    EXPECT_EQ(iValue, -7);
    WideString wsValue;
    EXPECT_TRUE(object.GetMemberString(u"s", wsValue));
    EXPECT_EQ(wsValue, u"caf\u00e9");
    std::string sValue;
    EXPECT_TRUE(object.GetMemberUtf8(u"s", sValue));
    EXPECT_EQ(sValue, "caf\xC3\xA9");
    EXPECT_TRUE(object.GetMemberString(u"u", wsValue));
    EXPECT_EQ(wsValue, u"\u20AC");
    // Typed getters do not convert.
    EXPECT_FALSE(object.GetMemberInt(u"s", iValue));
    EXPECT_FALSE(object.GetMemberString(u"i", wsValue));
    EXPECT_EQ(WriteUtf8(object), "{ \"i\":-7, \"s\":\"caf\xC3\xA9\", \"u\":\"\xE2\x82\xAC\", \"w\":\"wide\" }");
}

// The integer getter refuses 1.5 instead of truncating it to 1, and leaves the output at 3.
// Comparing doubles with == is exact here because 1.5 has a finite binary form.
TEST(JSONTree, DoubleMemberIsNotAnInteger)
{
    CJSONObjectPtr value;
    ASSERT_TRUE(value.ParseText(u"{\"d\":1.5}"));
    int32_t iValue = 3;
    EXPECT_FALSE(value.GetMemberInt(u"d", iValue));
    EXPECT_EQ(iValue, 3);
    EXPECT_EQ(value.GetMember(u"d").GetType(), jtDouble);
    EXPECT_EQ(value.GetMember(u"d")->GetDouble(), 1.5);
}

TEST(JSONTree, SetterTurnsScalarIntoObject)
{
    CJSONObjectPtr value;
    ASSERT_TRUE(value.ParseText(u"\"text\""));
    EXPECT_EQ(value.GetType(), jtString);
    // The raw pointer proves that the setter changes the held object in place. Any other handle to
    // the same object would therefore see the scalar become an object too.
    CJSONObject* pSame = value.Get();
    value.SetMemberInt(u"n", 1);
    EXPECT_EQ(value.Get(), pSame);
    EXPECT_EQ(value.GetType(), jtObject);
    EXPECT_EQ(WriteUtf8(value), "{ \"n\":1 }");

    // An array's elements go, its existing object members would stay.
    CJSONObjectPtr array;
    ASSERT_TRUE(array.ParseText(u"[1,2]"));
    array.SetMemberInt(u"x", 2);
    EXPECT_EQ(WriteUtf8(array), "{ \"x\":2 }");
    CJSONObjectPtr object;
    ASSERT_TRUE(object.ParseText(u"{\"a\":1}"));
    object.SetMemberInt(u"b", 2);
    EXPECT_EQ(WriteUtf8(object), "{ \"a\":1, \"b\":2 }");
}

TEST(JSONTree, NullValuesRemoveMembers)
{
    CJSONObjectPtr object;
    object.SetMemberInt(u"a", 1);
    object.SetMemberInt(u"b", 2);
    // A fresh CJSONObject with no setter called counts as null, and so does an empty handle
    // further down. Storing either one removes the member, and removing a name that is not there
    // does nothing.
    CJSONObjectPtr nullValue(new CJSONObject);
    object.SetMember(u"a", nullValue);
    EXPECT_EQ(WriteUtf8(object), "{ \"b\":2 }");
    object.SetMember(u"absent", nullValue);
    object.SetMember(u"b", CJSONObjectPtr());
    EXPECT_EQ(WriteUtf8(object), "{  }");
    // Losing its last member leaves an empty object, not a null.
    EXPECT_EQ(object.GetType(), jtObject);
}

// The second setter replaces the value together with its type, integer to string, without adding a
// second entry.
TEST(JSONTree, SameNameTwiceKeepsSecondValue)
{
    CJSONObjectPtr object;
    object.SetMemberInt(u"a", 1);
    object.SetMemberString(u"a", u"two");
    EXPECT_EQ(object->GetMembers()->GetCount(), 1u);
    EXPECT_EQ(WriteUtf8(object), "{ \"a\":\"two\" }");
}

// The two last names tell UTF-16 order from the alternatives. U+1F600 begins with the unit D83D,
// which is below FF21, so it comes first; by code point, or by UTF-8 bytes (F0 against EF), it
// would come last.
TEST(JSONTree, MembersAreOrderedByCodeUnits)
{
    CJSONObjectPtr object;
    for (const char16_t* wszName : {u"b", u"a", u"B", u"ab", u"\u00e9", u"\U0001F600", u"\uFF21", u""})
        object.SetMemberInt(wszName, 1);
    // Ordinal UTF-16 order: surrogates (D83D) before U+FF21.
    EXPECT_EQ(WriteUtf8(object), "{ \"\":1, \"B\":1, \"a\":1, \"ab\":1, \"b\":1, \"\xC3\xA9\":1, "
                                 "\"\xF0\x9F\x98\x80\":1, \"\xEF\xBC\xA1\":1 }");
}

TEST(JSONTree, SharedValueLivesUntilBothRelease)
{
    CJSONObjectPtr shared(new CJSONObject);
    shared->SetString(u"shared");
    // The raw pointer does not count as a reference. Reading the count through it is valid only
    // while a handle or a tree still holds the value, which the second tree does to the end.
    CJSONObject* pShared = shared.Get();
    CJSONObjectPtr first;
    CJSONObjectPtr second;
    first.SetMember(u"x", shared);
    second.SetMember(u"y", shared);
    // One reference from the handle and one from each of the two trees.
    EXPECT_EQ(pShared->GetRefCount(), 3u);
    shared.Release();
    EXPECT_EQ(pShared->GetRefCount(), 2u);
    // Frees the first object, which in turn gives up its reference to the shared member, so the
    // count falls from 2 to 1.
    first.Release();
    EXPECT_EQ(pShared->GetRefCount(), 1u);
    WideString wsValue;
    EXPECT_TRUE(second.GetMemberString(u"y", wsValue));
    EXPECT_EQ(wsValue, u"shared");
}

TEST(JSONTree, HandleCopiesAndAssignment)
{
    CJSONObjectPtr a(new CJSONObject);
    EXPECT_EQ(a->GetRefCount(), 1u);
    {
        CJSONObjectPtr b(a);
        EXPECT_EQ(a->GetRefCount(), 2u);
        CJSONObjectPtr c;
        c.Assign(b);
        EXPECT_EQ(a->GetRefCount(), 3u);
        // The handle already refers to this object, so the count must stay at 3; a release without
        // a matching add would free the object too early later on.
        c.Assign(a);
        EXPECT_EQ(a->GetRefCount(), 3u);
        // A move hands over the reference of b, and c gives up the one it had: 3 becomes 2, and b
        // is left empty.
        c = std::move(b);
        EXPECT_TRUE(b.IsEmpty());
        EXPECT_EQ(a->GetRefCount(), 2u);
    }
    EXPECT_EQ(a->GetRefCount(), 1u);
    // A handle assigned a value that only the assigned-from tree keeps alive.
    CJSONObjectPtr root;
    root.SetMemberString(u"child", u"c");
    CJSONObjectPtr child = root.GetMember(u"child");
    // Replacing the old root object frees it along with its member's reference to the string. The
    // string must survive that, so root has to end up with a reference of its own.
    root = child;
    EXPECT_EQ(root.GetType(), jtString);
    EXPECT_EQ(root->GetString(), u"c");
}

// ---------------------------------------------------------------- the writer

TEST(JSONWriter, Layout)
{
    // Members come out sorted whatever their order in the text, and null array elements are kept.
    // Empty containers have two spaces, one after the opening bracket and one before the closing
    // one.
    EXPECT_EQ(Rewrite("{\"b\":true,\"a\":[1,2.5,null]}"), "{ \"a\":[ 1, 2.5, null ], \"b\":true }");
    EXPECT_EQ(Rewrite("{}"), "{  }");
    EXPECT_EQ(Rewrite("[]"), "[  ]");
    EXPECT_EQ(Rewrite("[[],{}]"), "[ [  ], {  } ]");
    EXPECT_EQ(Rewrite("false"), "false");
}

TEST(JSONWriter, StringEscapes)
{
    CJSONObjectPtr object;
    object.SetMemberString(u"s", WideString(u"q\"s/b\\n\nt\tc\u0001\u001f\b\f\r\u00e9\u20ac~\u007f"));
    EXPECT_EQ(WriteUtf8(object), "{ \"s\":\"q\\\"s\\/b\\\\n\\nt\\tc\\u0001\\u001f\\b\\f\\r\xC3\xA9\xE2\x82\xAC~\x7F\" }");
    WideString wsText;
    // The length 2 is needed because the text starts with a NUL, which would otherwise end it at
    // once. The function adds the surrounding quotes itself.
    AppendQuotedJSONString(wsText, WideString(u"\0x", 2));
    EXPECT_EQ(wsText, u"\"\\u0000x\"");
}

TEST(JSONWriter, Numbers)
{
    struct SCase
    {
        double dValue;
        const char* szText;
    };
    const SCase cases[] = {
        {0.5, "0.5"},
        {1.0 / 3.0, "0.333333"},
        {100.0, "100"},
        {1e6, "1e+06"},
        {123456.0, "123456"},
        {1234567.0, "1.23457e+06"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-2.5e-10, "-2.5e-10"},
        {-0.0, "-0"},
        // JSON cannot express these; peers reject "inf" and "nan".
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const SCase& c : cases)
    {
        CJSONObjectPtr value(new CJSONObject);
        value->SetDouble(c.dValue);
        EXPECT_EQ(WriteUtf8(value), c.szText) << c.dValue;
        // Infinities and NaN are left out of the printf comparison, since %g prints them as words
        // while the writer gives null.
        if (std::isfinite(c.dValue))
        {
            char szPrintf[64];
            snprintf(szPrintf, sizeof(szPrintf), "%g", c.dValue);
            EXPECT_EQ(WriteUtf8(value), szPrintf);
        }
    }
    // Both ends of the int32 range are included because the minimum has no positive counterpart in
    // 32 bits, which trips code that negates before writing digits.
    for (int32_t iValue : {0, -7, 42, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()})
    {
        CJSONObjectPtr value(new CJSONObject);
        value->SetInt(iValue);
        EXPECT_EQ(WriteUtf8(value), std::to_string(iValue));
    }
}

// ---------------------------------------------------------------- the reader

TEST(JSONReader, DuplicateAndNullMembers)
{
    // The last value of a repeated name wins, and a null as the last value removes the member.
    // Only members behave so: a null array element stays in its place.
    EXPECT_EQ(Rewrite(" { \"a\" : 1 , \"a\" : 2 } "), "{ \"a\":2 }");
    EXPECT_EQ(Rewrite("{\"a\":1,\"a\":null}"), "{  }");
    EXPECT_EQ(Rewrite("{\"a\":null,\"b\":[null]}"), "{ \"b\":[ null ] }");
}

TEST(JSONReader, LenientForms)
{
    struct SCase
    {
        const char* szText;
        const char* szWritten;
    };
    // Numbers follow C prefixes: 010 is octal 8 and 0x10 is 16, while 08, not valid octal, still
    // gives 8. Integers outside int32 are clamped, so 4294967296 gives 2147483647 and not the 0
    // that cutting to 32 bits would leave. An unknown escape such as \x loses its backslash. The
    // last literal is split because the c of "control" would otherwise be read as part of the hex
    // escape.
    const SCase cases[] = {
        {"[1,\"x\"]", "[ 1, \"x\" ]"},
        {"[ ]", "[  ]"},
        {"{ }", "{  }"},
        {"[1,2,]", "[ 1, 2 ]"},
        {"{\"a\":1,}", "{ \"a\":1 }"},
        {"Null", "null"},
        {"TRUE", "true"},
        {"fAlSe", "false"},
        {"010", "8"},
        {"0x10", "16"},
        {"-0x10", "-16"},
        {"0X1a", "26"},
        {"+5", "5"},
        {"4294967296", "2147483647"},
        {"-4294967296", "-2147483648"},
        {"2147483648", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"1e2", "100"},
        {"1.5", "1.5"},
        {"-0.25", "-0.25"},
        {"08", "8"},
        {".5", "0.5"},
        {"1E-3", "0.001"},
        {"\"\\u00e9\\x\\/\\'\"", "\"\xC3\xA9x\\/'\""},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"\t\r\n [1]\t\r\n ", "[ 1 ]"},
        {"{\"k\":\"raw\x01" "control\"}", "{ \"k\":\"raw\\u0001control\" }"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(Rewrite(c.szText), c.szWritten) << c.szText;
    // The written form hides the type, as 100 could be either, so it is checked here: an exponent
    // makes a double, and the largest int32 in hex stays an integer.
    CJSONObjectPtr value;
    ASSERT_TRUE(value.ParseText(u"1e2"));
    EXPECT_EQ(value.GetType(), jtDouble);
    ASSERT_TRUE(value.ParseText(u"0x7fffffff"));
    EXPECT_EQ(value.GetType(), jtInteger);
}

TEST(JSONReader, Reports)
{
    struct SCase
    {
        std::string sText;
        std::vector<std::string> reports;
    };
    // Reports are compared in order, a specific message first and the position after it where
    // there is one. Positions count from 0 and may be the offending character or the one after it:
    // #5 in {"a" 1} is the 1, #4 in [1 2] is past the 2. Blank texts, and an array cut off after a
    // value, are refused without any report.
    const std::vector<SCase> cases = {
        {"[,1]", {"Empty JSON value, ending with --> , <--", "JSON parse failed at char #1"}},
        {"{,}", {"JSON parse failed at char #2"}},
        {"tru", {"Unrecognizable JSON object value: tru", "JSON parse failed at char #0"}},
        {"\"\\u00g9\"", {"Invalid JSON string hex char sequence: 00g9", "JSON parse failed at char #1"}},
        {"\"\\u00", {"Invalid JSON string hex char sequence: 00", "JSON parse failed at char #1"}},
        {"\"abc", {"JSON parse failed at char #4"}},
        {"\"abc\\", {"JSON parse failed at char #5"}},
        {"{} x", {"Invalid char after JSON object: x"}},
        {"", {}},
        {" \t\r\n", {}},
        {"[1,2", {}},
        {"[1 2]", {"Invalid char after JSON array element: 2", "JSON parse failed at char #4"}},
        {"[", {"JSON array not terminated."}},
        {"{", {"JSON struct not terminated."}},
        {"{\"a\"", {"Missing colon after JSON variable name."}},
        {"{\"a\" 1}", {"Expecting colon after JSON variable name, found 1.", "JSON parse failed at char #5"}},
        {"{\"a\":1", {"JSON struct not terminated after value."}},
        {"{\"a\":1 ]", {"Unexpected character after JSON struct variable: ]", "JSON parse failed at char #8"}},
        {"{\"a\":}", {"Empty JSON value, ending with --> } <--", "JSON parse failed at char #5"}},
        {"{a:1}", {"JSON parse failed at char #2"}},
        {"[1.2.3]", {"Unrecognizable JSON object value: 1.2.3", "JSON parse failed at char #1"}},
        {"[\xC3\xA9]", {"Unrecognizable JSON object value: \xC3\xA9", "JSON parse failed at char #1"}},
    };
    for (const SCase& c : cases)
    {
        SParseOutcome outcome = ParseReporting(c.sText);
        EXPECT_FALSE(outcome.bParsed) << c.sText;
        EXPECT_EQ(outcome.reports, c.reports) << c.sText;
    }
}

// A damaged text must not pass for the prefix before the damage.
TEST(JSONReader, InvalidUtf8AndNulAreRefused)
{
    struct SCase
    {
        std::string sText;
        std::string sReport;
    };
    // The byte number counts from 0 and names the byte that breaks the sequence, not the one that
    // began it: in 123 C3 28 the C3 is byte 3 and the report says 4. The texts with a NUL are
    // built with explicit lengths, since a plain literal would end at the NUL and look valid.
    const std::vector<SCase> cases = {
        {"[1]\xFF", "Invalid UTF-8 in JSON text at byte #3"},
        {"123\xC3\x28" "456", "Invalid UTF-8 in JSON text at byte #4"},
        {"\"a\xE2\x28\xA1\"", "Invalid UTF-8 in JSON text at byte #3"},
        {std::string("12\0 34", 6), "JSON text holds a NUL character."},
        {std::string("{\"a\":1}\0x", 9), "JSON text holds a NUL character."},
    };
    for (const SCase& c : cases)
    {
        SParseOutcome outcome = ParseReporting(c.sText);
        EXPECT_FALSE(outcome.bParsed) << c.sText;
        EXPECT_EQ(outcome.reports, std::vector<std::string>{c.sReport}) << c.sText;
    }
    // An escaped NUL inside a string is content, not the end of the text.
    std::string sEscaped = "\"a\\u0000b\"";
    CJSONObjectPtr value;
    ASSERT_TRUE(value.ParseUtf8(sEscaped.data(), static_cast<int32_t>(sEscaped.size())));
    // The length of 3 keeps the view from ending at the embedded NUL.
    EXPECT_EQ(value->GetString(), WideStringView(u"a\0b", 3));
}

TEST(JSONReader, ReportsOnlyAtWarningLevel)
{
    CScopedServiceLogger logger;
    CJSONObjectPtr value;
    EXPECT_FALSE(value.ParseText(u"tru"));
    // Without this check the loop below would pass on an empty log.
    ASSERT_FALSE(logger.Logger().m_Lines.empty());
    for (const auto& line : logger.Logger().m_Lines)
        EXPECT_EQ(line.first, LOG_LEVEL_WARNING);
}

// Parsing into a handle that already holds a value refills that same object, so every handle
// sharing it sees the new content. What the previous type held must be gone: no members once it is
// an array, no elements once it is a number.
TEST(JSONReader, ParseRefillsTheHeldValue)
{
    CJSONObjectPtr value;
    ASSERT_TRUE(value.ParseText(u"{\"a\":[1]}"));
    CJSONObject* pValue = value.Get();
    CJSONObjectPtr keep = value;
    std::string sText = "[true]";
    ASSERT_TRUE(value.ParseUtf8(sText.data(), static_cast<int32_t>(sText.size())));
    EXPECT_EQ(value.Get(), pValue);
    EXPECT_EQ(WriteUtf8(keep), "[ true ]");
    EXPECT_EQ(value->GetMembers(), nullptr);
    ASSERT_TRUE(value.ParseText(u"7"));
    EXPECT_EQ(value->GetElements(), nullptr);
    EXPECT_EQ(value->GetInt(), 7);
}

TEST(JSONReader, NestingLimit)
{
    // Builds iDepth openings, the scalar 1 and as many closings: depth 2 gives [[1]].
    auto Nested = [](int iDepth, const char* szOpen, const char* szClose) {
        std::string s;
        for (int i = 0; i < iDepth; ++i)
            s += szOpen;
        s += "1";
        for (int i = 0; i < iDepth; ++i)
            s += szClose;
        return s;
    };
    // The limit itself is still accepted, for arrays and objects alike; one level more is refused.
    // Only the first report is compared, as others may follow it.
    EXPECT_TRUE(ParseReporting(Nested(g_iJSONMaxNesting, "[", "]")).bParsed);
    EXPECT_TRUE(ParseReporting(Nested(g_iJSONMaxNesting, "{\"a\":", "}")).bParsed);
    SParseOutcome tooDeep = ParseReporting(Nested(g_iJSONMaxNesting + 1, "[", "]"));
    EXPECT_FALSE(tooDeep.bParsed);
    ASSERT_FALSE(tooDeep.reports.empty());
    EXPECT_EQ(tooDeep.reports[0], "JSON nesting deeper than " + std::to_string(g_iJSONMaxNesting) + " levels.");
    // Far deeper than any stack would take without the limit.
    std::string sHostile(2000000, '[');
    EXPECT_FALSE(ParseReporting(sHostile).bParsed);
    // Makes 600000 levels, two per round. Neither this text nor the one before is ever closed, so
    // both would be refused anyway; what counts is that the parser returns instead of exhausting
    // the stack.
    std::string sMixed;
    for (int i = 0; i < 300000; ++i)
        sMixed += "{\"a\":[";
    EXPECT_FALSE(ParseReporting(sMixed).bParsed);
}

// Reading, writing and freeing recurse once per level: the deepest text the
// reader takes, and the refusal one level deeper with its report, fit the
// small stack of the server's threads, where peers' texts are read.
TEST(JSONReader, DeepestTextsFitTheStackOfServerThreads)
{
    // Objects stand at even levels and arrays at odd ones, and closings are put in front so that
    // the innermost comes first. Depth 3 gives {"a":[{"a":1}]}.
    auto Nested = [](int iDepth) {
        std::string sOpen, sClose;
        for (int i = 0; i < iDepth; ++i)
        {
            sOpen += i % 2 ? "[" : "{\"a\":";
            sClose.insert(0, i % 2 ? "]" : "}");
        }
        return sOpen + "1" + sClose;
    };
    const std::string sDeepest = Nested(g_iJSONMaxNesting);
    const std::string sTooDeep = Nested(g_iJSONMaxNesting + 1);
    // Both flags start at the opposite of the expected result, so a body that did not run cannot
    // pass.
    bool bDeepestRead = false, bTooDeepRead = true;
    std::string sWritten;
    std::vector<std::string> reports;
    // The handles live inside the lambda, so freeing the deep trees also happens on the server
    // thread's stack. Results leave through the captured variables and are checked afterwards on
    // the test's own thread.
    ASSERT_TRUE(RunOnServerThread([&] {
        CScopedServiceLogger logger;
        CJSONObjectPtr deepest;
        bDeepestRead = deepest.ParseUtf8(sDeepest.data(), static_cast<int32_t>(sDeepest.size()));
        deepest.ToUtf8Text(sWritten);
        CJSONObjectPtr tooDeep;
        bTooDeepRead = tooDeep.ParseUtf8(sTooDeep.data(), static_cast<int32_t>(sTooDeep.size()));
        reports = logger.Logger().Texts();
    }));
    EXPECT_TRUE(bDeepestRead);
    CJSONObjectPtr reread;
    ASSERT_TRUE(reread.ParseUtf8(sWritten.data(), static_cast<int32_t>(sWritten.size())));
    std::string sRewritten;
    reread.ToUtf8Text(sRewritten);
    EXPECT_EQ(sRewritten, sWritten);
    // Arrays are the odd levels, which makes half the depth rounded down: levels 1 and 3 out of 5
    // give 2.
    EXPECT_EQ(std::count(sWritten.begin(), sWritten.end(), '['), g_iJSONMaxNesting / 2);
    EXPECT_FALSE(bTooDeepRead);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0], "JSON nesting deeper than " + std::to_string(g_iJSONMaxNesting) + " levels.");
}

TEST(JSONReader, UnicodeInput)
{
    // UTF-8 in, UTF-16 inside, UTF-8 out.
    std::string sText = "{\"n\\u00e4me\":\"\xF0\x9F\x98\x80 \xE4\xB8\xAD\"}";
    CJSONObjectPtr value;
    ASSERT_TRUE(value.ParseUtf8(sText.data(), static_cast<int32_t>(sText.size())));
    WideString wsValue;
    ASSERT_TRUE(value.GetMemberString(u"n\u00e4me", wsValue));
    EXPECT_EQ(wsValue, u"\U0001F600 \u4E2D");
    EXPECT_EQ(WriteUtf8(value), "{ \"n\xC3\xA4me\":\"\xF0\x9F\x98\x80 \xE4\xB8\xAD\" }");
}

// ---------------------------------------------------------------- oracles

namespace
{

// Random standard JSON: no null members (the reader drops them), no integral
// doubles (written as integers), doubles of at most six significant digits.
class CJSONGenerator
{
public:
    explicit CJSONGenerator(uint64_t ullSeed) : m_Random(ullSeed) {}

    // Past depth 4 only the five scalar kinds can be drawn, which bounds the recursion. bMember
    // says the value belongs to an object member, where true takes the place of null because the
    // reader would drop the member and the comparison would fail.
    std::string Value(int iDepth, bool bMember)
    {
        uint32_t uiKind = m_Random.Below(iDepth > 4 ? 5 : 7);
        switch (uiKind)
        {
        case 0:
            return bMember ? "true" : "null";
        case 1:
            // The shift by 0 to 30 bits varies the magnitude while keeping the sign; at 30 bits
            // only -2 to 1 remain.
            return std::to_string(static_cast<int32_t>(m_Random.Next()) >> m_Random.Below(31));
        case 2:
        {
            // Each spelling is the one %g gives, so our writer loses nothing. The two huge values
            // are whole numbers but keep their exponent, so Python still reads them as floats.
            static const char* s_Doubles[] = {"0.5", "-1.25", "1e-05", "3.14159", "-2.5e+20", "0.000123", "1.5e+300"};
            return s_Doubles[m_Random.Below(7)];
        }
        case 3:
            return m_Random.Below(2) ? "false" : "true";
        case 4:
            return String();
        case 5:
        {
            std::string s = "[";
            for (uint32_t i = 0, n = m_Random.Below(5); i < n; ++i)
                s += (i ? "," : "") + Value(iDepth + 1, false);
            return s + "]";
        }
        default:
        {
            std::string s = "{";
            // Names are 0k, 1k and so on, hence distinct within an object; a repeated name would
            // bring in the rules for duplicates.
            for (uint32_t i = 0, n = m_Random.Below(5); i < n; ++i)
                s += (i ? ",\"" : "\"") + std::to_string(i) + "k\":" + Value(iDepth + 1, true);
            return s + "}";
        }
        }
    }

private:
    std::string String()
    {
        // Pieces are JSON source, already escaped where needed. Each is complete in itself, so
        // joining them at random cannot split an escape, a surrogate pair or a UTF-8 sequence.
        static const char* s_Pieces[] = {"a",        "Z",    " ",          "\\\"",         "\\\\", "\\/",
                                         "\\n",      "\\t",  "\\u0001",    "\\u001f",      "\xC3\xA9",
                                         "\xE2\x82\xAC",     "\xF0\x9F\x98\x80", "\\ud83d\\ude00", "'",  "<>&"};
        std::string s = "\"";
        for (uint32_t i = 0, n = m_Random.Below(8); i < n; ++i)
            s += s_Pieces[m_Random.Below(16)];
        return s + "\"";
    }

    CTestRandom m_Random;
};

// The canonical forms python's json gives texts (one per line), "ERROR" for
// a text it refuses.
std::vector<std::string> PythonCanonical(const std::vector<std::string>& texts)
{
    CScopedTempDir dir;
    std::string sLines;
    for (const std::string& sText : texts)
        sLines += sText + "\n";
    // One text per line keeps results matched to inputs by position, so a text must not contain a
    // raw line break.
    WriteFileBytes(dir.File("in.jsonl"), sLines);
    // Sorted keys make member order irrelevant. ASCII-only output keeps the result independent of
    // the console encoding. Python's decoding error is a ValueError, so a refused text still takes
    // up one line.
    WriteFileBytes(dir.File("canon.py"), "import json, sys\n"
                                         "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                         "    try:\n"
                                         "        print(json.dumps(json.loads(line), sort_keys=True, ensure_ascii=True))\n"
                                         "    except ValueError:\n"
                                         "        print('ERROR')\n");
    std::string sOutput;
    EXPECT_EQ(RunShell("python3 " + ShellQuote(dir.File("canon.py")) + " " + ShellQuote(dir.File("in.jsonl")), &sOutput),
              0);
    std::vector<std::string> canonical;
    size_t uiPos = 0;
    while (uiPos < sOutput.size())
    {
        // A last line without a line break is still taken. When the output ends in one, the
        // position equals the size and no empty entry is added.
        size_t uiEnd = sOutput.find('\n', uiPos);
        if (uiEnd == std::string::npos)
            uiEnd = sOutput.size();
        canonical.push_back(sOutput.substr(uiPos, uiEnd - uiPos));
        uiPos = uiEnd + 1;
    }
    return canonical;
}

} // namespace

TEST(JSONOracle, PythonAndJqReadWhatWeWrite)
{
    CJSONGenerator generator(11);
    std::vector<std::string> originals;
    std::vector<std::string> ours;
    for (int i = 0; i < 300; ++i)
    {
        originals.push_back(generator.Value(0, false));
        ours.push_back(Rewrite(originals.back()));
    }
    std::vector<std::string> expected = PythonCanonical(originals);
    ASSERT_EQ(expected.size(), originals.size());
    // Python must read the same value from our text as from the generated one.
    EXPECT_EQ(PythonCanonical(ours), expected);
    // Two refused texts would compare equal as "ERROR", so the comparison above proves nothing
    // until this is ruled out.
    for (const std::string& sCanonical : expected)
        ASSERT_NE(sCanonical, "ERROR");

    CScopedTempDir dir;
    std::string sOurs;
    std::string sOriginals;
    for (size_t i = 0; i < ours.size(); ++i)
    {
        sOurs += ours[i] + "\n";
        sOriginals += originals[i] + "\n";
    }
    WriteFileBytes(dir.File("ours.json"), sOurs);
    WriteFileBytes(dir.File("originals.json"), sOriginals);
    std::string sJqOurs;
    std::string sJqOriginals;
    // jq reads the file as a stream of values; -S sorts the keys and -c puts each value on one
    // line. Its output is compared only with its own output for the generated texts, so its number
    // and string formatting does not matter.
    ASSERT_EQ(RunShell("jq -S -c . " + ShellQuote(dir.File("ours.json")), &sJqOurs), 0);
    ASSERT_EQ(RunShell("jq -S -c . " + ShellQuote(dir.File("originals.json")), &sJqOriginals), 0);
    EXPECT_EQ(sJqOurs, sJqOriginals);
}

TEST(JSONOracle, WeReadWhatPythonWrites)
{
    CJSONGenerator generator(12);
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i)
        texts.push_back(generator.Value(0, false));
    std::vector<std::string> python = PythonCanonical(texts);
    ASSERT_EQ(python.size(), texts.size());
    std::vector<std::string> ours;
    for (size_t i = 0; i < texts.size(); ++i)
    {
        ASSERT_NE(python[i], "ERROR") << texts[i];
        // Round trip: parse, write, parse gives the same tree.
        std::string sWritten = Rewrite(python[i]);
        // Comparing written texts stands in for comparing trees, as the writer's member order is
        // fixed.
        EXPECT_EQ(Rewrite(sWritten), sWritten);
        ours.push_back(sWritten);
    }
    EXPECT_EQ(PythonCanonical(ours), python);
}

// Random mutations of valid texts: never a crash; whatever parses writes a
// text that parses again, and writing settles after one more round (an
// out-of-range double reads as an infinity, which is written as null, and a
// null member is dropped when read).
TEST(JSONReader, MutatedTexts)
{
    CJSONGenerator generator(13);
    CTestRandom random(14);
    CScopedServiceLogger logger;
    for (int i = 0; i < 200; ++i)
    {
        std::string sSeed = generator.Value(0, false);
        for (int j = 0; j < 100; ++j)
        {
            // The characters offered are those of JSON syntax, numbers and escapes, so that
            // changes hit the parser's decisions and not just string content.
            std::string sText = random.Mutate(sSeed, "[]{}\",:\\u0123456789.eE+-x ");
            CJSONObjectPtr value;
            if (!value.ParseUtf8(sText.data(), static_cast<int32_t>(sText.size())))
                continue;
            std::string sWritten = WriteUtf8(value);
            CJSONObjectPtr again;
            ASSERT_TRUE(again.ParseUtf8(sWritten.data(), static_cast<int32_t>(sWritten.size()))) << sText;
            std::string sSecond = WriteUtf8(again);
            CJSONObjectPtr third;
            ASSERT_TRUE(third.ParseUtf8(sSecond.data(), static_cast<int32_t>(sSecond.size()))) << sText;
            // The first writing may still differ from the second. {"a":1e999} is written as {
            // "a":null }, which reads back as an object without members and is written as {  };
            // from there on the text must stay the same.
            ASSERT_EQ(WriteUtf8(third), sSecond) << sText;
        }
        // Refused texts leave reports behind, so the log is emptied after each seed's 100
        // mutations to keep it from growing through all 20000.
        logger.Logger().m_Lines.clear();
    }
}
