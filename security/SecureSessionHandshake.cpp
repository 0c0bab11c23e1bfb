// The handshake of the secure session: full SSL 3.0 / TLS 1.0 handshakes with
// RSA key exchange in both roles, one server certificate, no resumption.

#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "security/BigInt.h"
#include "security/ConstantTime.h"
#include "security/DER.h"
#include "security/RSAKeys.h"
#include "security/StdSecureSession.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <string.h>

#include <cstring>
#include <ctime>

namespace
{
// Handshake lengths are 24-bit big-endian numbers: the bytes 00 01 2C give 300. The caller must
// have made sure that three bytes can be read.
uint32_t Read24(const uint8_t* p)
{
    return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}

void Write24(uint8_t* p, uint32_t uiValue)
{
    p[0] = (uint8_t)(uiValue >> 16);
    p[1] = (uint8_t)(uiValue >> 8);
    p[2] = (uint8_t)uiValue;
}

// Keeps only the low 16 bits, so callers that build records check their length against 0xFFFF
// first.
void Write16(uint8_t* p, uint32_t uiValue)
{
    p[0] = (uint8_t)(uiValue >> 8);
    p[1] = (uint8_t)uiValue;
}

// 0xFF when a == b, else 0, without a branch on the values.
uint8_t EqualMask(uint32_t a, uint32_t b)
{
    uint32_t x = a ^ b;
    // For equal values x is 0, the shift gives 0 and 0 - 1 is cut to 0xFF. For 5 and 7, x is 2; 2
    // | -2 has its top bit set, the shift gives 1 and 1 - 1 is 0. Any non-zero x sets the top bit
    // in itself or in its negative.
    return (uint8_t)(((x | (0u - x)) >> 31) - 1u);
}

// The server certificate as DER, from the setting's base64 text.
bool DecodeServerCertificate(CMemBlockPtr& der, uint32_t& uiLength)
{
    const std::string strText = GetServerCertificateText();
    uiLength = 0;
    if (strText.empty())
        return false;
    // Four base64 characters hold three bytes; the 4 extra bytes cover the rounding down. A text
    // of 1000 characters reserves 754 bytes.
    uint8_t* pDer = der.Reserve(strText.size() * 3 / 4 + 4);
    if (!pDer)
        return false;
    const int32_t iLength = Base64Decode(strText.data(), (int32_t)strText.size(), pDer, (int32_t)der.GetSize());
    if (iLength <= 0)
        return false;
    uiLength = (uint32_t)iLength;
    return true;
}

// Limits how many certificates behind the server's own one are copied; those beyond it are counted
// for the log but not kept.
constexpr uint32_t MAX_PEER_CHAIN = 16;
}

// Both hashes run side by side because the Finished values of SSL 3.0 and TLS 1.0 use both. Every
// handshake message, sent or received, must pass through here once and in order, from its 4-byte
// message header on and without the 5-byte record header. A message left out or counted twice
// makes the Finished check fail.
void CStdSecureSession::UpdateHandshakeHash(const uint8_t* pData, uint32_t uiLength)
{
    Md5Update(&m_HandshakeMd5, uiLength, pData);
    Sha1Update(&m_HandshakeSha1, uiLength, pData);
}

// The first four bytes are the time in seconds, big-endian, as the protocol lays out its randoms;
// the other 28 come from the secure generator.
void CStdSecureSession::FillRandom(uint8_t* pRandom)
{
    const uint32_t uiTime = (uint32_t)time(nullptr);
    pRandom[0] = (uint8_t)(uiTime >> 24);
    pRandom[1] = (uint8_t)(uiTime >> 16);
    pRandom[2] = (uint8_t)(uiTime >> 8);
    pRandom[3] = (uint8_t)uiTime;
    GetSecureRandomBytes(pRandom + 4, TLS_RANDOM_SIZE - 4);
}

void CStdSecureSession::ReportKeyExchangeOutcome()
{
    // Told only after the peer's Finished record was judged, so that the time
    // a refused key exchange takes is the time an accepted one takes.
    if (m_iKeyExchangeOutcome == 1)
        LogRecord(LOG_LEVEL_STATUS, u"Client Key Exchange Accepted");
    else if (m_iKeyExchangeOutcome == 2)
        LogRecord(LOG_LEVEL_ERROR, u"Client Key Exchange Failed");
    // Back to 0, which means nothing to tell, so each outcome is logged once.
    m_iKeyExchangeOutcome = 0;
}

// ---- Record of handshake messages ----

bool CStdSecureSession::HandleHandshakeRecord(const uint8_t* pData, uint32_t uiLength)
{
    TRACE_FRAME("SSS::HHR");
    TRACE_WATCH(uiLength);
    // A message cut by the end of an earlier record is joined with this one.
    const uint8_t* pWalk = pData;
    uint32_t uiWalk = uiLength;
    if (m_uiHandshakeHeld)
    {
        // The new bytes go behind the held ones, so the walk starts at a message header again: 10
        // held bytes and 30 new ones make a walk of 40. The held count is cleared below because
        // the walk now owns those bytes; whatever it leaves over is saved again at the end.
        uint8_t* pHeld = m_HandshakeMessage.GetSize() >= (uint64_t)m_uiHandshakeHeld + uiLength
                             ? m_HandshakeMessage.GetData()
                             : m_HandshakeMessage.Reallocate((uint64_t)m_uiHandshakeHeld + uiLength);
        if (!pHeld)
            return false;
        memcpy(pHeld + m_uiHandshakeHeld, pData, uiLength);
        pWalk = pHeld;
        uiWalk = m_uiHandshakeHeld + uiLength;
        m_uiHandshakeHeld = 0;
    }
    // Everything the messages of this record make us send is one flight:
    // it is handed to the connection in one send at the end, so that no
    // record of it waits for the connection to become writable again.
    ++m_iHoldOutput;
    bool bResult = true;
    // The walk compares this count instead of relying on the handlers' results, because a handler
    // can send a fatal alert and still return true, as HandleServerHelloDone does without a
    // certificate. No further message of the record is handled after such an alert.
    const uint32_t uiAlerts = m_uiFatalAlerts;
    uint32_t uiPosition = 0;
    while (uiWalk - uiPosition >= 4 && m_uiFatalAlerts == uiAlerts)
    {
        const uint8_t ucType = pWalk[uiPosition];
        const uint32_t uiMessageLength = Read24(pWalk + uiPosition + 1);
        if (uiMessageLength > TLS_MAX_HANDSHAKE_MESSAGE)
        {
            LogRecord(LOG_LEVEL_ERROR, u"Handshake message too long",
                      {{u"Type", (int64_t)ucType}, {u"Size", (int64_t)uiMessageLength}});
            SendAlert(TLS_ALERT_FATAL, TLS_ALERT_HANDSHAKE_FAILURE);
            bResult = false;
            break;
        }
        // The body isn't complete yet, so the message stays unhashed and unhandled until the next
        // record brings the rest. The subtraction can't wrap because the loop condition guarantees
        // the 4 header bytes.
        if (uiMessageLength > uiWalk - uiPosition - 4)
            break;
        // Each message counts in the handshake hashes once it is whole, before
        // it is handled (a Finished covers the messages up to its own).
        UpdateHandshakeHash(pWalk + uiPosition, 4 + uiMessageLength);
        if (!HandleHandshakeMessage(ucType, pWalk + uiPosition + 4, uiMessageLength))
            bResult = false;
        uiPosition += 4 + uiMessageLength;
    }
    // What is left is the start of a message that goes on in the next record.
    // (A walk that ended behind an alert, or in a reset session, keeps nothing.)
    if (m_uiFatalAlerts == uiAlerts && bResult && uiPosition < uiWalk)
    {
        const uint32_t uiRest = uiWalk - uiPosition;
        // When the walk already runs inside m_HandshakeMessage, that block is large enough for the
        // rest and isn't reallocated, so pWalk stays valid. Source and target may then overlap,
        // which is why the bytes are moved with memmove.
        uint8_t* pHeld = m_HandshakeMessage.GetSize() >= uiRest ? m_HandshakeMessage.GetData()
                                                                : m_HandshakeMessage.Reallocate(std::max(uiRest, 1024u));
        if (pHeld)
        {
            memmove(pHeld, pWalk + uiPosition, uiRest);
            m_uiHandshakeHeld = uiRest;
        }
    }
    // A counter rather than a flag, so that only the outermost holder flushes. The alert of a
    // refused message passes here too, as the loop is left by break and not by return.
    if (--m_iHoldOutput == 0)
        FlushHeldOutput();
    return bResult;
}

bool CStdSecureSession::HandleHandshakeMessage(uint8_t ucType, const uint8_t* pBody, uint32_t uiLength)
{
    TRACE_FRAME("SSS::HHM");
    TRACE_WATCH(ucType);
    TRACE_WATCH(uiLength);
    // No renegotiation: once established every handshake message is refused;
    // after the peer's ChangeCipherSpec only its Finished may come.
    if (m_bEstablished || (m_bPeerCipherChanged && ucType != TLS_HS_FINISHED) ||
        (ucType == TLS_HS_FINISHED && !m_bPeerCipherChanged))
    {
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_UNEXPECTED_MESSAGE);
        return false;
    }
    switch (ucType)
    {
    case TLS_HS_CLIENT_HELLO:
        if (!m_bServer || m_iSessionState != TLS_SESSION_INITIAL)
            break;
        // Set before the hello is read, so a second ClientHello is refused even when the first one
        // failed.
        m_iSessionState = TLS_SESSION_HANDSHAKING;
        HandleClientHello(pBody, uiLength);
        // The result of HandleClientHello isn't needed: its failures return before SelectSuite and
        // so leave m_bSuiteFound false, and the refused renegotiation has a flag of its own.
        if (!m_bSuiteFound || m_bRenegotiationInfoRefused)
        {
            SendAlert(TLS_ALERT_FATAL, TLS_ALERT_HANDSHAKE_FAILURE);
            return false;
        }
        return SendServerHelloSequence();
    case TLS_HS_SERVER_HELLO:
        // SelectSuite sets m_bSuiteFound, so once a ServerHello has been accepted another one is
        // an unexpected message.
        if (m_bServer || m_bSuiteFound)
            break;
        return HandleServerHello(pBody, uiLength);
    case TLS_HS_CERTIFICATE:
        if (m_bServer)
            break;
        // A list that can't be used isn't refused at this point. If no certificate was stored,
        // HandleServerHelloDone sends the alert.
        HandleServerCertificates(pBody, uiLength);
        return true;
    case TLS_HS_CERTIFICATE_REQUEST:
        // The client has no certificate of its own: it answers with an empty
        // list, right before its key exchange, so that the answer follows
        // ServerHelloDone in both peers' handshake hashes.
        if (m_bServer)
            SendCertificate(false);
        else
            m_bCertificateRequested = true;
        return true;
    case TLS_HS_SERVER_HELLO_DONE:
        if (m_bServer)
            break;
        return HandleServerHelloDone();
    case TLS_HS_CLIENT_KEY_EXCHANGE:
        if (!m_bServer)
            break;
        return HandleServerKeyExchangeDone(pBody, uiLength);
    case TLS_HS_FINISHED:
        if (!HandleFinished(pBody, uiLength))
            return false;
        if (m_bServer)
        {
            // The client's Finished was added to the hashes before it was handled, so the value
            // computed now covers it, as the server's Finished must. ChangeCipherSpec goes first
            // because the Finished has to travel under the new keys. Nothing follows in the
            // handshake, so the server's own Finished isn't hashed.
            SendChangeCipherSpec();
            ComputeFinished();
            SendFinished(false);
        }
        FlushPendingOutput();
        return true;
    default:
        LogRecord(LOG_LEVEL_UNDEFINED, u"Handshake Message Arrived",
                  {{u"Type", (int64_t)ucType}, {u"Size", (int64_t)uiLength}});
        break;
    }
    SendAlert(TLS_ALERT_FATAL, TLS_ALERT_UNEXPECTED_MESSAGE);
    return false;
}

// ---- Client role ----

bool CStdSecureSession::SendClientHello()
{
    TRACE_FRAME("SSS::SCH");
    FillRandom(m_ClientRandom);
    // No more than three, because the record buffer below is sized for exactly that many.
    const uint32_t uiSuites = std::min<uint32_t>(m_uiClientSuiteCount, 3);
    TRACE_WATCH(uiSuites);
    // 58 bytes with the three suites of the table.
    const uint32_t uiBody = 2 + TLS_RANDOM_SIZE + 1 + 4 + 2 + 2 * uiSuites + 2;
    uint8_t record[58] = {TLS_CONTENT_HANDSHAKE, 3, 1, 0, (uint8_t)(uiBody + 4), TLS_HS_CLIENT_HELLO, 0, 0,
                          (uint8_t)uiBody, 3, 1};
    memcpy(record + 11, m_ClientRandom, TLS_RANDOM_SIZE);
    uint8_t* p = record + 11 + TLS_RANDOM_SIZE;
    *p++ = 4;
    // A fresh random session id. Nothing is resumed by it, and HandleServerHello only steps over
    // the id in the answer.
    GetSecureRandomBytes(p, 4);
    p += 4;
    *p++ = 0;
    *p++ = (uint8_t)(2 * uiSuites);
    for (uint32_t i = 0; i < uiSuites; ++i)
    {
        Write16(p, m_ClientSuites[i]);
        p += 2;
    }
    *p++ = 1;
    *p++ = 0;
    const uint32_t uiRecord = (uint32_t)(p - record);
    UpdateHandshakeHash(record + TLS_RECORD_HEADER_SIZE, uiRecord - TLS_RECORD_HEADER_SIZE);
    const bool bSent = SendPlain(record, uiRecord);
    LogRecord(LOG_LEVEL_UNDEFINED, u"Sent Client Hello Message");
    return bSent;
}

bool CStdSecureSession::HandleServerHello(const uint8_t* pBody, uint32_t uiLength)
{
    TRACE_FRAME("SSS::HSH");
    TRACE_WATCH(uiLength);
    // The values stay -1 when the message is too short to hold them. That fails the test below and
    // shows in the log which fields were missing.
    int iCipher0 = -1;
    int iCipher1 = -1;
    int iCompression = -1;
    int iPosition = -1;
    if (uiLength >= 2 + TLS_RANDOM_SIZE + 1)
    {
        // From here on the server's minor version decides the record version, the form of the key
        // exchange and the size of the Finished; 0 stands for SSL 3.0 and 1 for TLS 1.0.
        m_iMinorVersion = pBody[1];
        memcpy(m_ServerRandom, pBody + 2, TLS_RANDOM_SIZE);
        // The session id has a variable length: its length byte is at offset 34, so an id of 4
        // bytes puts the suite at 39 and 40 and the compression method at 41, and the body needs
        // at least 42 bytes.
        const uint32_t uiSuite = 2 + TLS_RANDOM_SIZE + 1 + pBody[2 + TLS_RANDOM_SIZE];
        if (uiSuite + 3 <= uiLength)
        {
            iCipher0 = pBody[uiSuite];
            iCipher1 = pBody[uiSuite + 1];
            iCompression = pBody[uiSuite + 2];
            const uint16_t usCode = (uint16_t)((iCipher0 << 8) | iCipher1);
            for (int i = 0; i < 3; ++i)
                if (g_TLSSuites[i].m_usCode == usCode)
                    iPosition = i;
        }
    }
    if (iPosition < 0 || iCompression != 0)
    {
        // No cipher is made: the handshake fails when the keys are set.
        LogRecord(LOG_LEVEL_ERROR, u"Invalid server cipher and/or compression method",
                  {{u"Cipher0", (int64_t)iCipher0},
                   {u"Cipher1", (int64_t)iCipher1},
                   {u"Compression-Method", (int64_t)iCompression}});
        return true;
    }
    SelectSuite(iPosition);
    LogRecord(LOG_LEVEL_STATUS, u"Received Server Hello",
              {{u"Client-Minor", (int64_t)m_iMinorVersion},
               {u"Protocol-Minor", (int64_t)m_iMinorVersion},
               {u"Suite-Code", (int64_t)g_TLSSuites[iPosition].m_usCode}});
    return true;
}

void CStdSecureSession::HandleServerCertificates(const uint8_t* pBody, uint32_t uiLength)
{
    TRACE_FRAME("SSS::HSC");
    TRACE_WATCH(uiLength);
    if (uiLength < 3)
        return;
    const uint32_t uiListLength = Read24(pBody);
    // The list length must fit behind its own three bytes. One certificate of 1000 bytes gives a
    // list of 1003 and a body of 1006.
    if (uiListLength > uiLength - 3)
        return;
    // The earlier certificate and chain are dropped before the new list is read, so the
    // verification can't mix two lists.
    m_bHavePeerCertificate = false;
    m_uiPeerCertificateLength = 0;
    m_PeerChain.clear();
    int iCount = 0;
    const uint32_t uiEnd = 3 + uiListLength;
    // The position never passes uiEnd, because each certificate is checked against what is left
    // before it is stepped over; the unsigned difference therefore can't wrap. A certificate that
    // is cut short ends the walk, and those before it stay stored.
    for (uint32_t uiPosition = 3; uiEnd - uiPosition >= 3;)
    {
        const uint32_t uiCertificateLength = Read24(pBody + uiPosition);
        if (uiCertificateLength > uiEnd - uiPosition - 3)
            break;
        const uint8_t* pCertificate = pBody + uiPosition + 3;
        if (iCount == 0)
        {
            // The first certificate is the server's own: its key encrypts the secret and its name
            // is checked, so it is kept apart from the chain. At least one byte is reserved even
            // for an empty entry, which then counts as no certificate.
            uint8_t* pStored = m_PeerCertificate.Reserve(std::max<uint32_t>(uiCertificateLength, 1));
            if (pStored)
            {
                memcpy(pStored, pCertificate, uiCertificateLength);
                m_uiPeerCertificateLength = uiCertificateLength;
                m_bHavePeerCertificate = uiCertificateLength > 0;
            }
        }
        else if (m_PeerChain.size() < MAX_PEER_CHAIN)
            m_PeerChain.emplace_back(pCertificate, pCertificate + uiCertificateLength);
        ++iCount;
        uiPosition += 3 + uiCertificateLength;
    }
    LogRecord(LOG_LEVEL_STATUS, u"Received Certificates",
              {{u"count", (int64_t)iCount}, {u"total-size", (int64_t)uiListLength}});
}

bool CStdSecureSession::HandleServerHelloDone()
{
    TRACE_FRAME("SSS::HSHD");
    LogRecord(LOG_LEVEL_STATUS, u"Received Server Hello Done");
    if (!m_bHavePeerCertificate)
    {
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_NO_CERTIFICATE);
        m_iSessionState = TLS_SESSION_FAILED;
        return true;
    }
    CreatePreMasterSecret();
    if (m_bCertificateRequested)
        SendCertificate(true);
    // The order matters: the secret is encrypted to the certificate's key only after the
    // certificate has been accepted. Failures of both steps end in the same alert.
    if (!VerifyServerCertificate() || !SendClientKeyExchange())
    {
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_BAD_CERTIFICATE);
        m_iSessionState = TLS_SESSION_FAILED;
        return false;
    }
    ComputeMasterSecret();
    ComputeKeyBlock();
    // This is also where a ServerHello without a usable suite ends: no cipher was made, so there
    // is no encoder or decoder to give keys to.
    if (!SetKeysFromKeyBlock())
    {
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_HANDSHAKE_FAILURE);
        m_iSessionState = TLS_SESSION_FAILED;
        return false;
    }
    SendChangeCipherSpec();
    // The client's value covers the messages up to its key exchange, so it is computed before
    // SendFinished adds the Finished itself to the hashes.
    ComputeFinished();
    SendFinished(true);
    // The expected server value covers the client's Finished.
    ComputeFinished();
    return true;
}

void CStdSecureSession::CreatePreMasterSecret()
{
    TRACE_FRAME("SSS::CPMS");
    uint8_t* pSecret = m_PreMasterSecret.Reserve(TLS_PRE_MASTER_SECRET_SIZE);
    if (!pSecret)
        return;
    // The version the ClientHello offered.
    pSecret[0] = 3;
    pSecret[1] = 1;
    GetSecureRandomBytes(pSecret + 2, TLS_PRE_MASTER_SECRET_SIZE - 2);
    // Length and flag are set only once the secret is complete. Without the flag
    // SendClientKeyExchange refuses, which ends the handshake with an alert.
    m_uiPreMasterLength = TLS_PRE_MASTER_SECRET_SIZE;
    m_bHavePreMaster = true;
}

bool CStdSecureSession::VerifyServerCertificate()
{
    TRACE_FRAME("SSS::VSC");
    // A path set on the session wins over the general one. With neither there is no store to
    // verify against, and the certificate is not accepted.
    const std::string strStore = m_strTrustStorePath.empty() ? GetTLSTrustStorePath() : m_strTrustStorePath;
    const uint8_t* pDer = m_PeerCertificate.GetData();
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a local copy here
    // and in the loop below.
    X509* pLeaf = d2i_X509(nullptr, &pDer, m_uiPeerCertificateLength);
    STACK_OF(X509)* pChain = sk_X509_new_null();
    X509_STORE* pStore = X509_STORE_new();
    X509_STORE_CTX* pContext = X509_STORE_CTX_new();
    int iResult = 0;
    // The reason is set ahead of each step, so whichever step fails leaves its own text for the
    // log. Only a result of exactly 1 from X509_verify_cert accepts the certificate.
    const char* szReason = "certificate unreadable";
    if (pLeaf && pChain && pStore && pContext)
    {
        for (const std::vector<uint8_t>& certificate : m_PeerChain)
        {
            const uint8_t* p = certificate.data();
            X509* pCertificate = d2i_X509(nullptr, &p, (long)certificate.size());
            // After a successful push the stack owns the certificate and sk_X509_pop_free releases
            // it; after a failed one it has to be freed here. A chain certificate that can't be
            // read is skipped, and the verification decides whether the path can do without it.
            if (pCertificate && !sk_X509_push(pChain, pCertificate))
                X509_free(pCertificate);
        }
        szReason = "trust store unreadable";
        if (!strStore.empty() && X509_STORE_load_file(pStore, strStore.c_str()) == 1 &&
            X509_STORE_CTX_init(pContext, pStore, pLeaf, pChain) == 1)
        {
            szReason = "no host name to check";
            X509_VERIFY_PARAM* pParam = X509_STORE_CTX_get0_param(pContext);
            // The certificate must be fit for use as a TLS server, not merely be signed by a
            // trusted issuer.
            X509_STORE_CTX_set_purpose(pContext, X509_PURPOSE_SSL_SERVER);
            in_addr address4;
            in6_addr address6;
            bool bNameSet = false;
            // Without a host name bNameSet stays false and the verification isn't run at all,
            // because a valid chain alone doesn't show which server is speaking. A numeric IPv4 or
            // IPv6 address is matched against the addresses in the certificate, anything else as a
            // host name.
            if (!m_strHostName.empty())
            {
                if (inet_pton(AF_INET, m_strHostName.c_str(), &address4) == 1 ||
                    inet_pton(AF_INET6, m_strHostName.c_str(), &address6) == 1)
                    bNameSet = X509_VERIFY_PARAM_set1_ip_asc(pParam, m_strHostName.c_str()) == 1;
                else
                    bNameSet = X509_VERIFY_PARAM_set1_host(pParam, m_strHostName.c_str(), 0) == 1;
            }
            if (bNameSet)
            {
                iResult = X509_verify_cert(pContext);
                szReason = iResult == 1 ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(pContext));
            }
        }
    }
    if (iResult != 1 && IsLogLevelEnabled(m_pLogger, LOG_LEVEL_ERROR))
    {
        WideString wsText = u"Server certificate not accepted: ";
        for (const char* p = szReason; *p; ++p)
            wsText += (char16_t)(uint8_t)*p;
        LogRecord(LOG_LEVEL_ERROR, wsText.c_str());
    }
    // The context refers to the store, the chain and the leaf, so it is released before them.
    // These functions accept null, which lets the failed allocations above share this path.
    X509_STORE_CTX_free(pContext);
    X509_STORE_free(pStore);
    sk_X509_pop_free(pChain, X509_free);
    X509_free(pLeaf);
    return iResult == 1;
}

bool CStdSecureSession::SendClientKeyExchange()
{
    TRACE_FRAME("SSS::SCKE");
    SRSAPublicKey key;
    if (FindCertificatePublicKey(m_PeerCertificate.GetData(), m_uiPeerCertificateLength, key) != 1)
    {
        LogRecord(LOG_LEVEL_WARNING, u"Failed to find server public key in certificate");
        return false;
    }
    const uint32_t k = (uint32_t)key.m_iByteSize;
    TRACE_WATCH(k);
    // Compared as signed numbers, so a key shorter than the secret gives a negative difference
    // instead of a huge one. The 3 stands for the bytes 00, 02 and the separating 00; past them at
    // least one padding byte must be left.
    if ((int32_t)k - (int32_t)TLS_PRE_MASTER_SECRET_SIZE <= 3 || !m_bHavePreMaster)
        return false;
    // PKCS#1 v1.5 block type 2: 00 02, non-zero random padding, 00, secret.
    CMemBlockPtr block(k);
    uint8_t* pBlock = block.GetData();
    if (!pBlock)
        return false;
    pBlock[0] = 0;
    pBlock[1] = 2;
    // A key of 128 bytes gets 77 padding bytes at 2 to 78, the separating zero at 79 and the
    // secret at 80 to 127.
    const uint32_t uiPadding = k - TLS_PRE_MASTER_SECRET_SIZE - 3;
    for (uint32_t i = 0; i < uiPadding;)
    {
        uint8_t draws[64];
        GetSecureRandomBytes(draws, sizeof(draws));
        // Zero bytes are dropped and replaced by later draws, because the receiver takes the first
        // zero after the padding as its end.
        for (uint32_t j = 0; j < sizeof(draws) && i < uiPadding; ++j)
            if (draws[j])
                pBlock[2 + i++] = draws[j];
    }
    pBlock[2 + uiPadding] = 0;
    memcpy(pBlock + 3 + uiPadding, m_PreMasterSecret.GetData(), TLS_PRE_MASTER_SECRET_SIZE);
    CBigInt message;
    message.FromBytes((int32_t)k, pBlock);
    // The block holds the secret in the clear and is wiped as soon as the number has been made
    // from it.
    explicit_bzero(pBlock, k);
    CBigInt cipher;
    if (!RSAPublicOperation(cipher, message, key))
        return false;
    message.Free();
    const bool bTLS = m_iMinorVersion != 0;
    // TLS puts a 2-byte length in front of the encrypted secret and SSL 3.0 does not;
    // HandleClientKeyExchange makes the same distinction when reading. With a 128-byte key the TLS
    // body is 130 bytes and the record 139.
    const uint32_t uiBody = k + (bTLS ? 2 : 0);
    const uint32_t uiRecord = TLS_RECORD_HEADER_SIZE + 4 + uiBody;
    CMemBlockPtr record(uiRecord);
    uint8_t* pRecord = record.GetData();
    if (!pRecord || uiRecord - TLS_RECORD_HEADER_SIZE > 0xFFFF)
        return false;
    pRecord[0] = TLS_CONTENT_HANDSHAKE;
    pRecord[1] = 3;
    pRecord[2] = (uint8_t)m_iMinorVersion;
    Write16(pRecord + 3, uiRecord - TLS_RECORD_HEADER_SIZE);
    pRecord[5] = TLS_HS_CLIENT_KEY_EXCHANGE;
    Write24(pRecord + 6, uiBody);
    uint8_t* pCipher = pRecord + 9;
    if (bTLS)
    {
        Write16(pCipher, k);
        pCipher += 2;
    }
    cipher.ToBytes((int32_t)k, pCipher);
    UpdateHandshakeHash(pRecord + TLS_RECORD_HEADER_SIZE, uiRecord - TLS_RECORD_HEADER_SIZE);
    const bool bSent = SendPlain(pRecord, uiRecord);
    LogRecord(LOG_LEVEL_UNDEFINED, u"Sent Client Key Exchange Message");
    return bSent;
}

// ---- Server role ----

bool CStdSecureSession::HandleClientHello(const uint8_t* pBody, uint32_t uiLength)
{
    TRACE_FRAME("SSS::HCH");
    TRACE_WATCH(uiLength);
    if (uiLength < 2 || pBody[0] < 3)
    {
        LogRecord(LOG_LEVEL_ERROR, u"Client hello incompatible version",
                  {{u"Client-Major", (int64_t)(uiLength >= 1 ? pBody[0] : 0)},
                   {u"Client-Minor", (int64_t)(uiLength >= 2 ? pBody[1] : 0)}});
        return false;
    }
    // The offered version is kept unchanged because the client repeats it at the start of its
    // pre-master secret, where HandleClientKeyExchange compares it. The version used is capped
    // apart from it: an offer of 3.3 continues as 3.1.
    m_ucClientMajor = pBody[0];
    m_ucClientMinor = pBody[1];
    m_iMinorVersion = std::min<int>(pBody[1], 1);
    int iBest = -1;
    if (uiLength >= 2 + TLS_RANDOM_SIZE + 1)
    {
        memcpy(m_ClientRandom, pBody + 2, TLS_RANDOM_SIZE);
        uint32_t uiPosition = 2 + TLS_RANDOM_SIZE;
        // Steps over the session id, which isn't used. Its length byte at offset 34 is covered by
        // the size check above; an id of 4 bytes moves the position to 39.
        uiPosition += 1 + pBody[uiPosition];
        if (uiPosition + 2 <= uiLength)
        {
            const uint32_t uiSuitesLength = ((uint32_t)pBody[uiPosition] << 8) | pBody[uiPosition + 1];
            uiPosition += 2;
            // A stated length beyond the message is cut to the message. With an odd length the
            // loop stops one byte short of uiEnd, and the extensions are then not looked for.
            const uint32_t uiEnd = std::min(uiLength, uiPosition + uiSuitesLength);
            // The server's order decides, not the client's.
            for (; uiPosition + 2 <= uiEnd; uiPosition += 2)
            {
                const uint16_t usCode = (uint16_t)((pBody[uiPosition] << 8) | pBody[uiPosition + 1]);
                if (usCode == TLS_RENEGOTIATION_SIGNAL_SUITE)
                    m_bRenegotiationSignalled = true;
                // The index in g_TLSSuites is the rank, so the lowest one wins: a client that
                // lists entry 2 first and entry 0 later gets entry 0.
                for (int i = 0; i < 3; ++i)
                    if (g_TLSSuites[i].m_usCode == usCode && (iBest < 0 || i < iBest))
                        iBest = i;
            }
            // The compression methods, then the extensions when there are any.
            if (uiPosition == uiEnd && uiPosition < uiLength)
                ReadClientHelloExtensions(pBody, uiPosition + 1 + pBody[uiPosition], uiLength);
        }
    }
    if (m_bRenegotiationInfoRefused)
    {
        LogRecord(LOG_LEVEL_ERROR, u"Client Hello: renegotiation info not empty");
        return false;
    }
    if (iBest < 0)
    {
        LogRecord(LOG_LEVEL_ERROR, u"Client Hello: Failed to find cipher");
        return false;
    }
    SelectSuite(iBest);
    LogRecord(LOG_LEVEL_STATUS, u"Received Client Hello",
              {{u"Client-Minor", (int64_t)m_ucClientMinor},
               {u"Protocol-Minor", (int64_t)m_iMinorVersion},
               {u"Selected-Suite", (int64_t)g_TLSSuites[iBest].m_usCode}});
    return true;
}

void CStdSecureSession::ReadClientHelloExtensions(const uint8_t* pBody, uint32_t uiPosition, uint32_t uiLength)
{
    TRACE_FRAME("SSS::RCHE");
    // The caller adds the compression count without checking it, so the position may lie beyond
    // the message. That is tested first, as the subtraction would otherwise wrap.
    if (uiPosition >= uiLength || uiLength - uiPosition < 2)
        return;
    const uint32_t uiBlock = ((uint32_t)pBody[uiPosition] << 8) | pBody[uiPosition + 1];
    uiPosition += 2;
    // A block that does not fit the message is not read at all: as before,
    // an old client's trailing bytes change nothing.
    if (uiBlock > uiLength - uiPosition)
        return;
    const uint32_t uiEnd = uiPosition + uiBlock;
    // Each extension is a 2-byte type, a 2-byte size and its data. The size is checked against the
    // rest of the block before the step, so the position can't pass uiEnd. An extension that
    // doesn't fit ends the reading, while what earlier ones set remains.
    while (uiEnd - uiPosition >= 4)
    {
        const uint16_t usType = (uint16_t)((pBody[uiPosition] << 8) | pBody[uiPosition + 1]);
        const uint32_t uiSize = ((uint32_t)pBody[uiPosition + 2] << 8) | pBody[uiPosition + 3];
        uiPosition += 4;
        if (uiSize > uiEnd - uiPosition)
            return;
        if (usType == TLS_EXTENSION_RENEGOTIATION_INFO)
        {
            // An initial handshake carries an empty renegotiated_connection:
            // one zero length byte. Anything else claims an earlier session.
            if (uiSize == 1 && pBody[uiPosition] == 0)
                m_bRenegotiationSignalled = true;
            else
                m_bRenegotiationInfoRefused = true;
        }
        uiPosition += uiSize;
    }
}

bool CStdSecureSession::SendServerHelloSequence()
{
    TRACE_FRAME("SSS::SSHS");
    CMemBlockPtr der;
    uint32_t uiCertificate = 0;
    // The Certificate record carries 10 bytes besides the certificate, and its length field has
    // only 16 bits.
    if (!DecodeServerCertificate(der, uiCertificate) || uiCertificate + 10 > 0xFFFF)
    {
        LogRecord(LOG_LEVEL_ERROR, u"No usable server certificate");
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_HANDSHAKE_FAILURE);
        return false;
    }
    // ServerHello, Certificate and ServerHelloDone: three records, handed to
    // the connection in one call.
    // The ServerHello is 51 bytes; a client that signalled secure
    // renegotiation gets the empty renegotiation_info extension behind it
    // (7 bytes), any other exactly the 51 bytes of old.
    const uint32_t uiExtensions = m_bRenegotiationSignalled ? 7 : 0;
    // The 51 bytes are 5 of record header, 4 of message header, 2 of version, 32 of random, 5 of
    // session id with its length, 2 of suite and 1 of compression method. With a certificate of
    // 1000 bytes and no extension, the total is 51 + 1015 + 9 = 1075.
    const uint32_t uiHello = 51 + uiExtensions;
    const uint32_t uiCertificateRecord = TLS_RECORD_HEADER_SIZE + uiCertificate + 10;
    const uint32_t uiTotal = uiHello + uiCertificateRecord + 9;
    CMemBlockPtr out(uiTotal);
    uint8_t* pOut = out.GetData();
    if (!pOut)
        return false;
    const uint8_t ucMinor = (uint8_t)m_iMinorVersion;

    uint8_t* p = pOut;
    FillRandom(m_ServerRandom);
    // The record length 0x2E is 46, the message length 0x2A is 42: the same bytes with and without
    // the message header. The 7 bytes of the extension raise both alike, to 53 and 49.
    const uint8_t header[11] = {TLS_CONTENT_HANDSHAKE, 3, ucMinor, 0, (uint8_t)(0x2E + uiExtensions),
                                TLS_HS_SERVER_HELLO, 0, 0, (uint8_t)(0x2A + uiExtensions), 3, ucMinor};
    memcpy(p, header, sizeof(header));
    memcpy(p + 11, m_ServerRandom, TLS_RANDOM_SIZE);
    p[43] = 4;
    GetSecureRandomBytes(p + 44, 4);
    Write16(p + 48, g_TLSSuites[m_iSuitePosition].m_usCode);
    p[50] = 0;
    if (uiExtensions)
    {
        // The extension block is 5 bytes long: type FF01, size 1 and one zero byte, the empty
        // renegotiated_connection that ReadClientHelloExtensions expects from a client.
        const uint8_t extension[7] = {0, 5, 0xFF, 0x01, 0, 1, 0};
        memcpy(p + 51, extension, sizeof(extension));
    }
    // The three messages share one buffer but are hashed one by one, because the record headers
    // between them must not enter the hashes.
    UpdateHandshakeHash(p + TLS_RECORD_HEADER_SIZE, uiHello - TLS_RECORD_HEADER_SIZE);
    LogRecord(LOG_LEVEL_UNDEFINED, u"Sent Server Hello Message");

    p = pOut + uiHello;
    p[0] = TLS_CONTENT_HANDSHAKE;
    p[1] = 3;
    p[2] = ucMinor;
    // Four nested lengths, each without its own field: a certificate of 1000 bytes gives 1010 for
    // the record, 1006 for the message, 1003 for the list and 1000 for the certificate.
    Write16(p + 3, uiCertificate + 10);
    p[5] = TLS_HS_CERTIFICATE;
    Write24(p + 6, uiCertificate + 6);
    Write24(p + 9, uiCertificate + 3);
    Write24(p + 12, uiCertificate);
    memcpy(p + 15, der.GetData(), uiCertificate);
    UpdateHandshakeHash(p + TLS_RECORD_HEADER_SIZE, uiCertificate + 10);
    LogRecord(LOG_LEVEL_STATUS, u"Sent Certificate Message");

    p = pOut + uiHello + uiCertificateRecord;
    const uint8_t done[9] = {TLS_CONTENT_HANDSHAKE, 3, ucMinor, 0, 4, TLS_HS_SERVER_HELLO_DONE, 0, 0, 0};
    memcpy(p, done, sizeof(done));
    UpdateHandshakeHash(p + TLS_RECORD_HEADER_SIZE, 4);
    LogRecord(LOG_LEVEL_UNDEFINED, u"Sent Server Hello Done Message");
    return SendPlain(pOut, uiTotal);
}

bool CStdSecureSession::SendCertificate(bool bEmpty)
{
    TRACE_FRAME("SSS::SC");
    TRACE_WATCH(bEmpty);
    CMemBlockPtr der;
    uint32_t uiCertificate = 0;
    if (!bEmpty && (!DecodeServerCertificate(der, uiCertificate) || uiCertificate + 10 > 0xFFFF))
        return false;
    // The empty form is the 4-byte message header and a 3-byte list length of zero.
    const uint32_t uiMessage = bEmpty ? 7 : uiCertificate + 10;
    CMemBlockPtr record(TLS_RECORD_HEADER_SIZE + uiMessage);
    uint8_t* p = record.GetData();
    if (!p)
        return false;
    p[0] = TLS_CONTENT_HANDSHAKE;
    p[1] = 3;
    p[2] = (uint8_t)m_iMinorVersion;
    Write16(p + 3, uiMessage);
    p[5] = TLS_HS_CERTIFICATE;
    Write24(p + 6, uiMessage - 4);
    Write24(p + 9, bEmpty ? 0 : uiCertificate + 3);
    if (!bEmpty)
    {
        Write24(p + 12, uiCertificate);
        memcpy(p + 15, der.GetData(), uiCertificate);
    }
    UpdateHandshakeHash(p + TLS_RECORD_HEADER_SIZE, uiMessage);
    const bool bSent = SendPlain(p, TLS_RECORD_HEADER_SIZE + uiMessage);
    LogRecord(LOG_LEVEL_STATUS, u"Sent Certificate Message");
    return bSent;
}

bool CStdSecureSession::HandleClientKeyExchange(const uint8_t* pBody, uint32_t uiLength)
{
    TRACE_FRAME("SSS::HCKE");
    TRACE_WATCH(uiLength);
    // Drawn first: whatever goes wrong below, the handshake goes on with this
    // secret and fails only at the client's Finished, in the same time and
    // with the same alert as a wrong secret (no padding oracle).
    uint8_t fallback[TLS_PRE_MASTER_SECRET_SIZE];
    GetSecureRandomBytes(fallback, sizeof(fallback));

    std::string strKey = GetServerPrivateKeyText();
    CMemBlockPtr der(strKey.size() * 3 / 4 + 4);
    int32_t iDer = 0;
    if (der.GetData())
        iDer = Base64Decode(strKey.data(), (int32_t)strKey.size(), der.GetData(), (int32_t)der.GetSize());
    // The key text and its decoded DER are wiped as soon as they have been used, on the failing
    // paths as well. The DER must outlast the parsing, so it is wiped only afterwards.
    explicit_bzero(strKey.data(), strKey.size());
    SDERIterator iterator;
    SRSAPublicKey publicKey;
    SRSAPrivateKey privateKey;
    bool bKey = false;
    if (iDer <= 0 || !iterator.Init((uint32_t)iDer, der.GetData()))
        LogRecord(LOG_LEVEL_ERROR, u"Failed to initialize private key iterator");
    else if (ParseRSAPrivateKey(publicKey, privateKey, 0, iterator) != 1)
        LogRecord(LOG_LEVEL_ERROR, u"Failed to read private key using iterator");
    else
        bKey = true;
    if (der.GetData())
        explicit_bzero(der.GetData(), der.GetSize());
    // No usable key of our own: m_bHavePreMaster stays false, and the caller ends the handshake.
    // This doesn't depend on what the client sent, unlike the faults below, which continue with
    // the fallback secret.
    if (!bKey)
        return false;

    const uint32_t k = (uint32_t)privateKey.m_iByteSize;
    TRACE_WATCH(k);
    const uint8_t* pCipher = pBody;
    uint32_t uiCipher = uiLength;
    bool bFormat = true;
    if (m_iMinorVersion != 0)
    {
        // The stated length is read only if both its bytes are there and is accepted only if that
        // many bytes follow. A body of 130 bytes that states 128 passes.
        const uint32_t uiStated = uiLength >= 2 ? ((uint32_t)pBody[0] << 8) | pBody[1] : 0;
        if (uiLength < 2 || uiStated > uiLength - 2)
        {
            LogRecord(LOG_LEVEL_WARNING, u"Invalid cipher length",
                      {{u"Cipher-length", (int64_t)uiStated}, {u"Total-length", (int64_t)uiLength}});
            bFormat = false;
            uiCipher = 0;
        }
        else
        {
            pCipher = pBody + 2;
            uiCipher = uiStated;
        }
    }
    if (bFormat && uiCipher < k)
    {
        LogRecord(LOG_LEVEL_WARNING, u"Invalid cipher length",
                  {{u"Cipher-length", (int64_t)uiCipher}, {u"Key-length", (int64_t)k}});
        bFormat = false;
    }
    // Room for 00 02, eight padding bytes, 00 and the secret.
    if (k < TLS_PRE_MASTER_SECRET_SIZE + 11)
        bFormat = false;

    CMemBlockPtr plain(std::max<uint32_t>(k, 1));
    uint8_t* pPlain = plain.GetData();
    if (!pPlain)
        return false;
    // Zeroed so that the checks below read defined bytes even when no decryption took place; the
    // first mask then already refuses the block.
    memset(pPlain, 0, plain.GetSize());
    bool bDecrypted = false;
    if (bFormat)
    {
        CBigInt cipher;
        cipher.FromBytes((int32_t)uiCipher, pCipher);
        CBigInt message;
        bDecrypted = RSAPrivateOperation(message, cipher, publicKey, privateKey);
        if (bDecrypted)
            message.ToBytes((int32_t)k, pPlain);
        message.Free();
    }

    // The checks accumulate into a mask without branching on secret bytes:
    // 00 02, non-zero padding up to a zero right before a 48-byte secret,
    // and the version the ClientHello offered at the secret's start.
    uint8_t ucGood = EqualMask(bFormat && bDecrypted, 1);
    if (k >= TLS_PRE_MASTER_SECRET_SIZE + 11)
    {
        // For a key of 128 bytes the separating zero must be at 79, the padding is checked from 2
        // to 78, and the version is at 80 and 81, the first two bytes of the secret. The loop runs
        // over the whole padding without stopping at the first bad byte.
        const uint32_t uiZero = k - TLS_PRE_MASTER_SECRET_SIZE - 1;
        ucGood &= EqualMask(pPlain[0], 0) & EqualMask(pPlain[1], 2);
        for (uint32_t i = 2; i < uiZero; ++i)
            ucGood &= (uint8_t)~EqualMask(pPlain[i], 0);
        ucGood &= EqualMask(pPlain[uiZero], 0);
        ucGood &= EqualMask(pPlain[uiZero + 1], m_ucClientMajor) & EqualMask(pPlain[uiZero + 2], m_ucClientMinor);
    }
    uint8_t* pSecret = m_PreMasterSecret.Reserve(TLS_PRE_MASTER_SECRET_SIZE);
    if (!pSecret)
        return false;
    const uint8_t* pReceived = k >= TLS_PRE_MASTER_SECRET_SIZE ? pPlain + k - TLS_PRE_MASTER_SECRET_SIZE : fallback;
    // ucGood is 0xFF or 0, so each byte comes entirely from the received secret or entirely from
    // the fallback, with the same operations either way.
    for (uint32_t i = 0; i < TLS_PRE_MASTER_SECRET_SIZE; ++i)
        pSecret[i] = (uint8_t)((pReceived[i] & ucGood) | (fallback[i] & (uint8_t)~ucGood));
    m_uiPreMasterLength = TLS_PRE_MASTER_SECRET_SIZE;
    m_bHavePreMaster = true;
    // A good mask gives 2 - 1 = 1, accepted; a zero mask gives 2, failed. It is only stored here
    // and told by ReportKeyExchangeOutcome.
    m_iKeyExchangeOutcome = 2 - (ucGood & 1);
    explicit_bzero(pPlain, plain.GetSize());
    explicit_bzero(fallback, sizeof(fallback));
    return true;
}

bool CStdSecureSession::HandleServerKeyExchangeDone(const uint8_t* pBody, uint32_t uiLength)
{
    TRACE_FRAME("SSS::HSKED");
    HandleClientKeyExchange(pBody, uiLength);
    // The result of the key exchange isn't asked for. A client's bad message still leaves a
    // secret, the fallback, and goes on below; only a missing key or missing memory leaves none.
    if (!m_bHavePreMaster)
    {
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_DECRYPT_ERROR);
        return false;
    }
    ComputeMasterSecret();
    ComputeKeyBlock();
    if (!SetKeysFromKeyBlock())
    {
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_HANDSHAKE_FAILURE);
        return false;
    }
    // The client's expected Finished must be computed now, while the hashes end with its key
    // exchange: HandleHandshakeRecord adds the Finished to them before HandleFinished compares it.
    ComputeFinished();
    return true;
}

// ---- Both roles ----

void CStdSecureSession::SelectSuite(int iPosition)
{
    TRACE_FRAME("SSS::SS");
    TRACE_WATCH(iPosition);
    m_bSuiteFound = true;
    m_iSuitePosition = iPosition;
    m_iCipherIndex = g_TLSSuites[iPosition].m_iCipherIndex;
    CreateCipher();
}

bool CStdSecureSession::CreateCipher()
{
    TRACE_FRAME("SSS::CC");
    TRACE_WATCH(m_iCipherIndex);
    // Whatever an earlier selection made is released first, as the pointers are overwritten below.
    // For an unknown index no cipher is made, and SetKeysFromKeyBlock later fails.
    ReleaseCipher();
    switch (m_iCipherIndex)
    {
    case TLS_CIPHER_3DES:
        m_pCipher = new C3DESCipher();
        break;
    case TLS_CIPHER_AES128:
        m_pCipher = new CAESCipher(16);
        break;
    case TLS_CIPHER_AES256:
        m_pCipher = new CAESCipher(32);
        break;
    default:
        return false;
    }
    m_uiBlockSize = m_pCipher->GetBlockSize();
    m_uiKeySize = m_pCipher->GetKeySize();
    m_uiIVSize = m_pCipher->GetIVSize();
    m_pEncoder = m_pCipher->CreateEncoder();
    m_pDecoder = m_pCipher->CreateDecoder();
    return true;
}

bool CStdSecureSession::SetKeysFromKeyBlock()
{
    TRACE_FRAME("SSS::SKFKB");
    // Refuses when no cipher was made or when the key block is shorter than its stated length,
    // before anything is copied out of it.
    if (!m_pEncoder || !m_pDecoder || m_KeyBlock.GetSize() < m_uiKeyBlockLength)
        return false;
    const uint8_t* pBlock = m_KeyBlock.GetData();
    memcpy(m_ClientWriteMac, pBlock, TLS_MAC_SIZE);
    memcpy(m_ServerWriteMac, pBlock + TLS_MAC_SIZE, TLS_MAC_SIZE);
    // The block is cut in a fixed order: client MAC key, server MAC key, client key, server key,
    // client IV, server IV. With keys and IVs of 16 bytes, the server key starts 16 bytes after
    // the client key, the client IV 32 and the server IV 48.
    const uint8_t* pClientKey = pBlock + 2 * TLS_MAC_SIZE;
    const uint8_t* pServerKey = pClientKey + m_uiKeySize;
    const uint8_t* pClientIV = pServerKey + m_uiKeySize;
    const uint8_t* pServerIV = pClientIV + m_uiIVSize;
    // Each side encrypts with the keys named after its own role and decrypts with the peer's. The
    // MAC keys below follow the same rule.
    if (m_bServer)
    {
        m_pEncoder->SetKeyAndIV(pServerKey, pServerIV);
        m_pDecoder->SetKeyAndIV(pClientKey, pClientIV);
    }
    else
    {
        m_pEncoder->SetKeyAndIV(pClientKey, pClientIV);
        m_pDecoder->SetKeyAndIV(pServerKey, pServerIV);
    }
    m_SendMac.SetKey(TLS_MAC_SIZE, m_bServer ? m_ServerWriteMac : m_ClientWriteMac);
    m_ReceiveMac.SetKey(TLS_MAC_SIZE, m_bServer ? m_ClientWriteMac : m_ServerWriteMac);
    return true;
}

void CStdSecureSession::SendChangeCipherSpec()
{
    TRACE_FRAME("SSS::SCCS");
    // Sent at most once. The record itself still goes out in the clear, so the flag is set only
    // after it. It isn't a handshake message and therefore doesn't enter the hashes.
    if (m_bLocalCipherChanged)
        return;
    const uint8_t record[6] = {TLS_CONTENT_CHANGE_CIPHER_SPEC, 3, (uint8_t)m_iMinorVersion, 0, 1, 1};
    SendPlain(record, sizeof(record));
    m_bLocalCipherChanged = true;
    LogRecord(LOG_LEVEL_STATUS, u"Sent Change Cipher Message");
}

bool CStdSecureSession::SendFinished(bool bAddToHash)
{
    TRACE_FRAME("SSS::SF");
    const uint32_t uiSize = m_iMinorVersion == 0 ? SSL3_FINISHED_SIZE : TLS_FINISHED_SIZE;
    // The buffer has room for the longer SSL 3.0 value; uiSize decides how much of it is filled,
    // hashed and sent.
    uint8_t message[4 + SSL3_FINISHED_SIZE] = {TLS_HS_FINISHED, 0, 0, (uint8_t)uiSize};
    memcpy(message + 4, m_bServer ? m_ServerFinished : m_ClientFinished, uiSize);
    // The client adds its Finished because the server's covers it.
    if (bAddToHash)
        UpdateHandshakeHash(message, 4 + uiSize);
    const bool bSent = EncryptAndSendContent(TLS_CONTENT_HANDSHAKE, 4 + uiSize, message, nullptr);
    LogRecord(LOG_LEVEL_STATUS, u"Sent Handshake Finish Message");
    return bSent;
}

bool CStdSecureSession::HandleFinished(const uint8_t* pBody, uint32_t uiLength)
{
    TRACE_FRAME("SSS::HF");
    TRACE_WATCH(uiLength);
    const uint32_t uiSize = m_iMinorVersion == 0 ? SSL3_FINISHED_SIZE : TLS_FINISHED_SIZE;
    const uint8_t* pExpected = m_bServer ? m_ClientFinished : m_ServerFinished;
    // From minor version 3 on nothing is derived: the expected value and the
    // keys stay zeros that anybody can compute, so no Finished may pass.
    const bool bDerived = m_iMinorVersion < 3;
    // The length is compared before the contents, so exactly uiSize bytes are read from a body
    // known to hold them.
    if (!bDerived || uiLength != uiSize || !ConstantTimeEquals(pBody, pExpected, uiSize))
    {
        LogRecord(LOG_LEVEL_ERROR, u"Failed to verify finished message");
        m_iSessionState = TLS_SESSION_FAILED;
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_DECRYPT_ERROR);
        ReportKeyExchangeOutcome();
        return false;
    }
    ReportKeyExchangeOutcome();
    LogRecord(LOG_LEVEL_STATUS, u"Finished Handshake Verified");
    m_iSessionState = TLS_SESSION_ESTABLISHED;
    // From here on HandleHandshakeMessage refuses every further handshake message. On the server
    // this is set before its own Finished goes out, which the caller sends next.
    m_bEstablished = true;
    return true;
}
