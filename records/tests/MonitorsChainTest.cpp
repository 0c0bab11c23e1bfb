/*
 * Pins down which texts ParseMonitorsChain accepts as a comma-separated list of positive int32
 * ids, and where IsAttachedDataSizeAcceptable draws its limits. Each chain is parsed twice, with
 * and without an output vector, so the verdict must not depend on having somewhere to store the
 * ids. Both default caps are tried at the limit and one past it.
 */
#include "records/MonitorsChain.h"

#include <gtest/gtest.h>

namespace
{
TEST(MonitorsChain, ValidAndInvalidChains)
{
    struct SCase
    {
        const char16_t* m_wszChain;
        int32_t m_iMax;
        bool m_bValid;
        std::vector<int32_t> m_Ids;
    };
    // An id has no sign, blank or leading zero and uses ASCII digits only. 2147483647 is the
    // largest one; one more is refused, not clamped.
    const SCase cases[] = {
        {u"", 64, true, {}},
        {u"7", 64, true, {7}},
        {u"7,3", 64, true, {7, 3}},
        {u"2147483647", 64, true, {2147483647}},
        {u"2147483648", 64, false, {}},
        {u"99999999999999999999", 64, false, {}},
        {u"0", 64, false, {}},
        {u"01,5", 64, false, {}},
        {u"7,0", 64, false, {}},
        {u"-1", 64, false, {}},
        {u"+1", 64, false, {}},
        {u" 1", 64, false, {}},
        {u"1 ", 64, false, {}},
        {u"1,", 64, false, {}},
        {u",1", 64, false, {}},
        {u"1,,2", 64, false, {}},
        {u"1;2", 64, false, {}},
        {u"1,2,3", 3, true, {1, 2, 3}},
        {u"1,2,3,4", 3, false, {}},
        {u"\uFF11", 64, false, {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_wszChain, c.m_wszChain + std::char_traits<char16_t>::length(c.m_wszChain)));
        // Not empty at the start, so the valid empty chain passes only if the parser clears old
        // contents.
        std::vector<int32_t> ids{42};
        EXPECT_EQ(ParseMonitorsChain(c.m_wszChain, c.m_iMax, &ids), c.m_bValid);
        if (c.m_bValid)
        {
            EXPECT_EQ(ids, c.m_Ids);
        }
        EXPECT_EQ(ParseMonitorsChain(c.m_wszChain, c.m_iMax, nullptr), c.m_bValid);
    }
    // 64 ids are the default cap.
    std::u16string wsLong;
    for (int i = 1; i <= 64; ++i)
        wsLong += (i > 1 ? u"," : u"") + std::u16string(1, u'1');
    EXPECT_TRUE(ParseMonitorsChain(wsLong, MONITORS_CHAIN_DEFAULT_MAX, nullptr));
    wsLong += u",1";
    EXPECT_FALSE(ParseMonitorsChain(wsLong, MONITORS_CHAIN_DEFAULT_MAX, nullptr));
}

TEST(MonitorsChain, AttachedDataSizes)
{
    EXPECT_TRUE(IsAttachedDataSizeAcceptable(0, ATTACHED_DATA_DEFAULT_MAX));
    EXPECT_TRUE(IsAttachedDataSizeAcceptable(ATTACHED_DATA_DEFAULT_MAX, ATTACHED_DATA_DEFAULT_MAX));
    // 1LL makes the sum at least 64 bits wide, so it cannot overflow int32.
    EXPECT_FALSE(IsAttachedDataSizeAcceptable(ATTACHED_DATA_DEFAULT_MAX + 1LL, ATTACHED_DATA_DEFAULT_MAX));
    EXPECT_FALSE(IsAttachedDataSizeAcceptable(-1, ATTACHED_DATA_DEFAULT_MAX));
}
}  // namespace
