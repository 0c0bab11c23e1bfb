/*
 * Pins down the on-disk form of the media index: an optional four-byte version header, then
 * records of a fixed size per version, 5 bytes for version 0, 21 for version 1 and 25 for version
 * 2. The tests go from the size arithmetic over encoding one record to walking whole files and
 * choosing between ".mif" and ".index". A record carries its own version, which must be right
 * before it is read or written, because a headerless file cannot state it.
 */
#include "storage/MediaIndexRecord.h"

#include "foundation/FileAccess.h"
#include "storage/tests/WriterTestTools.h"

#include <gtest/gtest.h>

using namespace writer_test;

TEST(MediaIndexRecord, SizesCountsAndOffsets)
{
    struct SCase
    {
        int32_t iVersion;
        uint64_t ullFileSize;
        uint64_t ullCount;
        uint64_t ullOffsetOf3;
    };
    // Record 3 starts after the header and three records: 4 + 25 * 3 = 79, 4 + 21 * 3 = 67, and 5
    // * 3 = 15 without a header. In the third row the 24 bytes at the end are one short of a
    // record, so they are not counted.
    const SCase cases[] = {
        {2, 4, 0, 79},            // a ".mif" with its header only
        {2, 3, 0, 79},            // below the header: 0, not negative
        {2, 4 + 25 * 3 + 24, 3, 79},
        {1, 4 + 21 * 2, 2, 67},
        {0, 15, 3, 15},           // headerless ".index"
        {0, 0, 0, 15},
        {7, 4 + 21, 1, 67},       // unknown versions take 21 bytes
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.iVersion);
        EXPECT_EQ(SMediaIndexRecord::GetRecordCount(c.iVersion, c.ullFileSize), c.ullCount);
        EXPECT_EQ(SMediaIndexRecord::GetRecordOffset(c.iVersion, 3), c.ullOffsetOf3);
    }
    EXPECT_EQ(SMediaIndexRecord::GetHeaderSize(0), 0);
    EXPECT_EQ(SMediaIndexRecord::GetHeaderSize(2), 4);
}

TEST(MediaIndexRecord, Version2LayoutIsLittleEndian)
{
    SMediaIndexRecord record;
    record.m_iVersion = 2;
    record.m_iKind = 1;
    record.m_ullPosition = 0x0102030405060708ull;
    record.m_ullTime = 0x1112131415161718ull;
    record.m_uiSize = 0x21222324;
    record.m_uiFlags = 3;
    uint8_t bytes[25];
    ASSERT_EQ(record.Encode(bytes), 25);
    // Time comes first, then position, size, flags and, last, one byte for the kind. The bytes of
    // time, position and size all differ, so a swapped field or byte order shows.
    const uint8_t expected[25] = {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x08, 0x07, 0x06, 0x05, 0x04,
                                  0x03, 0x02, 0x01, 0x24, 0x23, 0x22, 0x21, 3,    0,    0,    0,    1};
    EXPECT_EQ(Bytes(bytes, bytes + 25), Bytes(expected, expected + 25));
}

TEST(MediaIndexRecord, RoundTripsEveryVersionThroughAFile)
{
    CScopedTempDir folder;
    for (int32_t iVersion : {0, 1, 2})
    {
        SCOPED_TRACE(iVersion);
        WideString wsPath = Wide(folder.File("index" + std::to_string(iVersion)));
        CFileAccess file;
        ASSERT_TRUE(file.Open(wsPath, FILE_MODE_CREATE, false));
        SMediaIndexRecord header;
        header.m_iVersion = iVersion;
        ASSERT_TRUE(header.WriteVersionHeader(&file));
        SMediaIndexRecord written;
        written.m_iVersion = iVersion;
        written.m_iKind = 2;
        written.m_ullPosition = 123456;
        written.m_ullTime = 999;
        written.m_uiSize = 77;
        written.m_uiFlags = 1;
        ASSERT_TRUE(written.Write(&file));
        // Checks header and record size together: the file now ends at 5, 25 or 29. For version 0
        // the header call succeeds without writing.
        ASSERT_EQ(file.GetPosition(), SMediaIndexRecord::GetRecordOffset(iVersion, 1));

        file.SetPosition(0);
        SMediaIndexRecord read;
        // Version 0 has no header, so the reader must be told the version; for the others
        // ReadVersionHeader sets it and leaves the file at the first record.
        read.m_iVersion = 0;
        if (iVersion != 0)
        {
            ASSERT_TRUE(read.ReadVersionHeader(&file));
            EXPECT_EQ(read.m_iVersion, iVersion);
        }
        read.m_uiFlags = 0xAA;
        ASSERT_TRUE(read.Read(&file));
        EXPECT_EQ(read.m_iKind, 2);
        EXPECT_EQ(read.m_ullPosition, 123456u);
        EXPECT_EQ(read.m_ullTime, iVersion == 0 ? 0u : 999u);
        EXPECT_EQ(read.m_uiSize, iVersion == 0 ? 0u : 77u);
        // Versions 0 and 1 have no flags: the object keeps its own.
        EXPECT_EQ(read.m_uiFlags, iVersion == 2 ? 1u : 0xAAu);
        EXPECT_FALSE(read.Read(&file));
    }
}

TEST(MediaIndexRecord, Version0KindIsASignedByteAndPositionKeepsLow32Bits)
{
    SMediaIndexRecord record;
    record.m_iVersion = 0;
    // 200 does not fit a signed byte and comes back as 200 - 256 = -56. The position loses the bit
    // above the low 32, leaving 5.
    record.m_iKind = 200;
    record.m_ullPosition = 0x100000005ull;
    uint8_t bytes[5];
    ASSERT_EQ(record.Encode(bytes), 5);
    SMediaIndexRecord read;
    ASSERT_TRUE(read.Decode(bytes, 5));
    EXPECT_EQ(read.m_iKind, -56);
    EXPECT_EQ(read.m_ullPosition, 5u);
}

TEST(MediaIndexRecord, UnknownVersionReadsAndWritesNothing)
{
    CScopedTempDir folder;
    CFileAccess file;
    ASSERT_TRUE(file.Open(Wide(folder.File("index")), FILE_MODE_CREATE, false));
    // There are 22 bytes so that a 21-byte record could be read; the refusal comes from the
    // version, not from a lack of data. The size helpers accept unknown versions, Read and Write
    // do not.
    ASSERT_EQ(file.Write("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16", 22), 22);
    file.SetPosition(0);
    SMediaIndexRecord record;
    record.m_iVersion = 3;
    EXPECT_FALSE(record.Write(&file));
    EXPECT_EQ(file.GetPosition(), 0u);
    EXPECT_FALSE(record.Read(&file));
    EXPECT_EQ(file.GetPosition(), 0u);
}

TEST(MediaIndexRecord, WalkStopsAtAPartialRecordAndAtTheLimit)
{
    Bytes bytes;
    for (int i = 0; i < 5; ++i)
    {
        SMediaIndexRecord record;
        record.m_iVersion = 2;
        record.m_iKind = 1;
        record.m_ullPosition = static_cast<uint64_t>(i) * 10;
        uint8_t encoded[25];
        record.Encode(encoded);
        bytes.insert(bytes.end(), encoded, encoded + 25);
    }
    // 125 - 7 = 118 bytes: four whole records and 18 bytes that must be dropped.
    bytes.resize(bytes.size() - 7); // the last record cut short

    std::vector<SMediaIndexRecord> records;
    // The result is true when the walk reaches the end of the data, even with a partial record
    // there, and false when the limit stops it; a limit of 0 means none.
    EXPECT_TRUE(DecodeMediaIndexRecords(bytes.data(), bytes.size(), 2, records, 0));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[3].m_ullPosition, 30u);

    records.clear();
    EXPECT_FALSE(DecodeMediaIndexRecords(bytes.data(), bytes.size(), 2, records, 2));
    EXPECT_EQ(records.size(), 2u);

    CScopedTempDir folder;
    CFileAccess file;
    ASSERT_TRUE(file.Open(Wide(folder.File("index")), FILE_MODE_CREATE, false));
    ASSERT_EQ(file.Write(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    file.SetPosition(0);
    records.clear();
    EXPECT_TRUE(ReadMediaIndexRecords(&file, 2, records, 0));
    EXPECT_EQ(records.size(), 4u);
    file.SetPosition(0);
    records.clear();
    EXPECT_FALSE(ReadMediaIndexRecords(&file, 2, records, 3));
    EXPECT_EQ(records.size(), 3u);
}

TEST(MediaIndexRecord, OpensMifFirstThenOldIndex)
{
    CScopedTempDir folder;
    std::string sBase = folder.File("09_05_03_0042_1");
    CFileAccess file;
    int32_t iVersion = -1;
    EXPECT_FALSE(OpenMediaIndexFile(Wide(sBase), file, iVersion));

    // A headerless old index reads as version 0.
    ASSERT_TRUE(doctest_tools::WriteFileBytes(sBase + ".index", std::string("\x01\x05\x00\x00\x00", 5)));
    ASSERT_TRUE(OpenMediaIndexFile(Wide(sBase), file, iVersion));
    EXPECT_EQ(iVersion, 0);
    SMediaIndexRecord record;
    record.m_iVersion = iVersion;
    ASSERT_TRUE(record.Read(&file));
    EXPECT_EQ(record.m_ullPosition, 5u);
    file.Close();

    ASSERT_TRUE(doctest_tools::WriteFileBytes(sBase + ".mif", std::string("\x02\x00\x00\x00", 4)));
    ASSERT_TRUE(OpenMediaIndexFile(Wide(sBase), file, iVersion));
    EXPECT_EQ(iVersion, 2);
    file.Close();

    // A ".mif" of a version no writer made is refused, not read as another.
    ASSERT_TRUE(doctest_tools::WriteFileBytes(sBase + ".mif", std::string("\x09\x00\x00\x00", 4)));
    // The old ".index" still lies beside it, but an unusable ".mif" does not fall back to it; the
    // same holds below for one too short for its header.
    EXPECT_FALSE(OpenMediaIndexFile(Wide(sBase), file, iVersion));
    ASSERT_TRUE(doctest_tools::WriteFileBytes(sBase + ".mif", std::string("\x02\x00", 2)));
    EXPECT_FALSE(OpenMediaIndexFile(Wide(sBase), file, iVersion));
}
