/*
 * Steps through tag-length-content elements, checking each length against the bytes left in the
 * level. Init and Enter set up a level and hand over to Next, which records the element that the
 * two read methods then decode without moving the cursor. The readers do not look at the tag, so
 * callers must. Content pointers point into the caller's buffer, which must outlive the iterator.
 */
#include "security/DER.h"

#include "foundation/TraceFrame.h"

int SDERIterator::Init(uint32_t uiLength, const uint8_t* pData)
{
    TRACE_FRAME("DER::Init");
    TRACE_WATCH(uiLength);
    m_uiEnd = uiLength;
    m_pData = pData;
    m_uiPosition = 0;
    m_uiTag = 0;
    m_uiContentLength = 0;
    m_pContent = nullptr;
    return Next();
}

int SDERIterator::Next()
{
    if (m_uiPosition >= m_uiEnd)
        return derEnd;
    const uint8_t identifier = m_pData[m_uiPosition];
    // Tag numbers of 31 and above, which take extra bytes, are refused.
    if ((identifier & 0x1F) == 0x1F || m_uiPosition + 1 >= m_uiEnd)
        return derMalformed;
    uint32_t uiPosition = m_uiPosition + 1;
    const uint8_t first = m_pData[uiPosition++];
    uint32_t uiLength = first;
    if (first & 0x80)
    {
        const uint32_t uiCount = first & 0x7F;
        // A count of 0 would be the indefinite form, which DER forbids; more than 4 would overflow
        // uiLength.
        if (uiCount < 1 || uiCount > 4 || uiCount > m_uiEnd - uiPosition)
            return derMalformed;
        // Lengths must be minimal: 81 7F is refused because 7F alone says the same.
        if (m_pData[uiPosition] == 0 || (uiCount == 1 && m_pData[uiPosition] < 0x80))
            return derMalformed;
        uiLength = 0;
        for (uint32_t i = 0; i < uiCount; ++i)
            uiLength = (uiLength << 8) | m_pData[uiPosition++];
    }
    // Subtracting avoids the wrap that uiPosition + uiLength could suffer.
    if (uiLength > m_uiEnd - uiPosition)
        return derMalformed;
    // Fields change only after all checks, so a malformed element leaves the cursor where it was.
    m_pContent = m_pData + uiPosition;
    m_uiContentLength = uiLength;
    m_uiPosition = uiPosition + uiLength;
    const bool bConstructed = (identifier & 0x20) != 0;
    m_uiTag = (uint32_t)(identifier >> 6) * 8192 + (bConstructed ? 4096 : 0) + (identifier & 0x1F);
    return bConstructed ? derConstructed : derPrimitive;
}

int SDERIterator::Enter()
{
    TRACE_FRAME("DER::Enter");
    if (m_uiPosition != m_uiEnd || !m_pContent)
        return derMalformed;
    m_pData = m_pContent;
    m_uiEnd = m_uiContentLength;
    m_uiPosition = 0;
    m_pContent = nullptr;
    m_uiContentLength = 0;
    m_uiTag = 0;
    return Next();
}

int SDERIterator::ReadSmallUnsigned(uint32_t* pOutput) const
{
    const uint32_t n = m_uiContentLength;
    if (n < 1 || n > 5 || !m_pContent)
        return 0;
    const uint8_t* p = m_pContent;
    if (p[0] & 0x80)
        return 0;
    if (n > 1 && p[0] == 0 && p[1] < 0x80)
        return 0;
    // A fifth byte can only be the sign zero: 00 FF FF FF FF gives 4294967295.
    if (n == 5 && p[0] != 0)
        return 0;
    uint32_t uiValue = 0;
    for (uint32_t i = 0; i < n; ++i)
        uiValue = (uiValue << 8) | p[i];
    *pOutput = uiValue;
    return 1;
}

int SDERIterator::ReadInteger(CBigInt& integer, uint32_t uiMaxBits) const
{
    TRACE_FRAME("DER::ReadInteger");
    TRACE_WATCH(uiMaxBits);
    const uint32_t n = m_uiContentLength;
    // DER has no empty INTEGER.
    if (n < 1 || !m_pContent)
        return 0;
    const uint8_t* p = m_pContent;
    // FF 80 is refused because 80 alone is -128; FF 7F, -129, needs both bytes.
    if (n > 1 && ((p[0] == 0x00 && p[1] < 0x80) || (p[0] == 0xFF && p[1] >= 0x80)))
        return 0;
    // Bounds the size before any digits are stored; the exact test follows.
    if (uiMaxBits && (uint64_t)n * 8 > (uint64_t)uiMaxBits + 16)
        return 0;
    integer.FromSignedBytes((int32_t)n, p);
    // The integer already holds the new value when this refuses.
    if (uiMaxBits && (uint32_t)integer.BitLength(2) > uiMaxBits)
        return 0;
    return 1;
}
