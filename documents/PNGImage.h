#pragma once
// PNG images (non-interlaced, filter type 0 on every row) written from pixel
// data held by the caller: the map marker icons and the one-pixel transparent
// image of the user area.

#include "foundation/MemBlock.h"

#include <cstdint>

struct SPNGImageInfo
{
    bool m_bGamma = false;            // write gAMA (1/2.2)
    bool m_bChromaticities = false;   // write cHRM (sRGB primaries)
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    int32_t m_iColourType = 0;        // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    int32_t m_iBitDepth = 0;
    int32_t m_iRowSize = 0;           // bytes per row of m_pPixels
    int32_t m_iSRGBIntent = -1;       // sRGB rendering intent; -1 writes no sRGB chunk
    int32_t m_iPaletteLength = 0;     // bytes, 3 per entry
    int32_t m_iTransparencyLength = 0;
    // Owned by the caller; they must live until Write returns.
    const uint8_t* m_pPalette = nullptr;
    const uint8_t* m_pTransparency = nullptr;
    const uint8_t* m_pPixels = nullptr;  // m_iHeight rows of m_iRowSize bytes, top row first

    SPNGImageInfo() = default;

    // Stores the format and the row size it implies; an unknown colour type
    // leaves the row size as it was.
    void SetFormat(int32_t iWidth, int32_t iHeight, int32_t iColourType, int32_t iBitDepth);
    void SetPalette(const uint8_t* pPalette, int32_t iLength);
    void SetTransparency(const uint8_t* pTransparency, int32_t iLength);

    // One chunk: length, type, data, CRC. The bytes written in that order: 0
    // when the length was refused, 4 when the type was, 8 when the data was
    // taken short, length + 8 when the CRC was refused, length + 12 when whole.
    int64_t WriteChunk(int32_t iLength, const char* szType, const uint8_t* pData, IFileWriter* pWriter) const;
    // The whole file; the total bytes written. Stops at the first chunk the
    // writer refuses, and before IDAT when the pixels cannot be compressed.
    int64_t Write(IFileWriter* pWriter) const;
};

// A 1 x 1 fully transparent palette image; the total bytes written.
int64_t WriteTransparentPixelPNG(IFileWriter* pWriter);
