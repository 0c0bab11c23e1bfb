// Full handshakes per second with the server pinned to one core and eight
// concurrent `openssl s_time -new` clients on the other cores: our server
// against a minimal libssl server of this program, same 2048-bit key, same
// suite (TLS 1.0, AES128-SHA), measured in turns in the same run. The
// counter "ratio" is ours over libssl's.
//
// The libssl server is this program started again with
// VELVANE_BENCH_LIBSSL_SERVER set (see main in SecurityBench.cpp), so that
// OpenSSL runs unmasked (OPENSSL_ia32cap="~0:~0") and in a process of its
// own, as a real server would. It is event-driven like ours: one thread,
// non-blocking sockets, poll.

#include "bench/security/HandshakeBenchServer.h"
#include "security/tests/TlsTestSupport.h"

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace securitybench;
using namespace tlstest;

namespace
{
// One run of the benchmark takes TURNS rounds of SECONDS_PER_TURN for each server, so with 2 and 4
// each server is under load for about 8 seconds. The same two numbers scale the processor-time
// counters at the end.
constexpr int CLIENTS = 8;
constexpr int SECONDS_PER_TURN = 4;
constexpr int TURNS = 2;
constexpr const char* LIBSSL_SERVER_VARIABLE = "VELVANE_BENCH_LIBSSL_SERVER";

// The processors this program may run on: the last one serves, the rest
// run the clients.
std::vector<int> AllowedCpus()
{
    // The affinity mask, unlike a plain processor count, respects limits such as taskset. The list
    // is in ascending order, and stays empty when the call fails, which the benchmark then reports
    // as too few processors.
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set))
                cpus.push_back(i);
    return cpus;
}

void PinCallingThread(int iCpu)
{
    // Process id 0 means the calling thread, so in our server only the polling thread moves to the
    // core. In the forked child the setting survives execl.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(iCpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

std::string ClientCpuList(const std::vector<int>& cpus)
{
    std::string strList;
    // Writing the bound as i + 1 leaves out the last processor and keeps an empty list from
    // wrapping below zero: {0, 1, 2, 3} gives "0,1,2".
    for (size_t i = 0; i + 1 < cpus.size(); ++i)
        strList += (strList.empty() ? "" : ",") + std::to_string(cpus[i]);
    return strList;
}

// Eight s_time clients at once; connections per wall-clock second, all
// clients together.
double MeasureConcurrentHandshakes(int iPort, const std::string& strClientCpus)
{
    const STestIdentity& identity = TestIdentity();
    const std::string strConfig = identity.m_strFolder + "/s_time-pinned.cnf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any client reads it.
    std::ofstream(strConfig) << "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"
                                "[ssl_sect]\nsystem_default = sd\n[sd]\n"
                                "CipherString = DEFAULT:@SECLEVEL=0\nMinProtocol = TLSv1\n";
    // The single quotes keep the shell from expanding the tildes. Standard error joins the pipe,
    // so everything s_time prints reaches the parser.
    const std::string strCommand = "OPENSSL_CONF=" + strConfig + " OPENSSL_ia32cap='~0:~0' taskset -c " + strClientCpus +
                                   " openssl s_time -connect 127.0.0.1:" + std::to_string(iPort) +
                                   " -new -tls1 -cipher 'AES128-SHA:@SECLEVEL=0' -time " +
                                   std::to_string(SECONDS_PER_TURN) + " 2>&1";
    // The clock starts before the clients do and stops after the last one has ended, so their
    // start-up counts too: 4000 connections in 4.2 seconds make about 952 per second.
    const auto start = std::chrono::steady_clock::now();
    std::vector<FILE*> pipes;
    // popen returns without waiting, which is what makes the clients run side by side; the loop
    // below merely collects them in order.
    for (int i = 0; i < CLIENTS; ++i)
        pipes.push_back(popen(strCommand.c_str(), "r"));
    double dConnections = 0;
    for (FILE* pPipe : pipes)
    {
        if (!pPipe)
            continue;
        std::string strOutput;
        char buffer[4096];
        size_t uiCount;
        // Reading to the end of the pipe also waits for that client to finish.
        while ((uiCount = fread(buffer, 1, sizeof(buffer), pPipe)) > 0)
            strOutput.append(buffer, uiCount);
        pclose(pPipe);
        dConnections += STimeConnections(strOutput);
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return dConnections / dSeconds;
}

// The libssl server as a child process pinned to the core; its port.
pid_t StartLibSslServer(int iCpu, int& iPort)
{
    int fds[2];
    // The write end has no close-on-exec flag, so it stays open across execl and the new program
    // can be told its number as text.
    if (pipe(fds) != 0)
        return -1;
    const STestIdentity& identity = TestIdentity();
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        PinCallingThread(iCpu);
        const std::string strValue = std::to_string(fds[1]) + ":" + identity.m_strServerCertPath + ":" +
                                     identity.m_strServerKeyPath;
        // Both variables must be set before execl: OpenSSL reads its capability mask when it is
        // loaded, so only a freshly started program picks up the new one.
        setenv(LIBSSL_SERVER_VARIABLE, strValue.c_str(), 1);
        setenv("OPENSSL_ia32cap", "~0:~0", 1);
        execl("/proc/self/exe", "bench_security", nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and the buffered output
        // copied from the parent.
        _exit(127);
    }
    // The parent has to drop its write end before reading. Otherwise a child that dies early would
    // leave the read waiting forever instead of giving end of file, which becomes port 0.
    close(fds[1]);
    iPort = 0;
    if (pid > 0 && read(fds[0], &iPort, sizeof(iPort)) != sizeof(iPort))
        iPort = 0;
    close(fds[0]);
    return pid;
}

void BM_Handshakes_PinnedServer_8Clients(benchmark::State& state)
{
    if (!UseTestIdentity())
    {
        state.SkipWithError("openssl could not make the test identity");
        return;
    }
    const std::vector<int> cpus = AllowedCpus();
    // With a single processor the client list would be empty and the server would have no core to
    // itself.
    if (cpus.size() < 2)
    {
        state.SkipWithError("needs two processors");
        return;
    }
    const int iServerCpu = cpus.back();
    const std::string strClientCpus = ClientCpuList(cpus);
    double dOurs = 0;
    double dLibSsl = 0;
    // Processor seconds the servers used (ours: this process, whose clients
    // are elsewhere; libssl's: its child), to show that the core was busy.
    double dOursCpu = 0;
    double dLibSslCpu = 0;
    // This clock adds up all threads of this process but leaves out child processes, so the s_time
    // clients do not count.
    const auto ProcessSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return (double)now.tv_sec + now.tv_nsec / 1e9;
    };
    for (auto _ : state)
    {
        for (int iTurn = 0; iTurn < TURNS; ++iTurn)
        {
            {
                // The inner braces end our server, joining its polling thread, before the libssl
                // server is forked onto the same core.
                CHandshakeBenchServer server([iServerCpu] { PinCallingThread(iServerCpu); });
                const double dStart = ProcessSeconds();
                dOurs += MeasureConcurrentHandshakes(server.GetPort(), strClientCpus);
                dOursCpu += ProcessSeconds() - dStart;
            }
            int iPort = 0;
            const pid_t pid = StartLibSslServer(iServerCpu, iPort);
            if (pid <= 0 || iPort == 0)
            {
                state.SkipWithError("libssl server not started");
                return;
            }
            dLibSsl += MeasureConcurrentHandshakes(iPort, strClientCpus);
            // The server loops until killed, so the signal must come before the wait. wait4 gives
            // the usage of this one child, without mixing in the clients.
            kill(pid, SIGTERM);
            rusage usage{};
            wait4(pid, nullptr, 0, &usage);
            dLibSslCpu += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                          usage.ru_stime.tv_usec / 1e6;
        }
    }
    state.counters["ours_per_second"] = dOurs / TURNS;
    state.counters["libssl_per_second"] = dLibSsl / TURNS;
    // Both sums cover the same number of turns, so their quotient equals that of the averages:
    // 6200 over 5200 gives about 1.19.
    state.counters["ratio"] = dLibSsl > 0 ? dOurs / dLibSsl : 0;
    if (dOurs > 0 && dLibSsl > 0)
    {
        // The number of handshakes is estimated from the rates: two turns at 2000 per second sum
        // to 4000, times 4 seconds is 16000; 8 processor seconds then make 0.5 ms each.
        state.counters["ours_cpu_ms_per_handshake"] = dOursCpu * 1000 / (dOurs * SECONDS_PER_TURN);
        state.counters["libssl_cpu_ms_per_handshake"] = dLibSslCpu * 1000 / (dLibSsl * SECONDS_PER_TURN);
    }
    // Processor seconds over nominal load time: 7.6 of 8 seconds give 0.95.
    state.counters["ours_core_busy"] = dOursCpu / (TURNS * SECONDS_PER_TURN);
    state.counters["libssl_core_busy"] = dLibSslCpu / (TURNS * SECONDS_PER_TURN);
}
} // namespace

// The minimal libssl server: "<fd>:<cert>:<key>"; the bound port is written
// to the descriptor. Runs until it is killed.
int RunMinimalLibSslServer(const char* szArguments)
{
    const std::string strArguments = szArguments;
    // If the first colon is missing, uiFirst + 1 wraps to 0 and the second search fails as well.
    // The key path is everything after the second colon, so only the certificate path must be free
    // of colons.
    const size_t uiFirst = strArguments.find(':');
    const size_t uiSecond = strArguments.find(':', uiFirst + 1);
    if (uiFirst == std::string::npos || uiSecond == std::string::npos)
        return 2;
    const int iReport = atoi(strArguments.substr(0, uiFirst).c_str());
    const std::string strCert = strArguments.substr(uiFirst + 1, uiSecond - uiFirst - 1);
    const std::string strKey = strArguments.substr(uiSecond + 1);
    // Writing to a connection the client has already closed would otherwise end the whole process;
    // now it is an error on that connection alone.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* pContext = SSL_CTX_new(TLS_server_method());
    if (!pContext || !SSL_CTX_set_min_proto_version(pContext, TLS1_VERSION) ||
        !SSL_CTX_set_max_proto_version(pContext, TLS1_VERSION) ||
        !SSL_CTX_set_cipher_list(pContext, "AES128-SHA:@SECLEVEL=0") ||
        SSL_CTX_use_certificate_file(pContext, strCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(pContext, strKey.c_str(), SSL_FILETYPE_PEM) != 1)
        return 3;
    // Full handshakes only, as ours: no session cache, no tickets.
    SSL_CTX_set_session_cache_mode(pContext, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(pContext, SSL_OP_NO_TICKET);
    const int iListener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind lets the system choose one, and getsockname then replaces it with
    // the real number.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uiLength = sizeof(address);
    const int iOne = 1;
    setsockopt(iListener, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    if (bind(iListener, (sockaddr*)&address, sizeof(address)) != 0 || listen(iListener, 128) != 0 ||
        getsockname(iListener, (sockaddr*)&address, &uiLength) != 0)
        return 4;
    fcntl(iListener, F_SETFL, O_NONBLOCK);
    const int iPort = ntohs(address.sin_port);
    // Sent only after listen has succeeded, so clients can connect as soon as the parent has read
    // the port.
    if (write(iReport, &iPort, sizeof(iPort)) != sizeof(iPort))
        return 5;
    close(iReport);
    std::map<int, SSL*> connections;
    std::vector<pollfd> polled;
    for (;;)
    {
        // Rebuilt on every round, with the listener always in slot 0 and the connections after it.
        polled.assign(1, pollfd{iListener, POLLIN, 0});
        for (const auto& [iSocket, pSsl] : connections)
            polled.push_back(pollfd{iSocket, POLLIN, 0});
        if (poll(polled.data(), polled.size(), -1) < 0)
            continue;
        if (polled[0].revents & POLLIN)
            for (;;)
            {
                const int iSocket = accept(iListener, nullptr, nullptr);
                if (iSocket < 0)
                    break;
                fcntl(iSocket, F_SETFL, O_NONBLOCK);
                SSL* pSsl = SSL_new(pContext);
                SSL_set_fd(pSsl, iSocket);
                SSL_set_accept_state(pSsl);
                connections[iSocket] = pSsl;
                // A new socket was not part of this poll, so its result is filled in by hand. The
                // loop below then tries its handshake at once, and simply waits for more if
                // nothing has arrived.
                polled.push_back(pollfd{iSocket, 0, POLLIN});
            }
        for (size_t i = 1; i < polled.size(); ++i)
        {
            // Hang-ups and errors pass this test too, so the calls below notice a lost peer.
            if (!polled[i].revents)
                continue;
            auto found = connections.find(polled[i].fd);
            if (found == connections.end())
                continue;
            SSL* pSsl = found->second;
            // The handshake, then whatever the client sends until it goes.
            bool bClose = false;
            if (!SSL_is_init_finished(pSsl))
            {
                const int iResult = SSL_do_handshake(pSsl);
                if (iResult <= 0 && SSL_get_error(pSsl, iResult) != SSL_ERROR_WANT_READ)
                    bClose = true;
            }
            // Checked again rather than in an else branch, so data that arrived together with the
            // end of the handshake is read in the same round.
            if (!bClose && SSL_is_init_finished(pSsl))
            {
                char buffer[4096];
                for (;;)
                {
                    const int iRead = SSL_read(pSsl, buffer, sizeof(buffer));
                    if (iRead > 0)
                        continue;
                    bClose = SSL_get_error(pSsl, iRead) != SSL_ERROR_WANT_READ;
                    break;
                }
            }
            if (bClose)
            {
                // SSL_set_fd leaves the socket's ownership here, so it needs its own close. The
                // map entry goes too, because the system may give the same number to the next
                // connection.
                SSL_free(pSsl);
                close(found->first);
                connections.erase(found);
                // SSL_get_error also looks at this thread's error queue, so a leftover entry could
                // make another connection's harmless wait look like a failure.
                ERR_clear_error();
            }
        }
    }
}

// One iteration already holds all the turns, at least 16 seconds. Real time is used because this
// thread mostly waits for other processes.
BENCHMARK(BM_Handshakes_PinnedServer_8Clients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
