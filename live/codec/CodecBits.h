#pragma once
// Reading the bit fields of H.264 and HEVC NAL units: the payload without
// its emulation prevention bytes, and a reader of fixed-width and
// Exp-Golomb fields over it.

#include <cstdint>

// A NAL unit's payload without its emulation prevention bytes (the 03 after
// 00 00), at most iLimit bytes of it; the count written.
inline int32_t UnescapeUnit(const uint8_t* pUnit, int32_t iLength, uint8_t* pOut, int32_t iLimit)
{
    int32_t iOut = 0;
    int32_t iZeros = 0;
    for (int32_t i = 0; i < iLength && iOut < iLimit; ++i)
    {
        const uint8_t byValue = pUnit[i];
        if (iZeros >= 2 && byValue == 3)
        {
            iZeros = 0;
            continue;
        }
        iZeros = byValue == 0 ? iZeros + 1 : 0;
        pOut[iOut++] = byValue;
    }
    return iOut;
}

// Reads the bits of an unescaped unit; reading past the end sets the
// failure flag and gives zeros.
class CBitReader
{
public:
    CBitReader(const uint8_t* pData, int32_t iLength) : m_pData(pData), m_llBits(int64_t(iLength) * 8) {}

    uint32_t Bits(int iCount)
    {
        uint32_t uiValue = 0;
        for (int i = 0; i < iCount; ++i)
        {
            uint32_t uiBit = 0;
            if (m_llPosition < m_llBits)
                uiBit = (m_pData[m_llPosition >> 3] >> (7 - (m_llPosition & 7))) & 1;
            else
                m_bFailed = true;
            ++m_llPosition;
            uiValue = (uiValue << 1) | uiBit;
        }
        return uiValue;
    }
    void Skip(int64_t llCount)
    {
        m_llPosition += llCount;
        if (m_llPosition > m_llBits)
            m_bFailed = true;
    }
    // Exp-Golomb code; values beyond 32 bits of prefix fail.
    uint32_t UE()
    {
        int iZeros = 0;
        while (Bits(1) == 0)
        {
            if (m_bFailed || ++iZeros > 31)
            {
                m_bFailed = true;
                return 0;
            }
        }
        return iZeros == 0 ? 0 : (1u << iZeros) - 1 + Bits(iZeros);
    }
    // Signed Exp-Golomb code: 1, -1, 2, -2, ... for codes 1, 2, 3, 4, ...
    int64_t SE()
    {
        const uint32_t uiCode = UE();
        return (uiCode & 1) ? int64_t(uiCode / 2) + 1 : -int64_t(uiCode / 2);
    }
    bool Failed() const { return m_bFailed; }

private:
    const uint8_t* m_pData;
    int64_t m_llBits;
    int64_t m_llPosition = 0;
    bool m_bFailed = false;
};

// H.264 profiles whose sequence parameter set carries the chroma format,
// the bit depths and the scaling matrices.
inline bool AVCProfileHasChromaFormat(uint32_t uiProfile)
{
    switch (uiProfile)
    {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// Reads an HEVC sequence parameter set's start up to its own id: the video
// parameter set id, the sub-layer count, and the profile, tier and level
// (the general part, then the sub-layers'). The count of sub-layers minus 1.
inline uint32_t SkipHEVCSequenceStart(CBitReader& reader)
{
    reader.Skip(4); // video parameter set id
    const uint32_t uiMaxSubLayersMinus1 = reader.Bits(3);
    reader.Skip(1); // temporal id nesting
    reader.Skip(88 + 8);
    bool abProfilePresent[8] = {};
    bool abLevelPresent[8] = {};
    for (uint32_t i = 0; i < uiMaxSubLayersMinus1; ++i)
    {
        abProfilePresent[i] = reader.Bits(1) != 0;
        abLevelPresent[i] = reader.Bits(1) != 0;
    }
    if (uiMaxSubLayersMinus1 > 0)
        reader.Skip(2 * (8 - int64_t(uiMaxSubLayersMinus1)));
    for (uint32_t i = 0; i < uiMaxSubLayersMinus1; ++i)
    {
        if (abProfilePresent[i])
            reader.Skip(88);
        if (abLevelPresent[i])
            reader.Skip(8);
    }
    return uiMaxSubLayersMinus1;
}
