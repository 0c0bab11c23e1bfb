/*
 * Writes small PNG images through SPNGImageInfo and checks the bytes, both directly and with
 * python3 and pngcheck as independent readers, which must be installed. A test sets the format
 * first, then palette, colour or pixel data, and calls Write on a memory block; the bytes go from
 * there to a temporary file for the outside tools. The image is given a bare pointer to the
 * pixels, so the vector has to live until Write is done. A writer with a byte limit takes the
 * place of the memory block where the tests look at what happens when output is refused.
 */
#include "documents/PNGImage.h"

#include "DocumentsTestTools.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

using namespace doctest_tools;

namespace
{

// Chunk list and the decompressed image data of a PNG file, from python3's
// own reading of it: "TYPE:LENGTH ..." on the first line (CRCs checked), the
// inflated IDAT data in hexadecimal on the second.
const char* g_szPythonPNGReader = R"PY(
import sys, zlib, struct
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
pos, chunks, idat = 8, [], b''
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    crc, = struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])
    assert crc == zlib.crc32(kind + body), 'crc of ' + kind.decode()
    chunks.append('%s:%d' % (kind.decode(), length))
    if kind == b'IDAT':
        idat += body
    pos += 12 + length
print(' '.join(chunks))
print(zlib.decompress(idat).hex())
)PY";

struct SPNGReading
{
    // Starts at -1 so that a reading which never ran cannot pass for the exit status 0 of a good
    // one.
    int iStatus = -1;
    std::string sChunks;
    std::string sImageHex;
};

// Runs the script above on the file and splits its output at the first line break: chunk list
// before it, image data behind it. A failed assert in the script ends python with a non-zero
// status, so callers check iStatus before they trust the strings, which stay empty if no line
// break was printed.
SPNGReading ReadWithPython(const std::string& sFile)
{
    CScopedTempDir dir;
    WriteFileBytes(dir.File("reader.py"), g_szPythonPNGReader);
    std::string sOutput;
    SPNGReading reading;
    reading.iStatus = RunShell("python3 " + ShellQuote(dir.File("reader.py")) + " " + ShellQuote(sFile), &sOutput);
    size_t uiBreak = sOutput.find('\n');
    if (uiBreak != std::string::npos)
    {
        reading.sChunks = sOutput.substr(0, uiBreak);
        reading.sImageHex = sOutput.substr(uiBreak + 1);
        // The newline that print adds has to go, or the text would not equal what Hex returns.
        if (!reading.sImageHex.empty() && reading.sImageHex.back() == '\n')
            reading.sImageHex.pop_back();
    }
    return reading;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char* s_Digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes)
    {
        // High half first and lower-case digits, the same form as python's hex(): 0x80 becomes
        // "80".
        s += s_Digits[b >> 4];
        s += s_Digits[b & 15];
    }
    return s;
}

// The rows as the file should carry them: each behind a filter byte 0.
std::vector<uint8_t> FilteredRows(const std::vector<uint8_t>& pixels, int32_t iRowSize, int32_t iHeight)
{
    std::vector<uint8_t> rows;
    for (int32_t i = 0; i < iHeight; ++i)
    {
        rows.push_back(0);
        // With rows of 2 bytes, the pixels 0 1 1 0 become 0 0 1 0 1 0: a filter byte in front of
        // each pair. The pixel vector must hold at least iRowSize * iHeight bytes.
        rows.insert(rows.end(), pixels.begin() + i * iRowSize, pixels.begin() + (i + 1) * iRowSize);
    }
    return rows;
}

// Takes the current position as the length, which is right only while the block stands at the end
// of what was written and has not been rewound.
std::string WrittenBytes(CMemBlockPtr& block)
{
    return std::string(reinterpret_cast<const char*>(block.GetData()), block.GetPosition());
}

// A writer that takes a given number of bytes, then refuses.
class CLimitedWriter : public IFileWriter
{
public:
    explicit CLimitedWriter(int64_t llLimit) : m_llLeft(llLimit) {}
    int Write(const void*, int iCount) override
    {
        if (m_llLeft <= 0)
            return 0;
        // Takes what still fits, so a write can come out short before the next one gets 0. With a
        // limit of 3, a write of 4 bytes returns 3 and the one after it 0.
        int iTaken = static_cast<int>(std::min<int64_t>(iCount, m_llLeft));
        m_llLeft -= iTaken;
        m_llWritten += iTaken;
        return iTaken;
    }
    bool SetPosition(uint64_t) override { return false; }
    bool Flush() override { return true; }
    int64_t m_llWritten = 0;

private:
    int64_t m_llLeft;
};

} // namespace

TEST(PNGImage, RowSizes)
{
    struct SCase
    {
        int32_t iWidth, iColourType, iBitDepth, iRowSize;
    };
    // The row size is width * channels * bit depth in bits, rounded up to whole bytes. Nine 1-bit
    // grey pixels need 9 bits, so 2 bytes; three 4-bit palette pixels need 12 bits, also 2; four
    // 16-bit RGBA pixels need 4 * 4 * 2 = 32 bytes.
    const SCase cases[] = {{3, 0, 1, 1}, {5, 2, 8, 15}, {4, 6, 16, 32}, {9, 0, 1, 2},
                           {3, 3, 4, 2}, {7, 4, 8, 14}, {1, 3, 2, 1}};
    for (const SCase& c : cases)
    {
        SPNGImageInfo image;
        image.SetFormat(c.iWidth, 2, c.iColourType, c.iBitDepth);
        EXPECT_EQ(image.m_iRowSize, c.iRowSize) << c.iWidth << " " << c.iColourType << " " << c.iBitDepth;
    }
    SPNGImageInfo image;
    image.SetFormat(5, 2, 2, 8);
    // Colour type 5 is not one PNG defines. The row size stays at the 15 of the first call (5
    // pixels of 3 bytes), while the width is replaced by 9 all the same.
    image.SetFormat(9, 9, 5, 8);
    EXPECT_EQ(image.m_iRowSize, 15);
    EXPECT_EQ(image.m_iWidth, 9);
}

TEST(PNGImage, PaletteImageDecodesToItsIndexes)
{
    CScopedTempDir dir;
    const std::vector<uint8_t> pixels = {0, 1, 1, 0};
    const uint8_t palette[6] = {255, 0, 0, 0, 0, 255};
    // One alpha value for two palette entries: tRNS may be shorter than the palette, and entries
    // without a value count as opaque. So entry 0 is transparent and entry 1 is not.
    const uint8_t transparency[1] = {0};
    SPNGImageInfo image;
    image.SetFormat(2, 2, 3, 8);
    image.SetPalette(palette, sizeof(palette));
    image.SetTransparency(transparency, sizeof(transparency));
    image.m_pPixels = pixels.data();
    CMemBlockPtr block;
    int64_t llTotal = image.Write(&block);
    EXPECT_EQ(llTotal, static_cast<int64_t>(block.GetPosition()));
    WriteFileBytes(dir.File("p.png"), WrittenBytes(block));

    SPNGReading reading = ReadWithPython(dir.File("p.png"));
    ASSERT_EQ(reading.iStatus, 0);
    // Compares the list only up to IDAT, as the compressed length behind it depends on zlib and is
    // not fixed by the test.
    EXPECT_EQ(reading.sChunks.substr(0, reading.sChunks.find(" IDAT")), "IHDR:13 PLTE:6 tRNS:1");
    EXPECT_EQ(reading.sChunks.substr(reading.sChunks.rfind(' ')), " IEND:0");
    EXPECT_EQ(reading.sImageHex, Hex(FilteredRows(pixels, 2, 2)));
    EXPECT_EQ(RunShell("pngcheck -q " + ShellQuote(dir.File("p.png")) + " >/dev/null"), 0);
    // The IHDR fields.
    std::string sFile = WrittenBytes(block);
    // The signature takes the first 8 bytes, so the length and type of IHDR start at 8 and its
    // data at 16: width 2, height 2, bit depth 8, colour type 3, then zero for compression, filter
    // and interlace.
    EXPECT_EQ(sFile.substr(8, 8), std::string("\0\0\0\x0dIHDR", 8));
    EXPECT_EQ(sFile.substr(16, 13), std::string("\0\0\0\x02\0\0\0\x02\x08\x03\0\0\0", 13));
}

TEST(PNGImage, ColourChunksInOrder)
{
    CScopedTempDir dir;
    std::vector<uint8_t> pixels(4 * 3 * 3);
    // The largest index is 35, and 35 * 7 = 245 still fits a byte, so all the values differ and a
    // swapped row or channel would show.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 7);
    SPNGImageInfo image;
    image.SetFormat(4, 3, 2, 8);
    image.m_iSRGBIntent = 0;
    image.m_bGamma = true;
    image.m_bChromaticities = true;
    image.m_pPixels = pixels.data();
    CMemBlockPtr block;
    image.Write(&block);
    std::string sFile = WrittenBytes(block);
    WriteFileBytes(dir.File("c.png"), sFile);
    SPNGReading reading = ReadWithPython(dir.File("c.png"));
    ASSERT_EQ(reading.iStatus, 0);
    // PNG wants these colour chunks ahead of the image data, so their place matters as well as
    // their presence.
    EXPECT_EQ(reading.sChunks.substr(0, reading.sChunks.find(" IDAT")), "IHDR:13 sRGB:1 gAMA:4 cHRM:32");
    EXPECT_EQ(reading.sImageHex, Hex(FilteredRows(pixels, 12, 3)));
    std::string sOutput;
    EXPECT_EQ(RunShell("pngcheck -v " + ShellQuote(dir.File("c.png")), &sOutput), 0) << sOutput;
    // Values as pngcheck reads them.
    EXPECT_NE(sOutput.find("0.45455"), std::string::npos) << sOutput;
    EXPECT_NE(sOutput.find("White x = 0.3127 y = 0.329"), std::string::npos) << sOutput;
    EXPECT_NE(sOutput.find("perceptual"), std::string::npos) << sOutput;
    // The raw values.
    size_t uiGamma = sFile.find("gAMA");
    ASSERT_NE(uiGamma, std::string::npos);
    // PNG stores gamma times 100000 as a big-endian number: 0xB18F is 45455, that is 0.45455.
    EXPECT_EQ(sFile.substr(uiGamma + 4, 4), std::string("\x00\x00\xB1\x8F", 4));
    size_t uiChromaticities = sFile.find("cHRM");
    ASSERT_NE(uiChromaticities, std::string::npos);
    // Eight big-endian numbers, again times 100000: x and y of the white point, then of red, green
    // and blue. The first, 0x7A26, is 31270, that is 0.3127.
    EXPECT_EQ(sFile.substr(uiChromaticities + 4, 32),
              std::string("\x00\x00\x7A\x26\x00\x00\x80\x84\x00\x00\xFA\x00\x00\x00\x80\xE8"
                          "\x00\x00\x75\x30\x00\x00\xEA\x60\x00\x00\x3A\x98\x00\x00\x17\x70",
                          32));
}

TEST(PNGImage, ZeroLengthPaletteWritesNoChunk)
{
    const std::vector<uint8_t> pixels = {0x80};
    const uint8_t palette[3] = {1, 2, 3};
    SPNGImageInfo image;
    image.SetFormat(1, 1, 0, 8);
    // The pointer is valid but the length is 0, so this shows that the length decides whether the
    // chunk is written. The image is greyscale, which needs no palette.
    image.SetPalette(palette, 0);
    image.SetTransparency(palette, 0);
    image.m_pPixels = pixels.data();
    CMemBlockPtr block;
    image.Write(&block);
    std::string sFile = WrittenBytes(block);
    EXPECT_EQ(sFile.find("PLTE"), std::string::npos);
    EXPECT_EQ(sFile.find("tRNS"), std::string::npos);
    EXPECT_NE(sFile.find("IEND"), std::string::npos);
}

TEST(PNGImage, TransparentPixel)
{
    CScopedTempDir dir;
    CMemBlockPtr block;
    int64_t llTotal = WriteTransparentPixelPNG(&block);
    std::string sFile = WrittenBytes(block);
    EXPECT_EQ(llTotal, static_cast<int64_t>(sFile.size()));
    // Signature, IHDR, PLTE, tRNS, IDAT with a 10-byte zlib stream, IEND.
    EXPECT_EQ(sFile.size(), 95u);
    WriteFileBytes(dir.File("t.png"), sFile);
    SPNGReading reading = ReadWithPython(dir.File("t.png"));
    ASSERT_EQ(reading.iStatus, 0);
    EXPECT_EQ(reading.sChunks, "IHDR:13 PLTE:3 tRNS:1 IDAT:10 IEND:0");
    // One filter byte and one palette index, both 0.
    EXPECT_EQ(reading.sImageHex, "0000");
    EXPECT_EQ(RunShell("pngcheck -q " + ShellQuote(dir.File("t.png")) + " >/dev/null"), 0);
    // Decoded with alpha: one pixel, fully transparent.
    std::string sOutput;
    ASSERT_EQ(RunShell("python3 -c 'import sys; d=open(sys.argv[1],\"rb\").read(); i=d.find(b\"tRNS\"); "
                       "print(d[i+4])' " +
                           ShellQuote(dir.File("t.png")),
                       &sOutput),
              0);
    EXPECT_EQ(sOutput, "0\n");
}

// Incompressible data larger than the raw size plus 100 still gets its IDAT.
TEST(PNGImage, LargeIncompressibleImage)
{
    CScopedTempDir dir;
    const int32_t iWidth = 700, iHeight = 500;
    std::vector<uint8_t> pixels(static_cast<size_t>(iWidth) * iHeight * 4);
    CTestRandom random(31);
    for (uint8_t& b : pixels)
        b = static_cast<uint8_t>(random.Next());
    SPNGImageInfo image;
    image.SetFormat(iWidth, iHeight, 6, 8);
    image.m_pPixels = pixels.data();
    CMemBlockPtr block;
    int64_t llTotal = image.Write(&block);
    std::string sFile = WrittenBytes(block);
    EXPECT_EQ(llTotal, static_cast<int64_t>(sFile.size()));
    // Makes sure the test reaches its case: the file is larger than the 1,400,000 pixel bytes plus
    // 500 filter bytes plus 100.
    EXPECT_GT(sFile.size(), pixels.size() + iHeight + 100);
    WriteFileBytes(dir.File("big.png"), sFile);
    SPNGReading reading = ReadWithPython(dir.File("big.png"));
    ASSERT_EQ(reading.iStatus, 0);
    EXPECT_EQ(reading.sChunks.substr(reading.sChunks.rfind(' ')), " IEND:0");
    EXPECT_EQ(reading.sImageHex, Hex(FilteredRows(pixels, iWidth * 4, iHeight)));
    EXPECT_EQ(RunShell("pngcheck -q " + ShellQuote(dir.File("big.png")) + " >/dev/null"), 0);
}

TEST(PNGImage, ChunkResults)
{
    SPNGImageInfo image;
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    struct SCase
    {
        int64_t llLimit;
        int64_t llResult;
    };
    // A chunk goes out as length, type, data and CRC, 4 + 4 + 5 + 4 = 17 bytes, and the result
    // counts whole pieces only. With a limit of 7 the type is cut short, so 4 is returned; with 16
    // the CRC is, so 13.
    const SCase cases[] = {{0, 0}, {3, 0}, {4, 4}, {7, 4}, {8, 8}, {12, 8}, {13, 13}, {16, 13}, {17, 17}, {100, 17}};
    for (const SCase& c : cases)
    {
        CLimitedWriter writer(c.llLimit);
        EXPECT_EQ(image.WriteChunk(5, "tEXt", data, &writer), c.llResult) << c.llLimit;
    }
    CMemBlockPtr block;
    EXPECT_EQ(image.WriteChunk(5, "tEXt", data, &block), 17);
    std::string sChunk = WrittenBytes(block);
    // The CRC covers the type and the data but not the length field: 9 bytes from offset 4. It is
    // stored big-endian at offset 13.
    uLong ulCrc = crc32(0, reinterpret_cast<const Bytef*>(sChunk.data() + 4), 9);
    EXPECT_EQ(sChunk.substr(13), std::string({static_cast<char>(ulCrc >> 24), static_cast<char>(ulCrc >> 16),
                                              static_cast<char>(ulCrc >> 8), static_cast<char>(ulCrc)}));
}

TEST(PNGImage, RefusingWriterStopsTheFile)
{
    const std::vector<uint8_t> pixels = {0, 1, 1, 0};
    const uint8_t palette[6] = {255, 0, 0, 0, 0, 255};
    SPNGImageInfo image;
    image.SetFormat(2, 2, 3, 8);
    image.SetPalette(palette, sizeof(palette));
    image.m_pPixels = pixels.data();
    CLimitedWriter none(0);
    EXPECT_EQ(image.Write(&none), 0);
    // The signature, then nothing of IHDR.
    CLimitedWriter signatureOnly(8);
    EXPECT_EQ(image.Write(&signatureOnly), 8);
    // Signature and IHDR, then PLTE refused at its length.
    CLimitedWriter headerOnly(8 + 25);
    EXPECT_EQ(image.Write(&headerOnly), 8 + 25);
}
