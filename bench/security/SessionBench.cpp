// The packet session's RSA and the recording signature.
#include "security/DecimalRSA.h"
#include "security/RecordingSignature.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

// Times key generation, an encrypt and decrypt round trip, signing, and feeding data into a
// signature hash. The first three report milliseconds per pass, the last one throughput.
static void BM_GenerateKeyPair1024(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(GenerateKeyPair(1024));
}
BENCHMARK(BM_GenerateKeyPair1024)->Unit(benchmark::kMillisecond);

static void BM_EncryptDecrypt250(benchmark::State& state)
{
    // Fetched before the loop, so obtaining the pair does not count towards the round trip.
    const CDecimalRSA& pair = GetKeyPair();
    const std::string text(250, 'v');
    for (auto _ : state)
        benchmark::DoNotOptimize(Decrypt(Encrypt(text, pair.GetPublicKey()), pair.GetPrivateKey()));
}
BENCHMARK(BM_EncryptDecrypt250)->Unit(benchmark::kMillisecond);

static void BM_SignRecordingHash(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::string strSignature;
        // Each pass signs a new hash that was given no data, so the time includes creating it.
        SignRecordingHash(CreateSignatureHash(), "k3y0f7h15b3nchm4rkx9q2w8e7r6t5y", strSignature);
        benchmark::DoNotOptimize(strSignature);
    }
}
BENCHMARK(BM_SignRecordingHash)->Unit(benchmark::kMillisecond);

static void BM_UpdateSignatureHash(benchmark::State& state)
{
    std::vector<uint8_t> block(65536, 0x5a);
    // One hash takes the blocks of all passes, which keeps creating and freeing it out of the
    // timing.
    SRecordingSignatureHash* pHash = CreateSignatureHash();
    for (auto _ : state)
        UpdateSignatureHash(pHash, block.data(), (uint32_t)block.size());
    state.SetBytesProcessed(state.iterations() * (int64_t)block.size());
    FreeSignatureHash(pHash);
}
BENCHMARK(BM_UpdateSignatureHash);
