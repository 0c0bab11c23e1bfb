#include "net/ReliableConnection.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "net/ConnectionsProvider.h"
#include "net/SocketFailures.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace
{
// The gathering of one thread: how deep its CGatheredSends nest, the links
// holding gathered blocks (each with a reference), and copies of the bytes
// that their senders do not keep.
struct SGatherScope
{
    static constexpr size_t CHUNK_SIZE = 64 * 1024;
    static constexpr size_t MAX_CHUNKS = 4;

    int m_iDepth = 0;
    bool m_bEnding = false;
    bool m_bJoinable = true; // the outermost scope's choice
    int64_t m_llOpened = 0; // raw ticks: the outermost scope's start or last renewal
    uint64_t m_ullGathered = 0; // blocks this thread has gathered, ever
    std::vector<CReliableConnection*> m_Links;
    std::vector<std::pair<void (*)(void*), void*>> m_AtEnd;
    std::vector<std::unique_ptr<uint8_t[]>> m_Chunks;
    size_t m_uiChunk = 0;
    size_t m_uiUsed = 0;
    // The last block copied: a message sent to many links is copied once.
    const void* m_pLastSource = nullptr;
    const uint8_t* m_pLastCopy = nullptr;
    int m_iLastLength = 0;

    void Reset()
    {
        m_uiChunk = 0;
        m_uiUsed = 0;
        m_pLastSource = nullptr;
        m_pLastCopy = nullptr;
        m_iLastLength = 0;
    }
    // Past half the thread's room for copies, the scope is better renewed
    // than left to send further blocks one by one.
    bool IsCopyRoomLow() const { return m_uiChunk * CHUNK_SIZE + m_uiUsed > MAX_CHUNKS * CHUNK_SIZE / 2; }

    // A copy that lives until the outermost scope ends (or is renewed);
    // nullptr when the thread's copies are full.
    const uint8_t* Copy(const void* pData, int iLength)
    {
        const size_t uiLength = static_cast<size_t>(iLength);
        // The same bytes from the same place as the last copy (one text
        // relayed to every viewer in turn) share that copy.
        if (pData == m_pLastSource && iLength == m_iLastLength && m_pLastCopy &&
            (uiLength == 0 || memcmp(m_pLastCopy, pData, uiLength) == 0))
            return m_pLastCopy;
        if (uiLength > CHUNK_SIZE)
            return nullptr;
        if (m_Chunks.empty() || m_uiUsed + uiLength > CHUNK_SIZE)
        {
            const size_t uiNext = m_Chunks.empty() ? 0 : m_uiChunk + 1;
            if (uiNext >= MAX_CHUNKS)
                return nullptr;
            if (uiNext == m_Chunks.size())
            {
                std::unique_ptr<uint8_t[]> pChunk(new (std::nothrow) uint8_t[CHUNK_SIZE]);
                if (!pChunk)
                    return nullptr;
                m_Chunks.push_back(std::move(pChunk));
            }
            m_uiChunk = uiNext;
            m_uiUsed = 0;
        }
        uint8_t* pCopy = m_Chunks[m_uiChunk].get() + m_uiUsed;
        if (uiLength > 0)
            memcpy(pCopy, pData, uiLength);
        m_uiUsed += uiLength;
        m_pLastSource = pData;
        m_pLastCopy = pCopy;
        m_iLastLength = iLength;
        return pCopy;
    }
};
thread_local SGatherScope t_Gather;

// A link's gathered blocks go out in one system call.
constexpr int GATHER_MAX_PIECES = SOCKET_MAX_SEND_BUFFERS;
constexpr int GATHER_MAX_LINK_BYTES = 64 * 1024;
// Larger blocks whose sender does not keep them are not copied.
constexpr int GATHER_MAX_COPIED_BLOCK = 16 * 1024;

void CopyAddressText(char (&field)[32], const char* szText)
{
    size_t i = 0;
    for (; szText && szText[i] && i + 1 < sizeof(field); ++i)
        field[i] = szText[i];
    field[i] = 0;
}
} // namespace

CGatheredSends::CGatheredSends(bool bJoinable)
{
    // Sends made while the outermost scope hands its links' blocks out go
    // to the system at once.
    if (!t_Gather.m_bEnding && t_Gather.m_iDepth++ == 0)
    {
        t_Gather.m_llOpened = GetRawTicks();
        t_Gather.m_bJoinable = bJoinable;
    }
}

CGatheredSends::~CGatheredSends()
{
    SGatherScope& scope = t_Gather;
    if (scope.m_bEnding || --scope.m_iDepth > 0)
        return;
    SendGatheredBlocks();
}

bool CGatheredSends::RenewAfter(int64_t llMicroseconds)
{
    SGatherScope& scope = t_Gather;
    if (scope.m_bEnding || scope.m_iDepth != 1)
        return false;
    if (scope.m_Links.empty() && scope.m_AtEnd.empty())
    {
        scope.m_llOpened = GetRawTicks();
        return false;
    }
    if (!scope.IsCopyRoomLow() && GetRawTicks() - scope.m_llOpened < MicrosecondsToTicks(llMicroseconds))
        return false;
    SendGatheredBlocks();
    scope.m_llOpened = GetRawTicks();
    return true;
}

void CGatheredSends::SendGatheredBlocks()
{
    TRACE_FRAME("GS::End");
    SGatherScope& scope = t_Gather;
    scope.m_bEnding = true;
    std::vector<CReliableConnection*> links;
    links.swap(scope.m_Links);
    for (CReliableConnection* pLink : links)
    {
        {
            CMutualExclusionLock lock(pLink->m_Lock);
            if (pLink->m_pGatherOwner == &scope)
            {
                pLink->FlushGathered(lock);
                // The flush tells handlers outside the lock: another thread
                // may have started gathering for the link meanwhile.
                if (pLink->m_pGatherOwner == &scope)
                    pLink->m_pGatherOwner = nullptr;
            }
        }
        pLink->Release();
    }
    // The list's storage is kept for the next scope.
    links.clear();
    if (scope.m_Links.capacity() < links.capacity())
        scope.m_Links.swap(links);
    scope.Reset();
    // Calls last, outside any link's lock: what they release may end a link.
    std::vector<std::pair<void (*)(void*), void*>> calls;
    calls.swap(scope.m_AtEnd);
    for (const auto& call : calls)
        call.first(call.second);
    calls.clear();
    if (scope.m_AtEnd.empty() && scope.m_AtEnd.capacity() < calls.capacity())
        scope.m_AtEnd.swap(calls);
    scope.m_bEnding = false;
}

uint64_t CGatheredSends::GatheredCount()
{
    return t_Gather.m_ullGathered;
}

bool CGatheredSends::CallAtEnd(void (*pfnCall)(void*), void* pParameter)
{
    SGatherScope& scope = t_Gather;
    if (!pfnCall || scope.m_iDepth == 0 || scope.m_bEnding)
        return false;
    scope.m_AtEnd.emplace_back(pfnCall, pParameter);
    return true;
}

CReliableConnection::CReliableConnection()
{
    m_InactivityStopwatch.Start();
}

CReliableConnection::~CReliableConnection()
{
    CloseSocket();
    CHostAddressResolution* pResolver = DetachResolver();
    if (pResolver)
    {
        pResolver->Disconnect();
        pResolver->Release();
    }
}

int CReliableConnection::GetRole()
{
    CMutualExclusionLock lock(m_Lock);
    return m_iRole;
}

CHostAddressResolution* CReliableConnection::DetachResolver()
{
    CMutualExclusionLock lock(m_Lock);
    CHostAddressResolution* pResolver = m_pResolver;
    m_pResolver = nullptr;
    return pResolver;
}

bool CReliableConnection::EndLookup()
{
    CMutualExclusionLock lock(m_Lock);
    bool bPending = m_bLookupPending;
    m_bLookupPending = false;
    return bPending;
}

void CReliableConnection::SetLocalAddress(const char* szAddress)
{
    CMutualExclusionLock lock(m_Lock);
    CopyAddressText(m_szLocalAddress, szAddress);
}

void CReliableConnection::SetLocalInterfaceName(const char16_t* wszName)
{
    CMutualExclusionLock lock(m_Lock);
    m_wstrLocalInterfaceName = wszName ? wszName : u"";
}

void CReliableConnection::FailSocketStep(const char* szOperation, int iError)
{
    m_iLastError = iError;
    LogSocketFailure(szOperation, iError);
    m_iStatus.store(CONNECTION_STATUS_CLOSED, std::memory_order_release);
}

void CReliableConnection::Disconnect()
{
    TRACE_FRAME("RC::Disc");
    {
        CMutualExclusionLock lock(m_Lock);
        m_strRemoteHost.clear();
        m_strRemoteAddress.clear();
        m_iRemotePort = 0;
        m_szLocalAddress[0] = 0;
        m_iLocalPort.store(0, std::memory_order_relaxed);
        m_iRole = CONNECTION_ROLE_NONE;
    }
    CloseSocket();
    {
        CMutualExclusionLock lock(m_Lock);
        m_pManager = nullptr;
        // A connect that still waited for its name is over as well.
        if (m_Socket.load(std::memory_order_relaxed) == INVALID_SOCKET)
            m_iStatus.store(CONNECTION_STATUS_CLOSED, std::memory_order_release);
    }
    StopResolver();
    if (EndLookup())
        Release(); // may be the last reference
}

void CReliableConnection::StopResolver()
{
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_Lock);
        pResolver = m_pResolver;
        if (pResolver)
            pResolver->AddRef();
    }
    // The resolver is told outside the connection's lock: its answer path
    // takes the resolver's lock first, then this one.
    if (pResolver)
    {
        pResolver->Disconnect();
        pResolver->Release();
    }
}

int CReliableConnection::GetCurrentWriteQueueLength()
{
    return m_iQueuedBytes.load(std::memory_order_acquire);
}

int CReliableConnection::Send(const void* pData, int iSize, IDataTransportHandler* pCompletion)
{
    TRACE_FRAME("RC::Send");
    TRACE_WATCH(iSize);
    const SSendPiece piece{pData, pData ? iSize : 0};
    CMutualExclusionLock lock(m_Lock);
    return SendPieces(lock, &piece, 1, pData, pCompletion);
}

int CReliableConnection::SendGathered(const SSendPiece* pPieces, int iCount, const void* pCompletionData,
                                      IDataTransportHandler* pCompletion)
{
    TRACE_FRAME("RC::SG");
    TRACE_WATCH(iCount);
    if (!pPieces || iCount < 1 || iCount > SOCKET_MAX_SEND_BUFFERS)
        return 0;
    CMutualExclusionLock lock(m_Lock);
    return SendPieces(lock, pPieces, iCount, pCompletionData, pCompletion);
}

int CReliableConnection::SendGatheredKept(const SSendPiece* pPieces, int iCount, const void* pCompletionData,
                                          IDataTransportHandler* pCompletion)
{
    TRACE_FRAME("RC::SGK");
    TRACE_WATCH(iCount);
    if (!pPieces || iCount < 1 || iCount > SOCKET_MAX_SEND_BUFFERS)
        return 0;
    CMutualExclusionLock lock(m_Lock);
    return SendPieces(lock, pPieces, iCount, pCompletionData, pCompletion, true);
}

bool CReliableConnection::Gather(const SSendPiece* pPieces, int iCount, int iTotal, const void* pCompletionData,
                                 IDataTransportHandler* pCompletion, bool bKept)
{
    TRACE_FRAME("RC::Gather");
    SGatherScope& scope = t_Gather;
    if (scope.m_iDepth == 0 || scope.m_bEnding)
        return false;
    // Listed by another thread's scope (threads relaying different devices'
    // messages to the same viewers): the block joins the link's gathered
    // ones with a copy of its own, and goes out when that scope ends.
    bool bForeign = m_pGatherOwner && m_pGatherOwner != &scope;
    // A scope that gathers a long batch on purpose is not joined: this
    // thread's scope takes the link over, with the blocks before it, and
    // sends them with its own at its end. Sending them at once instead
    // made a status relayed to every viewer during a batch one system call
    // per viewer.
    const bool bTakeOver = bForeign && !m_bGatherJoinable;
    // Only what would have gone to the system at once; the dispatched link's
    // own answers are seen by its dispatch as they are now.
    const SOCKET socket = m_Socket.load(std::memory_order_relaxed);
    if (!m_Queue.empty() || m_bFlushing || !m_bWritable.load(std::memory_order_acquire) ||
        socket == INVALID_SOCKET || IsSocketDispatchedHere(socket))
        return false;
    if ((!bKept && iTotal > GATHER_MAX_COPIED_BLOCK) ||
        static_cast<int>(m_GatheredPieces.size()) + iCount > GATHER_MAX_PIECES ||
        m_iGatheredBytes.load(std::memory_order_relaxed) + iTotal > GATHER_MAX_LINK_BYTES)
        return false;
    if (bTakeOver)
    {
        if (!TakeOverGathered())
            return false;
        bForeign = false;
    }
    // Copies first: when the thread has no room left nothing is changed.
    SSendPiece aPieces[SOCKET_MAX_SEND_BUFFERS];
    int iPieces = 0;
    std::unique_ptr<uint8_t[]> pOwnCopy;
    if (bForeign)
    {
        int iCopied = 0;
        for (int i = 0; i < iCount; ++i)
            if (!bKept || i == 0)
                iCopied += pPieces[i].m_iLength;
        pOwnCopy.reset(new (std::nothrow) uint8_t[static_cast<size_t>(std::max(iCopied, 1))]);
        if (!pOwnCopy)
            return false;
    }
    uint8_t* pOwnAt = pOwnCopy.get();
    for (int i = 0; i < iCount; ++i)
    {
        if (pPieces[i].m_iLength == 0)
            continue;
        const void* pData = pPieces[i].m_pData;
        if (!bKept || i == 0)
        {
            if (pOwnAt)
            {
                memcpy(pOwnAt, pPieces[i].m_pData, static_cast<size_t>(pPieces[i].m_iLength));
                pData = pOwnAt;
                pOwnAt += pPieces[i].m_iLength;
            }
            else
            {
                pData = scope.Copy(pPieces[i].m_pData, pPieces[i].m_iLength);
                if (!pData)
                    return false;
            }
        }
        aPieces[iPieces++] = {pData, pPieces[i].m_iLength};
    }
    m_GatheredBlocks.push_back(SGatheredBlock{static_cast<int>(m_GatheredPieces.size()), iPieces, iTotal,
                                              pCompletionData, pCompletion, bKept, std::move(pOwnCopy)});
    m_GatheredPieces.insert(m_GatheredPieces.end(), aPieces, aPieces + iPieces);
    m_iGatheredBytes.fetch_add(iTotal, std::memory_order_release);
    ++scope.m_ullGathered;
    if (!m_pGatherOwner)
    {
        m_pGatherOwner = &scope;
        m_bGatherJoinable = scope.m_bJoinable;
        AddRef();
        scope.m_Links.push_back(this);
    }
    return true;
}

bool CReliableConnection::TakeOverGathered()
{
    TRACE_FRAME("RC::TOG");
    // The owner's copies live in its own room, which it reuses once its
    // scope ends or renews: each block gets a copy of its own first.
    for (SGatheredBlock& block : m_GatheredBlocks)
    {
        if (block.m_pOwnCopy)
            continue;
        const size_t uiFirst = static_cast<size_t>(block.m_iFirstPiece);
        const size_t uiEnd = uiFirst + static_cast<size_t>(block.m_iPieces);
        // A kept block's pieces after the first stay the sender's until told.
        const size_t uiCopiedEnd = block.m_bKept ? std::min(uiEnd, uiFirst + 1) : uiEnd;
        size_t uiCopied = 0;
        for (size_t i = uiFirst; i < uiCopiedEnd; ++i)
            uiCopied += static_cast<size_t>(m_GatheredPieces[i].m_iLength);
        if (uiCopied == 0)
            continue;
        std::unique_ptr<uint8_t[]> pCopy(new (std::nothrow) uint8_t[uiCopied]);
        if (!pCopy)
            return false;
        uint8_t* pAt = pCopy.get();
        for (size_t i = uiFirst; i < uiCopiedEnd; ++i)
        {
            SSendPiece& piece = m_GatheredPieces[i];
            memcpy(pAt, piece.m_pData, static_cast<size_t>(piece.m_iLength));
            piece.m_pData = pAt;
            pAt += piece.m_iLength;
        }
        block.m_pOwnCopy = std::move(pCopy);
    }
    // The former owner still lists the link; its end finds it no longer
    // its own and leaves it alone.
    SGatherScope& scope = t_Gather;
    m_pGatherOwner = &scope;
    m_bGatherJoinable = scope.m_bJoinable;
    AddRef();
    scope.m_Links.push_back(this);
    return true;
}

void CReliableConnection::FlushGathered(CMutualExclusionLock& lock)
{
    TRACE_FRAME("RC::FG");
    if (m_GatheredBlocks.empty())
        return;
    struct SDone
    {
        IDataTransportHandler* m_pCompletion;
        const void* m_pData;
        int m_iBytes;
        int m_iCode;
    };
    SDone aDone[GATHER_MAX_PIECES];
    int iDone = 0;
    const SOCKET socket = m_Socket.load(std::memory_order_relaxed);
    const bool bOpen =
        socket != INVALID_SOCKET && m_iStatus.load(std::memory_order_acquire) == CONNECTION_STATUS_CONNECTED;
    // The blocks leave the link's list: a close during the call below tells
    // only what is still listed, and this flush tells the rest.
    std::vector<SGatheredBlock> blocks;
    blocks.swap(m_GatheredBlocks);
    std::vector<SSendPiece> pieces;
    pieces.swap(m_GatheredPieces);
    const int iGatheredBytes = m_iGatheredBytes.exchange(0, std::memory_order_acq_rel);
    // Another thread is the link's sender: the blocks join the queue behind
    // what it sends, and it sends them.
    const bool bOtherSender = m_bFlushing;
    bool bSender = false;
    bool bClosed = false;
    int iSent = 0;
    int iError = bOpen ? 0 : SEND_COMPLETION_DROPPED_AT_CLOSE;
    if (bOpen && m_Queue.empty() && !bOtherSender && m_bWritable.load(std::memory_order_acquire))
    {
        m_iSendsStarted.fetch_add(1, std::memory_order_relaxed);
        const int iPieces = static_cast<int>(pieces.size());
        // This thread's own gathering goes out without the lock: its copies
        // live until its scope ends. Another scope's copies are that scope's
        // to reuse once it has passed the link, so its call keeps the lock.
        bSender = m_pGatherOwner == &t_Gather;
        if (bSender)
        {
            m_bFlushing = true;
            m_iInFlightBytes.store(iGatheredBytes, std::memory_order_relaxed);
            iSent = SendOutsideLock(lock, socket, pieces.data(), iPieces, &iError);
            m_iInFlightBytes.store(0, std::memory_order_relaxed);
            bClosed = m_Socket.load(std::memory_order_relaxed) != socket;
            // A close during the call fails it by itself: the blocks it did
            // not take are dropped below, with no socket error logged.
            if (bClosed && iSent < 0)
            {
                iSent = 0;
                iError = 0;
            }
        }
        else
        {
            iSent = iPieces == 1 ? SendOnSocket(socket, pieces[0].m_pData, pieces[0].m_iLength)
                                 : SendBuffersOnSocket(socket, pieces.data(), iPieces);
            iError = iSent < 0 ? ::GetLastSocketError() : 0;
        }
        if (iSent < 0)
        {
            iSent = 0;
            if (iError == SOCKET_ERROR_WOULD_BLOCK)
                iError = 0;
            else
                LogSendError(iError);
        }
    }
    bool bClose = false;
    std::vector<SQueuedBlock> rests; // the sender's, for the queue's front
    const int iHeader = static_cast<int>(sizeof(SSendBlockHeader));
    for (const SGatheredBlock& block : blocks)
    {
        if (iError != 0 || bClose)
        {
            // A broken or closed socket fails every block, as a direct send
            // would; one whose rest found no memory ends the link.
            aDone[iDone++] = {block.m_pCompletion, block.m_pCompletionData, 0,
                              bClose ? SEND_COMPLETION_DROPPED_AT_CLOSE : iError};
            continue;
        }
        if (iSent >= block.m_iSize)
        {
            iSent -= block.m_iSize;
            aDone[iDone++] = {block.m_pCompletion, block.m_pCompletionData, block.m_iSize, 0};
            continue;
        }
        if (bClosed)
        {
            // Closed during the call: what the system did not take is dropped.
            aDone[iDone++] = {block.m_pCompletion, block.m_pCompletionData, iSent, SEND_COMPLETION_DROPPED_AT_CLOSE};
            iSent = 0;
            continue;
        }
        // The system took part of this block or none of it: the rest, and
        // every block behind it, waits in the queue; the sender's ahead of
        // what others queued during its call.
        const SSendPiece* pFirst = &pieces[static_cast<size_t>(block.m_iFirstPiece)];
        IDataTransportHandler* pQueued = block.m_bKept ? nullptr : block.m_pCompletion;
        bool bKept = false;
        if (bSender)
        {
            SQueuedBlock rest;
            bKept = MakeRest(pFirst, block.m_iPieces, block.m_iSize, iSent, block.m_pCompletionData, pQueued, rest);
            if (bKept)
                rests.push_back(std::move(rest));
        }
        else
            bKept = QueueRest(pFirst, block.m_iPieces, block.m_iSize, iSent, block.m_pCompletionData, pQueued);
        if (bKept)
        {
            // A kept block is released once copied.
            if (block.m_bKept)
                aDone[iDone++] = {block.m_pCompletion, block.m_pCompletionData, block.m_iSize, 0};
        }
        else
        {
            LogText(g_pServiceTextLogger, LOG_LEVEL_ERROR, "TCP Send: no memory for the rest of a block");
            bClose = true;
            aDone[iDone++] = {block.m_pCompletion, block.m_pCompletionData, iSent, SEND_COMPLETION_DROPPED_AT_CLOSE};
        }
        iSent = 0;
    }
    const bool bQueued = !rests.empty() || (bOpen && !bSender && !m_Queue.empty());
    for (SQueuedBlock& rest : rests)
        m_iQueuedBytes.fetch_add(rest.m_iCopied + iHeader, std::memory_order_release);
    m_Queue.insert(m_Queue.begin(), std::make_move_iterator(rests.begin()), std::make_move_iterator(rests.end()));
    // The lists' storage is kept for the link's next gathering.
    blocks.clear();
    pieces.clear();
    if (m_GatheredBlocks.empty())
        m_GatheredBlocks.swap(blocks);
    if (m_GatheredPieces.empty())
        m_GatheredPieces.swap(pieces);
    // Left waiting where no sender goes on with them: the socket is watched
    // for room. The other sender sends what joined its queue.
    if (bQueued && bOpen && !bClosed && !bOtherSender)
    {
        m_bWritable.store(false, std::memory_order_release);
        NoteSocketOutputFull(socket);
    }
    bool bLeft = false;
    if (bSender)
    {
        // What others queued during the call goes out before the role is
        // given up, and before the handlers are told: it waited for this call
        // already. What the system does not take then waits for the loop.
        if (!bClose && !bQueued && iError == 0 && !m_Queue.empty() &&
            m_Socket.load(std::memory_order_relaxed) == socket)
            bLeft = !FlushQueue(lock) && !m_Queue.empty();
        m_bFlushing = false;
    }
    const bool bNotice = (bLeft || (bQueued && !bClose && !bClosed && !bOtherSender)) && m_pProvider &&
                         !IsSocketDispatchedHere(socket);
    if (iDone == 0 && !bNotice && !bClose)
        return;
    lock.Unlock();
    for (int i = 0; i < iDone; ++i)
        if (aDone[i].m_pCompletion)
            aDone[i].m_pCompletion->HandleData(aDone[i].m_pData, aDone[i].m_iBytes, aDone[i].m_iCode);
    if (bClose)
        CloseSocket();
    else if (bNotice)
        m_pProvider->NoticeWantedEvents(this);
    lock.TryAgain();
}

void CReliableConnection::LogSendError(int iError)
{
    TRACE_FRAME("RC::LSE");
    // A broken socket fails every send until its close is handled, which a
    // busy polling thread may take a while to reach: once per connection.
    if (m_bSendErrorLogged.exchange(true, std::memory_order_relaxed))
        return;
    if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "TCP send socket error %d: %S", iError,
                     GetSystemErrorText(iError).c_str());
}

int CReliableConnection::SendPieces(CMutualExclusionLock& lock, const SSendPiece* pPieces, int iCount,
                                    const void* pCompletionData, IDataTransportHandler* pCompletion, bool bKept)
{
    TRACE_FRAME("RC::SP");
    int64_t llTotal = 0;
    for (int i = 0; i < iCount; ++i)
    {
        if (pPieces[i].m_iLength < 0 || (pPieces[i].m_iLength > 0 && !pPieces[i].m_pData))
            return 0;
        llTotal += pPieces[i].m_iLength;
    }
    TRACE_WATCH(llTotal);
    if (m_iStatus.load(std::memory_order_acquire) != CONNECTION_STATUS_CONNECTED)
    {
        if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Sending %d bytes to a connection which is not open!",
                         static_cast<int>(std::min<int64_t>(llTotal, INT32_MAX)));
        return 0;
    }
    // An empty block would stop the queue; it is refused and queues nothing.
    if (llTotal <= 0)
        return 0;
    const int iHeader = static_cast<int>(sizeof(SSendBlockHeader));
    // A block goes whole or not at all: it is taken only when the queue has
    // room for all of it, should the system take none of it.
    if (llTotal > TCP_MAX_WRITE_LENGTH ||
        ((!m_Queue.empty() || m_bFlushing) && m_iQueuedBytes.load(std::memory_order_relaxed) +
                                                      m_iInFlightBytes.load(std::memory_order_relaxed) + llTotal +
                                                      iHeader >
                                                  TCP_SEND_QUEUE_SIZE))
    {
        // A reader that stays slow is refused block after block: the first
        // refusal after an accepted block is logged.
        if (!m_bNoPlaceLogged.exchange(true, std::memory_order_relaxed) &&
            IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "TCP Send: no place for block of size %d",
                         static_cast<int>(std::min<int64_t>(llTotal, INT32_MAX)));
        return 0;
    }
    const int iTotal = static_cast<int>(llTotal);
    if (Gather(pPieces, iCount, iTotal, pCompletionData, pCompletion, bKept))
    {
        m_bNoPlaceLogged.store(false, std::memory_order_relaxed);
        return iTotal;
    }
    // Gathered blocks go first. When they were what left no room, this
    // block starts the link's next gathered call.
    if (!m_GatheredBlocks.empty())
    {
        FlushGathered(lock);
        if (m_iStatus.load(std::memory_order_acquire) != CONNECTION_STATUS_CONNECTED)
            return 0;
        if ((!m_Queue.empty() || m_bFlushing) && m_iQueuedBytes.load(std::memory_order_relaxed) +
                                                         m_iInFlightBytes.load(std::memory_order_relaxed) + llTotal +
                                                         iHeader >
                                                     TCP_SEND_QUEUE_SIZE)
            return 0;
        if (Gather(pPieces, iCount, iTotal, pCompletionData, pCompletion, bKept))
        {
            m_bNoPlaceLogged.store(false, std::memory_order_relaxed);
            return iTotal;
        }
    }
    m_bNoPlaceLogged.store(false, std::memory_order_relaxed);
    // A kept block's handler is told as soon as its bytes are copied: the
    // caller's memory is not held while the block waits in the queue.
    IDataTransportHandler* pQueued = bKept ? nullptr : pCompletion;
    auto TellCopied = [&] {
        if (bKept && pCompletion)
            pCompletion->HandleData(pCompletionData, iTotal, 0);
    };
    if (!m_Queue.empty() || m_bFlushing)
    {
        // Behind what waits or is being sent: copied, and sent now only when
        // the socket has room and no other thread is the link's sender (which
        // sends it before it gives the role up).
        if (!QueueRest(pPieces, iCount, iTotal, 0, pCompletionData, pQueued))
            return 0;
        if (m_bFlushing)
            lock.Unlock();
        else if (m_bWritable.load(std::memory_order_acquire))
            FlushQueue(lock);
        NoticeQueuedOutput(lock);
        TellCopied();
        return iTotal;
    }
    if (!m_bWritable.load(std::memory_order_acquire))
    {
        // Not known writable (just connected, or full a moment ago): the
        // block waits for the readiness loop.
        if (!QueueRest(pPieces, iCount, iTotal, 0, pCompletionData, pQueued))
            return 0;
        NoticeQueuedOutput(lock);
        TellCopied();
        return iTotal;
    }
    // Nothing queued on a writable socket and nobody sending: this thread is
    // the sender, the block goes to the system straight from the caller's
    // memory, and only what it does not take is copied into the queue. While
    // in the call it counts against the queue's room: what is not taken
    // comes back to the queue's front.
    m_iSendsStarted.fetch_add(1, std::memory_order_relaxed);
    const SOCKET socket = m_Socket.load(std::memory_order_relaxed);
    m_bFlushing = true;
    m_iInFlightBytes.store(iTotal + iHeader, std::memory_order_relaxed);
    int iError = 0;
    int iSent = SendOutsideLock(lock, socket, pPieces, iCount, &iError);
    m_iInFlightBytes.store(0, std::memory_order_relaxed);
    const bool bClosed = m_Socket.load(std::memory_order_relaxed) != socket;
    int iTold = iSent == iTotal ? iTotal : 0;
    int iCode = iSent < 0 ? iError : 0;
    bool bTell = true;
    bool bCloseLink = false;
    if (iSent != iTotal && bClosed)
    {
        // Closed during the call: what the system did not take is dropped.
        iTold = std::max(iSent, 0);
        iCode = SEND_COMPLETION_DROPPED_AT_CLOSE;
    }
    else if (iSent == iTotal || (iSent < 0 && iError != SOCKET_ERROR_WOULD_BLOCK))
    {
        // Taken whole, the socket stays writable: the next block goes
        // straight out too, with no wake-up of the readiness loop between.
        if (iSent < 0)
            LogSendError(iError);
        // Only an answer from this link's own input handling counts: a send
        // from another thread meanwhile would make that handling tell a
        // writable event nobody is owed.
        if (iSent == iTotal && IsSocketDispatchedHere(socket))
            m_bSentAtOnce.store(true, std::memory_order_relaxed);
    }
    else
    {
        // The system's buffer is full: the rest waits at the queue's front,
        // ahead of what others queued during the call, for room.
        if (iSent < 0)
            iSent = 0;
        m_bWritable.store(false, std::memory_order_release);
        NoteSocketOutputFull(socket);
        SQueuedBlock rest;
        if (MakeRest(pPieces, iCount, iTotal, iSent, pCompletionData, pQueued, rest))
        {
            m_iQueuedBytes.fetch_add(rest.m_iCopied + iHeader, std::memory_order_release);
            m_Queue.push_front(std::move(rest));
            // A kept block's handler is told now that it is copied; any
            // other's when the rest is sent.
            bTell = bKept;
            iTold = iTotal;
            iCode = 0;
        }
        else
        {
            // Part of the block is on the wire and the rest cannot be kept:
            // the peer would read the next block as the rest of this one. The
            // link ends instead, and the block is reported as dropped.
            LogText(g_pServiceTextLogger, LOG_LEVEL_ERROR, "TCP Send: no memory for the rest of a block");
            bCloseLink = true;
            iTold = iSent;
            iCode = SEND_COMPLETION_DROPPED_AT_CLOSE;
        }
    }
    // What others queued during the call goes out before the role is given
    // up, and the handler is told after: the queued blocks waited for this
    // call already.
    if (!bCloseLink && iCode == 0 && !m_Queue.empty() && m_bWritable.load(std::memory_order_acquire) &&
        m_Socket.load(std::memory_order_relaxed) != INVALID_SOCKET)
        FlushQueue(lock);
    m_bFlushing = false;
    if (bCloseLink)
    {
        lock.Unlock();
        CloseSocket();
    }
    else
        NoticeQueuedOutput(lock);
    if (bTell && pCompletion)
        pCompletion->HandleData(pCompletionData, iTold, iCode);
    return iTotal;
}

int CReliableConnection::SendOutsideLock(CMutualExclusionLock& lock, SOCKET socket, const SSendPiece* pPieces,
                                         int iCount, int* piError)
{
    // A reader the send wakes on loopback often takes this thread's CPU:
    // other threads' sends to the link meanwhile join the queue instead of
    // waiting for the lock.
    m_SendingSocket = socket;
    lock.Unlock();
    const int iSent = iCount == 1 ? SendOnSocket(socket, pPieces[0].m_pData, pPieces[0].m_iLength)
                                  : SendBuffersOnSocket(socket, pPieces, iCount);
    *piError = iSent < 0 ? ::GetLastSocketError() : 0;
    lock.TryAgain();
    m_SendingSocket = INVALID_SOCKET;
    if (m_bCloseDeferred)
    {
        m_bCloseDeferred = false;
        CloseSocketHandle(socket);
    }
    return iSent;
}

bool CReliableConnection::QueueRest(const SSendPiece* pPieces, int iCount, int iTotal, int iSkip,
                                    const void* pCompletionData, IDataTransportHandler* pCompletion)
{
    SQueuedBlock block;
    if (!MakeRest(pPieces, iCount, iTotal, iSkip, pCompletionData, pCompletion, block))
        return false;
    const int iRest = block.m_iCopied;
    m_Queue.push_back(std::move(block));
    m_iQueuedBytes.fetch_add(iRest + static_cast<int>(sizeof(SSendBlockHeader)), std::memory_order_release);
    return true;
}

bool CReliableConnection::MakeRest(const SSendPiece* pPieces, int iCount, int iTotal, int iSkip,
                                   const void* pCompletionData, IDataTransportHandler* pCompletion,
                                   SQueuedBlock& block)
{
    const int iRest = iTotal - iSkip;
    block.m_pStorage.reset(new (std::nothrow) uint8_t[static_cast<size_t>(iRest)]);
    if (!block.m_pStorage)
        return false;
    uint8_t* pOut = block.m_pStorage.get();
    int iPosition = 0;
    for (int i = 0; i < iCount; ++i)
    {
        const int iLength = pPieces[i].m_iLength;
        const int iFrom = std::max(iSkip - iPosition, 0);
        if (iFrom < iLength)
        {
            memcpy(pOut, static_cast<const uint8_t*>(pPieces[i].m_pData) + iFrom, static_cast<size_t>(iLength - iFrom));
            pOut += iLength - iFrom;
        }
        iPosition += iLength;
    }
    block.m_iCopied = iRest;
    block.m_Header.m_pData = pCompletionData;
    block.m_Header.m_pCopy = block.m_pStorage.get();
    block.m_Header.m_iSize = iTotal;
    block.m_Header.m_iBytesSent = iSkip;
    block.m_Header.m_iCompletionCode = 0;
    block.m_Header.m_llQueuedTime = GetRawTicks();
    block.m_Header.m_pCompletion = pCompletion;
    return true;
}

void CReliableConnection::NoticeQueuedOutput(CMutualExclusionLock& lock)
{
    // Released already: nothing was left queued.
    if (!lock.IsLocked())
        return;
    // Left queued by a thread that does not run this socket's handlers: the
    // loop watches the socket for room now instead of at its next sweep. A
    // handler's own sends are seen when its dispatch gives the socket back.
    const bool bNotice = m_pProvider && !m_Queue.empty() &&
                         !IsSocketDispatchedHere(m_Socket.load(std::memory_order_relaxed));
    lock.Unlock();
    if (bNotice)
        m_pProvider->NoticeWantedEvents(this);
}

bool CReliableConnection::FlushQueue(CMutualExclusionLock& lock)
{
    TRACE_FRAME("RC::FQ");
    const char* szStage = "initial";
    TRACE_WATCH(szStage);
    m_bFlushing = true;
    bool bRoomLeft = true;
    while (!m_Queue.empty() && m_bWritable.load(std::memory_order_acquire))
    {
        const SOCKET socket = m_Socket.load(std::memory_order_relaxed);
        if (socket == INVALID_SOCKET)
        {
            bRoomLeft = false;
            break;
        }
        szStage = "send";
        // The waiting blocks' rests, oldest first, in one call. Other threads
        // only add behind them meanwhile, which moves none of them.
        SSocketBuffer aBuffers[SOCKET_MAX_SEND_BUFFERS];
        int iBuffers = 0;
        int64_t llAsked = 0;
        for (auto it = m_Queue.begin(); it != m_Queue.end() && iBuffers < SOCKET_MAX_SEND_BUFFERS; ++it)
        {
            const int iRemaining = it->m_Header.m_iSize - it->m_Header.m_iBytesSent;
            aBuffers[iBuffers].m_pData = it->m_pStorage.get() + (it->m_iCopied - iRemaining);
            aBuffers[iBuffers].m_iLength = iRemaining;
            llAsked += iRemaining;
            ++iBuffers;
        }
        m_iSendsStarted.fetch_add(1, std::memory_order_relaxed);
        m_iInFlight = iBuffers;
        int iError = 0;
        int iSent = SendOutsideLock(lock, socket, aBuffers, iBuffers, &iError);
        m_iInFlight = 0;
        SFinished finished;
        // Closed during the call: the close left the blocks of the call here.
        // What the system took of them is done; the rest is dropped.
        const bool bClosed = m_Socket.load(std::memory_order_relaxed) != socket;
        if (bClosed)
        {
            if (iSent < 0)
                iSent = 0;
            for (int i = 0; i < iBuffers; ++i)
            {
                SQueuedBlock& front = m_Queue.front();
                const int iRemaining = front.m_Header.m_iSize - front.m_Header.m_iBytesSent;
                const int iTaken = std::min(iSent, iRemaining);
                iSent -= iTaken;
                front.m_Header.m_iBytesSent += iTaken;
                finished.m_aHeaders[finished.m_iCount] = front.m_Header;
                if (iTaken < iRemaining)
                    finished.m_aHeaders[finished.m_iCount].m_iCompletionCode = SEND_COMPLETION_DROPPED_AT_CLOSE;
                ++finished.m_iCount;
                m_iQueuedBytes.fetch_sub(front.m_iCopied + static_cast<int>(sizeof(SSendBlockHeader)),
                                         std::memory_order_release);
                m_Queue.pop_front();
            }
            bRoomLeft = false;
        }
        else if (iSent < 0)
        {
            m_bWritable.store(false, std::memory_order_release);
            bRoomLeft = false;
            if (iError == SOCKET_ERROR_WOULD_BLOCK)
            {
                NoteSocketOutputFull(socket);
                break;
            }
            // The block being sent fails; the rest wait for the close that
            // follows a broken socket.
            LogSendError(iError);
            SQueuedBlock& front = m_Queue.front();
            finished.m_aHeaders[finished.m_iCount] = front.m_Header;
            finished.m_aHeaders[finished.m_iCount].m_iBytesSent = 0;
            finished.m_aHeaders[finished.m_iCount++].m_iCompletionCode = iError;
            m_iQueuedBytes.fetch_sub(front.m_iCopied + static_cast<int>(sizeof(SSendBlockHeader)),
                                     std::memory_order_release);
            m_Queue.pop_front();
        }
        else
        {
            szStage = "release";
            if (iSent < llAsked)
            {
                // A short send filled the system's buffer: its room is reported.
                m_bWritable.store(false, std::memory_order_release);
                NoteSocketOutputFull(socket);
                bRoomLeft = false;
            }
            while (!m_Queue.empty())
            {
                SQueuedBlock& front = m_Queue.front();
                const int iRemaining = front.m_Header.m_iSize - front.m_Header.m_iBytesSent;
                if (iSent < iRemaining)
                {
                    front.m_Header.m_iBytesSent += iSent;
                    break;
                }
                iSent -= iRemaining;
                front.m_Header.m_iBytesSent = front.m_Header.m_iSize;
                finished.m_aHeaders[finished.m_iCount++] = front.m_Header;
                m_iQueuedBytes.fetch_sub(front.m_iCopied + static_cast<int>(sizeof(SSendBlockHeader)),
                                         std::memory_order_release);
                m_Queue.pop_front();
            }
        }
        if (finished.m_iCount > 0)
        {
            // Handlers run outside the lock; blocks queued meanwhile are
            // sent by this loop, behind the ones still waiting.
            szStage = "handlers";
            lock.Unlock();
            TellFinished(finished);
            lock.TryAgain();
        }
        if (!bRoomLeft && !m_bWritable.load(std::memory_order_acquire))
            break;
        bRoomLeft = true; // room came back while the handlers ran
    }
    m_bFlushing = false;
    return bRoomLeft && m_Queue.empty();
}

void CReliableConnection::TellFinished(const SFinished& finished)
{
    for (int i = 0; i < finished.m_iCount; ++i)
    {
        const SSendBlockHeader& header = finished.m_aHeaders[i];
        if (header.m_pCompletion)
            header.m_pCompletion->HandleData(header.m_pData, header.m_iBytesSent, header.m_iCompletionCode);
    }
}

bool CReliableConnection::RequestWritableEvent()
{
    TRACE_FRAME("RC::RWE");
    if (m_iStatus.load(std::memory_order_acquire) != CONNECTION_STATUS_CONNECTED)
        return false;
    {
        CMutualExclusionLock lock(m_Lock);
        if (m_Socket.load(std::memory_order_relaxed) == INVALID_SOCKET || !m_pProvider)
            return false;
        // Not known writable, the socket is watched for room again: the
        // readiness loop finds it writable and HandleOutput tells ceWritable.
        m_bWritable.store(false, std::memory_order_release);
    }
    // The socket is most likely writable already and stays so, which the
    // readiness set does not report by itself: it is asked for the present
    // state (by a handler of the socket, when its dispatch gives it back).
    m_pProvider->NoticeWantedEvents(this, true);
    return true;
}

int CReliableConnection::Receive(void* pBuffer, int iSize)
{
    TRACE_FRAME("RC::Recv");
    TRACE_WATCH(iSize);
    if (iSize <= 0 || !pBuffer)
        return 0;
    int iResult = 0;
    int iError = 0;
    {
        // The socket is used under the lock so that a close on another
        // thread cannot hand its number to a new socket meanwhile. The
        // signal is cleared and the receive counted under it too, so that a
        // readable event sees a receive either whole or not at all.
        CMutualExclusionLock lock(m_Lock);
        m_bInputSignalled.store(false, std::memory_order_release);
        m_iReceives.fetch_add(1, std::memory_order_relaxed);
        SOCKET socket = m_Socket.load(std::memory_order_relaxed);
        if (socket == INVALID_SOCKET)
            return 0;
        iResult = ReceiveOnSocket(socket, pBuffer, iSize);
        iError = ::GetLastSocketError();
        // A stream read shorter than asked, or nothing at all, took all
        // there was: new bytes are reported by themselves.
        if ((iResult > 0 && iResult < iSize) || (iResult < 0 && iError == SOCKET_ERROR_WOULD_BLOCK))
            NoteSocketInputExhausted(socket);
    }
    if (iResult > 0)
    {
        m_iReadEventsWithoutReceive.store(0, std::memory_order_relaxed);
        return iResult;
    }
    if (iResult == 0)
    {
        LogText(g_pServiceTextLogger, LOG_LEVEL_WARNING, "TCP socket receives 0 bytes.");
        CloseSocket();
        return 0;
    }
    // Nothing waiting is not an error of a non-blocking socket.
    if (iError != SOCKET_ERROR_WOULD_BLOCK && IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "TCP receive socket error %d: %ls", iError,
                     GetSystemErrorText(iError).c_str());
    return 0;
}

int CReliableConnection::GetConnectionStatus()
{
    TRACE_FRAME("RC::GCS");
    // Only a connect waiting for its name may change here; every send asks.
    const int iStatus = m_iStatus.load(std::memory_order_acquire);
    if (iStatus != CONNECTION_STATUS_CONNECTING)
        return iStatus;
    bool bGiveUp = false;
    {
        CMutualExclusionLock lock(m_Lock);
        if (m_iStatus.load(std::memory_order_relaxed) == CONNECTION_STATUS_CONNECTING &&
            m_Socket.load(std::memory_order_relaxed) == INVALID_SOCKET && m_bLookupPending &&
            m_LookupStopwatch.IsShorterThan(TCP_NAME_RESOLUTION_MICROSECONDS))
        {
            bGiveUp = true;
            m_iStatus.store(CONNECTION_STATUS_CLOSED, std::memory_order_release);
        }
    }
    if (bGiveUp)
    {
        StopResolver();
        // The caller holds a reference, so this is never the last one.
        if (EndLookup())
            Release();
    }
    return m_iStatus.load(std::memory_order_acquire);
}

int CReliableConnection::Reconnect()
{
    TRACE_FRAME("RC::Recon");
    CloseSocket();
    std::string strHost;
    int iPort = 0;
    bool bAllow = false;
    IConnectionProtocolManagement* pManager = nullptr;
    {
        CMutualExclusionLock lock(m_Lock);
        if (m_strRemoteHost.empty() || m_iRemotePort == 0 || m_iRole != CONNECTION_ROLE_OUTGOING)
            return RECONNECT_NOT_POSSIBLE;
        strHost = m_strRemoteHost;
        iPort = m_iRemotePort;
        bAllow = m_bAllowNameResolution;
        pManager = m_pManager;
    }
    return Connect(strHost.c_str(), bAllow, iPort, pManager) ? RECONNECT_STARTED : RECONNECT_FAILED;
}

int CReliableConnection::GetReadQueueState()
{
    switch (m_iStatus.load(std::memory_order_acquire))
    {
    case CONNECTION_STATUS_CONNECTED:
        return m_bInputSignalled.load(std::memory_order_acquire) ? READ_QUEUE_INPUT_SIGNALLED : READ_QUEUE_OPEN;
    case CONNECTION_STATUS_CONNECTING:
        return READ_QUEUE_NOT_READY;
    default:
        return READ_QUEUE_CLOSED;
    }
}

int CReliableConnection::GetAvailableReadQueueLength()
{
    TRACE_FRAME("RC::GARQL");
    if (m_iStatus.load(std::memory_order_acquire) != CONNECTION_STATUS_CONNECTED)
        return 0;
    int iCount = 0;
    int iError = 0;
    std::string strHost;
    int iPort = 0;
    {
        CMutualExclusionLock lock(m_Lock);
        SOCKET socket = m_Socket.load(std::memory_order_relaxed);
        if (socket == INVALID_SOCKET)
            return 0;
        iCount = GetReadableByteCount(socket);
        iError = ::GetLastSocketError();
        // Nothing waiting is as good as a short read: new bytes are reported
        // by themselves, and the loop need not ask the system again.
        if (iCount == 0)
            NoteSocketInputExhausted(socket);
        strHost = m_strRemoteHost;
        iPort = m_iRemotePort;
    }
    if (iCount >= 0)
    {
        if (iCount == 0 && m_bInputSignalled.load(std::memory_order_acquire) &&
            m_iReadEventsWithoutReceive.load(std::memory_order_relaxed) > 1 &&
            IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING,
                         "Empty read queue length after data can be read at %s:%d - connection will be closed",
                         strHost.c_str(), iPort);
        return iCount;
    }
    if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Error in IOCTL FIONREAD of %s:%d - %d %ls",
                     strHost.c_str(), iPort, iError, GetSystemErrorText(iError).c_str());
    return 0;
}

int CReliableConnection::GetAvailableWriteQueueLength()
{
    if (m_iStatus.load(std::memory_order_acquire) != CONNECTION_STATUS_CONNECTED)
        return 0;
    const int iHeader = static_cast<int>(sizeof(SSendBlockHeader));
    const int iFree = TCP_SEND_QUEUE_SIZE - m_iQueuedBytes.load(std::memory_order_acquire) -
                      m_iGatheredBytes.load(std::memory_order_acquire) -
                      m_iInFlightBytes.load(std::memory_order_relaxed);
    return iFree > iHeader ? iFree - iHeader : 0;
}

int64_t CReliableConnection::GetOutputQueueDelayTime()
{
    CMutualExclusionLock lock(m_Lock);
    if (m_Queue.empty())
        return 0;
    const int64_t llDelay = GetRawTicks() - m_Queue.front().m_Header.m_llQueuedTime;
    return llDelay > 0 ? llDelay : 0;
}

bool CReliableConnection::IsInactiveLongerThan(int64_t llMicroseconds)
{
    if (llMicroseconds < 1)
        return true;
    CMutualExclusionLock lock(m_Lock);
    return m_InactivityStopwatch.IsShorterThan(llMicroseconds);
}

bool CReliableConnection::Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                                  IConnectionProtocolManagement* pManager)
{
    TRACE_FRAME("RC::Connect");
    TRACE_WATCH(szHost);
    TRACE_WATCH(iPort);
    CloseSocket();
    if (EndLookup())
        Release(); // the caller holds a reference of its own
    CMutualExclusionLock lock(m_Lock);
    m_pManager = pManager;
    m_strRemoteHost = szHost ? szHost : "";
    m_bAllowNameResolution = bAllowNameResolution;
    m_iRemotePort = iPort;
    m_iRole = CONNECTION_ROLE_OUTGOING;
    m_iStatus.store(CONNECTION_STATUS_CONNECTING, std::memory_order_release);
    m_iDestinationPort = iPort;

    uint32_t uiAddress = 0;
    if (ParseDottedIPv4(m_strRemoteHost.c_str(), &uiAddress))
    {
        m_uiDestinationAddress = uiAddress;
        m_strRemoteAddress = m_strRemoteHost;
    }
    else if (!bAllowNameResolution)
    {
        m_iStatus.store(CONNECTION_STATUS_CLOSED, std::memory_order_release);
        return false;
    }
    else
    {
        if (!m_pResolver)
        {
            m_pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
            m_pResolver->AddRef();
            m_pResolver->SetRequestKind(1);
            m_pResolver->SetProvider(m_pProvider);
            m_pResolver->SetLocalAddress(m_szLocalAddress);
            m_pResolver->SetLocalInterfaceName(m_wstrLocalInterfaceName.c_str());
        }
        CHostAddressResolution* pResolver = m_pResolver;
        pResolver->AddRef();
        // The lookup's self-reference is taken before the question goes out:
        // the answer may arrive on another thread at once.
        m_bLookupPending = true;
        AddRef();
        m_LookupStopwatch.Start();
        const std::string strHost = m_strRemoteHost;
        lock.Unlock();
        const bool bKnown = pResolver->Resolve(strHost.c_str(), iPort, &uiAddress, this);
        const std::string strResolved = pResolver->GetResultAddressText();
        pResolver->Release();
        if (!bKnown)
            return true; // HandleAddressResolution goes on, or GetConnectionStatus gives up
        if (EndLookup())
            Release();
        lock.TryAgain();
        if (m_iStatus.load(std::memory_order_relaxed) != CONNECTION_STATUS_CONNECTING ||
            m_Socket.load(std::memory_order_relaxed) != INVALID_SOCKET)
            return m_iStatus.load(std::memory_order_relaxed) != CONNECTION_STATUS_CLOSED;
        m_uiDestinationAddress = uiAddress;
        m_strRemoteAddress = strResolved;
    }
    EConnectResult result = ConnectToResolvedAddress();
    lock.Unlock();
    if (result == crConnected)
        HandleConnectionOpened();
    return result != crFailed;
}

CReliableConnection::EConnectResult CReliableConnection::ConnectToResolvedAddress()
{
    TRACE_FRAME("RC::CTRA");
    SOCKET socket = CreateTcpSocket();
    if (socket == INVALID_SOCKET)
    {
        FailSocketStep("create a TCP client socket", ::GetLastSocketError());
        return crFailed;
    }
    SetTcpConnectionOptions(socket, TCP_SOCKET_BUFFER_SIZE);
    // Kept until the next CloseSocket, also when a step below fails.
    m_Socket.store(socket, std::memory_order_release);
    if (m_szLocalAddress[0])
    {
        uint32_t uiLocal = 0;
        if (!ParseDottedIPv4(m_szLocalAddress, &uiLocal) || !BindSocket(socket, uiLocal, 0))
        {
            FailSocketStep("bind a TCP client socket", ::GetLastSocketError());
            return crFailed;
        }
    }
    SetNonBlocking(socket);
    const int iResult = ConnectSocket(socket, m_uiDestinationAddress, m_iDestinationPort);
    const int iError = ::GetLastSocketError();
    m_bWritable.store(false, std::memory_order_release);
    if (m_pProvider)
        m_pProvider->AddHandler(this);
    if (iResult == 0)
        return crConnected;
    if (iError == SOCKET_ERROR_IN_PROGRESS || iError == SOCKET_ERROR_WOULD_BLOCK)
        return crPending;
    FailSocketStep("connect a TCP client socket", iError);
    return crFailed;
}

void CReliableConnection::HandleAddressResolution(const char* szAddress, const uint32_t* puiAddress)
{
    TRACE_FRAME("RC::HAR");
    TRACE_WATCH(szAddress);
    EConnectResult result = crFailed;
    {
        CMutualExclusionLock lock(m_Lock);
        if (!m_bLookupPending)
            return;
        m_bLookupPending = false;
        if (puiAddress && m_iStatus.load(std::memory_order_relaxed) == CONNECTION_STATUS_CONNECTING &&
            m_Socket.load(std::memory_order_relaxed) == INVALID_SOCKET)
        {
            m_uiDestinationAddress = *puiAddress;
            m_strRemoteAddress = szAddress ? szAddress : "";
            result = ConnectToResolvedAddress();
        }
    }
    if (result == crConnected)
        HandleConnectionOpened();
    Release(); // the lookup's self-reference, last of all
}

void CReliableConnection::Attach(SOCKET socket, const char* szPeerAddress, int iPeerPort, bool bAccepted,
                                 IConnectionProtocolManagement* pManager)
{
    TRACE_FRAME("RC::Attach");
    TRACE_WATCH(iPeerPort);
    {
        CMutualExclusionLock lock(m_Lock);
        m_Socket.store(socket, std::memory_order_release);
        m_strRemoteHost = szPeerAddress ? szPeerAddress : "";
        m_strRemoteAddress = m_strRemoteHost;
        m_iRemotePort = iPeerPort;
        m_iRole = bAccepted ? CONNECTION_ROLE_ACCEPTED : CONNECTION_ROLE_OUTGOING;
        m_pManager = pManager;
        SetTcpConnectionOptions(socket, TCP_SOCKET_BUFFER_SIZE);
        SetNonBlocking(socket);
        m_bWritable.store(false, std::memory_order_release);
        m_bSendErrorLogged.store(false, std::memory_order_relaxed);
        m_iStatus.store(CONNECTION_STATUS_CONNECTED, std::memory_order_release);
        FindLocalConnectionPoint();
        if (m_pProvider)
            m_pProvider->AddHandler(this);
    }
    NotifyManager(ceConnected);
}

void CReliableConnection::HandleConnectionOpened()
{
    TRACE_FRAME("RC::HCO");
    {
        CMutualExclusionLock lock(m_Lock);
        if (m_Socket.load(std::memory_order_relaxed) == INVALID_SOCKET)
            return;
        m_iStatus.store(CONNECTION_STATUS_CONNECTED, std::memory_order_release);
        FindLocalConnectionPoint();
    }
    NotifyManager(ceConnected);
}

void CReliableConnection::FindLocalConnectionPoint()
{
    uint32_t uiAddress = 0;
    int iPort = 0;
    if (!GetSocketLocalAddress(m_Socket.load(std::memory_order_relaxed), &uiAddress, &iPort))
        return;
    if (!m_szLocalAddress[0])
    {
        std::string strAddress = DottedIPv4(uiAddress);
        CopyAddressText(m_szLocalAddress, strAddress.empty() ? "unknown" : strAddress.c_str());
    }
    m_iLocalPort.store(iPort, std::memory_order_relaxed);
}

void CReliableConnection::NotifyManager(EConnectionEvent ceExtent)
{
    SEventArguments arguments;
    {
        CMutualExclusionLock lock(m_Lock);
        if (!m_pManager)
            return;
        arguments.m_bServerSide = m_iRole == CONNECTION_ROLE_ACCEPTED;
        arguments.m_strRemoteHost = m_strRemoteHost;
        arguments.m_strRemoteAddress = m_strRemoteAddress;
        arguments.m_iRemotePort = m_iRemotePort;
        arguments.m_strLocalAddress = m_szLocalAddress;
        arguments.m_iLocalPort = m_iLocalPort.load(std::memory_order_relaxed);
        arguments.m_pManager = m_pManager;
    }
    arguments.m_pManager->ManageConnectionProtocol(
        arguments.m_bServerSide, arguments.m_strRemoteHost.c_str(), arguments.m_strRemoteAddress.c_str(),
        arguments.m_iRemotePort, arguments.m_strLocalAddress.c_str(), arguments.m_iLocalPort, this, ceExtent,
        m_pProvider);
}

int CReliableConnection::GetWantedEvents()
{
    switch (m_iStatus.load(std::memory_order_acquire))
    {
    case CONNECTION_STATUS_CONNECTING:
        return m_Socket.load(std::memory_order_acquire) != INVALID_SOCKET ? SOCKET_WANTS_WRITE : 0;
    case CONNECTION_STATUS_CONNECTED:
        return !m_bWritable.load(std::memory_order_acquire) || m_iQueuedBytes.load(std::memory_order_acquire) > 0
                   ? SOCKET_WANTS_READ | SOCKET_WANTS_WRITE
                   : SOCKET_WANTS_READ;
    default:
        return 0;
    }
}

intptr_t CReliableConnection::HandleInput()
{
    TRACE_FRAME("RC::HI");
    EConnectionEvent ceExtent = ceReadable;
    // Reported readable without a hang-up or an error, bytes are waiting;
    // otherwise the count tells a peer's close from its last bytes.
    const int iReported = GetDispatchedInputEvents();
    const bool bBytesWaiting =
        (iReported & POLL_READ_EVENTS) && !(iReported & (POLL_ERROR_EVENTS | POLL_READ_HANGUP));
    bool bTaken = false;
    {
        CMutualExclusionLock lock(m_Lock);
        m_InactivityStopwatch.Start();
        m_bInputSignalled.store(true, std::memory_order_release);
        // Read elsewhere since this connection's last readable event: the
        // reported bytes may be gone already. A signal left standing then
        // would make a reader take the live connection for a closed one.
        const int iReceives = m_iReceives.load(std::memory_order_relaxed);
        if (bBytesWaiting && iReceives != m_iReceivesSeen.load(std::memory_order_relaxed))
        {
            const SOCKET socket = m_Socket.load(std::memory_order_relaxed);
            bTaken = socket != INVALID_SOCKET && GetReadableByteCount(socket) == 0;
            if (bTaken)
                m_bInputSignalled.store(false, std::memory_order_release);
        }
        m_iReceivesSeen.store(iReceives, std::memory_order_relaxed);
    }
    if (bTaken)
        return 0;
    m_iReadEventsWithoutReceive.fetch_add(1, std::memory_order_relaxed);
    if (!bBytesWaiting && GetAvailableReadQueueLength() == 0)
    {
        // The peer closed. Only the close this call made is told: a close by
        // Disconnect or Receive on another thread meanwhile has no event.
        if (!CloseSocket())
            return 0;
        ceExtent = ceClosed;
    }
    m_bSentAtOnce.store(false, std::memory_order_relaxed);
    {
        // What this input sends to other links goes out once per link when
        // its handling ends: a device's frame reaches each viewer in one call.
        CGatheredSends gathered;
        NotifyManager(ceExtent);
    }
    // The manager answered at once and the system took the whole answer: the
    // socket was writable a moment ago, so its output side is served in this
    // same pass, as it would be for a socket found readable and writable.
    if (ceExtent == ceReadable && m_bSentAtOnce.exchange(false, std::memory_order_relaxed))
        HandleOutput();
    // What this event's handling read is no sign of a reader elsewhere.
    m_iReceivesSeen.store(m_iReceives.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return 0;
}

void CReliableConnection::AbortPendingBlocks(CMutualExclusionLock& lock)
{
    TRACE_FRAME("RC::APB");
    if (static_cast<int>(m_Queue.size()) <= m_iInFlight && m_GatheredBlocks.empty())
        return;
    // Every block still queued or gathered is completed as dropped, with what
    // of it went out: no block's owner waits for ever. The blocks of a call
    // under way are its sender's to complete when the call is back.
    std::deque<SQueuedBlock> dropped;
    if (m_iInFlight == 0)
        dropped.swap(m_Queue);
    while (static_cast<int>(m_Queue.size()) > m_iInFlight)
    {
        dropped.push_front(std::move(m_Queue.back()));
        m_Queue.pop_back();
    }
    int iDropped = 0;
    for (const SQueuedBlock& block : dropped)
        iDropped += block.m_iCopied + static_cast<int>(sizeof(SSendBlockHeader));
    m_iQueuedBytes.fetch_sub(iDropped, std::memory_order_release);
    std::vector<SGatheredBlock> gathered;
    gathered.swap(m_GatheredBlocks);
    m_GatheredPieces.clear();
    m_iGatheredBytes.store(0, std::memory_order_release);
    lock.Unlock();
    for (const SGatheredBlock& block : gathered)
        if (block.m_pCompletion)
            block.m_pCompletion->HandleData(block.m_pCompletionData, 0, SEND_COMPLETION_DROPPED_AT_CLOSE);
    for (const SQueuedBlock& block : dropped)
        if (block.m_Header.m_pCompletion)
            block.m_Header.m_pCompletion->HandleData(block.m_Header.m_pData, block.m_Header.m_iBytesSent,
                                                     SEND_COMPLETION_DROPPED_AT_CLOSE);
    dropped.clear();
    lock.TryAgain();
}

bool CReliableConnection::CloseSocket()
{
    TRACE_FRAME("RC::CS");
    CHostAddressResolution* pResolver = nullptr;
    {
        CMutualExclusionLock lock(m_Lock);
        // Gathered blocks go to the system first, as they would have without
        // the gathering: a last message sent before a close still leaves.
        if (!m_GatheredBlocks.empty() && m_Socket.load(std::memory_order_relaxed) != INVALID_SOCKET)
            FlushGathered(lock);
        SOCKET socket = m_Socket.load(std::memory_order_relaxed);
        if (socket == INVALID_SOCKET)
            return false;
        if (m_pProvider)
            m_pProvider->RemoveHandler(this);
        pResolver = m_pResolver;
        m_pResolver = nullptr;
        m_Socket.store(INVALID_SOCKET, std::memory_order_release);
        // The graceful disconnect before the close, as at once as the close
        // itself even while another thread still polls the socket.
        ShutdownSocket(socket);
        // A sender in a call on it sees the shutdown and closes it when the
        // call is back.
        if (socket == m_SendingSocket)
            m_bCloseDeferred = true;
        else
            CloseSocketHandle(socket);
        m_iStatus.store(CONNECTION_STATUS_CLOSED, std::memory_order_release);
        m_bInputSignalled.store(false, std::memory_order_release);
        m_bWritable.store(false, std::memory_order_release);
        m_iReadEventsWithoutReceive.store(0, std::memory_order_relaxed);
        AbortPendingBlocks(lock);
    }
    if (pResolver)
    {
        pResolver->Disconnect();
        pResolver->Release();
    }
    return true;
}

void CReliableConnection::HandleOutput()
{
    TRACE_FRAME("RC::HO");
    const int iStatus = m_iStatus.load(std::memory_order_acquire);
    if (iStatus == CONNECTION_STATUS_CONNECTING)
    {
        SOCKET socket = GetSocket();
        if (socket == INVALID_SOCKET)
            return;
        // The connect has finished once the socket has its peer; a refused
        // one shows as a pending error. A writable report with neither (one
        // left from before this connect, or a spurious one) leaves the
        // connect pending: its real end is reported when it comes.
        if (!GetSocketPeerAddress(socket, nullptr, nullptr))
        {
            if (TakeSocketError(socket) != 0)
                HandleError();
            return;
        }
        m_bWritable.store(true, std::memory_order_release);
        HandleConnectionOpened();
        return;
    }
    m_bWritable.store(true, std::memory_order_release);
    if (iStatus != CONNECTION_STATUS_CONNECTED)
        return;

    bool bWritableTold = false;
    // Nothing queued (a call of another thread's may be under way, which
    // needs no room reported): the drained queue is told at once, without
    // the lock.
    if (m_iQueuedBytes.load(std::memory_order_acquire) == 0)
    {
        if (m_Socket.load(std::memory_order_acquire) == INVALID_SOCKET)
            return;
        bWritableTold = true;
        NotifyManager(ceWritable);
        if (m_iQueuedBytes.load(std::memory_order_acquire) == 0)
            return;
    }
    CMutualExclusionLock lock(m_Lock);
    // A sender on another thread is going through the queue: it sees the
    // room and goes on.
    while (!m_bFlushing && m_Socket.load(std::memory_order_relaxed) != INVALID_SOCKET)
    {
        if (!FlushQueue(lock) || bWritableTold)
            break;
        bWritableTold = true;
        lock.Unlock();
        NotifyManager(ceWritable);
        lock.TryAgain();
        // Go on only when the manager queued data that nobody sends yet.
        if (m_Queue.empty() || !m_bWritable.load(std::memory_order_acquire))
            break;
    }
}

void CReliableConnection::HandleError()
{
    TRACE_FRAME("RC::HE");
    int iError = 0;
    bool bRequestFailed = false;
    std::string strRemoteHost;
    std::string strLocalAddress;
    int iRemotePort = 0;
    int iLocalPort = 0;
    {
        CMutualExclusionLock lock(m_Lock);
        SOCKET socket = m_Socket.load(std::memory_order_relaxed);
        // Already closed (a reset polls readable and in error at once, and
        // the input side closed it): one close gives one ceClosed.
        if (socket == INVALID_SOCKET)
            return;
        iError = TakeSocketError(socket);
        if (iError < 0)
        {
            bRequestFailed = true;
            iError = ::GetLastSocketError();
        }
        if (m_iLocalPort.load(std::memory_order_relaxed) < 1 || !m_szLocalAddress[0])
            FindLocalConnectionPoint();
        strRemoteHost = m_strRemoteHost;
        strLocalAddress = m_szLocalAddress;
        iRemotePort = m_iRemotePort;
        iLocalPort = m_iLocalPort.load(std::memory_order_relaxed);
    }
    if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_ERROR))
    {
        const std::string strText = ToUtf8(GetSystemErrorText(iError));
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR,
                     bRequestFailed ? "Error %d [%s] when requesting the error in connection with %s:%d using %s:%d"
                                    : "Error %d [%s] in connection with %s:%d using %s:%d",
                     iError, strText.c_str(), strRemoteHost.c_str(), iRemotePort, strLocalAddress.c_str(), iLocalPort);
    }
    if (CloseSocket())
        NotifyManager(ceClosed);
}
