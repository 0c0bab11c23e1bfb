#pragma once
// What the writer base, raw/WAV, journal and recovery tests share: a writer
// that records the units the base hands it, synthetic H.264 units, ADTS
// frames, and readers of a set's files.

#include "documents/tests/DocumentsTestTools.h"
#include "foundation/ByteOrder.h"
#include "foundation/FileAccess.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "records/CompressionAlgorithms.h"
#include "storage/FileFormatStreamWriter.h"
#include "storage/MediaIndexRecord.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace writer_test
{
using Bytes = std::vector<uint8_t>;
using doctest_tools::CScopedTempDir;

struct SWrittenUnit
{
    int32_t m_iChannelType;
    int64_t m_llTime;
    uint32_t m_uiFlags;
    Bytes m_Data;
};

// Collects what reaches slot 2, and writes it as a raw writer would (one
// index record per unit) so the files can be looked at too.
class CCollectingWriter : public CFileFormatStreamWriter
{
public:
    int Write(const void* pData, int iLength) override
    {
        SplitAndDelayPacket(pData, iLength);
        return iLength;
    }
    void WriteMediaPacket(const uint8_t* pData, int32_t iLength, int32_t iChannelType, int64_t llTime,
                          uint32_t uiFlags) override
    {
        m_Units.push_back({iChannelType, llTime, uiFlags, Bytes(pData, pData + iLength)});
        if (m_Units.size() == 1)
            m_llStartTime = llTime;
        if (IsOpen())
        {
            WriteIndexRecord(iChannelType, uiFlags, 0, llTime, static_cast<uint32_t>(iLength));
            WriteMediaFile(pData, iLength);
        }
    }
    bool WriteFileHeader() override { return true; }
    void Close() override
    {
        FlushDelayedPackets();
        CFileFormatStreamWriter::Close();
    }

    // Sets the packet's attributes and writes it.
    void Feed(int32_t iChannelType, int64_t llTime, const Bytes& data, uint32_t uiFlags = 0)
    {
        SetCurrentPacket(iChannelType, llTime, uiFlags);
        Write(data.data(), static_cast<int>(data.size()));
    }

    std::vector<SWrittenUnit> m_Units;
};

// A counted writer of type T with one reference for the caller.
template <typename T>
T* MakeWriter()
{
    T* pWriter = new AutoDeleteThreadObjectImpl<T>();
    pWriter->AddRef();
    return pWriter;
}

// One H.264 unit behind a 4-byte start code (or 3-byte when asked).
inline Bytes H264Unit(uint8_t byHeader, size_t uiBody, uint8_t byFill, bool bShortStartCode = false)
{
    Bytes unit;
    unit.reserve(5 + uiBody);
    if (!bShortStartCode)
        unit.push_back(0);
    for (uint8_t byStart : {uint8_t{0}, uint8_t{0}, uint8_t{1}, byHeader})
        unit.push_back(byStart);
    for (size_t i = 0; i < uiBody; ++i)
        unit.push_back(static_cast<uint8_t>(byFill + i % 7 + 2));
    return unit;
}
inline Bytes SPS(uint8_t byFill = 0x20) { return H264Unit(0x67, 12, byFill); }
inline Bytes PPS() { return H264Unit(0x68, 4, 0x30); }
inline Bytes IDR(size_t uiBody = 40) { return H264Unit(0x65, uiBody, 0x40); }
inline Bytes PSlice(size_t uiBody = 30) { return H264Unit(0x41, uiBody, 0x50); }

inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One ADTS frame (no CRC) with iPayload bytes of payload.
inline Bytes ADTSFrame(int iPayload, uint8_t byFill = 0x11)
{
    int iLength = iPayload + 7;
    Bytes frame = {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x80 | ((iLength >> 11) & 0x03)),
                   static_cast<uint8_t>(iLength >> 3), static_cast<uint8_t>(((iLength & 7) << 5) | 0x1F), 0xFC};
    for (int i = 0; i < iPayload; ++i)
        frame.push_back(static_cast<uint8_t>(byFill + i));
    return frame;
}

inline Bytes ReadBytes(const std::string& sPath)
{
    std::string sText = doctest_tools::ReadFileBytes(sPath);
    return Bytes(sText.begin(), sText.end());
}

// Every record of a ".mif" file, after checking its version header.
inline std::vector<SMediaIndexRecord> ReadIndex(const std::string& sPath)
{
    Bytes bytes = ReadBytes(sPath);
    std::vector<SMediaIndexRecord> records;
    EXPECT_GE(bytes.size(), 4u);
    if (bytes.size() < 4)
        return records;
    EXPECT_EQ(ReadUInt32LE(bytes.data()), 2u);
    DecodeMediaIndexRecords(bytes.data() + 4, bytes.size() - 4, 2, records, 0);
    return records;
}

// Keeps every line, formatted.
class CLinesLogger : public ITextLogger
{
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_UNDEFINED; }
    void LogText(int, const char* szText) override { m_Lines.push_back(szText ? szText : ""); }
    void LogFormatted(int iLevel, const char* szFormat, ...) override
    {
        va_list args;
        va_start(args, szFormat);
        LogFormattedV(iLevel, szFormat, args);
        va_end(args);
    }
    void LogFormattedV(int, const char* szFormat, va_list args) override
    {
        char szLine[4096];
        int32_t iLength = FormatTextV(szLine, sizeof(szLine), szFormat, args);
        m_Lines.push_back(iLength > 0 ? std::string(szLine, static_cast<size_t>(iLength)) : std::string());
    }
    int Count(const std::string& sPart) const
    {
        int iCount = 0;
        for (const std::string& sLine : m_Lines)
            if (sLine.find(sPart) != std::string::npos)
                ++iCount;
        return iCount;
    }

    std::vector<std::string> m_Lines;
};

inline WideString Wide(const std::string& sText)
{
    return ToUtf16(sText);
}
} // namespace writer_test
