#pragma once
// Recording signatures: a Nyberg-Rueppel signature on an elliptic curve over
// GF(2^255), taken over the SHA-1 hash of a recording's media bytes. The
// recorder creates a hash object when it prepares a signed recording, feeds
// it every block it writes, and at close signs it; the text "R:S" (two
// hexadecimal numbers) becomes the whole ".sig" file beside the media file.
//
// GF(2^255) is built as polynomials of degree below 17 over GF(2^15);
// small-field products go through process-wide logarithm tables. The curve is
// y^2 + x y = x^3 + b; the base point G has the prime order r (241 bits).
// The constants and how they were found are in RecordingSignature.cpp.
//
// The signing key is per installation: a text of digits and letters that the
// recorder takes from its settings (SetRecordingSignatureKey until the
// settings store provides it). Nothing here holds a built-in key.

#include <cstdint>
#include <string>
#include <string_view>

// ---- Numbers -------------------------------------------------------------------

constexpr int SIGNATURE_MAX_WORDS = 18;

// A non-negative integer: a count of 16-bit words (0 for zero), then the
// words, least significant first.
struct SWordInteger
{
    uint16_t Count;
    uint16_t Words[SIGNATURE_MAX_WORDS];
};

// ---- Field and curve --------------------------------------------------------------

constexpr int SIGNATURE_FIELD_DEGREE = 17;

// An element of GF(2^255): a count of coefficients (0 for zero), then the
// coefficients (15-bit elements of GF(2^15)), lowest degree first.
struct SFieldElement
{
    uint16_t Count;
    uint16_t Coefficients[SIGNATURE_FIELD_DEGREE];
};

// The point at infinity has both counts 0.
struct SCurvePoint
{
    SFieldElement x;
    SFieldElement y;
};

// ---- Signing -------------------------------------------------------------------------

struct SRecordingSignatureHash;

// A new hash object, owned by the caller until SignRecordingHash consumes it
// (or FreeSignatureHash when the recording is given up). Builds the field
// tables on first use; null when they cannot be built (the recording is then
// not signed).
SRecordingSignatureHash* CreateSignatureHash();
void UpdateSignatureHash(SRecordingSignatureHash* pHash, const void* pData, uint32_t uiLength);
void FreeSignatureHash(SRecordingSignatureHash* pHash);
// Finishes the hash, signs it with the key text and replaces strOut with
// "R:S"; frees the hash object. False without a hash object (strOut left as
// it was), and false for a hash that was fed after its digest was taken.
bool SignRecordingHash(SRecordingSignatureHash* pHash, std::string_view svPrivateKey, std::string& strOut);
// Each 16-bit word from the most significant as four lower-case hexadecimal
// digits; zero gives an empty text.
std::string FormatSignatureNumber(const SWordInteger& value);

// The installation's signing key (a setting). Replacing it wipes the old one.
void SetRecordingSignatureKey(std::string_view svKey);
// Empty while none is set.
std::string GetRecordingSignatureKey();

// ---- Checking ---------------------------------------------------------------------

// The public point d G of a key text.
bool ComputeSignaturePublicKey(std::string_view svPrivateKey, SCurvePoint& publicKey);
// True when "R:S" is a signature of the SHA-1 digest under the public point:
// (R - pack(x of (S G + R P))) mod r equals h mod r.
bool CheckRecordingSignature(const uint8_t (&digest)[20], std::string_view svSignature, const SCurvePoint& publicKey);

// ---- Arithmetic, exposed for the tests and the checker ----------------------------------

// 0 when both tables exist, 1 when memory ran out (nothing kept), 2 when only
// one of the two could be made.
int BuildSignatureFieldTables();

void WordIntegerFromUInt(SWordInteger& out, uint64_t ullValue);
// 0, 1 or -1 comparing a and b.
int CompareWordIntegers(const SWordInteger& a, const SWordInteger& b);
void AddWordIntegers(SWordInteger& out, const SWordInteger& a, const SWordInteger& b);
// a - b for b <= a.
void SubtractWordIntegers(SWordInteger& out, const SWordInteger& a, const SWordInteger& b);
// a x m; -1 (and "ERROR: not enough room for multiplication\n" on standard
// output) when a has 18 words or more.
int MultiplyWordIntegerBySmall(SWordInteger& out, const SWordInteger& a, uint16_t m);
// a << n for n below 16; the count grows up to 18 words.
void ShiftWordIntegerLeft(SWordInteger& out, const SWordInteger& a, int n);
int WordIntegerBitCount(const SWordInteger& a);
bool WordIntegerBit(const SWordInteger& a, int iBit);
// a mod m by shift and subtract.
void WordIntegerMod(SWordInteger& out, const SWordInteger& a, const SWordInteger& m);
// a b mod m by double and add, a and b below m.
void WordIntegerMulMod(SWordInteger& out, const SWordInteger& a, const SWordInteger& b, const SWordInteger& m);

void FieldAdd(SFieldElement& out, const SFieldElement& a, const SFieldElement& b);
void FieldMultiply(SFieldElement& out, const SFieldElement& a, const SFieldElement& b);
void FieldSquare(SFieldElement& out, const SFieldElement& a);
// False for zero.
bool FieldInvert(SFieldElement& out, const SFieldElement& a);
bool FieldEquals(const SFieldElement& a, const SFieldElement& b);

void PointAdd(SCurvePoint& out, const SCurvePoint& p, const SCurvePoint& q);
void PointDouble(SCurvePoint& out, const SCurvePoint& p);
void PointMultiply(SCurvePoint& out, const SWordInteger& k, const SCurvePoint& p);
bool PointIsInfinity(const SCurvePoint& p);
// y^2 + x y == x^3 + b.
bool PointIsOnCurve(const SCurvePoint& p);
// The field element as an integer: coefficients from the highest degree
// down, value = value x 2^15 + coefficient.
void PackFieldElement(SWordInteger& out, const SFieldElement& a);
// The private key text as a number: digits 0-9, letters 10-35 (either case),
// characters below '!' skipped, any other character ends it; d = 16 d + value.
void PrivateKeyFromText(SWordInteger& out, std::string_view svText);

const SCurvePoint& GetSignatureBasePoint();
const SWordInteger& GetSignatureOrder();
// The curve constant b (a small-field element), used only by the checks.
uint16_t GetSignatureCurveB();
