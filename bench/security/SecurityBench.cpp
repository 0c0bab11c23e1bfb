// Our hashes and ciphers beside OpenSSL's on 16 KiB buffers, in one run.
//
// OpenSSL reads its CPU capability mask once, when it loads, so the program
// sets OPENSSL_ia32cap and restarts itself when the variable is not set:
// by default AES-NI and the SHA extensions are masked (OpenSSL's software
// paths). Run with OPENSSL_ia32cap=0:0 for OpenSSL's generic integer code,
// or with any other mask of your own. Pin it to one core: taskset -c 3.

#include "security/BlockCipher.h"
#include "security/CryptoInstructions.h"
#include "security/HMAC.h"
#include "security/Hash.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace
{
// Each benchmark function picks an algorithm, an implementation and, in some cases, the CPU
// instructions our code may use, then hands them to a shared runner. A runner does its set-up
// first, repeats only the work itself in the timed loop and reports the bytes handled, so results
// read as throughput. The runners for our code and for OpenSSL draw on the same buffer pattern,
// KEY and IV, which keeps the pairs comparable. Before any of this, main may act as a server
// instead, or restart the program with OpenSSL's capability mask set.
constexpr size_t BUFFER_SIZE = 16384;

std::vector<uint8_t> MakeBuffer()
{
    std::vector<uint8_t> buffer(BUFFER_SIZE);
    // The bytes begin 7, 138, 13 (269 modulo 256). As 131 is odd, the pattern goes through all 256
    // byte values before it repeats, and it is the same in every run.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = (uint8_t)(i * 131 + 7);
    return buffer;
}

// The runners pass KEY without a length to our ciphers and to EVP_CipherInit_ex, so it has to
// cover the longest key in use, the 32 bytes of AES-256. Shorter keys are its leading bytes, and
// the HMAC runs take the first 20.
const uint8_t KEY[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t IV[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Right only for loops that handle one whole BUFFER_SIZE per pass: 1000 passes count as 16,384,000
// bytes. The HMAC runners have a variable length and do their own sum.
void Finish(benchmark::State& state) { state.SetBytesProcessed((int64_t)state.iterations() * BUFFER_SIZE); }

// ---- hashes ----

template <void (*DIGEST)(const void*, uint32_t, uint8_t*)>
void OursDigest(benchmark::State& state, uint32_t uiAllowed = CRYPTO_ALL)
{
    // The scope lasts until the function returns, so the whole loop runs under the same set of
    // allowed instructions.
    CCryptoInstructionsScope scope(uiAllowed);
    auto buffer = MakeBuffer();
    // Sized for SHA-1's 20 bytes; MD5 shares this runner and needs only 16.
    uint8_t digest[20];
    for (auto _ : state)
    {
        DIGEST(buffer.data(), BUFFER_SIZE, digest);
        benchmark::DoNotOptimize(digest);
    }
    Finish(state);
}

void BM_Sha1_Ours(benchmark::State& state) { OursDigest<Sha1Digest>(state); }
// Without the SHA extensions, as older processors run it: the AVX2 schedule
// and the plain portable code.
void BM_Sha1_OursVector(benchmark::State& state) { OursDigest<Sha1Digest>(state, CRYPTO_AVX2); }
// A mask of 0 allows none of the optional instruction sets.
void BM_Sha1_OursPortable(benchmark::State& state) { OursDigest<Sha1Digest>(state, 0); }
void BM_Md5_Ours(benchmark::State& state) { OursDigest<Md5Digest>(state); }

void OpenSSLDigest(benchmark::State& state, const EVP_MD* pMd)
{
    auto buffer = MakeBuffer();
    uint8_t digest[EVP_MAX_MD_SIZE];
    // One context serves all passes, so its allocation and release stay out of the measured time.
    EVP_MD_CTX* pContext = EVP_MD_CTX_new();
    for (auto _ : state)
    {
        unsigned int uiSize = 0;
        // A finished context cannot take more data until it is initialised again, so this call
        // belongs inside the loop.
        EVP_DigestInit_ex(pContext, pMd, nullptr);
        EVP_DigestUpdate(pContext, buffer.data(), BUFFER_SIZE);
        EVP_DigestFinal_ex(pContext, digest, &uiSize);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(pContext);
    Finish(state);
}

void BM_Sha1_OpenSSL(benchmark::State& state) { OpenSSLDigest(state, EVP_sha1()); }
void BM_Md5_OpenSSL(benchmark::State& state) { OpenSSLDigest(state, EVP_md5()); }

void HmacSha1(benchmark::State& state, uint32_t uiAllowed, size_t uiLength = BUFFER_SIZE)
{
    CCryptoInstructionsScope scope(uiAllowed);
    auto buffer = MakeBuffer();
    // Cuts the buffer to the message length, for example from 16384 to 64 bytes for the short
    // runs.
    buffer.resize(uiLength);
    CHMAC hmac;
    hmac.SetAlgorithm(&g_Sha1Algorithm);
    // The key is set once, before timing. The loop never sets it again and so relies on Final
    // leaving the object ready for the next message under the same key.
    hmac.SetKey(20, KEY);
    uint8_t mac[20];
    for (auto _ : state)
    {
        hmac.Update((uint32_t)uiLength, buffer.data());
        hmac.Final(20, mac);
        benchmark::DoNotOptimize(mac);
    }
    // Counts uiLength rather than BUFFER_SIZE: 1000 short passes are 64,000 bytes.
    state.SetBytesProcessed((int64_t)state.iterations() * uiLength);
}

void BM_HmacSha1_Ours(benchmark::State& state) { HmacSha1(state, CRYPTO_ALL); }
void BM_HmacSha1_OursVector(benchmark::State& state) { HmacSha1(state, CRYPTO_AVX2); }
void BM_HmacSha1_OursPortable(benchmark::State& state) { HmacSha1(state, 0); }
// A short message, as most records and the key derivation's steps are: the
// cost of a MAC beyond its data.
constexpr size_t SHORT_MESSAGE = 64;
void BM_HmacSha1Short_Ours(benchmark::State& state) { HmacSha1(state, CRYPTO_ALL, SHORT_MESSAGE); }
void BM_HmacSha1Short_OursPortable(benchmark::State& state) { HmacSha1(state, 0, SHORT_MESSAGE); }

void HmacSha1OpenSSL(benchmark::State& state, size_t uiLength)
{
    auto buffer = MakeBuffer();
    buffer.resize(uiLength);
    EVP_MAC* pMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* pContext = EVP_MAC_CTX_new(pMac);
    // A writable array because the parameter constructor takes a non-const char pointer. The
    // parameter keeps that pointer, so the array must live until EVP_MAC_init has read it; the
    // size of 0 makes OpenSSL measure the string itself.
    char szDigest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", szDigest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(pContext, KEY, 20, params);
    uint8_t mac[20];
    for (auto _ : state)
    {
        size_t uiSize = 0;
        // A null key restarts the MAC with the key given before the loop, so key set-up is left
        // out of the timing here too.
        EVP_MAC_init(pContext, nullptr, 0, nullptr);
        EVP_MAC_update(pContext, buffer.data(), uiLength);
        EVP_MAC_final(pContext, mac, &uiSize, sizeof(mac));
        benchmark::DoNotOptimize(mac);
    }
    EVP_MAC_CTX_free(pContext);
    EVP_MAC_free(pMac);
    state.SetBytesProcessed((int64_t)state.iterations() * uiLength);
}

void BM_HmacSha1_OpenSSL(benchmark::State& state) { HmacSha1OpenSSL(state, BUFFER_SIZE); }
void BM_HmacSha1Short_OpenSSL(benchmark::State& state) { HmacSha1OpenSSL(state, SHORT_MESSAGE); }

// ---- ciphers ----

void OursCipher(benchmark::State& state, IBlockCipher* pCipher, bool bEncrypt, uint32_t uiAllowed = CRYPTO_ALL)
{
    // Narrower sets: the code that processors without the AES instructions
    // (vector code) or without AVX-512 byte permutes as well (tables) run.
    CCryptoInstructionsScope scope(uiAllowed);
    // Takes ownership of the cipher the caller made with new. The encoder is declared after it and
    // is therefore destroyed first, while its cipher still exists.
    std::unique_ptr<IBlockCipher> cipher(pCipher);
    std::unique_ptr<IBlockEncoder> encoder(bEncrypt ? cipher->CreateEncoder() : cipher->CreateDecoder());
    encoder->SetKeyAndIV(KEY, IV);
    // Decryption gets this same pattern instead of real ciphertext. CBC without padding accepts
    // any whole number of blocks, so the work is the same.
    auto input = MakeBuffer();
    std::vector<uint8_t> output(BUFFER_SIZE);
    for (auto _ : state)
    {
        encoder->Process(input.data(), output.data(), BUFFER_SIZE);
        benchmark::DoNotOptimize(output.data());
    }
    Finish(state);
}

void OpenSSLCipher(benchmark::State& state, const EVP_CIPHER* pCipher, bool bEncrypt)
{
    EVP_CIPHER_CTX* pContext = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(pContext, pCipher, nullptr, KEY, IV, bEncrypt ? 1 : 0);
    // With padding on, decryption would hold back the last block of each update. 16384 bytes are
    // exactly 1024 AES or 2048 3DES blocks, so without padding every pass puts out all it takes in
    // and needs no final call.
    EVP_CIPHER_CTX_set_padding(pContext, 0);
    auto input = MakeBuffer();
    std::vector<uint8_t> output(BUFFER_SIZE);
    // The IV is set only once, so the CBC chain carries on from one pass into the next.
    for (auto _ : state)
    {
        int iOut = 0;
        EVP_CipherUpdate(pContext, output.data(), &iOut, input.data(), (int)BUFFER_SIZE);
        benchmark::DoNotOptimize(output.data());
    }
    EVP_CIPHER_CTX_free(pContext);
    Finish(state);
}

// The argument of CAESCipher is the key length in bytes: 16 pairs with EVP_aes_128_cbc, 32 with
// EVP_aes_256_cbc.
void BM_Aes128CbcEncrypt_Ours(benchmark::State& s) { OursCipher(s, new CAESCipher(16), true); }
void BM_Aes128CbcEncrypt_OpenSSL(benchmark::State& s) { OpenSSLCipher(s, EVP_aes_128_cbc(), true); }
void BM_Aes128CbcDecrypt_Ours(benchmark::State& s) { OursCipher(s, new CAESCipher(16), false); }
void BM_Aes128CbcDecrypt_OpenSSL(benchmark::State& s) { OpenSSLCipher(s, EVP_aes_128_cbc(), false); }
void BM_Aes256CbcEncrypt_Ours(benchmark::State& s) { OursCipher(s, new CAESCipher(32), true); }
void BM_Aes256CbcEncrypt_OpenSSL(benchmark::State& s) { OpenSSLCipher(s, EVP_aes_256_cbc(), true); }
void BM_Aes256CbcDecrypt_Ours(benchmark::State& s) { OursCipher(s, new CAESCipher(32), false); }
void BM_Aes256CbcDecrypt_OpenSSL(benchmark::State& s) { OpenSSLCipher(s, EVP_aes_256_cbc(), false); }
void BM_Aes128CbcEncrypt_OursVector(benchmark::State& s) { OursCipher(s, new CAESCipher(16), true, CRYPTO_AES_VECTOR); }
void BM_Aes128CbcDecrypt_OursVector(benchmark::State& s) { OursCipher(s, new CAESCipher(16), false, CRYPTO_AES_VECTOR); }
void BM_Aes256CbcEncrypt_OursVector(benchmark::State& s) { OursCipher(s, new CAESCipher(32), true, CRYPTO_AES_VECTOR); }
void BM_Aes256CbcDecrypt_OursVector(benchmark::State& s) { OursCipher(s, new CAESCipher(32), false, CRYPTO_AES_VECTOR); }
void BM_Aes128CbcEncrypt_OursTables(benchmark::State& s) { OursCipher(s, new CAESCipher(16), true, 0); }
void BM_Aes128CbcDecrypt_OursTables(benchmark::State& s) { OursCipher(s, new CAESCipher(16), false, 0); }
void BM_Aes256CbcEncrypt_OursTables(benchmark::State& s) { OursCipher(s, new CAESCipher(32), true, 0); }
void BM_Aes256CbcDecrypt_OursTables(benchmark::State& s) { OursCipher(s, new CAESCipher(32), false, 0); }
void BM_3DesCbcEncrypt_Ours(benchmark::State& s) { OursCipher(s, new C3DESCipher(), true); }
void BM_3DesCbcEncrypt_OpenSSL(benchmark::State& s) { OpenSSLCipher(s, EVP_des_ede3_cbc(), true); }
void BM_3DesCbcDecrypt_Ours(benchmark::State& s) { OursCipher(s, new C3DESCipher(), false); }
void BM_3DesCbcDecrypt_OpenSSL(benchmark::State& s) { OpenSSLCipher(s, EVP_des_ede3_cbc(), false); }
}

// Benchmarks run in the order they are registered, which puts each OpenSSL result near ours. A new
// function above does not run until it is listed here.
BENCHMARK(BM_Sha1_Ours);
BENCHMARK(BM_Sha1_OursVector);
BENCHMARK(BM_Sha1_OursPortable);
BENCHMARK(BM_Sha1_OpenSSL);
BENCHMARK(BM_Md5_Ours);
BENCHMARK(BM_Md5_OpenSSL);
BENCHMARK(BM_HmacSha1_Ours);
BENCHMARK(BM_HmacSha1_OursVector);
BENCHMARK(BM_HmacSha1_OursPortable);
BENCHMARK(BM_HmacSha1_OpenSSL);
BENCHMARK(BM_HmacSha1Short_Ours);
BENCHMARK(BM_HmacSha1Short_OursPortable);
BENCHMARK(BM_HmacSha1Short_OpenSSL);
BENCHMARK(BM_Aes128CbcEncrypt_Ours);
BENCHMARK(BM_Aes128CbcEncrypt_OpenSSL);
BENCHMARK(BM_Aes128CbcDecrypt_Ours);
BENCHMARK(BM_Aes128CbcDecrypt_OpenSSL);
BENCHMARK(BM_Aes256CbcEncrypt_Ours);
BENCHMARK(BM_Aes256CbcEncrypt_OpenSSL);
BENCHMARK(BM_Aes256CbcDecrypt_Ours);
BENCHMARK(BM_Aes256CbcDecrypt_OpenSSL);
BENCHMARK(BM_Aes128CbcEncrypt_OursVector);
BENCHMARK(BM_Aes128CbcDecrypt_OursVector);
BENCHMARK(BM_Aes256CbcEncrypt_OursVector);
BENCHMARK(BM_Aes256CbcDecrypt_OursVector);
BENCHMARK(BM_Aes128CbcEncrypt_OursTables);
BENCHMARK(BM_Aes128CbcDecrypt_OursTables);
BENCHMARK(BM_Aes256CbcEncrypt_OursTables);
BENCHMARK(BM_Aes256CbcDecrypt_OursTables);
BENCHMARK(BM_3DesCbcEncrypt_Ours);
BENCHMARK(BM_3DesCbcEncrypt_OpenSSL);
BENCHMARK(BM_3DesCbcDecrypt_Ours);
BENCHMARK(BM_3DesCbcDecrypt_OpenSSL);

// The minimal libssl server of the pinned handshake benchmark
// (PinnedHandshakeBench.cpp), when this program is started as that server.
int RunMinimalLibSslServer(const char* szArguments);

int main(int argc, char** argv)
{
    // Comes first so that a server process neither restarts itself nor reads its arguments as
    // benchmark flags. The variable's value becomes the server's arguments.
    if (const char* szServer = getenv("VELVANE_BENCH_LIBSSL_SERVER"))
        return RunMinimalLibSslServer(szServer);
    if (!getenv("OPENSSL_ia32cap"))
    {
        // Bit 57 of the first word is AES-NI, bit 29 of the second the SHA extensions.
        setenv("OPENSSL_ia32cap", "~0x200000000000000:~0x20000000", 1);
        // Passes argv on unchanged, so benchmark flags survive the restart. The new process finds
        // the variable set and skips this block, which prevents an endless loop.
        execv("/proc/self/exe", argv);
    }
    // Removes the flags it knows from argv; whatever remains is reported below and ends the
    // program with 1 before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
