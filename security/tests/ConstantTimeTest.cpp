/*
 * Checks the answers of ConstantTimeEquals for raw buffers, narrow views and wide views, including
 * zero length and unequal lengths; it does not measure time.
 */
#include "security/ConstantTime.h"

#include <gtest/gtest.h>

TEST(ConstantTime, ComparesWholeBuffers)
{
    EXPECT_TRUE(ConstantTimeEquals("abcdef", "abcdef", 6));
    EXPECT_TRUE(ConstantTimeEquals("abc", "xyz", 0));
    // One bit is flipped at each position in turn, so a comparison that skipped the first or last
    // byte would fail here.
    for (size_t i = 0; i < 6; ++i)
    {
        char changed[] = "abcdef";
        changed[i] ^= 0x01;
        EXPECT_FALSE(ConstantTimeEquals("abcdef", changed, 6)) << i;
    }
    EXPECT_TRUE(ConstantTimeEquals(std::string_view("F96B697D"), std::string_view("F96B697D")));
    EXPECT_FALSE(ConstantTimeEquals(std::string_view("F96B697D"), std::string_view("f96b697d")));
    EXPECT_FALSE(ConstantTimeEquals(std::string_view("F96B697D"), std::string_view("F96B697")));
    EXPECT_TRUE(ConstantTimeEquals(WideStringView(u"\u00E9t\u00E9"), WideStringView(u"\u00E9t\u00E9")));
    EXPECT_FALSE(ConstantTimeEquals(WideStringView(u"\u00E9t\u00E9"), WideStringView(u"\u00E9t\u00E8")));
    EXPECT_FALSE(ConstantTimeEquals(WideStringView(u"ab"), WideStringView(u"abc")));
}
