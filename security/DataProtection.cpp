/*
 * Turns a secret text into a marked base64 string and back again. Protecting runs in the order
 * pad, encrypt, sign, encode. Unprotecting undoes this from the outside in and does not decrypt
 * until the MAC agrees. Both directions share GetKeys and ComputeMac and the same byte layout, so
 * a change made on one side only, or to the marker or the key split, makes values already stored
 * fail to verify.
 */
#include "security/DataProtection.h"

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "platform/MachineSecret.h"
#include "security/BlockCipher.h"
#include "security/ConstantTime.h"
#include "security/HMAC.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr char MARKER[] = "kztprot1:";
// Leaves out the terminating zero: nine characters are compared, skipped and signed.
constexpr size_t MARKER_LENGTH = sizeof(MARKER) - 1;
constexpr uint32_t AES_KEY_SIZE = 32;
constexpr uint32_t BLOCK = 16;
constexpr uint32_t MAC_SIZE = SHA1_DIGEST_SIZE;
// The longest secret taken: settings passwords and keys are short.
constexpr size_t MAX_PROTECTED_TEXT = 64 * 1024;

// The two keys: the first half of the machine's secret encrypts, the second
// authenticates.
struct SKeys
{
    uint8_t m_Secret[MACHINE_SECRET_SIZE];
    ~SKeys() { std::memset(m_Secret, 0, sizeof(m_Secret)); }
    const uint8_t* Cipher() const { return m_Secret; }
    const uint8_t* Mac() const { return m_Secret + AES_KEY_SIZE; }
};

bool GetKeys(SKeys& keys)
{
    int iError = 0;
    if (PlatformGetMachineSecret(keys.m_Secret, &iError))
        return true;
    LogSystemError(iError, "Cannot read or make the machine secret that protects stored passwords");
    return false;
}

// Both directions sign through this one function, so they agree on the order: marker first, then
// the data. Signing the marker ties the MAC to this format as well as to the bytes.
void ComputeMac(const SKeys& keys, const uint8_t* pData, uint32_t uiLength, uint8_t* pMac)
{
    CHMAC hmac;
    hmac.SetAlgorithm(&g_Sha1Algorithm);
    hmac.SetKey(MACHINE_SECRET_SIZE - AES_KEY_SIZE, keys.Mac());
    hmac.Update(static_cast<uint32_t>(MARKER_LENGTH), MARKER);
    hmac.Update(uiLength, pData);
    hmac.Final(MAC_SIZE, pMac);
}
}

bool ProtectSecretText(WideStringView wsvPlain, WideString& wsProtected)
{
    TRACE_FRAME("::PST");
    SKeys keys;
    if (!GetKeys(keys))
        return false;
    std::string sPlain;
    Utf16ToUtf8String(wsvPlain, sPlain);
    // PKCS #7 padding: 1 to 16 bytes, each holding the padding's length.
    const size_t uiPadding = BLOCK - sPlain.size() % BLOCK;
    // A 20-byte text gets 12 bytes of value 12. A 16-byte text gets a whole extra block of 16s, so
    // the last byte always tells how much to strip.
    sPlain.append(uiPadding, static_cast<char>(uiPadding));
    // The IV comes first, then the cipher text, then the MAC. A 20-byte text pads to 32 bytes and
    // makes 16 + 32 + 20 = 68.
    std::vector<uint8_t> data(BLOCK + sPlain.size() + MAC_SIZE);
    if (!GetSecureRandomBytes(data.data(), BLOCK))
        return false;
    CAESEncoder encoder(AES_KEY_SIZE);
    encoder.SetKeyAndIV(keys.Cipher(), data.data());
    encoder.Process(reinterpret_cast<const uint8_t*>(sPlain.data()), data.data() + BLOCK,
                    static_cast<uint32_t>(sPlain.size()));
    std::memset(sPlain.data(), 0, sPlain.size());
    // The signed part is everything before the MAC, so a changed IV is caught too.
    const uint32_t uiSigned = static_cast<uint32_t>(data.size() - MAC_SIZE);
    ComputeMac(keys, data.data(), uiSigned, data.data() + uiSigned);
    std::string sEncoded;
    Base64EncodeToString(data.data(), static_cast<int32_t>(data.size()), sEncoded);
    wsProtected = ToUtf16(MARKER + sEncoded);
    return true;
}

bool UnprotectSecretText(WideStringView wsvProtected, WideString& wsPlain)
{
    TRACE_FRAME("::UPST");
    // The upper bound also keeps the later casts to int32_t in range.
    if (wsvProtected.size() <= MARKER_LENGTH || wsvProtected.size() > MAX_PROTECTED_TEXT)
        return false;
    for (size_t i = 0; i < MARKER_LENGTH; ++i)
    {
        if (wsvProtected[i] != static_cast<char16_t>(MARKER[i]))
            return false;
    }
    const WideStringView wsvEncoded = wsvProtected.substr(MARKER_LENGTH);
    // Four base64 characters give three bytes; the extra 3 leaves room for an incomplete last
    // group.
    std::vector<uint8_t> data(wsvEncoded.size() / 4 * 3 + 3);
    const int32_t iLength = Base64DecodeWide(wsvEncoded.data(), static_cast<int32_t>(wsvEncoded.size()), data.data(),
                                             static_cast<int32_t>(data.size()));
    // At least an IV, one cipher block and the MAC are needed, 52 bytes. The signed comparison
    // also turns away a negative length, and it must come first so that the subtraction cannot
    // wrap.
    if (iLength < static_cast<int32_t>(2 * BLOCK + MAC_SIZE) || (iLength - MAC_SIZE) % BLOCK != 0)
        return false;
    // The machine secret is read only once the value has the right shape, so ordinary plain text
    // returns before this.
    SKeys keys;
    if (!GetKeys(keys))
        return false;
    const uint32_t uiSigned = static_cast<uint32_t>(iLength) - MAC_SIZE;
    uint8_t mac[MAC_SIZE];
    ComputeMac(keys, data.data(), uiSigned, mac);
    if (!ConstantTimeEquals(mac, data.data() + uiSigned, MAC_SIZE))
        return false;
    const uint32_t uiCipherLength = uiSigned - BLOCK;
    std::string sPlain(uiCipherLength, '\0');
    CAESDecoder decoder(AES_KEY_SIZE);
    decoder.SetKeyAndIV(keys.Cipher(), data.data());
    decoder.Process(data.data() + BLOCK, reinterpret_cast<uint8_t*>(sPlain.data()), uiCipherLength);
    // The length check above guarantees at least one block here, so back() and the padding loop
    // stay inside the string.
    const uint8_t uiPadding = static_cast<uint8_t>(sPlain.back());
    bool bPaddingOK = uiPadding >= 1 && uiPadding <= BLOCK;
    for (uint32_t i = 0; bPaddingOK && i < uiPadding; ++i)
        bPaddingOK = static_cast<uint8_t>(sPlain[uiCipherLength - 1 - i]) == uiPadding;
    // The output is written only on this path, which keeps the promise that a failed call leaves
    // it untouched.
    if (bPaddingOK)
    {
        sPlain.resize(uiCipherLength - uiPadding);
        Utf8ToUtf16String(sPlain, wsPlain);
    }
    std::memset(sPlain.data(), 0, sPlain.size());
    return bPaddingOK;
}
