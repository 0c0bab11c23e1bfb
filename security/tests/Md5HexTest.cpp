#include "security/Md5Hex.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

TEST(Md5Hex, CaseOptions)
{
    std::string strOut = "previous text that is longer than thirty-two characters";
    Md5HexDigest("message digest", 14, 1, strOut);
    EXPECT_EQ(strOut, "F96B697D7CB7938D525A2F31AAF161D0");
    for (int iOption : {0, 2, 3, -1})
    {
        Md5HexDigest("message digest", 14, iOption, strOut);
        EXPECT_EQ(strOut, "f96b697d7cb7938d525a2f31aaf161d0") << iOption;
    }
    Md5HexDigest("", 0, 1, strOut);
    EXPECT_EQ(strOut, "D41D8CD98F00B204E9800998ECF8427E");
    Md5HexDigest("ignored", -5, 2, strOut);
    EXPECT_EQ(strOut, "d41d8cd98f00b204e9800998ecf8427e");
}

// Padding boundaries against OpenSSL.
TEST(Md5Hex, PaddingBoundaries)
{
    std::mt19937 rng(55);
    for (int n : {55, 56, 63, 64, 65, 119, 120})
    {
        const Bytes data = RandomBytes(rng, n);
        std::string strOut;
        Md5HexDigest(data.data(), n, 2, strOut);
        EXPECT_EQ(strOut, ToHex(OracleDigest(EVP_md5(), data))) << n;
    }
}

TEST(Md5Hex, WideTextHashesItsUtf8)
{
    WideString wstrOut = u"old";
    Md5HexDigestOfText(u"abc", 1, wstrOut);
    EXPECT_EQ(wstrOut, u"900150983CD24FB0D6963F7D28E17F72");
    Md5HexDigestOfText(u"abc", 2, wstrOut);
    EXPECT_EQ(wstrOut, u"900150983cd24fb0d6963f7d28e17f72");
    // U+00E9 hashes as C3 A9.
    std::string strBytes;
    Md5HexDigest("caf\xC3\xA9", 5, 1, strBytes);
    Md5HexDigestOfText(u"caf\u00E9", 1, wstrOut);
    EXPECT_EQ(wstrOut, WideString(strBytes.begin(), strBytes.end()));
    Md5HexDigestOfText(u"", 1, wstrOut);
    EXPECT_EQ(wstrOut, u"D41D8CD98F00B204E9800998ECF8427E");
    // A character outside the Basic Multilingual Plane hashes as its two
    // surrogates, each a 3-byte sequence (D83D DE00 -> ED A0 BD ED B8 80),
    // not as the general encoder's one 4-byte sequence.
    Md5HexDigest("\xED\xA0\xBD\xED\xB8\x80", 6, 2, strBytes);
    Md5HexDigestOfText(u"\U0001F600", 2, wstrOut);
    EXPECT_EQ(wstrOut, WideString(strBytes.begin(), strBytes.end()));
    std::string strFourBytes;
    Md5HexDigest("\xF0\x9F\x98\x80", 4, 2, strFourBytes);
    EXPECT_NE(wstrOut, WideString(strFourBytes.begin(), strFourBytes.end()));
    // A password mixing all widths: "p\u00E9\u20AC\U0001F600".
    Md5HexDigest("p\xC3\xA9\xE2\x82\xAC\xED\xA0\xBD\xED\xB8\x80", 12, 1, strBytes);
    Md5HexDigestOfText(u"p\u00E9\u20AC\U0001F600", 1, wstrOut);
    EXPECT_EQ(wstrOut, WideString(strBytes.begin(), strBytes.end()));
}
