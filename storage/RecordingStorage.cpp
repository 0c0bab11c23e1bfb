// The recorders collection: the recorder map and its lookups, the media
// packet path (direct, or buffered for the storage thread), disk accounting,
// the deferred slot tasks and the release of everything at service stop.

#include "storage/RecordingStorage.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/RefCounted.h"
#include "foundation/SideBySide.h"
#include "foundation/Stopwatch.h"
#include "foundation/Streams.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/CaptureDeviceEvent.h"
#include "storage/MediaRecovery.h"
#include "storage/OldFilesRemover.h"

#include <algorithm>
#include <climits>
#include <cstring>

// Media packets enter at HandleMediaPacket and end in CMediaRecorder::HandleMediaPacket, reached
// through FileMediaPacket. Without a packet buffer that happens on the caller's thread; with one,
// the packet is copied into a block of header and payload, and m_FileTask files the blocks later
// in batches. m_CollectionLock guards both recorder maps and the buffer pointer, and m_FilingLock
// keeps one reader at a time on the buffer; m_FilingLock is taken first, so code holding
// m_CollectionLock must not wait for it. Recorders are written to and closed outside
// m_CollectionLock, kept alive by counted references. Shutdown must drain the buffer while the
// maps are still filled.
static_assert(sizeof(SMediaPacketInfo) == RECORDING_BLOCK_HEADER_SIZE,
              "the buffered block header is a copy of the packet descriptor");

namespace
{
// Storage functional states the collection reports.
constexpr int32_t STORAGE_STATE_OK = 1;
constexpr int32_t STORAGE_STATE_FULL = 3;
constexpr int32_t STORAGE_STATE_LIMITED = 4;
constexpr int32_t STORAGE_STATE_FAULTY = 5;

int64_t NowMicroseconds()
{
    return TicksToMicroseconds(GetRawTicks());
}

// Builds one text message with a named integer element for each pair. The level is tested first,
// so a message nobody logs costs no document.
void LogRecord(IXMLLogger* pLogger, int iLevel, const char16_t* wszText,
               std::initializer_list<std::pair<const char16_t*, int64_t>> parameters)
{
    if (!IsLogLevelEnabled(pLogger, iLevel))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    for (const auto& parameter : parameters)
        AppendParameterElementInt64(message, parameter.first, parameter.second);
    LogXMLElement(&message.m_Document, pLogger, iLevel);
}

// Stores a counted reference in the caller's slot, dropping what it held.
CMediaRecorder* HandOut(CMediaRecorder* pRecorder, CMediaRecorder** ppRecorder)
{
    if (ppRecorder && pRecorder)
    {
        // The new reference is taken before the old one is dropped: when the slot already holds
        // this same recorder, the other order could release its last reference. The caller's slot
        // must therefore hold null or a counted recorder on entry. With a null ppRecorder the
        // plain pointer is returned without a reference, so nothing keeps the recorder alive for
        // the caller once the collection lock is gone.
        pRecorder->AddRef();
        if (*ppRecorder)
            (*ppRecorder)->Release();
        *ppRecorder = pRecorder;
    }
    return pRecorder;
}
} // namespace

// Gives back the references taken by CollectAllRecorders or CollectRecordersForPacket. A release
// here can be the last one, which closes a set and waits for the disk, so call it without
// m_CollectionLock held.
void ReleaseMediaRecorders(MediaRecordersList& recorders)
{
    TRACE_FRAME("MRC::RMR");
    for (CMediaRecorder* pRecorder : recorders)
        if (pRecorder)
            pRecorder->Release();
    recorders.clear();
}

CMediaRecordersCollection::CMediaRecordersCollection()
{
    TRACE_FRAME("MRC::MRC");
    // Each slot task is bound with a run handler and an abort handler. ScheduleSlotTask takes a
    // collection reference for every queued task, and the abort handlers return it for a task that
    // does not get to run.
    m_StatusTask.Bind(this, &CMediaRecordersCollection::TaskToHandleNewDeviceStatus,
                      &CMediaRecordersCollection::HandleStatusTaskAborted);
    m_EventTask.Bind(this, &CMediaRecordersCollection::TaskToHandleDeviceEvent,
                     &CMediaRecordersCollection::HandleEventTaskAborted);
    m_DisconnectionTask.Bind(this, &CMediaRecordersCollection::TaskToHandleDeviceDisconnection,
                             &CMediaRecordersCollection::HandleDisconnectionTaskAborted);
    m_FileTask.Bind(this, &CMediaRecordersCollection::FileMediaPacketsTask,
                    &CMediaRecordersCollection::FileMediaPacketsTaskAborted);
    // The masks are bit sets: 31 is 1+2+4+8+16, so the last entry overlaps each of the four before
    // it and also covers bit 8, which has no entry of its own.
    const uint32_t auiMasks[5] = {1, 2, 4, 16, 31};
    for (int i = 0; i < 5; ++i)
    {
        m_StopReasons[i].m_pCollection = this;
        m_StopReasons[i].m_uiMask = auiMasks[i];
    }
    m_pOldFilesRemover = new COldFilesRemover();
    // The remover gets the address of m_Configuration, so it reads the collection's live settings
    // and must not outlive the collection. The writing check set below takes m_CollectionLock
    // itself, which is why the paths to RemoveOldFiles in this file do not hold that lock.
    m_pOldFilesRemover->SetConfiguration(&m_Configuration);
    // Linux deletes open files: the remover leaves alone what a recorder writes.
    m_pOldFilesRemover->SetWritingFileCheck([this](const WideString& wsFolder, const WideString& wsName)
                                            { return IsWritingFile(wsFolder, wsName); });
    // Starts the interval at construction, so the first check due by time comes a full
    // RECORDING_SPACE_CHECK_INTERVAL_US later.
    m_llLastSpaceCheckTime.store(NowMicroseconds(), std::memory_order_relaxed);
}

CMediaRecordersCollection::~CMediaRecordersCollection()
{
    TRACE_FRAME("MRC::~MRC");
    ReleaseAllResources();
}

void CMediaRecordersCollection::SetLogger(IXMLLogger* pLogger)
{
    TRACE_FRAME("MRC::SL");
    m_pLogger = pLogger;
    if (m_pOldFilesRemover)
        m_pOldFilesRemover->SetLogger(pLogger);
}

// Call this before RecoverOpenRecordings, which works from the entries that setting the path loads
// into m_Journal.
void CMediaRecordersCollection::SetJournalFolder(WideStringView wsvDataRoot)
{
    TRACE_FRAME("MRC::SJF");
    m_Journal.SetPath(MakeRecordingJournalPath(wsvDataRoot));
}

int32_t CMediaRecordersCollection::RecoverOpenRecordings()
{
    TRACE_FRAME("MRC::ROR");
    return RecoverOpenRecordingSets(m_Journal, m_Configuration, m_pLogger);
}

// Zero and negative counts are ignored and the old limit stays. The limit is read only when a
// recorder is created, so lowering it stops no recorder that exists.
void CMediaRecordersCollection::SetMaxRecorders(int32_t iCount)
{
    TRACE_FRAME("MRC::SMR");
    if (iCount > 0)
        m_iMaxRecorders.store(iCount, std::memory_order_relaxed);
}

// CreateNewRecorder hands the value to a recorder once, at creation; recorders that already exist
// are not told of a change here.
void CMediaRecordersCollection::SetInterleaveLimit(int64_t llMicroseconds)
{
    TRACE_FRAME("MRC::SIL");
    if (llMicroseconds > 0)
        m_llInterleaveLimit.store(llMicroseconds, std::memory_order_relaxed);
}

// ---- Recorder map ----

CMediaRecorder* CMediaRecordersCollection::FindVideoRecorder(int32_t iDeviceID, int32_t iVideoIndex,
                                                             CMediaRecorder** ppRecorder)
{
    TRACE_FRAME("MRC::FVR");
    CMutualExclusionLock lock(m_CollectionLock);
    // One device can have several recorders, so the range for its ID is walked and the first match
    // wins. The reference is taken inside HandOut while the lock is still held, so EraseRecorder
    // on another thread cannot take the recorder away in between.
    for (auto [it, end] = m_RecordersByDevice.equal_range(iDeviceID); it != end; ++it)
        if (it->second->GetVideoChannel() == iVideoIndex)
            return HandOut(it->second, ppRecorder);
    return nullptr;
}

CMediaRecorder* CMediaRecordersCollection::FindAudioRecorder(int32_t iDeviceID, int32_t iAudioIndex,
                                                             CMediaRecorder** ppRecorder)
{
    TRACE_FRAME("MRC::FAR");
    CMutualExclusionLock lock(m_CollectionLock);
    for (auto [it, end] = m_RecordersByDevice.equal_range(iDeviceID); it != end; ++it)
        if (it->second->GetAudioChannel() == iAudioIndex)
            return HandOut(it->second, ppRecorder);
    return nullptr;
}

CMediaRecorder* CMediaRecordersCollection::FindRecorder(int32_t iDeviceID, int32_t iVideoIndex, int32_t iAudioIndex,
                                                        CMediaRecorder** ppRecorder)
{
    TRACE_FRAME("MRC::FR");
    CMutualExclusionLock lock(m_CollectionLock);
    for (auto [it, end] = m_RecordersByDevice.equal_range(iDeviceID); it != end; ++it)
        if (it->second->GetVideoChannel() == iVideoIndex && it->second->GetAudioChannel() == iAudioIndex)
            return HandOut(it->second, ppRecorder);
    return nullptr;
}

CMediaRecorder* CMediaRecordersCollection::FindRecorderByID(int32_t iRecorderID, CMediaRecorder** ppRecorder)
{
    TRACE_FRAME("MRC::FRBI");
    CMutualExclusionLock lock(m_CollectionLock);
    auto it = m_Recorders.find(iRecorderID);
    return it == m_Recorders.end() ? nullptr : HandOut(it->second, ppRecorder);
}

// Appends to the list without clearing it and returns the number added by this call, not the
// list's size. The caller owes one release for each added entry, through ReleaseMediaRecorders.
int32_t CMediaRecordersCollection::CollectAllRecorders(MediaRecordersList& recorders)
{
    TRACE_FRAME("MRC::CAR");
    CMutualExclusionLock lock(m_CollectionLock);
    recorders.reserve(recorders.size() + m_Recorders.size());
    for (const auto& [iID, pRecorder] : m_Recorders)
    {
        pRecorder->AddRef();
        recorders.push_back(pRecorder);
    }
    return static_cast<int32_t>(m_Recorders.size());
}

int32_t CMediaRecordersCollection::CollectRecordersForPacket(const SMediaPacketInfo& info,
                                                             MediaRecordersList& recorders)
{
    TRACE_FRAME("MRC::CRFP");
    int32_t iCount = 0;
    CMutualExclusionLock lock(m_CollectionLock);
    for (auto [it, end] = m_RecordersByDevice.equal_range(info.m_iDeviceID); it != end; ++it)
        if (it->second->MatchesPacket(info))
        {
            // The reference lets FileMediaPacket write to the recorder after the lock is dropped,
            // even if the recorder leaves the maps in the meantime. Disk writes thus do not hold
            // up lookups or buffering.
            it->second->AddRef();
            recorders.push_back(it->second);
            ++iCount;
        }
    return iCount;
}

bool CMediaRecordersCollection::IsPacketRecorded(const SMediaPacketInfo& info)
{
    TRACE_FRAME("MRC::SPBR");
    CMutualExclusionLock lock(m_CollectionLock);
    for (auto [it, end] = m_RecordersByDevice.equal_range(info.m_iDeviceID); it != end; ++it)
        if (it->second->MatchesPacket(info))
            return true;
    return false;
}

int32_t CMediaRecordersCollection::GetRecordersCount()
{
    TRACE_FRAME("MRC::GRC");
    CMutualExclusionLock lock(m_CollectionLock);
    return static_cast<int32_t>(m_Recorders.size());
}

CMediaRecorder* CMediaRecordersCollection::CreateNewRecorder(int32_t iDeviceID, CMediaRecorder** ppRecorder)
{
    TRACE_FRAME("MRC::CNR");
    TRACE_WATCH(iDeviceID);
    {
        CMutualExclusionLock lock(m_CollectionLock);
        const int32_t iCap = m_iMaxRecorders.load(std::memory_order_relaxed);
        if (static_cast<int32_t>(m_Recorders.size()) >= iCap)
        {
            // The latch allows one warning per run of refusals: the first refusal logs and clears
            // it, later ones stay silent, and a request that finds room sets it again. It is read
            // before the unlock because m_CollectionLock guards it.
            const bool bLog = m_bCapWarningLatch;
            m_bCapWarningLatch = false;
            lock.Unlock();
            if (bLog)
                LogRecord(m_pLogger, LOG_LEVEL_WARNING, u"Recording refused: too many recorders",
                          {{u"Device ID", iDeviceID}, {u"Limit", iCap}});
            return nullptr;
        }
        m_bCapWarningLatch = true;
    }
    auto* pRecorder = new AutoDeleteThreadObjectImpl<CMediaRecorder>();
    // This one reference becomes the map's. The recorder is fully set up before it enters the
    // maps, because from then on a packet thread can find it and write to it.
    pRecorder->AddRef();
    pRecorder->SetDeviceID(iDeviceID);
    pRecorder->SetConfiguration(&m_Configuration);
    pRecorder->SetHub(m_pProtocolManagement);
    pRecorder->SetLogger(m_pLogger);
    pRecorder->SetJournal(&m_Journal);
    pRecorder->SetInterleaveLimit(m_llInterleaveLimit.load(std::memory_order_relaxed));
    {
        CMutualExclusionLock lock(m_CollectionLock);
        pRecorder->SetRecorderID(++m_iLastRecorderID);
        HandOut(pRecorder, ppRecorder);
        // The map keeps the creation reference.
        m_Recorders.emplace(m_iLastRecorderID, pRecorder);
        // The device index holds a plain pointer without a reference of its own. Both maps must
        // therefore change together under one lock, or the index would keep a pointer to a freed
        // recorder.
        m_RecordersByDevice.emplace(iDeviceID, pRecorder);
    }
    return pRecorder;
}

// Takes the recorder out of both maps and passes the map's reference to the caller, who must
// release it; that release may close the set. Returns null for an unknown ID. The index entry is
// looked up by the recorder's current device ID, so that ID must still be the one it was added
// under.
CMediaRecorder* CMediaRecordersCollection::EraseRecorder(int32_t iRecorderID)
{
    TRACE_FRAME("MRC::ER");
    CMutualExclusionLock lock(m_CollectionLock);
    auto it = m_Recorders.find(iRecorderID);
    if (it == m_Recorders.end())
        return nullptr;
    CMediaRecorder* pRecorder = it->second;
    m_Recorders.erase(it);
    for (auto [itDevice, end] = m_RecordersByDevice.equal_range(pRecorder->GetDeviceID()); itDevice != end; ++itDevice)
        if (itDevice->second == pRecorder)
        {
            m_RecordersByDevice.erase(itDevice);
            break;
        }
    return pRecorder;
}

// Draining comes first because filing finds its recorders through the maps: with the maps emptied,
// buffered packets would match nobody and be dropped. The maps are then swapped out under the
// lock, and the slow releases run without it. A recorder that someone else still references closes
// only when that reference goes too.
void CMediaRecordersCollection::StopAllRecordings()
{
    TRACE_FRAME("MRC::StAlRec");
    // What was accepted for recording reaches the files before they close.
    DrainBufferedMediaPackets();
    std::map<int32_t, CMediaRecorder*> recorders;
    {
        CMutualExclusionLock lock(m_CollectionLock);
        recorders.swap(m_Recorders);
        m_RecordersByDevice.clear();
    }
    std::vector<CMediaRecorder*> list;
    list.reserve(recorders.size());
    for (auto& [iID, pRecorder] : recorders)
        list.push_back(pRecorder);
    // Each last release closes a set and waits for its data to reach the
    // disk: many sets close side by side rather than one after another.
    RunSideBySide(list.size(), RECORDING_CLOSE_THREADS, 4, [&list](size_t i) { list[i]->Release(); });
}

// ---- Monitor-handler slots ----

bool CMediaRecordersCollection::ScheduleSlotTask(IScheduler* pScheduler, const char* szName, IScheduledTask* pTask,
                                                 void* pParameter, int32_t iValue)
{
    TRACE_FRAME("MRC::SST");
    if (!pScheduler)
        return false;
    // The reference is taken before Schedule because the task may run and release it on another
    // thread before Schedule returns. On failure it is undone here, and pParameter stays the
    // caller's to free.
    AddRef();
    if (pScheduler->Schedule(0, szName, pTask, nullptr, nullptr, pParameter, iValue))
        return true;
    Release();
    return false;
}

void CMediaRecordersCollection::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status)
{
    TRACE_FRAME("MRC::ACDS");
    IMessagingHub* pHub = m_pProtocolManagement;
    if (!pHub || pHub->IsReleasingResources())
        return;
    // Only the device ID travels with the task; the status object belongs to the caller and may be
    // gone when the task runs.
    ScheduleSlotTask(pHub->GetSendingScheduler(), "accept device status in recorders collection", &m_StatusTask,
                     nullptr, status.DeviceID);
}

void CMediaRecordersCollection::HandleDeviceEvent(const SCaptureDeviceEvent& event)
{
    TRACE_FRAME("MRC::HDE");
    IMessagingHub* pHub = m_pProtocolManagement;
    // Most events start or stop no recording: those cost no copy and no task.
    if (!pHub || pHub->IsReleasingResources() || !EventConcernsRecorders(event))
        return;
    // The task runs after the caller's event may have ended, so it gets its own copy. Once
    // scheduled, the copy belongs to the task, and HandleEventTaskAborted deletes it if the task
    // is aborted; if scheduling fails it is deleted here.
    auto* pCopy = new SCaptureDeviceEvent(event);
    if (!ScheduleSlotTask(pHub->GetSendingScheduler(), "handle device event in recorders collection", &m_EventTask,
                          pCopy, 0))
        delete pCopy;
}

void CMediaRecordersCollection::HandleDeviceDisconnected(int32_t iDeviceID)
{
    TRACE_FRAME("MRC::HDD");
    IMessagingHub* pHub = m_pProtocolManagement;
    if (!pHub || pHub->IsReleasingResources())
        return;
    ScheduleSlotTask(pHub->GetStorageScheduler(), "media recorders device disconnection", &m_DisconnectionTask,
                     nullptr, iDeviceID);
}

void CMediaRecordersCollection::HandleStatusTaskAborted(IScheduler*, void*, int32_t)
{
    TRACE_FRAME("MRC::HSTA");
    Release();
}

void CMediaRecordersCollection::HandleEventTaskAborted(IScheduler*, void* pParameter, int32_t)
{
    TRACE_FRAME("MRC::HETA");
    delete static_cast<SCaptureDeviceEvent*>(pParameter);
    Release();
}

void CMediaRecordersCollection::HandleDisconnectionTaskAborted(IScheduler*, void*, int32_t)
{
    TRACE_FRAME("MRC::HDTA");
    Release();
}

// ---- Media path ----

CSafeStreamBuffer* CMediaRecordersCollection::TakeRecordingBuffer()
{
    // The reference is added under the lock that SetRecordingBuffer holds while replacing the
    // pointer, so the caller can go on reading the buffer even if buffering is turned off
    // meanwhile. The result may be null; otherwise the caller must release it.
    CMutualExclusionLock lock(m_CollectionLock);
    if (m_pPacketBuffer)
        m_pPacketBuffer->AddRef();
    return m_pPacketBuffer;
}

bool CMediaRecordersCollection::HasRecordingBuffer()
{
    CMutualExclusionLock lock(m_CollectionLock);
    return m_pPacketBuffer != nullptr;
}

// Packets no recorder wants are dropped before they take buffer space. The match is made again
// when a block is filed, so a buffered packet goes to the recorders present at that time, not to
// those present when it arrived.
void CMediaRecordersCollection::HandleMediaPacket(const SMediaPacketInfo& info)
{
    TRACE_FRAME("MRC::HMP");
    if (!HasRecordingBuffer())
        FileMediaPacket(info);
    else if (IsPacketRecorded(info))
        BufferMediaPacket(info);
}

bool CMediaRecordersCollection::BufferMediaPacket(const SMediaPacketInfo& info)
{
    TRACE_FRAME("MRC::BMP");
    IMessagingHub* pHub = m_pProtocolManagement;
    // The lock is held from allocation through commit, so packets from several threads enter the
    // buffer one whole block at a time and the buffer cannot be swapped out under the copy.
    CMutualExclusionLock lock(m_CollectionLock);
    IScheduler* pScheduler = pHub ? pHub->GetStorageScheduler() : nullptr;
    CSafeStreamBuffer* pBuffer = m_pPacketBuffer;
    if (info.m_iPayloadLength <= 0 || !info.m_pPayload || !pBuffer || !pScheduler)
        return false;
    const int iBlock = info.m_iPayloadLength + RECORDING_BLOCK_HEADER_SIZE;
    if (info.m_iPayloadLength > INT_MAX - RECORDING_BLOCK_HEADER_SIZE)
        return false;
    uint8_t* pBlock = pBuffer->AllocateBlock(iBlock);
    if (!pBlock)
    {
        m_llPacketsNotRecorded.fetch_add(1, std::memory_order_relaxed);
        // Logs the first packet of a run that finds no room; the latch is set again by the next
        // successful allocation. Each lost packet is still counted in m_llPacketsNotRecorded.
        if (m_bBufferWarningLatch)
            LogRecord(m_pLogger, LOG_LEVEL_WARNING, u"Cannot buffer media packet for recording",
                      {{u"Allocation size", iBlock}, {u"Available size", pBuffer->GetLargestFreeBlock()}});
        m_bBufferWarningLatch = false;
        return false;
    }
    m_bBufferWarningLatch = true;
    std::memcpy(pBlock, &info, RECORDING_BLOCK_HEADER_SIZE);
    std::memcpy(pBlock + RECORDING_BLOCK_HEADER_SIZE, info.m_pPayload, static_cast<size_t>(info.m_iPayloadLength));
    if (!pBuffer->CommitWholeBlock(pBlock, iBlock))
    {
        m_llPacketsNotRecorded.fetch_add(1, std::memory_order_relaxed);
        LogRecord(m_pLogger, LOG_LEVEL_ERROR, u"Recording block buffer commit failure", {{u"Allocation Size", iBlock}});
        return false;
    }
    // Only the thread that turns the flag from false to true schedules the task, so one run serves
    // many packets. A false return here means that a task is already pending, not that the packet
    // was lost: its block is committed by now.
    bool bExpected = false;
    if (!m_bFileTaskPending.compare_exchange_strong(bExpected, true))
        return false;
    // The task holds a reference to the collection until it ends or is aborted.
    AddRef();
    if (pScheduler->Schedule(0, "file media packet", &m_FileTask, nullptr, nullptr, this, 0))
        return true;
    m_bFileTaskPending.store(false);
    Release();
    return false;
}

void CMediaRecordersCollection::FileMediaPacketsTask(IScheduler*, void*, int32_t, bool* pbRearm)
{
    TRACE_FRAME("MRC::FMPT");
    FileNextBufferedMediaPackets(RECORDING_PACKETS_PER_FILE_RUN);
    IMessagingHub* pHub = m_pProtocolManagement;
    // While the hub is releasing its resources the task does not rearm. Blocks still unread stay
    // in the buffer, where the drain in StopAllRecordings can reach them.
    const bool bStopping = !pHub || pHub->IsReleasingResources();
    CSafeStreamBuffer* pBuffer = TakeRecordingBuffer();
    bool bMore = pBuffer && pBuffer->GetAvailableToRead() > 0;
    if (bMore && !bStopping && pbRearm)
    {
        // Still pending: the next run takes the next packets.
        *pbRearm = true;
        pBuffer->Release();
        return;
    }
    m_bFileTaskPending.store(false);
    // A packet committed while this run was ending saw the task pending and
    // scheduled nothing: run once more for it.
    bMore = pBuffer && pBuffer->GetAvailableToRead() > 0;
    if (pBuffer)
        pBuffer->Release();
    // Between clearing the flag and this exchange, a packet thread may have set it and scheduled a
    // task with its own reference. If so, the exchange fails and this run ends, returning its
    // reference below. If it succeeds, this run keeps its reference for the next one.
    bool bExpected = false;
    if (bMore && !bStopping && pbRearm && m_bFileTaskPending.compare_exchange_strong(bExpected, true))
    {
        *pbRearm = true;
        return;
    }
    Release();
}

void CMediaRecordersCollection::FileMediaPacketsTaskAborted(IScheduler*, void*, int32_t)
{
    TRACE_FRAME("MRC::FMPTA");
    // Clearing the flag lets the next buffered packet schedule a fresh task, which also files the
    // blocks this one left unread. Left set, it would keep any new task from being scheduled.
    m_bFileTaskPending.store(false);
    Release();
}

int32_t CMediaRecordersCollection::FileNextBufferedMediaPackets(int32_t iLimit)
{
    TRACE_FRAME("MRC::FNBMP");
    CSafeStreamBuffer* pBuffer = TakeRecordingBuffer();
    if (!pBuffer)
        return 0;
    // The storage task and DrainBufferedMediaPackets can both get here. Without this lock both
    // could peek the same block and file it twice, or release it under each other.
    CMutualExclusionLock filing(m_FilingLock);
    int32_t iFiled = 0;
    while (iFiled < iLimit)
    {
        int iAvailable = 0;
        uint8_t* pBlock = pBuffer->PeekBlockToRead(&iAvailable);
        if (!pBlock || iAvailable <= 0)
            break;
        if (iAvailable < RECORDING_BLOCK_HEADER_SIZE)
        {
            LogRecord(m_pLogger, LOG_LEVEL_ERROR, u"Cannot extract media packet from recording buffer",
                      {{u"Available", iAvailable}, {u"Header size", RECORDING_BLOCK_HEADER_SIZE}});
            break;
        }
        SMediaPacketInfo info;
        std::memcpy(&info, pBlock, RECORDING_BLOCK_HEADER_SIZE);
        // The copied header still carries the payload pointer of the original caller, whose memory
        // may be gone. It is pointed at the bytes that follow the header in the block instead.
        info.m_pPayload = pBlock + RECORDING_BLOCK_HEADER_SIZE;
        // BufferMediaPacket stores no block without payload, so such a length means the read
        // position no longer sits on a header. The next header cannot be found from here, so the
        // reset gives up everything buffered. The same holds below when the length exceeds what is
        // there, say 6000 claimed with 5000 bytes after the header.
        if (info.m_iPayloadLength < 1)
        {
            LogRecord(m_pLogger, LOG_LEVEL_ERROR, u"Negative media packet data length -> Reset buffer",
                      {{u"Data length", info.m_iPayloadLength}});
            pBuffer->Reset();
            break;
        }
        if (iAvailable - RECORDING_BLOCK_HEADER_SIZE < info.m_iPayloadLength)
        {
            LogRecord(m_pLogger, LOG_LEVEL_WARNING,
                      u"Available read size for recording media packet too small -> Reset buffer",
                      {{u"Available", iAvailable},
                       {u"Header size", RECORDING_BLOCK_HEADER_SIZE},
                       {u"Data length", info.m_iPayloadLength}});
            pBuffer->Reset();
            break;
        }
        FileMediaPacket(info);
        // Released only after filing, because info.m_pPayload points into this block. The size
        // must equal the one committed, header plus payload, so that the next peek starts on the
        // next header.
        pBuffer->ReleaseReadBlock(pBlock, info.m_iPayloadLength + RECORDING_BLOCK_HEADER_SIZE);
        ++iFiled;
    }
    filing.Unlock();
    pBuffer->Release();
    return iFiled;
}

// With INT_MAX as the limit, the loop runs until the buffer is empty or a block is unusable. If
// the storage task is in the middle of a batch, this waits for that batch to end and then files
// the rest.
int32_t CMediaRecordersCollection::DrainBufferedMediaPackets()
{
    TRACE_FRAME("MRC::DBMP");
    return FileNextBufferedMediaPackets(INT_MAX);
}

void CMediaRecordersCollection::FileMediaPacket(const SMediaPacketInfo& info)
{
    TRACE_FRAME("MRC::FMP");
    MediaRecordersList recorders;
    if (CollectRecordersForPacket(info, recorders) == 0)
        return;
    for (CMediaRecorder* pRecorder : recorders)
    {
        // A positive result is the number of bytes written, zero needs no accounting, and a
        // negative one is a failure. Failures count per recorder: one packet refused by two
        // recorders adds two to m_llPacketsNotRecorded.
        const int32_t iResult = pRecorder->HandleMediaPacket(info);
        if (iResult > 0)
            AccountWrittenBytes(iResult);
        else if (iResult < 0)
        {
            m_llPacketsNotRecorded.fetch_add(1, std::memory_order_relaxed);
            HandleRecorderWriteFailure(pRecorder);
        }
    }
    ReleaseMediaRecorders(recorders);
}

void CMediaRecordersCollection::AccountWrittenBytes(int32_t iBytes)
{
    TRACE_FRAME("MRC::AWB");
    m_llTotalBytesFiled.fetch_add(iBytes, std::memory_order_relaxed);
    // fetch_add returns the old value, so the new bytes are added again to get the current sum:
    // 900 before and 200 written gives 1100. A split threshold smaller than
    // RECORDING_SPACE_CHECK_BYTES lowers the limit, so a check comes due after about one file's
    // worth of data. The sum must exceed the limit; reaching it exactly is not enough.
    const int64_t llSince = m_llBytesSinceSpaceCheck.fetch_add(iBytes, std::memory_order_relaxed) + iBytes;
    if (!m_Configuration.m_bDeleteOldFiles)
        return;
    int64_t llThreshold = RECORDING_SPACE_CHECK_BYTES;
    if (m_Configuration.m_llFileSizeSplitThreshold > 0 && m_Configuration.m_llFileSizeSplitThreshold < llThreshold)
        llThreshold = m_Configuration.m_llFileSizeSplitThreshold;
    const int64_t llNow = NowMicroseconds();
    int64_t llLast = m_llLastSpaceCheckTime.load(std::memory_order_relaxed);
    const bool bBytesDue = llSince > llThreshold;
    const bool bTimeDue = llNow - llLast >= RECORDING_SPACE_CHECK_INTERVAL_US;
    if (!bBytesDue && !bTimeDue)
        return;
    // One thread wins the check; the others go on writing.
    if (!m_llLastSpaceCheckTime.compare_exchange_strong(llLast, llNow))
        return;
    m_llBytesSinceSpaceCheck.store(0, std::memory_order_relaxed);
    RunOldFilesCheck();
}

bool CMediaRecordersCollection::RunOldFilesCheck()
{
    TRACE_FRAME("MRC::ROFC");
    if (!m_Configuration.m_bDeleteOldFiles || !m_pOldFilesRemover)
        return false;
    // Every run restarts the interval, including those after a write failure or on request, so a
    // check due by time does not follow right behind. False also means that deletion is off or the
    // remover is already gone.
    m_llLastSpaceCheckTime.store(NowMicroseconds(), std::memory_order_relaxed);
    return m_pOldFilesRemover->RemoveOldFiles();
}

// Tries to make room first and reports a storage state to the hub only when deletion is off or the
// check returned false. The recorder is still referenced by FileMediaPacket's list, so closing its
// file here is possible even if it has left the maps.
void CMediaRecordersCollection::HandleRecorderWriteFailure(CMediaRecorder* pRecorder)
{
    TRACE_FRAME("MRC::HRWF");
    if (m_Configuration.m_bDeleteOldFiles)
    {
        m_llBytesSinceSpaceCheck.store(0, std::memory_order_relaxed);
        if (RunOldFilesCheck())
        {
            // Space was freed (or there was none to free): the next packet
            // opens a fresh set once the recorder's wait is over.
            pRecorder->CloseFile();
            pRecorder->ClearCreateFailed();
            return;
        }
    }
    IMessagingHub* pHub = m_pProtocolManagement;
    if (!pHub)
        return;
    const int32_t iState = pHub->GetStorageFunctionalState();
    const WideString& wsRoot = m_Configuration.GetRootDirectory(RECORDING_FOLDER_KIND_RECORDINGS);
    // Only a state of OK or LIMITED is replaced. Once FULL or FAULTY is reported, further failing
    // packets neither query the disk again nor overwrite it.
    if ((iState != STORAGE_STATE_OK && iState != STORAGE_STATE_LIMITED) || wsRoot.empty())
        return;
    uint64_t ullTotal = 0;
    uint64_t ullFree = 0;
    int32_t iNewState = STORAGE_STATE_FAULTY;
    // Full means less than 1/256 of the disk is free: on a 512 GiB disk that is below 2 GiB. With
    // 1 GiB free the state becomes FULL, with 3 GiB FAULTY, and FAULTY also stands when the free
    // space cannot be read.
    if (GetDiskFreeSpace(wsRoot, ullTotal, ullFree) && ullFree < ullTotal / 256)
        iNewState = STORAGE_STATE_FULL;
    pHub->SetStorageFunctionalState(iNewState);
}

bool CMediaRecordersCollection::SetRecordingBuffer(int32_t iSize)
{
    TRACE_FRAME("MRC::SRB");
    TRACE_WATCH(iSize);
    if (iSize < 0)
        return false;
    CMutualExclusionLock lock(m_CollectionLock);
    if (iSize == 0)
    {
        if (!m_pPacketBuffer)
            return true;
        // Buffering is not turned off while packets wait to be filed; the caller gets false and
        // can try again after a drain.
        if (m_pPacketBuffer->GetAvailableToRead() > 0)
            return false;
        ReleaseSticky(&m_pPacketBuffer);
        m_pPacketBuffer = nullptr;
        return true;
    }
    bool bCreated = false;
    if (!m_pPacketBuffer)
    {
        m_pPacketBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
        m_pPacketBuffer->AddRef();
        bCreated = true;
    }
    const bool bResized = m_pPacketBuffer->GetCapacity() == iSize || m_pPacketBuffer->SetCapacity(iSize);
    // A new buffer that could not get its capacity is dropped, so HandleMediaPacket goes on filing
    // directly. A buffer that existed before stays in place when resizing fails.
    if (!bResized && bCreated)
    {
        ReleaseSticky(&m_pPacketBuffer);
        m_pPacketBuffer = nullptr;
    }
    return bResized;
}

// ---- Disk ----

bool CMediaRecordersCollection::IsWritingFile(const WideString& wsDirectory, const WideString& wsName)
{
    TRACE_FRAME("MRC::IWF");
    CMutualExclusionLock lock(m_CollectionLock);
    for (const auto& [iID, pRecorder] : m_Recorders)
        if (pRecorder->IsWritingFile(wsDirectory, wsName))
            return true;
    return false;
}

int32_t CMediaRecordersCollection::WriteRecordersText(char* szBuffer, int32_t iSize)
{
    TRACE_FRAME("MRC::WRT");
    if (!szBuffer || iSize <= 0)
        return 0;
    szBuffer[0] = '\0';
    CMutualExclusionLock lock(m_CollectionLock);
    if (m_Recorders.empty())
    {
        constexpr char szNone[] = "No recordings.\r\n";
        // The text is 16 characters, so it needs 17 bytes with its terminator. A smaller buffer is
        // left with an empty string and the result is 0; the returned length never includes the
        // terminator.
        if (static_cast<int32_t>(sizeof(szNone)) > iSize)
            return 0;
        std::memcpy(szBuffer, szNone, sizeof(szNone));
        return static_cast<int32_t>(sizeof(szNone) - 1);
    }
    int32_t iWritten = 0;
    for (const auto& [iID, pRecorder] : m_Recorders)
    {
        const int32_t iLeft = iSize - iWritten;
        if (iLeft <= 1)
            break;
        const int32_t iLength = pRecorder->WriteStateText(szBuffer + iWritten, iLeft);
        // Only whole recorder texts are kept. With 20 bytes left, a text of 19 fits with its
        // terminator, while a length of 20 does not advance iWritten, and the terminator set below
        // cuts it off again. The loop goes on, since a later, shorter text may still fit.
        if (iLength > 0 && iLength < iLeft)
            iWritten += iLength;
        szBuffer[iWritten] = '\0';
    }
    return iWritten;
}

void CMediaRecordersCollection::RemoveOldFilesIfNeeded()
{
    TRACE_FRAME("MRC::ROFIN");
    m_llBytesSinceSpaceCheck.store(0, std::memory_order_relaxed);
    RunOldFilesCheck();
}

int32_t CMediaRecordersCollection::RemoveAllFiles(const WideString& wsRelativePath, int32_t iRootKind)
{
    TRACE_FRAME("MRC::RAF");
    return m_pOldFilesRemover ? m_pOldFilesRemover->RemoveAllFiles(wsRelativePath, iRootKind) : 0;
}

// ---- Release ----

void CMediaRecordersCollection::ReleaseAllResources()
{
    TRACE_FRAME("MRC::RelAllRes");
    CancelAllRecordingStops();
    // Recordings stop while the buffer, the remover and the hub are still there, because draining
    // reads the first and filing may use the other two. The destructor calls this method again; by
    // then the maps are empty and the remover and buffer pointers are null, so those steps have
    // nothing left to do.
    StopAllRecordings();
    if (IMessagingHub* pHub = m_pProtocolManagement)
    {
        if (IScheduler* pSending = pHub->GetSendingScheduler())
        {
            pSending->RemoveTasks(&m_StatusTask, nullptr);
            pSending->RemoveTasks(&m_EventTask, nullptr);
        }
        if (IScheduler* pStorage = pHub->GetStorageScheduler())
        {
            pStorage->RemoveTasks(&m_DisconnectionTask, nullptr);
            pStorage->RemoveTasks(&m_FileTask, nullptr);
        }
    }
    delete m_pOldFilesRemover;
    m_pOldFilesRemover = nullptr;
    {
        CMutualExclusionLock lock(m_CollectionLock);
        if (m_pPacketBuffer)
        {
            ReleaseSticky(&m_pPacketBuffer);
            m_pPacketBuffer = nullptr;
        }
    }
    // Comes last because the schedulers used above are reached through the hub.
    ReleaseProtocolManagement();
}
