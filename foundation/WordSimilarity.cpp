/*
 * Greedy matcher for two short texts. ComputeWordsSimilarity cuts both into words, makes a
 * candidate for each word pair that shares a first character, sorts the candidates by score and
 * walks them once, taking a pair only while both of its words are free. No state is kept between
 * calls.
 */
#include "foundation/WordSimilarity.h"

#include "foundation/TraceFrame.h"

#include <algorithm>

namespace
{
inline bool IsWordUnit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

inline char16_t LowerAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
}

struct SPairCandidate
{
    size_t m_uiFirst;
    size_t m_uiSecond;
    double m_dScore;
};
}

void SplitIntoWords(WideStringView wsvText, std::vector<WideString>& words)
{
    TRACE_FRAME("WS::Split");
    size_t i = 0;
    while (i < wsvText.size())
    {
        while (i < wsvText.size() && !IsWordUnit(wsvText[i]))
            ++i;
        const size_t uiStart = i;
        while (i < wsvText.size() && IsWordUnit(wsvText[i]))
            ++i;
        // Separators at the end of the text leave i equal to uiStart, so "cam-" yields one word
        // and no empty one behind it.
        if (i > uiStart)
            words.emplace_back(wsvText.substr(uiStart, i - uiStart));
    }
}

double ComputeWordsSimilarity(WideStringView wsvSearch, WideStringView wsvName)
{
    TRACE_FRAME("WS::Similar");
    std::vector<WideString> first, second;
    SplitIntoWords(wsvSearch, first);
    SplitIntoWords(wsvName, second);
    if (first.empty() || second.empty())
        return 0;

    std::vector<SPairCandidate> candidates;
    for (size_t i = 0; i < first.size(); ++i)
        for (size_t j = 0; j < second.size(); ++j)
        {
            const WideString& a = first[i];
            const WideString& b = second[j];
            const size_t uiShorter = std::min(a.size(), b.size());
            size_t p = 0;
            while (p < uiShorter && LowerAscii(a[p]) == LowerAscii(b[p]))
                ++p;
            // A pair with no common prefix must not become a candidate: it would add 0 to dSum yet
            // raise iPairs, which multiplies the whole sum.
            if (p >= 1)
                candidates.push_back({i, j, double(p) / double(std::max(a.size(), b.size()))});
        }

    // Best first; among equal scores the earlier word of the search text,
    // then the earlier word of the name, so the result does not depend on the
    // sort.
    std::sort(candidates.begin(), candidates.end(), [](const SPairCandidate& x, const SPairCandidate& y) {
        if (x.m_dScore != y.m_dScore)
            return x.m_dScore > y.m_dScore;
        if (x.m_uiFirst != y.m_uiFirst)
            return x.m_uiFirst < y.m_uiFirst;
        return x.m_uiSecond < y.m_uiSecond;
    });
    std::vector<bool> firstTaken(first.size()), secondTaken(second.size());
    int32_t iPairs = 0;
    double dSum = 0;
    for (const SPairCandidate& c : candidates)
        if (!firstTaken[c.m_uiFirst] && !secondTaken[c.m_uiSecond])
        {
            firstTaken[c.m_uiFirst] = true;
            secondTaken[c.m_uiSecond] = true;
            ++iPairs;
            dSum += c.m_dScore;
        }
    // "cam 1" against "Camera 1": "cam" scores 3/6 and "1" scores 1/1, so two pairs with sum 1.5
    // over two words give 2 * 1.5 / 2 = 1.5.
    return iPairs * dSum / double(std::max(first.size(), second.size()));
}
