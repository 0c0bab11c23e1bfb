/*
 * Checks how the software update settings are written and read as XML, how platform and
 * application type names are looked up, and how an update file is searched for the 16-byte block
 * that holds its version and codes. The search tests write bytes to a temporary file, run
 * ReadUpdateFileIdentification on it with a chosen read size, and compare the result with a fixed
 * expectation or with BruteForce, a plain search in memory. Small read sizes make a block straddle
 * two reads, which a search working in pieces has to handle.
 */
#include "records/SoftwareUpdates.h"
#include "records/tests/RecordsTestTools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace records_test;

namespace
{
using Bytes = std::vector<uint8_t>;

// What a search gives: the result and, when found, the outputs.
struct SIdentification
{
    int32_t iResult = 0;
    // These start values also check failures: an expected SIdentification{ufiNoBlock} keeps them,
    // so a failed search must leave all three outputs untouched to compare equal.
    int32_t iApplicationType = -100;
    int32_t iPlatform = -100;
    uint32_t uiVersion = 0xDEADBEEF;

    bool operator==(const SIdentification&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup, so a failed comparison prints the
// four numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const SIdentification& id)
{
    return out << "{" << id.iResult << ", app " << id.iApplicationType << ", platform " << id.iPlatform
               << ", version " << id.uiVersion << "}";
}

// The block, byte by byte as the format lays it out.
Bytes Block(uint32_t uiVersion, uint32_t uiApplicationType, uint32_t uiPlatform)
{
    // Four marker bytes, then the version with its high byte first, then both codes with their low
    // byte first. Version 0x00010203 gives 00 01 02 03, while application type 8 gives 08 00 00
    // 00.
    return {0x01, 0x2F, 0x38, 0xA5,
            static_cast<uint8_t>(uiVersion >> 24), static_cast<uint8_t>(uiVersion >> 16),
            static_cast<uint8_t>(uiVersion >> 8), static_cast<uint8_t>(uiVersion),
            static_cast<uint8_t>(uiApplicationType), static_cast<uint8_t>(uiApplicationType >> 8),
            static_cast<uint8_t>(uiApplicationType >> 16), static_cast<uint8_t>(uiApplicationType >> 24),
            static_cast<uint8_t>(uiPlatform), static_cast<uint8_t>(uiPlatform >> 8),
            static_cast<uint8_t>(uiPlatform >> 16), static_cast<uint8_t>(uiPlatform >> 24)};
}

// The reference: every start position in turn, the first whole block wins.
SIdentification BruteForce(const Bytes& file)
{
    // Written as a sum because file.size() - 16 would wrap around to a huge number for files under
    // 16 bytes.
    for (size_t p = 0; p + 16 <= file.size(); ++p)
    {
        if (file[p] != 0x01 || file[p + 1] != 0x2F || file[p + 2] != 0x38 || file[p + 3] != 0xA5)
            continue;
        uint32_t uiVersion = 0, uiApp = 0, uiPlatform = 0;
        for (int i = 0; i < 4; ++i)
        {
            // Undoes the mixed byte order of Block: the version shifts earlier bytes upward, the
            // codes put byte i at bit 8 * i.
            uiVersion = (uiVersion << 8) | file[p + 4 + i];
            uiApp |= static_cast<uint32_t>(file[p + 8 + i]) << (8 * i);
            uiPlatform |= static_cast<uint32_t>(file[p + 12 + i]) << (8 * i);
        }
        // A code past its table becomes 0 but the block still counts as found: codes 18 and 26
        // come back as 0 and 26. Returning here makes the first marker win.
        return {ufiFound, uiApp <= 17 ? static_cast<int32_t>(uiApp) : 0,
                uiPlatform <= 26 ? static_cast<int32_t>(uiPlatform) : 0, uiVersion};
    }
    return {ufiNoBlock};
}

class UpdateFileIdentification : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string sTemplate = std::string(testing::TempDir()) + "/update_files_XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated
        // copy of the template.
        std::vector<char> name(sTemplate.begin(), sTemplate.end());
        name.push_back(0);
        // A fatal failure in SetUp keeps the test body from running without a folder.
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        m_sFolder = name.data();
        m_sPath = m_sFolder + "/update.ldr";
    }
    void TearDown() override
    {
        // rmdir removes only an empty folder, so the file has to go first.
        unlink(m_sPath.c_str());
        rmdir(m_sFolder.c_str());
    }

    void WriteFile(const Bytes& bytes)
    {
        // Every call reuses one path, so truncation keeps the tail of a longer earlier file out of
        // the next search. The stream closes on return, before Identify opens the file.
        std::ofstream file(m_sPath, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(file.good());
    }

    SIdentification Identify(const std::string& sPath, size_t uiReadSize = UPDATE_FILE_READ_SIZE)
    {
        // A fresh record for each search, so outputs of an earlier one cannot pass for results of
        // this one.
        SIdentification id;
        id.iResult = ReadUpdateFileIdentification(Wide(sPath), id.iApplicationType, id.iPlatform, id.uiVersion,
                                                  uiReadSize);
        return id;
    }

    SIdentification IdentifyBytes(const Bytes& bytes, size_t uiReadSize = UPDATE_FILE_READ_SIZE)
    {
        WriteFile(bytes);
        return Identify(m_sPath, uiReadSize);
    }

    std::string m_sFolder;
    std::string m_sPath;
};

// Filler without the marker's first byte, so only planted blocks count.
Bytes Filler(size_t uiSize, uint8_t uiSeed)
{
    // The values run from 0x02 to 0xC9 (2 + 199), so 0x01 never appears and no marker can start in
    // filler. The seed shifts the pattern.
    Bytes bytes(uiSize);
    for (size_t i = 0; i < uiSize; ++i)
        bytes[i] = static_cast<uint8_t>(0x02 + (i * 7 + uiSeed) % 200);
    return bytes;
}

// Bytes past the end of the file are dropped and the file never grows: a block planted at offset
// 90 of 100 bytes leaves only its first 10. The tests use this to make blocks that are cut short.
void Plant(Bytes& file, size_t uiOffset, const Bytes& block)
{
    for (size_t i = 0; i < block.size() && uiOffset + i < file.size(); ++i)
        file[uiOffset + i] = block[i];
}
}

TEST(SoftwareUpdatesConfiguration, WritesBothChildrenInOrder)
{
    // An untouched record still writes both children: the empty folder as an empty element, the
    // flag as False.
    CSoftwareUpdatesConfiguration config;
    EXPECT_EQ(config.GetKind(), 11);
    uint8_t** ppData = nullptr;
    EXPECT_EQ(config.GetAttachedData(ppData), 0);
    EXPECT_EQ(WrittenText([&](CXMLElement root) { config.Write(root); }),
              "<kzt:SoftwareUpdatesConfig><kzt:RootDirectory/>"
              "<kzt:EnableSoftwareUpdates>False</kzt:EnableSoftwareUpdates></kzt:SoftwareUpdatesConfig>");
    // The ampersand and angle brackets must come out escaped, the backslash as it is.
    config.RootDirectory = u"C:\\Updates & <more>";
    config.EnableSoftwareUpdates = true;
    EXPECT_EQ(WrittenText([&](CXMLElement root) { config.Write(root); }),
              "<kzt:SoftwareUpdatesConfig><kzt:RootDirectory>C:\\Updates &amp; &lt;more&gt;</kzt:RootDirectory>"
              "<kzt:EnableSoftwareUpdates>True</kzt:EnableSoftwareUpdates></kzt:SoftwareUpdatesConfig>");
}

TEST(SoftwareUpdatesConfiguration, ReadIsAnOverlay)
{
    struct SCase
    {
        std::string sInner;
        bool bEnable;
        const char16_t* wszFolder;
    };
    // A missing child keeps the member's value, while a present but empty one overwrites it: the
    // folder becomes empty and the flag false. The text "1" reads as false, unlike "yes".
    const SCase cases[] = {
        {"<kzt:SoftwareUpdatesConfig><kzt:EnableSoftwareUpdates>yes</kzt:EnableSoftwareUpdates>"
         "</kzt:SoftwareUpdatesConfig>",
         true, u"/kept"},
        {"<kzt:SoftwareUpdatesConfig><kzt:EnableSoftwareUpdates>1</kzt:EnableSoftwareUpdates>"
         "</kzt:SoftwareUpdatesConfig>",
         false, u"/kept"},
        {"<kzt:SoftwareUpdatesConfig><kzt:RootDirectory>/srv/updates</kzt:RootDirectory>"
         "</kzt:SoftwareUpdatesConfig>",
         true, u"/srv/updates"},
        {"<kzt:SoftwareUpdatesConfig><kzt:RootDirectory/><kzt:EnableSoftwareUpdates/></kzt:SoftwareUpdatesConfig>",
         false, u""},
    };
    for (const SCase& c : cases)
    {
        // The presets differ from a new record's False and empty folder, so a Read that reset
        // missing members would show.
        CSoftwareUpdatesConfiguration config;
        config.EnableSoftwareUpdates = true;
        config.RootDirectory = u"/kept";
        CXMLDocument document;
        EXPECT_TRUE(config.Read(ParseRecord(document, c.sInner)));
        EXPECT_EQ(config.EnableSoftwareUpdates, c.bEnable) << c.sInner;
        EXPECT_EQ(config.RootDirectory, c.wszFolder) << c.sInner;
    }
    CSoftwareUpdatesConfiguration config;
    EXPECT_FALSE(config.Read(CXMLElement()));
}

TEST(SoftwareUpdates, NamesAreFoundExactly)
{
    struct SCase
    {
        const char16_t* wszName;
        bool bApplication;
        bool bFound;
        int32_t iCode;
    };
    // Case matters, and a prefix is no match: "Linux DAVINCI v1" fails beside "Linux DAVINCI v13".
    // "AciveX Control" is the spelling the lookup knows, so correcting it in the table would break
    // this case. "Undefined" is a platform with code 0, which only the return value tells apart
    // from a name not found.
    const SCase cases[] = {
        {u"Win32", false, true, 5},
        {u"win32", false, false, 0},
        {u"Undefined", false, true, 0},
        {u"ZE5R I50 VARA130", false, true, 26},
        {u"Linux DAVINCI v13", false, true, 25},
        {u"Linux DAVINCI v1", false, false, 0},
        {u"", false, false, 0},
        {u"AciveX Control", true, true, 14},
        {u"ActiveX Control", true, false, 0},
        {u".Net Application", true, true, 17},
        {u"Device Program", true, true, 1},
        {u"Undefined", true, false, 0},
        {u"", true, false, 0},
    };
    for (const SCase& c : cases)
    {
        // No case expects -7 as a code, so finding it afterwards shows that a failed lookup left
        // the output alone.
        int32_t iCode = -7;
        bool bFound = c.bApplication ? FindApplicationTypeByName(c.wszName, iCode) : FindPlatformByName(c.wszName, iCode);
        EXPECT_EQ(bFound, c.bFound) << Utf8(c.wszName);
        EXPECT_EQ(iCode, c.bFound ? c.iCode : -7) << Utf8(c.wszName);
    }
}

TEST_F(UpdateFileIdentification, EdgeCases)
{
    // A missing file, and a folder, cannot be opened.
    EXPECT_EQ(Identify(m_sFolder + "/missing.ldr"), SIdentification{ufiCannotOpen});
    EXPECT_EQ(Identify(m_sFolder), SIdentification{ufiCannotOpen});
    // Too short for a block.
    EXPECT_EQ(IdentifyBytes(Bytes(15, 0x01)), SIdentification{ufiNoBlock});
    EXPECT_EQ(IdentifyBytes(Bytes()), SIdentification{ufiNoBlock});
    // A block crossing the first 1024 bytes.
    Bytes file = Filler(3000, 1);
    // The marker fills bytes 1020 to 1023, so a 1024-byte read ends exactly between it and the
    // version.
    Plant(file, 1020, Block(0x00010203, 8, 5));
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(IdentifyBytes(file), (SIdentification{ufiFound, 8, 5, 0x00010203}));
    EXPECT_EQ(IdentifyBytes(file, 1024), (SIdentification{ufiFound, 8, 5, 0x00010203}));
    // Codes outside their tables give 0, the version still.
    file = Filler(100, 2);
    Plant(file, 10, Block(77, 25, 27));
    EXPECT_EQ(IdentifyBytes(file), (SIdentification{ufiFound, 0, 0, 77}));
    // The table edges: 18 is one past the last application type and 26 is the last platform. The
    // next block swaps this, with 17 as the last application type and a platform far outside. Each
    // Plant at offset 10 replaces the whole earlier block.
    Plant(file, 10, Block(77, 18, 26));
    EXPECT_EQ(IdentifyBytes(file), (SIdentification{ufiFound, 0, 26, 77}));
    Plant(file, 10, Block(77, 17, 0xFFFFFFFF));
    EXPECT_EQ(IdentifyBytes(file), (SIdentification{ufiFound, 17, 0, 77}));
    // Versions of 2^31 and above are versions, not failures.
    Plant(file, 10, Block(0x80000000u, 3, 12));
    EXPECT_EQ(IdentifyBytes(file), (SIdentification{ufiFound, 3, 12, 0x80000000u}));
    Plant(file, 10, Block(0xFFFFFFFEu, 3, 12));
    EXPECT_EQ(IdentifyBytes(file), (SIdentification{ufiFound, 3, 12, 0xFFFFFFFEu}));
    // A block that ends with the file is found; one cut short is not.
    file = Filler(1029, 3);
    // 1013 + 16 = 1029, so the block ends with the file, 11 bytes in the first 1024-byte read and
    // 5 in the second. Removing one byte leaves 15 and no match.
    Plant(file, 1013, Block(5, 1, 1));
    EXPECT_EQ(IdentifyBytes(file, 1024), (SIdentification{ufiFound, 1, 1, 5}));
    file.pop_back();
    EXPECT_EQ(IdentifyBytes(file, 1024), SIdentification{ufiNoBlock});
}

// Blocks planted at every offset of small files, searched with read sizes
// that put the read boundaries everywhere, agree with the reference; so do
// partial markers and second blocks.
TEST_F(UpdateFileIdentification, AgreesWithBruteForceAtEveryOffset)
{
    // 16 is exactly one block. 17, 23 and 31 move the boundary to a different place in each read,
    // and 1024 takes these small files in one go.
    const size_t readSizes[] = {16, 17, 23, 31, 64, 1024, UPDATE_FILE_READ_SIZE};
    for (size_t uiSize : {size_t{16}, size_t{17}, size_t{40}, size_t{100}})
    {
        for (size_t uiOffset = 0; uiOffset < uiSize; ++uiOffset)
        {
            Bytes file = Filler(uiSize, static_cast<uint8_t>(uiOffset));
            // The remainders reach 19 and 29, past the last codes 17 and 26, so codes outside the
            // tables are covered too.
            Plant(file, uiOffset, Block(static_cast<uint32_t>(uiOffset * 1000003), uiOffset % 20,
                                        uiOffset % 30));
            // A partial marker just before the block.
            if (uiOffset >= 3)
                Plant(file, uiOffset - 3, {0x01, 0x2F, 0x38});
            // With the partial marker the file holds 01 2F 38 01 2F 38 A5. A search that skipped
            // the fourth byte after the mismatch would miss the real block and differ from this
            // result.
            SIdentification expected = BruteForce(file);
            // Checks the reference itself, so that it cannot agree with the search by being wrong
            // in the same way. In 40 bytes a block fits up to offset 24.
            ASSERT_EQ(expected.iResult, uiOffset + 16 <= uiSize ? ufiFound : ufiNoBlock);
            for (size_t uiReadSize : readSizes)
                EXPECT_EQ(IdentifyBytes(file, uiReadSize), expected)
                    << "size " << uiSize << " offset " << uiOffset << " read " << uiReadSize;
        }
    }
    // Two blocks: the first wins wherever the boundaries fall.
    for (size_t uiFirst = 0; uiFirst + 16 <= 90; uiFirst += 7)
    {
        Bytes file = Filler(120, 9);
        // The first block starts at 70 at the latest and ends before 86, so it never overlaps this
        // one.
        Plant(file, 100, Block(2, 2, 2));
        Plant(file, uiFirst, Block(1, 1, 1));
        for (size_t uiReadSize : readSizes)
            EXPECT_EQ(IdentifyBytes(file, uiReadSize), (SIdentification{ufiFound, 1, 1, 1})) << uiFirst;
    }
}

// Random files of every size, dense with marker bytes, never trip the search
// and agree with the reference.
TEST_F(UpdateFileIdentification, RandomFilesAgreeWithTheReference)
{
    // A fixed seed gives the same files on each run, so a failure can be repeated.
    std::mt19937 random(5);
    const uint8_t alphabet[] = {0x01, 0x2F, 0x38, 0xA5, 0x00, 0xFF};
    for (int i = 0; i < 300; ++i)
    {
        // Sizes 0 to 59 come once each, then sizes below 5000, and the last ten runs go up to
        // 599999 bytes.
        size_t uiSize = i < 60 ? static_cast<size_t>(i) : random() % (i < 290 ? 5000 : 600000);
        Bytes file(uiSize);
        for (uint8_t& b : file)
            b = alphabet[random() % std::size(alphabet)];
        // Every third file is read in pieces of 16 to 115 bytes; 16 is the smallest size these
        // tests use.
        size_t uiReadSize = i % 3 == 0 ? 16 + random() % 100 : UPDATE_FILE_READ_SIZE;
        EXPECT_EQ(IdentifyBytes(file, uiReadSize), BruteForce(file)) << "size " << uiSize << " read " << uiReadSize;
    }
}
