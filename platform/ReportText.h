#pragma once
// Text of crash, state and trace reports built in a fixed buffer: never
// writes past its end, allocates nothing and does not format through the C
// library, so it serves in signal handlers too.

#include "platform/SafeMemory.h"

#include <cstdint>

class CReportText
{
public:
    CReportText(char* pBuffer, int iSize) : m_pBuffer(pBuffer), m_iSize(iSize > 0 ? iSize : 0) {}

    int Used() const { return m_iUsed; }
    int Remaining() const { return m_iSize - m_iUsed; }
    char* Cursor() { return m_pBuffer + m_iUsed; }
    // Counts bytes that someone else wrote at Cursor().
    void Advance(int iBytes)
    {
        if (iBytes > 0)
            m_iUsed += iBytes < Remaining() ? iBytes : Remaining();
    }

    CReportText& Put(char c)
    {
        if (m_iUsed < m_iSize)
            m_pBuffer[m_iUsed++] = c;
        return *this;
    }
    CReportText& Text(const char* szText)
    {
        for (; szText && *szText && m_iUsed < m_iSize; ++szText)
            m_pBuffer[m_iUsed++] = *szText;
        return *this;
    }
    // Copies from memory that may not (or no longer) be readable; true when
    // all iLength bytes were readable and fitted.
    bool TextFrom(const void* pSource, int iLength)
    {
        int iRoom = iLength < Remaining() ? iLength : Remaining();
        size_t nCopied = CopyReadableMemory(Cursor(), pSource, static_cast<size_t>(iRoom > 0 ? iRoom : 0));
        m_iUsed += static_cast<int>(nCopied);
        return nCopied == static_cast<size_t>(iLength);
    }

    // Decimal; with bGrouped a comma between each group of three digits
    // (-2,147,483,648).
    CReportText& Number(int64_t llValue, bool bGrouped = false)
    {
        char szText[32];
        int i = sizeof(szText);
        szText[--i] = 0;
        uint64_t ullMagnitude = llValue < 0 ? 0 - static_cast<uint64_t>(llValue) : static_cast<uint64_t>(llValue);
        int iDigits = 0;
        do
        {
            if (bGrouped && iDigits > 0 && iDigits % 3 == 0)
                szText[--i] = ',';
            szText[--i] = static_cast<char>('0' + ullMagnitude % 10);
            ullMagnitude /= 10;
            ++iDigits;
        } while (ullMagnitude);
        if (llValue < 0)
            szText[--i] = '-';
        return Text(szText + i);
    }

    // "0x" and the last iDigits upper-case hexadecimal digits.
    CReportText& Hex(uint64_t ullValue, int iDigits = 16)
    {
        Text("0x");
        for (int i = iDigits - 1; i >= 0; --i)
            Put("0123456789ABCDEF"[(ullValue >> (4 * i)) & 0xF]);
        return *this;
    }

private:
    char* m_pBuffer;
    int m_iSize;
    int m_iUsed = 0;
};
