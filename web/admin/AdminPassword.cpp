// The administrator password: kept only as a salted, memory-hard hash
// (scrypt from libcrypto), never in a form a copied settings file gives away
// cheaply. Stored as "scrypt$<log2 N>$<r>$<p>$<salt hex>$<hash hex>". A
// 32-digit upper-case MD5 text from an older file is still accepted.

#include "web/admin/ServerParamsStorage.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "security/ConstantTime.h"
#include "security/Md5Hex.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
constexpr char kScheme[] = "scrypt";
// 2^15 x 8 x 128 bytes = 32 MiB and about a tenth of a second per check.
constexpr int32_t kLog2Cost = 15;
constexpr int32_t kBlockSize = 8;
constexpr int32_t kParallelism = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// A stored hash names its own cost; one beyond these would let a settings
// file make every login take gigabytes.
constexpr uint64_t kMaxMemory = 256ull * 1024 * 1024;

struct SScryptParameters
{
    int32_t m_iLog2Cost = kLog2Cost;
    int32_t m_iBlockSize = kBlockSize;
    int32_t m_iParallelism = kParallelism;
    std::vector<uint8_t> m_Salt;
    std::vector<uint8_t> m_Hash;
};

bool Derive(std::string_view svPassword, const SScryptParameters& parameters, std::vector<uint8_t>& hash)
{
    TRACE_FRAME("AP::D");
    hash.assign(kHashBytes, 0);
    const uint64_t ullCost = 1ull << parameters.m_iLog2Cost;
    return EVP_PBE_scrypt(svPassword.data(), svPassword.size(), parameters.m_Salt.data(), parameters.m_Salt.size(),
                          ullCost, static_cast<uint64_t>(parameters.m_iBlockSize),
                          static_cast<uint64_t>(parameters.m_iParallelism), kMaxMemory + 1024 * 1024, hash.data(),
                          hash.size()) == 1;
}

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

bool ParseStoredHash(const std::string& strStored, SScryptParameters& parameters)
{
    TRACE_FRAME("AP::PSH");
    std::vector<std::string_view> fields;
    std::string_view svRest(strStored);
    while (true)
    {
        size_t uiDollar = svRest.find('$');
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
    const uint64_t ullMemory = 128ull * static_cast<uint64_t>(parameters.m_iBlockSize) << parameters.m_iLog2Cost;
    if (ullMemory > kMaxMemory)
        return false;
    return ParseHex(fields[4], kSaltBytes, parameters.m_Salt) && ParseHex(fields[5], kHashBytes, parameters.m_Hash);
}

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
    if (wsStoredHash.empty())
        return false;
    std::string strStored;
    Utf16ToUtf8String(wsStoredHash, strStored);
    if (IsLegacyMd5Hash(strStored))
    {
        std::string strDigest;
        Md5HexDigest(svPassword.data(), static_cast<int32_t>(svPassword.size()), 1, strDigest);
        return ConstantTimeEquals(std::string_view(strDigest), std::string_view(strStored));
    }
    SScryptParameters parameters;
    if (!ParseStoredHash(strStored, parameters))
    {
        LogText(g_pServiceTextLogger, LOG_LEVEL_ERROR, "The stored administrator password hash is not readable");
        return false;
    }
    std::vector<uint8_t> hash;
    if (!Derive(svPassword, parameters, hash))
        return false;
    bool bEqual = ConstantTimeEquals(hash.data(), parameters.m_Hash.data(), hash.size());
    OPENSSL_cleanse(hash.data(), hash.size());
    return bEqual;
}
