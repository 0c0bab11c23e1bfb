#pragma once
// Triple DES (EDE, three independent keys) and AES-128/256, both in CBC mode.
// IBlockCipher describes a cipher and makes its two directions;
// IBlockEncoder is one keyed direction with its own chaining value.

#include <cstdint>

class IBlockEncoder
{
public:
    // Builds the key schedule from a key of the cipher's key size and copies
    // an IV of the cipher's IV size into the chaining value.
    virtual void SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV) = 0;
    // Encrypts or decrypts uiLength bytes (a multiple of the block size) in
    // CBC mode and advances the chaining value; input and output may be the
    // same buffer, but must not otherwise overlap.
    virtual void Process(const uint8_t* pInput, uint8_t* pOutput, uint32_t uiLength) = 0;
    // The live chaining value, which the caller may read and overwrite.
    virtual uint8_t* GetIV() = 0;
    virtual ~IBlockEncoder() = default;
};

class IBlockCipher
{
public:
    virtual uint32_t GetBlockSize() = 0;
    virtual uint32_t GetKeySize() = 0;
    virtual uint32_t GetIVSize() = 0;
    // New encoders, owned by the caller (delete through the interface).
    virtual IBlockEncoder* CreateEncoder() = 0;
    virtual IBlockEncoder* CreateDecoder() = 0;
    virtual ~IBlockCipher() = default;
};

// ---- Triple DES ----

class C3DESEncoderBase
{
public:
    explicit C3DESEncoderBase(int iDirection) : m_iDirection(iDirection) {}

protected:
    // Wipes the round keys and the chaining value: they are as good as the key.
    ~C3DESEncoderBase();

    void SetKeyAndIVImpl(const uint8_t* pKey, const uint8_t* pIV);
    void ProcessImpl(const uint8_t* pInput, uint8_t* pOutput, uint32_t uiLength);

    int m_iDirection;                  // 1 encrypt, 0 decrypt
    // Three DES schedules of 16 round keys (two words each), stored in the
    // order this direction applies them.
    uint32_t m_RoundKeys[3][16][2] = {};
    uint8_t m_IV[8] = {};
};

// The two directions share every operation and differ in the direction
// flag alone.
template <int DIRECTION>
class T3DESBlockCoder : public C3DESEncoderBase, public IBlockEncoder
{
public:
    T3DESBlockCoder() : C3DESEncoderBase(DIRECTION) {}
    void SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV) override { SetKeyAndIVImpl(pKey, pIV); }
    void Process(const uint8_t* pInput, uint8_t* pOutput, uint32_t uiLength) override { ProcessImpl(pInput, pOutput, uiLength); }
    uint8_t* GetIV() override { return m_IV; }
};

class C3DESBlockEncoder : public T3DESBlockCoder<1>
{
};

class C3DESBlockDecoder : public T3DESBlockCoder<0>
{
};

class C3DESCipher : public IBlockCipher
{
public:
    uint32_t GetBlockSize() override { return 8; }
    uint32_t GetKeySize() override { return 24; }
    uint32_t GetIVSize() override { return 8; }
    IBlockEncoder* CreateEncoder() override;
    IBlockEncoder* CreateDecoder() override;
};

// ---- AES ----

class CAESEncoderBase
{
public:
    explicit CAESEncoderBase(uint32_t uiKeyLength) : m_uiKeyLength(uiKeyLength) {}

protected:
    // Wipes both schedules and the chaining value.
    ~CAESEncoderBase();

    // The table code's schedule (big-endian words).
    void ExpandKey(const uint8_t* pKey);
    // Where the processor has the AES instructions (and they are allowed),
    // their round keys, the decoder's for the inverse cipher; false, with
    // nothing done, where it has not.
    bool ExpandKeyForInstructions(const uint8_t* pKey, bool bDecrypt);

    uint32_t m_Schedule[60] = {};      // (rounds + 1) x 4 words
    int m_iRounds = 0;
    uint32_t m_uiKeyLength;
    uint8_t m_IV[16] = {};
    // Chosen when keyed: the AES instructions with m_RoundKeys, or the table
    // or vector code with m_Schedule.
    bool m_bInstructions = false;
    uint8_t m_RoundKeys[240] = {};     // (rounds + 1) x 16 bytes, key byte order
};

class CAESEncoder : public CAESEncoderBase, public IBlockEncoder
{
public:
    explicit CAESEncoder(uint32_t uiKeyLength) : CAESEncoderBase(uiKeyLength) {}
    void SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV) override;
    void Process(const uint8_t* pInput, uint8_t* pOutput, uint32_t uiLength) override;
    uint8_t* GetIV() override { return m_IV; }
};

class CAESDecoder : public CAESEncoderBase, public IBlockEncoder
{
public:
    explicit CAESDecoder(uint32_t uiKeyLength) : CAESEncoderBase(uiKeyLength) {}
    void SetKeyAndIV(const uint8_t* pKey, const uint8_t* pIV) override;
    void Process(const uint8_t* pInput, uint8_t* pOutput, uint32_t uiLength) override;
    uint8_t* GetIV() override { return m_IV; }
};

class CAESCipher : public IBlockCipher
{
public:
    // 16 for AES-128, 32 for AES-256.
    explicit CAESCipher(uint32_t uiKeyLength) : m_uiKeyLength(uiKeyLength) {}
    uint32_t GetBlockSize() override { return 16; }
    uint32_t GetKeySize() override { return m_uiKeyLength; }
    uint32_t GetIVSize() override { return 16; }
    IBlockEncoder* CreateEncoder() override;
    IBlockEncoder* CreateDecoder() override;

private:
    uint32_t m_uiKeyLength;
};

