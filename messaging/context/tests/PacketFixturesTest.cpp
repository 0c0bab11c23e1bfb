// Every packet type parsed and composed against packets encoded by
// tests/data/make_fixtures.py, which is written from the wire layout with
// python's struct and shares nothing with the record.

#include "messaging/context/BinaryPacketFields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// The fixture loader and the encoder test both build their paths from this, so the manifest and
// its script come from one directory.
const std::string DATA_DIR = std::string(VELVANE_SOURCE_DIR) + "/messaging/context/tests/data";

// One line of the manifest. m_iExpected is the result ParsePacket has to return for m_Packet; 0
// marks a complete packet, the kind the compose tests use.
struct SFixture
{
    std::string m_strName;
    uint32_t m_uiType = 0;
    int m_iExpected = 0;
    std::vector<uint8_t> m_Packet;
    // Values stay text until FieldTable or a test body converts them. The map sorts by name, so
    // fields are set and checked in that order; of a name given twice the later value stays.
    std::map<std::string, std::string> m_Fields;
};

// Two digits make one byte, so "0a1f" gives 10 and 31. A lone last digit is dropped, and an empty
// string gives no bytes.
std::vector<uint8_t> FromHex(const std::string& strHex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < strHex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(strHex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// std::getline reports no part after a final separator, so that part is added by hand: "a|b|"
// gives "a", "b" and "". LoadFixtures needs this for a line whose last column is empty, which
// would otherwise have four columns and be skipped.
std::vector<std::string> Split(const std::string& strText, char cSeparator)
{
    std::vector<std::string> parts;
    std::string strPart;
    std::istringstream stream(strText);
    while (std::getline(stream, strPart, cSeparator))
        parts.push_back(strPart);
    if (!strText.empty() && strText.back() == cSeparator)
        parts.push_back("");
    return parts;
}

// Empty parts are skipped, so a list with nothing in it gives an empty vector and not an exception
// from std::stoull. 64 bits hold both the 32-bit hops and the 8-byte entries.
std::vector<uint64_t> NumberList(const std::string& strText)
{
    std::vector<uint64_t> values;
    for (const std::string& strPart : Split(strText, ','))
        if (!strPart.empty())
            values.push_back(std::stoull(strPart));
    return values;
}

// Reads the manifest line by line. A file that does not open gives an empty list, with which the
// loops over the fixtures check nothing; EveryTypeWithALayoutIsCovered then fails and shows it.
std::vector<SFixture> LoadFixtures(const std::string& strPath)
{
    std::vector<SFixture> fixtures;
    std::ifstream file(strPath);
    std::string strLine;
    while (std::getline(file, strLine))
    {
        if (strLine.empty() || strLine[0] == '#')
            continue;
        std::vector<std::string> columns = Split(strLine, '|');
        if (columns.size() != 5)
            continue;
        SFixture fixture;
        fixture.m_strName = columns[0];
        fixture.m_uiType = static_cast<uint32_t>(std::stoul(columns[1]));
        fixture.m_iExpected = std::stoi(columns[2]);
        fixture.m_Packet = FromHex(columns[3]);
        for (const std::string& strPair : Split(columns[4], ';'))
        {
            // Cut at the first '=', so a value may hold further ones. A part without '=' is
            // ignored, such as the empty one after a final ';'.
            const size_t uiEqual = strPair.find('=');
            if (uiEqual != std::string::npos)
                fixture.m_Fields[strPair.substr(0, uiEqual)] = strPair.substr(uiEqual + 1);
        }
        fixtures.push_back(std::move(fixture));
    }
    return fixtures;
}

// How one manifest field maps onto the record: set it for composing, check
// it after parsing.
struct SFieldAccess
{
    std::function<void(SBinaryPacketFields&, const std::string&)> m_Set;
    // Reports through EXPECT and does not stop the test, so one fixture can show several wrong
    // fields. The caller's SCOPED_TRACE adds the names of fixture and field.
    std::function<void(const SBinaryPacketFields&, const std::string&)> m_Check;
};

// The text goes through long long, wide enough for negative values and for unsigned 32-bit ones.
// Setting and checking use the same narrowing cast, so "200" means -56 for a signed 8-bit member
// on both sides.
template <typename T>
SFieldAccess Integer(T SBinaryPacketWireFields::*pMember)
{
    return {[pMember](SBinaryPacketFields& r, const std::string& v) { r.*pMember = static_cast<T>(std::stoll(v)); },
            [pMember](const SBinaryPacketFields& r, const std::string& v)
            { EXPECT_EQ(r.*pMember, static_cast<T>(std::stoll(v))); }};
}

// Kept apart from Integer because std::stoll throws std::out_of_range above 9223372036854775807,
// while a uint64_t goes up to 18446744073709551615.
SFieldAccess Unsigned64(uint64_t SBinaryPacketWireFields::*pMember)
{
    return {[pMember](SBinaryPacketFields& r, const std::string& v) { r.*pMember = std::stoull(v); },
            [pMember](const SBinaryPacketFields& r, const std::string& v) { EXPECT_EQ(r.*pMember, std::stoull(v)); }};
}

// A member pointer can name the array but not one of its elements, so the index is captured beside
// it. uiIndex has to be below N; the two are not compared here.
template <typename T, size_t N>
SFieldAccess Element(T (SBinaryPacketWireFields::*pArray)[N], size_t uiIndex)
{
    return {[=](SBinaryPacketFields& r, const std::string& v) { (r.*pArray)[uiIndex] = static_cast<T>(std::stoull(v)); },
            [=](const SBinaryPacketFields& r, const std::string& v)
            { EXPECT_EQ((r.*pArray)[uiIndex], static_cast<T>(std::stoull(v))); }};
}

// The wire holds a scaled integer, so a parsed double can differ from the decimal text in the
// manifest. dTolerance is the difference allowed.
SFieldAccess Real(double SBinaryPacketWireFields::*pMember, double dTolerance)
{
    return {[pMember](SBinaryPacketFields& r, const std::string& v) { r.*pMember = std::stod(v); },
            [=](const SBinaryPacketFields& r, const std::string& v) { EXPECT_NEAR(r.*pMember, std::stod(v), dTolerance); }};
}

// Built on the first call and shared after that. "route", "entries" and "payload" are missing
// because the test bodies handle them. A name found in neither place fails the parse test at
// ASSERT_NE and makes at() throw in the compose test, so a new manifest field needs an entry here.
const std::map<std::string, SFieldAccess>& FieldTable()
{
    using W = SBinaryPacketWireFields;
    static const std::map<std::string, SFieldAccess> table = {
        {"device", Integer(&W::m_iDeviceID)},
        {"channel", Integer(&W::m_iChannelIndex)},
        {"channeltype", Integer(&W::m_iChannelType)},
        {"stream", Integer(&W::m_iStreamIndex)},
        {"framerate", Integer(&W::m_iFrameRate)},
        {"bitrate", Integer(&W::m_iBitrate)},
        {"sequence", Integer(&W::m_uiSequence)},
        {"flags", Integer(&W::m_uiFlags)},
        {"token", Integer(&W::m_uiToken)},
        {"conntoken", Integer(&W::m_uiConnectionToken)},
        {"crc", Integer(&W::m_uiCRC32)},
        {"ack", Integer(&W::m_uiAcknowledgeNumber)},
        {"value", Integer(&W::m_uiValue)},
        {"firstvalue", Integer(&W::m_uiFirstValue)},
        {"count", Integer(&W::m_uiCount)},
        {"features", Integer(&W::m_uiFeatureBits)},
        {"frames", Integer(&W::m_usFrames)},
        {"framesize", Integer(&W::m_usFrameSize)},
        {"pairvalue", Integer(&W::m_usPairValue)},
        {"session", Integer(&W::m_bySession)},
        {"bytevalue", Integer(&W::m_byValue)},
        {"source", Integer(&W::m_cSource)},
        {"time", Unsigned64(&W::m_ullTime)},
        {"offset", Unsigned64(&W::m_ullOffset)},
        {"filesize", Unsigned64(&W::m_ullFileSize)},
        {"word0", Element(&W::m_auiWords, 0)},
        {"word1", Element(&W::m_auiWords, 1)},
        {"word2", Element(&W::m_auiWords, 2)},
        {"pword0", Element(&W::m_auiPlaybackWords, 0)},
        {"pword1", Element(&W::m_auiPlaybackWords, 1)},
        {"pword2", Element(&W::m_auiPlaybackWords, 2)},
        {"pword3", Element(&W::m_auiPlaybackWords, 3)},
        {"long0", Element(&W::m_aullLongValues, 0)},
        {"long1", Element(&W::m_aullLongValues, 1)},
        {"long2", Element(&W::m_aullLongValues, 2)},
        {"b0", Element(&W::m_abyBytes, 0)},
        {"b1", Element(&W::m_abyBytes, 1)},
        {"b2", Element(&W::m_abyBytes, 2)},
        {"b3", Element(&W::m_abyBytes, 3)},
        // One wire unit of each scaled value.
        {"lat", Real(&W::m_dLatitude, 90.0 / 2147483647.0)},
        {"lon", Real(&W::m_dLongitude, 180.0 / 2147483647.0)},
        {"alt", Real(&W::m_dAltitude, 0.1)},
        {"value1", Real(&W::m_dValue1, 0.01)},
        {"value2", Real(&W::m_dValue2, 0.0001)},
    };
    return table;
}

// Loads the manifest once for the suite. The tests share s_Fixtures and only read it, so their
// order does not matter.
class PacketFixtures : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_Fixtures = LoadFixtures(DATA_DIR + "/packets.txt"); }
    static std::vector<SFixture> s_Fixtures;
};
std::vector<SFixture> PacketFixtures::s_Fixtures;

// The little-endian entries of types 53 and 55 as the wire holds them.
std::vector<uint8_t> EntryBytes(uint32_t uiType, const std::vector<uint64_t>& values)
{
    std::vector<uint8_t> bytes;
    // Serials of the stream acknowledgement take 4 bytes, other entries 8. The low byte goes
    // first: 258 becomes 2, 1, 0, 0 at width 4.
    const int iWidth = uiType == bptStreamMultiAcknowledgement ? 4 : 8;
    for (uint64_t ullValue : values)
        for (int i = 0; i < iWidth; ++i)
            bytes.push_back(static_cast<uint8_t>(ullValue >> (8 * i)));
    return bytes;
}
} // namespace

TEST_F(PacketFixtures, EveryTypeWithALayoutIsCovered)
{
    std::map<uint32_t, int> valid;
    for (const SFixture& fixture : s_Fixtures)
        if (fixture.m_iExpected == 0)
            ++valid[fixture.m_uiType];
    // Kept by hand: a new layout has to be added here and to DEFINED_TYPES in
    // PacketRecordTest.cpp. Among the numbers left out, 3, 12, 30, 56, 61 and 67 are composed
    // there as a bare 5-byte header.
    const uint32_t auiTypes[] = {1,  2,  4,  5,  6,  7,  8,  9,  10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                 23, 24, 25, 26, 27, 28, 29, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
                                 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 62, 63, 64, 65, 66, 68};
    for (uint32_t uiType : auiTypes)
        EXPECT_GT(valid[uiType], 0) << "no fixture of type " << uiType;
    EXPECT_GT(s_Fixtures.size(), 80u);
}

// Parses the fixtures that have to be rejected too. For those the result code and m_bComplete are
// all that is compared.
TEST_F(PacketFixtures, ParseGivesTheEncodedFields)
{
    for (const SFixture& fixture : s_Fixtures)
    {
        SCOPED_TRACE(fixture.m_strName);
        // An exact-size heap copy: the address sanitizer sees any read past it.
        std::vector<uint8_t> packet(fixture.m_Packet);
        SBinaryPacketFields record;
        const int iResult = record.ParsePacket(packet.data(), static_cast<int>(packet.size()));
        EXPECT_EQ(iResult, fixture.m_iExpected);
        EXPECT_EQ(record.m_bComplete, fixture.m_iExpected == 0);
        if (fixture.m_iExpected != 0)
            continue;
        EXPECT_EQ(record.m_bptPacketType, fixture.m_uiType);
        EXPECT_EQ(record.m_iPacketLength, static_cast<int>(packet.size()));
        // The record points into the caller's bytes and does not copy them, so packet has to
        // outlive record.
        EXPECT_EQ(record.m_pPacketBuffer, packet.data());
        EXPECT_EQ(record.GetHeaderSize() + record.m_iPayloadLength, static_cast<int>(packet.size()));
        for (const auto& [strName, strValue] : fixture.m_Fields)
        {
            SCOPED_TRACE(strName);
            if (strName == "route")
            {
                std::vector<uint64_t> route = NumberList(strValue);
                ASSERT_EQ(record.m_Route.GetCount(), static_cast<int32_t>(route.size()));
                for (size_t i = 0; i < route.size(); ++i)
                    EXPECT_EQ(record.m_Route[static_cast<int32_t>(i)], route[i]);
            }
            else if (strName == "entries")
            {
                std::vector<uint64_t> entries = NumberList(strValue);
                ASSERT_EQ(record.m_uiCount, entries.size());
                for (uint32_t i = 0; i < entries.size(); ++i)
                    EXPECT_EQ(fixture.m_uiType == bptStreamMultiAcknowledgement ? record.GetCountedSerial(i)
                                                                              : record.GetCountedLongValue(i),
                              entries[i]);
            }
            else if (strName == "payload")
            {
                std::vector<uint8_t> payload = FromHex(strValue);
                ASSERT_EQ(record.m_iPayloadLength, static_cast<int32_t>(payload.size()));
                // The payload is the tail of the packet, used in place: 2 bytes of payload in a
                // 9-byte packet start at offset 7.
                EXPECT_EQ(record.m_pPayloadPtr, packet.data() + packet.size() - payload.size());
                EXPECT_TRUE(std::equal(payload.begin(), payload.end(), record.m_pPayloadPtr));
            }
            else if (strName == "flags" && fixture.m_uiType == bptLocation)
            {
                // The parser marks a plain location.
                EXPECT_EQ(record.m_uiFlags, std::stoul(strValue) | LOCATION_FLAG_PLAIN_LOCATION);
            }
            else
            {
                auto it = FieldTable().find(strName);
                ASSERT_NE(it, FieldTable().end());
                it->second.m_Check(record, strValue);
            }
        }
    }
}

// Fills a record from the manifest's text and compares what it composes with the encoder's bytes.
// Nothing is parsed here, so a mistake shared by parser and composer still shows.
TEST_F(PacketFixtures, ComposeGivesTheEncodedBytes)
{
    for (const SFixture& fixture : s_Fixtures)
    {
        if (fixture.m_iExpected != 0)
            continue;
        SCOPED_TRACE(fixture.m_strName);
        SBinaryPacketFields record;
        record.m_bptPacketType = fixture.m_uiType;
        // These two stand outside the field loop because the record keeps bare pointers into them
        // until CreatePacketFromInfo has run.
        std::vector<uint8_t> payload;
        std::vector<uint8_t> entries;
        for (const auto& [strName, strValue] : fixture.m_Fields)
        {
            if (strName == "route")
            {
                std::vector<uint32_t> route;
                for (uint64_t ullHop : NumberList(strValue))
                    route.push_back(static_cast<uint32_t>(ullHop));
                ASSERT_TRUE(record.m_Route.Assign(route.data(), static_cast<int32_t>(route.size())));
            }
            else if (strName == "entries")
            {
                std::vector<uint64_t> values = NumberList(strValue);
                entries = EntryBytes(fixture.m_uiType, values);
                record.m_uiCount = static_cast<uint32_t>(values.size());
                record.m_pCountedEntries = entries.data();
            }
            else if (strName == "payload")
            {
                payload = FromHex(strValue);
            }
            else
            {
                FieldTable().at(strName).m_Set(record, strValue);
            }
        }
        record.m_pPayloadPtr = payload.data();
        record.m_iPayloadLength = static_cast<int32_t>(payload.size());
        ASSERT_TRUE(record.CreatePacketFromInfo());
        EXPECT_TRUE(record.m_bComplete);
        ASSERT_EQ(record.m_iPacketLength, static_cast<int32_t>(fixture.m_Packet.size()));
        EXPECT_EQ(record.m_pPacketBuffer, record.m_OwnBuffer.GetData());
        EXPECT_EQ(std::vector<uint8_t>(record.m_pPacketBuffer, record.m_pPacketBuffer + record.m_iPacketLength),
                  fixture.m_Packet);
    }
}

// Parsing and composing again gives the same bytes for every type whose
// fields carry no scaled real numbers.
TEST_F(PacketFixtures, ParsedPacketsComposeToTheSameBytes)
{
    for (const SFixture& fixture : s_Fixtures)
    {
        if (fixture.m_iExpected != 0)
            continue;
        SCOPED_TRACE(fixture.m_strName);
        std::vector<uint8_t> packet(fixture.m_Packet);
        SBinaryPacketFields parsed;
        ASSERT_EQ(parsed.ParsePacket(packet.data(), static_cast<int>(packet.size())), 0);
        // ParsePacket sets this bit itself. Left in, it could make the composed flags differ from
        // the fixture's.
        if (fixture.m_uiType == bptLocation)
            parsed.m_uiFlags &= ~LOCATION_FLAG_PLAIN_LOCATION;
        ASSERT_TRUE(parsed.CreatePacketFromInfo());
        // For scaled values the length is compared but not the bytes, because converting to double
        // and truncating back can lose one unit. The two names stand for the packets with
        // coordinates and with status values.
        const bool bScaled = fixture.m_Fields.count("lat") || fixture.m_Fields.count("value1");
        std::vector<uint8_t> composed(parsed.m_pPacketBuffer, parsed.m_pPacketBuffer + parsed.m_iPacketLength);
        ASSERT_EQ(composed.size(), packet.size());
        if (!bScaled)
        {
            EXPECT_EQ(composed, packet);
        }
    }
}

// The committed fixtures are what the script writes today.
TEST_F(PacketFixtures, CommittedFixturesMatchTheEncoder)
{
    // A non-zero status covers a missing interpreter as well as one that cannot run; the test is
    // then skipped and not failed.
    if (std::system("python3 -c pass >/dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "python3 is not installed";
    }
    // mkstemp overwrites the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char szPath[] = "/tmp/velvane_packets_XXXXXX";
    const int iFile = mkstemp(szPath);
    ASSERT_GE(iFile, 0);
    close(iFile);
    const std::string strCommand = "python3 " + DATA_DIR + "/make_fixtures.py " + szPath;
    ASSERT_EQ(std::system(strCommand.c_str()), 0);
    std::ifstream fresh(szPath);
    std::ifstream committed(DATA_DIR + "/packets.txt");
    std::stringstream freshText, committedText;
    freshText << fresh.rdbuf();
    committedText << committed.rdbuf();
    std::remove(szPath);
    EXPECT_EQ(freshText.str(), committedText.str());
}
