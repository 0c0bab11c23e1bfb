/*
 * Keeps one receive buffer in front of a connection and tracks it with two indexes: the bytes from
 * m_iReadPosition up to m_iContentEnd are received but not yet consumed. The reading methods use
 * those first, then pull more through RefillBuffer, either over a drained buffer or behind the
 * unread bytes with RefillBehind. The text searches hold back a possible partial match, and
 * Compact makes room behind it. Strings grow in the caller's hands over several calls, and
 * m_bDroppingToTerminator carries a half-dropped string from one call to the next.
 */
#include "foundation/netside/BufferedStreamReader.h"

#include "foundation/TextSearch.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <cstring>
#include <new>

CBufferedStreamReader::CBufferedStreamReader(IConnection* pSource, uint32_t uiSize) : m_pSource(pSource)
{
    if (m_pSource)
        m_pSource->AddRef();
    // The buffer is taken when the first bytes arrive: a link that never
    // sends (a spoofed datagram session among thousands) costs no buffer.
    m_uiSize = uiSize;
}

CBufferedStreamReader::~CBufferedStreamReader()
{
    if (m_pSource)
    {
        // Disconnected while the reference is still held, because Release may end the object's
        // life.
        if (m_bCloseSource)
            m_pSource->Disconnect();
        m_pSource->Release();
    }
    delete[] m_pBuffer;
}

// Buffered bytes are forgotten, and so is a half-dropped string. Buffering is switched on again,
// so SetBuffering(false) must come after this call. The allocated buffer is kept for reuse.
void CBufferedStreamReader::Reset()
{
    m_bDroppingToTerminator = false;
    m_bBuffering = true;
    m_iContentEnd = 0;
    m_iReadPosition = 0;
    m_llReceived = 0;
}

// As Reset, but the byte count goes on from llReceived: after Restart(500) GetConsumedBytes gives
// 500 until something is read.
void CBufferedStreamReader::Restart(int64_t llReceived)
{
    m_bDroppingToTerminator = false;
    m_bBuffering = true;
    m_llReceived = llReceived;
    m_iContentEnd = 0;
    m_iReadPosition = 0;
}

int64_t CBufferedStreamReader::GetConsumedBytes() const
{
    // Received less unread: with 100 received, the content end at 40 and the position at 10, 30
    // are unread and 70 consumed.
    return m_llReceived + m_iReadPosition - m_iContentEnd;
}

// Receives once, to iOffset and behind, and moves the read position to 0. Offset 0 therefore gives
// up whatever was buffered, and the methods here use it only when nothing is unread. An early
// return leaves both indexes as they were.
int CBufferedStreamReader::RefillBuffer(int iOffset)
{
    TRACE_FRAME("BCR::RB");
    TRACE_WATCH(iOffset);
    if (!m_pSource || m_uiSize == 0 || iOffset < 0 || iOffset >= static_cast<int>(m_uiSize) - 1)
        return 0;
    const int iAvailable = m_pSource->GetAvailableReadQueueLength();
    if (iAvailable <= 0)
        return 0;
    if (!m_pBuffer)
    {
        // Without its buffer the reader reads nothing and stays harmless.
        m_pBuffer = new (std::nothrow) uint8_t[m_uiSize];
        if (!m_pBuffer)
            return 0;
    }
    // One byte is held back for the NUL written below: size 1024 and offset 1000 leave room for 23
    // bytes, and the NUL lands at index 1023 at the latest.
    const int iRoom = static_cast<int>(m_uiSize) - iOffset - 1;
    int iReceived = m_pSource->Receive(m_pBuffer + iOffset, std::min(iAvailable, iRoom));
    if (iReceived < 0)
        iReceived = 0;
    m_iReadPosition = 0;
    m_iContentEnd = iOffset + iReceived;
    m_pBuffer[m_iContentEnd] = 0;
    m_llReceived += iReceived;
    return iReceived;
}

void CBufferedStreamReader::Compact()
{
    const int iUnread = Unread();
    // The two ranges may overlap, hence memmove. Position 6 and end 10 become position 0 and end
    // 4.
    if (m_iReadPosition > 0 && iUnread > 0)
        memmove(m_pBuffer, m_pBuffer + m_iReadPosition, static_cast<size_t>(iUnread));
    m_iReadPosition = 0;
    m_iContentEnd = iUnread > 0 ? iUnread : 0;
    if (m_pBuffer)
        m_pBuffer[m_iContentEnd] = 0;
}

int CBufferedStreamReader::RefillBehind()
{
    if (m_iContentEnd >= static_cast<int>(m_uiSize) - 1 && m_iReadPosition > 0)
        Compact();
    const int iReadPosition = m_iReadPosition;
    const int iReceived = RefillBuffer(m_iContentEnd);
    // RefillBuffer has set the position to 0, but the bytes before the offset did not move, so the
    // old position is still the right one.
    m_iReadPosition = iReadPosition;
    return iReceived;
}

// Hands out buffered bytes first. The rest goes through the buffer if it is smaller than the
// buffer and buffering is on, otherwise straight into the caller's memory. Fewer than iCount bytes
// is a normal result even with bWaitForAll, which only repeats the receive until a round brings
// nothing.
int CBufferedStreamReader::Read(void* pDestination, int iCount, bool bWaitForAll)
{
    TRACE_FRAME("BCR::Rd");
    TRACE_WATCH(iCount);
    if (iCount < 1 || !pDestination)
        return 0;
    uint8_t* pOut = static_cast<uint8_t*>(pDestination);
    int iDelivered = std::min(iCount, Unread());
    if (iDelivered > 0)
    {
        memcpy(pOut, m_pBuffer + m_iReadPosition, static_cast<size_t>(iDelivered));
        m_iReadPosition += iDelivered;
    }
    if (iDelivered == iCount || !m_pSource)
        return iDelivered;
    int iRest = iCount - iDelivered;
    if (iRest < static_cast<int>(m_uiSize) && m_bBuffering)
    {
        while (iRest > 0)
        {
            const int iReceived = RefillBuffer(0);
            if (iReceived == 0)
                break;
            const int iCopy = std::min(iRest, iReceived);
            memcpy(pOut + iDelivered, m_pBuffer, static_cast<size_t>(iCopy));
            // What came beyond the request stays buffered: reading 50 with 20 unread and a refill
            // of 100 copies 20, then 30, and leaves 70.
            m_iReadPosition = iCopy;
            iDelivered += iCopy;
            iRest -= iCopy;
            if (!bWaitForAll)
                break;
        }
        return iDelivered;
    }
    if (bWaitForAll)
    {
        while (iRest > 0)
        {
            const int iReceived = m_pSource->Receive(pOut + iDelivered, iRest);
            if (iReceived < 1)
                break;
            // These bytes bypass the buffer, which is drained here, so adding them to the total
            // alone keeps GetConsumedBytes right.
            m_llReceived += iReceived;
            iDelivered += iReceived;
            iRest -= iReceived;
        }
        return iDelivered;
    }
    const int iAvailable = m_pSource->GetAvailableReadQueueLength();
    if (iAvailable == 0)
        return iDelivered;
    const int iReceived = m_pSource->Receive(pOut + iDelivered, iAvailable > 0 ? std::min(iAvailable, iRest) : iRest);
    if (iReceived > 0)
    {
        m_llReceived += iReceived;
        iDelivered += iReceived;
    }
    return iDelivered;
}

// Leaves the read position alone, so the next read gives the same bytes again. No refill is tried
// while anything is unread: asking for 10 with 4 unread returns 4.
int CBufferedStreamReader::ReadWithoutAdvance(void* pDestination, int iCount)
{
    TRACE_FRAME("BCR::RWA");
    if (iCount < 1 || !pDestination)
        return 0;
    if (Unread() > 0)
    {
        const int iCopy = std::min(iCount, Unread());
        memcpy(pDestination, m_pBuffer + m_iReadPosition, static_cast<size_t>(iCopy));
        return iCopy;
    }
    const int iReceived = RefillBuffer(0);
    if (iReceived == 0)
        return 0;
    const int iCopy = std::min(iCount, m_iContentEnd);
    memcpy(pDestination, m_pBuffer, static_cast<size_t>(iCopy));
    return iCopy;
}

int CBufferedStreamReader::Skip(int iCount, bool bRefill)
{
    TRACE_FRAME("BCR::Sk");
    if (iCount < 1)
        return 0;
    int iSkipped = std::min(iCount, Unread());
    m_iReadPosition += iSkipped;
    while (iSkipped < iCount && bRefill)
    {
        const int iReceived = RefillBuffer(0);
        if (iReceived == 0)
            break;
        const int iStep = std::min(iCount - iSkipped, iReceived);
        m_iReadPosition = iStep;
        iSkipped += iStep;
    }
    return iSkipped;
}

// The bytes before the character are consumed even when the result is false, so a caller can
// repeat the call and sum the distance in *piCount. The character itself is not counted: for ';'
// in "ab;cd" the count is 2, and the position moves by 3 with bConsume, by 2 without.
bool CBufferedStreamReader::ReadUntilChar(char cCharacter, bool bConsume, int* piCount)
{
    TRACE_FRAME("BCR::RUC");
    int iCount = 0;
    while (true)
    {
        const int iUnread = Unread();
        const void* pFound =
            iUnread > 0 ? memchr(m_pBuffer + m_iReadPosition, static_cast<unsigned char>(cCharacter), static_cast<size_t>(iUnread))
                        : nullptr;
        if (pFound)
        {
            const int iPosition = static_cast<int>(static_cast<const uint8_t*>(pFound) - m_pBuffer);
            iCount += iPosition - m_iReadPosition;
            m_iReadPosition = iPosition + (bConsume ? 1 : 0);
            if (piCount)
                *piCount += iCount;
            return true;
        }
        iCount += iUnread > 0 ? iUnread : 0;
        // Marked as passed before the refill: one that finds nothing leaves the indexes alone, and
        // the next call would count these bytes again.
        m_iReadPosition = m_iContentEnd;
        if (RefillBuffer(0) == 0)
        {
            if (piCount)
                *piCount += iCount;
            return false;
        }
    }
}

// The delimiter is not consumed: on success the read position stands on it. On READ_NEED_MORE the
// bytes in *piCount are already taken, so a repeated call must write behind them.
int CBufferedStreamReader::ReadUntilTextLoop(void* pDestination, int iRoom, const void* pDelimiter,
                                             int iDelimiterLength, int* piCount, bool bCopy)
{
    // A delimiter longer than the m_uiSize - 1 usable bytes could never be held whole, and the
    // search would ask for more without end.
    if (!pDelimiter || iDelimiterLength <= 0 || iDelimiterLength >= static_cast<int>(m_uiSize))
        return READ_BAD_DELIMITER;
    if (piCount)
        *piCount = 0;
    uint8_t* pOut = static_cast<uint8_t*>(pDestination);
    int iCount = 0;
    bool bRoomShort = false;
    while (true)
    {
        while (Unread() < iDelimiterLength)
        {
            if (RefillBehind() == 0)
            {
                if (piCount)
                    *piCount = iCount;
                return READ_NEED_MORE;
            }
        }
        const int iUnread = Unread();
        const int iFound = FindBytes(m_pBuffer + m_iReadPosition, iUnread, pDelimiter, iDelimiterLength);
        // Without a match, all but the last iDelimiterLength - 1 bytes can go: 10 unread and a
        // 4-byte delimiter give 7. At least one byte goes each round, because iUnread is no
        // smaller than the delimiter.
        const int iSafe = iFound >= 0 ? iFound : iUnread - (iDelimiterLength - 1);
        // With room for 5 and the delimiter at 5 everything fits and it counts as found; with the
        // delimiter at 8 only 5 bytes are copied and the room is short.
        const int iTake = bCopy ? std::min(iRoom, iSafe) : iSafe;
        if (bCopy && iTake > 0)
            memcpy(pOut + iCount, m_pBuffer + m_iReadPosition, static_cast<size_t>(iTake));
        // Room used up before the delimiter showed counts as full too: the
        // caller must not take the read position for the delimiter's.
        bRoomShort = bCopy && (iRoom < iSafe || (iFound < 0 && iRoom == iTake));
        iCount += iTake;
        m_iReadPosition += iTake;
        if (bCopy)
            iRoom -= iTake;
        if (iFound >= 0 || (bCopy && iRoom == 0))
            break;
        // The last bytes may begin the delimiter: keep them for the next round.
        Compact();
    }
    if (piCount)
        *piCount = iCount;
    return bRoomShort ? READ_DESTINATION_FULL : READ_DELIMITER_FOUND;
}

int CBufferedStreamReader::ReadBinaryUntilText(void* pDestination, int iRoom, const void* pDelimiter,
                                               int iDelimiterLength, int* piCount)
{
    TRACE_FRAME("BCR::RBUT");
    TRACE_WATCH(iRoom);
    if (!pDestination || iRoom < 0)
        iRoom = 0;
    return ReadUntilTextLoop(pDestination, iRoom, pDelimiter, iDelimiterLength, piCount, true);
}

int CBufferedStreamReader::ReadUntilText(const void* pDelimiter, int iDelimiterLength, int* piCount)
{
    TRACE_FRAME("BCR::RUT");
    return ReadUntilTextLoop(nullptr, 0, pDelimiter, iDelimiterLength, piCount, false);
}

// Appends to strOut without clearing it, so after READ_NEED_MORE the next call must get the same
// string and terminator. The terminator is consumed either way; bInclude only decides whether it
// is appended too.
int CBufferedStreamReader::ReadStringEndingWith(std::string& strOut, const char* szTerminator, bool bInclude,
                                                int iMaximum)
{
    TRACE_FRAME("BCR::RSEW");
    TRACE_WATCH(iMaximum);
    const int iLength = szTerminator ? static_cast<int>(strlen(szTerminator)) : 0;
    if (iLength == 0 || iLength >= static_cast<int>(m_uiSize))
        return READ_BAD_DELIMITER;
    while (true)
    {
        while (Unread() < iLength)
        {
            if (RefillBehind() == 0)
                return READ_NEED_MORE;
        }
        const int iUnread = Unread();
        const int iFound = FindBytes(m_pBuffer + m_iReadPosition, iUnread, szTerminator, iLength);
        if (m_bDroppingToTerminator)
        {
            // The rest of a string found too long goes, through its
            // terminator; a terminator's start may end the buffer.
            if (iFound >= 0)
            {
                m_iReadPosition += iFound + iLength;
                m_bDroppingToTerminator = false;
                return READ_DESTINATION_FULL;
            }
            m_iReadPosition += iUnread - (iLength - 1);
            Compact();
            continue;
        }
        if (iFound >= 0)
        {
            const int iConsumed = iFound + (bInclude ? iLength : 0);
            const char* pStart = reinterpret_cast<const char*>(m_pBuffer + m_iReadPosition);
            m_iReadPosition += iFound + iLength;
            // Bytes appended by earlier calls count too: 6 there and 5 more pass a maximum of 10.
            // The position is already behind the terminator, so the next call starts on the next
            // string.
            if (iMaximum <= 0 || static_cast<int64_t>(strOut.size()) + iConsumed <= iMaximum)
            {
                strOut.append(pStart, static_cast<size_t>(iConsumed));
                return READ_DELIMITER_FOUND;
            }
            strOut.clear();
            return READ_DESTINATION_FULL;
        }
        if (iMaximum > 0 && static_cast<int64_t>(strOut.size()) + iUnread > iMaximum)
        {
            // Too long a string is lost whole, as when its terminator is
            // already here: it is dropped as it comes and reported once its
            // terminator is past, so that the bytes after it read the same
            // however they were split.
            strOut.clear();
            m_bDroppingToTerminator = true;
            continue;
        }
        const int iTake = iUnread - (iLength - 1);
        strOut.append(reinterpret_cast<const char*>(m_pBuffer + m_iReadPosition), static_cast<size_t>(iTake));
        m_iReadPosition += iTake;
        Compact();
    }
}

// The status tells which line end was met, and strOut gets the line without it. Text is appended
// in pieces, so the same string must come back after READ_LINE_NEED_MORE.
int CBufferedStreamReader::ReadLine(std::string& strOut, int iMaximum)
{
    TRACE_FRAME("BCR::RL");
    TRACE_WATCH(iMaximum);
    // A line from outside must not grow a string without bound.
    if (iMaximum <= 0)
        iMaximum = READ_LINE_DEFAULT_MAXIMUM;
    while (true)
    {
        if ((m_iContentEnd == 0 || Unread() == 0) && RefillBuffer(0) == 0)
        {
            m_iReadPosition = m_iContentEnd = 0;
            return READ_LINE_NEED_MORE;
        }
        const int iUnread = Unread();
        const char* pStart = reinterpret_cast<const char*>(m_pBuffer + m_iReadPosition);
        const char* pCR = static_cast<const char*>(memchr(pStart, '\r', static_cast<size_t>(iUnread)));
        const char* pLF = static_cast<const char*>(memchr(pStart, '\n', static_cast<size_t>(iUnread)));
        if (pLF && (!pCR || pLF < pCR))
        {
            strOut.append(pStart, static_cast<size_t>(pLF - pStart));
            m_iReadPosition += static_cast<int>(pLF - pStart) + 1;
            return READ_LINE_LF;
        }
        if (pCR)
        {
            strOut.append(pStart, static_cast<size_t>(pCR - pStart));
            // The position now stands on the CR. If the loop or a later call finds this CR again,
            // no text is left before it and zero bytes are appended, so nothing is doubled.
            m_iReadPosition += static_cast<int>(pCR - pStart);
            if (m_iReadPosition + 1 < m_iContentEnd)
            {
                // The byte after the CR is here: CR LF or a CR alone.
                ++m_iReadPosition;
                if (m_pBuffer[m_iReadPosition] == '\n')
                {
                    ++m_iReadPosition;
                    return READ_LINE_CRLF;
                }
                return READ_LINE_CR;
            }
            // The CR is the last byte buffered: its LF may still come, so
            // the CR is kept and the line is not ended yet.
            Compact();
            if (m_iContentEnd >= static_cast<int>(m_uiSize) - 1)
            {
                // No room behind the CR (a one-byte buffer): waiting would
                // never end, so the CR ends the line alone.
                m_iReadPosition = m_iContentEnd;
                return READ_LINE_CR;
            }
            if (RefillBehind() == 0)
                return READ_LINE_NEED_MORE;
            continue;
        }
        if (static_cast<int64_t>(strOut.size()) + iUnread > iMaximum)
        {
            strOut.clear();
            m_iReadPosition = m_iContentEnd = 0;
            m_pBuffer[0] = 0;
            return READ_LINE_TOO_LONG;
        }
        strOut.append(pStart, static_cast<size_t>(iUnread));
        m_iReadPosition = m_iContentEnd = 0;
    }
}

// Unread bytes count as input whatever the source says. A source that signals input but yields
// none to a refill is reported as closed. The check itself may move bytes into the buffer.
int CBufferedStreamReader::GetReadQueueState()
{
    TRACE_FRAME("BCR::GRQS");
    CBufferedStreamReader* pbcrThis = this;
    TRACE_WATCH(pbcrThis);
    if (Unread() > 0)
        return READ_QUEUE_INPUT_SIGNALLED;
    if (!m_pSource)
        return READ_QUEUE_CLOSED;
    const int iState = m_pSource->GetReadQueueState();
    if (iState == READ_QUEUE_INPUT_SIGNALLED && RefillBuffer(0) == 0)
        return READ_QUEUE_CLOSED;
    return iState;
}

int CBufferedStreamReader::GetAvailableReadQueueState()
{
    TRACE_FRAME("BCR::GARQS");
    CBufferedStreamReader* pbcrThis = this;
    TRACE_WATCH(pbcrThis);
    const int iSource = m_pSource ? m_pSource->GetAvailableReadQueueLength() : 0;
    if (Unread() > 0)
        return std::max(iSource, 0) + Unread();
    // iSource was taken before the refill, so it still counts the bytes moved: with 500 waiting
    // and 100 of them moved the result is 500, and the next call adds 400 and 100.
    if (iSource != 0 && RefillBuffer(0) == 0)
        return 0;
    return iSource;
}

void CBufferedStreamReader::UpdateInputBuffer()
{
    TRACE_FRAME("BCR::UIB");
    if (Unread() <= 0)
    {
        RefillBuffer(0);
        return;
    }
    // Moving the unread bytes to the front first gives the refill all the free space in one run.
    if (m_iReadPosition > 0)
        Compact();
    if (m_iContentEnd < static_cast<int>(m_uiSize) - 1)
        RefillBehind();
}

// The pointer leads into the buffer itself and holds only until a call refills or compacts it; it
// is null before the buffer is allocated. Looking consumes nothing, so the caller follows with
// Skip.
int CBufferedStreamReader::GetInputContentBuffer(const uint8_t** ppContent)
{
    TRACE_FRAME("BCR::GICB");
    if (ppContent)
        *ppContent = m_pBuffer ? m_pBuffer + m_iReadPosition : nullptr;
    return Unread();
}
