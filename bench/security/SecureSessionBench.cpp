// The secure session beside OpenSSL on the same machine, key and suite:
// - full handshakes per second with a 2048-bit RSA key, our server and
//   `openssl s_server` each driven by the same client (`openssl s_time -new`,
//   one connection after another) over loopback;
// - bulk application data over TLS 1.0 AES-128-CBC with SHA-1, sender and
//   receiver in one thread over memory, ours and OpenSSL's libssl (linked
//   into this benchmark only).
// The counters "per_second" and "bytes_per_second" are the figures to compare.
//
// This program masks OpenSSL's AES-NI and SHA paths for the primitives'
// comparison (see SecurityBench.cpp), but the session is compared with
// OpenSSL as it runs out of the box: the openssl tools are started with
// OPENSSL_ia32cap='~0:~0' (nothing masked), and BM_Bulk_Aes128_OpenSsl runs
// its loop in a child of this program started the same way.
// BM_Bulk_Aes128_OpenSslMasked is the same loop in this process, under this
// process's mask, for reference; BM_Bulk_Aes128_OursPortable is ours without
// the AES and SHA instructions.

#include "bench/security/HandshakeBenchServer.h"
#include "net/ConnectionsProvider.h"
#include "security/CryptoInstructions.h"
#include "net/SocketTrafficListener.h"
#include "security/DER.h"
#include "security/RSAKeys.h"
#include "security/tests/TlsTestSupport.h"
#include "platform/Sockets.h"

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace securitybench;
using namespace tlstest;

namespace
{
constexpr int HANDSHAKE_SECONDS = 5;

// OpenSSL's capability mask for the openssl tools and children: none.
constexpr const char* SHIPPED_MASK = "~0:~0";

// Runs a shell command; what it printed, or false when it did not start.
bool RunCommand(const std::string& strCommand, std::string& strOutput)
{
    FILE* pPipe = popen(strCommand.c_str(), "r");
    if (!pPipe)
        return false;
    strOutput.clear();
    char buffer[4096];
    size_t uiCount;
    while ((uiCount = fread(buffer, 1, sizeof(buffer), pPipe)) > 0)
        strOutput.append(buffer, uiCount);
    pclose(pPipe);
    return true;
}

// Runs `openssl s_time` against the port; connections per wall-clock second.
double MeasureHandshakes(int iPort, const std::string& strCipher)
{
    const STestIdentity& identity = TestIdentity();
    // Level 0 ciphers and TLS 1.0 for the client; the legacy option changes
    // nothing for either server (both signal secure renegotiation).
    const std::string strConfig = identity.m_strFolder + "/s_time.cnf";
    std::ofstream(strConfig) << "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"
                                "[ssl_sect]\nsystem_default = sd\n[sd]\nOptions = UnsafeLegacyServerConnect\n"
                                "CipherString = DEFAULT:@SECLEVEL=0\nMinProtocol = TLSv1\n";
    const std::string strCommand = "OPENSSL_CONF=" + strConfig + " OPENSSL_ia32cap='" + SHIPPED_MASK +
                                   "' openssl s_time -connect 127.0.0.1:" + std::to_string(iPort) +
                                   " -new -tls1 -cipher '" + strCipher + ":@SECLEVEL=0' -time " +
                                   std::to_string(HANDSHAKE_SECONDS) + " 2>&1";
    const auto start = std::chrono::steady_clock::now();
    std::string strOutput;
    if (!RunCommand(strCommand, strOutput))
        return 0;
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return STimeConnections(strOutput) / dSeconds;
}

void BM_Handshakes_OurServer(benchmark::State& state)
{
    if (!UseTestIdentity())
    {
        state.SkipWithError("openssl could not make the test identity");
        return;
    }
    CHandshakeBenchServer server;
    double dRate = 0;
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    for (auto _ : state)
        dRate = MeasureHandshakes(server.GetPort(), "AES128-SHA");
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    state.counters["per_second"] = dRate;
    // The server's own processor time per handshake (this process: the
    // readiness loop's threads).
    const double dCpu = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    if (dRate > 0)
        state.counters["server_cpu_ms"] = dCpu * 1000 / (dRate * HANDSHAKE_SECONDS);
}

void BM_Handshakes_OpenSslServer(benchmark::State& state)
{
    const STestIdentity& identity = TestIdentity();
    if (!identity.m_bReady)
    {
        state.SkipWithError("openssl could not make the test identity");
        return;
    }
    // A port the system just handed out and took back: free on this machine.
    int iPort = 0;
    SOCKET probe = CreateTcpSocket();
    if (probe != INVALID_SOCKET && BindSocket(probe, htonl(INADDR_LOOPBACK), 0))
        GetSocketLocalAddress(probe, nullptr, &iPort);
    if (probe != INVALID_SOCKET)
        CloseSocketHandle(probe);
    if (iPort == 0)
    {
        state.SkipWithError("no free loopback port");
        return;
    }
    const pid_t pid = fork();
    if (pid == 0)
    {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        setenv("OPENSSL_ia32cap", SHIPPED_MASK, 1);
        execlp("openssl", "openssl", "s_server", "-accept", ("127.0.0.1:" + std::to_string(iPort)).c_str(), "-tls1",
               "-cipher", "AES128-SHA:@SECLEVEL=0", "-cert", identity.m_strServerCertPath.c_str(), "-key",
               identity.m_strServerKeyPath.c_str(), "-quiet", nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double dRate = 0;
    for (auto _ : state)
        dRate = MeasureHandshakes(iPort, "AES128-SHA");
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    state.counters["per_second"] = dRate;
}

// Our client and our server in one thread over memory: the CPU cost of one
// full handshake, both sides together.
void BM_Handshake_InMemory(benchmark::State& state)
{
    if (!UseTestIdentity())
    {
        state.SkipWithError("openssl could not make the test identity");
        return;
    }
    for (auto _ : state)
    {
        SSessionPair pair;
        pair.m_pClient->Send(nullptr, 0, nullptr);
        pair.Pump();
        if (!pair.m_pServer->IsEstablished())
        {
            state.SkipWithError("handshake failed");
            return;
        }
    }
    state.counters["per_second"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

// The server's share of a handshake: one RSA decryption with the 2048-bit
// key, ours (constant time, blinded) and OpenSSL's.
void BM_RsaDecrypt2048_Ours(benchmark::State& state)
{
    if (!UseTestIdentity())
    {
        state.SkipWithError("openssl could not make the test identity");
        return;
    }
    const std::string strKey = GetServerPrivateKeyText();
    std::vector<uint8_t> der(strKey.size());
    const int32_t iDer = Base64Decode(strKey.data(), (int32_t)strKey.size(), der.data(), (int32_t)der.size());
    SDERIterator iterator;
    iterator.Init((uint32_t)iDer, der.data());
    SRSAPublicKey publicKey;
    SRSAPrivateKey privateKey;
    if (ParseRSAPrivateKey(publicKey, privateKey, 0, iterator) != 1)
    {
        state.SkipWithError("key not read");
        return;
    }
    std::vector<uint8_t> input(256, 0x5A);
    input[0] = 0x12;
    CBigInt cipher;
    cipher.FromBytes(256, input.data());
    CBigInt plain;
    for (auto _ : state)
        benchmark::DoNotOptimize(RSAPrivateOperation(plain, cipher, publicKey, privateKey));
    state.counters["per_second"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_RsaDecrypt2048_OpenSsl(benchmark::State& state)
{
    const STestIdentity& identity = TestIdentity();
    FILE* pFile = fopen(identity.m_strServerKeyPath.c_str(), "r");
    EVP_PKEY* pKey = pFile ? PEM_read_PrivateKey(pFile, nullptr, nullptr, nullptr) : nullptr;
    if (pFile)
        fclose(pFile);
    if (!pKey)
    {
        state.SkipWithError("key not read");
        return;
    }
    EVP_PKEY_CTX* pContext = EVP_PKEY_CTX_new(pKey, nullptr);
    EVP_PKEY_decrypt_init(pContext);
    EVP_PKEY_CTX_set_rsa_padding(pContext, RSA_NO_PADDING);
    std::vector<uint8_t> input(256, 0x5A);
    input[0] = 0x12;
    std::vector<uint8_t> output(256);
    for (auto _ : state)
    {
        size_t uiLength = output.size();
        benchmark::DoNotOptimize(EVP_PKEY_decrypt(pContext, output.data(), &uiLength, input.data(), input.size()));
    }
    state.counters["per_second"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    EVP_PKEY_CTX_free(pContext);
    EVP_PKEY_free(pKey);
}

// ---- Bulk data ----

constexpr int BULK_BLOCK = 16384;

void BulkOurs(benchmark::State& state, uint32_t uiAllowed)
{
    CCryptoInstructionsScope scope(uiAllowed);
    if (!UseTestIdentity())
    {
        state.SkipWithError("openssl could not make the test identity");
        return;
    }
    SSessionPair pair;
    pair.m_pClient->OfferOnly(0x002F);
    pair.m_pClient->Send(nullptr, 0, nullptr);
    pair.Pump();
    if (!pair.m_pServer->IsEstablished())
    {
        state.SkipWithError("handshake failed");
        return;
    }
    // The memory connections would otherwise keep every record sent.
    pair.m_ClientInner.SetKeepSent(false);
    pair.m_ServerInner.SetKeepSent(false);
    std::vector<char> block(BULK_BLOCK, 'x');
    std::vector<char> buffer(BULK_BLOCK * 2);
    int64_t llBytes = 0;
    for (auto _ : state)
    {
        pair.m_pServer->Send(block.data(), BULK_BLOCK, nullptr);
        int iReceived = 0;
        while (iReceived < BULK_BLOCK)
        {
            const int iCount = pair.m_pClient->Receive(buffer.data(), (int)buffer.size());
            if (iCount <= 0)
                break;
            iReceived += iCount;
        }
        llBytes += iReceived;
    }
    state.SetBytesProcessed(llBytes);
    char szDescription[64];
    pair.m_pServer->GetSecurityDescription(szDescription, sizeof(szDescription));
    state.SetLabel(szDescription);
}

void BM_Bulk_Aes128_Ours(benchmark::State& state) { BulkOurs(state, CRYPTO_ALL); }
void BM_Bulk_Aes128_OursPortable(benchmark::State& state) { BulkOurs(state, 0); }

void BM_Bulk_Aes128_OpenSslMasked(benchmark::State& state)
{
    const STestIdentity& identity = TestIdentity();
    if (!identity.m_bReady)
    {
        state.SkipWithError("openssl could not make the test identity");
        return;
    }
    SSL_CTX* pServerContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX* pClientContext = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* pContext : {pServerContext, pClientContext})
    {
        SSL_CTX_set_min_proto_version(pContext, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(pContext, TLS1_VERSION);
        SSL_CTX_set_cipher_list(pContext, "AES128-SHA:@SECLEVEL=0");
    }
    SSL_CTX_use_certificate_file(pServerContext, identity.m_strServerCertPath.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(pServerContext, identity.m_strServerKeyPath.c_str(), SSL_FILETYPE_PEM);
    SSL* pServer = SSL_new(pServerContext);
    SSL* pClient = SSL_new(pClientContext);
    BIO* pServerBio = nullptr;
    BIO* pClientBio = nullptr;
    BIO_new_bio_pair(&pServerBio, 1 << 20, &pClientBio, 1 << 20);
    SSL_set_bio(pServer, pServerBio, pServerBio);
    SSL_set_bio(pClient, pClientBio, pClientBio);
    SSL_set_accept_state(pServer);
    SSL_set_connect_state(pClient);
    for (int i = 0; i < 100 && (!SSL_is_init_finished(pServer) || !SSL_is_init_finished(pClient)); ++i)
    {
        SSL_do_handshake(pClient);
        SSL_do_handshake(pServer);
    }
    if (!SSL_is_init_finished(pServer) || !SSL_is_init_finished(pClient))
    {
        state.SkipWithError("OpenSSL handshake failed");
        return;
    }
    std::vector<char> block(BULK_BLOCK, 'x');
    std::vector<char> buffer(BULK_BLOCK * 2);
    int64_t llBytes = 0;
    for (auto _ : state)
    {
        SSL_write(pServer, block.data(), BULK_BLOCK);
        int iReceived = 0;
        while (iReceived < BULK_BLOCK)
        {
            const int iCount = SSL_read(pClient, buffer.data(), (int)buffer.size());
            if (iCount <= 0)
                break;
            iReceived += iCount;
        }
        llBytes += iReceived;
    }
    state.SetBytesProcessed(llBytes);
    const char* szMask = getenv("OPENSSL_ia32cap");
    state.SetLabel(std::string(SSL_get_version(pServer)) + " " + SSL_get_cipher_name(pServer) +
                   " OPENSSL_ia32cap=" + (szMask ? szMask : "(unset)"));
    SSL_free(pServer);
    SSL_free(pClient);
    SSL_CTX_free(pServerContext);
    SSL_CTX_free(pClientContext);
}

// OpenSSL as shipped: the loop above in a child of this program, which
// OpenSSL's mask cannot reach once loaded. The child's figure is reported as
// one iteration of its time per 16 KiB.
void BM_Bulk_Aes128_OpenSsl(benchmark::State& state)
{
    char szProgram[4096];
    const ssize_t iLength = readlink("/proc/self/exe", szProgram, sizeof(szProgram) - 1);
    if (iLength <= 0)
    {
        state.SkipWithError("own program not found");
        return;
    }
    szProgram[iLength] = 0;
    const std::string strCommand = std::string("OPENSSL_ia32cap='") + SHIPPED_MASK + "' '" + szProgram +
                                   "' --benchmark_filter='^BM_Bulk_Aes128_OpenSslMasked$' --benchmark_format=json 2>&1";
    std::string strOutput;
    for (auto _ : state)
    {
        if (!RunCommand(strCommand, strOutput))
        {
            state.SkipWithError("child not started");
            return;
        }
        const size_t uiAt = strOutput.find("\"bytes_per_second\": ");
        const double dRate = uiAt == std::string::npos ? 0 : atof(strOutput.c_str() + uiAt + 20);
        if (dRate <= 0)
        {
            state.SkipWithError("no figure from the child");
            return;
        }
        state.SetIterationTime(BULK_BLOCK / dRate);
        const size_t uiLabel = strOutput.find("\"label\": \"");
        if (uiLabel != std::string::npos)
            state.SetLabel(strOutput.substr(uiLabel + 10, strOutput.find('"', uiLabel + 10) - uiLabel - 10));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * BULK_BLOCK);
}
} // namespace

BENCHMARK(BM_Handshakes_OurServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Handshakes_OpenSslServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Handshake_InMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaDecrypt2048_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaDecrypt2048_OpenSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk_Aes128_Ours);
BENCHMARK(BM_Bulk_Aes128_OursPortable);
BENCHMARK(BM_Bulk_Aes128_OpenSsl)->Iterations(1)->UseManualTime();
BENCHMARK(BM_Bulk_Aes128_OpenSslMasked);
