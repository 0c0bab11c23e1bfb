#pragma once
// The system's own packet session, spoken by older devices on messaging
// connections whose first byte is 0xCE. It is obfuscation, not security:
// the answering end sends its decimal RSA public key, the starting end sends
// the parameters of a key stream encrypted with it, and both ends combine
// every data byte with that key stream by XOR. It is kept exactly as the
// devices speak it.
//
// The session does no input or output: it builds each outgoing packet in its
// own buffer and hands it to its handler, and is given whole incoming
// packets, whose decoded data it hands back to the handler.
//
// Packet (big-endian fields):
//   0 magic CE ED | 2 version 1 | 3 total length (16 + payload + 1) |
//   7 checksum (sum of the payload's plaintext bytes, 0 = unchecked) |
//   9 flags (bit 0: the payload starts at key-stream byte 0) | 11 reserved |
//   14 content type | 16 payload | trailing byte (ignored, 0)
//
// Made as AutoDeleteThreadObjectImpl<SecureSession>; every packet handed to
// the handler's send operation holds a reference until the connection below
// reports it sent (HandleData), so a session lives until its last packet
// has left.

#include "foundation/Sticky.h"
#include "foundation/Streams.h"
#include "security/DecimalRSA.h"

#include <cstdint>

class IXMLLogger;

// Content types, which are also the states: the type expected next.
constexpr uint32_t SECURE_PACKET_CONNECTION_REQUEST = 1;
constexpr uint32_t SECURE_PACKET_CONNECTION_CONFIRMED = 2;
constexpr uint32_t SECURE_PACKET_KEY_REQUEST = 3;
constexpr uint32_t SECURE_PACKET_KEY_CONFIRM = 4;
constexpr uint32_t SECURE_PACKET_DATA = 129;

constexpr int SECURE_PACKET_HEADER_SIZE = 16;
constexpr int SECURE_PACKET_OVERHEAD = 17;         // header and trailing byte
constexpr int SECURE_PACKET_MAX_SIZE = 0x20000;
constexpr int SECURE_PACKET_MAX_RECEIVED = 0x20011;
constexpr int SECURE_SESSION_KEY_SIZE = 1024;
constexpr int SECURE_SESSION_MAX_WAITING = 10;
// A peer's numbers are bounded so that a giant one cannot burn CPU.
constexpr uint32_t SECURE_SESSION_MAX_PEER_DIGITS = 1300;

class ISecureSessionHandler
{
public:
    // Sends a whole packet; the handler must copy it before returning. The
    // completion is called once the packet has left. Returns the length
    // taken; 0 or less when refused (the completion is then never called).
    // bFlag: 0 for a data packet of SendSecurePacket, 1 for every other.
    virtual int SendSecurePacketData(const void* pPacket, int iLength, IDataTransportHandler* pCompletion,
                                     uint8_t bFlag) = 0;
    virtual void DeliverDecodedData(const void* pData, int iLength) = 0;
    virtual void HandleSessionStatusText(const char16_t* wszText) = 0;
    // The session can no longer be used.
    virtual void HandleSessionErrorText(const char16_t* wszText) = 0;

protected:
    ~ISecureSessionHandler() = default;
};

class SecureSession : public virtual ISticky, public IDataTransportHandler
{
public:
    SecureSession();
    ~SecureSession() override;
    SecureSession(const SecureSession&) = delete;
    SecureSession& operator=(const SecureSession&) = delete;

    // Handler and logger belong to the owner, which sets and clears them.
    void SetHandler(ISecureSessionHandler* pHandler) { m_pHandler = pHandler; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }

    // Back to state 1; keeps the key pair, seed, modulus, handler, logger and
    // creation time.
    void Reset();
    void SendSecurePacket(const void* pData, int iLength);
    void ReceiveSecurePacket(const void* pPacket, int iLength);
    void SetXKey(int iKeyLength, const CDecimalBigInt& seed, const CDecimalBigInt& modulus);

    // A packet handed to the send operation has left: one reference less.
    bool HandleData(const void* pData, int iLength, int iCompletionCode) override;

    uint32_t GetState() const { return m_uiState; }
    int GetWaitingPacketCount() const { return m_iWaitingCount; }
    int GetKeyLength() const { return m_iKeyLength; }
    const uint8_t* GetKeyStream() const { return m_pKeyStream; }
    int GetSendPosition() const { return m_iSendPosition; }
    int GetReceivePosition() const { return m_iReceivePosition; }

    // The starting end's key-stream parameters from 64 bits of entropy: a
    // 13-bit seed (bit 12 set, bits 0-10 the complement of the value's) and
    // an 18-bit modulus (bit 17 set, bits 0-11 the value's); length 1024.
    static void MakeOwnKey(uint64_t ullValue, CDecimalBigInt& seed, CDecimalBigInt& modulus, int& iKeyLength);

private:
    void StartPacket(uint32_t uiContentType, int iPayloadLength);
    // Hands the outgoing packet to the handler, with a reference for it.
    void SendOutgoing(uint8_t bFlag);
    bool StorePacket(const void* pData, int iLength);
    void ForgetWaitingPackets();
    void EncodeBuffer(const void* pData, int iLength);
    void DecodeBuffer(const uint8_t* pPacket, int iTotalLength);
    void ForwardDecodedBuffer();
    void MakeKeyRequestPacket();
    bool MakeKeyConfirmPacket(const SDecimalRSAKey& peerKey);
    void HandleKeyRequest(const uint8_t* pPayload, int iPayloadLength);
    void HandleKeyConfirm(const uint8_t* pPayload, int iPayloadLength);
    void Status(const char16_t* wszText);
    void Error(const char16_t* wszText);

    uint64_t m_ullCreationTime;
    CDecimalBigInt m_Seed;
    CDecimalBigInt m_Modulus;
    uint8_t* m_pKeyStream;
    int m_iKeyLength = 0;
    int m_iSendPosition = 0;
    int m_iReceivePosition = 0;
    CDecimalRSA m_OwnKeyPair;
    uint32_t m_uiState = SECURE_PACKET_CONNECTION_REQUEST;
    ISecureSessionHandler* m_pHandler = nullptr;  // not counted
    IXMLLogger* m_pLogger = nullptr;
    uint8_t m_uiDataPacketCounter = 0;
    uint8_t* m_pOutgoing;
    int m_iOutgoingLength = 0;
    uint8_t* m_pDecoded;
    int mInPacketSize = 0;
    uint8_t* m_pWaiting[SECURE_SESSION_MAX_WAITING] = {};
    int m_iWaitingLength[SECURE_SESSION_MAX_WAITING] = {};
    int m_iWaitingCount = 0;
    int m_iOwnKeyLength = 0;
};
