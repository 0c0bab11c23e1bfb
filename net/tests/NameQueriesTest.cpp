/*
 * Assembles DNS and NetBIOS packets byte by byte and checks the query builders and answer parsers
 * against them. The helpers append to one growing vector, so the order of the calls is the layout
 * of the packet. A header takes 12 bytes, which puts the first name at offset 12, and the
 * compression pointers and parse offsets in the tests count on that. Many bad packets are made by
 * damaging a good one in a single place, so that one rule at a time is tested.
 */
#include "net/NameQueries.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

// High byte first, as network order demands: 0x8180 becomes 0x81, 0x80. The casts drop anything
// above 16 bits.
void Append16(Bytes& bytes, int iValue)
{
    bytes.push_back(static_cast<unsigned char>(iValue >> 8));
    bytes.push_back(static_cast<unsigned char>(iValue));
}

// Writes each label behind its length and ends with a zero byte: "cam1.lan" becomes 4 cam1 3 lan
// 0, ten bytes. Lengths are not checked, so callers must keep labels within 63 characters.
void AppendName(Bytes& bytes, const std::string& strName)
{
    size_t iStart = 0;
    while (iStart < strName.size())
    {
        size_t iEnd = strName.find('.', iStart);
        if (iEnd == std::string::npos)
            iEnd = strName.size();
        bytes.push_back(static_cast<unsigned char>(iEnd - iStart));
        bytes.insert(bytes.end(), strName.begin() + static_cast<long>(iStart), strName.begin() + static_cast<long>(iEnd));
        // Skips the dot. After the last label this lands one past the size, which ends the loop.
        iStart = iEnd + 1;
    }
    bytes.push_back(0);
}

// The last two counts, authority and additional records, stay zero, so packets carry only
// questions and answers.
Bytes Header(int iID, int iFlags, int iQuestions, int iAnswers)
{
    Bytes bytes;
    Append16(bytes, iID);
    Append16(bytes, iFlags);
    Append16(bytes, iQuestions);
    Append16(bytes, iAnswers);
    Append16(bytes, 0);
    Append16(bytes, 0);
    return bytes;
}

// Appends what follows a record's name, so the caller must write the name first. The two middle
// values are the halves of the 32-bit time to live, 60 seconds. An address record takes 10 + 4
// bytes here.
void AppendRecord(Bytes& bytes, int iType, int iClass, const Bytes& data)
{
    Append16(bytes, iType);
    Append16(bytes, iClass);
    Append16(bytes, 0);
    Append16(bytes, 60);
    Append16(bytes, static_cast<int>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
}

// A DNS response with the question for szName and the given answer records.
Bytes DnsAnswer(int iID, const std::string& strName)
{
    // The answer count starts at 0: callers append records and then set the count to match, or not
    // to match. For "cam1.lan" the question ends at 12 + 10 + 4 = 26, where the first record
    // begins.
    Bytes bytes = Header(iID, 0x8180, 1, 0);
    AppendName(bytes, strName);
    Append16(bytes, 1);
    Append16(bytes, 1);
    return bytes;
}

// Overwrites header bytes 6 and 7 only, so the count can be made to disagree with the records
// present.
void SetAnswerCount(Bytes& bytes, int iCount)
{
    bytes[6] = static_cast<unsigned char>(iCount >> 8);
    bytes[7] = static_cast<unsigned char>(iCount);
}

// First-level encoding: each of the 16 bytes becomes two letters, one per four bits, counted from
// 'A'. 'P' is 0x50 and gives "FA"; a padding space, 0x20, gives "CA".
std::string EncodedNetBios(const std::string& strName, unsigned char ucSuffix)
{
    unsigned char abName[16];
    MakeNetBiosNameBytes(strName.c_str(), ucSuffix, abName);
    std::string strEncoded;
    for (unsigned char ucByte : abName)
    {
        strEncoded += static_cast<char>('A' + (ucByte >> 4));
        strEncoded += static_cast<char>('A' + (ucByte & 15));
    }
    return strEncoded;
}

// inet_ntop reads the bytes in memory order, so the parsers must deliver the address in network
// order.
std::string Dotted(uint32_t uiAddress)
{
    char szText[16];
    inet_ntop(AF_INET, &uiAddress, szText, sizeof(szText));
    return szText;
}
} // namespace

TEST(NameQueries, DnsQueryLayout)
{
    unsigned char abBuffer[NAME_QUERY_BUFFER_SIZE];
    int iLength = BuildDnsQuery(abBuffer, sizeof(abBuffer), "cam1.lan", 0xBEEF);
    // In order: the id, the flags with recursion desired, one question and three zero counts, the
    // name, then type 1 (address) and class 1 (Internet).
    const Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'c', 'a', 'm', '1', 3, 'l', 'a', 'n', 0, 0, 1, 0, 1};
    ASSERT_EQ(iLength, static_cast<int>(expected.size()));
    EXPECT_EQ(Bytes(abBuffer, abBuffer + iLength), expected);
    // The final dot of a fully qualified name asks the same question.
    EXPECT_EQ(BuildDnsQuery(abBuffer, sizeof(abBuffer), "cam1.lan.", 0xBEEF), iLength);
    EXPECT_EQ(Bytes(abBuffer, abBuffer + iLength), expected);
}

TEST(NameQueries, DnsQueryRefusesNamesThatCannotBeAsked)
{
    unsigned char abBuffer[NAME_QUERY_BUFFER_SIZE];
    const std::string strLabel63(63, 'a');
    const std::string strLabel64(64, 'a');
    std::string strLong;
    // Stops after 25 labels of nine characters and a dot, 250 in all. On the wire that is 25 * 10
    // bytes, 4 for "abc" and 1 for the end: 255, the most a DNS name may take.
    while (strLong.size() < 250)
        strLong += strLabel63.substr(0, 9) + ".";
    strLong += "abc"; // 253 characters, 255 bytes on the wire
    ASSERT_EQ(strLong.size(), 253u);
    // A length of 0 means refused. The others add up the 12-byte header, the encoded name and 4
    // bytes of type and class. A label ends at 63 because the two top bits of its length byte mark
    // a pointer.
    struct
    {
        std::string strHost;
        int iLength;
    } cases[] = {
        {strLabel63 + ".com", 12 + 1 + 63 + 1 + 3 + 1 + 4},
        {strLabel64 + ".com", 0},
        {"a..b", 0},
        {".com", 0},
        {"", 0},
        {".", 0},
        {strLong, 12 + 255 + 4},
        {strLong + "x", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildDnsQuery(abBuffer, sizeof(abBuffer), c.strHost.c_str(), 1), c.iLength) << c.strHost;
    // This query needs 12 + 18 + 4 = 34 bytes, so a buffer of 30 is refused rather than filled in
    // part.
    EXPECT_EQ(BuildDnsQuery(abBuffer, 30, "long.example.com", 1), 0);
}

TEST(NameQueries, NetBiosQueryLayout)
{
    unsigned char abBuffer[NAME_QUERY_BUFFER_SIZE];
    ASSERT_EQ(BuildNetBiosQuery(abBuffer, sizeof(abBuffer), "printer", 0x0102), NETBIOS_QUERY_LENGTH);
    // The flags ask for recursion and mark a broadcast. The last byte is the label length, 32
    // letters for 16 name bytes.
    const Bytes header = {0x01, 0x02, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 0x20};
    EXPECT_EQ(Bytes(abBuffer, abBuffer + 13), header);
    // "PRINTER" padded with spaces, suffix 0, in first-level encoding.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(abBuffer + 13), 32), "FAFCEJEOFEEFFCCACACACACACACACAAA");
    // The zero ends the name; type 0x20 is a NetBIOS name query and class 1 is Internet.
    const Bytes tail = {0, 0, 0x20, 0, 1};
    EXPECT_EQ(Bytes(abBuffer + 45, abBuffer + 50), tail);

    // Twenty characters go out as their first fifteen, upper-cased.
    ASSERT_EQ(BuildNetBiosQuery(abBuffer, sizeof(abBuffer), "abcdefghijklmnopqrst", 7), NETBIOS_QUERY_LENGTH);
    SNetBiosName name{};
    // The parser returns the bytes used at the given offset: the length byte, 32 letters and the
    // final zero. The sixteenth name byte is the suffix, so it is kept apart from the text.
    ASSERT_EQ(ParseNetBiosName(abBuffer, NETBIOS_QUERY_LENGTH, 12, &name), 34);
    EXPECT_STREQ(name.m_szName, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(name.m_ucSuffix, 0);

    unsigned char abStar[16];
    // The wildcard name is padded with zeros, where ordinary names get spaces.
    MakeNetBiosNameBytes("*", 0, abStar);
    EXPECT_EQ(abStar[0], '*');
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(abStar[i], 0);
    // One byte less than the 50 that the query takes.
    EXPECT_EQ(BuildNetBiosQuery(abBuffer, 49, "x", 1), 0);
}

TEST(NameQueries, DnsNamesWithPointers)
{
    Bytes bytes = Header(1, 0x8180, 1, 1);
    AppendName(bytes, "cam1.lan"); // at 12
    bytes.push_back(3);
    bytes.insert(bytes.end(), {'w', 'w', 'w'});
    bytes.push_back(0xC0);
    bytes.push_back(12); // www.cam1.lan
    std::string strName;
    EXPECT_EQ(ParseDnsName(bytes.data(), static_cast<int>(bytes.size()), 12, &strName), 10);
    EXPECT_EQ(strName, "cam1.lan");
    // Only the bytes at the starting place count: 4 for the "www" label and 2 for the pointer, not
    // the name it leads to. A caller adds this result to its offset to reach the next field.
    EXPECT_EQ(ParseDnsName(bytes.data(), static_cast<int>(bytes.size()), 22, &strName), 6);
    EXPECT_EQ(strName, "www.cam1.lan");

    // Hostile names all end as failures without reading outside.
    struct
    {
        const char* szWhat;
        Bytes tail;
    } cases[] = {
        {"pointer to itself", {0xC0, 12}},
        {"two pointers in a loop", {0xC0, 14, 0xC0, 12}},
        {"pointer past the end", {0xC0, 0xFF}},
        {"pointer cut off", {0xC0}},
        {"label past the end", {5, 'a', 'b'}},
        {"no terminator", {1, 'a'}},
    };
    for (const auto& c : cases)
    {
        // The tail starts at offset 12, right behind the header, so pointers to 12 and 14 land
        // inside it: the loop runs from 12 to 14 and back.
        Bytes hostile = Header(1, 0, 0, 0);
        hostile.insert(hostile.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(ParseDnsName(hostile.data(), static_cast<int>(hostile.size()), 12, &strName), 0) << c.szWhat;
    }
    // A name that grows past 255 characters through pointers.
    Bytes longName = Header(1, 0, 0, 0);
    // Each label is legal and the packet is complete, but 5 * 60 characters with 4 dots make 304,
    // so only the total length can be the reason for the failure.
    for (int i = 0; i < 5; ++i)
    {
        longName.push_back(60);
        longName.insert(longName.end(), 60, 'x');
    }
    longName.push_back(0);
    EXPECT_EQ(ParseDnsName(longName.data(), static_cast<int>(longName.size()), 12, &strName), 0);
    EXPECT_EQ(ParseDnsName(longName.data(), static_cast<int>(longName.size()), -1, &strName), 0);
    EXPECT_EQ(ParseDnsName(longName.data(), static_cast<int>(longName.size()), 9999, &strName), 0);
}

TEST(NameQueries, NetBiosNamesAreChecked)
{
    const std::string strEncoded = EncodedNetBios("CAM7", 0x20);
    Bytes bytes = Header(1, 0, 0, 0);
    // Offsets used below: the length byte at 12, letters from 13 to 44, the scope "corp" from 45,
    // its end at 50 and a pointer back to 12 at 51. The name takes 1 + 32 + 5 + 1 = 39 bytes.
    bytes.push_back(32);
    bytes.insert(bytes.end(), strEncoded.begin(), strEncoded.end());
    bytes.push_back(4);
    bytes.insert(bytes.end(), {'c', 'o', 'r', 'p'});
    bytes.push_back(0);
    bytes.push_back(0xC0);
    bytes.push_back(12);
    SNetBiosName name{};
    const int iLength = static_cast<int>(bytes.size());
    EXPECT_EQ(ParseNetBiosName(bytes.data(), iLength, 12, &name), 39);
    EXPECT_STREQ(name.m_szName, "CAM7");
    EXPECT_EQ(name.m_ucSuffix, 0x20);
    EXPECT_STREQ(name.m_szScope, "corp");
    EXPECT_EQ(ParseNetBiosName(bytes.data(), iLength, 51, &name), 2);
    EXPECT_STREQ(name.m_szName, "CAM7");

    Bytes bad = bytes;
    // 'A' to 'P' stand for 0 to 15; 'Q' would be 16, which does not fit in four bits.
    bad[13] = 'Q'; // outside 'A'..'P'
    EXPECT_EQ(ParseNetBiosName(bad.data(), iLength, 12, &name), 0);
    bad = bytes;
    bad[12] = 33; // odd label
    EXPECT_EQ(ParseNetBiosName(bad.data(), iLength, 12, &name), 0);
    bad = bytes;
    bad[51] = 0xC0;
    bad[52] = 51; // a pointer to itself
    EXPECT_EQ(ParseNetBiosName(bad.data(), iLength, 51, &name), 0);
    EXPECT_EQ(ParseNetBiosName(bytes.data(), iLength - 1, 51, &name), 0); // pointer cut off
    bad = bytes;
    bad[52] = static_cast<unsigned char>(iLength - 1); // target past length - 2
    EXPECT_EQ(ParseNetBiosName(bad.data(), iLength, 51, &name), 0);

    // Eleven scope labels are too many.
    Bytes scoped = Header(1, 0, 0, 0);
    scoped.push_back(32);
    scoped.insert(scoped.end(), strEncoded.begin(), strEncoded.end());
    for (int i = 0; i < 11; ++i)
        scoped.insert(scoped.end(), {1, 's'});
    scoped.push_back(0);
    EXPECT_EQ(ParseNetBiosName(scoped.data(), static_cast<int>(scoped.size()), 12, &name), 0);
}

TEST(NameQueries, DnsAnswers)
{
    uint32_t uiAddress = 0;
    Bytes answer = DnsAnswer(0x4242, "cam1.lan");
    SetAnswerCount(answer, 2);
    // The record's name is a pointer to the question's name at 12.
    answer.insert(answer.end(), {0xC0, 12});
    Bytes cname;
    AppendName(cname, "real.lan");
    AppendRecord(answer, 5, 1, cname);
    answer.insert(answer.end(), {0xC0, 12});
    AppendRecord(answer, 1, 1, {192, 168, 1, 20});
    const int iLength = static_cast<int>(answer.size());
    // The alias record comes first, so the parser must step over it by its data length to reach
    // the address in the second.
    EXPECT_EQ(ParseNameAnswer(answer.data(), iLength, false, 0x4242, &uiAddress), narResolved);
    EXPECT_EQ(Dotted(uiAddress), "192.168.1.20");
    EXPECT_EQ(ParseNameAnswer(answer.data(), iLength, false, 0x4243, &uiAddress), narForeign);

    // Every cut of the answer is refused cleanly.
    for (int iCut = 0; iCut < iLength; ++iCut)
    {
        // The vector still holds the bytes behind the cut, so a parser that ignored the given
        // length would find the address and fail here. From 26 bytes on the question is complete
        // but the promised records are not, which makes the answer malformed instead of too short.
        ENameAnswerResult result = ParseNameAnswer(answer.data(), iCut, false, 0x4242, &uiAddress);
        EXPECT_NE(result, narResolved) << iCut;
        if (iCut == 0)
            EXPECT_EQ(result, narEmpty);
        else if (iCut <= 25)
            EXPECT_EQ(result, narTooShort);
        else
            EXPECT_EQ(result, narMalformed) << iCut;
    }

    Bytes query = answer;
    // Clears the response bit, so the packet reads as a query although its records are intact.
    query[2] &= 0x7F;
    EXPECT_EQ(ParseNameAnswer(query.data(), iLength, false, 0x4242, &uiAddress), narNoAddress);
    Bytes twoQuestions = answer;
    // Byte 5 is the low half of the question count, which now claims 2.
    twoQuestions[5] = 2;
    EXPECT_EQ(ParseNameAnswer(twoQuestions.data(), iLength, false, 0x4242, &uiAddress), narNoAddress);
    Bytes none = DnsAnswer(7, "some.name.lan");
    // A count of zero is reported apart from the next case, where an answer exists but holds no
    // address.
    EXPECT_EQ(ParseNameAnswer(none.data(), static_cast<int>(none.size()), false, 7, &uiAddress), narNoAnswers);
    Bytes onlyCname = DnsAnswer(7, "some.name.lan");
    SetAnswerCount(onlyCname, 1);
    onlyCname.insert(onlyCname.end(), {0xC0, 12});
    AppendRecord(onlyCname, 5, 1, cname);
    EXPECT_EQ(ParseNameAnswer(onlyCname.data(), static_cast<int>(onlyCname.size()), false, 7, &uiAddress), narNoAddress);
    // An answer count far beyond the records runs into the end, not past it.
    Bytes lying = onlyCname;
    SetAnswerCount(lying, 60000);
    EXPECT_EQ(ParseNameAnswer(lying.data(), static_cast<int>(lying.size()), false, 7, &uiAddress), narMalformed);
    // A record name that loops.
    Bytes looping = DnsAnswer(7, "some.name.lan");
    SetAnswerCount(looping, 1);
    // The size before the insertion is the offset where the pointer itself will stand, 12 + 15 + 4
    // = 31, so it points to itself.
    looping.insert(looping.end(), {0xC0, static_cast<unsigned char>(looping.size())});
    AppendRecord(looping, 1, 1, {1, 2, 3, 4});
    EXPECT_EQ(ParseNameAnswer(looping.data(), static_cast<int>(looping.size()), false, 7, &uiAddress), narMalformed);
}

TEST(NameQueries, NetBiosAnswers)
{
    const std::string strEncoded = EncodedNetBios("PRINTER", 0);
    // No question section follows the header, so the answer's own name stands at offset 12,
    // written out in full.
    Bytes answer = Header(0x0909, 0x8500, 0, 1);
    answer.push_back(32);
    answer.insert(answer.end(), strEncoded.begin(), strEncoded.end());
    answer.push_back(0);
    // NetBIOS data puts two flag bytes before the address, six bytes in all, unlike the bare four
    // of a DNS address record.
    AppendRecord(answer, 0x20, 1, {0x00, 0x00, 127, 0, 0, 9});
    uint32_t uiAddress = 0;
    EXPECT_EQ(ParseNameAnswer(answer.data(), static_cast<int>(answer.size()), true, 0x0909, &uiAddress), narResolved);
    EXPECT_EQ(Dotted(uiAddress), "127.0.0.9");
    // A NetBIOS answer may carry no question; a DNS answer must carry one.
    EXPECT_EQ(ParseNameAnswer(answer.data(), static_cast<int>(answer.size()), false, 0x0909, &uiAddress), narNoAddress);
    Bytes wrongLength = Header(0x0909, 0x8500, 0, 1);
    wrongLength.push_back(32);
    wrongLength.insert(wrongLength.end(), strEncoded.begin(), strEncoded.end());
    wrongLength.push_back(0);
    // Two addresses make 12 bytes of data. The record is well formed, but it yields no address,
    // not even the first.
    AppendRecord(wrongLength, 0x20, 1, {0, 0, 127, 0, 0, 9, 0, 0, 127, 0, 0, 8});
    EXPECT_EQ(ParseNameAnswer(wrongLength.data(), static_cast<int>(wrongLength.size()), true, 0x0909, &uiAddress),
              narNoAddress);
}
