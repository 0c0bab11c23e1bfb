#pragma once
// The RSA of the packet session: keys whose numbers are decimal big integers,
// text encryption that cuts a byte string into chunks small enough for the
// modulus and writes each ciphertext as decimal text, and the matching
// decryption. One key pair (1024-bit modulus, public exponent 65537) serves
// the whole process; it is generated the first time it is asked for.
//
// Prime generation and modular powers go to OpenSSL's BIGNUM, reached through
// decimal text both ways.
//
// Wire forms:
//   public key   "<modulus> <exponent>", both decimal;
//   bytes        b0 .. b(L-1) as the number whose decimal digits, from the
//                least significant, are the hundreds, tens and units of each
//                byte in order, with a single 1 above them all (3L + 1
//                digits, so leading zero bytes survive): 65 66 is 1660560;
//   ciphertext   the decimal text of each chunk's ciphertext followed by one
//                blank, the last chunk included; no chunks, empty text.

#include "security/DecimalBigInt.h"

#include <cstdint>
#include <string>
#include <string_view>

struct SDecimalRSAKey
{
    CDecimalBigInt Modulus;
    CDecimalBigInt Exponent;
};

class CDecimalRSA
{
public:
    CDecimalBigInt PrivateModulus;
    CDecimalBigInt PrivateExponent;
    CDecimalBigInt PublicModulus;
    CDecimalBigInt PublicExponent;

    SDecimalRSAKey GetPrivateKey() const { return {PrivateModulus, PrivateExponent}; }
    SDecimalRSAKey GetPublicKey() const { return {PublicModulus, PublicExponent}; }
};

// Results of the checked forms used for keys and texts from a peer.
constexpr int DECIMAL_RSA_OK = 0;
constexpr int DECIMAL_RSA_SHORT_KEY = 1;        // modulus of fewer than 8 digits
constexpr int DECIMAL_RSA_CHUNK_TOO_LARGE = 2;  // a ciphertext chunk not below the modulus
constexpr int DECIMAL_RSA_MALFORMED = 3;        // a chunk that is not a decimal number
constexpr int DECIMAL_RSA_TOO_LONG = 4;         // more chunks than a peer's plaintext can need

constexpr uint32_t DECIMAL_RSA_MIN_MODULUS_DIGITS = 8;
constexpr int DECIMAL_RSA_PROCESS_KEY_BITS = 1024;
constexpr uint32_t DECIMAL_RSA_PUBLIC_EXPONENT = 65537;
// The longest plaintext a peer's ciphertext may carry. Each chunk costs a
// private-key power, so a packet of tiny chunks ("2 2 2 ...") would otherwise
// hold a thread for many seconds; the longest text a peer really sends (the
// packet session's key confirm) is under 2700 bytes.
constexpr size_t DECIMAL_RSA_MAX_PEER_PLAINTEXT = 4096;

// A random prime of that many bits (not a safe prime).
CDecimalBigInt GeneratePrime(int iBits);
// base^exponent mod modulus; zero when BIGNUM refuses (a zero modulus).
CDecimalBigInt PowerMod(const CDecimalBigInt& base, const CDecimalBigInt& exponent, const CDecimalBigInt& modulus);
// x * x mod n.
CDecimalBigInt SquareMod(const CDecimalBigInt& x, const CDecimalBigInt& n);
// g, x, y with a x + b y = g = gcd(a, b), with the truncating division of
// CDecimalBigInt: the coefficients of the recursive form
// egcd(a, 0) = (a, 1, 0), egcd(a, b) = (g, y1, x1 - (a / b) y1).
void ExtendedGcd(const CDecimalBigInt& a, const CDecimalBigInt& b, CDecimalBigInt& g, CDecimalBigInt& x,
                 CDecimalBigInt& y);
CDecimalRSA GenerateKeyPair(int iBits);
// The process-wide key pair, generated with 1024 bits on the first call; the
// first calls of several threads wait for the one generation.
const CDecimalRSA& GetKeyPair();

CDecimalBigInt EncodeBytes(const void* pData, size_t uiLength);
// floor(digits / 3) bytes; each is the three digits' value taken modulo 256.
std::string DecodeBytes(const CDecimalBigInt& value);

std::string EncryptChunk(const void* pData, size_t uiLength, const SDecimalRSAKey& key);
std::string DecryptChunk(const CDecimalBigInt& chunk, const SDecimalRSAKey& key);

// For keys and texts of this process: a fault ends the process
// ("Error RSA01: Keys must be at least 8 digits long.", "Error RSA02: Chunk
// too large." and the decimal text failures).
std::string Encrypt(std::string_view svPlaintext, const SDecimalRSAKey& key);
std::string Decrypt(std::string_view svCiphertext, const SDecimalRSAKey& key);

// For a key or a ciphertext from a peer: the same, with the three faults
// reported as DECIMAL_RSA_* (output empty) instead. A ciphertext of more
// chunks than DECIMAL_RSA_MAX_PEER_PLAINTEXT bytes take in full chunks is
// refused before any chunk is decrypted (DECIMAL_RSA_TOO_LONG).
int EncryptChecked(std::string_view svPlaintext, const SDecimalRSAKey& key, std::string& strOut);
int DecryptChecked(std::string_view svCiphertext, const SDecimalRSAKey& key, std::string& strOut);
