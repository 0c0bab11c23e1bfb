/*
 * Runs both ends of a packet session whose data is combined by XOR with a key stream agreed in a
 * handshake. The starting end sends a connection request, receives an RSA public key, answers with
 * encrypted key-stream parameters and waits for the confirmation; the answering end takes the
 * matching steps. ReceiveSecurePacket drives this by comparing each packet's type with m_uiState,
 * the one type accepted next. Data passed to SendSecurePacket too early waits in a queue until the
 * confirmation. Outgoing packets share one buffer, so SendOutgoing must hand over each one before
 * the next is started.
 */
#include "security/PacketSecureSession.h"

#include "documents/XMLRecords.h"
#include "foundation/ByteOrder.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "security/CryptoFatal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace
{
constexpr uint8_t MAGIC_0 = 0xCE;
constexpr uint8_t MAGIC_1 = 0xED;
constexpr uint8_t VERSION = 1;
// Byte offsets into the 16-byte header. The length, checksum and flags start at odd offsets, so
// they go through the big-endian helpers and no struct is laid over the header.
constexpr int OFFSET_VERSION = 2;
constexpr int OFFSET_LENGTH = 3;
constexpr int OFFSET_CHECKSUM = 7;
constexpr int OFFSET_FLAGS = 9;
constexpr int OFFSET_CONTENT_TYPE = 14;
constexpr uint16_t FLAG_KEY_RESTART = 1;

// The memory starts as zeros. The constructor uses the results without a null test, because a
// failed allocation goes to CryptoFatalError.
uint8_t* AllocateOrDie(size_t uiSize)
{
    uint8_t* p = static_cast<uint8_t*>(calloc(1, uiSize));
    if (!p)
        CryptoFatalError("Secure session buffer allocation failed.");
    return p;
}

// The payload as text: up to its first zero byte, or all of it.
std::string_view PayloadText(const uint8_t* pPayload, int iLength)
{
    // The search is bounded by the payload length, so a text without a final zero byte is not read
    // past its packet.
    const void* pZero = memchr(pPayload, 0, (size_t)iLength);
    const size_t uiLength = pZero ? (size_t)(static_cast<const uint8_t*>(pZero) - pPayload) : (size_t)iLength;
    return std::string_view(reinterpret_cast<const char*>(pPayload), uiLength);
}

// A peer's number: a well-formed decimal of at most the bounded length.
bool ReadPeerNumber(std::string_view svText, CDecimalBigInt& value)
{
    // The size is tested first, so an overlong number is refused before any conversion work is
    // spent on it.
    return svText.size() <= SECURE_SESSION_MAX_PEER_DIGITS + 1 && value.SetFromText(svText) == DECIMAL_TEXT_OK;
}

// Leading blanks and a sign allowed; reading stops at the first other
// character; saturates instead of overflowing.
int64_t ReadSignedDecimal(std::string_view svText)
{
    size_t i = 0;
    while (i < svText.size() && (svText[i] == ' ' || svText[i] == '\t' || svText[i] == '\n' || svText[i] == '\r' ||
                                 svText[i] == '\v' || svText[i] == '\f'))
        ++i;
    bool bNegative = false;
    if (i < svText.size() && (svText[i] == '+' || svText[i] == '-'))
        bNegative = svText[i++] == '-';
    int64_t llValue = 0;
    for (; i < svText.size() && svText[i] >= '0' && svText[i] <= '9'; ++i)
    {
        // Once the value has reached 2 to the 40th, further digits are skipped, so the result
        // stays below about 1.1e13 and cannot overflow. A text without digits gives 0, which
        // HandleKeyConfirm refuses as a key length.
        if (llValue < (int64_t)1 << 40)
            llValue = llValue * 10 + (svText[i] - '0');
    }
    return bNegative ? -llValue : llValue;
}
}

SecureSession::SecureSession()
    : m_ullCreationTime((uint64_t)GetUtcMicrosecondsSince1601()),
      m_pKeyStream(AllocateOrDie(SECURE_SESSION_KEY_SIZE)),
      m_pOutgoing(AllocateOrDie(SECURE_PACKET_MAX_SIZE)),
      m_pDecoded(AllocateOrDie(SECURE_PACKET_MAX_SIZE))
{
    TRACE_FRAME("SS::SS");
}

SecureSession::~SecureSession()
{
    TRACE_FRAME("SS::~SS");
    ForgetWaitingPackets();
    free(m_pKeyStream);
    free(m_pOutgoing);
    free(m_pDecoded);
}

void SecureSession::Reset()
{
    TRACE_FRAME("SS::Reset");
    m_uiState = SECURE_PACKET_CONNECTION_REQUEST;
    // Length 0 means no key stream is agreed; the old bytes stay until SetXKey overwrites them.
    // Both positions must be cleared here because SetXKey leaves them alone, and the two ends have
    // to start at the same byte.
    m_iKeyLength = 0;
    m_iSendPosition = 0;
    m_iReceivePosition = 0;
    m_iOutgoingLength = 0;
    m_uiDataPacketCounter = 0;
    ForgetWaitingPackets();
}

// Balances the AddRef of SendOutgoing, whatever the completion code says. Release may destroy the
// session, so no member is touched after it.
bool SecureSession::HandleData(const void*, int, int)
{
    Release();
    return true;
}

void SecureSession::Status(const char16_t* wszText)
{
    if (m_pHandler)
        m_pHandler->HandleSessionStatusText(wszText);
}

void SecureSession::Error(const char16_t* wszText)
{
    if (m_pHandler)
        m_pHandler->HandleSessionErrorText(wszText);
}

// Clears and fills the header and sets the trailing byte; the caller then writes the payload
// between them. The caller must make sure that the payload plus 17 fits the buffer. A payload of 5
// bytes gives a total of 22, with the trailing byte at index 21. Checksum and flags stay 0 unless
// EncodeBuffer sets them.
void SecureSession::StartPacket(uint32_t uiContentType, int iPayloadLength)
{
    memset(m_pOutgoing, 0, SECURE_PACKET_HEADER_SIZE);
    m_pOutgoing[0] = MAGIC_0;
    m_pOutgoing[1] = MAGIC_1;
    m_pOutgoing[OFFSET_VERSION] = VERSION;
    m_iOutgoingLength = SECURE_PACKET_OVERHEAD + iPayloadLength;
    WriteUInt32BE((uint32_t)m_iOutgoingLength, m_pOutgoing + OFFSET_LENGTH);
    WriteUInt16BE((uint16_t)uiContentType, m_pOutgoing + OFFSET_CONTENT_TYPE);
    m_pOutgoing[m_iOutgoingLength - 1] = 0;
}

void SecureSession::SendOutgoing(uint8_t bFlag)
{
    TRACE_FRAME("SS::SO");
    TRACE_WATCH(m_iOutgoingLength);
    if (!m_pHandler || m_iOutgoingLength <= 0)
        return;
    // The reference is taken before the call, so that a completion arriving before the handler
    // returns already has one to release.
    AddRef();
    const int iSent = m_pHandler->SendSecurePacketData(m_pOutgoing, m_iOutgoingLength, this, bFlag);
    // A packet that was refused is never reported sent: its reference goes
    // now. One that was taken is reported exactly once.
    if (iSent <= 0)
        Release();
}

void SecureSession::ForgetWaitingPackets()
{
    for (int i = 0; i < m_iWaitingCount; ++i)
    {
        free(m_pWaiting[i]);
        m_pWaiting[i] = nullptr;
        m_iWaitingLength[i] = 0;
    }
    m_iWaitingCount = 0;
}

// Queues a copy of the data, since the caller's buffer need not outlive the call. False means that
// the data equals the newest waiting packet or that memory ran out; SendSecurePacket answers both
// by sending its last packet again.
bool SecureSession::StorePacket(const void* pData, int iLength)
{
    // A full queue is emptied as a whole: the eleventh packet discards the ten before it and
    // becomes the only one waiting. The handshake is not restarted by this, because
    // SendSecurePacket tests for an empty queue before it stores.
    if (m_iWaitingCount == SECURE_SESSION_MAX_WAITING)
        ForgetWaitingPackets();
    if (m_iWaitingCount > 0)
    {
        const int iLast = m_iWaitingCount - 1;
        if (m_iWaitingLength[iLast] == iLength && memcmp(m_pWaiting[iLast], pData, (size_t)iLength) == 0)
            return false;
    }
    // An empty packet still gets one byte, so a null pointer can only mean a failed allocation.
    uint8_t* pCopy = static_cast<uint8_t*>(malloc(iLength > 0 ? (size_t)iLength : 1));
    if (!pCopy)
        return false;
    if (iLength > 0)
        memcpy(pCopy, pData, (size_t)iLength);
    m_pWaiting[m_iWaitingCount] = pCopy;
    m_iWaitingLength[m_iWaitingCount] = iLength;
    ++m_iWaitingCount;
    return true;
}

void SecureSession::SendSecurePacket(const void* pData, int iLength)
{
    TRACE_FRAME("SS::SSP");
    TRACE_WATCH(iLength);
    TRACE_WATCH(m_uiState);
    // The largest payload is 0x20000 - 17 = 131055 bytes, which keeps header, data and trailing
    // byte inside m_pOutgoing.
    if (iLength < 0 || iLength + SECURE_PACKET_OVERHEAD > SECURE_PACKET_MAX_SIZE)
    {
        Error(u"SendSecurePacket - buffer overflow");
        return;
    }
    if (m_uiState == SECURE_PACKET_DATA)
    {
        EncodeBuffer(pData, iLength);
        SendOutgoing(0);
        return;
    }
    // An empty queue means that no handshake has been started for waiting data, so the first
    // packet sends the request and later ones only join the queue. The state changes before the
    // send, so that a quick answer already finds the type it carries expected.
    if (m_iWaitingCount == 0)
    {
        StartPacket(SECURE_PACKET_CONNECTION_REQUEST, 0);
        m_uiState = SECURE_PACKET_KEY_REQUEST;
        SendOutgoing(1);
        Status(u"Secure session connection request was sent");
    }
    // Repeating the newest waiting packet counts as a retry. The last packet built is still in
    // m_pOutgoing with its length, so it can go out again without being rebuilt.
    if (!StorePacket(pData, iLength))
    {
        SendOutgoing(1);
        Status(u"Resending last secure request packet");
    }
}

void SecureSession::EncodeBuffer(const void* pData, int iLength)
{
    TRACE_FRAME("SS::EB");
    StartPacket(SECURE_PACKET_DATA, iLength);
    // The flag must describe the position before the loop below moves it, as the receiver applies
    // it before decoding the first byte.
    if (m_iSendPosition == 0)
        WriteUInt16BE(FLAG_KEY_RESTART, m_pOutgoing + OFFSET_FLAGS);
    if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_UNDEFINED))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Encoding secure message");
        AppendParameterElementInt(message, u"key-pos", m_iSendPosition);
        AppendParameterElementInt(message, u"length", iLength);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_UNDEFINED);
    }
    const uint8_t* pIn = static_cast<const uint8_t*>(pData);
    uint8_t* pOut = m_pOutgoing + SECURE_PACKET_HEADER_SIZE;
    uint32_t uiChecksum = 0;
    int iPosition = m_iSendPosition;
    // The key stream is used as a ring of m_iKeyLength bytes. With length 1024 and position 1020,
    // a payload of 10 bytes uses bytes 1020 to 1023 and then 0 to 5, leaving position 6. The
    // checksum adds the plain bytes, not the encoded ones.
    for (int i = 0; i < iLength; ++i)
    {
        pOut[i] = (uint8_t)(m_pKeyStream[iPosition] ^ pIn[i]);
        if (++iPosition >= m_iKeyLength)
            iPosition = 0;
        uiChecksum += pIn[i];
    }
    // The next packet normally continues here. The counter below is tested before it is increased,
    // so packets 0, 8 and 16 reset the position and packets 1, 9 and 17 carry the restart flag.
    // Its wrap from 255 to 0 keeps that rhythm, since 256 is a multiple of 8.
    m_iSendPosition = iPosition;
    WriteUInt16BE((uint16_t)uiChecksum, m_pOutgoing + OFFSET_CHECKSUM);
    // Every eighth data packet restarts the key stream with the next one.
    if (m_uiDataPacketCounter++ % 8 == 0)
        m_iSendPosition = 0;
}

void SecureSession::DecodeBuffer(const uint8_t* pPacket, int iTotalLength)
{
    TRACE_FRAME("SS::DB");
    const int iLength = iTotalLength - SECURE_PACKET_OVERHEAD;
    // The restart comes before any byte is decoded and brings the receiver back in step even if
    // earlier packets were lost.
    if (ReadUInt16BE(pPacket + OFFSET_FLAGS) & FLAG_KEY_RESTART)
        m_iReceivePosition = 0;
    if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_UNDEFINED))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Decoding secure message");
        AppendParameterElementInt(message, u"key-pos", m_iReceivePosition);
        AppendParameterElementInt(message, u"decode-len", iLength);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_UNDEFINED);
    }
    const uint8_t* pIn = pPacket + SECURE_PACKET_HEADER_SIZE;
    uint32_t uiSum = 0;
    int iPosition = m_iReceivePosition;
    for (int i = 0; i < iLength; ++i)
    {
        const uint8_t uiPlain = (uint8_t)(m_pKeyStream[iPosition] ^ pIn[i]);
        m_pDecoded[i] = uiPlain;
        if (++iPosition >= m_iKeyLength)
            iPosition = 0;
        uiSum += uiPlain;
    }
    // The position advances even when the checksum then fails, because the sender has moved on by
    // the same number of bytes.
    m_iReceivePosition = iPosition;
    mInPacketSize = 0;
    const uint32_t uiChecksum = ReadUInt16BE(pPacket + OFFSET_CHECKSUM);
    // Only the low 16 bits of the sum are compared, as only those were sent: a sum of 0x10002
    // travels as 2.
    if (uiChecksum != 0 && uiChecksum != (uint16_t)uiSum)
    {
        Status(u"Checksum failed - droping packet");
        return;
    }
    mInPacketSize = iLength;
}

void SecureSession::ForwardDecodedBuffer()
{
    if (m_pHandler)
        m_pHandler->DeliverDecodedData(m_pDecoded, mInPacketSize);
}

// For the value 5 the seed is 4096 + 2042 = 6138 and the modulus 131072 + 5 = 131077. The fixed
// top bits keep the seed below the modulus for every input.
void SecureSession::MakeOwnKey(uint64_t ullValue, CDecimalBigInt& seed, CDecimalBigInt& modulus, int& iKeyLength)
{
    const uint32_t uiSeed = (1u << 12) | (~(uint32_t)ullValue & 0x7FFu);
    const uint32_t uiModulus = (1u << 17) | ((uint32_t)ullValue & 0xFFFu);
    seed = CDecimalBigInt(uiSeed);
    modulus = CDecimalBigInt(uiModulus);
    iKeyLength = SECURE_SESSION_KEY_SIZE;
}

// Both ends must call this with the same three values to get the same stream. The length is
// limited to 0 to 1024, the size of m_pKeyStream. The arguments may be m_Seed and m_Modulus
// themselves, as in the starting end's call.
void SecureSession::SetXKey(int iKeyLength, const CDecimalBigInt& seed, const CDecimalBigInt& modulus)
{
    TRACE_FRAME("SS::SXK");
    TRACE_WATCH(iKeyLength);
    m_Seed = seed;
    m_Modulus = modulus;
    if (iKeyLength > SECURE_SESSION_KEY_SIZE)
        iKeyLength = SECURE_SESSION_KEY_SIZE;
    if (iKeyLength < 0)
        iKeyLength = 0;
    m_iKeyLength = iKeyLength;
    CDecimalBigInt x = seed;
    // Each step squares x modulo the modulus and takes its last three decimal digits modulo 256.
    // With seed 6138 and modulus 131077 the first x is 55945, so the first byte is 945 mod 256 =
    // 177. The length tests treat missing digits of a short x as 0.
    for (int i = 0; i < iKeyLength; ++i)
    {
        x = SquareMod(x, modulus);
        uint32_t uiLow = x.GetDigit(0);
        if (x.GetLength() > 1)
            uiLow += 10u * x.GetDigit(1);
        if (x.GetLength() > 2)
            uiLow += 100u * x.GetDigit(2);
        m_pKeyStream[i] = (uint8_t)(uiLow % 256);
    }
}

// The payload is the modulus, one blank, the exponent and a zero byte, which is the form
// HandleKeyRequest splits at the first blank.
void SecureSession::MakeKeyRequestPacket()
{
    TRACE_FRAME("SS::MKRP");
    const std::string strKey = m_OwnKeyPair.PublicModulus.ToString() + " " + m_OwnKeyPair.PublicExponent.ToString();
    const int iPayload = (int)strKey.size() + 1;
    StartPacket(SECURE_PACKET_KEY_REQUEST, iPayload);
    memcpy(m_pOutgoing + SECURE_PACKET_HEADER_SIZE, strKey.c_str(), (size_t)iPayload);
}

// Encrypts the text "length seed modulus", such as "1024 6138 131077", so MakeOwnKey must have run
// before. The packet is started only after encryption and size test succeed, so on false
// m_pOutgoing still holds the previous packet.
bool SecureSession::MakeKeyConfirmPacket(const SDecimalRSAKey& peerKey)
{
    TRACE_FRAME("SS::MKCP");
    const std::string strPlain =
        std::to_string(m_iOwnKeyLength) + " " + m_Seed.ToString() + " " + m_Modulus.ToString();
    std::string strCipher;
    if (EncryptChecked(strPlain, peerKey, strCipher) != DECIMAL_RSA_OK)
        return false;
    const int iPayload = (int)strCipher.size() + 1;
    if (iPayload + SECURE_PACKET_OVERHEAD > SECURE_PACKET_MAX_SIZE)
        return false;
    StartPacket(SECURE_PACKET_KEY_CONFIRM, iPayload);
    memcpy(m_pOutgoing + SECURE_PACKET_HEADER_SIZE, strCipher.c_str(), (size_t)iPayload);
    return true;
}

void SecureSession::HandleKeyRequest(const uint8_t* pPayload, int iPayloadLength)
{
    TRACE_FRAME("SS::HKR");
    // The state moves on before the payload is examined, so a second key request is dropped
    // whether or not this one was good.
    m_uiState = SECURE_PACKET_CONNECTION_CONFIRMED;
    const std::string_view svText = PayloadText(pPayload, iPayloadLength);
    const size_t uiBlank = svText.find(' ');
    SDecimalRSAKey peerKey;
    // The peer's key is checked before any arithmetic: decimal numbers, a
    // modulus of 8 to 1300 digits and an exponent no longer than it.
    if (uiBlank == std::string_view::npos || !ReadPeerNumber(svText.substr(0, uiBlank), peerKey.Modulus) ||
        !ReadPeerNumber(svText.substr(uiBlank + 1), peerKey.Exponent) || peerKey.Modulus.IsNegative() ||
        peerKey.Exponent.IsNegative() || peerKey.Modulus.GetLength() < DECIMAL_RSA_MIN_MODULUS_DIGITS ||
        peerKey.Modulus.GetLength() > SECURE_SESSION_MAX_PEER_DIGITS ||
        peerKey.Exponent.GetLength() > peerKey.Modulus.GetLength())
    {
        Error(u"Invalid secure session key request");
        return;
    }
    uint64_t ullEntropy = 0;
    // The key-stream parameters take their varying bits from the secure
    // random source rather than the clock.
    if (!GetSecureRandomBytes(&ullEntropy, sizeof(ullEntropy)))
        ullEntropy = m_ullCreationTime;
    // The parameters are only stored here. The key stream itself is made when the peer's
    // confirmation arrives, from these same members.
    MakeOwnKey(ullEntropy, m_Seed, m_Modulus, m_iOwnKeyLength);
    if (!MakeKeyConfirmPacket(peerKey))
    {
        Error(u"Invalid secure session key request");
        return;
    }
    SendOutgoing(1);
}

void SecureSession::HandleKeyConfirm(const uint8_t* pPayload, int iPayloadLength)
{
    TRACE_FRAME("SS::HKC");
    m_uiState = SECURE_PACKET_DATA;
    const std::string_view svCipher = PayloadText(pPayload, iPayloadLength);
    std::string strPlain;
    if (DecryptChecked(svCipher, m_OwnKeyPair.GetPrivateKey(), strPlain) != DECIMAL_RSA_OK)
    {
        Error(u"Invalid secure session key confirmation");
        return;
    }
    // Two blanks are needed to separate three numbers. In "1024 6138 131077" they are at 4 and 9,
    // so the parts are cut at 0 to 3, 5 to 8 and 10 onward.
    const size_t uiFirst = strPlain.find(' ');
    const size_t uiSecond = uiFirst == std::string::npos ? std::string::npos : strPlain.find(' ', uiFirst + 1);
    if (uiSecond == std::string::npos)
    {
        Error(u"Invalid secure session key confirmation");
        return;
    }
    const std::string_view svPlain(strPlain);
    const int64_t llKeyLength = ReadSignedDecimal(svPlain.substr(0, uiFirst));
    // A longer key is refused here and not left to the limit in SetXKey: a shortened stream would
    // wrap at another byte than the peer's and garble the data.
    if (llKeyLength > SECURE_SESSION_KEY_SIZE)
    {
        Error(u"Confirmation key overflow");
        return;
    }
    CDecimalBigInt seed, modulus;
    // A length below 1 also covers text that held no number. A zero modulus is refused because
    // SetXKey reduces by it.
    if (llKeyLength < 1 || !ReadPeerNumber(svPlain.substr(uiFirst + 1, uiSecond - uiFirst - 1), seed) ||
        !ReadPeerNumber(svPlain.substr(uiSecond + 1), modulus) || modulus.IsZero() ||
        modulus.GetLength() > SECURE_SESSION_MAX_PEER_DIGITS)
    {
        Error(u"Invalid secure session key confirmation");
        return;
    }
    // The key stream has to be ready before the confirmation leaves, since the peer may send its
    // waiting data as soon as it gets that packet.
    SetXKey((int)llKeyLength, seed, modulus);
    StartPacket(SECURE_PACKET_CONNECTION_CONFIRMED, 0);
    SendOutgoing(1);
    Status(u"Secure session encryption confirmed");
}

void SecureSession::ReceiveSecurePacket(const void* pPacketData, int iLength)
{
    TRACE_FRAME("SS::RSP");
    TRACE_WATCH(iLength);
    TRACE_WATCH(m_uiState);
    const uint8_t* pPacket = static_cast<const uint8_t*>(pPacketData);
    // The limit is the decode buffer plus the overhead: 0x20011 - 17 = 0x20000 payload bytes,
    // which fill m_pDecoded exactly.
    if (iLength > SECURE_PACKET_MAX_RECEIVED)
    {
        Error(u"ReceiveSecurePacket - buffer overflow");
        return;
    }
    // Shorter than header and trailing byte: nothing in it can be read.
    if (iLength < SECURE_PACKET_OVERHEAD)
    {
        Status(u"Secure packet too short - droping packet");
        return;
    }
    if (pPacket[OFFSET_VERSION] != VERSION)
    {
        Status(u"Unsupported packet version - droping packet");
        return;
    }
    const uint32_t uiType = ReadUInt16BE(pPacket + OFFSET_CONTENT_TYPE);
    // A packet out of turn is dropped and the state kept, so the expected one can still follow.
    // Data (129) arriving while a key request (3) is awaited ends here.
    if (uiType != m_uiState)
    {
        char16_t wszText[256];
        FormatWideText(wszText, 256, u"Unexpected content packet. Expected:%d Received:%d", (int)m_uiState, (int)uiType);
        Status(wszText);
        return;
    }
    const uint8_t* pPayload = pPacket + SECURE_PACKET_HEADER_SIZE;
    const int iPayload = iLength - SECURE_PACKET_OVERHEAD;
    switch (uiType)
    {
    case SECURE_PACKET_CONNECTION_REQUEST:
        Status(u"Secure session connection request was recieved");
        m_uiState = SECURE_PACKET_KEY_CONFIRM;
        // The pair is kept in the session because HandleKeyConfirm must decrypt with the private
        // half of the very key sent now.
        m_OwnKeyPair = GetKeyPair();
        MakeKeyRequestPacket();
        SendOutgoing(1);
        break;
    case SECURE_PACKET_KEY_REQUEST:
        HandleKeyRequest(pPayload, iPayload);
        break;
    case SECURE_PACKET_KEY_CONFIRM:
        HandleKeyConfirm(pPayload, iPayload);
        break;
    case SECURE_PACKET_CONNECTION_CONFIRMED:
        Status(u"Secure session connection confirmed");
        m_uiState = SECURE_PACKET_DATA;
        SetXKey(m_iOwnKeyLength, m_Seed, m_Modulus);
        // Waiting packets go out in the order they were stored. Each overwrites m_pOutgoing, which
        // works because the handler copies a packet before it returns.
        for (int i = 0; i < m_iWaitingCount; ++i)
        {
            EncodeBuffer(m_pWaiting[i], m_iWaitingLength[i]);
            SendOutgoing(1);
        }
        ForgetWaitingPackets();
        break;
    case SECURE_PACKET_DATA:
        DecodeBuffer(pPacket, iLength);
        // This also runs after a failed checksum; the handler then gets a length of 0.
        ForwardDecodedBuffer();
        break;
    default:
        break;
    }
}
