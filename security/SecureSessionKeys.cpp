// Secrets of the secure session: the TLS 1.0 pseudo-random function, the
// SSL 3.0 key material function, master secret, key block, Finished values
// and the SSL 3.0 record MAC.

#include "foundation/TraceFrame.h"
#include "security/HMAC.h"
#include "security/Hash.h"
#include "security/StdSecureSession.h"

#include <string.h>

#include <algorithm>
#include <cstring>

namespace
{
// The largest digest PHash can hold: SHA-1 gives 20 bytes and MD5 16. An algorithm with a longer
// digest would overrun the stack buffers there, so raise this first.
constexpr uint32_t MAX_DIGEST = 20;
// Room for a label and its seed joined together. The longest pair used here is "master secret" or
// "key expansion" with two 32-byte randoms, 13 + 64 = 77 bytes.
constexpr uint32_t MAX_LABEL_SEED = 128;

// The SSL 3.0 constructions hash twice: the first byte fills the pad of the inner hash, the second
// that of the outer one.
const uint8_t PAD1 = 0x36;
const uint8_t PAD2 = 0x5C;

// SHA-1 pads 40 bytes, MD5 48.
const uint8_t g_Pad1[48] = {PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1,
                            PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1,
                            PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1,
                            PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1, PAD1};
const uint8_t g_Pad2[48] = {PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2,
                            PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2,
                            PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2,
                            PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2, PAD2};
}

// Expands a secret to any length by running two HMACs under the same key: one steps the chain
// A(i), the other turns each A(i) plus the data into output. For 48 bytes MD5 takes three full
// rounds, while SHA-1 gives 20, 20 and 8. The digest size must not exceed MAX_DIGEST.
void PHash(const uint8_t* pSecret, uint32_t uiSecretLength, const uint8_t* pData, uint32_t uiDataLength,
           uint8_t* pOutput, uint32_t uiOutputLength, const SHashAlgorithm* pAlgorithm)
{
    TRACE_FRAME("::PHash");
    TRACE_WATCH(uiOutputLength);
    // Each object is keyed once and then used for many messages, so the loop relies on Final
    // leaving the HMAC ready for a new message under the same key.
    CHMAC chain;
    CHMAC output;
    chain.SetAlgorithm(pAlgorithm);
    output.SetAlgorithm(pAlgorithm);
    chain.SetKey(uiSecretLength, pSecret);
    output.SetKey(uiSecretLength, pSecret);
    const uint32_t uiDigest = pAlgorithm->m_uiDigestSize;
    uint8_t a[MAX_DIGEST];
    uint8_t block[MAX_DIGEST];
    // A(1) = HMAC(S, T).
    chain.Update(uiDataLength, pData);
    chain.Final(uiDigest, a);
    uint32_t uiWritten = 0;
    while (uiWritten < uiOutputLength)
    {
        output.Update(uiDigest, a);
        output.Update(uiDataLength, pData);
        output.Final(uiDigest, block);
        // The last block is cut to what is still wanted, so nothing is written past
        // uiOutputLength.
        const uint32_t uiTake = std::min(uiDigest, uiOutputLength - uiWritten);
        memcpy(pOutput + uiWritten, block, uiTake);
        uiWritten += uiTake;
        // The next A is needed only if another block follows, which saves one HMAC on the last
        // round.
        if (uiWritten < uiOutputLength)
        {
            // A(i + 1) = HMAC(S, A(i)).
            chain.Update(uiDigest, a);
            chain.Final(uiDigest, a);
        }
    }
    // Both buffers hold values derived from the secret. explicit_bzero is used because a plain
    // memset before return may be optimised away.
    explicit_bzero(a, sizeof(a));
    explicit_bzero(block, sizeof(block));
}

// Splits the secret in two, expands one half with MD5 and the other with SHA-1, and XORs the two
// streams. When the label and seed or the output are too long it returns before touching pOutput,
// so the caller keeps whatever was there.
void CStdSecureSession::PseudoRandomTLS(const uint8_t* pSecret, uint32_t uiSecretLength, const char* szLabel,
                                        const uint8_t* pSeed, uint32_t uiSeedLength, uint8_t* pOutput,
                                        uint32_t uiOutputLength)
{
    TRACE_FRAME("SSS::PRTLS");
    TRACE_WATCH(uiSecretLength);
    TRACE_WATCH(uiOutputLength);
    const uint32_t uiLabelLength = (uint32_t)strlen(szLabel);
    uint8_t labelSeed[MAX_LABEL_SEED];
    if (uiLabelLength + uiSeedLength > sizeof(labelSeed))
        return;
    memcpy(labelSeed, szLabel, uiLabelLength);
    memcpy(labelSeed + uiLabelLength, pSeed, uiSeedLength);
    // Rounds up so that both halves have equal length. A 48-byte secret gives bytes 0-23 and
    // 24-47; a 5-byte one gives 0-2 and 2-4.
    const uint32_t uiHalf = (uiSecretLength + 1) / 2;
    // The two halves overlap by the middle byte when the length is odd.
    const uint8_t* pS1 = pSecret;
    const uint8_t* pS2 = pSecret + (uiSecretLength - uiHalf);
    // The session never asks for more than a key block.
    uint8_t sha[256];
    if (uiOutputLength > sizeof(sha))
        return;
    // The MD5 stream goes straight into pOutput and only the SHA-1 stream needs the local buffer,
    // which is why that buffer limits the output length.
    PHash(pS1, uiHalf, labelSeed, uiLabelLength + uiSeedLength, pOutput, uiOutputLength, &g_Md5Algorithm);
    PHash(pS2, uiHalf, labelSeed, uiLabelLength + uiSeedLength, sha, uiOutputLength, &g_Sha1Algorithm);
    for (uint32_t i = 0; i < uiOutputLength; ++i)
        pOutput[i] ^= sha[i];
    explicit_bzero(sha, sizeof(sha));
}

// Builds the output from 16-byte blocks, each MD5(secret + SHA1(letters + secret + randoms)).
// bClientFirst sets the order of the randoms: client first for the master secret, server first for
// the key block. A 48-byte output takes three rounds.
void CStdSecureSession::DeriveSSL(const uint8_t* pSecret, uint32_t uiSecretLength, const uint8_t* pClientRandom,
                                  const uint8_t* pServerRandom, bool bClientFirst, uint8_t* pOutput,
                                  uint32_t uiOutputLength)
{
    TRACE_FRAME("SSS::DeriveSSL");
    TRACE_WATCH(uiOutputLength);
    const uint8_t* pR1 = bClientFirst ? pClientRandom : pServerRandom;
    const uint8_t* pR2 = bClientFirst ? pServerRandom : pClientRandom;
    uint8_t letters[26];
    uint8_t inner[SHA1_DIGEST_SIZE];
    uint8_t block[MD5_DIGEST_SIZE];
    uint32_t uiWritten = 0;
    // The letters run from A to Z, so at most 26 rounds or 416 bytes can be produced.
    for (uint32_t uiRound = 1; uiWritten < uiOutputLength && uiRound <= sizeof(letters); ++uiRound)
    {
        // Round 1 hashes "A", round 2 "BB", round 3 "CCC". The changing prefix is what makes the
        // blocks differ, as the other inputs stay the same.
        memset(letters, 'A' + uiRound - 1, uiRound);
        SSha1Context sha;
        Sha1Init(&sha);
        Sha1Update(&sha, uiRound, letters);
        Sha1Update(&sha, uiSecretLength, pSecret);
        Sha1Update(&sha, TLS_RANDOM_SIZE, pR1);
        Sha1Update(&sha, TLS_RANDOM_SIZE, pR2);
        Sha1Final(&sha, SHA1_DIGEST_SIZE, inner);
        SMd5Context md5;
        Md5Init(&md5);
        Md5Update(&md5, uiSecretLength, pSecret);
        Md5Update(&md5, SHA1_DIGEST_SIZE, inner);
        Md5Final(&md5, MD5_DIGEST_SIZE, block);
        const uint32_t uiTake = std::min(MD5_DIGEST_SIZE, uiOutputLength - uiWritten);
        memcpy(pOutput + uiWritten, block, uiTake);
        uiWritten += uiTake;
    }
    explicit_bzero(inner, sizeof(inner));
    explicit_bzero(block, sizeof(block));
}

// Two nested SHA-1 hashes over the secret, a pad and the record. pSecret must supply TLS_MAC_SIZE
// bytes and pOutput must have room for as many.
void CStdSecureSession::ComputeMacSSL(const uint8_t* pSecret, uint64_t ullSequence, uint8_t ucType,
                                      const uint8_t* pData, uint32_t uiLength, uint8_t* pOutput)
{
    TRACE_FRAME("SSS::CMSSL");
    uint8_t header[11];
    // The sequence number goes in big-endian, so sequence 1 becomes seven zero bytes and then 1.
    // Both sides must count records alike or the MACs differ.
    for (int i = 0; i < 8; ++i)
        header[i] = (uint8_t)(ullSequence >> (56 - 8 * i));
    header[8] = ucType;
    // Only the low 16 bits of the length are hashed: 0x0123 is stored as 01 23.
    header[9] = (uint8_t)(uiLength >> 8);
    header[10] = (uint8_t)uiLength;
    uint8_t inner[SHA1_DIGEST_SIZE];
    SSha1Context sha;
    Sha1Init(&sha);
    Sha1Update(&sha, TLS_MAC_SIZE, pSecret);
    Sha1Update(&sha, 40, g_Pad1);
    Sha1Update(&sha, sizeof(header), header);
    Sha1Update(&sha, uiLength, pData);
    Sha1Final(&sha, SHA1_DIGEST_SIZE, inner);
    // The outer hash reuses the context without another Sha1Init, so it depends on Sha1Final
    // having reset it.
    Sha1Update(&sha, TLS_MAC_SIZE, pSecret);
    Sha1Update(&sha, 40, g_Pad2);
    Sha1Update(&sha, SHA1_DIGEST_SIZE, inner);
    Sha1Final(&sha, TLS_MAC_SIZE, pOutput);
}

// Turns the pre-master secret into the master secret that ComputeKeyBlock and the Finished values
// are built on, so it has to run before them. Minor version 0 is SSL 3.0; 1 and 2 share the TLS
// function.
void CStdSecureSession::ComputeMasterSecret()
{
    TRACE_FRAME("SSS::CMS");
    TRACE_WATCH(m_iMinorVersion);
    const uint8_t* pPreMaster = m_PreMasterSecret.GetData();
    if (m_iMinorVersion != 0)
    {
        // Later versions than TLS 1.0 derive nothing: the Finished check fails.
        if (m_iMinorVersion >= 3)
            return;
        // Client random first here; ComputeKeyBlock puts the server random first. Swapping either
        // order gives keys the peer does not share.
        uint8_t seed[2 * TLS_RANDOM_SIZE];
        memcpy(seed, m_ClientRandom, TLS_RANDOM_SIZE);
        memcpy(seed + TLS_RANDOM_SIZE, m_ServerRandom, TLS_RANDOM_SIZE);
        PseudoRandomTLS(pPreMaster, m_uiPreMasterLength, "master secret", seed, sizeof(seed), m_MasterSecret,
                        TLS_MASTER_SECRET_SIZE);
        return;
    }
    // SSL 3.0 takes only a 48-byte secret; any other leaves the master
    // secret zero and the Finished check fails later.
    if (m_uiPreMasterLength != TLS_PRE_MASTER_SECRET_SIZE)
        return;
    DeriveSSL(pPreMaster, m_uiPreMasterLength, m_ClientRandom, m_ServerRandom, true, m_MasterSecret,
              TLS_MASTER_SECRET_SIZE);
}

// Derives one block large enough for a MAC secret, a key and an IV in each direction. The cipher
// sizes and the master secret must be set beforehand.
void CStdSecureSession::ComputeKeyBlock()
{
    TRACE_FRAME("SSS::CKB");
    // With a 16-byte key, a 16-byte IV and 20-byte MAC secrets this is 2 * 32 + 40 = 104 bytes.
    m_uiKeyBlockLength = 2 * (m_uiKeySize + m_uiIVSize) + 2 * TLS_MAC_SIZE;
    TRACE_WATCH(m_uiKeyBlockLength);
    uint8_t* pKeyBlock = m_KeyBlock.Reserve(m_uiKeyBlockLength);
    if (!pKeyBlock)
        return;
    // Versions that derive nothing leave through the return below, and then the block holds zeros
    // instead of old contents.
    memset(pKeyBlock, 0, m_uiKeyBlockLength);
    if (m_iMinorVersion != 0)
    {
        if (m_iMinorVersion >= 3)
            return;
        uint8_t seed[2 * TLS_RANDOM_SIZE];
        memcpy(seed, m_ServerRandom, TLS_RANDOM_SIZE);
        memcpy(seed + TLS_RANDOM_SIZE, m_ClientRandom, TLS_RANDOM_SIZE);
        PseudoRandomTLS(m_MasterSecret, TLS_MASTER_SECRET_SIZE, "key expansion", seed, sizeof(seed), pKeyBlock,
                        m_uiKeyBlockLength);
        return;
    }
    DeriveSSL(m_MasterSecret, TLS_MASTER_SECRET_SIZE, m_ClientRandom, m_ServerRandom, false, pKeyBlock,
              m_uiKeyBlockLength);
}

// Writes an MD5 value followed by a SHA-1 value, 16 + 20 = 36 bytes. Each is an outer hash over
// the master secret, the second pad and an inner hash of the handshake, sender, master secret and
// first pad.
void CStdSecureSession::ComputeFinishedSSL(const char* szSender, uint8_t* pOutput)
{
    TRACE_FRAME("SSS::CFSSL");
    // Copies of the running hashes: they go on for the later messages.
    SMd5Context md5 = m_HandshakeMd5;
    SSha1Context sha = m_HandshakeSha1;
    uint8_t md5Inner[MD5_DIGEST_SIZE];
    uint8_t shaInner[SHA1_DIGEST_SIZE];
    Md5Update(&md5, 4, szSender);
    Md5Update(&md5, TLS_MASTER_SECRET_SIZE, m_MasterSecret);
    Md5Update(&md5, 48, g_Pad1);
    Md5Final(&md5, MD5_DIGEST_SIZE, md5Inner);
    Sha1Update(&sha, 4, szSender);
    Sha1Update(&sha, TLS_MASTER_SECRET_SIZE, m_MasterSecret);
    Sha1Update(&sha, 40, g_Pad1);
    Sha1Final(&sha, SHA1_DIGEST_SIZE, shaInner);
    // From here the same two contexts serve the outer hashes, again relying on Final to reset
    // them.
    Md5Update(&md5, TLS_MASTER_SECRET_SIZE, m_MasterSecret);
    Md5Update(&md5, 48, g_Pad2);
    Md5Update(&md5, MD5_DIGEST_SIZE, md5Inner);
    Md5Final(&md5, MD5_DIGEST_SIZE, pOutput);
    Sha1Update(&sha, TLS_MASTER_SECRET_SIZE, m_MasterSecret);
    Sha1Update(&sha, 40, g_Pad2);
    Sha1Update(&sha, SHA1_DIGEST_SIZE, shaInner);
    Sha1Final(&sha, SHA1_DIGEST_SIZE, pOutput + MD5_DIGEST_SIZE);
}

// Fills both Finished values from the handshake hashes as they stand at the call, so its place
// among the handshake messages decides the result.
void CStdSecureSession::ComputeFinished()
{
    TRACE_FRAME("SSS::CF");
    TRACE_WATCH(m_iMinorVersion);
    if (m_iMinorVersion == 0)
    {
        // Exactly four bytes are read from each position, so one string serves both: offset 0
        // gives CLNT and offset 4 SRVR, with no terminator needed between them.
        static const char s_szSenders[] = "CLNTSRVR";
        ComputeFinishedSSL(s_szSenders + 4, m_ServerFinished);
        ComputeFinishedSSL(s_szSenders, m_ClientFinished);
        return;
    }
    if (m_iMinorVersion >= 3)
        return;
    uint8_t seed[MD5_DIGEST_SIZE + SHA1_DIGEST_SIZE];
    // Final is run on copies so that the running hashes can still take later messages. The TLS
    // seed is the MD5 digest followed by the SHA-1 digest, and only the label separates the client
    // value from the server one.
    SMd5Context md5 = m_HandshakeMd5;
    SSha1Context sha = m_HandshakeSha1;
    Md5Final(&md5, MD5_DIGEST_SIZE, seed);
    Sha1Final(&sha, SHA1_DIGEST_SIZE, seed + MD5_DIGEST_SIZE);
    PseudoRandomTLS(m_MasterSecret, TLS_MASTER_SECRET_SIZE, "client finished", seed, sizeof(seed), m_ClientFinished,
                    TLS_FINISHED_SIZE);
    PseudoRandomTLS(m_MasterSecret, TLS_MASTER_SECRET_SIZE, "server finished", seed, sizeof(seed), m_ServerFinished,
                    TLS_FINISHED_SIZE);
}
