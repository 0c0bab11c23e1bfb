#pragma once
// Shared pieces of the fuzz targets. A broken invariant aborts with its text,
// so libFuzzer, and the replay driver of the normal build, report it as a
// finding; CFuzzInput takes typed values off the front of an input, so one
// input can carry a selector, sizes and several texts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize);

#define FUZZ_CHECK(condition)                                                                                    \
    do                                                                                                           \
    {                                                                                                            \
        if (!(condition))                                                                                        \
        {                                                                                                        \
            fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition);                  \
            abort();                                                                                             \
        }                                                                                                        \
    } while (0)

// The sizes a stream is cut into for a chunked run, the same for the same
// seed byte.
class CChunkSizes
{
public:
    explicit CChunkSizes(uint8_t ucSeed) : m_uiState(ucSeed * 2654435761u + 1) {}

    // 1 to uiMost bytes, no more than uiLeft.
    size_t Next(size_t uiLeft, size_t uiMost)
    {
        m_uiState = m_uiState * 1103515245u + 12345u;
        return std::min<size_t>(uiLeft, 1 + (m_uiState >> 16) % uiMost);
    }

private:
    uint32_t m_uiState;
};

class CFuzzInput
{
public:
    CFuzzInput(const uint8_t* pData, size_t uiSize) : m_pData(pData), m_uiSize(uiSize) {}

    bool IsEmpty() const { return m_uiPosition >= m_uiSize; }
    size_t Remaining() const { return m_uiSize - m_uiPosition; }

    // 0 once the input is used up.
    uint8_t TakeByte() { return IsEmpty() ? 0 : m_pData[m_uiPosition++]; }
    uint16_t TakeUInt16() { return (uint16_t)(TakeByte() | TakeByte() << 8); }
    uint32_t TakeUInt32() { return TakeUInt16() | (uint32_t)TakeUInt16() << 16; }
    uint64_t TakeUInt64() { return TakeUInt32() | (uint64_t)TakeUInt32() << 32; }

    // The bytes up to the next zero byte (which is passed over) or the end.
    std::string_view TakeField()
    {
        const size_t uiLeft = Remaining();
        if (uiLeft == 0)
            return std::string_view();
        const char* pBegin = reinterpret_cast<const char*>(m_pData) + m_uiPosition;
        const void* pZero = memchr(pBegin, 0, uiLeft);
        const size_t uiLength = pZero ? (size_t)(static_cast<const char*>(pZero) - pBegin) : uiLeft;
        m_uiPosition += pZero ? uiLength + 1 : uiLength;
        return std::string_view(pBegin, uiLength);
    }

    // Up to uiCount bytes.
    std::string_view TakeBytes(size_t uiCount)
    {
        uiCount = std::min(uiCount, Remaining());
        if (uiCount == 0)
            return std::string_view();
        std::string_view sv(reinterpret_cast<const char*>(m_pData) + m_uiPosition, uiCount);
        m_uiPosition += uiCount;
        return sv;
    }

    std::string_view TakeRest() { return TakeBytes(Remaining()); }

private:
    const uint8_t* m_pData;
    size_t m_uiSize;
    size_t m_uiPosition = 0;
};
