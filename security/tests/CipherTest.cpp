/*
 * Checks CBC encryption and decryption with triple DES and AES against fixed known answers,
 * against OpenSSL on random input, and between the processor-specific and portable code paths. A
 * cipher object makes encoders and decoders; these must be keyed with SetKeyAndIV before Process
 * is called, and from then on each carries its own chaining value from one call to the next. That
 * chaining value is the shared theme: tests split messages into pieces, save and restore it
 * through GetIV, and decrypt in place to show that it survives. Random data comes from fixed
 * seeds, so a failure repeats. The last tests look at the raw memory of destroyed encoders for key
 * bytes.
 */
#include "security/BlockCipher.h"

#include "security/CryptoInstructions.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace
{
// Runs the whole input through one Process call into a separate buffer of equal size. No padding
// is added, so callers pass whole blocks. The chaining value moves on, so a second call with the
// same encoder continues the message instead of repeating it.
Bytes Transform(IBlockEncoder* pEncoder, const Bytes& input)
{
    Bytes output(input.size());
    pEncoder->Process(input.data(), output.data(), (uint32_t)input.size());
    return output;
}

// Pairs one of our ciphers with the OpenSSL cipher that must agree with it. The pointer that make
// returns belongs to the caller, and the tests put it in a unique_ptr at once.
struct SCipherCase
{
    const char* szName;
    std::function<IBlockCipher*()> make;
    const EVP_CIPHER* (*oracle)();
};

// CAESCipher takes its key size in bytes, so 16, 24 and 32 stand for 128, 192 and 256 bits. A row
// added here is picked up by the random, in-place and chaining tests, which loop over the table.
const SCipherCase CIPHERS[] = {
    {"3DES", [] { return new C3DESCipher(); }, EVP_des_ede3_cbc},
    {"AES-128", [] { return new CAESCipher(16); }, EVP_aes_128_cbc},
    {"AES-192", [] { return new CAESCipher(24); }, EVP_aes_192_cbc},
    {"AES-256", [] { return new CAESCipher(32); }, EVP_aes_256_cbc},
};
}

// FIPS 197 appendix C: one block with an all-zero IV is the plain cipher.
TEST(AES, Fips197Examples)
{
    // The cipher text is in lower case because it is compared as text with what ToHex gives.
    struct { uint32_t uiKeySize; const char* szKey; const char* szCipher; } cases[] = {
        {16, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {32, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    const Bytes iv(16, 0);
    for (const auto& c : cases)
    {
        CAESCipher cipher(c.uiKeySize);
        EXPECT_EQ(cipher.GetKeySize(), c.uiKeySize);
        EXPECT_EQ(cipher.GetBlockSize(), 16u);
        EXPECT_EQ(cipher.GetIVSize(), 16u);
        std::unique_ptr<IBlockEncoder> encoder(cipher.CreateEncoder());
        std::unique_ptr<IBlockEncoder> decoder(cipher.CreateDecoder());
        const Bytes key = FromHex(c.szKey);
        encoder->SetKeyAndIV(key.data(), iv.data());
        decoder->SetKeyAndIV(key.data(), iv.data());
        EXPECT_EQ(ToHex(Transform(encoder.get(), plain)), c.szCipher);
        // The decoder gets the known cipher text and not the encoder's output, so a mistake made
        // alike in both directions cannot cancel itself out.
        EXPECT_EQ(Transform(decoder.get(), FromHex(c.szCipher)), plain);
    }
}

// SP 800-67 example: three distinct keys, and the single-DES degenerate key.
TEST(TripleDES, KnownAnswers)
{
    // A key is 24 bytes, three DES keys of 8 end to end. In the last row each key byte differs
    // from the row above only in its lowest bit, as 0x00 against 0x01 and 0x22 against 0x23. DES
    // does not use that bit, so the same cipher text is due.
    struct { const char* szKey; const char* szPlain; const char* szCipher; } cases[] = {
        {"0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "5468652071756663", "a826fd8ce53b855f"},
        // K1 = K2 = K3 is single DES (FIPS 81 example).
        {"0123456789abcdef0123456789abcdef0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        // Parity bits are ignored: the same key with every low bit flipped.
        {"0022446688aaccee0022446688aaccee0022446688aaccee", "4e6f772069732074", "3fa40e8a984d4815"},
    };
    const Bytes iv(8, 0);
    C3DESCipher cipher;
    EXPECT_EQ(cipher.GetBlockSize(), 8u);
    EXPECT_EQ(cipher.GetKeySize(), 24u);
    EXPECT_EQ(cipher.GetIVSize(), 8u);
    for (const auto& c : cases)
    {
        // One cipher object serves all the rows; a fresh encoder and decoder for each key keep the
        // rows independent.
        std::unique_ptr<IBlockEncoder> encoder(cipher.CreateEncoder());
        std::unique_ptr<IBlockEncoder> decoder(cipher.CreateDecoder());
        const Bytes key = FromHex(c.szKey);
        encoder->SetKeyAndIV(key.data(), iv.data());
        decoder->SetKeyAndIV(key.data(), iv.data());
        EXPECT_EQ(ToHex(Transform(encoder.get(), FromHex(c.szPlain))), c.szCipher) << c.szKey;
        EXPECT_EQ(ToHex(Transform(decoder.get(), FromHex(c.szCipher))), c.szPlain) << c.szKey;
    }
}

// Random keys, IVs and lengths against OpenSSL, fed in random whole-block
// pieces, decrypted both into a separate buffer and in place.
static void MatchOpenSSLOnRandomInput(unsigned uiSeed)
{
    // All keys, IVs, lengths and pieces are drawn from this one generator in order, so an extra
    // draw anywhere changes the cases after it.
    std::mt19937 rng(uiSeed);
    for (const SCipherCase& c : CIPHERS)
    {
        std::unique_ptr<IBlockCipher> cipher(c.make());
        const uint32_t uiBlock = cipher->GetBlockSize();
        for (int iTrial = 0; iTrial < 60; ++iTrial)
        {
            const Bytes key = RandomBytes(rng, cipher->GetKeySize());
            const Bytes iv = RandomBytes(rng, cipher->GetIVSize());
            // The first ten trials take 0, 1 or 2 blocks, to make empty and very short messages
            // common. Later ones take 0 to 199 blocks, up to 3,184 bytes for AES.
            const size_t n = (rng() % (iTrial < 10 ? 3 : 200)) * uiBlock;
            const Bytes plain = RandomBytes(rng, n);
            // The comparison below is with exactly n bytes, so the expected text must come back
            // without a padding block.
            const Bytes expected = OracleCipher(c.oracle(), true, key, iv, plain);

            std::unique_ptr<IBlockEncoder> encoder(cipher->CreateEncoder());
            encoder->SetKeyAndIV(key.data(), iv.data());
            Bytes encrypted(n);
            // Each piece is 0 to 4 blocks, cut to what is left: with 3 blocks to go and 4 drawn,
            // the piece is 3. A draw of 0 makes an empty call, which must leave the chaining value
            // alone, and the loop draws again.
            for (size_t done = 0; done < n;)
            {
                const size_t piece = std::min<size_t>((rng() % 5) * uiBlock, n - done);
                encoder->Process(plain.data() + done, encrypted.data() + done, (uint32_t)piece);
                done += piece;
            }
            ASSERT_EQ(encrypted, expected) << c.szName << " length " << n;

            std::unique_ptr<IBlockEncoder> decoder(cipher->CreateDecoder());
            decoder->SetKeyAndIV(key.data(), iv.data());
            Bytes decrypted(n);
            // Decryption gets pieces of up to 69 blocks. In CBC a block can be decrypted without
            // waiting for the one before, so long runs are where code that works on several blocks
            // at once comes into play.
            for (size_t done = 0; done < n;)
            {
                const size_t piece = std::min<size_t>((rng() % 70) * uiBlock, n - done);
                decoder->Process(expected.data() + done, decrypted.data() + done, (uint32_t)piece);
                done += piece;
            }
            ASSERT_EQ(decrypted, plain) << c.szName << " length " << n;

            // The decoder is keyed again after a full message, so SetKeyAndIV has to replace the
            // chaining value that message left behind.
            decoder->SetKeyAndIV(key.data(), iv.data());
            Bytes inPlace = expected;
            for (size_t done = 0; done < n;)
            {
                const size_t piece = std::min<size_t>((rng() % 90) * uiBlock, n - done);
                // Source and destination are the same memory. Each cipher block is also needed to
                // decrypt the block after it, so the decoder has to keep it before the plain text
                // overwrites it.
                decoder->Process(inPlace.data() + done, inPlace.data() + done, (uint32_t)piece);
                done += piece;
            }
            ASSERT_EQ(inPlace, plain) << c.szName << " length " << n;
        }
    }
}

// Each AES path on its own: the best the processor has, the AES
// instructions, the AVX-512 vector code and the round tables.
TEST(Ciphers, MatchOpenSSLOnRandomInputOnEveryPath)
{
    // The seed goes up by one per path, so the paths get different random input while each run
    // stays repeatable.
    unsigned uiSeed = 99;
    ForEachCryptoPath({{"best path", CRYPTO_ALL, 0},
                       {"AES instructions", CRYPTO_AES_NI, CRYPTO_AES_NI},
                       {"AES vector code", CRYPTO_AES_VECTOR, CRYPTO_AES_VECTOR},
                       {"round tables", 0, 0}},
                      [&](const SCryptoPath& path) {
                          // The helper's own messages name only the cipher and length; the trace
                          // adds the path to them.
                          SCOPED_TRACE(path.m_szName);
                          MatchOpenSSLOnRandomInput(uiSeed++);
                      });
}

// Encoders keep the path they were keyed with: one keyed on the AES
// instructions and one keyed on the tables agree block for block, whatever
// is allowed while they run.
TEST(Ciphers, PathIsChosenWhenKeyed)
{
    // Without AES instructions both pairs below would be keyed on portable code, and comparing
    // them would show nothing.
    if (!(GetSupportedCryptoInstructions() & CRYPTO_AES_NI))
        GTEST_SKIP() << "no AES instructions on this processor";
    std::mt19937 rng(21);
    for (uint32_t uiKeySize : {16u, 32u})
    {
        CAESCipher cipher(uiKeySize);
        const Bytes key = RandomBytes(rng, uiKeySize);
        const Bytes iv = RandomBytes(rng, 16);
        // 37 blocks are not a multiple of 2, 4 or 8, so code that takes several blocks at a time
        // also has a remainder to handle.
        const Bytes plain = RandomBytes(rng, 16 * 37);
        std::unique_ptr<IBlockEncoder> fast(cipher.CreateEncoder());
        std::unique_ptr<IBlockEncoder> fastDecoder(cipher.CreateDecoder());
        // This pair is keyed before the scope below opens, while the processor's instructions are
        // still allowed.
        fast->SetKeyAndIV(key.data(), iv.data());
        fastDecoder->SetKeyAndIV(key.data(), iv.data());
        std::unique_ptr<IBlockEncoder> portable(cipher.CreateEncoder());
        std::unique_ptr<IBlockEncoder> portableDecoder(cipher.CreateDecoder());
        {
            // Nothing is allowed until the closing brace. The portable pair is keyed under that
            // rule, while the fast pair only runs under it and must still give correct output.
            CCryptoInstructionsScope scope(0);
            portable->SetKeyAndIV(key.data(), iv.data());
            portableDecoder->SetKeyAndIV(key.data(), iv.data());
            const Bytes encrypted = Transform(fast.get(), plain);
            EXPECT_EQ(encrypted, Transform(portable.get(), plain));
            EXPECT_EQ(Transform(fastDecoder.get(), encrypted), plain);
        }
        // The runs above moved the chaining values on. Writing the IV back through GetIV starts
        // the message again without SetKeyAndIV, which would choose the path anew.
        for (IBlockEncoder* pEncoder : {fast.get(), fastDecoder.get(), portable.get(), portableDecoder.get()})
            memcpy(pEncoder->GetIV(), iv.data(), 16);
        // The reverse of the block above: the scope has ended, and the pair keyed on the portable
        // code now runs with the instructions allowed again.
        const Bytes encrypted = Transform(portable.get(), plain);
        EXPECT_EQ(encrypted, Transform(fast.get(), plain));
        EXPECT_EQ(Transform(portableDecoder.get(), encrypted), plain);
    }
}

// VELVANE_CRYPTO_PORTABLE turns every instruction set off; "0" or empty
// leaves them on.
TEST(Ciphers, EnvironmentKeepsThePortableCode)
{
    const char* szOld = getenv("VELVANE_CRYPTO_PORTABLE");
    // The text is copied before the first setenv, which may invalidate the pointer from getenv.
    // After that szOld serves only to tell a variable that was set, even to nothing, from one that
    // was not.
    const std::string strOld = szOld ? szOld : "";
    setenv("VELVANE_CRYPTO_PORTABLE", "1", 1);
    EXPECT_EQ(DetectCryptoInstructions(), 0u);
    setenv("VELVANE_CRYPTO_PORTABLE", "0", 1);
    const uint32_t uiWithZero = DetectCryptoInstructions();
    unsetenv("VELVANE_CRYPTO_PORTABLE");
    const uint32_t uiUnset = DetectCryptoInstructions();
    EXPECT_EQ(uiWithZero, uiUnset);
    // The supported set is compared only if the variable was unset at the start, since only then
    // does the reading without it match the environment the process began with. Otherwise the old
    // value is put back for the tests that follow.
    if (szOld)
        setenv("VELVANE_CRYPTO_PORTABLE", strOld.c_str(), 1);
    else
        EXPECT_EQ(uiUnset, GetSupportedCryptoInstructions());
}

// 1,040 bytes in place: two full 512-byte chunks and one of 16.
TEST(Ciphers, InPlaceDecryptionCrossesChunks)
{
    std::mt19937 rng(5);
    for (const SCipherCase& c : CIPHERS)
    {
        std::unique_ptr<IBlockCipher> cipher(c.make());
        const Bytes key = RandomBytes(rng, cipher->GetKeySize());
        const Bytes iv = RandomBytes(rng, cipher->GetIVSize());
        // Random bytes will do as cipher text: with no padding to check, any whole number of
        // blocks decrypts to something. 1,040 is a multiple of both block sizes, 8 and 16.
        const Bytes ciphertext = RandomBytes(rng, 1040);
        std::unique_ptr<IBlockEncoder> separate(cipher->CreateDecoder());
        std::unique_ptr<IBlockEncoder> inPlace(cipher->CreateDecoder());
        separate->SetKeyAndIV(key.data(), iv.data());
        inPlace->SetKeyAndIV(key.data(), iv.data());
        const Bytes expected = Transform(separate.get(), ciphertext);
        Bytes buffer = ciphertext;
        inPlace->Process(buffer.data(), buffer.data(), (uint32_t)buffer.size());
        EXPECT_EQ(buffer, expected) << c.szName;
        EXPECT_EQ(Bytes(inPlace->GetIV(), inPlace->GetIV() + cipher->GetIVSize()),
                  Bytes(separate->GetIV(), separate->GetIV() + cipher->GetIVSize()));
        // In CBC the chaining value after decryption is the last cipher block. It is taken from
        // ciphertext, because buffer holds plain text by now.
        EXPECT_EQ(Bytes(ciphertext.end() - cipher->GetIVSize(), ciphertext.end()),
                  Bytes(inPlace->GetIV(), inPlace->GetIV() + cipher->GetIVSize()));
    }
}

// Restoring the chaining value repeats the output; a zero length does nothing.
TEST(Ciphers, ChainingValueCanBeSavedAndRestored)
{
    std::mt19937 rng(8);
    for (const SCipherCase& c : CIPHERS)
    {
        std::unique_ptr<IBlockCipher> cipher(c.make());
        const uint32_t uiIV = cipher->GetIVSize();
        const Bytes key = RandomBytes(rng, cipher->GetKeySize());
        const Bytes iv = RandomBytes(rng, uiIV);
        std::unique_ptr<IBlockEncoder> encoder(cipher->CreateEncoder());
        encoder->SetKeyAndIV(key.data(), iv.data());
        EXPECT_EQ(Bytes(encoder->GetIV(), encoder->GetIV() + uiIV), iv);
        const Bytes plain = RandomBytes(rng, 4 * cipher->GetBlockSize());
        // GetIV points at the live value inside the encoder, so saving it means copying the bytes
        // out before the next Process.
        const Bytes saved(encoder->GetIV(), encoder->GetIV() + uiIV);
        const Bytes first = Transform(encoder.get(), plain);
        // If the value had not moved, restoring it would prove nothing.
        EXPECT_NE(Bytes(encoder->GetIV(), encoder->GetIV() + uiIV), saved);
        memcpy(encoder->GetIV(), saved.data(), uiIV);
        EXPECT_EQ(Transform(encoder.get(), plain), first) << c.szName;

        const Bytes before(encoder->GetIV(), encoder->GetIV() + uiIV);
        // A single byte with a known pattern stands in for the output, so a write despite the zero
        // length would show.
        uint8_t untouched = 0x5A;
        encoder->Process(plain.data(), &untouched, 0);
        EXPECT_EQ(untouched, 0x5A);
        EXPECT_EQ(Bytes(encoder->GetIV(), encoder->GetIV() + uiIV), before);
    }
}

namespace
{
// Two encoders of the type keyed differently: the bytes in which they
// differ are key material, and must all be zero once they are destroyed.
template <typename T, typename... Args>
void ExpectKeyMaterialWiped(uint32_t uiKeySize, uint32_t uiBlockSize, Args... args)
{
    std::mt19937 rng(uiKeySize * 131 + uiBlockSize);
    // The objects are built in plain arrays so that their bytes can still be looked at after the
    // destructors have run. The alignment covers vector members of up to 64 bytes.
    alignas(64) unsigned char first[sizeof(T)];
    alignas(64) unsigned char second[sizeof(T)];
    // Both arrays start as zeros. Padding bytes that the constructors never write would otherwise
    // differ by chance and be counted as key material.
    memset(first, 0, sizeof(T));
    memset(second, 0, sizeof(T));
    IBlockEncoder* pFirst = new (first) T(args...);
    IBlockEncoder* pSecond = new (second) T(args...);
    for (IBlockEncoder* pEncoder : {pFirst, pSecond})
    {
        const Bytes key = RandomBytes(rng, uiKeySize);
        const Bytes iv = RandomBytes(rng, uiBlockSize);
        pEncoder->SetKeyAndIV(key.data(), iv.data());
        Bytes data = RandomBytes(rng, 4 * uiBlockSize);
        // Processing four blocks fills the chaining value and any working members too, so these
        // are checked along with the key.
        pEncoder->Process(data.data(), data.data(), (uint32_t)data.size());
    }
    // Members alike in both objects, such as the virtual table pointer and the sizes, drop out
    // here. So does a key byte that happens to be equal in both, about one in 256.
    std::vector<size_t> secret;
    for (size_t i = 0; i < sizeof(T); ++i)
        if (first[i] != second[i])
            secret.push_back(i);
    // Guards against an empty or tiny list, with which the final check would pass for nothing.
    // Expanded round keys take far more room than the key: 11 of 16 bytes, 176 in all, for a
    // 16-byte AES key.
    EXPECT_GT(secret.size(), (size_t)uiKeySize);
    // The destructor is called directly because the storage is a local array, which delete must
    // not touch.
    pFirst->~IBlockEncoder();
    pSecond->~IBlockEncoder();
    size_t uiLeft = 0;
    for (size_t i : secret)
        uiLeft += (first[i] != 0) + (second[i] != 0);
    EXPECT_EQ(uiLeft, 0u);
}
}

TEST(Ciphers, DestroyedEncodersLeaveNoKeyMaterial)
{
    // The code path is chosen when an encoder is keyed, so wiping is checked both with all
    // instructions allowed and with none.
    for (uint32_t uiAllowed : {CRYPTO_ALL, 0u})
    {
        SCOPED_TRACE(uiAllowed);
        CCryptoInstructionsScope scope(uiAllowed);
        ExpectKeyMaterialWiped<C3DESBlockEncoder>(24, 8);
        ExpectKeyMaterialWiped<C3DESBlockDecoder>(24, 8);
        for (uint32_t uiKeySize : {16u, 32u})
        {
            // The first two arguments size the random key and IV; the last is passed on to the
            // constructor, which triple DES does not need.
            ExpectKeyMaterialWiped<CAESEncoder>(uiKeySize, 16, uiKeySize);
            ExpectKeyMaterialWiped<CAESDecoder>(uiKeySize, 16, uiKeySize);
        }
    }
}
