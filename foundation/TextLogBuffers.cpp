#include "foundation/TextLogBuffers.h"

#include "foundation/Format.h"
#include "foundation/OSFunctions.h"
#include "foundation/RefCounted.h"
#include "foundation/TraceFrame.h"

#include <cstring>

void CTextLogBuffer::LogText(int iLevel, const char* szText)
{
    TRACE_FRAME("TLB::LT");
    TRACE_WATCH(iLevel);
    if (iLevel < GetLogLevel() || !szText)
        return;
    Write(szText, static_cast<int>(std::strlen(szText)));
    const char* szSeparator = m_szLineSeparator.load(std::memory_order_relaxed);
    Write(szSeparator, static_cast<int>(std::strlen(szSeparator)));
}

void CTextLogBuffer::LogFormatted(int iLevel, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    LogFormattedV(iLevel, szFormat, args);
    va_end(args);
}

void CTextLogBuffer::LogFormattedV(int iLevel, const char* szFormat, va_list args)
{
    TRACE_FRAME("TLB::LFV");
    TRACE_WATCH(iLevel);
    if (iLevel < GetLogLevel())
        return;
    char szLine[512];
    const int iLength = FormatTextV(szLine, sizeof(szLine), szFormat, args);
    // A line that does not fit, or a formatting error, is dropped whole.
    if (iLength < 0 || iLength > 511)
        return;
    Write(szLine, iLength);
    const char* szSeparator = m_szLineSeparator.load(std::memory_order_relaxed);
    Write(szSeparator, static_cast<int>(std::strlen(szSeparator)));
}

CTextLogBuffersMap::~CTextLogBuffersMap()
{
    TRACE_FRAME("TLBM::~TLBM");
    CMutualExclusionLock lock(m_Mutex);
    for (auto& entry : m_Buffers)
        entry.second->Release();
    m_Buffers.clear();
}

CTextLogBuffer* CTextLogBuffersMap::Create(int32_t* piID)
{
    TRACE_FRAME("TLBM::Crt");
    CMutualExclusionLock lock(m_Mutex);
    // A later request reads a buffer by its id alone, so the id must not be
    // guessable: it comes from the secure random source. Ids are positive so
    // that they survive a round trip through a signed query number.
    int32_t iID = 0;
    TRACE_WATCH(iID);
    bool bFound = false;
    for (int iAttempt = 0; iAttempt < 3 && !bFound; ++iAttempt)
    {
        uint32_t uiRandom = 0;
        if (!GetSecureRandomBytes(&uiRandom, sizeof(uiRandom)))
            return nullptr;
        iID = static_cast<int32_t>(uiRandom & 0x7FFFFFFFu);
        bFound = iID != 0 && m_Buffers.find(iID) == m_Buffers.end();
    }
    if (!bFound)
        return nullptr;
    auto* pBuffer = new AutoDeleteThreadObjectImpl<CTextLogBuffer>();
    pBuffer->AddRef();
    pBuffer->SetCapacity(4096);
    m_Buffers.emplace(iID, pBuffer);
    if (piID)
        *piID = iID;
    return pBuffer;
}

CTextLogBuffer* CTextLogBuffersMap::Find(int32_t iID)
{
    TRACE_FRAME("TLBM::Fnd");
    TRACE_WATCH(iID);
    CMutualExclusionLock lock(m_Mutex);
    auto it = m_Buffers.find(iID);
    if (it == m_Buffers.end())
        return nullptr;
    it->second->AddRef();
    return it->second;
}

void CTextLogBuffersMap::Remove(int32_t iID)
{
    TRACE_FRAME("TLBM::Rmv");
    TRACE_WATCH(iID);
    CTextLogBuffer* pBuffer = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        auto it = m_Buffers.find(iID);
        if (it == m_Buffers.end())
            return;
        pBuffer = it->second;
        m_Buffers.erase(it);
    }
    pBuffer->Release();
}

void CTextLogBuffersMap::RemoveIfFinished(int32_t iID, CTextLogBuffer* pBuffer)
{
    TRACE_FRAME("TLBM::RIF");
    TRACE_WATCH(iID);
    {
        CMutualExclusionLock lock(m_Mutex);
        auto it = m_Buffers.find(iID);
        // Only the entry that holds this buffer: releasing the map's reference
        // on another buffer would free it under its other holders.
        if (!pBuffer || it == m_Buffers.end() || it->second != pBuffer || pBuffer->CanRead())
            return;
        m_Buffers.erase(it);
    }
    pBuffer->Release();
}
