/*
 * Gathers log lines in a memory buffer and moves them into one text file per local day. The Log
 * methods append under m_AppendMutex and call TriggerFlush when space runs low or an error comes
 * in. With a scheduler this queues FlushTask, which drains the buffer in SaveLog under
 * m_SaveMutex; without one SaveLog runs on the logging thread. m_bFlushArmed holds further
 * triggers back while a triggered flush is pending. Text reaches a file only once storage is set
 * and ScheduleNextLogFile(false), which needs a scheduler, has set the log day.
 */
#include "foundation/logging/DailyDebugLog.h"

#include "documents/XMLDocument.h"
#include "foundation/FileAccess.h"
#include "foundation/Format.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/RefCounted.h"
#include "foundation/Streams.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/LogRecorder.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace
{
// Where a file continues after a restart or a configuration change.
constexpr char FILE_SEPARATOR_LINE[] = "\r\n-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\r\n";

// Saving logs failures of its own, which reach this log again on the same
// thread: the nested call must not take the save lock a second time.
class CLockUnlessHeld
{
public:
    // m_bTaken stays false when this thread already owns the mutex, so the end of a nested call
    // does not unlock the save around it.
    explicit CLockUnlessHeld(CMutualExclusion& mutex)
        : m_Mutex(mutex), m_bTaken(!mutex.IsLockedByCurrentThread() && mutex.Lock(WAIT_INFINITE))
    {
    }
    ~CLockUnlessHeld()
    {
        if (m_bTaken)
            m_Mutex.Unlock();
    }
    CLockUnlessHeld(const CLockUnlessHeld&) = delete;
    CLockUnlessHeld& operator=(const CLockUnlessHeld&) = delete;

private:
    CMutualExclusion& m_Mutex;
    bool m_bTaken;
};
}

CDailyDebugLog::CDailyDebugLog() : m_pFile(std::make_unique<CFileAccess>())
{
    TRACE_FRAME("DDL::DDL");
    m_pBuffer = new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>();
    // The log's own reference on the buffer, given back in Shutdown. The capacity stays 0 until
    // SetBufferCapacity is called.
    m_pBuffer->AddRef();
    m_pBuffer->SetCapacity(0);
    m_LogDay.Clear();
}

CDailyDebugLog::~CDailyDebugLog()
{
    TRACE_FRAME("DDL::~DDL");
    Shutdown();
}

void CDailyDebugLog::SetStorage(CMediaRecorderConfiguration* pStorage)
{
    TRACE_FRAME("DDL::SS");
    {
        CLockUnlessHeld save(m_SaveMutex);
        m_pStorage = pStorage;
    }
    // The flag starts false, so lines logged before storage is set gather in the buffer without
    // triggering saves.
    m_bFlushArmed.store(true, std::memory_order_relaxed);
}

void CDailyDebugLog::SetNewFileCallback(PFN_NEW_DAILY_LOG_FILE pfnCallback, void* pContext)
{
    TRACE_FRAME("DDL::SNFC");
    CLockUnlessHeld save(m_SaveMutex);
    m_pfnNewFile = pfnCallback;
    m_pNewFileContext = pContext;
}

void CDailyDebugLog::SetBufferCapacity(int32_t iCapacity)
{
    TRACE_FRAME("DDL::SBC");
    TRACE_WATCH(iCapacity);
    // Producers hold the same lock from AllocateBlock to CommitWriteBlock, so the capacity cannot
    // change under a block being filled.
    CMutualExclusionLock append(m_AppendMutex);
    m_iBufferCapacity.store(iCapacity, std::memory_order_relaxed);
    if (m_pBuffer)
        m_pBuffer->SetCapacity(iCapacity);
}

void CDailyDebugLog::SetScheduler(IScheduler* pScheduler)
{
    TRACE_FRAME("DDL::SSch");
    IScheduler* pOld = nullptr;
    {
        CMutualExclusionLock lock(m_SchedulerMutex);
        if (pScheduler == m_pScheduler)
            return;
        if (pScheduler)
            pScheduler->AddRef();
        pOld = m_pScheduler;
        m_pScheduler = pScheduler;
    }
    // Released outside the lock, so whatever the last release sets off does not run under
    // m_SchedulerMutex. Tasks already queued on the old scheduler are not moved.
    if (pOld)
        pOld->Release();
}

// Returns the scheduler with a reference the caller must release, or null. The reference keeps it
// alive if another thread replaces it meanwhile.
IScheduler* CDailyDebugLog::GetScheduler()
{
    CMutualExclusionLock lock(m_SchedulerMutex);
    if (m_pScheduler)
        m_pScheduler->AddRef();
    return m_pScheduler;
}

SDateTime CDailyDebugLog::GetLogDay()
{
    CLockUnlessHeld save(m_SaveMutex);
    return m_LogDay;
}

bool CDailyDebugLog::GetLocalTime(SDateTime& now)
{
    // Lines come in bursts: the conversion to local time (which serialises
    // threads in the C library) is made once per second and thread.
    struct SCachedSecond
    {
        // A value no real second can reach, so a thread's first call converts.
        uint64_t m_ullSecond = UINT64_MAX;
        SDateTime m_Local;
        bool m_bValid = false;
    };
    thread_local SCachedSecond t_Cache;
    const uint64_t ullNow = GetSystemTimeAsFileTime100ns();
    // The clock counts 100 ns units, ten million to the second.
    const uint64_t ullSecond = ullNow / 10000000;
    if (ullSecond != t_Cache.m_ullSecond)
    {
        t_Cache.m_bValid = FileTimeToLocalDateTime(ullSecond * 10000000, t_Cache.m_Local);
        // Stored after a failed conversion as well: the failure is then returned for the rest of
        // that second instead of being tried again for each line.
        t_Cache.m_ullSecond = ullSecond;
    }
    now = t_Cache.m_Local;
    return t_Cache.m_bValid;
}

void CDailyDebugLog::ScheduleNextLogFile(bool bNow)
{
    TRACE_FRAME("DDL::SNLF");
    TRACE_WATCH(bNow);
    IScheduler* pScheduler = GetScheduler();
    if (!pScheduler)
    {
        // Saving on this thread; a save that logs reaches here again and
        // leaves the text to the save under way.
        if (bNow && !m_SaveMutex.IsLockedByCurrentThread())
            SaveLog(false);
        return;
    }
    int64_t llDelay = 0;
    // Disarmed before the task is queued, so triggers arriving until the save has run do not queue
    // more flushes.
    if (bNow)
        m_bFlushArmed.store(false, std::memory_order_relaxed);
    else
    {
        CLockUnlessHeld save(m_SaveMutex);
        // Value 1 marks the midnight flush and 0 an immediate one. Removing the pending midnight
        // task first keeps a repeated call from leaving two; immediate flushes stay queued.
        pScheduler->RemoveTasks(nullptr, FlushTask, this, 1);
        SDateTime now;
        GetLocalTime(now);
        // Day and delay come from the same clock reading. At 23:59:50 the day is 86390 seconds
        // old, so the delay is 86401 - 86390 = 11 seconds, passed as 11000000 microseconds. An
        // invalid time makes the log day invalid, no midnight task is queued and later saves that
        // need to open a file leave the text buffered.
        m_LogDay = now;
        if (!now.IsValid())
        {
            pScheduler->Release();
            return;
        }
        // One second after the next local midnight.
        llDelay = (86401 - static_cast<int64_t>(now.GetSecondsOfDay())) * 1000000;
    }
    // The queued task owns this reference, so the log outlives it. FlushTask or TaskAborted gives
    // it back; if the scheduler refuses the task, it is given back here.
    AddRef();
    if (!pScheduler->Schedule(llDelay, "flush daily log", nullptr, FlushTask, TaskAborted, this, bNow ? 0 : 1))
        Release();
    pScheduler->Release();
}

void CDailyDebugLog::TriggerFlush()
{
    TRACE_FRAME("DDL::TF");
    IScheduler* pScheduler = GetScheduler();
    if (!pScheduler)
    {
        // The flag is only read here; ScheduleNextLogFile then saves directly, unless this thread
        // is already inside a save.
        if (IsFlushArmed())
            ScheduleNextLogFile(true);
        return;
    }
    // Exactly one trigger schedules the flush; the save arms it again.
    if (m_bFlushArmed.exchange(false, std::memory_order_relaxed))
    {
        AddRef();
        if (!pScheduler->Schedule(0, "flush daily log", nullptr, FlushTask, TaskAborted, this, 0))
            Release();
    }
    pScheduler->Release();
}

void CDailyDebugLog::FlushTask(IScheduler*, void* pParameter, int32_t iValue, bool*)
{
    auto* pLog = static_cast<CDailyDebugLog*>(pParameter);
    pLog->SaveLog(iValue != 0);
    // May be the last reference and destroy the log, so nothing may touch pLog after it.
    pLog->Release();
}

void CDailyDebugLog::ConfigChangedTask(IScheduler*, void* pParameter, int32_t, bool*)
{
    auto* pLog = static_cast<CDailyDebugLog*>(pParameter);
    pLog->ReopenAndSave();
    pLog->Release();
}

void CDailyDebugLog::TaskAborted(IScheduler*, void* pParameter, int32_t)
{
    static_cast<CDailyDebugLog*>(pParameter)->Release();
}

bool CDailyDebugLog::OpenLogFile()
{
    TRACE_FRAME("DDL::OLF");
    WideString wsRelative, wsPath;
    // The folder and the name follow m_LogDay, not the clock, so a flush that runs just after
    // midnight still writes to the day that ended.
    if (!m_pStorage->CreateRecordingFolderForTime(RECORDING_FOLDER_KIND_RECORDINGS, m_LogDay, 0, wsRelative, wsPath))
        return false;
    AppendPathSeparator(wsPath);
    char16_t wszName[64];
    FormatWideText(wszName, 64, u"DebugLog_%04d_%02d_%02d.txt", m_LogDay.m_iYear, m_LogDay.m_iMonth, m_LogDay.m_iDay);
    wsPath += wszName;
    const char16_t* wszPath = wsPath.c_str();
    TRACE_WATCH(wszPath);
    if (!m_pFile->Open(wsPath, FILE_MODE_OPEN_ALWAYS, true))
        return false;
    const uint64_t ullSize = m_pFile->GetSize();
    // Size 0 means a new file, which starts with the byte order mark; otherwise writing goes on at
    // the end, behind the separator line. The length passed leaves out the literal's terminating
    // zero.
    if (ullSize == 0)
        m_pFile->WriteUtf8Bom();
    else if (m_pFile->SetPosition(ullSize))
        m_pFile->Write(FILE_SEPARATOR_LINE, static_cast<int>(sizeof(FILE_SEPARATOR_LINE) - 1));
    return true;
}

void CDailyDebugLog::SaveLog(bool bNewFile)
{
    TRACE_FRAME("DDL::SL");
    TRACE_WATCH(bNewFile);
    CLockUnlessHeld save(m_SaveMutex);
    // True before SetStorage and after Shutdown. A flush task that runs late ends here.
    if (!m_pFile || !m_pStorage)
        return;
    // Called before the loop below, so that the loop also drains what the callback logs. The save
    // lock is held meanwhile.
    if (bNewFile && m_pfnNewFile)
        m_pfnNewFile(static_cast<ITextLogger*>(this), m_pNewFileContext);
    // Only the save reads the stream buffer, and Shutdown lets go of it
    // under the save lock too.
    CSafeStreamBuffer* pBuffer = m_pBuffer;
    bool bOpenFailed = false;
    int iLength = 0;
    while (pBuffer)
    {
        // Each round asks again, so lines that other threads append during the save are written
        // too.
        uint8_t* pBlock = pBuffer->PeekBlockToRead(&iLength);
        if (!pBlock)
            break;
        if (!m_pFile->IsOpen())
        {
            // No log day yet: the text waits in the buffer.
            if (!m_LogDay.IsValid())
                break;
            if (!OpenLogFile())
            {
                bOpenFailed = true;
                break;
            }
        }
        m_pFile->Write(pBlock, iLength);
        // Only after the write: the bytes still lie in the buffer, and releasing them lets
        // producers reuse the space.
        pBuffer->ReleaseReadBlock(pBlock, iLength);
    }
    if (bOpenFailed)
    {
        // Nothing is retried until the next midnight flush or configuration
        // change. A midnight flush still moves on to the next day, so that
        // the next save opens that day's file.
        m_bFlushArmed.store(false, std::memory_order_relaxed);
        if (bNewFile)
            ScheduleNextLogFile(false);
        return;
    }
    if (bNewFile)
    {
        // Closed before the log day moves on. The loop opens a file only when none is open, so a
        // file left open would also take the next day's lines.
        m_pFile->Close();
        ScheduleNextLogFile(false);
    }
    else if (m_pFile->IsOpen())
        m_pFile->Flush();
    // Set last, so a flush that disarmed the flag keeps triggers back until the buffer is drained.
    m_bFlushArmed.store(true, std::memory_order_relaxed);
}

void CDailyDebugLog::ReopenAndSave()
{
    TRACE_FRAME("DDL::RAS");
    // Held across the close and the save, so no other thread's save can reopen the file in
    // between; SaveLog finds the lock held and does not take it again.
    CLockUnlessHeld save(m_SaveMutex);
    if (m_pFile)
        m_pFile->Close();
    // A failed open leaves the flag off; arming it here lets triggers work again under the new
    // settings. If the open fails once more, SaveLog turns it off again.
    m_bFlushArmed.store(true, std::memory_order_relaxed);
    SaveLog(false);
}

void CDailyDebugLog::HandleConfigurationChange()
{
    TRACE_FRAME("DDL::HCC");
    IScheduler* pScheduler = GetScheduler();
    if (pScheduler)
    {
        AddRef();
        if (!pScheduler->Schedule(0, "config changed", nullptr, ConfigChangedTask, TaskAborted, this, 0))
            Release();
        pScheduler->Release();
        return;
    }
    // With the flag armed, this error line is saved at once on this thread, before the file is
    // closed and reopened.
    LogText(LOG_LEVEL_ERROR, "Daily debug Log: configuration change, NULL storage scheduler!");
    ReopenAndSave();
}

// Lets go of everything in turn: first the scheduler, so that GetScheduler hands out none, then
// the buffer and the file. No save runs here, so text still buffered is lost unless SaveLog ran
// before. A second call, such as the destructor's, finds null pointers and has nothing left to
// release.
void CDailyDebugLog::Shutdown()
{
    TRACE_FRAME("DDL::SD");
    IScheduler* pScheduler = nullptr;
    {
        CMutualExclusionLock lock(m_SchedulerMutex);
        pScheduler = m_pScheduler;
        m_pScheduler = nullptr;
    }
    if (pScheduler)
    {
        pScheduler->RemoveTasks(nullptr, FlushTask, this, 1);
        pScheduler->Release();
    }
    CLockUnlessHeld save(m_SaveMutex);
    CSafeStreamBuffer* pBuffer = nullptr;
    {
        // The save lock is taken before the append lock. Logging threads drop the append lock
        // before they trigger a save, so the two are not taken in the opposite order.
        CMutualExclusionLock append(m_AppendMutex);
        pBuffer = m_pBuffer;
        m_pBuffer = nullptr;
    }
    if (pBuffer)
        pBuffer->Release();
    if (m_pFile)
    {
        m_pFile->Close();
        m_pFile.reset();
    }
}

int CDailyDebugLog::GetLogLevel()
{
    return m_iLevel.load(std::memory_order_relaxed);
}

void CDailyDebugLog::SetLogLevel(int32_t iLevel)
{
    TRACE_FRAME("DDL::SLL");
    TRACE_WATCH(iLevel);
    m_iLevel.store(std::clamp(iLevel, LOG_LEVEL_STATUS, LOG_LEVEL_ERROR), std::memory_order_relaxed);
}

// Returns whether a flush is due, not whether the text was stored. The caller triggers the flush
// after the append lock is released.
bool CDailyDebugLog::AddText(const char* szText, int32_t iLength, bool bWithTime)
{
    TRACE_FRAME("DDL::AT");
    TRACE_WATCH(iLength);
    SDateTime now;
    if (bWithTime)
        GetLocalTime(now);
    CMutualExclusionLock append(m_AppendMutex);
    if (!m_pBuffer)
        return false;
    // 9 bytes of time, 2 of CR LF and 1 for the terminator: a text of 5 bytes takes a block of 17,
    // of which 16 are committed.
    const int32_t iBlock = bWithTime ? iLength + 12 : iLength;
    if (uint8_t* pBlock = iBlock > 0 ? m_pBuffer->AllocateBlock(iBlock) : nullptr)
    {
        char* szBlock = reinterpret_cast<char*>(pBlock);
        int32_t iWritten = iLength;
        if (bWithTime)
        {
            // "hh:mm:ss " and CR LF around the text; the block's last byte
            // takes the formatter's terminator.
            iWritten = FormatText(szBlock, iBlock, "%02d:%02d:%02d %.*s\r\n", now.m_iHour, now.m_iMinute,
                                  now.m_iSecond, iLength, szText);
            // Any other count means the line was not formatted whole; committing 0 bytes hands the
            // block back without text.
            if (iWritten != iLength + 11)
                iWritten = 0;
        }
        else
            std::memcpy(szBlock, szText, static_cast<size_t>(iLength));
        m_pBuffer->CommitWriteBlock(pBlock, iWritten, iBlock);
    }
    // Due once less than half the capacity is free: with 65536 bytes, when free space drops below
    // 32768.
    return IsFlushArmed() && m_pBuffer->GetFreeSpace() < m_iBufferCapacity.load(std::memory_order_relaxed) / 2;
}

bool CDailyDebugLog::AddFormattedText(const char* szFormat, va_list args)
{
    TRACE_FRAME("DDL::AFT");
    CMutualExclusionLock append(m_AppendMutex);
    if (!m_pBuffer)
        return false;
    // The length is unknown before formatting, so the largest block is reserved, the text is
    // formatted in place and only the used part is committed.
    if (uint8_t* pBlock = m_pBuffer->AllocateBlock(FORMATTED_BLOCK))
    {
        char* szBlock = reinterpret_cast<char*>(pBlock);
        const int32_t iWritten = FormatTextV(szBlock, FORMATTED_MAX_TEXT, szFormat, args);
        if (iWritten >= 1 && iWritten <= FORMATTED_MAX_TEXT)
        {
            // CR overwrites the formatter's terminator. A text of 10 bytes puts CR at 10 and LF at
            // 11 and commits 12; the longest, 1022, fills the block of 1024.
            szBlock[iWritten] = '\r';
            szBlock[iWritten + 1] = '\n';
            m_pBuffer->CommitWriteBlock(pBlock, iWritten + 2, FORMATTED_BLOCK);
        }
    }
    return IsFlushArmed() && m_pBuffer->GetFreeSpace() < m_iBufferCapacity.load(std::memory_order_relaxed) / 2;
}

void CDailyDebugLog::LogText(int iLevel, const char* szText)
{
    TRACE_FRAME("DDL::LT");
    TRACE_WATCH(iLevel);
    if (iLevel < GetLogLevel() || !szText)
        return;
    // The limit below also keeps the 12 bytes that AddText adds within the range of int32_t.
    const size_t uiLength = std::strlen(szText);
    // Longer than any buffer: dropped like any line that does not fit.
    const bool bFlush = uiLength < 0x7FFF0000u && AddText(szText, static_cast<int32_t>(uiLength), true);
    if (bFlush || iLevel >= LOG_LEVEL_ERROR)
        TriggerFlush();
}

void CDailyDebugLog::LogFormatted(int iLevel, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    LogFormattedV(iLevel, szFormat, args);
    va_end(args);
}

void CDailyDebugLog::LogFormattedV(int iLevel, const char* szFormat, va_list args)
{
    TRACE_FRAME("DDL::LFV");
    TRACE_WATCH(iLevel);
    if (iLevel < GetLogLevel() || !szFormat)
        return;
    // The append stands first in the condition, so an error line is already in the buffer when the
    // flush it causes runs.
    if (AddFormattedText(szFormat, args) || iLevel >= LOG_LEVEL_ERROR)
        TriggerFlush();
}

void CDailyDebugLog::LogXML(int iLevel, const CXMLDocument* pRecord)
{
    TRACE_FRAME("DDL::LX");
    TRACE_WATCH(iLevel);
    if (iLevel < GetLogLevel() || !pRecord)
        return;
    const CXMLElement root = pRecord->GetRoot();
    if (!root.IsValid())
        return;
    SDateTime now;
    GetLocalTime(now);
    char16_t wszStamp[40];
    // The stamp is part of the text here, so AddText is called without time and copies the bytes
    // as they are.
    FormatWideText(wszStamp, 40, u"%02d:%02d:%02d ", now.m_iHour, now.m_iMinute, now.m_iSecond);
    WideString wsText(wszStamp);
    RenderLogMessageText(root, wsText, u"\r\n");
    std::string sText;
    // The file is marked as UTF-8, and the length handed to AddText counts these bytes, not UTF-16
    // units.
    Utf16ToUtf8String(wsText, sText);
    const bool bFlush = sText.size() < 0x7FFF0000u && AddText(sText.data(), static_cast<int32_t>(sText.size()), false);
    if (bFlush || iLevel >= LOG_LEVEL_ERROR)
        TriggerFlush();
}
