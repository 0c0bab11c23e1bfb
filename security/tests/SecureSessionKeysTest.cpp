// Key derivation of the secure session against OpenSSL's TLS 1.0 PRF and
// against SSL 3.0 derivations written here independently over OpenSSL's
// digests.

#include "security/tests/TlsTestSupport.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <gtest/gtest.h>

#include <random>

using namespace tlstest;

namespace
{
// Repeatable test bytes: the same length and seed give the same result, so a test can call it
// twice for the same secret instead of keeping a copy.
Bytes Pattern(size_t n, uint32_t uiSeed)
{
    std::mt19937 random(uiSeed);
    Bytes bytes(n);
    for (uint8_t& b : bytes)
        b = (uint8_t)random();
    return bytes;
}

// OpenSSL's TLS 1.0 PRF (MD5-SHA1 digest).
Bytes OpenSslPrf(const Bytes& secret, const std::string& strLabel, const Bytes& seed, size_t n)
{
    EVP_KDF* pKdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* pContext = EVP_KDF_CTX_new(pKdf);
    // The KDF has no parameter for the label here; label and seed go in as one string, which is
    // how the PRF hashes them.
    Bytes labelSeed(strLabel.begin(), strLabel.end());
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    // A writable array, since the parameter constructor takes a non-const char pointer. Its size
    // argument of 0 lets OpenSSL measure the string.
    char szDigest[] = "MD5-SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, szDigest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(n);
    EXPECT_EQ(EVP_KDF_derive(pContext, out.data(), n, params), 1);
    EVP_KDF_CTX_free(pContext);
    EVP_KDF_free(pKdf);
    return out;
}

// One-shot digest, 16 bytes for MD5 and 20 for SHA-1, used to write out the reference formulas.
Bytes Digest(const EVP_MD* pMd, const Bytes& data)
{
    Bytes out(EVP_MD_get_size(pMd));
    unsigned int uiLength = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &uiLength, pMd, nullptr);
    return out;
}

// Joins byte strings in the order given, so that the expected values below read like the formulas
// they come from.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The SSL 3.0 key material function, written from its definition.
Bytes ReferenceDeriveSSL(const Bytes& secret, const Bytes& r1, const Bytes& r2, size_t n)
{
    Bytes out;
    for (int i = 1; out.size() < n; ++i)
    {
        // Round 1 uses "A", round 2 "BB", round 3 "CCC"; the changing prefix makes each round's
        // hash differ.
        const Bytes letters(i, (uint8_t)('A' + i - 1));
        const Bytes inner = Digest(EVP_sha1(), Cat({letters, secret, r1, r2}));
        const Bytes block = Digest(EVP_md5(), Cat({secret, inner}));
        // Each round yields the 16 bytes of an MD5 value, so 48 bytes take three rounds; what
        // exceeds n is cut off below.
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(n);
    return out;
}

// Opens the session's protected derivation steps to the tests: they put in secrets and randoms
// directly and read the results, without running a handshake.
class CKeysSession : public CStdSecureSession
{
public:
    // Minor version 0 selects the SSL 3.0 formulas and 1 those of TLS 1.0. The randoms must hold
    // at least 32 bytes and the master secret 48, as the copies do not check.
    void Prepare(int iMinor, const Bytes& clientRandom, const Bytes& serverRandom, const Bytes& master)
    {
        m_iMinorVersion = iMinor;
        memcpy(m_ClientRandom, clientRandom.data(), 32);
        memcpy(m_ServerRandom, serverRandom.data(), 32);
        memcpy(m_MasterSecret, master.data(), 48);
    }
    void SetPreMaster(const Bytes& secret)
    {
        // The buffer and its separate length are set together, because the derivation has to know
        // how long the secret really is.
        m_PreMasterSecret.Assign(secret.data(), secret.size());
        m_uiPreMasterLength = (uint32_t)secret.size();
    }
    void Hash(const Bytes& data) { UpdateHandshakeHash(data.data(), (uint32_t)data.size()); }
    // Returns whatever the master secret field holds afterwards. When the computation declines the
    // pre-master secret, that is the value Prepare put there.
    Bytes Master()
    {
        ComputeMasterSecret();
        return Bytes(m_MasterSecret, m_MasterSecret + 48);
    }
    Bytes KeyBlock(int iCipher)
    {
        // The cipher comes before the key block, since its key and IV sizes decide the length: 2 *
        // 20 + 2 * 32 + 2 * 16 = 136 bytes for AES-256.
        m_iCipherIndex = iCipher;
        CreateCipher();
        ComputeKeyBlock();
        return Bytes(m_KeyBlock.GetData(), m_KeyBlock.GetData() + m_uiKeyBlockLength);
    }
    std::pair<Bytes, Bytes> Finished()
    {
        ComputeFinished();
        // SSL 3.0 has an MD5 and a SHA-1 value side by side, 16 + 20 = 36 bytes; TLS 1.0 has 12
        // bytes of PRF output.
        const size_t n = m_iMinorVersion == 0 ? 36 : 12;
        return {Bytes(m_ClientFinished, m_ClientFinished + n), Bytes(m_ServerFinished, m_ServerFinished + n)};
    }
    // One block encrypted by the encoder or decrypted by the decoder.
    Bytes Encode(bool bServer, const Bytes& block, bool bEncoder)
    {
        // The role is set first because it decides which half of the key block keys the encoder
        // and which the decoder. Keying anew on each call also starts the CBC chain at the IV
        // again, so calls do not affect each other.
        m_bServer = bServer;
        EXPECT_TRUE(SetKeysFromKeyBlock());
        Bytes out(block.size());
        (bEncoder ? m_pEncoder : m_pDecoder)->Process(block.data(), out.data(), (uint32_t)block.size());
        return out;
    }
    // Replaces a derived key block by a known one. KeyBlock must have run before, since it creates
    // the cipher that Encode needs.
    void SetKeyBlock(const Bytes& block)
    {
        m_KeyBlock.Assign(block.data(), block.size());
        m_uiKeyBlockLength = (uint32_t)block.size();
    }
    Bytes Mac(bool bSending, bool bServer, uint64_t ullSequence, uint8_t ucType, const Bytes& data)
    {
        // Changing the role here does not key the HMAC objects again. For TLS 1.0 the role must be
        // the one under which SetMacSecrets was called.
        m_bServer = bServer;
        Bytes out(20);
        ComputeRecordMac(bSending, ullSequence, ucType, data.data(), (uint32_t)data.size(), out.data());
        return out;
    }
    void SetMacSecrets(const Bytes& client, const Bytes& server)
    {
        memcpy(m_ClientWriteMac, client.data(), 20);
        memcpy(m_ServerWriteMac, server.data(), 20);
        // A side sends with its own write secret and checks with its peer's, so the role has to be
        // right before this call.
        m_SendMac.SetKey(20, m_bServer ? m_ServerWriteMac : m_ClientWriteMac);
        m_ReceiveMac.SetKey(20, m_bServer ? m_ClientWriteMac : m_ServerWriteMac);
    }
};

CKeysSession* NewKeysSession()
{
    CKeysSession* pSession = new AutoDeleteThreadObjectImpl<CKeysSession>();
    // The caller gets one reference and gives it back with Release().
    pSession->AddRef();
    return pSession;
}
} // namespace

TEST(SecureSessionKeysTest, PseudoRandomFunctionMatchesOpenSsl)
{
    // The odd lengths 1, 47 and 49 make the two halves of the secret share a byte; with length 1
    // both halves are that same byte.
    const size_t secretLengths[] = {1, 20, 47, 48, 49, 64};
    // The sizes in real use: a Finished value, the master secret and the two key block lengths.
    const size_t outputLengths[] = {12, 48, 104, 136};
    for (size_t uiSecret : secretLengths)
        for (size_t uiOutput : outputLengths)
        {
            const Bytes secret = Pattern(uiSecret, (uint32_t)uiSecret);
            const Bytes seed = Pattern(64, 99);
            Bytes ours(uiOutput);
            CStdSecureSession::PseudoRandomTLS(secret.data(), (uint32_t)uiSecret, "key expansion", seed.data(), 64,
                                               ours.data(), (uint32_t)uiOutput);
            EXPECT_EQ(ours, OpenSslPrf(secret, "key expansion", seed, uiOutput)) << uiSecret << " " << uiOutput;
        }
}

TEST(SecureSessionKeysTest, PseudoRandomFunctionSplitsTheSecretWithASharedMiddleByte)
{
    for (size_t uiSecret : {48u, 47u})
    {
        const Bytes secret = Pattern(uiSecret, 7);
        const Bytes seed = Pattern(36, 8);
        Bytes labelSeed = {'x'};
        labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
        // Rounding up gives 24 for both lengths. With 47 bytes the second half then starts at 23,
        // so byte 23 belongs to both.
        const size_t uiHalf = (uiSecret + 1) / 2;
        Bytes md5(40), sha(40), ours(40);
        // The first half keys the MD5 chain and the second half the SHA-1 chain; swapping them
        // would still give plausible bytes, but the wrong ones.
        PHash(secret.data(), (uint32_t)uiHalf, labelSeed.data(), (uint32_t)labelSeed.size(), md5.data(), 40,
              &g_Md5Algorithm);
        // 48 bytes: 24-47; 47 bytes: 23-46.
        PHash(secret.data() + uiSecret - uiHalf, (uint32_t)uiHalf, labelSeed.data(), (uint32_t)labelSeed.size(),
              sha.data(), 40, &g_Sha1Algorithm);
        EXPECT_EQ(uiSecret - uiHalf, uiSecret == 48 ? 24u : 23u);
        CStdSecureSession::PseudoRandomTLS(secret.data(), (uint32_t)uiSecret, "x", seed.data(), 36, ours.data(), 40);
        // The PRF is the bytewise XOR of both chains.
        for (size_t i = 0; i < 40; ++i)
            EXPECT_EQ(ours[i], md5[i] ^ sha[i]);
    }
}

TEST(SecureSessionKeysTest, PHashChainsHmacOverTheData)
{
    const Bytes secret = Pattern(24, 1);
    const Bytes data = Pattern(50, 2);
    for (const auto& [pAlgorithm, pMd] : {std::pair{&g_Sha1Algorithm, EVP_sha1()}, std::pair{&g_Md5Algorithm, EVP_md5()}})
    {
        Bytes expected;
        unsigned int uiLength = 0;
        Bytes a(EVP_MD_get_size(pMd));
        // The first chain value, the HMAC of the data alone. It is not part of the output itself.
        HMAC(pMd, secret.data(), (int)secret.size(), data.data(), data.size(), a.data(), &uiLength);
        // 70 is a multiple of neither 16 nor 20, so both algorithms have to cut their last block:
        // five blocks of MD5 and four of SHA-1 make 80 bytes.
        while (expected.size() < 70)
        {
            const Bytes input = Cat({a, data});
            Bytes block(EVP_MD_get_size(pMd));
            HMAC(pMd, secret.data(), (int)secret.size(), input.data(), input.size(), block.data(), &uiLength);
            expected.insert(expected.end(), block.begin(), block.end());
            // The next chain value is made from the last one alone, and only after the block that
            // needed the old value.
            HMAC(pMd, secret.data(), (int)secret.size(), a.data(), a.size(), a.data(), &uiLength);
        }
        expected.resize(70);
        Bytes ours(70);
        PHash(secret.data(), 24, data.data(), 50, ours.data(), 70, pAlgorithm);
        EXPECT_EQ(ours, expected) << pAlgorithm->m_szName;
    }
}

TEST(SecureSessionKeysTest, SslKeyMaterialMatchesItsDefinition)
{
    const Bytes secret = Pattern(48, 3);
    const Bytes client = Pattern(32, 4);
    const Bytes server = Pattern(32, 5);
    // 48 bytes are exactly three rounds, 136 end in the middle of the ninth, and 1 cuts even the
    // first.
    for (size_t n : {48u, 104u, 136u, 16u, 1u})
        for (bool bClientFirst : {true, false})
        {
            Bytes ours(n);
            CStdSecureSession::DeriveSSL(secret.data(), 48, client.data(), server.data(), bClientFirst, ours.data(),
                                         (uint32_t)n);
            // The flag only swaps the two randoms: the master secret takes the client's first, the
            // key block the server's.
            EXPECT_EQ(ours, ReferenceDeriveSSL(secret, bClientFirst ? client : server, bClientFirst ? server : client, n));
        }
    // 104 bytes take seven rounds, the last with GGGGGGG, of which 8 bytes count.
    Bytes ours(104);
    CStdSecureSession::DeriveSSL(secret.data(), 48, client.data(), server.data(), false, ours.data(), 104);
    // Six full rounds fill bytes 0 to 95, so the seventh starts at offset 96.
    const Bytes inner = Digest(EVP_sha1(), Cat({Bytes(7, 'G'), secret, server, client}));
    const Bytes last = Digest(EVP_md5(), Cat({secret, inner}));
    EXPECT_TRUE(std::equal(last.begin(), last.begin() + 8, ours.begin() + 96));
}

TEST(SecureSessionKeysTest, MasterSecretAndKeyBlockPerVersion)
{
    const Bytes client = Pattern(32, 10);
    const Bytes server = Pattern(32, 11);
    const Bytes preMaster = Pattern(48, 12);
    CKeysSession* pSession = NewKeysSession();
    // The master secret starts as zeros, so the comparison below can only pass on a computed
    // value.
    pSession->Prepare(1, client, server, Bytes(48, 0));
    pSession->SetPreMaster(preMaster);
    const Bytes master = pSession->Master();
    EXPECT_EQ(master, OpenSslPrf(preMaster, "master secret", Cat({client, server}), 48));
    // Two MAC secrets, two keys and two IVs: 40 + 48 + 16 = 104 for 3DES, 40 + 32 + 32 = 104 for
    // AES-128 and 40 + 64 + 32 = 136 for AES-256.
    const std::pair<int, size_t> blocks[] = {{TLS_CIPHER_3DES, 104}, {TLS_CIPHER_AES128, 104}, {TLS_CIPHER_AES256, 136}};
    for (const auto& [iCipher, n] : blocks)
    {
        const Bytes block = pSession->KeyBlock(iCipher);
        EXPECT_EQ(block.size(), n);
        // The randoms stand in the opposite order to the master secret's seed.
        EXPECT_EQ(block, OpenSslPrf(master, "key expansion", Cat({server, client}), n));
    }
    // TLS takes a pre-master secret of any length.
    pSession->SetPreMaster(Pattern(47, 13));
    EXPECT_EQ(pSession->Master(), OpenSslPrf(Pattern(47, 13), "master secret", Cat({client, server}), 48));

    // Goes on with the same session as SSL 3.0; the master secret is cleared so that the TLS value
    // cannot stay behind.
    pSession->Prepare(0, client, server, Bytes(48, 0));
    pSession->SetPreMaster(preMaster);
    const Bytes sslMaster = pSession->Master();
    EXPECT_EQ(sslMaster, ReferenceDeriveSSL(preMaster, client, server, 48));
    EXPECT_EQ(pSession->KeyBlock(TLS_CIPHER_AES256), ReferenceDeriveSSL(sslMaster, server, client, 136));
    // SSL 3.0 takes only 48 bytes: a 47-byte secret leaves the master zero.
    pSession->Prepare(0, client, server, Bytes(48, 0));
    pSession->SetPreMaster(Pattern(47, 13));
    EXPECT_EQ(pSession->Master(), Bytes(48, 0));
    pSession->Release();
}

TEST(SecureSessionKeysTest, KeyBlockFieldsKeyEachDirection)
{
    // AES-256: client key 40-71, server key 72-103, client IV 104-119,
    // server IV 120-135.
    Bytes block(136);
    // Each byte holds its own offset, so a key or IV taken from the wrong place gives a different
    // cipher block.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = (uint8_t)i;
    const Bytes plain = Pattern(16, 20);
    // Encrypts the one plain block with the key and IV at the given offsets of the key block.
    // Padding is off and no final call is made, as the update alone yields all 16 bytes.
    auto openSsl = [&](size_t uiKey, size_t uiIV) {
        EVP_CIPHER_CTX* pContext = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(pContext, EVP_aes_256_cbc(), nullptr, block.data() + uiKey, block.data() + uiIV);
        EVP_CIPHER_CTX_set_padding(pContext, 0);
        Bytes out(16);
        int iLength = 0;
        EVP_EncryptUpdate(pContext, out.data(), &iLength, plain.data(), 16);
        EVP_CIPHER_CTX_free(pContext);
        return out;
    };
    CKeysSession* pSession = NewKeysSession();
    pSession->Prepare(1, Bytes(32), Bytes(32), Bytes(48));
    // Called for the cipher it creates; its derived block is overwritten by the next call.
    pSession->KeyBlock(TLS_CIPHER_AES256);
    pSession->SetKeyBlock(block);
    // Bytes 0 to 39 are the two MAC secrets, which is why the first key starts at 40. A server
    // encrypts with the server key and IV.
    EXPECT_EQ(pSession->Encode(true, plain, true), openSsl(72, 120));
    EXPECT_EQ(pSession->Encode(false, plain, true), openSsl(40, 104));
    // The server's decoder undoes the client's encoder.
    EXPECT_EQ(pSession->Encode(true, openSsl(40, 104), false), plain);
    pSession->Release();
}

TEST(SecureSessionKeysTest, RecordMacsOfBothVersions)
{
    const Bytes clientSecret = Pattern(20, 30);
    const Bytes serverSecret = Pattern(20, 31);
    const Bytes data = Pattern(300, 32);
    // Eight different bytes, so a wrong byte order of the sequence number changes the MAC.
    const uint64_t ullSequence = 0x0102030405060708ull;
    CKeysSession* pSession = NewKeysSession();
    // TLS 1.0: HMAC-SHA-1 over sequence, type, version, length and data.
    pSession->Prepare(1, Bytes(32), Bytes(32), Bytes(48));
    // Must precede SetMacSecrets, which keys the sending and receiving HMAC by role.
    pSession->SetServerRole(true);
    pSession->SetMacSecrets(clientSecret, serverSecret);
    // Sequence, type 23, version 3.1 and the length 300 as 1 * 256 + 44.
    Bytes header = {1, 2, 3, 4, 5, 6, 7, 8, 23, 3, 1, 1, 44};
    const Bytes input = Cat({header, data});
    Bytes expected(20);
    unsigned int uiLength = 0;
    HMAC(EVP_sha1(), serverSecret.data(), 20, input.data(), input.size(), expected.data(), &uiLength);
    EXPECT_EQ(pSession->Mac(true, true, ullSequence, 23, data), expected);
    HMAC(EVP_sha1(), clientSecret.data(), 20, input.data(), input.size(), expected.data(), &uiLength);
    EXPECT_EQ(pSession->Mac(false, true, ullSequence, 23, data), expected);
    // SSL 3.0: SHA-1(secret ‖ pad2 ‖ SHA-1(secret ‖ pad1 ‖ sequence ‖ type ‖ length ‖ data)).
    pSession->Prepare(0, Bytes(32), Bytes(32), Bytes(48));
    // Unlike the TLS header, this one has no version bytes.
    const Bytes sslHeader = {1, 2, 3, 4, 5, 6, 7, 8, 22, 1, 44};
    // SHA-1 takes 40 pad bytes in SSL 3.0.
    const Bytes inner = Digest(EVP_sha1(), Cat({clientSecret, Bytes(40, 0x36), sslHeader, data}));
    const Bytes ssl = Digest(EVP_sha1(), Cat({clientSecret, Bytes(40, 0x5C), inner}));
    // What the client sends and what the server checks must be the same value, so both calls use
    // the client's write secret.
    EXPECT_EQ(pSession->Mac(true, false, ullSequence, 22, data), ssl);
    EXPECT_EQ(pSession->Mac(false, true, ullSequence, 22, data), ssl);
    pSession->Release();
}

TEST(SecureSessionKeysTest, FinishedValuesLeaveTheRunningHashesAlone)
{
    const Bytes client = Pattern(32, 40);
    const Bytes server = Pattern(32, 41);
    const Bytes master = Pattern(48, 42);
    const Bytes first = Pattern(500, 43);
    const Bytes second = Pattern(77, 44);
    CKeysSession* pSession = NewKeysSession();
    pSession->Prepare(1, client, server, master);
    pSession->Hash(first);
    const auto early = pSession->Finished();
    // The second call must find the hashes as the first did. A digest that is finalised in place
    // would give another value here, and messages hashed later would be lost.
    EXPECT_EQ(pSession->Finished(), early);
    // The seed is MD5 followed by SHA-1 of the messages so far, 36 bytes.
    const Bytes seed = Cat({Digest(EVP_md5(), first), Digest(EVP_sha1(), first)});
    EXPECT_EQ(early.first, OpenSslPrf(master, "client finished", seed, 12));
    EXPECT_EQ(early.second, OpenSslPrf(master, "server finished", seed, 12));
    pSession->Hash(second);
    // The hashes must now cover both parts as if they had been fed in one piece.
    const Bytes all = Cat({first, second});
    const Bytes seed2 = Cat({Digest(EVP_md5(), all), Digest(EVP_sha1(), all)});
    EXPECT_EQ(pSession->Finished().second, OpenSslPrf(master, "server finished", seed2, 12));

    // SSL 3.0: MD5 and SHA-1 over messages, sender, master and the pads.
    pSession->Prepare(0, client, server, master);
    const auto ssl = pSession->Finished();
    // Builds the expected value in two layers: an inner hash with the 0x36 pad, then an outer one
    // with the 0x5C pad. The pads have 48 bytes for MD5 and 40 for SHA-1.
    auto reference = [&](const std::string& strSender) {
        const Bytes sender(strSender.begin(), strSender.end());
        const Bytes md5 = Digest(EVP_md5(), Cat({all, sender, master, Bytes(48, 0x36)}));
        const Bytes sha = Digest(EVP_sha1(), Cat({all, sender, master, Bytes(40, 0x36)}));
        return Cat({Digest(EVP_md5(), Cat({master, Bytes(48, 0x5C), md5})),
                    Digest(EVP_sha1(), Cat({master, Bytes(40, 0x5C), sha}))});
    };
    // The sender goes into the hash as its four letters, without a terminating zero, and is what
    // tells the two sides' values apart.
    EXPECT_EQ(ssl.first, reference("CLNT"));
    EXPECT_EQ(ssl.second, reference("SRVR"));
    pSession->Release();
}
