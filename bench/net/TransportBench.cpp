// Transport benchmarks on loopback: echo round trips with 1,000 connections,
// one-connection bulk transfer, accepts and 1 KB datagrams, each for the
// server's polling threads and, in the same run, for a plain epoll loop
// written here as the reference. The load comes from a client process (this
// program started again with VELVANE_NET_BENCH_CLIENT set). The last
// benchmark measures what one wait of the readiness loop costs at 10,000
// idle sockets.

#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/Stopwatch.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "messaging/core/PollingThreads.h"
#include "net/ConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "platform/Sockets.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Measures the server's socket layer against plain epoll and recv loops, with the load made by a
// second process. CClientProcess starts this executable again with a mode, port and arguments in
// the environment; the initialiser of g_bClientProcess sees them, runs the matching client
// function, writes an SClientReport into a pipe and exits. Meanwhile the parent serves through
// CServerTransport with a CBenchManager or CCountingParser, or through a reference server. Each
// such benchmark creates its server first, since the client needs its port, then waits for the
// report and fills the counters. The idle-socket benchmarks at the end need no client.
extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

// Also the default worker count of CEpollServer, so that both servers run with the same number of
// threads.
constexpr int POLLING_THREADS = 4;
constexpr int ECHO_CONNECTIONS = 1000;
constexpr int ECHO_MESSAGE = 100;
// Both processes rely on this value: the client for its deadlines, the server side for accept
// rates and for datagram totals, such as 50,000 per second times 3, or 150,000.
constexpr int RUN_SECONDS = 3;
constexpr int BULK_BLOCK = 65536;
// The receivers count a datagram only when its length is exactly this, so sender and receivers
// must share the constant.
constexpr int DATAGRAM_SIZE = 1024;

// ---- The load client, in its own process --------------------------------------

struct SClientReport
{
    // The struct crosses the pipe as raw bytes between two runs of the same program, so it must
    // hold plain values and no pointers. Brace initialisers depend on the field order: {0, 0, 0,
    // 1, 0} means one error.
    double m_dRate = 0;    // round trips, bytes, connections or datagrams per second
    double m_dP50Us = 0;
    double m_dP99Us = 0;
    // Wait stores -1 here when the client ended without a complete report, which sets that case
    // apart from a count of real errors.
    long long m_llErrors = 0;
    long long m_llCount = 0;
};

// Returns a connected socket, or -1 with the descriptor already closed. TCP_NODELAY keeps small
// messages from being held back to be joined with later ones, which would distort the round-trip
// times.
int ConnectBlocking(int iPort)
{
    int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(iSocket);
        return -1;
    }
    int iOne = 1;
    setsockopt(iSocket, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    return iSocket;
}

// Each client thread drives its share of the connections: send 100 bytes,
// wait for all 100 back, note the round trip, send again.
SClientReport RunEchoClient(int iPort, int iConnections, int iThreads)
{
    // All connections are opened before any load starts. One failed connect gives up the run and
    // reports a single error with no round trips.
    std::vector<int> sockets;
    for (int i = 0; i < iConnections; ++i)
    {
        int iSocket = ConnectBlocking(iPort);
        if (iSocket < 0)
            return SClientReport{0, 0, 0, 1, 0};
        sockets.push_back(iSocket);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // every connection accepted
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<long long> llRoundTrips{0};
    std::atomic<long long> llErrors{0};
    // The deadline is fixed before the threads start and shared by all of them, so their runs end
    // together whatever time each took to set up.
    const auto deadline = Clock::now() + std::chrono::seconds(RUN_SECONDS);
    std::vector<std::thread> threads;
    for (int t = 0; t < iThreads; ++t)
        threads.emplace_back([&, t] {
            int iEpoll = epoll_create1(EPOLL_CLOEXEC);
            struct SState
            {
                int m_iSocket;
                int m_iReceived;
                Clock::time_point m_Sent;
            };
            std::vector<SState> states;
            // Connections are dealt out by stride: with 4 threads, thread 1 takes 1, 5, 9 and so
            // on, which gives 250 each for 1,000 connections. No socket is touched by two threads.
            for (size_t i = static_cast<size_t>(t); i < sockets.size(); i += static_cast<size_t>(iThreads))
                states.push_back({sockets[i], 0, {}});
            char abMessage[ECHO_MESSAGE];
            memset(abMessage, 'm', sizeof(abMessage));
            for (size_t i = 0; i < states.size(); ++i)
            {
                epoll_event event{};
                event.events = EPOLLIN;
                // The event carries an index into states, so the lookup on arrival is direct. The
                // vector is complete by now and keeps its order.
                event.data.u64 = i;
                epoll_ctl(iEpoll, EPOLL_CTL_ADD, states[i].m_iSocket, &event);
                // The clock is read before the send, so the cost of the send call is part of the
                // round trip.
                states[i].m_Sent = Clock::now();
                if (send(states[i].m_iSocket, abMessage, ECHO_MESSAGE, MSG_NOSIGNAL) != ECHO_MESSAGE)
                    ++llErrors;
            }
            std::vector<double> local;
            // Room for 1,048,576 samples up front, so that growing the vector does not disturb the
            // measured loop until that many are stored.
            local.reserve(1 << 20);
            epoll_event events[256];
            char abBuffer[4096];
            while (Clock::now() < deadline)
            {
                // The 100 ms limit brings a thread with no traffic back to the deadline check.
                const int iCount = epoll_wait(iEpoll, events, 256, 100);
                for (int e = 0; e < iCount; ++e)
                {
                    SState& state = states[events[e].data.u64];
                    const ssize_t iRead = recv(state.m_iSocket, abBuffer, sizeof(abBuffer), MSG_DONTWAIT);
                    if (iRead <= 0)
                    {
                        // A return of 0 means the server closed the connection, which counts as an
                        // error. EAGAIN merely means there was nothing to read after all.
                        if (iRead == 0 || errno != EAGAIN)
                            ++llErrors;
                        continue;
                    }
                    // TCP may split a message: 60 bytes and then 40 make one round trip, noted
                    // when the sum reaches 100. As each connection has one message under way at a
                    // time, the count falls back to 0.
                    state.m_iReceived += static_cast<int>(iRead);
                    if (state.m_iReceived < ECHO_MESSAGE)
                        continue;
                    state.m_iReceived -= ECHO_MESSAGE;
                    // One clock reading ends this round trip and begins the next, so no time falls
                    // between two samples.
                    const auto now = Clock::now();
                    local.push_back(std::chrono::duration<double, std::micro>(now - state.m_Sent).count());
                    state.m_Sent = now;
                    if (send(state.m_iSocket, abMessage, ECHO_MESSAGE, MSG_NOSIGNAL) != ECHO_MESSAGE)
                        ++llErrors;
                }
            }
            // Threads gather samples privately and merge them once at the end, which keeps the
            // mutex out of the measured loop.
            llRoundTrips += static_cast<long long>(local.size());
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), local.begin(), local.end());
            close(iEpoll);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int iSocket : sockets)
        close(iSocket);
    SClientReport report;
    report.m_llCount = llRoundTrips.load();
    report.m_dRate = static_cast<double>(report.m_llCount) / RUN_SECONDS;
    report.m_llErrors = llErrors.load();
    if (!latencies.empty())
    {
        std::sort(latencies.begin(), latencies.end());
        // Percentiles are read by index from the sorted samples: with 1,000 of them P50 is index
        // 500 and P99 index 990. The index stays below the size even for a single sample, where
        // both are 0.
        report.m_dP50Us = latencies[latencies.size() / 2];
        report.m_dP99Us = latencies[latencies.size() * 99 / 100];
    }
    return report;
}

// Reads one connection as fast as it comes.
SClientReport RunSinkClient(int iPort)
{
    int iSocket = ConnectBlocking(iPort);
    if (iSocket < 0)
        return SClientReport{0, 0, 0, 1, 0};
    std::vector<char> buffer(1 << 20);
    long long llBytes = 0;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(RUN_SECONDS);
    while (Clock::now() < deadline)
    {
        // A blocking read, so the deadline is looked at only between reads. If the server closes
        // early the loop ends and the bytes so far are reported.
        const ssize_t iRead = recv(iSocket, buffer.data(), buffer.size(), 0);
        if (iRead <= 0)
            break;
        llBytes += iRead;
    }
    // Divides by the time really spent, not by RUN_SECONDS, because the last read can run past the
    // deadline and an early close can cut the run short.
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(iSocket);
    return SClientReport{static_cast<double>(llBytes) / dSeconds, 0, 0, 0, llBytes};
}

// Opens and closes connections from several threads as fast as they go.
SClientReport RunConnectClient(int iPort, int iThreads)
{
    // Each thread has one connection open at a time, so the number of threads bounds how many are
    // open at once. Failed connects are counted and tried again until the deadline.
    std::atomic<long long> llConnects{0};
    std::atomic<long long> llErrors{0};
    const auto deadline = Clock::now() + std::chrono::seconds(RUN_SECONDS);
    std::vector<std::thread> threads;
    for (int t = 0; t < iThreads; ++t)
        threads.emplace_back([&] {
            while (Clock::now() < deadline)
            {
                int iSocket = ConnectBlocking(iPort);
                if (iSocket < 0)
                {
                    ++llErrors;
                    continue;
                }
                // The server's side is accepted once a byte comes back or it closes.
                char c = 0;
                // Against a server that drops connections this returns 0 at the close. Waiting for
                // it ties the client's pace to the accepts, instead of merely filling the listen
                // backlog.
                recv(iSocket, &c, 1, 0);
                close(iSocket);
                ++llConnects;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    return SClientReport{static_cast<double>(llConnects.load()) / RUN_SECONDS, 0, 0, llErrors.load(),
                         llConnects.load()};
}

// Sends datagrams with sequence numbers, paced to the given rate, several
// to a system call and from several threads (each its own socket and share
// of the rate): on loopback the sender pays for the delivery too, and one
// thread alone does not keep up with the higher rates.
SClientReport RunDatagramClient(int iPort, int iRate, int iCount)
{
    constexpr int THREADS = 4;
    constexpr int BATCH = 32;
    std::atomic<long long> llErrors{0};
    // A single start time for all threads; the pacing below measures every thread's progress
    // against it.
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(iPort));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::vector<char> datagrams(static_cast<size_t>(BATCH) * DATAGRAM_SIZE, 'u');
            mmsghdr messages[BATCH];
            iovec vectors[BATCH];
            for (int i = 0; i < BATCH; ++i)
            {
                // Each message header points at its own 1,024-byte slot, so a batch needs just new
                // sequence numbers before it is sent again. The datagrams vector must not be
                // resized, or these pointers would dangle.
                vectors[i] = iovec{datagrams.data() + static_cast<size_t>(i) * DATAGRAM_SIZE, DATAGRAM_SIZE};
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_name = &address;
                messages[i].msg_hdr.msg_namelen = sizeof(address);
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // This thread's share: every THREADS-th sequence number.
            const int iShare = iCount / THREADS + (t < iCount % THREADS ? 1 : 0);
            for (int i = 0; i < iShare;)
            {
                // The last batch may be short: a share of 37,500 is 1,171 full batches of 32 and
                // one of 28.
                const int iBatch = iShare - i < BATCH ? iShare - i : BATCH;
                for (int j = 0; j < iBatch; ++j)
                {
                    // Interleaves the threads so that no number occurs twice: thread 1 at i = 32
                    // and j = 2 writes 34 * 4 + 1 = 137.
                    const int iSequence = (i + j) * THREADS + t;
                    memcpy(datagrams.data() + static_cast<size_t>(j) * DATAGRAM_SIZE, &iSequence, sizeof(iSequence));
                }
                int iDone = 0;
                while (iDone < iBatch)
                {
                    // sendmmsg may take only part of the batch, so the rest is offered again from
                    // the first unsent message. On failure the remainder is counted as errors and
                    // skipped, not retried.
                    const int iSent = sendmmsg(iSocket, messages + iDone, static_cast<unsigned>(iBatch - iDone), 0);
                    if (iSent <= 0)
                    {
                        llErrors += iBatch - iDone;
                        break;
                    }
                    iDone += iSent;
                }
                i += iBatch;
                // Pacing happens every 128 datagrams of a thread, that is after 4 full batches,
                // because a sleep for each batch would be too short to be kept accurately at high
                // rates.
                if ((i & 127) == 0)
                {
                    // Assumes the other threads are equally far along. At 50,000 per second, i =
                    // 128 stands for 512 datagrams in total, due 10,240 microseconds after the
                    // start. The time is absolute, so a late thread skips the sleep and catches
                    // up.
                    const long long llSent = static_cast<long long>(i) * THREADS;
                    std::this_thread::sleep_until(start + std::chrono::microseconds(llSent * 1000000 / iRate));
                }
            }
            close(iSocket);
        });
    for (std::thread& thread : threads)
        thread.join();
    // The rate comes from the elapsed time and so shows what was achieved, which can be below the
    // rate asked for. The count includes datagrams that failed to send; those are also in the
    // errors.
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    return SClientReport{iCount / dSeconds, 0, 0, llErrors.load(), iCount};
}

// The client process's entry: runs before main when the variable is set.
[[maybe_unused]] const bool g_bClientProcess = [] {
    // In a normal run the variable is absent and start-up goes on to main.
    const char* szSpec = getenv("VELVANE_NET_BENCH_CLIENT");
    if (!szSpec)
        return false;
    char szMode[16] = {};
    int iPort = 0;
    int iArgument = 0;
    int iSecond = 0;
    // Must match the descriptor number that CClientProcess gives the pipe's write end in the
    // child.
    const int iReportFd = 3;
    // The width of 15 leaves space for the terminator in szMode. Numbers missing from the text
    // stay 0, and an unknown mode sends back an empty report.
    sscanf(szSpec, "%15[a-z] %d %d %d", szMode, &iPort, &iArgument, &iSecond);
    SClientReport report;
    if (strcmp(szMode, "echo") == 0)
        report = RunEchoClient(iPort, iArgument, 4);
    else if (strcmp(szMode, "sink") == 0)
        report = RunSinkClient(iPort);
    else if (strcmp(szMode, "connect") == 0)
        report = RunConnectClient(iPort, iArgument);
    else if (strcmp(szMode, "udp") == 0)
        report = RunDatagramClient(iPort, iArgument, iSecond);
    (void)!write(iReportFd, &report, sizeof(report));
    // Leaves at once, so main and the benchmarks never run in the client and no static destructors
    // are called. The report has to be written before this.
    _exit(0);
}();

// Starts this program again as the client; its report comes through a pipe.
class CClientProcess
{
public:
    // Starts the child and returns without waiting, so the server already has to be listening. If
    // the pipe can't be made, no child is started and Wait gives an empty report.
    explicit CClientProcess(const std::string& strSpec)
    {
        int aiPipe[2];
        if (pipe(aiPipe) != 0)
            return;
        m_iReadFd = aiPipe[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, aiPipe[1], 3);
        std::vector<std::string> environment;
        for (char** pp = environ; *pp; ++pp)
            environment.emplace_back(*pp);
        // Added before any pointer is taken below: growing the vector moves the strings, and the
        // text of short ones lies inside the string object itself.
        environment.push_back("VELVANE_NET_BENCH_CLIENT=" + strSpec);
        std::vector<char*> envp;
        for (std::string& strEntry : environment)
            envp.push_back(strEntry.data());
        // The environment array has to end with a null pointer, as the spawned program finds its
        // end that way.
        envp.push_back(nullptr);
        char szSelf[] = "/proc/self/exe";
        char* argv[] = {szSelf, nullptr};
        posix_spawn(&m_Pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its copy of the write end. Otherwise a child that dies without a
        // report would leave the read in Wait blocked for good, as the pipe would never reach its
        // end.
        close(aiPipe[1]);
    }
    // Meant to be called once. The read blocks until the client writes its report, so this is
    // where a benchmark spends the client's whole run.
    SClientReport Wait()
    {
        SClientReport report;
        if (m_iReadFd >= 0 && read(m_iReadFd, &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report)))
            report.m_llErrors = -1;
        if (m_iReadFd >= 0)
            close(m_iReadFd);
        int iStatus = 0;
        rusage usage{};
        // Reaps the child and in the same call fetches the CPU time of just that process, which
        // CpuSeconds hands out afterwards.
        if (m_Pid > 0)
            wait4(m_Pid, &iStatus, 0, &usage);
        m_dCpuSeconds = CpuSecondsOf(usage);
        return report;
    }
    // CPU time the client process used, known after Wait.
    double CpuSeconds() const { return m_dCpuSeconds; }
    // Adds user and system time: 1.2 s of user and 0.3 s of system time give 1.5.
    static double CpuSecondsOf(const rusage& usage)
    {
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

private:
    pid_t m_Pid = -1;
    int m_iReadFd = -1;
    double m_dCpuSeconds = 0;
};

// CPU time of this process (every thread) since construction.
class CServerCpu
{
public:
    CServerCpu() : m_dStart(Now()) {}
    double Seconds() const { return Now() - m_dStart; }

private:
    static double Now()
    {
        // RUSAGE_SELF covers the threads of this process and leaves out the client, whose share
        // comes from wait4.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return CClientProcess::CpuSecondsOf(usage);
    }
    double m_dStart;
};

// Both sides' CPU time per round trip: with the machine shared, how fast a
// side runs depends on the CPU it gets, and this tells what it needs.
void ReportEchoCpu(benchmark::State& state, const SClientReport& report, const CServerCpu& server,
                   const CClientProcess& client)
{
    // Without round trips there is nothing to divide by, so the counters are left out. As an
    // example, 6 CPU seconds over 600,000 round trips give 10 microseconds each.
    if (report.m_llCount <= 0)
        return;
    // Measured up to this call, so it also takes in the server's work while the client connects
    // and during its 300 ms pause.
    state.counters["server_cpu_us_per_rt"] = server.Seconds() * 1e6 / static_cast<double>(report.m_llCount);
    state.counters["client_cpu_us_per_rt"] = client.CpuSeconds() * 1e6 / static_cast<double>(report.m_llCount);
}

// Lifts the soft limit to the hard one, since thousands of sockets exceed the usual soft limit. A
// child process inherits the limit, so a client started after this call can open its 1,000
// connections too.
void RaiseFileLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// ---- The server's transport --------------------------------------------------

// Polling threads, loop and provider around one hub, as start-up wires them.
class CServerTransport
{
public:
    // The provider and the polling threads are given the same loop: sockets registered through one
    // are waited on by the other. The threads start last, when hub, scheduler and loop are in
    // place.
    CServerTransport()
    {
        RaiseFileLimit();
        // The provider is one shared instance that outlives this object, so only one
        // CServerTransport can be in use at a time.
        m_pProvider = CSocketConnectionsProvider::GetInstance();
        m_pProvider->SetSocketTrafficListener(&m_Loop);
        m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        m_pHub->AddRef();
        CScheduler* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        m_pHub->SetMainScheduler(pScheduler);
        m_pThreads = new AutoDeleteThreadObjectImpl<CManagementPollingThread>();
        m_pThreads->AddRef();
        m_pThreads->SetOwner(m_pHub);
        m_pThreads->SetSocketTrafficListener(&m_Loop);
        for (int i = 0; i < POLLING_THREADS; ++i)
            m_pThreads->Start("KZT Polling", nullptr);
    }
    ~CServerTransport()
    {
        // Threads are asked to stop and then waited for, since they use the hub and the loop until
        // they end. Releasing either before the running count reaches 0 would pull it from under
        // them.
        m_pThreads->RequestStop();
        while (m_pThreads->GetRunningThreads() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m_pThreads->Release();
        m_pHub->Release();
        // m_Loop is a member and dies with this object, so the provider must not keep its address.
        m_pProvider->SetSocketTrafficListener(nullptr);
    }
    CSocketConnectionsProvider* Provider() { return m_pProvider; }
    int64_t IdleTicks() { return m_pThreads->GetAndResetIdleTicks(); }

private:
    CSocketTrafficListener m_Loop;
    CSocketConnectionsProvider* m_pProvider;
    CMessagingProtocolManagement* m_pHub;
    CManagementPollingThread* m_pThreads;
};

// Keeps accepted connections and, by mode, echoes, streams or drops them.
class CBenchManager : public IConnectionProtocolManagement
{
public:
    enum EMode
    {
        bmEcho,
        bmStream,
        bmDrop,
    };
    // The block is filled once and sent again and again, so streaming spends no time making data.
    explicit CBenchManager(EMode mode) : m_Mode(mode) { m_Block.assign(BULK_BLOCK, 'b'); }
    ~CBenchManager() override { ReleaseAll(); }

    // Called from the polling threads, possibly several at once, which is why the counters are
    // atomic and the list has a mutex. Connections reported for the client side are ignored.
    void ManageConnectionProtocol(bool bServerSide, const char*, const char*, int, const char*, int,
                                  IInternetConnection* pConnection, EConnectionEvent ceExtent,
                                  INetworkConnectionsProvider*) override
    {
        switch (ceExtent)
        {
        case ceConnected:
            if (!bServerSide)
                return;
            ++m_llAccepted;
            if (m_Mode == bmDrop)
            {
                // A dropped connection is never put in the list, so no reference is taken for it.
                pConnection->Disconnect();
                return;
            }
            // The reference is taken before the pointer goes into the list, because ReleaseAll may
            // take it out and release it as soon as it is there.
            pConnection->AddRef();
            {
                std::lock_guard lock(m_Mutex);
                m_Kept.push_back(pConnection);
            }
            // Starts the stream by hand; later blocks follow from ceWritable, when the queue has
            // drained.
            if (m_Mode == bmStream)
                Pump(pConnection);
            break;
        case ceReadable:
            if (m_Mode == bmEcho)
            {
                char abBuffer[4096];
                const int iCount = pConnection->Receive(abBuffer, sizeof(abBuffer));
                // An echo that is not accepted whole counts as a server error; the missing bytes
                // are not sent later.
                if (iCount > 0 && pConnection->Send(abBuffer, iCount, nullptr) != iCount)
                    ++m_llErrors;
            }
            break;
        case ceWritable:
            if (m_Mode == bmStream)
                Pump(pConnection);
            break;
        default:
            break;
        }
    }
    // Swaps the list out under the lock and disconnects outside it, so a callback during
    // Disconnect can take the mutex. A second call, such as the one from the destructor, finds an
    // empty list and does nothing.
    void ReleaseAll()
    {
        std::vector<IInternetConnection*> kept;
        {
            std::lock_guard lock(m_Mutex);
            kept.swap(m_Kept);
        }
        for (IInternetConnection* pConnection : kept)
        {
            pConnection->Disconnect();
            pConnection->Release();
        }
    }
    std::atomic<long long> m_llAccepted{0};
    std::atomic<long long> m_llErrors{0};

private:
    void Pump(IInternetConnection* pConnection)
    {
        // Sends whole blocks while the write queue has room for one, and stops at the first that
        // is not taken in full. With room for 150,000 bytes and no draining, two blocks of 65,536
        // go out and 18,928 is too little for a third.
        while (pConnection->GetAvailableWriteQueueLength() >= BULK_BLOCK)
            if (pConnection->Send(m_Block.data(), BULK_BLOCK, nullptr) != BULK_BLOCK)
                break;
    }

    EMode m_Mode;
    std::string m_Block;
    std::mutex m_Mutex;
    std::vector<IInternetConnection*> m_Kept;
};

// ---- The reference: a plain epoll loop ----------------------------------------

// One listening socket in the first worker's set; each worker runs its own
// epoll set over the connections it was given, level-triggered.
class CEpollServer
{
public:
    enum EMode
    {
        emEcho,
        emStream,
        emDrop,
    };
    explicit CEpollServer(EMode mode, int iWorkers = POLLING_THREADS) : m_Mode(mode)
    {
        RaiseFileLimit();
        // The listening socket is non-blocking so that an accept with nothing waiting returns at
        // once and cannot hold up the first worker.
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int iOne = 1;
        setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_iListen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_iListen, 100);
        socklen_t length = sizeof(address);
        getsockname(m_iListen, reinterpret_cast<sockaddr*>(&address), &length);
        m_iPort = ntohs(address.sin_port);
        // Every epoll set exists before the first worker starts, and the vector does not change
        // afterwards, so workers read it without a lock.
        for (int i = 0; i < iWorkers; ++i)
            m_Epolls.push_back(epoll_create1(EPOLL_CLOEXEC));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_iListen;
        epoll_ctl(m_Epolls[0], EPOLL_CTL_ADD, m_iListen, &event);
        for (int i = 0; i < iWorkers; ++i)
            m_Threads.emplace_back([this, i] { Work(i); });
    }
    ~CEpollServer()
    {
        // Workers notice the flag within the 100 ms limit of their epoll_wait. Descriptors are
        // closed after the joins, so no worker can act on a number that has been closed or reused.
        m_bStop = true;
        for (std::thread& thread : m_Threads)
            thread.join();
        for (int iEpoll : m_Epolls)
            close(iEpoll);
        close(m_iListen);
        for (int iSocket : m_Sockets)
            close(iSocket);
    }
    int Port() const { return m_iPort; }
    std::atomic<long long> m_llAccepted{0};

private:
    void Work(int iWorker)
    {
        epoll_event events[256];
        std::vector<char> buffer(BULK_BLOCK);
        // Used by the first worker alone, as no other set contains the listening socket.
        int iNext = 0;
        while (!m_bStop.load())
        {
            const int iCount = epoll_wait(m_Epolls[static_cast<size_t>(iWorker)], events, 256, 100);
            for (int e = 0; e < iCount; ++e)
            {
                const int iSocket = events[e].data.fd;
                if (iSocket == m_iListen)
                {
                    // One accept per event is enough: the set is level-triggered, so connections
                    // still waiting are reported again by the next wait.
                    const int iAccepted = accept4(m_iListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (iAccepted < 0)
                        continue;
                    ++m_llAccepted;
                    if (m_Mode == emDrop)
                    {
                        close(iAccepted);
                        continue;
                    }
                    int iOne = 1;
                    setsockopt(iAccepted, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
                    {
                        std::lock_guard lock(m_Mutex);
                        // The list exists for the destructor, which closes these sockets. Taking a
                        // socket out of its epoll set does not close it.
                        m_Sockets.push_back(iAccepted);
                    }
                    epoll_event event{};
                    // A streaming connection waits for room to write, an echoing one for input,
                    // and neither for both.
                    event.events = m_Mode == emStream ? EPOLLOUT : EPOLLIN;
                    event.data.fd = iAccepted;
                    // Round robin starting with the second worker: with four workers the order is
                    // 1, 2, 3, 0. With one worker the result stays 0. Adding to a set that another
                    // thread is waiting on is allowed by epoll.
                    iNext = (iNext + 1) % static_cast<int>(m_Epolls.size());
                    epoll_ctl(m_Epolls[static_cast<size_t>(iNext)], EPOLL_CTL_ADD, iAccepted, &event);
                    continue;
                }
                if (m_Mode == emEcho)
                {
                    // Reads at most 4,096 bytes per event, the same amount as CBenchManager, so
                    // that both servers do alike work for a message.
                    const ssize_t iRead = recv(iSocket, buffer.data(), 4096, MSG_DONTWAIT);
                    // After the peer closes, the socket would stay readable and be reported on
                    // every wait, so it is taken out of the set.
                    if (iRead > 0)
                        send(iSocket, buffer.data(), static_cast<size_t>(iRead), MSG_NOSIGNAL);
                    else if (iRead == 0)
                        epoll_ctl(m_Epolls[static_cast<size_t>(iWorker)], EPOLL_CTL_DEL, iSocket, nullptr);
                }
                else if (m_Mode == emStream)
                {
                    // Writes until the socket takes no more. A partial send also continues the
                    // loop, since only the amount matters and not where a block begins.
                    while (send(iSocket, buffer.data(), BULK_BLOCK, MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
                    {
                    }
                    // Looks at the errno of the send that ended the loop. EAGAIN means the buffer
                    // is full and EPOLLOUT will come again; anything else means the connection is
                    // finished and must leave the set.
                    if (errno != EAGAIN)
                        epoll_ctl(m_Epolls[static_cast<size_t>(iWorker)], EPOLL_CTL_DEL, iSocket, nullptr);
                }
            }
        }
    }

    EMode m_Mode;
    int m_iListen = -1;
    int m_iPort = 0;
    std::vector<int> m_Epolls;
    std::vector<std::thread> m_Threads;
    std::atomic<bool> m_bStop{false};
    std::mutex m_Mutex;
    std::vector<int> m_Sockets;
};

void Report(benchmark::State& state, const SClientReport& report, const char* szRate)
{
    state.counters[szRate] = report.m_dRate;
    // Percentiles appear only for clients that measure round trips; the others leave them at 0.
    if (report.m_dP50Us > 0)
    {
        state.counters["p50_us"] = report.m_dP50Us;
        state.counters["p99_us"] = report.m_dP99Us;
    }
    state.counters["errors"] = static_cast<double>(report.m_llErrors);
}

// ---- Echo ---------------------------------------------------------------------

void BM_EchoPollingThreads(benchmark::State& state)
{
    // The benchmark is registered for one iteration, and that iteration is a complete run with its
    // own server and client. The result lies in the counters, not in the reported time.
    for (auto _ : state)
    {
        CServerTransport transport;
        CBenchManager manager(CBenchManager::bmEcho);
        int iPort = 0;
        // The port goes in as 0 and comes back as the one chosen, which the client is then told.
        IConnectionsListener* pServer = transport.Provider()->CreateConnectionsServer("127.0.0.1", &iPort, &manager);
        pServer->AddRef();
        // Starts after the server is set up, so the cost of creating threads before this point
        // stays out of the figure.
        const CServerCpu cpu;
        CClientProcess client("echo " + std::to_string(iPort) + " " + std::to_string(ECHO_CONNECTIONS) + " 0");
        const SClientReport report = client.Wait();
        Report(state, report, "round_trips_per_s");
        ReportEchoCpu(state, report, cpu, client);
        state.counters["server_errors"] = static_cast<double>(manager.m_llErrors.load());
        // The listener goes first so that no new connections come in, then the kept ones are
        // disconnected and released.
        pServer->Disconnect();
        pServer->Release();
        manager.ReleaseAll();
    }
}
BENCHMARK(BM_EchoPollingThreads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EchoEpollReference(benchmark::State& state)
{
    for (auto _ : state)
    {
        CEpollServer server(CEpollServer::emEcho);
        const CServerCpu cpu;
        CClientProcess client("echo " + std::to_string(server.Port()) + " " + std::to_string(ECHO_CONNECTIONS) + " 0");
        const SClientReport report = client.Wait();
        Report(state, report, "round_trips_per_s");
        ReportEchoCpu(state, report, cpu, client);
    }
}
BENCHMARK(BM_EchoEpollReference)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Bulk -----------------------------------------------------------------------

void BM_BulkSendPollingThreads(benchmark::State& state)
{
    for (auto _ : state)
    {
        CServerTransport transport;
        CBenchManager manager(CBenchManager::bmStream);
        int iPort = 0;
        IConnectionsListener* pServer = transport.Provider()->CreateConnectionsServer("127.0.0.1", &iPort, &manager);
        pServer->AddRef();
        // The sink client reads just the port; the two zeros fill the places of arguments it does
        // not use.
        CClientProcess client("sink " + std::to_string(iPort) + " 0 0");
        const SClientReport report = client.Wait();
        state.counters["MB_per_s"] = report.m_dRate / 1e6;
        pServer->Disconnect();
        pServer->Release();
        manager.ReleaseAll();
    }
}
BENCHMARK(BM_BulkSendPollingThreads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BulkSendEpollReference(benchmark::State& state)
{
    for (auto _ : state)
    {
        CEpollServer server(CEpollServer::emStream);
        CClientProcess client("sink " + std::to_string(server.Port()) + " 0 0");
        state.counters["MB_per_s"] = client.Wait().m_dRate / 1e6;
    }
}
BENCHMARK(BM_BulkSendEpollReference)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Accepts --------------------------------------------------------------------

void BM_AcceptsPollingThreads(benchmark::State& state)
{
    for (auto _ : state)
    {
        CServerTransport transport;
        CBenchManager manager(CBenchManager::bmDrop);
        int iPort = 0;
        IConnectionsListener* pServer = transport.Provider()->CreateConnectionsServer("127.0.0.1", &iPort, &manager);
        pServer->AddRef();
        CClientProcess client("connect " + std::to_string(iPort) + " 4 0");
        const SClientReport report = client.Wait();
        // Accepts are counted on the server and divided by the length of the client's run.
        state.counters["accepts_per_s"] = static_cast<double>(manager.m_llAccepted.load()) / RUN_SECONDS;
        state.counters["client_errors"] = static_cast<double>(report.m_llErrors);
        pServer->Disconnect();
        pServer->Release();
    }
}
BENCHMARK(BM_AcceptsPollingThreads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_AcceptsEpollReference(benchmark::State& state)
{
    for (auto _ : state)
    {
        // One worker is enough: accepts happen in the first worker alone, and a dropped connection
        // is never passed on, so further workers would have nothing to do.
        CEpollServer server(CEpollServer::emDrop, 1);
        const SClientReport report = CClientProcess("connect " + std::to_string(server.Port()) + " 4 0").Wait();
        state.counters["accepts_per_s"] = static_cast<double>(server.m_llAccepted.load()) / RUN_SECONDS;
        state.counters["client_errors"] = static_cast<double>(report.m_llErrors);
    }
}
BENCHMARK(BM_AcceptsEpollReference)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Datagrams -------------------------------------------------------------------

// Counts datagrams and their sequence numbers, as the messaging hub takes
// them over: each is received straight into a buffer the parser lends from a
// pool of its own, so several polling threads can receive at once.
class CCountingParser : public IPacketParser
{
public:
    CCountingParser()
    {
        // 64 buffers of 16,384 bytes of data each, about 1 MiB, made ahead so that receiving does
        // not allocate.
        for (int i = 0; i < 64; ++i)
            m_Free.push_back(new CLentBuffer(this));
    }
    ~CCountingParser() override
    {
        // Frees what is in the free list, so each lent buffer must have been returned before the
        // parser goes away.
        for (CLentBuffer* pBuffer : m_Free)
            delete pBuffer;
    }

    void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int, const void* pData,
                       int iLength, IReturnablePacket* pPacket) override
    {
        if (iLength == DATAGRAM_SIZE)
            ++m_llReceived;
        int iSequence = 0;
        memcpy(&iSequence, pData, sizeof(iSequence));
        // Makes the read of the sequence number count as used, so the compiler can't remove it.
        // The value itself is not checked.
        benchmark::DoNotOptimize(iSequence);
        // The return comes last because another thread may be lent the buffer and overwrite it
        // from then on.
        if (pPacket)
            pPacket->Return();
    }
    IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override
    {
        std::lock_guard lock(m_Mutex);
        // With all 64 buffers lent out the caller gets null, and the two output values are left as
        // they were.
        if (m_Free.empty())
            return nullptr;
        // The buffer returned last is lent first, which favours memory still in the CPU cache.
        CLentBuffer* pBuffer = m_Free.back();
        m_Free.pop_back();
        *ppBuffer = pBuffer->m_abData;
        *piSize = sizeof(pBuffer->m_abData);
        return pBuffer;
    }
    std::atomic<long long> m_llReceived{0};

private:
    struct CLentBuffer final : IReturnablePacket
    {
        explicit CLentBuffer(CCountingParser* pOwner) : m_pOwner(pOwner) {}
        virtual ~CLentBuffer() = default;
        void Return() override
        {
            // Return can run on a different thread from the one that was lent the buffer, so it
            // takes the owner's mutex, and the owner must still exist.
            std::lock_guard lock(m_pOwner->m_Mutex);
            m_pOwner->m_Free.push_back(this);
        }
        CCountingParser* m_pOwner;
        unsigned char m_abData[16384];
    };

    std::mutex m_Mutex;
    std::vector<CLentBuffer*> m_Free;
};

void BM_DatagramsPollingThreads(benchmark::State& state)
{
    const int iRate = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        CServerTransport transport;
        CCountingParser parser;
        int iPort = 0;
        IPacketsReceiver* pListener = transport.Provider()->CreateDatagramsListener(u"", "127.0.0.1", &iPort, false, &parser);
        pListener->AddRef();
        // Polling threads that found nothing to wait on sleep one cycle
        // (100 ms) before they look again: the load starts when they wait
        // on the new socket, as they do for a server's long-lived one.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const int iCount = iRate * RUN_SECONDS;
        const SClientReport report =
            CClientProcess("udp " + std::to_string(iPort) + " " + std::to_string(iRate) + " " + std::to_string(iCount))
                .Wait();
        // What is still queued is taken before counting.
        long long llLast = -1;
        // Ends when two readings 300 ms apart agree. Starting from -1 guarantees at least one such
        // pause, even if nothing has arrived.
        while (llLast != parser.m_llReceived.load())
        {
            llLast = parser.m_llReceived.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        state.counters["sent_per_s"] = report.m_dRate;
        state.counters["received"] = static_cast<double>(parser.m_llReceived.load());
        // Everything that was not counted, including datagrams the client failed to send. At a
        // rate of 300,000 the total is 900,000.
        state.counters["lost"] = static_cast<double>(iCount - parser.m_llReceived.load());
        pListener->Disconnect();
        pListener->Release();
    }
}
BENCHMARK(BM_DatagramsPollingThreads)->Arg(50000)->Arg(100000)->Arg(200000)->Arg(300000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DatagramsRecvReference(benchmark::State& state)
{
    const int iRate = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        SetDatagramReceiveBuffer(iSocket); // the same room as the server's listener
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &length);
        std::atomic<bool> bStop{false};
        std::atomic<long long> llReceived{0};
        std::thread receiver([&] {
            char abBuffer[16384];
            // The 50 ms limit on poll lets the thread see the stop flag when traffic has ended.
            // After a wake-up the inner loop empties the socket without going back to poll for
            // each datagram.
            pollfd entry{iSocket, POLLIN, 0};
            while (!bStop.load())
                if (poll(&entry, 1, 50) > 0)
                    while (recv(iSocket, abBuffer, sizeof(abBuffer), MSG_DONTWAIT) == DATAGRAM_SIZE)
                        ++llReceived;
        });
        const int iCount = iRate * RUN_SECONDS;
        const SClientReport report = CClientProcess("udp " + std::to_string(ntohs(address.sin_port)) + " " +
                                                    std::to_string(iRate) + " " + std::to_string(iCount))
                                         .Wait();
        // The receiver gets this time to take what is still queued, before the flag stops it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bStop = true;
        receiver.join();
        close(iSocket);
        state.counters["sent_per_s"] = report.m_dRate;
        state.counters["received"] = static_cast<double>(llReceived.load());
        state.counters["lost"] = static_cast<double>(iCount - llReceived.load());
    }
}
BENCHMARK(BM_DatagramsRecvReference)->Arg(50000)->Arg(100000)->Arg(200000)->Arg(300000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- One wait at 10,000 idle sockets -------------------------------------------

class CIdleHandler : public ISocketTrafficHandler
{
public:
    explicit CIdleHandler(SOCKET socket) : m_Socket(socket) {}
    // The handler owns its socket, so the last Release also closes it.
    ~CIdleHandler() override { CloseSocketHandle(m_Socket); }
    int GetWantedEvents() override { return SOCKET_WANTS_READ; }
    SOCKET GetSocket() override { return m_Socket; }
    // The remaining methods do nothing, as no traffic is expected: the sockets exist to be waited
    // on.
    intptr_t HandleInput() override { return 0; }
    void ProcessInput(intptr_t) override {}
    void HandleOutput() override {}
    void HandleError() override {}

private:
    SOCKET m_Socket;
};

void BM_WaitAtIdleSockets(benchmark::State& state)
{
    RaiseFileLimit();
    const int iSockets = static_cast<int>(state.range(0));
    CSocketTrafficListener loop;
    std::vector<ISocketTrafficHandler*> handlers;
    for (int i = 0; i < iSockets; ++i)
    {
        SOCKET socket = CreateUdpSocket(true);
        if (socket == INVALID_SOCKET)
        {
            state.SkipWithError("out of descriptors");
            break;
        }
        auto* pHandler = new AutoDeleteThreadObjectImpl<CIdleHandler>(socket);
        // This reference keeps the handler alive until the clean-up below, independently of what
        // the loop does with it.
        pHandler->AddRef();
        handlers.push_back(pHandler);
        loop.GetManager()->AddHandler(pHandler);
    }
    // A zero timeout makes the wait return at once, so the time measured is the cost of the check
    // itself.
    for (auto _ : state)
        benchmark::DoNotOptimize(loop.Wait(0));
    state.counters["sockets"] = iSockets;
    for (ISocketTrafficHandler* pHandler : handlers)
    {
        // Removed before the release, because releasing can destroy the handler and close its
        // socket while the loop still knows it.
        loop.GetManager()->RemoveHandler(pHandler);
        pHandler->Release();
    }
}
BENCHMARK(BM_WaitAtIdleSockets)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The system calls alone at the same count: poll() over the array, and
// epoll_wait() on a set that holds the sockets.
void BM_SystemWaitAtIdleSockets(benchmark::State& state)
{
    RaiseFileLimit();
    const int iSockets = static_cast<int>(state.range(0));
    // The second argument chooses the call: {10000, 0} times poll and {10000, 1} times epoll_wait.
    // Both variants build the array and the set, so they run under the same conditions.
    const bool bEpoll = state.range(1) != 0;
    std::vector<pollfd> entries;
    int iEpoll = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < iSockets; ++i)
    {
        const int iSocket = CreateUdpSocket(true);
        entries.push_back(pollfd{iSocket, POLLIN, 0});
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = iSocket;
        epoll_ctl(iEpoll, EPOLL_CTL_ADD, iSocket, &event);
    }
    epoll_event events[64];
    for (auto _ : state)
    {
        if (bEpoll)
            benchmark::DoNotOptimize(epoll_wait(iEpoll, events, 64, 0));
        else
            benchmark::DoNotOptimize(poll(entries.data(), entries.size(), 0));
    }
    close(iEpoll);
    for (const pollfd& entry : entries)
        close(entry.fd);
}
BENCHMARK(BM_SystemWaitAtIdleSockets)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMicrosecond);
} // namespace
