// The PNG writer.

#include "documents/PNGImage.h"

#include "documents/GZFile.h"
#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace
{

constexpr uint8_t g_PNGSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// gAMA: 1/2.2 in units of 1/100000.
constexpr uint32_t g_uiGamma = 45455;
// cHRM: white point, red, green and blue x and y of sRGB, in 1/100000.
constexpr uint32_t g_Chromaticities[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};

// Gives the samples stored per pixel, which for a palette image is one, the index. Zero marks a
// colour type that SetFormat cannot size a row for.
int32_t SamplesPerPixel(int32_t iColourType)
{
    switch (iColourType)
    {
    case 0:
    case 3:
        return 1;
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 0;
    }
}

} // namespace

void SPNGImageInfo::SetFormat(int32_t iWidth, int32_t iHeight, int32_t iColourType, int32_t iBitDepth)
{
    TRACE_FRAME("PNGII::SF");
    TRACE_WATCH(iWidth);
    TRACE_WATCH(iHeight);
    m_iWidth = iWidth;
    m_iHeight = iHeight;
    m_iColourType = iColourType;
    m_iBitDepth = iBitDepth;
    int32_t iSamples = SamplesPerPixel(iColourType);
    // The four format fields are already stored here, so an unknown colour type still reaches the
    // IHDR chunk.
    if (iSamples == 0)
        return;
    // Rows are packed in bits and rounded up to whole bytes: 10 pixels of one 1-bit sample are 10
    // bits, and (10 + 7) / 8 gives 2 bytes. The product is taken in 64 bits because width times
    // samples times depth can pass 32.
    int64_t llBits = static_cast<int64_t>(iWidth) * iSamples * iBitDepth;
    int64_t llBytes = (llBits + 7) / 8;
    // A row too long for the field is held at the largest value rather than wrapped. For any
    // height above zero, Write then finds the raw size over its limit and stops before IDAT.
    m_iRowSize = llBytes > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                                : static_cast<int32_t>(llBytes);
}

void SPNGImageInfo::SetPalette(const uint8_t* pPalette, int32_t iLength)
{
    m_pPalette = pPalette;
    m_iPaletteLength = iLength;
}

void SPNGImageInfo::SetTransparency(const uint8_t* pTransparency, int32_t iLength)
{
    m_pTransparency = pTransparency;
    m_iTransparencyLength = iLength;
}

int64_t SPNGImageInfo::WriteChunk(int32_t iLength, const char* szType, const uint8_t* pData, IFileWriter* pWriter) const
{
    TRACE_FRAME("PNGII::WC");
    TRACE_WATCH(szType);
    TRACE_WATCH(iLength);
    // Bad arguments are refused before the first byte goes out, so the 0 returned here means an
    // untouched writer.
    if (iLength < 0 || (iLength > 0 && !pData))
        return 0;
    uint8_t number[4];
    WriteUInt32BE(static_cast<uint32_t>(iLength), number);
    if (pWriter->Write(number, 4) != 4)
        return 0;
    // Exactly four characters are taken and no terminating NUL, so the type must be at least that
    // long.
    if (pWriter->Write(szType, 4) != 4)
        return 4;
    if (iLength > 0 && pWriter->Write(pData, iLength) != iLength)
        return 8;
    // The CRC covers the type and the data but not the length field.
    uLong ulCrc = crc32(0, reinterpret_cast<const Bytef*>(szType), 4);
    // zlib's crc32 returns its starting value for a null buffer, so calling it for the empty IEND
    // chunk would lose the sum over the type.
    if (iLength > 0)
        ulCrc = crc32(ulCrc, pData, static_cast<uInt>(iLength));
    WriteUInt32BE(static_cast<uint32_t>(ulCrc), number);
    if (pWriter->Write(number, 4) != 4)
        return static_cast<int64_t>(iLength) + 8;
    return static_cast<int64_t>(iLength) + 12;
}

// The chunk order matters to PNG readers: IHDR first, the colour space chunks before PLTE, tRNS
// after PLTE and before IDAT, IEND last. The running total is what each early return reports.
int64_t SPNGImageInfo::Write(IFileWriter* pWriter) const
{
    TRACE_FRAME("PNGII::W");
    TRACE_WATCH(m_iWidth);
    TRACE_WATCH(m_iHeight);
    if (!pWriter || pWriter->Write(g_PNGSignature, sizeof(g_PNGSignature)) < 1)
        return 0;
    int64_t llTotal = sizeof(g_PNGSignature);

    uint8_t header[13];
    WriteUInt32BE(static_cast<uint32_t>(m_iWidth), header);
    WriteUInt32BE(static_cast<uint32_t>(m_iHeight), header + 4);
    header[8] = static_cast<uint8_t>(m_iBitDepth);
    header[9] = static_cast<uint8_t>(m_iColourType);
    header[10] = 0;  // compression: deflate
    header[11] = 0;  // filter method 0
    header[12] = 0;  // no interlace
    int64_t llWritten = WriteChunk(sizeof(header), "IHDR", header, pWriter);
    if (llWritten == 0)
        return llTotal;
    llTotal += llWritten;

    // Any negative intent leaves the chunk out, not just the default -1.
    if (m_iSRGBIntent >= 0)
    {
        uint8_t intent = static_cast<uint8_t>(m_iSRGBIntent);
        if ((llWritten = WriteChunk(1, "sRGB", &intent, pWriter)) == 0)
            return llTotal;
        llTotal += llWritten;
    }
    if (m_bGamma)
    {
        uint8_t gamma[4];
        WriteUInt32BE(g_uiGamma, gamma);
        if ((llWritten = WriteChunk(sizeof(gamma), "gAMA", gamma, pWriter)) == 0)
            return llTotal;
        llTotal += llWritten;
    }
    if (m_bChromaticities)
    {
        uint8_t chromaticities[32];
        // Eight values of 4 bytes land at offsets 0 to 28 and fill the 32 bytes exactly.
        for (int i = 0; i < 8; ++i)
            WriteUInt32BE(g_Chromaticities[i], chromaticities + 4 * i);
        if ((llWritten = WriteChunk(sizeof(chromaticities), "cHRM", chromaticities, pWriter)) == 0)
            return llTotal;
        llTotal += llWritten;
    }
    if (m_pPalette && m_iPaletteLength > 0)
    {
        if ((llWritten = WriteChunk(m_iPaletteLength, "PLTE", m_pPalette, pWriter)) == 0)
            return llTotal;
        llTotal += llWritten;
    }
    if (m_pTransparency && m_iTransparencyLength > 0)
    {
        if ((llWritten = WriteChunk(m_iTransparencyLength, "tRNS", m_pTransparency, pWriter)) == 0)
            return llTotal;
        llTotal += llWritten;
    }

    // Image data: every row behind its filter type byte 0, compressed whole.
    if (m_iHeight < 0 || m_iRowSize < 0 || (!m_pPixels && m_iHeight > 0 && m_iRowSize > 0))
        return llTotal;
    // Each row costs one byte more than its pixels, for the filter type. A 1 x 1 image with a row
    // size of 1 gives 1 * (1 + 1) = 2 bytes.
    int64_t llRawSize = static_cast<int64_t>(m_iHeight) * (1 + static_cast<int64_t>(m_iRowSize));
    // The compressor takes its lengths as 32-bit signed values, so larger images end here.
    if (llRawSize > std::numeric_limits<int32_t>::max())
        return llTotal;
    // The extra byte keeps the array from having zero length when the height is 0. An allocation
    // failure gives null instead of an exception, so the bytes already written can still be
    // reported.
    std::unique_ptr<uint8_t[]> pRaw(new (std::nothrow) uint8_t[static_cast<size_t>(llRawSize) + 1]);
    if (!pRaw)
        return llTotal;
    uint8_t* pRow = pRaw.get();
    for (int32_t iRow = 0; iRow < m_iHeight; ++iRow)
    {
        *pRow++ = 0;
        // With a row size of 0 the pixel pointer may be null, and memcpy must not be given a null
        // pointer even for no bytes.
        if (m_iRowSize > 0)
            std::memcpy(pRow, m_pPixels + static_cast<int64_t>(iRow) * m_iRowSize, static_cast<size_t>(m_iRowSize));
        pRow += m_iRowSize;
    }
    // zlib's bound, so incompressible images still fit.
    uLong ulBound = compressBound(static_cast<uLong>(llRawSize));
    // The bound is narrowed to a signed 32-bit length below, so it has to fit first.
    if (ulBound > static_cast<uLong>(std::numeric_limits<int32_t>::max()))
        return llTotal;
    std::unique_ptr<uint8_t[]> pCompressed(new (std::nothrow) uint8_t[ulBound]);
    if (!pCompressed)
        return llTotal;
    // Goes into the call as the room in the buffer; its value afterwards is the length of the IDAT
    // data.
    int32_t iCompressedLength = static_cast<int32_t>(ulBound);
    if (ZlibCompressBuffer(pCompressed.get(), iCompressedLength, pRaw.get(), static_cast<int32_t>(llRawSize)) != 0)
        return llTotal;
    // The raw rows are no longer needed, so their memory is released before the output is written.
    pRaw.reset();

    if ((llWritten = WriteChunk(iCompressedLength, "IDAT", pCompressed.get(), pWriter)) == 0)
        return llTotal;
    llTotal += llWritten;
    llWritten = WriteChunk(0, "IEND", nullptr, pWriter);
    if (llWritten > 0)
        llTotal += llWritten;
    return llTotal;
}

// The single pixel is index 0, whose palette entry is black with alpha 0. With n bytes of
// compressed data a complete file is 8 + 25 + 15 + 13 + (12 + n) + 12 = 85 + n bytes: signature,
// IHDR, PLTE, tRNS, IDAT and IEND.
int64_t WriteTransparentPixelPNG(IFileWriter* pWriter)
{
    TRACE_FRAME("::WTPPNG");
    static const uint8_t s_Palette[3] = {0, 0, 0};
    static const uint8_t s_Transparency[1] = {0};
    static const uint8_t s_Pixel[1] = {0};
    SPNGImageInfo image;
    // One 8-bit index makes a row of one byte, which is the size of s_Pixel.
    image.SetFormat(1, 1, 3, 8);
    image.SetPalette(s_Palette, sizeof(s_Palette));
    image.SetTransparency(s_Transparency, sizeof(s_Transparency));
    image.m_pPixels = s_Pixel;
    return image.Write(pWriter);
}
