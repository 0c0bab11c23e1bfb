#pragma once
// The daily debug log: the service's log as plain text, one file per local
// day ("DebugLog_YYYY_MM_DD.txt" in the day's dated folder under the
// recordings root). Logging threads only append lines to an in-memory stream
// buffer; every file operation runs on the storage scheduler's thread. A
// flush runs when the buffer is more than half full, at once after an
// "Error", one second after each local midnight (which starts the next
// day's file) and after a change of the storage settings.

#include "foundation/DateTime.h"
#include "foundation/Logging.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Scheduler.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>

class CFileAccess;
class CMediaRecorderConfiguration;
class CSafeStreamBuffer;

// Called on the storage thread just before a day's file is closed, so that
// what it logs still goes into the day that ends.
using PFN_NEW_DAILY_LOG_FILE = void (*)(ITextLogger* pLogger, void* pContext);

// Always created as AutoDeleteThreadObjectImpl<CDailyDebugLog>.
class CDailyDebugLog : public IXMLLogger, public ITextLogger
{
public:
    CDailyDebugLog();
    ~CDailyDebugLog() override;
    CDailyDebugLog(const CDailyDebugLog&) = delete;
    CDailyDebugLog& operator=(const CDailyDebugLog&) = delete;

    // The settings whose recordings root holds the dated folders (not
    // owned); arms the flush.
    void SetStorage(CMediaRecorderConfiguration* pStorage);
    void SetNewFileCallback(PFN_NEW_DAILY_LOG_FILE pfnCallback, void* pContext);
    void SetBufferCapacity(int32_t iCapacity);
    void SetScheduler(IScheduler* pScheduler);

    // bNow: a flush as soon as possible (disarming further triggers until it
    // ran). Otherwise the log day becomes today and the midnight flush is
    // scheduled one second after the next local midnight.
    void ScheduleNextLogFile(bool bNow);
    // Writes the buffered text into the log day's file. bNewFile: the
    // midnight flush, which then closes the file and moves to the next day.
    void SaveLog(bool bNewFile);
    // The next save opens the file again under the current folder rules.
    void HandleConfigurationChange();
    // Removes the midnight task and lets go of the scheduler, the buffer and
    // the file.
    void Shutdown();

    int GetLogLevel() override;
    // The lowest level written; the administration settings set it to the
    // log recorder's. Out-of-range values are clamped to Status..Error.
    void SetLogLevel(int32_t iLevel);
    // A time-stamped line; an "Error" triggers a flush.
    void LogText(int iLevel, const char* szText) override;
    void LogFormatted(int iLevel, const char* szFormat, ...) override;
    // A line without time stamp; one longer than 1022 bytes is dropped.
    void LogFormattedV(int iLevel, const char* szFormat, va_list args) override;
    // The record as text lines, the first one time-stamped.
    void LogXML(int iLevel, const CXMLDocument* pRecord) override;

    bool IsFlushArmed() const { return m_bFlushArmed.load(std::memory_order_relaxed); }
    SDateTime GetLogDay();

    static constexpr int32_t LEVEL = LOG_LEVEL_STATUS;
    static constexpr int32_t FORMATTED_BLOCK = 1024;
    static constexpr int32_t FORMATTED_MAX_TEXT = 1022;

protected:
    // The local time of lines and of the log day; tests give their own.
    virtual bool GetLocalTime(SDateTime& now);

private:
    bool AddText(const char* szText, int32_t iLength, bool bWithTime);
    bool AddFormattedText(const char* szFormat, va_list args);
    // Schedules a flush unless one is pending.
    void TriggerFlush();
    bool OpenLogFile();
    IScheduler* GetScheduler();

    static void FlushTask(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    static void ConfigChangedTask(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    static void TaskAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue);
    void ReopenAndSave();

    std::atomic<bool> m_bFlushArmed{false};
    std::atomic<int32_t> m_iLevel{LEVEL};
    std::atomic<int32_t> m_iBufferCapacity{0};
    // Guards the scheduler pointer only; the scheduler is called outside it.
    CMutualExclusion m_SchedulerMutex;
    IScheduler* m_pScheduler = nullptr;
    // One producer at a time for the stream buffer; also guards the pointer.
    CMutualExclusion m_AppendMutex;
    CSafeStreamBuffer* m_pBuffer = nullptr;
    // The save: storage, file, log day and callback.
    CMutualExclusion m_SaveMutex;
    CMediaRecorderConfiguration* m_pStorage = nullptr;
    std::unique_ptr<CFileAccess> m_pFile;
    PFN_NEW_DAILY_LOG_FILE m_pfnNewFile = nullptr;
    void* m_pNewFileContext = nullptr;
    SDateTime m_LogDay;
};
