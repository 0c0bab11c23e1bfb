/*
 * Tests the DER iterator, the RSA key parsers and certificate search that read through it, and the
 * stored server certificate and key texts. Small builders put DER together from bytes, so a test
 * can spoil a single field, length or neighbour and expect a refusal, while fixture files supply
 * real keys and certificates. A walk begins with Init, which lands on the first element; Next
 * moves along a level and Enter goes down into the current element. Two tests go beyond single
 * answers: one runs the search on a small stack to show that nesting is bounded, another reads the
 * key text while a second thread replaces it.
 */
#include "security/RSAKeys.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <atomic>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <thread>

namespace
{
// A file that cannot be opened gives empty bytes and no error, so a test that depends on the
// content has to check for that itself.
Bytes ReadFixture(const char* szName)
{
    std::ifstream file(std::string(VELVANE_SOURCE_DIR) + "/security/tests/data/" + szName, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Line ends are cut off and letters lowered so that the text can be compared directly with the
// output of ToHex.
std::string ReadModulus(const char* szName)
{
    const Bytes text = ReadFixture(szName);
    std::string hex(text.begin(), text.end());
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    for (char& c : hex)
        c = (char)tolower(c);
    return hex;
}

// Identifier and minimal length octets of an element of n content bytes.
Bytes Header(uint8_t identifier, size_t n)
{
    Bytes out{identifier};
    // Lengths up to 127 fit in one octet. Longer ones get an octet of 0x80 plus the count of
    // length octets, then the length itself: 300 is 0x012C and becomes 82 01 2C.
    if (n < 0x80)
        out.push_back((uint8_t)n);
    else
    {
        Bytes length;
        // Takes the lowest byte first and inserts it at the front, so the result is big-endian.
        // The loop ends when nothing is left of v, so there is no leading zero octet.
        for (size_t v = n; v; v >>= 8)
            length.insert(length.begin(), (uint8_t)v);
        out.push_back((uint8_t)(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    return out;
}

Bytes Element(uint8_t identifier, const Bytes& content)
{
    Bytes out = Header(identifier, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Sequence(std::initializer_list<Bytes> parts) { return Element(0x30, Concat(parts)); }
// The content is used as given and not checked, so tests can also build INTEGERs that are
// negative, empty or not minimal.
Bytes Integer(const Bytes& content) { return Element(0x02, content); }

// An unsigned value as minimal INTEGER content.
Bytes IntegerContent(const CBigInt& value)
{
    // One byte more than the value needs leaves room for a leading zero, because a set top bit
    // would make the INTEGER negative. The loop drops that zero where it is not needed: 128 stays
    // 00 80, while 127 goes from 00 7f to 7f. The size check keeps the single 00 of a zero value.
    const int32_t n = value.ByteLength() + 1;
    Bytes bytes(n);
    value.ToBytes(n, bytes.data());
    while (bytes.size() > 1 && bytes[0] == 0 && bytes[1] < 0x80)
        bytes.erase(bytes.begin());
    return bytes;
}

std::string ModulusHex(const SRSAPublicKey& key)
{
    // Exactly ByteLength bytes are written, so the hex carries no leading zero octet and can be
    // compared with ReadModulus.
    Bytes bytes(key.m_Modulus.ByteLength());
    key.m_Modulus.ToBytes((int32_t)bytes.size(), bytes.data());
    return ToHex(bytes);
}

// The nine INTEGER contents of a PKCS#1 private key.
std::vector<Bytes> PrivateKeyFields(const Bytes& der)
{
    std::vector<Bytes> fields;
    SDERIterator iterator;
    iterator.Init((uint32_t)der.size(), der.data());
    // The walk stops at the first element that is not primitive, at the end or at malformed data.
    // Bad input therefore gives fewer fields and no error, and the caller checks the count.
    for (int r = iterator.Enter(); r == derPrimitive; r = iterator.Next())
        fields.emplace_back(iterator.m_pContent, iterator.m_pContent + iterator.m_uiContentLength);
    return fields;
}

// The reverse of PrivateKeyFields. The extra bytes must already be encoded elements; they go
// inside the SEQUENCE, after the last field.
Bytes PrivateKeyFrom(const std::vector<Bytes>& fields, const Bytes& extra = {})
{
    Bytes content;
    for (const Bytes& field : fields)
    {
        const Bytes element = Integer(field);
        content.insert(content.end(), element.begin(), element.end());
    }
    content.insert(content.end(), extra.begin(), extra.end());
    return Element(0x30, content);
}

// A limit of 0 means none. Init must find a constructed element, and the iterator is handed over
// still standing on it, so refusing a wrong outer tag or bytes after the element is left to the
// parser.
int ParsePrivate(const Bytes& der, SRSAPublicKey& publicKey, SRSAPrivateKey& privateKey, uint32_t uiMaxBits = 0)
{
    SDERIterator iterator;
    if (iterator.Init((uint32_t)der.size(), der.data()) != derConstructed)
        return 0;
    return ParseRSAPrivateKey(publicKey, privateKey, uiMaxBits, iterator);
}

int ParsePublic(const Bytes& der, SRSAPublicKey& key, uint32_t uiMaxBits = 0)
{
    SDERIterator iterator;
    if (iterator.Init((uint32_t)der.size(), der.data()) != derConstructed)
        return 0;
    return ParseRSAPublicKey(key, uiMaxBits, iterator);
}
}

TEST(DERIterator, LengthForms)
{
    struct { const char* szBytes; int iResult; uint32_t uiLength; } cases[] = {
        {"0400", derPrimitive, 0},
        {"04027f7f", derPrimitive, 2},
        {"30817f", derMalformed, 0},          // long form where the short one was due
        {"3082008000", derMalformed, 0},      // leading zero length octet
        {"3080", derMalformed, 0},            // indefinite
        {"04850000000001ff", derMalformed, 0}, // five length octets
        {"0481", derMalformed, 0},            // length octets missing
        {"04820100", derMalformed, 0},        // one of two length octets
        {"0403aabb", derMalformed, 0},        // content beyond the level
        {"04", derMalformed, 0},              // identifier is the last byte
        {"1f0100", derMalformed, 0},          // high tag number form
        {"", derEnd, 0},
    };
    for (const auto& c : cases)
    {
        const Bytes bytes = FromHex(c.szBytes);
        SDERIterator iterator;
        EXPECT_EQ(iterator.Init((uint32_t)bytes.size(), bytes.data()), c.iResult) << c.szBytes;
        // The length is compared only where the element is good; in the other rows it is a filler.
        if (c.iResult == derPrimitive)
        {
            EXPECT_EQ(iterator.m_uiContentLength, c.uiLength) << c.szBytes;
        }
    }
    // A long form of 0x80 bytes and of 0x0100 bytes.
    for (size_t n : {0x80u, 0x100u, 0x10000u})
    {
        const Bytes element = Element(0x04, Bytes(n, 0x11));
        SDERIterator iterator;
        EXPECT_EQ(iterator.Init((uint32_t)element.size(), element.data()), derPrimitive);
        EXPECT_EQ(iterator.m_uiContentLength, n);
        EXPECT_EQ(iterator.Next(), derEnd);
    }
}

TEST(DERIterator, WalksAndEntersLevels)
{
    // SEQUENCE { INTEGER 5, [0] { NULL }, BIT STRING }
    const Bytes der = Sequence({Integer({5}), Element(0xA0, Element(0x05, {})), Element(0x03, {0, 1})});
    SDERIterator iterator;
    ASSERT_EQ(iterator.Init((uint32_t)der.size(), der.data()), derConstructed);
    EXPECT_EQ(iterator.m_uiTag, DER_TAG_SEQUENCE);
    ASSERT_EQ(iterator.Enter(), derPrimitive);
    EXPECT_EQ(iterator.m_uiTag, DER_TAG_INTEGER);
    uint32_t uiValue = 0;
    EXPECT_EQ(iterator.ReadSmallUnsigned(&uiValue), 1);
    EXPECT_EQ(uiValue, 5u);
    ASSERT_EQ(iterator.Next(), derConstructed);
    // The identifier 0xA0 is class 2, constructed, number 0, and its tag comes to 20480.
    EXPECT_EQ(iterator.m_uiTag, 2u * 8192 + 4096);
    EXPECT_EQ(iterator.Enter(), derMalformed);     // not the last element of its level
    // The refused Enter leaves the iterator on the same element, so Next still steps past it to
    // the BIT STRING.
    ASSERT_EQ(iterator.Next(), derPrimitive);
    EXPECT_EQ(iterator.m_uiTag, DER_TAG_BIT_STRING);
    EXPECT_EQ(iterator.Next(), derEnd);
    // The end is a resting place: a further Next reports it again.
    EXPECT_EQ(iterator.Next(), derEnd);

    // Trailing bytes after the outer element: it is not the last, so no Enter.
    Bytes trailing = der;
    // The added zero is outside the SEQUENCE. Init still accepts the first element, since its own
    // length is sound, and only Enter refuses.
    trailing.push_back(0);
    ASSERT_EQ(iterator.Init((uint32_t)trailing.size(), trailing.data()), derConstructed);
    EXPECT_EQ(iterator.Enter(), derMalformed);

    // An empty constructed element enters onto its end.
    const Bytes empty = Sequence({});
    ASSERT_EQ(iterator.Init((uint32_t)empty.size(), empty.data()), derConstructed);
    EXPECT_EQ(iterator.Enter(), derEnd);
}

TEST(DERIterator, SmallUnsignedAndIntegers)
{
    // The top bit of the first octet is the sign, so 80 is negative and refused while 0080 is 128.
    // In 007f the zero is not needed, which breaks the minimal form. 00ffffffff is the largest
    // value that fits in 32 bits, and 01ffffffff needs 33.
    struct { const char* szContent; int iOk; uint32_t uiValue; } small[] = {
        {"00", 1, 0}, {"7f", 1, 127}, {"0080", 1, 128}, {"007f", 0, 0}, {"80", 0, 0},
        {"7fffffff", 1, 0x7fffffff}, {"00ffffffff", 1, 0xffffffff}, {"01ffffffff", 0, 0}, {"", 0, 0},
        {"000000000001", 0, 0},
    };
    for (const auto& c : small)
    {
        const Bytes element = Integer(FromHex(c.szContent));
        SDERIterator iterator;
        iterator.Init((uint32_t)element.size(), element.data());
        uint32_t uiValue = 12345;
        EXPECT_EQ(iterator.ReadSmallUnsigned(&uiValue), c.iOk) << c.szContent;
        if (c.iOk)
        {
            EXPECT_EQ(uiValue, c.uiValue) << c.szContent;
        }
    }

    // A limit of 0 means none. The bit count is that of the value without its sign: ff7f is -129,
    // and 129 is 10000001 in binary, so 8 bits. Zero counts as one bit. 01ffff has 17 bits, so it
    // passes a limit of 17 and fails one of 16.
    struct { const char* szContent; uint32_t uiMaxBits; int iOk; int iSign; int iBits; } integers[] = {
        {"007f", 0, 0, 0, 0},         // not minimal
        {"0080", 0, 1, 1, 8},         // 128
        {"ff", 0, 1, -1, 1},          // -1
        {"ff80", 0, 0, 0, 0},         // not minimal
        {"ff7f", 0, 1, -1, 8},        // -129
        {"00", 0, 1, 0, 1},
        {"", 0, 0, 0, 0},
        {"01ffff", 17, 1, 1, 17},
        {"01ffff", 16, 0, 0, 0},      // one bit over the limit
        {"0000000001", 8, 0, 0, 0},   // not minimal, and longer than the limit allows
    };
    for (const auto& c : integers)
    {
        const Bytes element = Integer(FromHex(c.szContent));
        SDERIterator iterator;
        iterator.Init((uint32_t)element.size(), element.data());
        CBigInt value;
        EXPECT_EQ(iterator.ReadInteger(value, c.uiMaxBits), c.iOk) << c.szContent;
        if (c.iOk)
        {
            EXPECT_EQ(value.Sign(), c.iSign) << c.szContent;
            EXPECT_EQ(value.BitLength(2), c.iBits) << c.szContent;
        }
    }
    // Content longer than maxBits + 16 bits fails before it is read.
    const Bytes wide = Integer(Bytes(4, 0x01));
    SDERIterator iterator;
    iterator.Init((uint32_t)wide.size(), wide.data());
    CBigInt value;
    EXPECT_EQ(iterator.ReadInteger(value, 15), 0);
}

// A key made with openssl genrsa: parsed, matched with its certificate, and
// used for an RSA round trip.
TEST(RSAKeys, PrivateKeyFixtureRoundTrip)
{
    const Bytes der = ReadFixture("rsa2048-key.der");
    ASSERT_FALSE(der.empty());
    SRSAPublicKey publicKey;
    SRSAPrivateKey privateKey;
    ASSERT_EQ(ParsePrivate(der, publicKey, privateKey, 4096), 1);
    EXPECT_EQ(publicKey.m_iByteSize, 256);
    EXPECT_EQ(privateKey.m_iByteSize, 256);
    EXPECT_EQ(ModulusHex(publicKey), ReadModulus("rsa2048-modulus.txt"));

    // Encryption below uses the key from the certificate and decryption the one from the key file,
    // so the round trip also shows that the two belong together.
    const Bytes certificate = ReadFixture("rsa2048-cert.der");
    SRSAPublicKey certificateKey;
    ASSERT_EQ(FindCertificatePublicKey(certificate.data(), (uint32_t)certificate.size(), certificateKey), 1);
    EXPECT_TRUE(certificateKey.m_Modulus.Equals(publicKey.m_Modulus));
    EXPECT_TRUE(certificateKey.m_PublicExponent.Equals(publicKey.m_PublicExponent));

    std::mt19937 rng(1);
    for (int i = 0; i < 3; ++i)
    {
        // 255 bytes are one fewer than the 256 of the modulus, so the message is below the modulus
        // whatever bytes are drawn, as RSA requires.
        Bytes message = RandomBytes(rng, 255);
        CBigInt plain, encrypted, decrypted;
        plain.FromBytes((int32_t)message.size(), message.data());
        ASSERT_TRUE(RSAPublicOperation(encrypted, plain, certificateKey));
        EXPECT_FALSE(encrypted.Equals(plain));
        ASSERT_TRUE(RSAPrivateOperation(decrypted, encrypted, publicKey, privateKey));
        EXPECT_TRUE(decrypted.Equals(plain));
        // The blinded constant-time path agrees with the plain exponentiation.
        CBigInt plainPath;
        plainPath.ModExp(encrypted, privateKey.m_PrivateExponent, publicKey.m_Modulus);
        EXPECT_TRUE(plainPath.Equals(plain));
    }
    // An input not below the modulus is refused by the private operation.
    CBigInt result;
    // The modulus itself is the smallest value that has to be refused.
    EXPECT_FALSE(RSAPrivateOperation(result, publicKey.m_Modulus, publicKey, privateKey));
}

TEST(RSAKeys, PrivateKeyRejections)
{
    const std::vector<Bytes> fields = PrivateKeyFields(ReadFixture("rsa2048-key.der"));
    ASSERT_EQ(fields.size(), 9u);
    SRSAPublicKey publicKey;
    SRSAPrivateKey privateKey;
    // The key taken apart and rebuilt without changes must parse. Otherwise the refusals below
    // could come from the rebuilding and not from the change under test.
    ASSERT_EQ(ParsePrivate(PrivateKeyFrom(fields), publicKey, privateKey), 1);

    // Gives the key with one field replaced. The change is made on a copy, so each case starts
    // from the good fields.
    auto with = [&](size_t index, const Bytes& content) {
        std::vector<Bytes> changed = fields;
        changed[index] = content;
        return PrivateKeyFrom(changed);
    };
    EXPECT_EQ(ParsePrivate(with(0, {2}), publicKey, privateKey), 0);                      // version 2
    // 00 and FF are both well-formed INTEGERs, 0 and -1, so it is the parser's demand for positive
    // fields that refuses them and not the reading of the number.
    for (size_t i = 1; i < 9; ++i)
    {
        EXPECT_EQ(ParsePrivate(with(i, {0}), publicKey, privateKey), 0) << "zero field " << i;
        EXPECT_EQ(ParsePrivate(with(i, {0xFF}), publicKey, privateKey), 0) << "negative field " << i;
    }
    EXPECT_EQ(ParsePrivate(PrivateKeyFrom(fields, Integer({1})), publicKey, privateKey), 0);  // trailing element
    Bytes trailing = PrivateKeyFrom(fields);
    trailing.push_back(0);
    EXPECT_EQ(ParsePrivate(trailing, publicKey, privateKey), 0);                          // bytes after the SEQUENCE
    // Dropping the last of the nine fields leaves a SEQUENCE that is sound as DER but one element
    // short.
    std::vector<Bytes> shorter(fields.begin(), fields.end() - 1);
    EXPECT_EQ(ParsePrivate(PrivateKeyFrom(shorter), publicKey, privateKey), 0);           // coefficient missing
    EXPECT_EQ(ParsePrivate(PrivateKeyFrom(fields), publicKey, privateKey, 2047), 0);      // over the limit

    // Version 1 needs the other-prime SEQUENCE after the coefficient.
    EXPECT_EQ(ParsePrivate(with(0, {1}), publicKey, privateKey), 0);
    // The numbers 3, 5 and 7 have nothing to do with the real primes, so the key is accepted here
    // for the shape of the extra SEQUENCE.
    std::vector<Bytes> versionOne = fields;
    versionOne[0] = {1};
    EXPECT_EQ(ParsePrivate(PrivateKeyFrom(versionOne, Sequence({Sequence({Integer({3}), Integer({5}), Integer({7})})})),
                           publicKey, privateKey),
              1);
}

// 88 bits (11 bytes) is too small for a public or a private key; 89 bits is
// the smallest accepted.
TEST(RSAKeys, SmallestModulus)
{
    for (int iBits : {88, 89})
    {
        CBigInt p, q, modulus;
        // p is 2^44 + 27, which has 45 bits. q is 2^43 + 43 or 2^44 + 43, so the product lies just
        // above 2^87 or 2^88 and has 88 or 89 bits.
        p.ShiftLeft(CBigInt(1), 44);
        p.Add(p, 0x1Bu);
        q.ShiftLeft(CBigInt(1), iBits - 45);
        q.Add(q, 0x2Bu);
        modulus.Multiply(p, q);
        ASSERT_EQ(modulus.BitLength(2), iBits);
        const int iExpected = iBits == 89 ? 1 : 0;

        SRSAPublicKey key;
        EXPECT_EQ(ParsePublic(Sequence({Integer(IntegerContent(modulus)), Integer({1, 0, 1})}), key), iExpected) << iBits;
        // 89 bits round up to 12 bytes. After a refusal the byte size is 0.
        EXPECT_EQ(key.m_iByteSize, iBits == 89 ? 12 : 0);

        // The exponents and the coefficient are just small positive numbers that do not match the
        // primes, so the size of the modulus alone decides between the two outcomes.
        const std::vector<Bytes> fields = {{0}, IntegerContent(modulus), {1, 0, 1}, {3}, IntegerContent(p),
                                           IntegerContent(q), {5}, {7}, {9}};
        SRSAPublicKey publicKey;
        SRSAPrivateKey privateKey;
        EXPECT_EQ(ParsePrivate(PrivateKeyFrom(fields), publicKey, privateKey), iExpected) << iBits;
    }
}

TEST(RSAKeys, PublicKeyShape)
{
    // 0x77 has its top bit clear, so these 16 bytes are a positive INTEGER without a leading zero.
    // Setting the first byte to 0x87 further down turns the same content negative.
    const Bytes modulus(16, 0x77);
    SRSAPublicKey key;
    EXPECT_EQ(ParsePublic(Sequence({Integer(modulus), Integer({3})}), key), 1);
    EXPECT_EQ(key.m_iByteSize, 16);
    EXPECT_EQ(ParsePublic(Sequence({Integer(modulus)}), key), 0);                              // no exponent
    EXPECT_EQ(ParsePublic(Sequence({Integer(modulus), Integer({3}), Integer({1})}), key), 0);  // extra element
    EXPECT_EQ(ParsePublic(Sequence({Integer(modulus), Element(0x04, {3})}), key), 0);          // exponent not INTEGER
    EXPECT_EQ(ParsePublic(Sequence({Integer(modulus), Integer({0})}), key), 0);                // zero exponent
    Bytes negative = modulus;
    negative[0] = 0x87;
    EXPECT_EQ(ParsePublic(Sequence({Integer(negative), Integer({3})}), key), 0);               // negative modulus
    EXPECT_EQ(ParsePublic(Element(0x31, Concat({Integer(modulus), Integer({3})})), key), 0);   // a SET
}

TEST(RSAKeys, CertificateSearch)
{
    // A null modulus means that no key may be found. 4096 bits is the largest size accepted and
    // 4097 is one bit over; the last certificate holds an elliptic curve key and no RSA key.
    struct { const char* szCertificate; const char* szModulus; } cases[] = {
        {"rsa2048-cert.der", "rsa2048-modulus.txt"},
        {"rsa4096-cert.der", "rsa4096-modulus.txt"},
        {"rsa4097-cert.der", nullptr},
        {"ec-cert.der", nullptr},
    };
    for (const auto& c : cases)
    {
        const Bytes der = ReadFixture(c.szCertificate);
        ASSERT_FALSE(der.empty()) << c.szCertificate;
        SRSAPublicKey key;
        EXPECT_EQ(FindCertificatePublicKey(der.data(), (uint32_t)der.size(), key), c.szModulus ? 1 : 0) << c.szCertificate;
        if (c.szModulus)
        {
            EXPECT_EQ(ModulusHex(key), ReadModulus(c.szModulus));
        }
    }
    // Past a 4097-bit key the walk goes on and finds the next one.
    const Bytes pair = Sequence({ReadFixture("rsa4097-cert.der"), ReadFixture("rsa2048-cert.der")});
    SRSAPublicKey key;
    ASSERT_EQ(FindCertificatePublicKey(pair.data(), (uint32_t)pair.size(), key), 1);
    EXPECT_EQ(ModulusHex(key), ReadModulus("rsa2048-modulus.txt"));
    // The BIT STRING must follow the rsaEncryption AlgorithmIdentifier directly.
    const Bytes spki = Sequence({Sequence({Element(0x06, FromHex("2a864886f70d010101")), Element(0x05, {})}),
                                 Element(0x03, Concat({Bytes{0}, Sequence({Integer(Bytes(16, 0x55)), Integer({3})})}))});
    EXPECT_EQ(FindCertificatePublicKey(spki.data(), (uint32_t)spki.size(), key), 1);
    const Bytes separated = Sequence({Sequence({Element(0x06, FromHex("2a864886f70d010101")), Element(0x05, {})}),
                                      Element(0x05, {}),
                                      Element(0x03, Concat({Bytes{0}, Sequence({Integer(Bytes(16, 0x55)), Integer({3})})}))});
    EXPECT_EQ(FindCertificatePublicKey(separated.data(), (uint32_t)separated.size(), key), 0);
    // Here the count of unused bits is 1, so the BIT STRING does not hold whole bytes and cannot
    // be a wrapped key.
    const Bytes unusedBits = Sequence({Sequence({Element(0x06, FromHex("2a864886f70d010101")), Element(0x05, {})}),
                                       Element(0x03, Concat({Bytes{1}, Sequence({Integer(Bytes(16, 0x55)), Integer({3})})}))});
    EXPECT_EQ(FindCertificatePublicKey(unusedBits.data(), (uint32_t)unusedBits.size(), key), 0);
}

namespace
{
// Carries the input and the result through the single pointer that a pthread function takes. The
// data is borrowed and has to outlive the thread.
struct SDeepSearch
{
    const Bytes* m_pData;
    int m_iResult;
};

void* RunSearch(void* pArgument)
{
    SDeepSearch* pSearch = static_cast<SDeepSearch*>(pArgument);
    SRSAPublicKey key;
    pSearch->m_iResult = FindCertificatePublicKey(pSearch->m_pData->data(), (uint32_t)pSearch->m_pData->size(), key);
    return nullptr;
}

// The search on a thread with the 100000-byte stack of the server's threads.
int SearchOnSmallStack(const Bytes& data)
{
    // pthread is used directly because std::thread has no way to set the stack size.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 100000);
    // The starting -1 is neither of the search's answers, so a thread that never ran cannot pass
    // for a result of 0.
    SDeepSearch search{&data, -1};
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attributes, RunSearch, &search), 0);
    // The thread writes into search, which lives in this stack frame, so it must have ended before
    // the result is read or the function returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return search.m_iResult;
}

// iLevels SEQUENCEs around the data, built back to front in linear time.
Bytes Nest(const Bytes& inner, int iLevels)
{
    // Everything is kept reversed so that a new outer header is an append and moves no earlier
    // bytes. Two levels around nothing build 00 30, then 00 30 02 30, which turned round is 30 02
    // 30 00.
    Bytes reversed(inner.rbegin(), inner.rend());
    for (int i = 0; i < iLevels; ++i)
    {
        const Bytes header = Header(0x30, reversed.size());
        reversed.insert(reversed.end(), header.rbegin(), header.rend());
    }
    return Bytes(reversed.rbegin(), reversed.rend());
}
}

TEST(RSAKeys, DeepNestingIsBounded)
{
    // 200000 nested SEQUENCEs would need megabytes of stack without a bound.
    const Bytes deep = Nest({}, 200000);
    EXPECT_EQ(SearchOnSmallStack(deep), 0);

    const Bytes certificate = ReadFixture("rsa2048-cert.der");
    // 40 added levels must still be within the bound and 80 beyond it. The levels inside the
    // certificate come on top of both.
    EXPECT_EQ(SearchOnSmallStack(Nest(certificate, 40)), 1);
    EXPECT_EQ(SearchOnSmallStack(Nest(certificate, 80)), 0);
}

// Random mutations of real DER: every reader answers without reading outside
// the buffer (the address-sanitizer run checks that) and any key it accepts
// is well formed.
TEST(RSAKeys, MutatedDERIsRejectedCleanly)
{
    const Bytes seeds[] = {ReadFixture("rsa2048-cert.der"), ReadFixture("rsa4096-cert.der"),
                           ReadFixture("rsa2048-key.der"), ReadFixture("ec-cert.der")};
    std::mt19937 rng(4242);
    int iFound = 0, iRejected = 0;
    for (int iTrial = 0; iTrial < 6000; ++iTrial)
    {
        Bytes data = seeds[iTrial % 4];
        const int iMutations = 1 + rng() % 4;
        // Truncating at offset 0 or erasing the last byte can leave the data empty. The loop then
        // has to stop, because the next offset is drawn modulo the size.
        for (int m = 0; m < iMutations && !data.empty(); ++m)
        {
            const size_t at = rng() % data.size();
            switch (rng() % 6)
            {
            case 0: data[at] ^= (uint8_t)(1u << (rng() % 8)); break;
            case 1: data[at] = (uint8_t)rng(); break;
            case 2: data.resize(at); break;
            case 3: data.insert(data.begin() + at, (uint8_t)rng()); break;
            case 4: data.erase(data.begin() + at); break;
            // Gives 0x80 to 0x85: as a length octet, the indefinite form and long forms with one
            // to five octets, which random bytes would seldom hit.
            case 5: data[at] = (uint8_t)(0x80 | (rng() % 6)); break;   // length forms
            }
        }
        // Copy into an exact-size heap buffer so any overread is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() + 1]);
        memcpy(exact.get(), data.data(), data.size());

        SRSAPublicKey key;
        const int iResult = FindCertificatePublicKey(exact.get(), (uint32_t)data.size(), key);
        ASSERT_TRUE(iResult == 0 || iResult == 1);
        if (iResult)
        {
            ++iFound;
            // A mutation may have changed the digits of the key without harming its structure, so
            // an accepted key is checked for size and sign and not for its value.
            EXPECT_GE(key.m_iByteSize, RSA_MIN_BYTE_SIZE);
            EXPECT_LE(key.m_Modulus.BitLength(2), 4096);
            EXPECT_GT(key.m_Modulus.Sign(), 0);
            EXPECT_GT(key.m_PublicExponent.Sign(), 0);
        }
        else
            ++iRejected;

        SRSAPublicKey publicKey;
        SRSAPrivateKey privateKey;
        SDERIterator iterator;
        // The parser runs only if Init found a constructed element, as in ParsePrivate. That
        // helper is not used because the heap copy has to be the memory that is read.
        if (iterator.Init((uint32_t)data.size(), exact.get()) == derConstructed &&
            ParseRSAPrivateKey(publicKey, privateKey, 4096, iterator))
        {
            EXPECT_GE(publicKey.m_iByteSize, RSA_MIN_BYTE_SIZE);
            EXPECT_GE(privateKey.m_iByteSize, RSA_MIN_BYTE_SIZE);
        }
    }
    // Most mutations miss the key, many hit it: both sides are exercised.
    EXPECT_GT(iFound, 100);
    EXPECT_GT(iRejected, 100);
}

TEST(ServerIdentity, TextsAreReplacedWhole)
{
    SetServerCertificateText("MIIBcert");
    SetServerPrivateKeyText("MIIEkey");
    EXPECT_EQ(GetServerCertificateText(), "MIIBcert");
    EXPECT_EQ(GetServerPrivateKeyText(), "MIIEkey");
    SetServerPrivateKeyText("MIIEother");
    EXPECT_EQ(GetServerPrivateKeyText(), "MIIEother");
    // A null pointer clears the text to an empty one.
    SetServerCertificateText(nullptr);
    EXPECT_EQ(GetServerCertificateText(), "");

    // Readers racing a writer always see one of the whole texts.
    const std::string first(3136, 'A'), second(3000, 'B');
    std::atomic<bool> bStop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            SetServerPrivateKeyText((i % 2 ? first : second).c_str());
        // Set only after the last write, so the reading loop below overlaps the writer's whole
        // run.
        bStop = true;
    });
    while (!bStop)
    {
        // One copy is taken and then compared, because separate calls inside the check could each
        // see a different text. The text set earlier counts as well, since a read may come before
        // the writer's first change.
        const std::string text = GetServerPrivateKeyText();
        ASSERT_TRUE(text == first || text == second || text == "MIIEother");
    }
    writer.join();
}
