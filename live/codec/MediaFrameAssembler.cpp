/*
 * Builds whole media frames in one growing buffer, or passes them to a writer. Each fragment
 * either restarts the frame or is appended after a check of its index and of the size limit.
 * Length, completion flag and last index together form the state: length 0 means no frame can be
 * continued, so dropping a frame is just setting it to 0. Fragments must therefore be added in
 * index order.
 */
#include "live/codec/MediaFrameAssembler.h"

#include "foundation/Streams.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"

#include <algorithm>
#include <cstring>

CMediaFrameAssembler::~CMediaFrameAssembler()
{
    TRACE_FRAME("MFA::~");
    Release();
}

// AddFragment appends right after this call, so the bytes already joined must survive the growth.
// With an 8 MiB limit, a 5 MiB buffer that needs 6 MiB asks for 8, not 10.
bool CMediaFrameAssembler::Grow(int64_t llTotal)
{
    TRACE_FRAME("MFA::G");
    TRACE_WATCH(llTotal);
    if (llTotal > m_iMaxFrameSize)
        return false;
    if (static_cast<uint64_t>(llTotal) <= m_Buffer.GetSize())
        return true;
    // Doubling keeps a frame of many fragments from being copied over and
    // over; the limit caps what one frame can take.
    const int64_t llWanted = std::min<int64_t>(std::max<int64_t>(llTotal, int64_t(m_Buffer.GetSize()) * 2),
                                               m_iMaxFrameSize);
    if (m_Buffer.Reserve(static_cast<uint64_t>(llWanted)))
        return true;
    // When the larger block cannot be had, the exact size may still fit.
    return m_Buffer.Reserve(static_cast<uint64_t>(llTotal)) != nullptr;
}

// Callers check that a writer is set. An empty frame succeeds without a call to it, and a partial
// write counts as failure.
bool CMediaFrameAssembler::WriteToSink(const uint8_t* pData, int32_t iLength)
{
    TRACE_FRAME("MFA::WTS");
    TRACE_WATCH(iLength);
    if (iLength <= 0)
        return true;
    return m_pWriter->Write(pData, iLength) == iLength;
}

bool CMediaFrameAssembler::AddFragment(const SMediaPacketInfo& info)
{
    TRACE_FRAME("MFA::AF");
    TRACE_WATCH(info.m_uiSequence);
    const uint8_t* pPayload = info.m_pPayload;
    const int32_t iPayload = pPayload && info.m_iPayloadLength > 0 ? info.m_iPayloadLength : 0;
    const bool bLast = (info.m_uiFlags & FRAGMENT_LAST) != 0;
    if (info.m_uiFlags & FRAGMENT_FIRST)
    {
        // A first fragment discards whatever was open or completed, even if it is then refused
        // itself.
        m_iLength = 0;
        m_bComplete = false;
        if (bLast && m_pWriter)
        {
            // This path skips the buffer and so Grow, which is why the limit is tested here.
            if (iPayload > m_iMaxFrameSize)
                return false;
            return WriteToSink(pPayload, iPayload);
        }
        if (!Grow(iPayload))
            return false;
        if (iPayload > 0)
            std::memcpy(m_Buffer.GetData(), pPayload, static_cast<size_t>(iPayload));
        m_iLength = iPayload;
        m_bComplete = bLast;
    }
    else
    {
        // A completed frame is not in progress: a fragment after its last
        // one would otherwise be appended to it.
        if (m_iLength == 0 || m_bComplete)
            return false;
        // Unsigned arithmetic lets index 0 follow 4294967295. A refused fragment does not move the
        // last index: after 7, packet 9 is refused and so is 10.
        if (info.m_uiSequence != m_uiLastIndex + 1)
            return false;
        // Summed in 64 bits, so a huge total is refused by the limit instead of overflowing.
        if (!Grow(int64_t(m_iLength) + iPayload))
        {
            m_iLength = 0;
            return false;
        }
        if (iPayload > 0)
            std::memcpy(m_Buffer.GetData() + m_iLength, pPayload, static_cast<size_t>(iPayload));
        m_iLength += iPayload;
        if (bLast)
        {
            if (m_pWriter)
            {
                const bool bWritten = WriteToSink(m_Buffer.GetData(), m_iLength);
                // The frame is gone whether or not the writer took it, and m_bComplete stays
                // false.
                m_iLength = 0;
                m_uiLastIndex = info.m_uiSequence;
                return bWritten;
            }
            m_bComplete = true;
        }
    }
    m_uiLastIndex = info.m_uiSequence;
    return true;
}

// Either output pointer may be null. The data is the internal buffer itself, not a copy.
bool CMediaFrameAssembler::GetCompletedFrame(const uint8_t** ppData, int32_t* piLength) const
{
    TRACE_FRAME("MFA::GCF");
    if (!m_bComplete)
        return false;
    if (ppData)
        *ppData = m_Buffer.GetData();
    if (piLength)
        *piLength = m_iLength;
    return true;
}

// A frame in progress is kept, so it goes to the new writer once its last fragment arrives.
void CMediaFrameAssembler::SetSink(IStreamWriter* pWriter)
{
    TRACE_FRAME("MFA::SS");
    AssignSticky(&m_pWriter, pWriter);
}

// The buffer's memory is kept for the next frame, unlike in Release.
void CMediaFrameAssembler::ReleaseSinks()
{
    TRACE_FRAME("MFA::RS");
    AssignSticky(&m_pWriter, nullptr);
    m_iLength = 0;
    m_bComplete = false;
}

void CMediaFrameAssembler::Release()
{
    TRACE_FRAME("MFA::R");
    m_Buffer.Free();
    m_iLength = 0;
    m_bComplete = false;
    AssignSticky(&m_pWriter, nullptr);
}

// A lower limit does not shrink the buffer; it takes effect with the next fragment, which can end
// a frame already in progress.
void CMediaFrameAssembler::SetMaxFrameSize(int32_t iBytes)
{
    TRACE_FRAME("MFA::SMFS");
    if (iBytes > 0)
        m_iMaxFrameSize = iBytes;
}
