/*
 * Joins payloads into one buffer under two marks, open and complete, which are never both set:
 * AddFragment moves between them, GetFrame hands the buffer out only when complete, and Release
 * returns to the start state.
 */
#include "live/MediaFrameAssembler.h"

#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"

bool CMediaFrameAssembler::AddFragment(const SMediaPacketInfo& info)
{
    TRACE_FRAME("MFA::AF");
    const bool bFirst = (info.m_uiFlags & FRAGMENT_FIRST) != 0;
    // A first fragment starts afresh even when the frame before it was never completed.
    if (bFirst)
    {
        m_Frame.clear();
        m_bOpen = true;
        m_bComplete = false;
    }
    else if (!m_bOpen || m_bComplete || info.m_uiSequence != m_uiLastSequence + 1)
    {
        // A frame with a hole is of no use: it waits for the next first fragment.
        m_Frame.clear();
        m_bOpen = false;
        m_bComplete = false;
        return false;
    }
    if (info.m_pPayload && info.m_iPayloadLength > 0)
        m_Frame.insert(m_Frame.end(), info.m_pPayload, info.m_pPayload + info.m_iPayloadLength);
    // An empty payload moves the sequence on too: after 7, an empty 8 lets 9 continue.
    m_uiLastSequence = info.m_uiSequence;
    if (info.m_uiFlags & FRAGMENT_LAST)
    {
        m_bComplete = true;
        m_bOpen = false;
    }
    return true;
}

bool CMediaFrameAssembler::GetFrame(const uint8_t** ppData, int32_t* piLength) const
{
    TRACE_FRAME("MFA::GF");
    if (!m_bComplete)
        return false;
    if (ppData)
        *ppData = m_Frame.data();
    if (piLength)
        *piLength = static_cast<int32_t>(m_Frame.size());
    return true;
}

void CMediaFrameAssembler::Release()
{
    TRACE_FRAME("MFA::R");
    // The swap frees the memory, which clear() would keep.
    std::vector<uint8_t>().swap(m_Frame);
    m_bOpen = false;
    m_bComplete = false;
}
