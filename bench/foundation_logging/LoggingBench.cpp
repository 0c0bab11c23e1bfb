// The service's logging road under load: a record is built (text and two
// parameters) only when the multiple loggers take its level, then handed
// through them to the log recorder and the daily debug log, whose storage
// thread writes the file meanwhile. Eight threads log at once.
//
// Counters: records_per_s (all threads together, wall time), and what was
// lost: records the recorder dropped, or that are missing from it while its
// capacity was not exceeded (must be 0), and lines the daily log dropped
// because its buffer was full when they came (its storage thread makes the
// file durable after every flush, so a small buffer cannot keep up with a
// flood like this).

#include "documents/XMLRecords.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/TextEncodings.h"
#include "foundation/logging/DailyDebugLog.h"
#include "foundation/logging/LogRecorder.h"
#include "foundation/logging/MultipleLoggers.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace
{
constexpr int THREADS = 8;
constexpr int RECORDS_PER_THREAD = 25000;

// Everything start-up wires together, with a storage thread of its own.
class CLoggingStack
{
public:
    CLoggingStack(int32_t iRecorderCapacity, int32_t iDailyBuffer)
    {
        char szTemplate[] = "/tmp/velvane-logbench-XXXXXX";
        m_sRoot = mkdtemp(szTemplate) ? szTemplate : "/tmp";
        m_Storage.m_wsRootDirectory = ToUtf16(m_sRoot);
        m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pScheduler->AddRef();
        m_StorageThread = std::thread([this] {
            while (!m_bStop.load())
                m_pScheduler->Wait(&m_WakeEvent, 1000);
        });
        m_pRecorder = new AutoDeleteThreadObjectImpl<CLogRecorder>();
        m_pRecorder->AddRef();
        m_pRecorder->SetMaxNumberOfLogMessages(iRecorderCapacity);
        m_pDaily = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
        m_pDaily->AddRef();
        m_pDaily->SetBufferCapacity(iDailyBuffer);
        m_pLoggers = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
        m_pLoggers->AddRef();
        m_pLoggers->RegisterTextLogger(m_pRecorder);
        m_pLoggers->RegisterXMLLogger(m_pRecorder);
        m_pLoggers->RegisterTextLogger(m_pDaily);
        m_pLoggers->RegisterXMLLogger(m_pDaily);
        m_pDaily->SetStorage(&m_Storage);
        m_pDaily->SetScheduler(m_pScheduler);
        m_pDaily->ScheduleNextLogFile(false);
    }

    // The stop sequence; the daily log's file is complete afterwards.
    void Stop()
    {
        m_pLoggers->UnregisterAllLoggers();
        m_bStop.store(true);
        m_WakeEvent.Set();
        m_StorageThread.join();
        m_pDaily->SaveLog(false);
        m_pDaily->Shutdown();
    }

    ~CLoggingStack()
    {
        m_pScheduler->AbortAll();
        m_pLoggers->Release();
        m_pDaily->Release();
        m_pRecorder->Release();
        m_pScheduler->Release();
        std::error_code error;
        std::filesystem::remove_all(m_sRoot, error);
    }

    // Lines in the daily files.
    int64_t CountDailyLines() const
    {
        int64_t llLines = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_sRoot))
        {
            if (!entry.is_regular_file())
                continue;
            std::ifstream file(entry.path(), std::ios::binary);
            std::string sLine;
            while (std::getline(file, sLine))
                ++llLines;
        }
        return llLines;
    }

    CMultipleLoggers* m_pLoggers = nullptr;
    CLogRecorder* m_pRecorder = nullptr;
    CDailyDebugLog* m_pDaily = nullptr;

private:
    std::string m_sRoot;
    CMediaRecorderConfiguration m_Storage;
    CScheduler* m_pScheduler = nullptr;
    CWaitableEvent m_WakeEvent;
    std::atomic<bool> m_bStop{false};
    std::thread m_StorageThread;
};

CLoggingStack* g_pStack = nullptr;

void LogOneRecord(IXMLLogger* pLogger, int iThread, int iIndex)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"Device Rejection (external rules)");
    AppendParameterElementInt(message, u"Device ID", iThread * 1000000 + iIndex);
    AppendParameterElementText(message, u"Sender address", "192.0.2.7:50211");
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}

// Each thread logs RECORDS_PER_THREAD records per run (fixed iterations).
void RunFanOut(benchmark::State& state, int32_t iRecorderCapacity, int32_t iDailyBuffer)
{
    std::chrono::steady_clock::time_point tpStart;
    if (state.thread_index() == 0)
    {
        g_pStack = new CLoggingStack(iRecorderCapacity, iDailyBuffer);
        tpStart = std::chrono::steady_clock::now();
    }
    int iIndex = 0;
    // Every thread starts the loop together and leaves it together.
    for (auto _ : state)
        LogOneRecord(g_pStack->m_pLoggers, state.thread_index(), iIndex++);
    if (state.thread_index() != 0)
        return;
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tpStart).count();
    const int64_t llLogged = static_cast<int64_t>(state.iterations()) * state.threads();
    g_pStack->Stop();
    const int64_t llKept = static_cast<int64_t>(g_pStack->m_pRecorder->GetMessages().size());
    const int64_t llExpectedKept = iRecorderCapacity > 0 ? std::min<int64_t>(llLogged, iRecorderCapacity) : llLogged;
    const int64_t llDailyLines = g_pStack->CountDailyLines();
    state.counters["records_per_s"] = static_cast<double>(llLogged) / dSeconds;
    state.counters["recorder_lost"] =
        static_cast<double>(llExpectedKept - llKept + g_pStack->m_pRecorder->GetDroppedMessageCount());
    state.counters["daily_dropped"] = static_cast<double>(llLogged - llDailyLines);
    delete g_pStack;
    g_pStack = nullptr;
}

// The recorder keeps every record: its capacity is above the run's count.
void BM_LogFanOut_NoTrim_Buffer4K(benchmark::State& state)
{
    RunFanOut(state, THREADS * RECORDS_PER_THREAD, 4096);
}

// As the service runs: 200 records kept, 4096-byte daily buffer.
void BM_LogFanOut_ServiceSettings(benchmark::State& state)
{
    RunFanOut(state, 200, 4096);
}

// A daily buffer large enough that the storage thread keeps up.
void BM_LogFanOut_ServiceSettings_Buffer1M(benchmark::State& state)
{
    RunFanOut(state, 200, 1024 * 1024);
}
}

BENCHMARK(BM_LogFanOut_NoTrim_Buffer4K)->Threads(THREADS)->Iterations(RECORDS_PER_THREAD)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_LogFanOut_ServiceSettings)->Threads(THREADS)->Iterations(RECORDS_PER_THREAD)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_LogFanOut_ServiceSettings_Buffer1M)
    ->Threads(THREADS)
    ->Iterations(RECORDS_PER_THREAD)
    ->UseRealTime()
    ->Repetitions(3);
