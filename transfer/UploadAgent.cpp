/*
 * Reads a stored file and sends it over a messaging connection, either as numbered binary packets
 * the peer acknowledges or as the body of an HTTP answer. An agent is opened on a file, given a
 * range and started; a task on the file scheduler then reads one block per run and re-arms itself
 * until data, window or connection runs out. In blocks mode the packets go out through a second
 * scheduler and stay in a pool until acknowledged, and an acknowledgement wakes the file task
 * again. Scheduled tasks and block transmissions hold a reference to the agent, which keeps it
 * alive while its lock is free. The collection owns the agents, and its mutex is taken before an
 * agent's lock.
 */
#include "transfer/UploadAgent.h"

#include "documents/XMLRecords.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/netside/HttpReplies.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/SoftwareUpdates.h"
#include "storage/config/MediaRecorderConfiguration.h"
#include "transfer/FileOperationAccess.h"

#include <zlib.h>

#include <cstring>

namespace
{
// Sources 1 and 3 find their root in the recorder configuration and source 2 in the software
// update properties; Open refuses other values.
constexpr int32_t STORAGE_SOURCE_RECORDING = 1;
constexpr int32_t STORAGE_SOURCE_SOFTWARE_UPDATE = 2;
constexpr int32_t STORAGE_SOURCE_DOWNLOADS = 3;
// Room for the status line and all header fields together; SendHttpHeader gives up when the text
// does not fit.
constexpr int HTTP_HEADER_SIZE = 512;
} // namespace

// ---- Packets shared with a transmission ----

void GiveBackUploadPacket(SBinaryPacketFields* pPacket)
{
    // The packet has two possible holders, the block and a running transmission, and whichever
    // lets go last returns it. After this call the caller must forget its pointer, because the
    // packet may already be back in the pool.
    TRACE_FRAME("GBUP");
    if (!pPacket)
        return;
    bool bNow = false;
    {
        CMutualExclusionLock lock(pPacket->m_mxRecord);
        // "Send Res." means a transmission still holds it: that one returns
        // it when it ends. Otherwise it is idle and goes back now.
        if (pPacket->m_uiPoolStatus.load(std::memory_order_relaxed) == bpsSendResend)
            pPacket->m_uiPoolStatus.store(bpsSendOnce, std::memory_order_relaxed);
        else
            bNow = true;
    }
    // The lock lives inside the packet, so it is let go before the packet is returned.
    if (bNow)
        pPacket->Return();
}

// ---- Blocks ----

bool SUploadFileBlock::HandleData(const void*, int, int iCompletionCode)
{
    // Reached when the transmission of the block's packet ends, with 0 for success. The owner is a
    // plain pointer; it is still valid here because SendNextBlock took a reference for this
    // transmission.
    TRACE_FRAME("UFB::HD");
    m_pOwner->HandleBlockTransmitted(this, iCompletionCode);
    return true;
}

// The blocks live inside the pool and keep their index for good; the lists link them by index,
// with -1 as the end. Reset then builds the first free list.
CUploadFileBlocksPool::CUploadFileBlocksPool(CFileUploadAgent* pOwner, IXMLLogger* pLogger) : m_pLogger(pLogger)
{
    TRACE_FRAME("UFBP::UFBP");
    for (int32_t i = 0; i < UPLOAD_BLOCKS_COUNT; ++i)
    {
        m_aBlocks[i].m_iIndex = i;
        m_aBlocks[i].m_pOwner = pOwner;
    }
    Reset();
}

CUploadFileBlocksPool::~CUploadFileBlocksPool()
{
    TRACE_FRAME("UFBP::~UFBP");
    Reset();
}

// Puts the pool back to empty: packets are given back, the blocks are chained 0, 1, 2 and so on
// into the free list, and the send list is cleared. A packet still being transmitted is not lost;
// the end of its transmission returns it.
void CUploadFileBlocksPool::Reset()
{
    TRACE_FRAME("UFBP::R");
    for (SUploadFileBlock& block : m_aBlocks)
    {
        GiveBackUploadPacket(block.m_pPacket);
        block.m_pPacket = nullptr;
        block.m_bInUse = false;
        block.m_bMarked = false;
        block.m_iPrevious = -1;
        // The same link field serves the free list and the send list, since a block is in one of
        // them at a time. The last block ends the chain with -1.
        block.m_iNext = block.m_iIndex + 1 < UPLOAD_BLOCKS_COUNT ? block.m_iIndex + 1 : -1;
    }
    m_iFree = 0;
    m_iHead = m_iTail = -1;
    m_iInFlight = 0;
    m_iMarked = 0;
    // The full window comes back here; ReduceWindow can only shrink it, so a reduced agent stays
    // reduced until its pool is reset.
    m_iWindow = UPLOAD_BLOCKS_COUNT;
}

// Takes a block out of the send list; where it has no neighbour on a side, the head or tail moves
// instead. Both links are wiped, so a loop over the list must read the next index beforehand or
// stop afterwards.
void CUploadFileBlocksPool::Unlink(SUploadFileBlock* pBlock)
{
    if (pBlock->m_iPrevious >= 0)
        m_aBlocks[pBlock->m_iPrevious].m_iNext = pBlock->m_iNext;
    else
        m_iHead = pBlock->m_iNext;
    if (pBlock->m_iNext >= 0)
        m_aBlocks[pBlock->m_iNext].m_iPrevious = pBlock->m_iPrevious;
    else
        m_iTail = pBlock->m_iPrevious;
    pBlock->m_iNext = pBlock->m_iPrevious = -1;
}

// Puts a block at the tail as the one sent last. It must not be in a list at the time, as its old
// links are overwritten without repairing the neighbours.
void CUploadFileBlocksPool::Append(SUploadFileBlock* pBlock)
{
    pBlock->m_iPrevious = m_iTail;
    pBlock->m_iNext = -1;
    if (m_iTail >= 0)
        m_aBlocks[m_iTail].m_iNext = pBlock->m_iIndex;
    else
        m_iHead = pBlock->m_iIndex;
    m_iTail = pBlock->m_iIndex;
}

// Hands out a block for new data, or null when the window is full. After ReduceWindow more blocks
// can be in flight than the window allows: with 8 in flight and a window of 6, three must be
// released before a new one is given. The block has no data yet; SendNextBlock fills in the packet
// and length.
SUploadFileBlock* CUploadFileBlocksPool::Allocate(uint64_t ullOffset)
{
    TRACE_FRAME("UFBP::A");
    if (m_iInFlight >= m_iWindow || m_iFree < 0)
        return nullptr;
    SUploadFileBlock* pBlock = &m_aBlocks[m_iFree];
    // The free list moves on first, because Append overwrites the link it is read from.
    m_iFree = pBlock->m_iNext;
    pBlock->m_bInUse = true;
    pBlock->m_bMarked = false;
    pBlock->m_ullOffset = ullOffset;
    pBlock->m_iLength = 0;
    Append(pBlock);
    ++m_iInFlight;
    return pBlock;
}

// Ends a block's life in the send list and returns it to the free list. Null and blocks already
// free are ignored, so a second release cannot upset the counts.
void CUploadFileBlocksPool::Release(SUploadFileBlock* pBlock)
{
    TRACE_FRAME("UFBP::Rl");
    if (!pBlock || !pBlock->m_bInUse)
        return;
    // Unlinking comes before the link field is reused for the free list below; the other way round
    // the neighbours would be joined to a free block.
    Unlink(pBlock);
    Unmark(pBlock);
    GiveBackUploadPacket(pBlock->m_pPacket);
    pBlock->m_pPacket = nullptr;
    pBlock->m_bInUse = false;
    pBlock->m_iNext = m_iFree;
    m_iFree = pBlock->m_iIndex;
    --m_iInFlight;
}

// A marked block waits to be sent again. The flag and the count change together, so that
// FindBlockToResend can trust a count of zero and skip the walk.
void CUploadFileBlocksPool::Mark(SUploadFileBlock* pBlock)
{
    if (!pBlock->m_bMarked)
    {
        pBlock->m_bMarked = true;
        ++m_iMarked;
    }
}

void CUploadFileBlocksPool::Unmark(SUploadFileBlock* pBlock)
{
    if (pBlock->m_bMarked)
    {
        pBlock->m_bMarked = false;
        --m_iMarked;
    }
}

// Picks the marked block that was sent longest ago and moves it to the tail, since it is about to
// become the latest one sent. The mark itself stays; SendNextBlock clears it when it hands the
// packet over.
SUploadFileBlock* CUploadFileBlocksPool::FindBlockToResend()
{
    TRACE_FRAME("UFBP::FBTR");
    if (m_iMarked == 0)
        return nullptr;
    for (int32_t i = m_iHead; i >= 0; i = m_aBlocks[i].m_iNext)
    {
        SUploadFileBlock* pBlock = &m_aBlocks[i];
        if (pBlock->m_bMarked)
        {
            // The list stays in send order.
            Unlink(pBlock);
            Append(pBlock);
            return pBlock;
        }
    }
    // Reached only when the count and the flags disagree: marks were counted but the walk met
    // none.
    if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Failed to find file block to resend");
        AppendParameterElementInt(message, u"Num-Blocks", m_iMarked);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
    return nullptr;
}

namespace
{
// The packet is composed and no transmission holds it.
bool IsPacketIdle(const SBinaryPacketFields* pPacket)
{
    // A block without a packet counts as not idle. That covers a block just allocated whose data
    // is still being read, which must not be marked for resending.
    return pPacket && !pPacket->m_bSending.load(std::memory_order_acquire);
}
} // namespace

// Prepares the pool for a new range of the same file. Blocks lying wholly inside the range are
// kept and sent again from memory, the others are released. For a range of 500 bytes from 1000, a
// block covering 1000 to 1500 stays, while one covering 1400 to 1600 goes. A count of 0 keeps
// none.
int32_t CUploadFileBlocksPool::KeepBlocksInRange(uint64_t ullFirst, uint64_t ullCount)
{
    TRACE_FRAME("UFBP::KBIR");
    int32_t iKept = 0;
    for (int32_t i = m_iHead; i >= 0;)
    {
        SUploadFileBlock* pBlock = &m_aBlocks[i];
        // The next index is read now, because Release turns this block's link into a free list
        // link.
        i = pBlock->m_iNext;
        const uint64_t ullEnd = pBlock->m_ullOffset + static_cast<uint64_t>(pBlock->m_iLength);
        // The last condition turns down a range whose end wraps past the largest 64-bit value,
        // which would otherwise pass as a small number.
        if (ullCount != 0 && pBlock->m_ullOffset >= ullFirst && ullEnd <= ullFirst + ullCount &&
            ullFirst + ullCount >= ullFirst)
        {
            ++iKept;
            // A block still being transmitted is kept and counted but not marked, as its data is
            // already on the way.
            if (IsPacketIdle(pBlock->m_pPacket))
                Mark(pBlock);
        }
        else
            Release(pBlock);
    }
    return iKept;
}

// Releases the acknowledged block and treats blocks sent before it, with lower offsets, as lost.
// With 0, 64 and 128 sent in that order, an answer for 128 marks 0 and 64 and frees 128. Marks are
// set even when the offset itself is no longer in the list, although the result is then false.
bool CUploadFileBlocksPool::Acknowledge(uint64_t ullOffset)
{
    TRACE_FRAME("UFBP::Ac");
    bool bMarking = true;
    SUploadFileBlock* pFound = nullptr;
    for (int32_t i = m_iHead; i >= 0; i = m_aBlocks[i].m_iNext)
    {
        SUploadFileBlock* pBlock = &m_aBlocks[i];
        // A higher offset ends the marking: what follows in send order was sent later, so a lower
        // offset there is a resent block. With the order 64, 128, 0, an answer for 64 leaves the
        // resent 0 alone.
        if (pBlock->m_ullOffset > ullOffset)
            bMarking = false;
        else if (pBlock->m_ullOffset == ullOffset)
            pFound = pBlock;
        else if (bMarking && IsPacketIdle(pBlock->m_pPacket))
            Mark(pBlock);
    }
    if (!pFound)
        return false;
    Release(pFound);
    return true;
}

// Cuts the window to three quarters, rounded down: 10 becomes 7, then 5, 3, 2 and 1, after which
// the result is false. Blocks beyond the new window are not withdrawn; Allocate just gives no more
// until enough are released.
bool CUploadFileBlocksPool::ReduceWindow()
{
    TRACE_FRAME("UFBP::RW");
    if (m_iWindow <= 1)
        return false;
    m_iWindow = std::max(m_iWindow * 3 / 4, 1);
    return true;
}

// ---- The agent ----

CFileUploadAgent::CFileUploadAgent()
{
    TRACE_FRAME("FUA::FUA");
}

CFileUploadAgent::~CFileUploadAgent()
{
    TRACE_FRAME("FUA::~FUA");
    // The last reference is gone, so no task or transmission names the
    // agent: only what it holds is let go (its lock and count are already
    // destroyed with the wrapper).
    m_File.Close();
    // Deleting the pool resets it, which gives back the packets its blocks still hold.
    delete m_pBlocks;
    // The connection's pointer is cleared only while it names this agent, so an entry for another
    // agent is left alone.
    if (m_pContext && m_pContext->m_pHttpUploadAgent == this)
        m_pContext->m_pHttpUploadAgent = nullptr;
    AssignSticky(&m_pContext, nullptr);
    AssignSticky(&m_pFileScheduler, nullptr);
    AssignSticky(&m_pSendingScheduler, nullptr);
    AssignSticky(&m_pHub, nullptr);
}

// The level is tested before the message is built, but callers have evaluated their arguments by
// then. Costly arguments therefore need a test of their own, as in StartUpload.
void CFileUploadAgent::Log(int iLevel, const char16_t* wszText,
                           std::initializer_list<std::pair<const char16_t*, int64_t>> numbers,
                           std::initializer_list<std::pair<const char16_t*, WideString>> texts)
{
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    for (const auto& [wszName, llValue] : numbers)
        AppendParameterElementInt64(message, wszName, llValue);
    for (const auto& [wszName, wsValue] : texts)
        AppendParameterElementWString(message, wszName, wsValue);
    LogXMLElement(&message.m_Document, m_pLogger, iLevel);
}

void CFileUploadAgent::SetConnectionContext(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("FUA::SCC");
    AssignSticky(&m_pContext, pContext);
}

// Also fetches the two schedulers: storage for reading and activity checks, sending for packets.
// It must come before SetMaxInactivityTime and Open, which do nothing useful without it; a null
// hub takes the schedulers away again.
void CFileUploadAgent::SetHub(IMessagingHub* pHub)
{
    TRACE_FRAME("FUA::SH");
    AssignSticky(&m_pHub, pHub);
    AssignSticky(&m_pFileScheduler, pHub ? pHub->GetStorageScheduler() : nullptr);
    AssignSticky(&m_pSendingScheduler, pHub ? pHub->GetSendingScheduler() : nullptr);
}

void CFileUploadAgent::SetCloseCallback(PFN_CLOSE_CALLBACK pfnCallback, void* pContext)
{
    m_pfnCloseCallback = pfnCallback;
    m_pCloseContext = pContext;
}

// Copies the route, so the caller's array may go afterwards. A null pointer or a count below 1
// leaves an empty route. The route goes into the packets and is also part of what MatchesRequest
// compares.
void CFileUploadAgent::SetRouteList(const uint32_t* puiRoute, int32_t iCount)
{
    TRACE_FRAME("FUA::SRL");
    m_Route.clear();
    if (puiRoute && iCount > 0)
        m_Route.assign(puiRoute, puiRoute + iCount);
}

// Sets the idle limit and starts the periodic check that enforces it, run at a tenth of the limit:
// 30000000 microseconds give a check every 3 seconds.
void CFileUploadAgent::SetMaxInactivityTime(uint64_t ullMicroseconds)
{
    TRACE_FRAME("FUA::SMIT");
    m_ullActivityPeriod = ullMicroseconds;
    if (!m_pFileScheduler)
        return;
    // Earlier checks are removed first; two running side by side would count idle time twice as
    // fast.
    while (m_pFileScheduler->RemoveTasks(nullptr, &TaskActivityCheck, this, 0))
    {
    }
    // This reference belongs to the task. TaskActivityCheck drops it when it finishes,
    // AbortReleasingTask when the task is removed, and the lines below when it could not be
    // scheduled.
    AddRef();
    if (!m_pFileScheduler->Schedule(static_cast<int64_t>(ullMicroseconds / 10), "file upload activity check", nullptr,
                                    &TaskActivityCheck, &AbortReleasingTask, this, 0))
        Release();
}

// Turns storage source, folder and name into a full path and opens it for reading. A failed open
// after the path is built also drops the file that was open before, leaving the agent without one;
// the refusals further up leave the old file as it was.
bool CFileUploadAgent::Open(int32_t iStorageSource, const WideString& wsDirectory, const WideString& wsName)
{
    TRACE_FRAME("FUA::O");
    m_iInactivity = 0;
    if (!m_pHub)
        return false;
    // Tested before the path is joined together, since directory and name come from the request
    // and could otherwise climb out of the root.
    if (!IsSafeRelativePath(wsDirectory) || !IsPlainFileName(wsName))
        return false;
    if (iStorageSource == STORAGE_SOURCE_RECORDING && m_pHub->IsRecordingFile(wsDirectory, wsName))
    {
        Log(LOG_LEVEL_ERROR, u"Refusing to upload a file currently recording.", {},
            {{u"Directory", wsDirectory}, {u"Name", wsName}});
        return false;
    }
    WideString wsRoot;
    WideString wsFolder;
    if (iStorageSource == STORAGE_SOURCE_RECORDING || iStorageSource == STORAGE_SOURCE_DOWNLOADS)
    {
        CMediaRecorderConfiguration* pConfiguration = m_pHub->GetRecorderConfiguration();
        if (!pConfiguration || !GetStorageFolder(pConfiguration, iStorageSource, wsDirectory, wsFolder))
            return false;
        wsRoot = pConfiguration->GetRootDirectory(iStorageSource);
    }
    else if (iStorageSource == STORAGE_SOURCE_SOFTWARE_UPDATE)
    {
        CSoftwareUpdatesConfiguration* pUpdates = m_pHub->GetSoftwareUpdateProperties();
        // An empty root is refused, because the joined path would then no longer lie below a
        // configured folder.
        if (!pUpdates || pUpdates->RootDirectory.empty())
            return false;
        wsRoot = pUpdates->RootDirectory;
        wsFolder = wsRoot;
        AppendPathSeparator(wsFolder);
        wsFolder += wsDirectory;
        AppendPathSeparator(wsFolder);
    }
    else
        return false;
    const WideString wsPath = wsFolder + wsName;
    // The same file asked for again keeps its blocks, read position and window, which lets
    // SetUploadRange send again what is already in memory.
    if (wsPath == m_wsFullPath && m_File.IsOpen())
        return true;
    // Blocks of the previous file must not go out under the new one. This also brings back the
    // full window.
    if (m_pBlocks)
        m_pBlocks->Reset();
    m_wsExtension.clear();
    // The text after the last dot: "a.tar.gz" gives "gz", and a name without a dot leaves it
    // empty. SendHttpHeader derives the content type from it.
    if (const size_t uiDot = wsName.rfind(u'.'); uiDot != WideString::npos)
        m_wsExtension = wsName.substr(uiDot + 1);
    // Links inside the storage may point anywhere: what is sent must really
    // lie under the root (a folder opened for reading is refused by the file
    // layer, which opens regular files only).
    bool bOpened = IsRealPathUnderRoot(wsRoot, wsPath) && m_File.Open(wsPath, FILE_MODE_READ, true);
    if (bOpened)
    {
        m_wsFullPath = wsPath;
        m_wsFileName = wsName;
        m_ullPosition = 0;
        m_iPendingHttpBytes = 0;
        m_ullFileSize = m_File.GetSize();
    }
    else
    {
        m_File.Close();
        m_wsFullPath.clear();
        m_ullPosition = 0;
        m_ullFileSize = 0;
    }
    return bOpened;
}

// Chooses what StartUpload will send; a count of 0 means up to the end. For a file of 1000 bytes
// with no blocks kept, a start of 200 and a count of 300 leave 300 to send, while a count of 0
// leaves 800.
bool CFileUploadAgent::SetUploadRange(uint64_t ullFirst, uint64_t ullCount)
{
    TRACE_FRAME("FUA::SUR");
    if (!m_File.IsOpen())
    {
        Log(LOG_LEVEL_ERROR, u"Invalid file", {});
        return false;
    }
    // The size is read again, so the range is measured against the file as it is now and not as it
    // was at opening.
    m_ullFileSize = m_File.GetSize();
    // A start equal to the size is accepted and leaves nothing to send.
    if (ullFirst > m_ullFileSize)
    {
        Log(LOG_LEVEL_ERROR, u"File upload offset exceeds file size",
            {{u"Offset", static_cast<int64_t>(ullFirst)}, {u"Size", static_cast<int64_t>(m_ullFileSize)}},
            {{u"Path", m_wsFullPath}});
        return false;
    }
    int32_t iKept = 0;
    if (m_pBlocks)
        iKept = m_pBlocks->KeepBlocksInRange(ullFirst, ullCount);
    // The file is moved only when no block was kept. Otherwise reading goes on from the present
    // position, and the kept blocks are resent from memory.
    if (iKept == 0 && ullFirst != m_ullPosition)
    {
        if (!m_File.SetPosition(ullFirst))
        {
            Log(LOG_LEVEL_ERROR, u"Set file position failure in upload agent",
                {{u"Offset", static_cast<int64_t>(ullFirst)}, {u"Size", static_cast<int64_t>(m_ullFileSize)}},
                {{u"Path", m_wsFullPath}});
            return false;
        }
        m_ullPosition = ullFirst;
    }
    m_ullRemaining = m_ullFileSize - m_ullPosition;
    if (ullCount != 0 && ullCount < m_ullRemaining)
        m_ullRemaining = ullCount;
    // A range from the end of a 1000-byte file gives 0 of 1000 and counts as partial, which
    // SendHttpHeader answers with 416. An empty file gives 0 of 0, is not partial and gets a plain
    // 200.
    m_bPartial = m_ullRemaining < m_ullFileSize;
    return true;
}

// Starts the reading task unless one is already scheduled or running. Two at once would share the
// read buffer and the file position while the lock is free for reading. The caller holds the
// agent's lock.
bool CFileUploadAgent::ScheduleSendTask(const char* szName)
{
    TRACE_FRAME("FUA::SST");
    if (!m_pFileScheduler)
        return false;
    if (m_bSendTaskPending)
        return true;
    // The task's own reference; TaskSendBlocks drops it at its last run, and the abort handler if
    // the task is removed.
    AddRefLocked();
    if (!m_pFileScheduler->Schedule(0, szName, nullptr, &TaskSendBlocks, &AbortReleasingTask, this, 0))
    {
        ReleaseLocked();
        return false;
    }
    m_bSendTaskPending = true;
    return true;
}

// Starts sending the range set before; call it with the agent's lock held. An upload already
// sending is left as it is and reported as started. In HTTP mode the lock is let go for a while
// during the header, so the agent's state may change meanwhile.
bool CFileUploadAgent::StartUpload()
{
    TRACE_FRAME("FUA::SU");
    if (m_iState == UPLOAD_STATE_SENDING)
        return true;
    m_iState = UPLOAD_STATE_SENDING;
    m_bActive = true;
    // The level is tested here as well, so the address text is not fetched for a message that
    // would be dropped.
    if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_STATUS))
    {
        std::string strAddress;
        if (m_pContext)
            m_pContext->GetRemoteAddressText(strAddress);
        Log(LOG_LEVEL_STATUS, u"Start HTTP file upload agent",
            {{u"index", m_iAgentID}, {u"Offset", static_cast<int64_t>(m_ullPosition)},
             {u"Size", static_cast<int64_t>(m_ullRemaining)}},
            {{u"Context", ToUtf16(strAddress)}, {u"File", m_wsFullPath}});
    }
    if (m_iUploadMode != UPLOAD_MODE_BLOCKS && m_iUploadMode != UPLOAD_MODE_HTTP)
        return false;
    // The header has to be handed over before the first block is scheduled, or the body could
    // overtake it.
    if (m_iUploadMode == UPLOAD_MODE_HTTP && !SendHttpHeader())
    {
        m_bActive = false;
        return false;
    }
    if (m_ullRemaining > 0)
    {
        if (!ScheduleSendTask("start upload"))
        {
            m_bActive = false;
            return false;
        }
        return true;
    }
    // With no data left, an HTTP answer is complete with its header. In blocks mode the peer is
    // told by an empty block carrying the position and the file size.
    m_iState = UPLOAD_STATE_WAITING;
    if (m_iUploadMode == UPLOAD_MODE_HTTP)
        return true;
    const bool bSent = SendEndOfDataPacket();
    if (!bSent)
        m_bActive = false;
    return bSent;
}

// One run of the file scheduler's task, sending at most one block. Re-arming instead of looping
// gives other tasks of that scheduler a turn between blocks.
void CFileUploadAgent::TaskSendBlocks(IScheduler*, void* pParameter, int32_t, bool* pbRearm)
{
    CFileUploadAgent* pAgent = static_cast<CFileUploadAgent*>(pParameter);
    TRACE_FRAME("FUA::TSB");
    pAgent->Lock(WAIT_INFINITE);
    bool bRearm = false;
    // The agent may have been closed or stopped since the task was scheduled; the run then only
    // cleans up after itself.
    if (pAgent->m_bActive && pAgent->m_iState == UPLOAD_STATE_SENDING)
    {
        if (pAgent->m_iUploadMode == UPLOAD_MODE_BLOCKS)
        {
            // A connection that cannot take more data parks the upload; the next acknowledgement
            // that frees a block schedules the task again.
            if (!pAgent->m_pContext || !pAgent->m_pContext->IsAvailableForFurtherData())
                pAgent->m_iState = UPLOAD_STATE_WAITING;
            else
            {
                const int32_t iResult = pAgent->SendNextBlock();
                // A lost block re-arms too: nothing was sent, but the same place in the file is to
                // be read again.
                if (iResult == usrSent || iResult == usrBlockLost)
                    bRearm = true;
                else if (iResult == usrNothingMore)
                {
                    // Everything is read and nothing is marked, so the peer is asked to report.
                    // This is also reached right after the probe block, whose sending sets the
                    // remaining bytes to 0.
                    pAgent->m_iState = UPLOAD_STATE_WAITING;
                    pAgent->SendBlocksSendMessage();
                }
                else if (pAgent->m_bActive)
                    pAgent->m_iState = UPLOAD_STATE_WAITING;
            }
        }
        else if (pAgent->m_ullRemaining == 0 && pAgent->m_iPendingHttpBytes == 0)
        {
            // The HTTP answer is complete. Raising the idle count to the limit makes the next
            // activity check close the agent, instead of leaving it for the whole idle time.
            pAgent->m_bActive = false;
            pAgent->DetachConnection();
            pAgent->m_iInactivity = UPLOAD_INACTIVITY_CHECKS;
        }
        else
        {
            const int32_t iResult = pAgent->SendNextBlock();
            // A refused send leaves its bytes in the read buffer and the state waiting, until
            // ContinueHttpUpload picks them up.
            if (iResult == usrSent)
                bRearm = true;
            else if (iResult == usrReadFailed)
            {
                pAgent->m_bActive = false;
                pAgent->DetachConnection();
                pAgent->m_iInactivity = UPLOAD_INACTIVITY_CHECKS;
            }
            else
                pAgent->m_iState = UPLOAD_STATE_WAITING;
        }
    }
    // A re-armed task keeps both its reference and the pending flag, so ScheduleSendTask does not
    // start a second one.
    if (bRearm)
    {
        *pbRearm = true;
        pAgent->Unlock();
        return;
    }
    // The flag falls while the lock is still held; whoever takes the lock next can schedule a new
    // task. The release comes after the unlock because it may destroy the agent.
    pAgent->m_bSendTaskPending = false;
    pAgent->Unlock();
    pAgent->Release();
}

// Describes one block in the packet and composes it. The pointer leads into the agent's read
// buffer, which the next read overwrites, so the packet must be composed before this returns. On
// false the packet still belongs to the caller, who returns it.
bool CFileUploadAgent::FillBlockPacket(SBinaryPacketFields* pPacket, const uint8_t* pData, int32_t iLength,
                                       uint64_t ullOffset, uint64_t ullFileSize)
{
    TRACE_FRAME("FUA::FBP");
    pPacket->m_bptPacketType = m_iDeviceID > 0 ? bptDeviceFileBlock : bptNodeFileBlock;
    if (!pPacket->m_Route.Assign(m_Route.data(), static_cast<int32_t>(m_Route.size())))
        return false;
    pPacket->m_iDeviceID = m_iDeviceID;
    pPacket->m_uiToken = static_cast<uint32_t>(m_iToken);
    pPacket->m_ullFileSize = ullFileSize;
    pPacket->m_ullOffset = ullOffset;
    // The checksum covers the file bytes alone; the empty end-of-data block carries 0.
    pPacket->m_uiCRC32 = iLength > 0 ? static_cast<uint32_t>(crc32(0L, pData, static_cast<uInt>(iLength))) : 0;
    pPacket->m_pPayloadPtr = const_cast<uint8_t*>(pData);
    pPacket->m_iPayloadLength = iLength;
    pPacket->m_bPayloadInPacket = true;
    return pPacket->CreatePacketFromInfo();
}

// Chooses a block, reads it if it is new, and hands it over. Call it with the agent's lock held
// and a reference of one's own: the lock is let go during the read and the HTTP send, so callers
// must look at the state again afterwards.
int32_t CFileUploadAgent::SendNextBlock()
{
    TRACE_FRAME("FUA::SNB");
    if (!m_pContext)
    {
        Log(LOG_LEVEL_WARNING, u"File Upload: no connection", {{u"index", m_iAgentID}});
        return usrNoConnection;
    }
    if (m_pContext->m_bMarkedForClosing)
    {
        Log(LOG_LEVEL_WARNING, u"File Upload: connection not valid", {{u"index", m_iAgentID}});
        return usrNoConnection;
    }
    SUploadFileBlock* pBlock = nullptr;
    int32_t iLength = 0;
    bool bReadNew = true;
    if (m_iUploadMode == UPLOAD_MODE_BLOCKS)
    {
        if (!m_pBlocks)
            m_pBlocks = new CUploadFileBlocksPool(this, m_pLogger);
        // Marked blocks go before new data, so gaps at the peer are closed first.
        pBlock = m_pBlocks->FindBlockToResend();
        if (pBlock)
        {
            bReadNew = false;
            iLength = pBlock->m_iLength;
        }
        else
        {
            if (m_ullRemaining == 0)
                return usrNothingMore;
            // The block is reserved before reading, so a full window costs no disk access.
            pBlock = m_pBlocks->Allocate(m_ullPosition);
            if (!pBlock)
            {
                Log(LOG_LEVEL_STATUS, u"File Upload: no block to send", {{u"index", m_iAgentID}});
                return usrNoRoom;
            }
        }
    }
    else if (m_iUploadMode == UPLOAD_MODE_HTTP)
    {
        // Bytes a refused send left behind are still in the read buffer and the position is
        // already past them, so they go out again without a read.
        if (m_iPendingHttpBytes != 0)
        {
            iLength = m_iPendingHttpBytes;
            m_iPendingHttpBytes = 0;
            bReadNew = false;
        }
        else if (m_ullRemaining == 0)
            return usrNothingMore;
    }
    else
    {
        Log(LOG_LEVEL_WARNING, u"File Upload: invalid protocol", {{u"index", m_iAgentID}});
        return usrBadMode;
    }

    if (bReadNew)
    {
        const int iWanted = static_cast<int>(std::min<uint64_t>(m_ullRemaining, UPLOAD_BLOCK_SIZE));
        // Remembered because the position and the block can change while the lock is free; the
        // check after the read compares against it.
        const uint64_t ullOffset = m_ullPosition;
        // Reads may take long: the lock goes, a reference stays (the
        // caller's keeps the count above it).
        AddRefLocked();
        Unlock();
        const int iRead = m_File.Read(m_abyReadBuffer, iWanted);
        Lock(WAIT_INFINITE);
        ReleaseLocked();
        // At least one byte was asked for, so 0 is a failure as well. Clearing the remaining bytes
        // keeps the task from reading on.
        if (iRead > iWanted || iRead < 1)
        {
            Log(LOG_LEVEL_WARNING, u"File Upload: cannot read file", {{u"index", m_iAgentID}},
                {{u"File", m_wsFullPath}});
            m_ullRemaining = 0;
            if (m_iUploadMode == UPLOAD_MODE_BLOCKS)
            {
                if (pBlock && pBlock->m_bInUse)
                    m_pBlocks->Release(pBlock);
                SendFileErrorPacket();
            }
            return usrReadFailed;
        }
        uint64_t ullFileSizeField = m_ullFileSize;
        if (m_iUploadMode == UPLOAD_MODE_BLOCKS)
        {
            // Being in use is not proof enough: the slot must also still serve the offset that was
            // read.
            if (!pBlock->m_bInUse || pBlock->m_ullOffset != ullOffset)
            {
                // Released while the lock was gone: the same place is read
                // again next time.
                m_File.SetPosition(m_ullPosition);
                return usrBlockLost;
            }
            // Some packets are left for the hub's other traffic. The read has moved the file on
            // but not m_ullPosition, so this and the failures below set the file back, and the
            // same bytes are read next time.
            if (m_pHub->GetNumberOfAvailablePackets() < UPLOAD_RESERVED_PACKETS)
            {
                Log(LOG_LEVEL_STATUS, u"File Upload: not enough available packets", {{u"index", m_iAgentID}});
                m_pBlocks->Release(pBlock);
                m_File.SetPosition(m_ullPosition);
                return usrNoRoom;
            }
            SBinaryPacketFields* pPacket =
                m_pHub->AllocateBinaryPacket(m_iDeviceID > 0 ? bptDeviceFileBlock : bptNodeFileBlock);
            if (!pPacket)
            {
                Log(LOG_LEVEL_STATUS, u"File Upload: binary packet allocation failure", {{u"index", m_iAgentID}});
                m_pBlocks->Release(pBlock);
                m_File.SetPosition(m_ullPosition);
                return usrNoRoom;
            }
            // A short read means the file ends earlier than expected, so the packet names the real
            // end: at position 1000 with 500 wanted and 200 read, the size becomes 1200. The
            // remaining bytes are then cleared further down.
            if (iRead < iWanted)
                ullFileSizeField = m_ullPosition + static_cast<uint64_t>(iRead);
            if (!FillBlockPacket(pPacket, m_abyReadBuffer, iRead, ullOffset, ullFileSizeField))
            {
                pPacket->Return();
                m_pBlocks->Release(pBlock);
                m_File.SetPosition(m_ullPosition);
                return usrNoRoom;
            }
            // With the block as handler, the end of the transmission comes back through the block
            // to HandleBlockTransmitted.
            pPacket->m_pCompletionHandler = pBlock;
            pPacket->m_bCompletionAfterTransport = true;
            pBlock->m_pPacket = pPacket;
            pBlock->m_iLength = iRead;
        }
        iLength = iRead;
        // The position moves only after the packet was composed, which is what lets the failures
        // above repeat the read.
        m_ullPosition += static_cast<uint64_t>(iRead);
        m_ullRemaining -= static_cast<uint64_t>(iRead);
        if (iRead < iWanted)
            m_ullRemaining = 0;
    }
    if (m_iUploadMode == UPLOAD_MODE_BLOCKS)
    {
        // Probe: until the peer answers once, one block goes, then the
        // blocks send message.
        if (!m_bPeerResponsive)
            m_ullRemaining = 0;
        m_iState = UPLOAD_STATE_SENDING;
        SBinaryPacketFields* pPacket = pBlock->m_pPacket;
        // A reference for the transmission, dropped in HandleBlockTransmitted whether the packet
        // was sent, failed or was aborted.
        AddRefLocked();
        m_pBlocks->Unmark(pBlock);
        // These are set before scheduling, because the sending thread may start and finish at
        // once. The status tells GiveBackUploadPacket that the transmission still holds the
        // packet, and the sending flag keeps the block from being marked meanwhile.
        pPacket->m_uiPoolStatus.store(bpsSendResend, std::memory_order_relaxed);
        pPacket->m_iPendingTransports.store(1, std::memory_order_release);
        pPacket->m_bSending.store(true, std::memory_order_release);
        if (!m_pSendingScheduler || !m_pSendingScheduler->Schedule(0, "send file packet", nullptr,
                                                                   &TaskSendBlockPacket, &AbortSendBlockPacket,
                                                                   pPacket, 0))
        {
            // No transmission will take place, so its traces are undone and the block is marked;
            // the next run finds it as a block to resend.
            pPacket->m_iPendingTransports.store(0, std::memory_order_release);
            pPacket->m_bSending.store(false, std::memory_order_release);
            pPacket->m_uiPoolStatus.store(bpsReserved, std::memory_order_relaxed);
            m_pBlocks->Mark(pBlock);
            ReleaseLocked();
            return usrScheduleFailed;
        }
        m_Traffic.Add(iLength);
        return usrSent;
    }
    m_iState = UPLOAD_STATE_SENDING;
    // The connection gets its own reference, since m_pContext can be cleared while the lock is
    // free. The agent's reference is for the send, which names the agent as handler, and
    // HandleData drops it.
    CMessagingConnectionContext* pContext = m_pContext;
    pContext->AddRef();
    AddRefLocked();
    Unlock();
    const bool bSent = pContext->SendMessage(m_abyReadBuffer, iLength, this);
    Lock(WAIT_INFINITE);
    pContext->Release();
    if (bSent)
    {
        m_Traffic.Add(iLength);
        // The last bytes are handed over, so the connection is let go at once. The task's next run
        // finds nothing left and lets the agent expire.
        if (m_ullRemaining == 0)
        {
            Log(LOG_LEVEL_STATUS, u"HTTP file upload done", {{u"index", m_iAgentID}}, {{u"filename", m_wsFileName}});
            DetachConnection();
        }
        return usrSent;
    }
    // The length marks the bytes in the buffer as unsent. The reference for the send is given back
    // here, as this send will not be completed.
    m_iPendingHttpBytes = iLength;
    ReleaseLocked();
    return usrNoRoom;
}

// Runs on the sending scheduler with the packet as parameter and finds the agent through the
// packet's block. The agent's lock is held only to fetch the connection, because completing the
// send takes that lock again.
void CFileUploadAgent::TaskSendBlockPacket(IScheduler*, void* pParameter, int32_t, bool*)
{
    SBinaryPacketFields* pPacket = static_cast<SBinaryPacketFields*>(pParameter);
    TRACE_FRAME("FUA::TSBP");
    SUploadFileBlock* pBlock = static_cast<SUploadFileBlock*>(pPacket->m_pCompletionHandler);
    CFileUploadAgent* pAgent = pBlock->m_pOwner;
    CMessagingConnectionContext* pContext = nullptr;
    pAgent->Lock(WAIT_INFINITE);
    pContext = pAgent->m_pContext;
    if (pContext)
        pContext->AddRef();
    // Copied before sending, since afterwards the packet may be back in the pool or in other use.
    const uint64_t ullOffset = pPacket->m_ullOffset;
    pAgent->Unlock();
    bool bSent = false;
    if (pContext)
    {
        bSent = pContext->SendPacketWithHandler(pPacket, pPacket, true);
        pContext->Release();
    }
    else
        pPacket->HandleData(nullptr, 0, -1);
    if (!bSent)
        pAgent->Log(LOG_LEVEL_STATUS, u"Upload file block failed", {{u"offset", static_cast<int64_t>(ullOffset)}});
}

void CFileUploadAgent::AbortSendBlockPacket(IScheduler*, void* pParameter, int32_t)
{
    SBinaryPacketFields* pPacket = static_cast<SBinaryPacketFields*>(pParameter);
    TRACE_FRAME("FUA::ASBP");
    // The transmission is over before it began: the completion tells the
    // block and drops the reference.
    pPacket->HandleData(nullptr, 0, -1);
}

// Called when a block's transmission is over. Success only drops the reference, as the block is
// held until the peer acknowledges it. A failure marks the block for resending and parks the
// upload.
void CFileUploadAgent::HandleBlockTransmitted(SUploadFileBlock* pBlock, int iCompletionCode)
{
    TRACE_FRAME("FUA::HBT");
    // A send task aborted by Close arrives with the lock already held.
    const bool bHeld = IsLockedByCurrentThread();
    if (!bHeld)
        Lock(WAIT_INFINITE);
    if (iCompletionCode != 0)
    {
        // The block may have been acknowledged or reset during the transmission, so a block no
        // longer in use is left alone.
        if (m_pBlocks && pBlock->m_bInUse && !pBlock->m_bMarked && IsPacketIdle(pBlock->m_pPacket))
            m_pBlocks->Mark(pBlock);
        m_iState = UPLOAD_STATE_WAITING;
    }
    if (!bHeld)
        Unlock();
    // This can be the last reference, so the agent must not be touched after it.
    DropReference();
}

// Ends the sends that name the agent itself as handler: the HTTP header, HTTP data and the blocks
// send message. The outcome is not looked at; only the reference taken for the send is dropped.
bool CFileUploadAgent::HandleData(const void*, int, int)
{
    TRACE_FRAME("FUA::HD");
    DropReference();
    return true;
}

// Tells the peer that what could be sent has been sent. The answer arrives in HandleResponse,
// where the first one lifts the one-block probe limit.
bool CFileUploadAgent::SendBlocksSendMessage()
{
    TRACE_FRAME("FUA::SBSM");
    if (!m_pContext || !m_pHub)
        return false;
    const uint32_t uiType = m_iDeviceID > 0 ? bptSecondDownloadAgentPacket : bptDownloadAgentToken;
    SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(static_cast<int32_t>(uiType));
    if (!pPacket)
        return false;
    pPacket->m_bptPacketType = uiType;
    pPacket->m_iDeviceID = m_iDeviceID;
    pPacket->m_uiToken = static_cast<uint32_t>(m_iToken);
    pPacket->m_iPayloadLength = 0;
    if (!pPacket->m_Route.Assign(m_Route.data(), static_cast<int32_t>(m_Route.size())) ||
        !pPacket->CreatePacketFromInfo())
    {
        Log(LOG_LEVEL_WARNING, u"Failed to create blocks send message", {{u"index", m_iAgentID}});
        pPacket->Return();
        return false;
    }
    pPacket->m_pCompletionHandler = this;
    // Set before the packet goes out, so that a quick answer already counts.
    m_bAnswerAwaited = true;
    AddRefLocked();
    // A failed queueing completes the packet, which drops the reference.
    return m_pContext->SendSinglePacket(pPacket, true);
}

// Sends a block of length 0 at the current position. No completion handler is set, so no reference
// is taken.
bool CFileUploadAgent::SendEndOfDataPacket()
{
    TRACE_FRAME("FUA::SEODP");
    if (!m_pContext || !m_pHub)
        return false;
    SBinaryPacketFields* pPacket =
        m_pHub->AllocateBinaryPacket(m_iDeviceID > 0 ? bptDeviceFileBlock : bptNodeFileBlock);
    if (!pPacket)
        return false;
    if (!FillBlockPacket(pPacket, nullptr, 0, m_ullPosition, m_ullFileSize))
    {
        pPacket->Return();
        return false;
    }
    return m_pContext->SendSinglePacket(pPacket, true);
}

bool CFileUploadAgent::SendFileErrorPacket()
{
    TRACE_FRAME("FUA::SFEP");
    if (!m_pContext || !m_pHub)
        return false;
    SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(bptDownloadAgentPacket);
    if (!pPacket)
        return false;
    pPacket->m_bptPacketType = bptDownloadAgentPacket;
    pPacket->m_iDeviceID = m_iDeviceID;
    pPacket->m_uiToken = static_cast<uint32_t>(m_iToken);
    pPacket->m_iPayloadLength = 0;
    if (!pPacket->m_Route.Assign(m_Route.data(), static_cast<int32_t>(m_Route.size())) ||
        !pPacket->CreatePacketFromInfo())
    {
        pPacket->Return();
        return false;
    }
    return m_pContext->SendSinglePacket(pPacket, true);
}

// Composes the header in two parts, the status line and then the common fields. At position 200
// with 300 bytes left of 1000 it gives 206, "bytes 200-499/1000" and a length of 300. The lock is
// let go during the send, as in SendNextBlock.
bool CFileUploadAgent::SendHttpHeader()
{
    TRACE_FRAME("FUA::SHH");
    if (!m_pContext)
        return false;
    std::string strType;
    const std::string strExtension = ToUtf8(m_wsExtension);
    GetMimeTypeForExtension(strExtension.data(), static_cast<int>(strExtension.size()), strType);
    char szHeader[HTTP_HEADER_SIZE];
    int iLength = 0;
    if (m_bPartial && m_ullRemaining == 0)
        // A range from the file's end holds nothing: there is no last byte
        // to name in a 206.
        iLength = FormatText(szHeader, sizeof(szHeader),
                             "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%lld\r\n",
                             static_cast<long long>(m_ullFileSize));
    else if (m_bPartial)
        iLength = FormatText(szHeader, sizeof(szHeader),
                             "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %lld-%lld/%lld\r\n",
                             static_cast<long long>(m_ullPosition),
                             static_cast<long long>(m_ullPosition + m_ullRemaining - 1),
                             static_cast<long long>(m_ullFileSize));
    else
        iLength = FormatText(szHeader, sizeof(szHeader), "HTTP/1.1 200 OK\r\n");
    // A length equal to the buffer size is refused too, since the closing zero needs a place of
    // its own.
    if (iLength < 0 || iLength >= HTTP_HEADER_SIZE)
        return false;
    // The keep-alive time offered to the client is the agent's own idle limit in whole seconds.
    const int iRest = FormatText(szHeader + iLength, sizeof(szHeader) - static_cast<size_t>(iLength),
                                 "Server: KZT\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=%d\r\nContent-Type: "
                                 "%s\r\nAccept-Ranges: bytes\r\nContent-Length: %lld\r\n\r\n",
                                 static_cast<int>(m_ullActivityPeriod / 1000000), strType.c_str(),
                                 static_cast<long long>(m_ullRemaining));
    if (iRest < 0 || iLength + iRest >= HTTP_HEADER_SIZE)
        return false;
    // Moved from the stack into a member, so the bytes given to SendMessage outlive this call.
    m_strHttpHeader.assign(szHeader, static_cast<size_t>(iLength + iRest));
    m_bAnswerAwaited = true;
    CMessagingConnectionContext* pContext = m_pContext;
    pContext->AddRef();
    AddRefLocked();
    Unlock();
    const bool bSent =
        pContext->SendMessage(m_strHttpHeader.data(), static_cast<int>(m_strHttpHeader.size()), this);
    Lock(WAIT_INFINITE);
    pContext->Release();
    if (!bSent)
    {
        ReleaseLocked();
        m_bActive = false;
    }
    return bSent;
}

// Any answer restarts the idle count, but only one that follows a header or blocks send message
// shows the peer to be responsive. From then on SendNextBlock goes beyond the first block.
void CFileUploadAgent::HandleResponse()
{
    TRACE_FRAME("FUA::HR");
    m_iInactivity = 0;
    if (m_bAnswerAwaited)
    {
        m_bPeerResponsive = true;
        m_bAnswerAwaited = false;
    }
}

// Frees the acknowledged block and, if the upload was parked, starts the task again, because the
// window has room now. An unknown offset changes no state, though older blocks may have been
// marked. The caller holds the agent's lock.
bool CFileUploadAgent::HandleBlockAck(uint64_t ullOffset)
{
    TRACE_FRAME("FUA::HBA");
    m_iInactivity = 0;
    if (!m_pBlocks)
        return false;
    const bool bReleased = m_pBlocks->Acknowledge(ullOffset);
    if (bReleased && m_iState == UPLOAD_STATE_WAITING)
    {
        m_iState = UPLOAD_STATE_SENDING;
        ScheduleSendTask("block released -> continue upload");
    }
    return bReleased;
}

// The offsets are packed as 8-byte little-endian numbers, the third one starting at byte 16, so
// the caller must supply 8 times iCount bytes. The task is scheduled once, after all of them are
// handled.
bool CFileUploadAgent::HandleMultipleBlocksAck(int32_t iCount, const uint8_t* pOffsets)
{
    TRACE_FRAME("FUA::HMBA");
    m_iInactivity = 0;
    if (!m_pBlocks || !pOffsets || iCount <= 0)
        return false;
    bool bReleased = false;
    for (int32_t i = 0; i < iCount; ++i)
        bReleased |= m_pBlocks->Acknowledge(ReadUInt64LE(pOffsets + 8 * static_cast<size_t>(i)));
    if (bReleased && m_iState == UPLOAD_STATE_WAITING)
    {
        m_iState = UPLOAD_STATE_SENDING;
        ScheduleSendTask("blocks released -> continue upload");
    }
    return bReleased;
}

// Resumes an HTTP upload parked by a refused send. Unlike the acknowledgement handlers it takes
// the lock itself. With neither file bytes nor pending bytes left the state stays waiting.
void CFileUploadAgent::ContinueHttpUpload()
{
    TRACE_FRAME("FUA::CHU");
    Lock(WAIT_INFINITE);
    m_iInactivity = 0;
    if (m_bActive && m_iState == UPLOAD_STATE_WAITING && (m_ullRemaining != 0 || m_iPendingHttpBytes != 0))
    {
        m_iState = UPLOAD_STATE_SENDING;
        ScheduleSendTask("read next http block");
    }
    Unlock();
}

// Counts the checks since the last sign of life; handlers of the peer's messages set the count
// back to 0. At the limit the agent is closed through the callback. Code that wants the agent gone
// soon sets the count to the limit, and the next check acts on it.
void CFileUploadAgent::TaskActivityCheck(IScheduler*, void* pParameter, int32_t, bool* pbRearm)
{
    CFileUploadAgent* pAgent = static_cast<CFileUploadAgent*>(pParameter);
    TRACE_FRAME("FUA::TAC");
    const int32_t iCount = ++pAgent->m_iInactivity;
    if (iCount < UPLOAD_INACTIVITY_CHECKS)
    {
        *pbRearm = true;
        return;
    }
    pAgent->Lock(WAIT_INFINITE);
    pAgent->Log(LOG_LEVEL_WARNING, u"Inactive file upload agent will be closed",
                {{u"index", pAgent->m_iAgentID}, {u"idle-time", static_cast<int64_t>(pAgent->m_ullActivityPeriod / 1000000)}},
                {{u"filename", pAgent->m_wsFileName}});
    pAgent->m_bActive = false;
    // Copied under the lock, because the call itself is made without it.
    PFN_CLOSE_CALLBACK pfnCallback = pAgent->m_pfnCloseCallback;
    void* pContext = pAgent->m_pCloseContext;
    const int32_t iID = pAgent->m_iAgentID;
    pAgent->Unlock();
    // The collection closes the agent: its lock is taken before the agent's.
    if (pfnCallback)
        pfnCallback(pContext, iID);
    // The collection has dropped its reference by now; the task's own kept the agent alive until
    // here.
    pAgent->Release();
}

void CFileUploadAgent::AbortReleasingTask(IScheduler*, void* pParameter, int32_t)
{
    static_cast<CFileUploadAgent*>(pParameter)->DropReference();
}

void CFileUploadAgent::DropReference()
{
    // Tasks are removed, and sends can fail, while the agent's own lock is
    // held: the count is then changed under that lock, not taken again.
    if (IsLockedByCurrentThread())
        ReleaseLocked();
    else
        Release();
}

// Breaks the link in both directions; later calls of SendNextBlock then report that there is no
// connection. The caller holds the agent's lock.
void CFileUploadAgent::DetachConnection()
{
    TRACE_FRAME("FUA::DC");
    if (m_pContext && m_pContext->m_pHttpUploadAgent == this)
        m_pContext->m_pHttpUploadAgent = nullptr;
    AssignSticky(&m_pContext, nullptr);
}

// Stops the agent for good: file, connection and schedulers are let go and waiting tasks are
// removed. It does not free the agent; that happens with the last reference. A second call finds
// nothing left to do and logs nothing.
void CFileUploadAgent::Close()
{
    TRACE_FRAME("FUA::C");
    Lock(WAIT_INFINITE);
    // Each removal aborts the task, which drops its reference; this one
    // keeps the agent alive meanwhile.
    AddRefLocked();
    const bool bWasOpen = m_File.IsOpen() || m_bActive || m_pFileScheduler;
    // Set before the tasks are removed, so that a run which gets the lock later does nothing.
    m_bActive = false;
    m_iState = UPLOAD_STATE_IDLE;
    m_File.Close();
    if (bWasOpen)
        Log(LOG_LEVEL_STATUS, u"File upload agent close", {{u"index", m_iAgentID}});
    DetachConnection();
    if (m_pFileScheduler)
    {
        while (m_pFileScheduler->RemoveTasks(nullptr, &TaskSendBlocks, this, 0))
        {
        }
        m_bSendTaskPending = false;
        while (m_pFileScheduler->RemoveTasks(nullptr, &TaskActivityCheck, this, 0))
        {
        }
        AssignSticky(&m_pFileScheduler, nullptr);
    }
    if (m_pSendingScheduler)
    {
        // These tasks were scheduled with the packet as parameter, so they must be looked up
        // packet by packet. Each one aborted completes with a failure and comes back to
        // HandleBlockTransmitted on this same thread, with the lock held.
        if (m_pBlocks)
            for (int32_t i = 0; i < UPLOAD_BLOCKS_COUNT; ++i)
                if (SBinaryPacketFields* pPacket = m_pBlocks->GetBlock(i)->m_pPacket)
                    while (m_pSendingScheduler->RemoveTasks(nullptr, &TaskSendBlockPacket, pPacket, 0))
                    {
                    }
        AssignSticky(&m_pSendingScheduler, nullptr);
    }
    Unlock();
    Release();
}

// Only raises the idle count, and the next activity check closes the agent. Removing it here would
// change the collection's map while HandleConnectionTerminated is walking it.
void CFileUploadAgent::OnConnectionTerminated()
{
    TRACE_FRAME("FUA::OCT");
    Log(LOG_LEVEL_WARNING, u"File upload connection terminated", {{u"index", m_iAgentID}}, {{u"file", m_wsFullPath}});
    m_iInactivity = UPLOAD_INACTIVITY_CHECKS;
}

// True for the same connection, token and complete route. The lengths are compared first, which
// keeps the loop inside both arrays.
bool CFileUploadAgent::MatchesRequest(CMessagingConnectionContext* pContext, const uint32_t* puiRoute, int32_t iCount,
                                      int32_t iToken) const
{
    if (pContext != m_pContext || iToken != m_iToken || iCount != static_cast<int32_t>(m_Route.size()))
        return false;
    for (int32_t i = 0; i < iCount; ++i)
        if (puiRoute[i] != m_Route[static_cast<size_t>(i)])
            return false;
    return true;
}

// Makes the pool if nothing was sent yet, so the smaller window already applies to the first
// blocks.
bool CFileUploadAgent::ReduceWindow()
{
    TRACE_FRAME("FUA::RW");
    if (!m_pBlocks)
        m_pBlocks = new CUploadFileBlocksPool(this, m_pLogger);
    return m_pBlocks->ReduceWindow();
}

bool CFileUploadAgent::IsWindowReduced() const
{
    return m_pBlocks && m_pBlocks->GetWindow() < UPLOAD_BLOCKS_COUNT;
}

// The share of the file up to the read position, so 250 of 1000 gives 0.25. It measures what was
// read, not what the peer acknowledged, and a range that starts later starts with a higher value.
double CFileUploadAgent::GetProgress() const
{
    return m_ullFileSize == 0 ? 0.0 : static_cast<double>(m_ullPosition) / static_cast<double>(m_ullFileSize);
}

void CFileUploadAgent::TakeTrafficSnapshot()
{
    m_Traffic.TakeSnapshot();
}

// ---- Holder ----

void CUploadAgentHolder::Hold(CFileUploadAgent* pAgent)
{
    // The reference is taken before the lock, so the agent cannot vanish while this thread waits
    // for it. The agent must be alive on entry; the collection ensures that by calling under its
    // mutex.
    Reset();
    if (!pAgent)
        return;
    pAgent->AddRef();
    pAgent->Lock(WAIT_INFINITE);
    m_pAgent = pAgent;
}

void CUploadAgentHolder::Reset()
{
    if (!m_pAgent)
        return;
    // Unlocking comes first: the release may destroy the agent together with its lock.
    CFileUploadAgent* pAgent = m_pAgent;
    m_pAgent = nullptr;
    pAgent->Unlock();
    pAgent->Release();
}

// ---- The collection ----

const char* GetUploadStateName(int32_t iState)
{
    switch (iState)
    {
    case UPLOAD_STATE_IDLE: return "Idle";
    case UPLOAD_STATE_SENDING: return "Sending Blocks";
    case UPLOAD_STATE_WAITING: return "Waiting for Ack";
    default: return "Undefined";
    }
}

CUploadAgentsCollection::~CUploadAgentsCollection()
{
    TRACE_FRAME("UAC::~UAC");
    ReleaseAllResources();
}

// Values below 1 are ignored. A lower limit closes no agents; CreateAgent just refuses new ones
// until enough are gone.
void CUploadAgentsCollection::SetMaxAgents(int32_t iMax)
{
    TRACE_FRAME("UAC::SMA");
    CMutualExclusionLock lock(m_Mutex);
    if (iMax >= 1)
        m_iMaxAgents = iMax;
}

// Makes an agent, enters it in the map and returns it locked through the holder. At the limit the
// result is null and the holder is left as it was.
CFileUploadAgent* CUploadAgentsCollection::CreateAgent(CUploadAgentHolder& holder)
{
    TRACE_FRAME("UAC::CA");
    CMutualExclusionLock lock(m_Mutex);
    if (static_cast<int64_t>(m_Agents.size()) >= m_iMaxAgents)
    {
        if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
        {
            SXMLLogMessage message;
            CreateTextLogMessage(message, u"Upload agents limit reached");
            AppendParameterElementInt(message, u"Limit", m_iMaxAgents);
            LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
        }
        return nullptr;
    }
    // Numbers count up and freed ones are not picked again, so a late close callback finds nothing
    // instead of hitting a newer agent.
    const int32_t iID = ++m_iLastID;
    CFileUploadAgent* pAgent = new AutoDeleteThreadObjectImpl<CFileUploadAgent>();
    // The collection's own reference, dropped in RemoveAgent or ReleaseAllResources.
    pAgent->AddRef();
    pAgent->SetAgentID(iID);
    pAgent->SetHub(m_pHub);
    pAgent->SetLogger(m_pLogger);
    // The more agents there are, the sooner a new one expires: the first gets 30 seconds, the
    // second 15, the third 10. Agents already there keep their limit. The hub must be set by now,
    // as it supplies the scheduler.
    pAgent->SetMaxInactivityTime(30000000ull / (m_Agents.size() + 1));
    pAgent->SetCloseCallback(&CloseCallback, this);
    m_Agents[iID] = pAgent;
    holder.Hold(pAgent);
    return pAgent;
}

// Finds the agent serving this request and returns it locked in the holder, or null. Between the
// test and Hold the agent's lock is free, but the mutex keeps the agent in the map and so alive.
CFileUploadAgent* CUploadAgentsCollection::FindMatchingAgent(CMessagingConnectionContext* pContext,
                                                             const uint32_t* puiRoute, int32_t iCount, int32_t iToken,
                                                             CUploadAgentHolder& holder)
{
    TRACE_FRAME("UAC::FMA");
    CMutualExclusionLock lock(m_Mutex);
    for (auto& [iID, pAgent] : m_Agents)
    {
        pAgent->Lock(WAIT_INFINITE);
        const bool bMatch = pAgent->MatchesRequest(pContext, puiRoute, iCount, iToken);
        pAgent->Unlock();
        if (bMatch)
        {
            holder.Hold(pAgent);
            return pAgent;
        }
    }
    return nullptr;
}

void CUploadAgentsCollection::CloseCallback(void* pContext, int32_t iAgentID)
{
    static_cast<CUploadAgentsCollection*>(pContext)->RemoveAgent(iAgentID);
}

// The entry leaves the map under the mutex and the agent is closed outside it. Of two calls for
// the same number only the first finds the entry, so the collection's reference is dropped once.
void CUploadAgentsCollection::RemoveAgent(int32_t iAgentID)
{
    TRACE_FRAME("UAC::RA");
    CFileUploadAgent* pAgent = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        auto it = m_Agents.find(iAgentID);
        if (it == m_Agents.end())
            return;
        pAgent = it->second;
        m_Agents.erase(it);
    }
    pAgent->Close();
    pAgent->Release();
}

// More than one agent can belong to the connection, so the walk goes on after a match.
void CUploadAgentsCollection::HandleConnectionTerminated(CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("UAC::HCT");
    CMutualExclusionLock lock(m_Mutex);
    for (auto& [iID, pAgent] : m_Agents)
    {
        pAgent->Lock(WAIT_INFINITE);
        if (pAgent->GetConnectionContext() == pContext)
            pAgent->OnConnectionTerminated();
        pAgent->Unlock();
    }
}

void CUploadAgentsCollection::HandleOneSecondPeriod()
{
    TRACE_FRAME("UAC::HOSP");
    CMutualExclusionLock lock(m_Mutex);
    for (auto& [iID, pAgent] : m_Agents)
    {
        pAgent->Lock(WAIT_INFINITE);
        pAgent->TakeTrafficSnapshot();
        pAgent->Unlock();
    }
}

// Either flag is enough, and both lead to the same step: all agents shrink their window by a
// quarter. The result is true if at least one still could.
bool CUploadAgentsCollection::ReduceSendingLoad(bool bLocal, bool bRemote)
{
    TRACE_FRAME("UAC::RdSL");
    if (!bLocal && !bRemote)
        return false;
    bool bReduced = false;
    CMutualExclusionLock lock(m_Mutex);
    for (auto& [iID, pAgent] : m_Agents)
    {
        pAgent->Lock(WAIT_INFINITE);
        bReduced |= pAgent->ReduceWindow();
        pAgent->Unlock();
    }
    return bReduced;
}

bool CUploadAgentsCollection::RestoreSendingLoad(bool, bool)
{
    TRACE_FRAME("UAC::RsSL");
    // Only a new file restores a window.
    return false;
}

bool CUploadAgentsCollection::IsSendingLoadReduced()
{
    TRACE_FRAME("UAC::ISLR");
    CMutualExclusionLock lock(m_Mutex);
    for (auto& [iID, pAgent] : m_Agents)
    {
        pAgent->Lock(WAIT_INFINITE);
        const bool bReduced = pAgent->IsWindowReduced();
        pAgent->Unlock();
        if (bReduced)
            return true;
    }
    return false;
}

// Without a buffer it returns the number of agents, so a caller can size one first. Agents may be
// added before the second call, so the capacity limits the copying.
int32_t CUploadAgentsCollection::ListAgents(SUploadAgentInfo* pEntries, int32_t iCapacity)
{
    TRACE_FRAME("UAC::LA");
    CMutualExclusionLock lock(m_Mutex);
    if (!pEntries || iCapacity <= 0)
        return static_cast<int32_t>(m_Agents.size());
    int32_t iCount = 0;
    for (auto& [iID, pAgent] : m_Agents)
    {
        if (iCount >= iCapacity)
            break;
        SUploadAgentInfo& info = pEntries[iCount++];
        pAgent->Lock(WAIT_INFINITE);
        // Cleared first, so an entry used before does not keep an old address when the agent has
        // no connection.
        info = SUploadAgentInfo();
        if (CMessagingConnectionContext* pContext = pAgent->GetConnectionContext())
            pContext->GetRemoteAddressText(info.m_strAddress);
        info.m_strStatus = GetUploadStateName(pAgent->GetState());
        info.m_wsFilePath = pAgent->GetFullPath();
        info.m_dProgress = pAgent->GetProgress();
        const STrafficCounters& traffic = pAgent->GetTrafficCounters();
        info.m_iRate = traffic.m_iLastBytes;
        info.m_iPacketsPerSecond = traffic.m_iLastPackets;
        info.m_llSentSize = traffic.m_llTotalBytes;
        info.m_llSentPackets = traffic.m_llTotalPackets;
        info.m_llIdleTime = static_cast<int64_t>(pAgent->GetMaxInactivityTime());
        pAgent->Unlock();
    }
    return iCount;
}

// Counts agents sending and agents waiting; idle ones are in neither number, so the two need not
// add up to GetAgentsCount. Null pointers are skipped.
bool CUploadAgentsCollection::GetCounters(int32_t* piActive, int32_t* piWaiting)
{
    TRACE_FRAME("UAC::GC");
    int32_t iActive = 0;
    int32_t iWaiting = 0;
    {
        CMutualExclusionLock lock(m_Mutex);
        for (auto& [iID, pAgent] : m_Agents)
        {
            pAgent->Lock(WAIT_INFINITE);
            if (pAgent->GetState() == UPLOAD_STATE_SENDING)
                ++iActive;
            else if (pAgent->GetState() == UPLOAD_STATE_WAITING)
                ++iWaiting;
            pAgent->Unlock();
        }
    }
    if (piActive)
        *piActive = iActive;
    if (piWaiting)
        *piWaiting = iWaiting;
    return true;
}

// Adds up the agents present now, so the total drops when an agent is removed.
bool CUploadAgentsCollection::GetCounters2(int64_t* pllSent, int64_t* pllFailed)
{
    TRACE_FRAME("UAC::GC2");
    int64_t llSent = 0;
    {
        CMutualExclusionLock lock(m_Mutex);
        for (auto& [iID, pAgent] : m_Agents)
        {
            pAgent->Lock(WAIT_INFINITE);
            llSent += pAgent->GetTrafficCounters().m_llTotalBytes;
            pAgent->Unlock();
        }
    }
    if (pllSent)
        *pllSent = llSent;
    if (pllFailed)
        *pllFailed = 0;
    return true;
}

int32_t CUploadAgentsCollection::GetAgentsCount()
{
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int32_t>(m_Agents.size());
}

// The whole map is swapped out under the mutex and the agents are closed without it. An activity
// check ending at the same time can then still take the mutex in RemoveAgent, and finds nothing to
// remove.
void CUploadAgentsCollection::ReleaseAllResources()
{
    TRACE_FRAME("UAC::RAR");
    std::map<int32_t, CFileUploadAgent*> agents;
    {
        CMutualExclusionLock lock(m_Mutex);
        agents.swap(m_Agents);
    }
    for (auto& [iID, pAgent] : agents)
    {
        pAgent->Close();
        pAgent->Release();
    }
}
