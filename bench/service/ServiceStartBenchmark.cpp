// Start-up, stop and idle cost of the velvane program, beside a baseline
// program that only binds both ports and tells the service manager it is
// ready. Each run gets an empty data folder and a notification socket of its
// own; the ports are the kernel's choice. Run by hand:
//   build/bench/bench_service
// (VELVANE_BINARY names another program to measure.)

#include "LoopbackClient.h"
#include "foundation/TraceFrame.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <sched.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace velvane_bench;

constexpr char BASELINE_VARIABLE[] = "VELVANE_BENCH_BASELINE";

void SendNotify(const char* szText)
{
    TRACE_FRAME("SendNotify");
    const char* szPath = std::getenv("NOTIFY_SOCKET");
    if (!szPath)
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, szPath, sizeof(addr.sun_path) - 1);
    int iSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(iSocket, szText, std::strlen(szText), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    close(iSocket);
}

// The baseline program: this same executable started with the variable set
// binds both ports, reports READY=1 and waits for SIGTERM.
[[maybe_unused]] const bool g_bBaseline = [] {
    if (!std::getenv(BASELINE_VARIABLE))
        return false;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int iUdp = socket(AF_INET, SOCK_DGRAM, 0);
    int iTcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    bind(iUdp, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    bind(iTcp, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    listen(iTcp, 16);
    SendNotify("READY=1\nSTATUS=TCP port 0, UDP port 0");
    int iSignal = 0;
    sigwait(&signals, &iSignal);
    SendNotify("STOPPING=1");
    _exit(0);
}();

// The measured programs bind every address: they run in a network namespace
// of their own, made before any thread exists, so nothing listens on the
// machine's interfaces.
[[maybe_unused]] const bool g_bOwnNetwork = [] {
    if (std::getenv(BASELINE_VARIABLE))
        return true;
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    {
        std::perror("bench_service needs unprivileged user and network namespaces");
        std::exit(1);
    }
    return true;
}();

bool StartRun(bool bBaseline, SRun* pRun)
{
    TRACE_FRAME("StartRun");
    if (bBaseline)
        return StartProgram({OwnFolder() + "bench_service"}, {std::string(BASELINE_VARIABLE) + "=1"}, pRun);
    return StartProgram({VelvanePath(), "--service", "--data", "@FOLDER@/data", "--config-dir", "@FOLDER@",
                         "--tcp-port", "0", "--udp-port", "0"},
                        {}, pRun);
}

void StartToReady(benchmark::State& state, bool bBaseline)
{
    TRACE_FRAME("StartToReady");
    for (auto _ : state)
    {
        SRun run;
        if (!StartRun(bBaseline, &run) || !WaitFor(&run, "READY=1"))
        {
            StopRun(&run);
            state.SkipWithError("the program did not report READY=1");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - run.m_Start).count());
        StopRun(&run);
    }
}

void SigtermToExit(benchmark::State& state, bool bBaseline)
{
    TRACE_FRAME("SigtermToExit");
    for (auto _ : state)
    {
        SRun run;
        if (!StartRun(bBaseline, &run) || !WaitFor(&run, "READY=1"))
        {
            StopRun(&run);
            state.SkipWithError("the program did not report READY=1");
            return;
        }
        // Let the start-up's follow-up work settle, as a real stop would find it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const Clock::time_point stopStart = Clock::now();
        kill(run.m_Pid, SIGTERM);
        int iStatus = 0;
        waitpid(run.m_Pid, &iStatus, 0);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - stopStart).count());
        run.m_Pid = -1;
        StopRun(&run);
        if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0)
        {
            state.SkipWithError("the program did not exit with 0");
            return;
        }
    }
}

void IdleCost(benchmark::State& state, bool bBaseline)
{
    TRACE_FRAME("IdleCost");
    constexpr int IDLE_SECONDS = 20;
    for (auto _ : state)
    {
        SRun run;
        if (!StartRun(bBaseline, &run) || !WaitFor(&run, "READY=1"))
        {
            StopRun(&run);
            state.SkipWithError("the program did not report READY=1");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const uint64_t ullTicksBefore = ReadCpuTicks(run.m_Pid);
        std::this_thread::sleep_for(std::chrono::seconds(IDLE_SECONDS));
        const uint64_t ullTicks = ReadCpuTicks(run.m_Pid) - ullTicksBefore;
        state.counters["rss_MiB"] = static_cast<double>(ReadRssKiB(run.m_Pid)) / 1024.0;
        state.counters["cpu_percent_of_one_core"] =
            100.0 * static_cast<double>(ullTicks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / IDLE_SECONDS;
        StopRun(&run);
    }
}
}

BENCHMARK_CAPTURE(StartToReady, velvane, false)->UseManualTime()->Iterations(1)->Repetitions(20)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StartToReady, bind_and_ready_only, true)->UseManualTime()->Iterations(1)->Repetitions(20)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SigtermToExit, velvane, false)->UseManualTime()->Iterations(1)->Repetitions(10)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SigtermToExit, bind_and_ready_only, true)->UseManualTime()->Iterations(1)->Repetitions(10)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IdleCost, velvane, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(IdleCost, bind_and_ready_only, true)->Iterations(1)->Unit(benchmark::kSecond);
