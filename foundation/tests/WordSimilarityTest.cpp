#include "foundation/WordSimilarity.h"

#include <gtest/gtest.h>

namespace
{
TEST(WordSimilarity, SplitsOnEverythingButAsciiLettersAndDigits)
{
    std::vector<WideString> words = {u"kept"};
    SplitIntoWords(u"  Front-door cam2, G\u00e4rten!", words);
    const std::vector<WideString> expected = {u"kept", u"Front", u"door", u"cam2", u"G", u"rten"};
    EXPECT_EQ(words, expected);
    words.clear();
    SplitIntoWords(u"...  ", words);
    EXPECT_TRUE(words.empty());
}

TEST(WordSimilarity, Scores)
{
    struct SCase
    {
        const char16_t* pwszSearch;
        const char16_t* pwszName;
        double dExpected;
    } cases[] = {
        {u"cam", u"Cam", 1.0},
        {u"cam", u"camera", 0.5},
        {u"cam", u"garage", 0.0},
        {u"front door", u"Front Door", 2.0},
        {u"door", u"front door camera", 1.0 / 3},
        {u"ab", u"abc abd", (2.0 / 3) / 2},   // the word ab pairs once
        {u"", u"anything", 0.0},
        {u"?!", u"anything", 0.0},
        {u"cam", u"", 0.0},
        {u"G\u00e4rten", u"rten", 0.5},   // the words G and rten: one pair of score 1, two words
        {u"a b c", u"a b c", 3.0},        // k equal words score k
        {u"door cam", u"camera door", 2 * (1 + 0.5) / 2.0},
    };
    for (const SCase& c : cases)
        EXPECT_NEAR(ComputeWordsSimilarity(c.pwszSearch, c.pwszName), c.dExpected, 1e-12)
            << std::string(WideString(c.pwszSearch).begin(), WideString(c.pwszSearch).end()) << " / "
            << std::string(WideString(c.pwszName).begin(), WideString(c.pwszName).end());
    EXPECT_GE(ComputeWordsSimilarity(u"door", u"front door camera"), 0.2);   // the device list keeps it
}

// Greedy choice: the best pair goes first, and it may leave a worse pair for
// another word.
TEST(WordSimilarity, GreedyPairing)
{
    // "abcd" pairs with "abcd" (1.0) first; "abc" is then left with "abx"
    // (2/3) instead of "abcd" (3/4).
    const double dScore = ComputeWordsSimilarity(u"abc abcd", u"abcd abx");
    EXPECT_NEAR(dScore, 2 * (1.0 + 2.0 / 3) / 2, 1e-12);
}
}
