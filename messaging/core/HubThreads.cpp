// The hub's threads and periodic work: the polling, sending and storage
// threads, the every-second jobs, the midnight storage update, setting the
// clock, the recording-configuration and download-block tasks and the daily
// traffic summary.

#include "messaging/core/MessagingProtocolManagement.h"

#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/RefCounted.h"
#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/MultipleLoggers.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/ConnectionsSet.h"
#include "messaging/core/HubCollections.h"
#include "messaging/core/PollingThreads.h"
#include "platform/SystemInfo.h"

#include <cerrno>

namespace
{
constexpr int32_t SECONDS_PER_DAY = 86400;
// The first update runs one second after local midnight, the following ones
// at 00:01:00 local time.
constexpr int64_t FIRST_MIDNIGHT_OFFSET_SECONDS = SECONDS_PER_DAY + 1;
constexpr int64_t NEXT_MIDNIGHT_OFFSET_SECONDS = SECONDS_PER_DAY + 60;
// An update this soon after midnight starts the recordings' files of the
// new day.
constexpr int32_t MIDNIGHT_CLOSE_FILES_WINDOW_SECONDS = 300;
constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;

// Gives 0 for success or an error number, the same convention SetTime expects from a replacement
// function. A time that cannot be converted gives EINVAL and leaves the clock untouched.
int SetSystemClockFromLocalTime(const SDateTime& localTime)
{
    TRACE_FRAME("::SSCFLT");
    uint64_t ullFileTime = 0;
    if (!LocalDateTimeToFileTime(ullFileTime, localTime))
        return EINVAL;
    int iError = 0;
    if (PlatformSetSystemTime(ullFileTime, &iError))
        return 0;
    // A failure for which the platform names no error becomes EPERM, because 0 would read as
    // success.
    return iError ? iError : EPERM;
}
} // namespace

// Returns how many threads this call started, which may be fewer than asked for. A later call adds
// threads to the same object, and nothing is started once the hub is stopping.
int32_t CMessagingProtocolManagement::StartPollingThreads(ISocketTrafficListener* pListener, int32_t iCount)
{
    TRACE_FRAME("MPM::SPTs");
    TRACE_WATCH(iCount);
    if (m_bStopping.load(std::memory_order_acquire))
        return 0;
    if (!m_pPollingThreads)
    {
        // The hub keeps a reference of its own, so the object is still there when JoinHubThreads
        // waits for its threads.
        m_pPollingThreads = new AutoDeleteThreadObjectImpl<CManagementPollingThread>();
        m_pPollingThreads->AddRef();
    }
    // Before the polling threads: their every-second pass queues the route
    // statistics for it.
    StartRouteStatisticsThread();
    // The owner and the listener are set before the loop starts a thread, so no thread of this
    // call runs ahead of them.
    if (m_pPollingThreads->PrepareStart())
    {
        m_pPollingThreads->SetOwner(this);
        if (pListener)
            m_pPollingThreads->SetSocketTrafficListener(pListener);
    }
    int32_t iStarted = 0;
    for (int32_t i = 0; i < iCount; ++i)
    {
        // A thread that fails to start does not end the loop: with four asked for and one failing,
        // three are started, counted and returned.
        if (!m_pPollingThreads->StartThread("KZT Polling"))
            continue;
        ++iStarted;
        m_iPollingThreadsCount.fetch_add(1, std::memory_order_relaxed);
    }
    return iStarted;
}

void CMessagingProtocolManagement::StopPollingThreads()
{
    TRACE_FRAME("MPM::StPTs");
    if (!m_pPollingThreads)
        return;
    // This only asks the threads to stop and does not wait. The counter drops to 0 at once, while
    // threads may still be finishing; JoinHubThreads does the waiting.
    m_pPollingThreads->RequestStop();
    m_iPollingThreadsCount = 0;
}

int CMessagingProtocolManagement::PollMainScheduler()
{
    TRACE_FRAME("MPM::PMS");
    return m_pMainScheduler ? m_pMainScheduler->Poll() : SCHEDULER_POLL_IDLE;
}

// One object fills both roles, thread and provider, so both pointers are set and cleared together.
// False also means that one of them was there already, not just that the start failed.
bool CMessagingProtocolManagement::CreateSendingContextThread()
{
    TRACE_FRAME("MPM::CSCT");
    if (m_pSendingThread || m_pSendingProvider || m_bStopping.load(std::memory_order_acquire))
        return false;
    CSendingContextThread* pThread = new AutoDeleteThreadObjectImpl<CSendingContextThread>();
    pThread->AddRef();
    m_pSendingThread = pThread;
    m_pSendingProvider = pThread;
    if (!pThread->Start("Sending Thread", nullptr))
    {
        // The pointers are cleared before the reference is given up, so neither is left pointing
        // at an object that may be gone. A later call can then try again.
        m_pSendingProvider = nullptr;
        m_pSendingThread = nullptr;
        pThread->Release();
        return false;
    }
    return true;
}

bool CMessagingProtocolManagement::StartStorageScheduler()
{
    TRACE_FRAME("MPM::SSS");
    if (m_bStopping.load(std::memory_order_acquire))
        return false;
    // The thread and its scheduler are created once and used again by later calls, each checked on
    // its own.
    if (!m_pStorageThread)
    {
        m_pStorageThread = new AutoDeleteThreadObjectImpl<CSchedulerPollingThread>();
        m_pStorageThread->AddRef();
    }
    m_bStorageSchedulerRunning = true;
    if (!m_pStorageScheduler)
    {
        m_pStorageScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pStorageScheduler->AddRef();
    }
    return m_pStorageThread->Start("storage", m_pStorageScheduler);
}

// False covers a thread that is running already, so it need not mean a failure, and
// StartPollingThreads goes on regardless. After a failed start the flag stays false and the route
// statistics keep using the main scheduler.
bool CMessagingProtocolManagement::StartRouteStatisticsThread()
{
    TRACE_FRAME("MPM::SRST");
    if (m_bStopping.load(std::memory_order_acquire) || m_bRouteStatisticsThreadRunning.load(std::memory_order_acquire))
        return false;
    if (!m_pRouteStatisticsThread)
    {
        m_pRouteStatisticsThread = new AutoDeleteThreadObjectImpl<CSchedulerPollingThread>();
        m_pRouteStatisticsThread->AddRef();
    }
    if (!m_pRouteStatisticsScheduler)
    {
        m_pRouteStatisticsScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pRouteStatisticsScheduler->AddRef();
    }
    // A thread's name holds 15 characters.
    if (!m_pRouteStatisticsThread->Start("route stats", m_pRouteStatisticsScheduler))
        return false;
    // Set last and with release order: a thread that reads true in GetRouteStatisticsScheduler
    // also sees the scheduler pointer written before it.
    m_bRouteStatisticsThreadRunning.store(true, std::memory_order_release);
    return true;
}

// The answer can change from the main scheduler to the thread's own during the run, which is why
// DestroyDeviceChannelsView cancels the route statistics on both. With neither available it is
// null, and DeferRouteStatistics then has the message distributed at once.
IScheduler* CMessagingProtocolManagement::GetRouteStatisticsScheduler()
{
    TRACE_FRAME("MPM::GRSS");
    return m_bRouteStatisticsThreadRunning.load(std::memory_order_acquire) ? m_pRouteStatisticsScheduler
                                                                           : m_pMainScheduler;
}

// Waits only and asks no thread to stop, so the stop requests have to come first. True means that
// each existing thread object reported its end in time.
bool CMessagingProtocolManagement::JoinHubThreads()
{
    TRACE_FRAME("MPM::JHT");
    bool bJoined = true;
    // The wait stands before the && so that it happens even after an earlier one timed out.
    // Written the other way round, one slow thread would keep the remaining ones from being waited
    // for.
    if (m_pPollingThreads)
        bJoined = m_pPollingThreads->WaitForThreads(HUB_THREAD_JOIN_TIMEOUT_MS) && bJoined;
    if (m_pStorageThread)
        bJoined = m_pStorageThread->WaitForThread(HUB_THREAD_JOIN_TIMEOUT_MS) && bJoined;
    if (m_pRouteStatisticsThread)
        bJoined = m_pRouteStatisticsThread->WaitForThread(HUB_THREAD_JOIN_TIMEOUT_MS) && bJoined;
    if (m_pSendingThread)
        bJoined = m_pSendingThread->WaitForThread(HUB_THREAD_JOIN_TIMEOUT_MS) && bJoined;
    if (!bJoined && IsLogLevelEnabled(static_cast<ITextLogger*>(m_pLogger), LOG_LEVEL_ERROR))
        m_pLogger->LogText(LOG_LEVEL_ERROR, "A thread of the messaging core did not stop in time");
    return bJoined;
}

// ---- Every-second jobs ----

void CMessagingProtocolManagement::SetEverySecondStepObserver(PFN_EVERY_SECOND_STEP pfnObserver, void* pContext)
{
    TRACE_FRAME("MPM::SESSO");
    // The context goes in before the function pointer, whose release store pairs with the acquire
    // load in ReportEverySecondStep. Whoever sees the new function therefore sees its context too.
    m_pEverySecondObserverContext = pContext;
    m_pfnEverySecondObserver.store(pfnObserver, std::memory_order_release);
}

void CMessagingProtocolManagement::ReportEverySecondStep(int iStep)
{
    TRACE_FRAME("MPM::RESS");
    if (PFN_EVERY_SECOND_STEP pfnObserver = m_pfnEverySecondObserver.load(std::memory_order_acquire))
        pfnObserver(m_pEverySecondObserverContext, iStep);
}

// Static entry for the scheduler, with the hub as its parameter. The task runs again only because
// the rearm flag is set after the jobs; once the hub is stopping the flag is left alone.
void CMessagingProtocolManagement::RunEverySecondJobs(IScheduler*, void* pParameter, int32_t, bool* pbRearm)
{
    TRACE_FRAME("MPM::RESJ");
    auto* pHub = static_cast<CMessagingProtocolManagement*>(pParameter);
    if (pHub->m_bStopping.load(std::memory_order_acquire))
        return;
    pHub->EverySecondJobs();
    *pbRearm = true;
}

// Each step reports its number before its work, so the last number an observer got names the job
// in progress or the last one begun. Steps whose collection is absent are skipped without a
// report, so the numbers can have gaps.
void CMessagingProtocolManagement::EverySecondJobs()
{
    TRACE_FRAME("MPM::ESJ");
    if (m_pConnectionsSet)
    {
        ReportEverySecondStep(1);
        m_pConnectionsSet->UpdateTrafficTotals();
    }
    if (m_pUploadAgents)
    {
        ReportEverySecondStep(2);
        m_pUploadAgents->HandleOneSecondPeriod();
    }
    if (m_pDownloadAgents)
    {
        ReportEverySecondStep(3);
        m_pDownloadAgents->HandleOneSecondPeriod();
    }
    if (m_pMediaStreams)
    {
        ReportEverySecondStep(4);
        m_pMediaStreams->HandlePerSecondCounters();
    }
    if (m_pConnectionsSet)
    {
        ReportEverySecondStep(5);
        m_pConnectionsSet->Poll();
    }
    if (m_pDeviceChannels)
    {
        ReportEverySecondStep(6);
        m_pDeviceChannels->HandleOneSecondPeriod();
    }
    if (m_bHourlyTimeSync.load(std::memory_order_relaxed))
    {
        // The addition returns the value before it, hence the + 1 to count the present pass. The
        // counter advances only while the sync is switched on, and keeps its value while it is
        // off.
        if (m_iHourlyCounter.fetch_add(1, std::memory_order_relaxed) + 1 >= EARTH_TIME_SYNC_SECONDS)
        {
            m_iHourlyCounter = 0;
            ReportEverySecondStep(7);
            SendEarthTimeQueries();
        }
    }
    if (m_pPollingThreads)
    {
        ReportEverySecondStep(8);
        // Reading also resets the ticks, so the stored value covers the time since the previous
        // pass and not the whole run.
        m_llIdleTime.store(m_pPollingThreads->GetAndResetIdleTicks(), std::memory_order_relaxed);
    }
}

// ---- Midnight storage update ----

void CMessagingProtocolManagement::RemoveMidnightTasks()
{
    TRACE_FRAME("MPM::RMT");
    IScheduler* pScheduler = GetStorageScheduler();
    if (!pScheduler)
        return;
    // Repeats until the scheduler finds no more matching tasks. Each update schedules its own
    // successor, so a leftover task would carry on as a second series beside the new one.
    while (pScheduler->RemoveTasks(nullptr, &CMessagingProtocolManagement::RunMidnightStorageUpdate, this, 0))
    {
    }
}

bool CMessagingProtocolManagement::ScheduleMidnight(const char* szName, int64_t llDelaySeconds)
{
    TRACE_FRAME("MPM::SM");
    IScheduler* pScheduler = GetStorageScheduler();
    if (!pScheduler)
        return false;
    // The scheduler counts in microseconds: 61 seconds become 61000000. The hub goes along as a
    // plain parameter with no reference taken, unlike in the recording-configuration task.
    return pScheduler->Schedule(llDelaySeconds * MICROSECONDS_PER_SECOND, szName, nullptr,
                                &CMessagingProtocolManagement::RunMidnightStorageUpdate, nullptr, this, 0);
}

void CMessagingProtocolManagement::ScheduleFirstMidnightStorageUpdate(bool bEnable)
{
    TRACE_FRAME("MPM::SFMSU");
    // Kept for SetTime, which schedules the update anew only if it was enabled here. Pending tasks
    // are removed even when disabling.
    m_bMidnightUpdates = bEnable;
    RemoveMidnightTasks();
    SDateTime now;
    if (!bEnable || !GetLocalDateTime(now) || !now.IsValid())
        return;
    // At 23:59:00 the second of the day is 86340, so the delay is 86401 - 86340 = 61 seconds,
    // which ends at 00:00:01.
    ScheduleMidnight("first midnight storage update", FIRST_MIDNIGHT_OFFSET_SECONDS - now.GetSecondsOfDay());
}

void CMessagingProtocolManagement::RunMidnightStorageUpdate(IScheduler*, void* pParameter, int32_t, bool*)
{
    TRACE_FRAME("MPM::RMSU");
    static_cast<CMessagingProtocolManagement*>(pParameter)->MidnightStorageUpdate();
}

// Each run schedules the next at its end, so an early return also ends the series, as is wanted
// when the hub stops.
void CMessagingProtocolManagement::MidnightStorageUpdate()
{
    TRACE_FRAME("MPM::MSU");
    if (m_bStopping.load(std::memory_order_acquire))
        return;
    SDateTime now;
    if (!GetLocalDateTime(now) || !now.IsValid())
        return;
    const int32_t iSecondsOfDay = now.GetSecondsOfDay();
    TRACE_WATCH(iSecondsOfDay);
    // The regular runs come at second 1 or 60 of the day, well inside the window. One that is held
    // up until 00:05:00 or later leaves the files open and only schedules its successor.
    if (iSecondsOfDay < MIDNIGHT_CLOSE_FILES_WINDOW_SECONDS && m_pRecorders)
        m_pRecorders->CloseAllFiles(false);
    // The delay is counted from the actual time of the run, so lateness does not add up: from
    // 00:00:01 it is 86460 - 1 = 86459 seconds, from 00:01:00 exactly one day.
    ScheduleMidnight("next midnight storage update", NEXT_MIDNIGHT_OFFSET_SECONDS - iSecondsOfDay);
}

// ---- Setting the clock ----

bool CMessagingProtocolManagement::SetTime(const SDateTime& localTime)
{
    TRACE_FRAME("MPM::ST");
    // The files are closed while the old time still holds, before the clock can jump.
    if (m_pRecorders)
        m_pRecorders->CloseAllFiles(false);

    // A function set in the hub takes the place of the system call; it too has to return 0 for
    // success.
    const int iError = m_pfnSetSystemTime ? m_pfnSetSystemTime(localTime) : SetSystemClockFromLocalTime(localTime);
    if (iError && IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_ERROR))
    {
        // Without the right to set the clock (CAP_SYS_TIME) the rest still
        // runs: the files are closed and midnight follows the clock as it is.
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Failed to set the system time");
        AppendParameterElementInt(message, u"Error", iError);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_ERROR);
    }

    // The pending delay was worked out from the clock before the change, so it is dropped and
    // counted anew. The time is read back from the system and not taken from the argument, because
    // setting it may have failed. With the clock now at 22:00:00 the new delay is 86401 - 79200 =
    // 7201 seconds.
    RemoveMidnightTasks();
    SDateTime now;
    if (m_bMidnightUpdates.load(std::memory_order_relaxed) && localTime.IsValid() && GetLocalDateTime(now) &&
        now.IsValid())
        ScheduleMidnight("first midnight storage update", FIRST_MIDNIGHT_OFFSET_SECONDS - now.GetSecondsOfDay());

    LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_WARNING, u"Time Set");
    return iError == 0;
}

// True means that the text held a valid date and time. Whether the clock accepted it shows only in
// the log entry SetTime writes.
bool CMessagingProtocolManagement::SetTimeFromServer(const WideString& wsText)
{
    TRACE_FRAME("MPM::STFS");
    SDateTime localTime;
    if (!ParseDateTimeText(wsText, &localTime) || !localTime.IsValid())
        return false;
    SetTime(localTime);
    return true;
}

// ---- Scheduled tasks ----

void CMessagingProtocolManagement::HandleLocalRecordingConfigChange()
{
    TRACE_FRAME("MPM::HLRCC");
    IScheduler* pScheduler = GetStorageScheduler();
    // These checks come before the reference is taken, so returning here leaves nothing to give
    // back.
    if (!pScheduler || !m_pRecordingChangeTask || m_bStopping.load(std::memory_order_acquire))
        return;
    // The task keeps the hub alive until it ran or was aborted.
    AddRef();
    // If the scheduler refuses the task, neither the task nor its abort will run, so the reference
    // is given back here.
    if (!pScheduler->Schedule(0, "recording config changed", m_pRecordingChangeTask, nullptr, nullptr, this, 0))
        Release();
}

void CMessagingProtocolManagement::TaskHandleLocalRecordingConfigChange(IScheduler*, void*, int32_t, bool*)
{
    TRACE_FRAME("MPM::THLRCC");
    if (!m_bStopping.load(std::memory_order_acquire))
    {
        // Comes first among the steps: the changed configuration may name another root directory,
        // and the state is judged from that directory.
        AssessStorageFunctionalState();
        if (m_pRecorders)
            m_pRecorders->HandleConfigurationChange();
        if (m_pLocationsHistory)
        {
            m_pLocationsHistory->HandleConfigurationChange();
            m_pLocationsHistory->CloseFile();
        }
        if (m_pEventsHistory)
            m_pEventsHistory->CloseFile();
    }
    // Outside the condition, because the reference must be given back even when the work was
    // skipped. It is the last statement since it may delete the hub; no member may be used after
    // it.
    Release();
}

// Takes the task's place when it is dropped before running, so the reference from
// HandleLocalRecordingConfigChange is released once either way.
void CMessagingProtocolManagement::AbortLocalRecordingConfigChange(IScheduler*, void*, int32_t)
{
    TRACE_FRAME("MPM::ALRCC");
    Release();
}

void CMessagingProtocolManagement::TaskSendDownloadBlock(IScheduler*, void* pParameter, int32_t, bool*)
{
    TRACE_FRAME("MPM::TSDB");
    // The download agents take blocks once they are built; until then, and
    // always once the hub stops, the packet goes back to its pool.
    auto* pPacket = static_cast<SBinaryPacketFields*>(pParameter);
    if (pPacket)
        static_cast<IReturnablePacket*>(pPacket)->Return();
}

// For a task dropped before it ran: its packet goes back to the pool, as nobody else would return
// it.
void CMessagingProtocolManagement::AbortScheduledTask(IScheduler*, void* pParameter, int32_t)
{
    TRACE_FRAME("MPM::AST");
    // The parameter has to have been passed as a pointer to the packet type itself. The step to
    // the interface follows only afterwards, since a direct cast from void* would not adjust the
    // address for the base class.
    auto* pPacket = static_cast<SBinaryPacketFields*>(pParameter);
    if (pPacket)
        static_cast<IReturnablePacket*>(pPacket)->Return();
}

// ---- Daily traffic summary ----

void CMessagingProtocolManagement::LogDailyTrafficSummary()
{
    TRACE_FRAME("MPM::LDTS");
    uint64_t ullReceived = 0;
    uint64_t ullSent = 0;
    GetReceivedTrafficTotals(&ullReceived, nullptr, nullptr, nullptr);
    GetSentTrafficTotals(&ullSent, nullptr, nullptr, nullptr);
    if (IsLogLevelEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Daily traffic summary");
        // The totals keep growing, so the summary logs the difference to the previous one: 500 at
        // the last summary and 800 now give 300. The cast comes before the subtraction to keep it
        // signed.
        AppendParameterElementInt64(message, u"Sent", static_cast<int64_t>(ullSent) - m_llSentBase);
        AppendParameterElementInt64(message, u"Received", static_cast<int64_t>(ullReceived) - m_llReceivedBase);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
    // The bases move on even when the log level suppresses the message, so the next summary never
    // covers more than its own period.
    m_llSentBase = static_cast<int64_t>(ullSent);
    m_llReceivedBase = static_cast<int64_t>(ullReceived);
}

// Static callback for the logger; the context is the hub, and without one nothing happens.
void CMessagingProtocolManagement::OnNewDailyLogFile(ITextLogger*, void* pContext)
{
    TRACE_FRAME("MPM::ONDLF");
    if (pContext)
        static_cast<CMessagingProtocolManagement*>(pContext)->LogDailyTrafficSummary();
}
