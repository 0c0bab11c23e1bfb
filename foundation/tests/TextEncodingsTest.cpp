/*
 * Checks conversions between UTF-16, UTF-8, base64, hexadecimal and URL-escaped text in three
 * ways: tables of chosen edge cases, random text compared with python3's codecs, and random bytes
 * written into guarded buffers. Table tests with an output buffer prefill it with a marker, which
 * shows both the terminator and a write past the stated size. The python tests send one line of
 * hex per text and read the answers in the same order, so an empty text still needs its line.
 * Random generators have fixed seeds, so a failing input comes back on the next run.
 */
#include "foundation/TextEncodings.h"
#include "foundation/tests/OracleProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

namespace
{
// Takes ints so that values such as 0xC3 need no cast in the tables; the conversion to char keeps
// the low eight bits. Zero bytes are kept too, since nothing here relies on a terminator.
std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(char(v));
    return s;
}

// Case argument 0 gives lower-case digits, the form python's hex() prints, so the two can be
// compared as strings. It goes through BytesToHexString, which the Hex test below checks.
std::string Hex(const std::string& s)
{
    std::string strOut;
    BytesToHexString(s.data(), int32_t(s.size()), 0, strOut);
    return strOut;
}

// Four digits per unit, high byte first: U+20AC becomes "20ac". The python script therefore reads
// the units as big-endian whatever the byte order of the machine.
std::string HexUnits(const WideString& w)
{
    std::string strOut;
    char buffer[8];
    for (char16_t c : w)
    {
        snprintf(buffer, sizeof(buffer), "%04x", unsigned(c));
        strOut += buffer;
    }
    return strOut;
}

// ---- UTF-16 to UTF-8 ----------------------------------------------------------

struct SUtf16Case
{
    std::u16string wstrIn;
    int32_t iOutSize;
    std::string strExpected;
};

TEST(TextEncodings, Utf16ToUtf8Table)
{
    // Two rules run through the rows: a character is written whole or not at all, and a half
    // without its partner becomes U+FFFD, the bytes EF BF BD.
    const SUtf16Case cases[] = {
        {u"\u00e9", 16, Bytes({0xC3, 0xA9})},
        {u"\u20ac", 16, Bytes({0xE2, 0x82, 0xAC})},
        {u"a\u00e9", 3, "a"},                         // two more bytes and the zero do not fit
        {u"a\u00e9", 4, Bytes({'a', 0xC3, 0xA9})},
        {u"\U0001F600", 16, Bytes({0xF0, 0x9F, 0x98, 0x80})},   // a pair is one character
        {u"\U0001F600", 4, ""},                       // four bytes and the zero need five
        {std::u16string(1, char16_t(0xD83D)) + u"x", 16, Bytes({0xEF, 0xBF, 0xBD, 'x'})},   // lone high half
        {std::u16string(1, char16_t(0xDE00)), 16, Bytes({0xEF, 0xBF, 0xBD})},             // lone low half
        {std::u16string(1, char16_t(0xDE00)) + std::u16string(1, char16_t(0xD83D)), 16,
         Bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD})},   // reversed halves are no pair
        {u"abc", 1, ""},
        {std::u16string(u"a\0b", 3), 16, std::string("a\0b", 3)},   // zero units are text too
    };
    for (const SUtf16Case& c : cases)
    {
        // Four marker bytes behind the stated size catch a write past it.
        std::vector<char> buffer(size_t(c.iOutSize) + 4, char(0x55));
        const int32_t iResult = Utf16ToUtf8(c.wstrIn.data(), int32_t(c.wstrIn.size()), buffer.data(), c.iOutSize);
        EXPECT_EQ(iResult, int32_t(c.strExpected.size())) << HexUnits(c.wstrIn);
        EXPECT_EQ(std::string(buffer.data(), size_t(iResult)), c.strExpected) << HexUnits(c.wstrIn);
        // The terminator is there even when the text was cut, and the result does not count it.
        EXPECT_EQ(buffer[size_t(iResult)], 0);
        for (size_t k = size_t(c.iOutSize); k < buffer.size(); ++k)
            EXPECT_EQ(buffer[k], char(0x55)) << "written past the size";
    }
    char byUntouched = 0x55;
    // With size 0 there is no room even for the terminator, so the byte must stay as it was.
    EXPECT_EQ(Utf16ToUtf8(u"abc", 3, &byUntouched, 0), 0);
    EXPECT_EQ(byUntouched, 0x55);
    // A null text counts as empty despite its length of 5, and the output is still terminated.
    EXPECT_EQ(Utf16ToUtf8(nullptr, 5, &byUntouched, 1), 0);
    EXPECT_EQ(byUntouched, 0);
}

TEST(TextEncodings, Utf16ToUtf8StringSizesExactly)
{
    std::string strOut = "old content";
    const std::u16string wstrIn = u"A\u00e9\u20ac\U0001F600";
    // One character of each length: 1 + 2 + 3 + 4 = 10 bytes. The old content is replaced, not
    // appended to.
    EXPECT_EQ(Utf16ToUtf8String(wstrIn.data(), int32_t(wstrIn.size()), strOut), 10);
    EXPECT_EQ(Hex(strOut), "41c3a9e282acf09f9880");
    EXPECT_EQ(Utf8LengthOfUtf16(wstrIn.data(), int32_t(wstrIn.size())), 10);
    EXPECT_EQ(Utf16ToUtf8String(u"", strOut), 0);
    EXPECT_TRUE(strOut.empty());
    // The literal is split because a hex escape takes in the hex digits that follow it; unsplit,
    // the 'b' and 'e' would join \xbc.
    EXPECT_EQ(ToUtf8(u"\u00fcber"), "\xc3\xbc" "ber");
    // Long texts take the vector path and must agree with the unit-by-unit path.
    std::u16string wstrLong(5000, u'x');
    // One wide character sits in the very last unit and one near the front, so a run of plain text
    // is broken early and again at its end.
    wstrLong[4999] = u'\u00e9';
    wstrLong[17] = u'\u20ac';
    Utf16ToUtf8String(wstrLong, strOut);
    // 4998 letters of one byte, one character of two and one of three: 5003 bytes.
    EXPECT_EQ(strOut.size(), size_t(4998 + 2 + 3));
    // Units 0 to 16 are one byte each, so the three-byte character occupies bytes 17 to 19 with an
    // 'x' on either side.
    EXPECT_EQ(strOut.substr(16, 5), "x\xe2\x82\xacx");
    // Text far beyond a byte per unit, with pairs everywhere (also where the
    // first guess of the size runs out).
    std::u16string wstrWide;
    // 1000 pairs and 2000 single units: 4000 units that become 10000 bytes.
    for (int i = 0; i < 3000; ++i)
        wstrWide += (i % 3 == 0) ? std::u16string(u"\U0001F600") : std::u16string(u"\u20ac");
    Utf16ToUtf8String(wstrWide, strOut);
    EXPECT_EQ(int32_t(strOut.size()), Utf8LengthOfUtf16(wstrWide.data(), int32_t(wstrWide.size())));
    EXPECT_EQ(strOut.size(), size_t(1000 * 4 + 2000 * 3));
    WideString wstrBack;
    // Starts at 0 so that the -1 for "no error" is seen to be written by the call.
    int32_t iError = 0;
    Utf8ToUtf16String(strOut, wstrBack, &iError);
    EXPECT_EQ(iError, -1);
    EXPECT_EQ(wstrBack, wstrWide);
}

// ---- UTF-8 to UTF-16 ----------------------------------------------------------

struct SUtf8Case
{
    std::string strIn;
    // In units, terminator not included, unlike the output size of Utf16ToUtf8.
    int32_t iMaxUnits;
    std::u16string wstrExpected;
    // Byte offset of the fault, or -1 when the input was valid, cut off at its end, or stopped by
    // the maximum.
    int32_t iErrorPosition;
};

TEST(TextEncodings, Utf8ToUtf16Table)
{
    // Decoding stops at the first fault and keeps what came before. An impossible lead byte is
    // reported at its own offset, a wrong follower at the offset after the lead, whichever
    // follower it was. Overlong forms and values above U+10FFFF show up in the second byte: F4 90
    // 80 80 would be 0x110000, so the position is 1.
    const SUtf8Case cases[] = {
        {Bytes({0x41, 0xC3, 0x28}), 16, u"A", 2},          // bad follower: position after the lead byte
        {Bytes({0x41, 0xE2, 0x82}), 16, u"A", -1},         // cut off: no error position
        {Bytes({0x41, 0xE2, 0x82, 0xAC}), 16, u"A\u20ac", -1},
        {Bytes({0x41, 0xE2, 0x28, 0xAC}), 16, u"A", 2},
        {Bytes({0x41, 0xE2, 0x82, 0x28}), 16, u"A", 2},    // third byte wrong: still the byte after the lead
        {Bytes({0xC0, 0xAF}), 16, u"", 0},                 // overlong '/'
        {Bytes({0xC1, 0x9C}), 16, u"", 0},
        {Bytes({'a', 0x80, 'b'}), 16, u"a", 1},            // a follower as lead byte
        {Bytes({0xE0, 0x80, 0xAE}), 16, u"", 1},           // overlong '.' in three bytes
        {Bytes({0xE0, 0xA0, 0x80}), 16, u"\u0800", -1},
        {Bytes({0xF0, 0x80, 0x80, 0xAF}), 16, u"", 1},     // overlong in four bytes
        {Bytes({0xF0, 0x9F, 0x98, 0x80}), 16, u"\U0001F600", -1},
        {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), 16, u"\U0010FFFF", -1},
        {Bytes({0xF4, 0x90, 0x80, 0x80}), 16, u"", 1},     // above U+10FFFF
        {Bytes({0xF5, 0x80, 0x80, 0x80}), 16, u"", 0},
        {Bytes({0xFF}), 16, u"", 0},
        {Bytes({0xED, 0xA0, 0xBD}), 16, std::u16string(1, char16_t(0xD83D)), -1},   // a half in three bytes
        {Bytes({0xC3, 0xA9, 0xC3, 0xA9}), 1, u"\u00e9", -1},   // maximum reached
        {Bytes({'a', 0xF0, 0x9F, 0x98, 0x80}), 2, u"a", -1},  // a pair needs two units of room
        {Bytes({'a', 'b', 'c'}), 0, u"", -1},
        {std::string("a\0b", 3), 16, std::u16string(u"a\0b", 3), -1},
    };
    for (const SUtf8Case& c : cases)
    {
        std::vector<char16_t> buffer(size_t(c.iMaxUnits) + 4, char16_t(0x5555));
        // A value no row expects, so a call that leaves the error position unwritten fails the
        // comparison.
        int32_t iError = 12345;
        const int32_t iResult =
            Utf8ToUtf16(c.strIn.data(), int32_t(c.strIn.size()), buffer.data(), c.iMaxUnits, &iError);
        EXPECT_EQ(std::u16string(buffer.data(), size_t(iResult)), c.wstrExpected) << Hex(c.strIn);
        EXPECT_EQ(iResult, int32_t(c.wstrExpected.size())) << Hex(c.strIn);
        EXPECT_EQ(buffer[size_t(iResult)], 0);
        EXPECT_EQ(iError, c.iErrorPosition) << Hex(c.strIn);
        // The terminator may stand at index iMaxUnits, so the guard starts one unit later.
        for (size_t k = size_t(c.iMaxUnits) + 1; k < buffer.size(); ++k)
            EXPECT_EQ(buffer[k], char16_t(0x5555)) << "written past the maximum";

        WideString wstrOut = u"old";
        int32_t iStringError = 12345;
        // The string form takes no maximum, so its result is compared only for rows whose limit of
        // 16 did not cut the text.
        const int32_t iLength = Utf8ToUtf16String(c.strIn, wstrOut, &iStringError);
        EXPECT_EQ(iLength, int32_t(wstrOut.size()));
        if (c.iMaxUnits >= 16)
        {
            EXPECT_EQ(wstrOut, c.wstrExpected);
            EXPECT_EQ(iStringError, c.iErrorPosition);
        }
    }
}

TEST(TextEncodings, DecodeCodePoint)
{
    uint32_t cp = 0;
    const unsigned char euro[] = {0xE2, 0x82, 0xAC};
    // Returns the bytes used, -1 for a sequence that is cut off and 0 for an invalid one. Here (2
    // << 12) | (2 << 6) | 0x2C = 0x20AC.
    EXPECT_EQ(DecodeUtf8CodePoint(euro, 3, &cp), 3);
    EXPECT_EQ(cp, 0x20ACu);
    EXPECT_EQ(DecodeUtf8CodePoint(euro, 2, &cp), -1);
    const unsigned char overlong[] = {0xC0, 0xAE};
    EXPECT_EQ(DecodeUtf8CodePoint(overlong, 2, &cp), 0);
}

// python3 is the oracle: UTF-16 with lone halves replaced, and UTF-8 read
// strictly except for halves in three bytes ("surrogatepass").
TEST(TextEncodings, Utf16ToUtf8AgreesWithPython)
{
    std::mt19937 random(1234);
    std::ostringstream input;
    std::vector<std::u16string> texts;
    for (int t = 0; t < 400; ++t)
    {
        std::u16string w;
        const int n = int(random() % 40);
        for (int k = 0; k < n; ++k)
        {
            // Weighted by length in UTF-8: 0x20 to 0x7E takes one byte, 0x80 to 0x7FF two, and the
            // rest three unless it is a half. The last branch yields halves alone, so neighbours
            // sometimes form a pair and often do not.
            const uint32_t r = random() % 10;
            char16_t u;
            if (r < 4)
                u = char16_t(0x20 + random() % 0x5F);
            else if (r < 6)
                u = char16_t(0x80 + random() % 0x780);
            else if (r < 8)
                u = char16_t(0x800 + random() % 0xF800);
            else
                u = char16_t(0xD800 + random() % 0x800);   // halves, paired or not
            w.push_back(u);
        }
        texts.push_back(w);
        // An empty text is sent as an empty line; the script drops just the piece after the last
        // line end, which keeps texts and answers in step.
        input << HexUnits(w) << "\n";
    }
    const std::string strScript =
        "import sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    raw = bytes.fromhex(line)\n"
        "    units = [int.from_bytes(raw[i:i+2], 'big') for i in range(0, len(raw), 2)]\n"
        "    le = b''.join(u.to_bytes(2, 'little') for u in units)\n"
        "    print(le.decode('utf-16-le', 'replace').encode('utf-8').hex())\n";
    const std::string strOracle = RunOracle("python3", strScript, input.str());
    // Even empty texts would print line ends, so an empty reply means that the script produced
    // nothing.
    ASSERT_FALSE(strOracle.empty());
    std::istringstream lines(strOracle);
    for (const std::u16string& w : texts)
    {
        std::string strExpected;
        std::getline(lines, strExpected);
        std::string strOut;
        Utf16ToUtf8String(w, strOut);
        // Python's 'replace' handler puts U+FFFD for a lone half, the same rule the table above
        // expects.
        EXPECT_EQ(Hex(strOut), strExpected) << HexUnits(w);
    }
}

TEST(TextEncodings, Utf8ToUtf16AgreesWithPython)
{
    std::mt19937 random(99);
    std::ostringstream input;
    std::vector<std::string> texts;
    // Bytes at the borders of the lead ranges, such as C1 and C2 or F4 and F5, and ED, which can
    // start a half. Purely random bytes would hit these seldom.
    const int leads[] = {0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int t = 0; t < 2000; ++t)
    {
        std::string s;
        const int n = int(random() % 12);
        for (int k = 0; k < n; ++k)
        {
            // Four equally likely kinds: a border lead byte, a follower from 80 to BF, a
            // lower-case letter, and an arbitrary byte.
            const uint32_t r = random() % 4;
            if (r == 0)
                s.push_back(char(leads[random() % (sizeof(leads) / sizeof(leads[0]))]));
            else if (r == 1)
                s.push_back(char(0x80 + random() % 0x40));
            else if (r == 2)
                s.push_back(char(0x61 + random() % 26));
            else
                s.push_back(char(random() % 256));
        }
        texts.push_back(s);
        input << Hex(s) << "\n";
    }
    // Each line: units of the decodable prefix, then the error kind and start.
    const std::string strScript =
        "import sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    raw = bytes.fromhex(line)\n"
        "    kind, start = 'ok', -1\n"
        "    try:\n"
        "        text = raw.decode('utf-8', 'surrogatepass')\n"
        "    except UnicodeDecodeError as e:\n"
        "        text = raw[:e.start].decode('utf-8', 'surrogatepass')\n"
        "        kind = 'end' if e.reason == 'unexpected end of data' else e.reason.split()[1]\n"
        "        tail = raw[e.start:]\n"
        "        if tail[0] == 0xED and len(tail) < 3 and all(b & 0xC0 == 0x80 for b in tail[1:]):\n"
        "            kind = 'end'\n"
        "        start = e.start\n"
        "    units = text.encode('utf-16-be', 'surrogatepass').hex()\n"
        "    print(units, kind, start)\n";
    // The script takes the second word of python's message: "invalid start byte" gives 'start',
    // "invalid continuation byte" gives 'continuation'. A final ED with at most one follower could
    // still become a half in three bytes, so the script turns python's verdict on it into 'end'.
    const std::string strOracle = RunOracle("python3", strScript, input.str());
    ASSERT_FALSE(strOracle.empty());
    std::istringstream lines(strOracle);
    for (const std::string& s : texts)
    {
        std::string strLine;
        std::getline(lines, strLine);
        std::istringstream fields(strLine);
        std::string strUnits, strKind;
        int iStart = -1;
        // With no decodable prefix the line starts with the separating space. Extraction skips
        // spaces, so without this case the kind would land in strUnits.
        if (strLine[0] == ' ')
            fields >> strKind >> iStart;
        else
            fields >> strUnits >> strKind >> iStart;
        WideString wstrOut;
        int32_t iError = 0;
        Utf8ToUtf16String(s, wstrOut, &iError);
        EXPECT_EQ(HexUnits(wstrOut), strUnits) << Hex(s);
        // Stays -1 for the kinds 'ok' and 'end', as input that is merely cut off has no error
        // position.
        int32_t iExpected = -1;
        if (strKind == "start")
            iExpected = iStart;
        else if (strKind == "continuation")
            iExpected = iStart + 1;
        // python reports a lone follower after a good prefix as an invalid start byte too.
        EXPECT_EQ(iError, iExpected) << Hex(s) << " " << strLine;
    }
}

TEST(TextEncodings, RoundTripKeepsValidText)
{
    // Holds characters of one to four bytes. The literal is split before "e", which would
    // otherwise be read as part of the escape \x9f.
    const std::string strIn = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80 / ./..";
    WideString wstr;
    Utf8ToUtf16String(strIn, wstr);
    EXPECT_EQ(ToUtf8(wstr), strIn);
}

// ---- Base64 ---------------------------------------------------------------

TEST(TextEncodings, Base64EncodeTable)
{
    // The output size is a hard limit that may cut a group anywhere, and the terminator is written
    // only if a character of room is left. "abcd" encodes to "YWJjZA==", so a size of 6 keeps
    // "YWJjZA" and no zero.
    struct SCase
    {
        std::string strIn;
        int32_t iOutSize;
        std::string strExpected;
        bool bTerminated;
    } cases[] = {
        {"abc", 16, "YWJj", true},
        {"ab", 16, "YWI=", true},
        {"a", 16, "YQ==", true},
        {"", 16, "", true},
        {"abc", 4, "YWJj", false},        // exactly full: no terminator
        {"abcd", 6, "YWJjZA", false},     // cut in the middle of a group
        {"ab", 2, "YW", false},
        {std::string("\xff\xfe\x00", 3), 8, "//4A", true},
        {"any carnal pleas", 64, "YW55IGNhcm5hbCBwbGVhcw==", true},
    };
    for (const SCase& c : cases)
    {
        // Two extra characters serve as guard, and the first of them also lets the terminator
        // check read at iOutSize when the output is full.
        std::vector<char> narrow(size_t(c.iOutSize) + 2, 'Q');
        std::vector<char16_t> wide(size_t(c.iOutSize) + 2, u'Q');
        const int32_t iNarrow = Base64Encode(c.strIn.data(), int32_t(c.strIn.size()), narrow.data(), c.iOutSize);
        const int32_t iWide = Base64EncodeWide(c.strIn.data(), int32_t(c.strIn.size()), wide.data(), c.iOutSize);
        EXPECT_EQ(std::string(narrow.data(), size_t(iNarrow)), c.strExpected);
        // The wide form counts units, so its limits and results match the narrow form character
        // for character.
        EXPECT_EQ(iWide, iNarrow);
        EXPECT_EQ(std::u16string(wide.data(), size_t(iWide)), ToUtf16(c.strExpected));
        EXPECT_EQ(narrow[size_t(iNarrow)] == 0, c.bTerminated);
        EXPECT_EQ(narrow[size_t(c.iOutSize)], 'Q');
        EXPECT_EQ(wide[size_t(c.iOutSize)], u'Q');
    }
    std::string strOut = "old";
    const uint8_t digest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // Seven groups of four make 28 characters; 20 bytes leave two in the last group, hence the
    // single '='.
    EXPECT_EQ(Base64EncodeToString(digest, 20, strOut), 28);
    EXPECT_EQ(strOut, "AQIDBAUGBwgJCgsMDQ4PEBESExQ=");
}

TEST(TextEncodings, Base64DecodeTable)
{
    // Decoding works group by group and keeps the bytes finished before an invalid character. In
    // "YW*j" the first two characters already hold one whole byte, 'a', while "Y*Jj" holds none;
    // in both cases nothing after that group is read.
    struct SCase
    {
        std::string strIn;
        int32_t iOutSize;
        std::string strExpected;
    } cases[] = {
        {"YWI=", 16, "ab"},
        {"YQ==YWJj", 16, "aabc"},        // goes on after a padded group
        {"YWJjZA", 16, "abcd"},          // an unpadded final group of two: one byte
        {"YWJjZGU", 16, "abcde"},        // of three: two bytes
        {"YWJjZ", 16, "abc"},            // a single trailing character carries none
        {"YWJjZA", 4, "abcd"},
        {"YWJjZA", 3, "abc"},            // output size stops the final group too
        {"*WJj", 16, ""},                // invalid first character ends decoding
        {"YWJj*WJjYWJj", 16, "abc"},
        {"Y*JjYWJj", 16, "abc"},         // invalid second character: the group yields nothing
        {"YW*jYWJj", 16, "aabc"},        // invalid third: only byte 1
        {"YWJjYWJj", 4, "abca"},         // output size stops it
        {"//4A", 16, std::string("\xff\xfe\x00", 3)},
        {"", 16, ""},
    };
    for (const SCase& c : cases)
    {
        std::vector<char> out(size_t(c.iOutSize) + 2, 'Q');
        const int32_t iResult = Base64Decode(c.strIn.data(), int32_t(c.strIn.size()), out.data(), c.iOutSize);
        EXPECT_EQ(std::string(out.data(), size_t(iResult)), c.strExpected) << c.strIn;
        // Like the encoder, the decoder writes a terminator only if the data left room, so an
        // exactly full output has none.
        if (iResult < c.iOutSize)
        {
            EXPECT_EQ(out[size_t(iResult)], 0);
        }
        EXPECT_EQ(out[size_t(c.iOutSize)], 'Q');
        const std::u16string wstrIn = ToUtf16(c.strIn);
        std::vector<char> outWide(size_t(c.iOutSize) + 2, 'Q');
        EXPECT_EQ(Base64DecodeWide(wstrIn.data(), int32_t(wstrIn.size()), outWide.data(), c.iOutSize), iResult);
        EXPECT_EQ(std::string(outWide.data(), size_t(iResult)), c.strExpected);
    }
    // A wide unit whose low byte is a base64 character is still invalid.
    const char16_t wszFake[] = {char16_t(0x0159), u'W', u'J', u'j'};
    uint8_t out[8];
    EXPECT_EQ(Base64DecodeWide(wszFake, 4, out, sizeof(out)), 0);
}

TEST(TextEncodings, Base64AgreesWithPython)
{
    std::mt19937 random(7);
    std::ostringstream input;
    std::vector<std::string> blobs;
    for (int t = 0; t < 200; ++t)
    {
        std::string s(random() % 50, '\0');
        // Arbitrary bytes, zeros included, so the lengths passed along must be used instead of a
        // terminator.
        for (char& c : s)
            c = char(random());
        blobs.push_back(s);
        input << Hex(s) << "\n";
    }
    const std::string strOracle = RunOracle(
        "python3",
        "import sys, base64\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    print(base64.b64encode(bytes.fromhex(line)).decode())\n",
        input.str());
    std::istringstream lines(strOracle);
    for (const std::string& s : blobs)
    {
        std::string strExpected, strOut;
        std::getline(lines, strExpected);
        Base64EncodeToString(s.data(), int32_t(s.size()), strOut);
        EXPECT_EQ(strOut, strExpected);
        // One byte more than the data, which keeps the vector non-empty for an empty blob and
        // leaves room for a terminator.
        std::vector<char> back(s.size() + 1);
        EXPECT_EQ(Base64Decode(strOut.data(), int32_t(strOut.size()), back.data(), int32_t(back.size())),
                  int32_t(s.size()));
        EXPECT_EQ(std::string(back.data(), s.size()), s);
    }
}

// ---- Hexadecimal and URL ----------------------------------------------------

TEST(TextEncodings, Hex)
{
    const uint8_t bytes[] = {0x0A, 0xFF, 0x10};
    // Three bytes need six digits. The comparisons stop after six, so they say nothing about a
    // terminator.
    char out[7] = {};
    EncodeHex(bytes, 3, 1, out);
    EXPECT_EQ(std::string(out, 6), "0AFF10");
    EncodeHex(bytes, 3, 0, out);
    EXPECT_EQ(std::string(out, 6), "0aff10");
    EncodeHex(bytes, 3, 2, out);   // anything but 1 is lower case
    EXPECT_EQ(std::string(out, 6), "0aff10");
    std::string strOut = "old";
    BytesToHexString(bytes, 3, 1, strOut);
    EXPECT_EQ(strOut, "0AFF10");

    EXPECT_EQ(HexDigitChar(0), '0');
    EXPECT_EQ(HexDigitChar(9), '9');
    EXPECT_EQ(HexDigitChar(10), 'a');
    EXPECT_EQ(HexDigitChar(15), 'f');
    // Outside 0 to 15 there is no digit, and the result is a zero character instead of a wrong
    // one.
    EXPECT_EQ(HexDigitChar(16), '\0');
    EXPECT_EQ(HexDigitChar(-1), '\0');

    uint8_t decoded[4] = {};
    // The result counts pairs, not valid pairs: "ZZ" is stored as 0xFF and decoding does not stop.
    EXPECT_EQ(DecodeHex("0aZZ", 4, decoded), 2);
    EXPECT_EQ(decoded[0], 0x0A);
    EXPECT_EQ(decoded[1], 0xFF);
    EXPECT_EQ(DecodeHex("Ab1", 3, decoded), 1);   // odd last character ignored
    EXPECT_EQ(decoded[0], 0xAB);

    // iMax limits the characters read, and a zero character ends the text sooner: "abcd" with 2
    // gives 0xAB, and "00ff" followed by a zero ignores the "zz". A character that is no digit
    // gives -1. Nine digits push the first one out of the 32 bits, so "123456789" leaves
    // 0x23456789.
    struct SCase
    {
        const char* szText;
        int32_t iMax;
        int32_t iExpected;
    } cases[] = {
        {"1F", 10, 0x1F}, {"abcd", 2, 0xAB}, {"", 5, 0}, {"12", 0, 0}, {"1g", 5, -1},
        {"7FFFFFFF", 8, 0x7FFFFFFF}, {"123456789", 9, 0x23456789},   // shifted without overflow check
        {"00ff\0zz", 10, 0xFF},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(ParseHex(c.szText, c.iMax), c.iExpected) << c.szText;
        const std::u16string wstr = ToUtf16(c.szText);
        EXPECT_EQ(ParseHexWide(wstr.c_str(), c.iMax), c.iExpected) << c.szText;
    }
    // The unit is a letter outside ASCII that would pass as '1' if its high byte were dropped.
    const char16_t wszOdd[] = {char16_t(0x0131), 0};   // low byte '1'
    EXPECT_EQ(ParseHexWide(wszOdd, 5), -1);
}

TEST(TextEncodings, UrlEncoding)
{
    // These rows hold in both directions. Letters, digits and - . _ / stay as they are; the other
    // characters tried here, '~' among them, become '%' and two upper-case digits. A space turns
    // into "%20", not '+'.
    struct SCase
    {
        std::string strPlain;
        std::string strEncoded;
    } cases[] = {
        {"a b/c~", "a%20b/c%7E"},
        {"-._09AZaz/", "-._09AZaz/"},
        {"+%&=?#", "%2B%25%26%3D%3F%23"},
        {"\xc3\xa9\x80\xff", "%C3%A9%80%FF"},
        {std::string("\0", 1), "%00"},
        {"", ""},
    };
    for (const SCase& c : cases)
    {
        std::string s = c.strPlain;
        UrlEncodeInPlace(s);
        EXPECT_EQ(s, c.strEncoded);
        UrlDecode(s);
        EXPECT_EQ(s, c.strPlain);
    }
    // Inputs the encoder does not produce, so they are checked in one direction only. A '+' means
    // a space, lower-case digits are accepted, and an incomplete or invalid escape stays in the
    // text unchanged.
    struct SDecode
    {
        std::string strIn;
        std::string strOut;
    } decodes[] = {
        {"a%20b+c%2", "a b c%2"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz%41", "%zzA"},
        {"%2541", "%41"},     // a decoded '%' is not looked at again
        {"%2B", "+"},          // nor a decoded '+'
        {"%e9%E9", "\xe9\xe9"},
    };
    for (const SDecode& d : decodes)
    {
        std::string s = d.strIn;
        UrlDecode(s);
        EXPECT_EQ(s, d.strOut) << d.strIn;
    }
}

// ---- Hostile input ------------------------------------------------------------

// Random bytes and sizes into buffers of exactly the stated size: a write past
// it or a read past the input shows up under the address sanitizer, and as a
// changed guard byte in the plain run.
TEST(TextEncodings, RandomInputStaysInBounds)
{
    std::mt19937 random(2024);
    constexpr size_t kGuard = 16;
    for (int t = 0; t < 3000; ++t)
    {
        const size_t uiIn = random() % 64;
        std::vector<uint8_t> in(uiIn);
        for (uint8_t& b : in)
            b = uint8_t(random() % 3 == 0 ? 0x80 + random() % 0x80 : random());
        const int32_t iOut = int32_t(random() % 48);
        // Has to hold the largest output: iOut wide units with a terminator take iOut * 2 + 2
        // bytes, and DecodeHex writes half the input length. For 63 input bytes and iOut 0 that is
        // max(2, 31) + 16 = 47.
        std::vector<uint8_t> out(std::max(size_t(iOut) * 2 + 2, uiIn / 2) + kGuard, 0xA5);   // DecodeHex has no size
        // Takes the number of bytes a call may write and checks that everything behind them still
        // holds the fill value.
        auto guardIntact = [&](size_t uiUsedBytes) {
            for (size_t k = uiUsedBytes; k < out.size(); ++k)
                if (out[k] != 0xA5)
                    return false;
            return true;
        };
        // Rounded up: 5 bytes give 3 units, and the sixth byte keeps its initial zero. The copy
        // below is limited to the input for that reason.
        std::vector<char16_t> wideIn((uiIn + 1) / 2);
        // An empty vector may return a null pointer, which memcpy must not be given even for a
        // length of 0.
        if (!wideIn.empty())
            std::memcpy(wideIn.data(), in.data(), std::min(in.size(), wideIn.size() * 2));
        const int32_t iInBytes = int32_t(uiIn);
        const int32_t iInUnits = int32_t(wideIn.size());

        // Refilled before each checked call, otherwise bytes from the previous call would look
        // like writes past the limit.
        std::fill(out.begin(), out.end(), 0xA5);
        Utf16ToUtf8(wideIn.data(), iInUnits, reinterpret_cast<char*>(out.data()), iOut);
        EXPECT_TRUE(guardIntact(size_t(iOut)));

        std::fill(out.begin(), out.end(), 0xA5);
        int32_t iError;
        const int32_t iUnits =
            Utf8ToUtf16(reinterpret_cast<const char*>(in.data()), iInBytes, reinterpret_cast<char16_t*>(out.data()),
                        iOut, &iError);
        EXPECT_LE(iUnits, iOut);
        // One unit more than iOut, since this function puts the terminator behind the maximum;
        // Base64EncodeWide below keeps it inside the size.
        EXPECT_TRUE(guardIntact(size_t(iOut + 1) * 2));

        std::fill(out.begin(), out.end(), 0xA5);
        Base64Encode(in.data(), iInBytes, reinterpret_cast<char*>(out.data()), iOut);
        EXPECT_TRUE(guardIntact(size_t(iOut)));
        std::fill(out.begin(), out.end(), 0xA5);
        Base64EncodeWide(in.data(), iInBytes, reinterpret_cast<char16_t*>(out.data()), iOut);
        EXPECT_TRUE(guardIntact(size_t(iOut) * 2));
        std::fill(out.begin(), out.end(), 0xA5);
        Base64Decode(reinterpret_cast<const char*>(in.data()), iInBytes, out.data(), iOut);
        EXPECT_TRUE(guardIntact(size_t(iOut)));
        std::fill(out.begin(), out.end(), 0xA5);
        Base64DecodeWide(wideIn.data(), iInUnits, out.data(), iOut);
        EXPECT_TRUE(guardIntact(size_t(iOut)));

        std::fill(out.begin(), out.end(), 0xA5);
        const int32_t iPairs = DecodeHex(reinterpret_cast<const char*>(in.data()), iInBytes, out.data());
        // The count depends on the input length alone, even for random bytes that are no hex
        // digits.
        EXPECT_EQ(iPairs, iInBytes / 2);
        EXPECT_TRUE(guardIntact(size_t(iPairs)));
        // The results are not checked; the two calls are here for the sanitizer to watch what they
        // read.
        ParseHex(reinterpret_cast<const char*>(in.data()), iInBytes);
        ParseHexWide(wideIn.data(), iInUnits);

        std::string s(in.begin(), in.end());
        std::string strCopy = s;
        UrlEncodeInPlace(strCopy);
        UrlDecode(strCopy);
        // Holds for arbitrary bytes because the encoder escapes '%' and '+', the two characters
        // that the decoder treats specially.
        EXPECT_EQ(strCopy, s);
        // Decodes the raw bytes, where broken escapes are likely. There is no expected value, as
        // with the conversion of the raw input below.
        UrlDecode(s);

        WideString w;
        Utf8ToUtf16String(reinterpret_cast<const char*>(in.data()), iInBytes, w);
        std::string back;
        Utf16ToUtf8String(wideIn.data(), iInUnits, back);
        // Whatever comes out of the encoder is valid UTF-8 that decodes whole.
        int32_t iBackError = 0;
        WideString again;
        Utf8ToUtf16String(back, again, &iBackError);
        EXPECT_EQ(iBackError, -1);
        // Lone halves were already replaced in back, so a second trip changes nothing.
        EXPECT_EQ(ToUtf8(again), back);
    }
    // Negative counts and sizes are empty input and no room.
    char16_t wsz[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(Utf8ToUtf16("abc", -3, wsz, 3, nullptr), 0);
    // Empty input still writes the terminator over the first 'x'.
    EXPECT_EQ(wsz[0], 0);
    EXPECT_EQ(Utf8ToUtf16("abc", 3, wsz, -1, nullptr), 0);
    char sz[4] = "xx";
    EXPECT_EQ(Base64Encode("abc", -1, sz, 4), 0);
    EXPECT_EQ(Base64Decode("YWJj", 4, sz, -4), 0);
    // The zero comes from encoding empty input; the decoder with its negative size has no room to
    // write.
    EXPECT_EQ(sz[0], 0);
}
}
