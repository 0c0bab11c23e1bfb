// The administrator password: kept only as a salted, memory-hard hash
// (scrypt, its mix our own over libcrypto's PBKDF2-HMAC-SHA256), never in a form a copied settings file gives away
// cheaply. Stored as "scrypt$<log2 N>$<r>$<p>$<salt hex>$<hash hex>". A
// 32-digit upper-case MD5 text from an older file is still accepted.

#include "web/admin/ServerParamsStorage.h"

#include "foundation/ByteOrder.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "security/ConstantTime.h"
#include "security/Md5Hex.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Written as the first field of a stored hash and compared on reading, so a change here makes each
// hash stored under the old word unreadable.
constexpr char kScheme[] = "scrypt";
// 2^15 x 8 x 128 bytes = 32 MiB and about a tenth of a second per check.
constexpr int32_t kLog2Cost = 15;
// In units of 128 bytes: 8 makes each mixed block 1024 bytes long.
constexpr int32_t kBlockSize = 8;
constexpr int32_t kParallelism = 1;
// ParseHex demands exactly this many bytes, 32 hex digits for the salt and 64 for the hash.
// Changing either length makes the hashes already stored unreadable.
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// A stored hash names its own cost; one beyond these would let a settings
// file make every login take gigabytes.
constexpr uint64_t kMaxMemory = 256ull * 1024 * 1024;

// Starts with the cost for a new hash. ParseStoredHash overwrites all three numbers with those of
// the stored text, so an old hash is checked at the cost it was made with.
struct SScryptParameters
{
    int32_t m_iLog2Cost = kLog2Cost;
    int32_t m_iBlockSize = kBlockSize;
    int32_t m_iParallelism = kParallelism;
    std::vector<uint8_t> m_Salt;
    // Filled only by ParseStoredHash, as the value to compare with; Derive writes its result to a
    // vector of its own.
    std::vector<uint8_t> m_Hash;
};

// The mix touches only its own thread's memory; the thread sanitizer's
// check of each of its hundred million accesses would make one hash take
// most of a minute there.
#if defined(__SANITIZE_THREAD__)
#define NOT_THREAD_SANITIZED __attribute__((no_sanitize("thread")))
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NOT_THREAD_SANITIZED __attribute__((no_sanitize("thread")))
#endif
#endif
#ifndef NOT_THREAD_SANITIZED
#define NOT_THREAD_SANITIZED
#endif

// iBits must be 1 to 31, because a shift of a 32-bit value by 32 is undefined. The callers use 7,
// 9, 13 and 18.
uint32_t Rotate(uint32_t uiValue, int iBits)
{
    return (uiValue << iBits) | (uiValue >> (32 - iBits));
}

// Salsa20/8 on one 64-byte block, in place.
NOT_THREAD_SANITIZED void Salsa8(uint32_t* pBlock)
{
    uint32_t x[16];
    std::memcpy(x, pBlock, sizeof(x));
    // Each pass makes two rounds, first down the columns and then along the rows, so four passes
    // give the eight rounds. The statements must keep their order, as each one uses words changed
    // just before it.
    for (int i = 0; i < 8; i += 2)
    {
        x[4] ^= Rotate(x[0] + x[12], 7);   x[8] ^= Rotate(x[4] + x[0], 9);
        x[12] ^= Rotate(x[8] + x[4], 13);  x[0] ^= Rotate(x[12] + x[8], 18);
        x[9] ^= Rotate(x[5] + x[1], 7);    x[13] ^= Rotate(x[9] + x[5], 9);
        x[1] ^= Rotate(x[13] + x[9], 13);  x[5] ^= Rotate(x[1] + x[13], 18);
        x[14] ^= Rotate(x[10] + x[6], 7);  x[2] ^= Rotate(x[14] + x[10], 9);
        x[6] ^= Rotate(x[2] + x[14], 13);  x[10] ^= Rotate(x[6] + x[2], 18);
        x[3] ^= Rotate(x[15] + x[11], 7);  x[7] ^= Rotate(x[3] + x[15], 9);
        x[11] ^= Rotate(x[7] + x[3], 13);  x[15] ^= Rotate(x[11] + x[7], 18);
        // The row half of the double round begins here.
        x[1] ^= Rotate(x[0] + x[3], 7);    x[2] ^= Rotate(x[1] + x[0], 9);
        x[3] ^= Rotate(x[2] + x[1], 13);   x[0] ^= Rotate(x[3] + x[2], 18);
        x[6] ^= Rotate(x[5] + x[4], 7);    x[7] ^= Rotate(x[6] + x[5], 9);
        x[4] ^= Rotate(x[7] + x[6], 13);   x[5] ^= Rotate(x[4] + x[7], 18);
        x[11] ^= Rotate(x[10] + x[9], 7);  x[8] ^= Rotate(x[11] + x[10], 9);
        x[9] ^= Rotate(x[8] + x[11], 13);  x[10] ^= Rotate(x[9] + x[8], 18);
        x[12] ^= Rotate(x[15] + x[14], 7); x[13] ^= Rotate(x[12] + x[15], 9);
        x[14] ^= Rotate(x[13] + x[12], 13); x[15] ^= Rotate(x[14] + x[13], 18);
    }
    // Adding the input back keeps the block from being computed backwards from the result, since
    // the rounds alone can be undone.
    for (int i = 0; i < 16; ++i)
        pBlock[i] += x[i];
}

// The block mix of 2r 64-byte blocks from pIn to pOut (which differ).
NOT_THREAD_SANITIZED void BlockMix(const uint32_t* pIn, uint32_t* pOut, int32_t iBlockSize)
{
    uint32_t x[16];
    // The chain starts from the last 64-byte block of the input, so already the first output
    // depends on the end of the block.
    std::memcpy(x, pIn + (2 * iBlockSize - 1) * 16, sizeof(x));
    for (int32_t i = 0; i < 2 * iBlockSize; ++i)
    {
        for (int k = 0; k < 16; ++k)
            x[k] ^= pIn[i * 16 + k];
        // x is carried on from block to block, so each output depends on the inputs before it.
        // With iBlockSize 8, the result for i = 5 goes to place 1 * 8 + 2 = 10 of 16.
        Salsa8(x);
        // Even blocks to the first half, odd ones to the second.
        std::memcpy(pOut + ((i & 1) * iBlockSize + i / 2) * 16, x, sizeof(x));
    }
}

// The memory of the hash, kept by each thread that hashes: a tenth of a
// second of work must not also map and unmap 32 MiB each time (every unmap
// stops the process's other threads for its page table change).
std::vector<uint32_t>& ThreadHashMemory()
{
    // One buffer per thread needs no lock. It keeps the largest capacity it has grown to until its
    // thread ends, and the next MixBlock on that thread overwrites its contents.
    static thread_local std::vector<uint32_t> memory;
    return memory;
}

// The memory-hard mix of one 128r-byte block, in place (little-endian words).
NOT_THREAD_SANITIZED void MixBlock(uint8_t* pBlock, uint64_t ullCost, int32_t iBlockSize, std::vector<uint32_t>& memory)
{
    // 32r words of four bytes are the 128r bytes of the block: 256 words when r is 8.
    const size_t uiWords = static_cast<size_t>(32 * iBlockSize);
    // Room for ullCost saved blocks and two working ones, 32770 blocks of 1 KiB at the default
    // cost. The resize can move the buffer, so the pointers are taken only after it.
    memory.resize(uiWords * (ullCost + 2));
    uint32_t* pV = memory.data();
    uint32_t* pX = pV + uiWords * ullCost;
    uint32_t* pY = pX + uiWords;
    for (size_t k = 0; k < uiWords; ++k)
        pX[k] = ReadUInt32LE(pBlock + 4 * k);
    // The first pass saves every state in turn and so fills all of pV before the second pass reads
    // it. Swapping the pointers saves copying pY back; pX is the current state after each turn.
    for (uint64_t i = 0; i < ullCost; ++i)
    {
        std::memcpy(pV + i * uiWords, pX, uiWords * 4);
        BlockMix(pX, pY, iBlockSize);
        std::swap(pX, pY);
    }
    for (uint64_t i = 0; i < ullCost; ++i)
    {
        // The state itself picks the saved block, so the order of reads is unknown beforehand and
        // all blocks must be at hand or be computed again. The mask equals a modulo only because
        // ullCost is a power of two; one 32-bit word is enough for the largest exponent accepted,
        // 20.
        const uint64_t j = pX[(2 * iBlockSize - 1) * 16] & (ullCost - 1);
        const uint32_t* pVj = pV + j * uiWords;
        for (size_t k = 0; k < uiWords; ++k)
            pX[k] ^= pVj[k];
        BlockMix(pX, pY, iBlockSize);
        std::swap(pX, pY);
    }
    for (size_t k = 0; k < uiWords; ++k)
        WriteUInt32LE(pX[k], pBlock + 4 * k);
    // What is kept holds nothing of the password.
    OPENSSL_cleanse(memory.data(), memory.size() * sizeof(uint32_t));
}

// Stretches password and salt into p blocks with one PBKDF2 round, mixes each block, then runs
// PBKDF2 again with the mixed blocks as the salt. When it returns false the hash holds no usable
// result, possibly just zeros, and must not be compared or stored.
bool Derive(std::string_view svPassword, const SScryptParameters& parameters, std::vector<uint8_t>& hash)
{
    TRACE_FRAME("AP::D");
    hash.assign(kHashBytes, 0);
    const uint64_t ullCost = 1ull << parameters.m_iLog2Cost;
    const size_t uiBlockBytes = static_cast<size_t>(128 * parameters.m_iBlockSize);
    std::vector<uint8_t> blocks(uiBlockBytes * static_cast<size_t>(parameters.m_iParallelism));
    bool bDone = PKCS5_PBKDF2_HMAC(svPassword.data(), static_cast<int>(svPassword.size()), parameters.m_Salt.data(),
                                   static_cast<int>(parameters.m_Salt.size()), 1, EVP_sha256(),
                                   static_cast<int>(blocks.size()), blocks.data()) == 1;
    // The blocks are mixed one after another in the same thread buffer, so a higher m_iParallelism
    // costs more time but no more mixing memory.
    for (int32_t i = 0; bDone && i < parameters.m_iParallelism; ++i)
        MixBlock(blocks.data() + uiBlockBytes * static_cast<size_t>(i), ullCost, parameters.m_iBlockSize,
                 ThreadHashMemory());
    bDone = bDone && PKCS5_PBKDF2_HMAC(svPassword.data(), static_cast<int>(svPassword.size()), blocks.data(),
                                       static_cast<int>(blocks.size()), 1, EVP_sha256(),
                                       static_cast<int>(hash.size()), hash.data()) == 1;
    // Reached on failure too, since the steps above are skipped through bDone and not by an early
    // return.
    OPENSSL_cleanse(blocks.data(), blocks.size());
    return bDone;
}

// Three digits at most keep the sum at 999 or below, so it cannot overflow. Signs and blanks are
// refused, leading zeros are accepted ("015" gives 15), and iValue changes only on success.
bool ParseNumber(std::string_view svText, int32_t iLowest, int32_t iHighest, int32_t& iValue)
{
    if (svText.empty() || svText.size() > 3)
        return false;
    int32_t iResult = 0;
    for (char c : svText)
    {
        if (c < '0' || c > '9')
            return false;
        iResult = iResult * 10 + (c - '0');
    }
    if (iResult < iLowest || iResult > iHighest)
        return false;
    iValue = iResult;
    return true;
}

// Length and digits are both checked before DecodeHex runs, so it gets exactly uiBytes * 2 hex
// digits and a buffer of uiBytes. A refused text leaves bytes as it was.
bool ParseHex(std::string_view svText, size_t uiBytes, std::vector<uint8_t>& bytes)
{
    if (svText.size() != uiBytes * 2)
        return false;
    for (char c : svText)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    bytes.assign(uiBytes, 0);
    DecodeHex(svText.data(), static_cast<int32_t>(svText.size()), bytes.data());
    return true;
}

// On false, parameters may already be partly overwritten, so the caller must drop it.
bool ParseStoredHash(const std::string& strStored, SScryptParameters& parameters)
{
    TRACE_FRAME("AP::PSH");
    std::vector<std::string_view> fields;
    std::string_view svRest(strStored);
    while (true)
    {
        size_t uiDollar = svRest.find('$');
        // At the last field uiDollar is npos and substr takes all that is left. Empty fields are
        // kept, so a doubled '$' changes the count and the text is refused below. The views point
        // into strStored and copy nothing.
        fields.push_back(svRest.substr(0, uiDollar));
        if (uiDollar == std::string_view::npos)
            break;
        svRest.remove_prefix(uiDollar + 1);
    }
    if (fields.size() != 6 || fields[0] != kScheme)
        return false;
    if (!ParseNumber(fields[1], 10, 20, parameters.m_iLog2Cost) || !ParseNumber(fields[2], 1, 32, parameters.m_iBlockSize) ||
        !ParseNumber(fields[3], 1, 4, parameters.m_iParallelism))
        return false;
    // The ranges above would together still allow 128 * 32 << 20, which is 4 GiB, so the product
    // is checked as well. With a block size of 8, an exponent of 18 gives exactly 256 MiB and
    // passes, while 19 is refused.
    const uint64_t ullMemory = 128ull * static_cast<uint64_t>(parameters.m_iBlockSize) << parameters.m_iLog2Cost;
    if (ullMemory > kMaxMemory)
        return false;
    return ParseHex(fields[4], kSaltBytes, parameters.m_Salt) && ParseHex(fields[5], kHashBytes, parameters.m_Hash);
}

// Goes by form alone. A scrypt text can never match, as it contains '$'; lower-case digits do not
// match either.
bool IsLegacyMd5Hash(const std::string& strStored)
{
    if (strStored.size() != 32)
        return false;
    for (char c : strStored)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}
}  // namespace

// When hashing fails the earlier password stays in force, because HashAdminPassword assigns its
// output only as its last step.
bool SServerAdminSettings::SetAdminPassword(std::string_view svPassword)
{
    TRACE_FRAME("SSAS::SAP");
    return HashAdminPassword(svPassword, m_wsAdminPasswordHash);
}

bool SServerAdminSettings::HashAdminPassword(std::string_view svPassword, WideString& wsStoredHash)
{
    TRACE_FRAME("SSAS::HAP");
    if (svPassword.empty())
        return false;
    SScryptParameters parameters;
    parameters.m_Salt.assign(kSaltBytes, 0);
    // A fresh salt for each call makes the same password give a different text every time. Without
    // random bytes no hash is made at all.
    if (!GetSecureRandomBytes(parameters.m_Salt.data(), parameters.m_Salt.size()))
        return false;
    std::vector<uint8_t> hash;
    if (!Derive(svPassword, parameters, hash))
    {
        LogText(g_pServiceTextLogger, LOG_LEVEL_ERROR, "The administrator password could not be hashed");
        return false;
    }
    std::string strSalt, strHash;
    BytesToHexString(parameters.m_Salt.data(), static_cast<int32_t>(parameters.m_Salt.size()), 0, strSalt);
    BytesToHexString(hash.data(), static_cast<int32_t>(hash.size()), 0, strHash);
    // The field order must stay in step with ParseStoredHash. At the default cost the text begins
    // "scrypt$15$8$1$"; because the cost travels with the hash, the constants can be raised
    // without breaking stored passwords.
    std::string strStored = std::string(kScheme) + "$" + std::to_string(parameters.m_iLog2Cost) + "$" +
                            std::to_string(parameters.m_iBlockSize) + "$" + std::to_string(parameters.m_iParallelism) +
                            "$" + strSalt + "$" + strHash;
    OPENSSL_cleanse(hash.data(), hash.size());
    WideString wsStored;
    Utf8ToUtf16String(strStored, wsStored);
    wsStoredHash = std::move(wsStored);
    return true;
}

bool SServerAdminSettings::HasLegacyAdminPasswordHash() const
{
    TRACE_FRAME("SSAS::HLAPH");
    std::string strStored;
    Utf16ToUtf8String(m_wsAdminPasswordHash, strStored);
    return IsLegacyMd5Hash(strStored);
}

bool SServerAdminSettings::CheckAdminPassword(std::string_view svPassword) const
{
    TRACE_FRAME("SSAS::CAP");
    return CheckAdminPasswordHash(m_wsAdminPasswordHash, svPassword);
}

bool SServerAdminSettings::CheckAdminPasswordHash(const WideString& wsStoredHash, std::string_view svPassword)
{
    TRACE_FRAME("SSAS::CAPH");
    // With no password set every login is refused, an empty one included.
    if (wsStoredHash.empty())
        return false;
    std::string strStored;
    Utf16ToUtf8String(wsStoredHash, strStored);
    if (IsLegacyMd5Hash(strStored))
    {
        std::string strDigest;
        Md5HexDigest(svPassword.data(), static_cast<int32_t>(svPassword.size()), 1, strDigest);
        // Text is compared with text, so the digest must have the upper-case form that
        // IsLegacyMd5Hash demands. An ordinary comparison could stop at the first difference and
        // show by its time how much matched.
        return ConstantTimeEquals(std::string_view(strDigest), std::string_view(strStored));
    }
    SScryptParameters parameters;
    if (!ParseStoredHash(strStored, parameters))
    {
        LogText(g_pServiceTextLogger, LOG_LEVEL_ERROR, "The stored administrator password hash is not readable");
        return false;
    }
    std::vector<uint8_t> hash;
    // A failure in libcrypto counts as a wrong password.
    if (!Derive(svPassword, parameters, hash))
        return false;
    // One length serves both sides: Derive sizes its result to kHashBytes, and ParseHex accepted
    // the stored hash only at that same size.
    bool bEqual = ConstantTimeEquals(hash.data(), parameters.m_Hash.data(), hash.size());
    OPENSSL_cleanse(hash.data(), hash.size());
    return bEqual;
}
