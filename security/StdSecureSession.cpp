// The secure session object: connection operations, record reading,
// decryption and checks, dispatch by content type, encrypted sending and
// alerts. The handshake messages are in SecureSessionHandshake.cpp, the
// derivations in SecureSessionKeys.cpp.

#include "security/StdSecureSession.h"

#include "documents/XMLRecords.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "foundation/netside/BufferedStreamReader.h"
#include "security/ConstantTime.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <mutex>

// Each row ties a suite code to the internal cipher index and to the name shown in the security
// description. GetTLSCipherName searches by the index column, so the position of a row does not
// have to equal its cipher index.
const STLSSuite g_TLSSuites[3] = {
    {0x0035, TLS_CIPHER_AES256, "AES-256"},
    {0x002F, TLS_CIPHER_AES128, "AES-128"},
    {0x000A, TLS_CIPHER_3DES, "3DES"},
};

const char* GetTLSCipherName(int iCipherIndex)
{
    // An index found in no row falls through to "Undefined", so callers get a printable string in
    // every case and never null.
    for (const STLSSuite& suite : g_TLSSuites)
        if (suite.m_iCipherIndex == iCipherIndex)
            return suite.m_szCipherName;
    return "Undefined";
}

namespace
{
// Grows a block geometrically to hold at least n bytes, keeping its content.
uint8_t* GrowBlock(CMemBlockPtr& block, uint64_t ullNeeded)
{
    // The data pointer is tested along with the size, because an empty block satisfies a request
    // for 0 bytes by size alone, yet callers take a null return as failure.
    if (block.GetSize() >= ullNeeded && block.GetData())
        return block.GetData();
    // The size at least doubles, so that repeated appends do not reallocate each time. A block of
    // 100 asked for 120 becomes 200, asked for 300 becomes 300, and an empty one asked for 7
    // becomes 64. The block may move, so callers must use the returned pointer and not one fetched
    // earlier.
    uint64_t ullSize = std::max<uint64_t>(ullNeeded, block.GetSize() * 2);
    return block.Reallocate(std::max<uint64_t>(ullSize, 64));
}

// Writes the number as eight bytes, highest first, as the record MAC header needs it: 258 becomes
// 0, 0, 0, 0, 0, 0, 1, 2.
void WriteSequence(uint8_t* pOutput, uint64_t ullSequence)
{
    for (int i = 0; i < 8; ++i)
        pOutput[i] = (uint8_t)(ullSequence >> (56 - 8 * i));
}

// Closes a connection once the block it was given has gone out, or was
// dropped at a close: the answer to a peer's close_notify reaches the peer
// even when it had to wait in the connection's queue.
class CCloseAfterSend final : public IDataTransportHandler
{
public:
    // The object owns itself and holds one reference, which keeps the connection alive until the
    // callback. Exactly one of HandleData and Abandon must be called from outside, since either
    // one ends in the delete.
    explicit CCloseAfterSend(IInternetConnection* pConnection) : m_pConnection(pConnection) { m_pConnection->AddRef(); }
    bool HandleData(const void*, int, int) override
    {
        // Disconnect comes first: Abandon gives up the reference and deletes this object, so no
        // member may be touched after it.
        m_pConnection->Disconnect();
        Abandon();
        return true;
    }
    // The block was refused: nothing will call back.
    void Abandon()
    {
        m_pConnection->Release();
        delete this;
    }

private:
    IInternetConnection* m_pConnection;
};

// Guards g_strTrustStorePath. The getter returns a copy made under the lock, so a path being
// replaced by another thread cannot change under its reader.
std::mutex g_TrustStoreMutex;
std::string g_strTrustStorePath = "/etc/ssl/certs/ca-certificates.crt";
}

void SetTLSTrustStorePath(const char* szPath)
{
    TRACE_FRAME("::SetTLSTSP");
    std::lock_guard<std::mutex> lock(g_TrustStoreMutex);
    // Null is stored as an empty string, since a std::string must not be assigned from a null
    // pointer.
    g_strTrustStorePath = szPath ? szPath : "";
}

std::string GetTLSTrustStorePath()
{
    std::lock_guard<std::mutex> lock(g_TrustStoreMutex);
    return g_strTrustStorePath;
}

// ---- Construction ----

CStdSecureSession::CStdSecureSession()
{
    TRACE_FRAME("SSS::SSS");
    m_SendMac.SetAlgorithm(&g_Sha1Algorithm);
    m_ReceiveMac.SetAlgorithm(&g_Sha1Algorithm);
    Reset();
}

CStdSecureSession::~CStdSecureSession()
{
    TRACE_FRAME("SSS::~SSS");
    ReleaseSticky(&m_pInner);
    m_pInner = nullptr;
    ReleaseSticky(&m_pLogger);
    m_pLogger = nullptr;
    delete m_pReader;
    m_pReader = nullptr;
    ReleaseCipher();
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // go out of use. The two blocks further down are checked for data first, as they may never
    // have been allocated.
    explicit_bzero(m_MasterSecret, sizeof(m_MasterSecret));
    explicit_bzero(m_ClientWriteMac, sizeof(m_ClientWriteMac));
    explicit_bzero(m_ServerWriteMac, sizeof(m_ServerWriteMac));
    if (m_PreMasterSecret.GetData())
        explicit_bzero(m_PreMasterSecret.GetData(), m_PreMasterSecret.GetSize());
    if (m_KeyBlock.GetData())
        explicit_bzero(m_KeyBlock.GetData(), m_KeyBlock.GetSize());
}

// The pointers are set to null so that this can run repeatedly, from Reset and again from the
// destructor, and because DecryptRecord and EncryptAndSendContent take a null decoder or encoder
// as having no keys to work with.
void CStdSecureSession::ReleaseCipher()
{
    delete m_pEncoder;
    m_pEncoder = nullptr;
    delete m_pDecoder;
    m_pDecoder = nullptr;
    delete m_pCipher;
    m_pCipher = nullptr;
}

void CStdSecureSession::SetInnerConnection(IInternetConnection* pConnection, CBufferedStreamReader* pReader)
{
    TRACE_FRAME("SSS::SIC");
    CMutualExclusionLock lock(m_Mutex);
    AssignSticky(&m_pInner, pConnection);
    // The session owns its reader and deletes it when another replaces it. Passing the same reader
    // again must leave it alive, hence the comparison.
    if (m_pReader != pReader)
        delete m_pReader;
    m_pReader = pReader;
}

void CStdSecureSession::SetLogger(IXMLLogger* pLogger)
{
    TRACE_FRAME("SSS::SL");
    CMutualExclusionLock lock(m_Mutex);
    AssignSticky(&m_pLogger, pLogger);
}

void CStdSecureSession::SetExpectedHostName(const char* szHost)
{
    TRACE_FRAME("SSS::SEHN");
    CMutualExclusionLock lock(m_Mutex);
    m_strHostName = szHost ? szHost : "";
}

void CStdSecureSession::SetTrustStorePath(const char* szPath)
{
    TRACE_FRAME("SSS::STSP");
    CMutualExclusionLock lock(m_Mutex);
    m_strTrustStorePath = szPath ? szPath : "";
}

// Puts the session back before its first handshake message, while the inner connection, reader,
// logger, host name and trust store path stay. m_uiFatalAlerts is deliberately absent from the
// list below: ReadRecords compares it before and after a record to notice that a handler ended the
// connection, and a Reset inside that handler must not hide it.
void CStdSecureSession::Reset()
{
    TRACE_FRAME("SSS::Reset");
    CMutualExclusionLock lock(m_Mutex);
    m_iReadState = TLS_READ_HEADER;
    m_uiRecordBytesRead = 0;
    m_iSessionState = TLS_SESSION_INITIAL;
    m_bOpen = true;
    m_bEstablished = false;
    m_bLocalCipherChanged = false;
    m_bPeerCipherChanged = false;
    m_bHavePreMaster = false;
    m_bSuiteFound = false;
    m_iSuitePosition = -1;
    m_iCipherIndex = TLS_CIPHER_UNDEFINED;
    m_iMinorVersion = 0;
    m_ullWriteSequence = 0;
    m_ullReadSequence = 0;
    // True means that the next refused send is to be logged. The refusal clears it and a
    // successful encrypted send sets it again, so a run of refusals leaves one log entry and not
    // one for each record.
    m_bSendFailureMark = true;
    m_uiReadOffset = 0;
    // Setting the lengths to zero discards unread, pending and held bytes, while their blocks stay
    // allocated for reuse.
    m_uiUnread = 0;
    m_uiPendingLength = 0;
    m_uiHeldLength = 0;
    Md5Init(&m_HandshakeMd5);
    Sha1Init(&m_HandshakeSha1);
    explicit_bzero(m_MasterSecret, sizeof(m_MasterSecret));
    explicit_bzero(m_ClientFinished, sizeof(m_ClientFinished));
    explicit_bzero(m_ServerFinished, sizeof(m_ServerFinished));
    // A certificate of an earlier server must not stand in for a missing one.
    m_bHavePeerCertificate = false;
    m_bCertificateRequested = false;
    m_uiPeerCertificateLength = 0;
    m_PeerChain.clear();
    m_iKeyExchangeOutcome = 0;
    m_bRenegotiationSignalled = false;
    m_bRenegotiationInfoRefused = false;
    m_bCloseNotifySent = false;
    m_uiHandshakeHeld = 0;
    if (m_pReader)
        m_pReader->Reset();
    ReleaseCipher();
}

// ---- Logging ----

void CStdSecureSession::LogRecord(int iLevel, const char16_t* wszText, std::initializer_list<SLogParameter> parameters)
{
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
        return;
    TRACE_FRAME("SSS::LR");
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    for (const SLogParameter& parameter : parameters)
        AppendParameterElementInt64(message, parameter.m_wszName, parameter.m_llValue);
    LogXMLElement(&message.m_Document, m_pLogger, iLevel);
}

// ---- Connection operations ----

void CStdSecureSession::Disconnect()
{
    TRACE_FRAME("SSS::Disconnect");
    CMutualExclusionLock lock(m_Mutex);
    // An orderly end tells the peer that nothing was cut off.
    SendCloseNotify();
    // This must follow SendCloseNotify: it clears m_bOpen, and without that flag SendCloseNotify
    // sends nothing.
    CloseInner();
}

void CStdSecureSession::CloseInner()
{
    TRACE_FRAME("SSS::CI");
    LogRecord(LOG_LEVEL_WARNING, u"Disconnecting secure session.");
    m_bOpen = false;
    if (m_pInner)
        m_pInner->Disconnect();
}

void CStdSecureSession::AnswerCloseNotify()
{
    TRACE_FRAME("SSS::ACN");
    // The conditions are those of SendCloseNotify, plus an inner connection to send on. If one
    // fails, for instance because our own close notify has already gone out, there is no answer to
    // wait for and CloseInner ends the connection at once.
    if (m_pInner && m_bEstablished && m_bOpen && !m_bCloseNotifySent && m_bLocalCipherChanged)
    {
        m_bCloseNotifySent = true;
        LogRecord(LOG_LEVEL_WARNING, u"Disconnecting secure session.");
        // Cleared before the send, so that the session counts as closed while the answer may still
        // be queued. EncryptAndSendRecord does not look at this flag, so the alert still goes out.
        m_bOpen = false;
        // The inner connection closes once the answer has left it.
        CCloseAfterSend* pClose = new CCloseAfterSend(m_pInner);
        const uint8_t alert[2] = {TLS_ALERT_WARNING, TLS_ALERT_CLOSE_NOTIFY};
        // On success pClose belongs to the connection and may already have deleted itself, so it
        // must not be touched again. On failure nothing will call it back, so it is abandoned here
        // and the inner connection is closed directly.
        if (EncryptAndSendRecord(TLS_CONTENT_ALERT, sizeof(alert), alert, pClose))
        {
            LogRecord(LOG_LEVEL_STATUS, u"Sent close notify");
            return;
        }
        pClose->Abandon();
        m_pInner->Disconnect();
        return;
    }
    CloseInner();
}

void CStdSecureSession::SendCloseNotify()
{
    TRACE_FRAME("SSS::SCN");
    // Only on an established session that is still open: behind a fatal
    // alert nothing more is sent, and before the keys there is nothing to end.
    if (!m_bEstablished || !m_bOpen || m_bCloseNotifySent || !m_bLocalCipherChanged)
        return;
    // Set before the send and kept whatever its result, so at most one close notify is tried
    // between two calls of Reset.
    m_bCloseNotifySent = true;
    const uint8_t alert[2] = {TLS_ALERT_WARNING, TLS_ALERT_CLOSE_NOTIFY};
    EncryptAndSendRecord(TLS_CONTENT_ALERT, sizeof(alert), alert, nullptr);
    LogRecord(LOG_LEVEL_STATUS, u"Sent close notify");
}

int CStdSecureSession::GetCurrentWriteQueueLength()
{
    return m_pInner ? m_pInner->GetCurrentWriteQueueLength() : 0;
}

// What happens depends on the session state. Before the handshake is over the bytes are copied to
// m_PendingOutput and reported as sent; FlushPendingOutput encrypts them later. Once established
// they are encrypted and passed on at once, and in any other state 0 is returned. The result is
// the full size or 0, never a part.
int CStdSecureSession::Send(const void* pData, int iSize, IDataTransportHandler* pCompletion)
{
    TRACE_FRAME("SSS::Send");
    TRACE_WATCH(iSize);
    CMutualExclusionLock lock(m_Mutex);
    const int iState = m_iSessionState;
    TRACE_WATCH(iState);
    switch (iState)
    {
    case TLS_SESSION_INITIAL:
    case TLS_SESSION_HANDSHAKING:
    {
        // A client's first call starts the handshake, and this comes before the test for data, so
        // a call with no data can be used just to start it. A server does not send first: its
        // early data is only queued.
        if (iState == TLS_SESSION_INITIAL && !m_bServer)
        {
            m_iSessionState = TLS_SESSION_HANDSHAKING;
            SendClientHello();
        }
        if (!pData || iSize <= 0)
            return 0;
        // The sum is made in 64 bits, so that it cannot wrap round and ask for too small a block.
        uint8_t* pPending = GrowBlock(m_PendingOutput, (uint64_t)m_uiPendingLength + iSize);
        if (!pPending)
            return 0;
        memcpy(pPending + m_uiPendingLength, pData, iSize);
        m_uiPendingLength += iSize;
        lock.Unlock();
        // The bytes are ours now: the caller's block is done with, and its
        // handler must hear so exactly once, outside the lock.
        if (pCompletion)
            pCompletion->HandleData(pData, iSize, SEND_COMPLETION_OK);
        return iSize;
    }
    case TLS_SESSION_ESTABLISHED:
        if (!pData || iSize <= 0)
            return 0;
        return EncryptAndSendContent(TLS_CONTENT_APPLICATION_DATA, (uint32_t)iSize, pData, pCompletion) ? iSize : 0;
    default:
        return 0;
    }
}

int CStdSecureSession::Receive(void* pBuffer, int iSize)
{
    TRACE_FRAME("SSS::Receive");
    TRACE_WATCH(iSize);
    CMutualExclusionLock lock(m_Mutex);
    // New records are read only when all earlier plaintext has been handed out. With 100 bytes
    // unread and room for 60, the first call returns 60 and leaves offset 60 and 40 unread; the
    // second returns those 40 without touching the reader and sets the offset back to 0.
    if (m_uiUnread == 0)
        ReadRecords();
    if (m_uiUnread == 0 || iSize <= 0)
        return 0;
    const uint32_t uiCopy = std::min<uint32_t>(m_uiUnread, (uint32_t)iSize);
    memcpy(pBuffer, m_ReceivedData.GetData() + m_uiReadOffset, uiCopy);
    m_uiReadOffset += uiCopy;
    m_uiUnread -= uiCopy;
    if (m_uiUnread == 0)
        m_uiReadOffset = 0;
    return (int)uiCopy;
}

int CStdSecureSession::GetConnectionStatus()
{
    // The session's own flag comes first: the inner connection may still be open while the answer
    // to a close notify waits in its queue, yet for the caller the session is over.
    if (!m_bOpen)
        return CONNECTION_STATUS_CLOSED;
    return m_pInner ? m_pInner->GetConnectionStatus() : CONNECTION_STATUS_CLOSED;
}

int CStdSecureSession::Reconnect()
{
    TRACE_FRAME("SSS::Reconnect");
    // Reset comes before the inner reconnect, because the new connection begins with a new
    // handshake: old keys, sequence numbers and bytes left in the reader would not fit it.
    Reset();
    return m_pInner ? m_pInner->Reconnect() : RECONNECT_NOT_POSSIBLE;
}

int CStdSecureSession::GetReadQueueState()
{
    TRACE_FRAME("SSS::GRQS");
    CMutualExclusionLock lock(m_Mutex);
    if (m_uiUnread)
        return READ_QUEUE_INPUT_SIGNALLED;
    if (!m_pReader)
        return READ_QUEUE_CLOSED;
    // Input in the reader need not mean data for the caller: it may be a handshake record, an
    // alert or part of a record. So records are processed until plaintext appears or the reader
    // has no more input. If input is signalled but ReadRecords takes nothing, reading has ended,
    // and without that exit the loop would never finish.
    for (;;)
    {
        const int iState = m_pReader->GetReadQueueState();
        if (iState != READ_QUEUE_INPUT_SIGNALLED)
            return iState;
        const int iTaken = ReadRecords();
        if (m_uiUnread)
            return READ_QUEUE_INPUT_SIGNALLED;
        if (iTaken == 0)
            return READ_QUEUE_CLOSED;
    }
}

int CStdSecureSession::GetAvailableReadQueueLength()
{
    TRACE_FRAME("SSS::GARQL");
    CMutualExclusionLock lock(m_Mutex);
    if (m_uiUnread == 0)
        ReadRecords();
    return (int)m_uiUnread;
}

int CStdSecureSession::GetAvailableWriteQueueLength()
{
    if (!m_bEstablished || !m_pInner)
        return 0;
    const int iInner = m_pInner->GetAvailableWriteQueueLength();
    if (iInner <= 0)
        return iInner;
    // Leaves room for the MAC and the padding length byte that each record adds. With a 20-byte
    // MAC, 100 bytes free inside give 79, and 10 give 0 and not a negative number. A zero or
    // negative inner result was already passed on unchanged above.
    return std::max(iInner - (int)(TLS_MAC_SIZE + 1), 0);
}

int CStdSecureSession::GetMaxWriteQueueLength()
{
    return m_pInner ? m_pInner->GetMaxWriteQueueLength() : 0;
}

int64_t CStdSecureSession::GetOutputQueueDelayTime()
{
    return m_pInner ? m_pInner->GetOutputQueueDelayTime() : 0;
}

const char* CStdSecureSession::GetLocalAddress()
{
    return m_pInner ? m_pInner->GetLocalAddress() : "";
}

int CStdSecureSession::GetLocalPort()
{
    return m_pInner ? m_pInner->GetLocalPort() : 0;
}

void CStdSecureSession::SetLocalAddress(const char* szAddress)
{
    if (m_pInner)
        m_pInner->SetLocalAddress(szAddress);
}

void CStdSecureSession::SetLocalInterfaceName(const char16_t* wszName)
{
    if (m_pInner)
        m_pInner->SetLocalInterfaceName(wszName);
}

bool CStdSecureSession::Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                                IConnectionProtocolManagement* pManager)
{
    TRACE_FRAME("SSS::Connect");
    TRACE_WATCH(iPort);
    Reset();
    // Reset does not touch the host name, so a later Reconnect, which is given no host, still has
    // the one stored here.
    SetExpectedHostName(szHost);
    return m_pInner ? m_pInner->Connect(szHost, bAllowNameResolution, iPort, pManager) : false;
}

bool CStdSecureSession::IsInactiveLongerThan(int64_t llMicroseconds)
{
    return m_pInner ? m_pInner->IsInactiveLongerThan(llMicroseconds) : false;
}

int CStdSecureSession::GetReadState() const
{
    CMutualExclusionLock lock(m_Mutex);
    return m_iReadState;
}

int CStdSecureSession::GetMinorVersion() const
{
    CMutualExclusionLock lock(m_Mutex);
    return m_iMinorVersion;
}

int CStdSecureSession::GetCipherIndex() const
{
    CMutualExclusionLock lock(m_Mutex);
    return m_iCipherIndex;
}

uint64_t CStdSecureSession::GetWriteSequence() const
{
    CMutualExclusionLock lock(m_Mutex);
    return m_ullWriteSequence;
}

uint64_t CStdSecureSession::GetReadSequence() const
{
    CMutualExclusionLock lock(m_Mutex);
    return m_ullReadSequence;
}

void CStdSecureSession::GetSecurityDescription(char* szText, int iSize)
{
    TRACE_FRAME("SSS::GSD");
    if (!szText || iSize <= 0)
        return;
    CMutualExclusionLock lock(m_Mutex);
    char szDescription[51];
    // The minor version on the wire is one ahead of the TLS name: 1 is shown as "TLS 1.0", 2 as
    // "TLS 1.1", and 0 as "SSL 3.0".
    if (m_bEstablished)
        FormatText(szDescription, sizeof(szDescription), "%s.%d with %s", m_iMinorVersion ? "TLS 1" : "SSL 3",
                   m_iMinorVersion ? m_iMinorVersion - 1 : 0, GetTLSCipherName(m_iCipherIndex));
    else
        FormatText(szDescription, sizeof(szDescription), "%s", "SSL Handshake");
    // The text is cut to fit and always terminated: with iSize 8, "TLS 1.0 with AES-256" becomes
    // "TLS 1.0".
    const size_t uiLength = std::min(strlen(szDescription), (size_t)iSize - 1);
    memcpy(szText, szDescription, uiLength);
    szText[uiLength] = 0;
}

// ---- Record reading ----

void CStdSecureSession::FailReading()
{
    // Both states are needed: the first keeps ReadRecords from entering its loop until the next
    // Reset, the second makes Send return 0. Plaintext already received stays readable.
    m_iReadState = TLS_READ_STOPPED;
    m_iSessionState = TLS_SESSION_FAILED;
}

// Takes what the reader has, one record after another, and hands each whole one to HandleRecord.
// The read state and m_uiRecordBytesRead are members, so a record that arrives in pieces is
// continued by the next call. The result counts raw bytes taken, not plaintext: it can be positive
// while m_uiUnread is still 0.
int CStdSecureSession::ReadRecords()
{
    TRACE_FRAME("SSS::RR");
    // Receive, GetReadQueueState and GetAvailableReadQueueLength already hold this lock when they
    // call, and a handler further down may reach Reset, which takes it too. The mutex must
    // therefore allow the same thread to lock it again.
    CMutualExclusionLock lock(m_Mutex);
    if (!m_pReader || !m_bOpen)
        return 0;
    int iTaken = 0;
    // A handler may reconnect, and the Reset in that puts the read state back to TLS_READ_HEADER
    // as if nothing had happened. Only the changed counter then tells the loop that the connection
    // it was reading is gone.
    const uint32_t uiAlerts = m_uiFatalAlerts;
    while (m_iReadState != TLS_READ_STOPPED && m_uiFatalAlerts == uiAlerts)
    {
        if (m_iReadState == TLS_READ_HEADER)
        {
            const int iRead = m_pReader->Read(m_RecordHeader + m_uiRecordBytesRead,
                                              (int)(TLS_RECORD_HEADER_SIZE - m_uiRecordBytesRead), false);
            if (iRead <= 0)
                break;
            iTaken += iRead;
            m_uiRecordBytesRead += (uint32_t)iRead;
            if (m_uiRecordBytesRead < TLS_RECORD_HEADER_SIZE)
            {
                LogRecord(LOG_LEVEL_STATUS, u"Secure static record partial read",
                          {{u"Read-Size", (int64_t)m_uiRecordBytesRead}});
                continue;
            }
            m_ucRecordType = m_RecordHeader[0];
            m_ucRecordMajor = m_RecordHeader[1];
            m_ucRecordMinor = m_RecordHeader[2];
            // The length is two bytes, high byte first: 1 and 64 mean 320. It can therefore not
            // exceed 65535, which bounds the block allocated below.
            m_uiRecordLength = ((uint32_t)m_RecordHeader[3] << 8) | m_RecordHeader[4];
            if (m_uiRecordLength && !GrowBlock(m_RecordBody, m_uiRecordLength))
            {
                FailReading();
                break;
            }
            m_uiRecordBytesRead = 0;
            m_iReadState = TLS_READ_BODY;
        }
        // Reached right after a header and also when an earlier call stopped within the body. A
        // record of length 0 skips the read and is complete at once.
        if (m_uiRecordBytesRead < m_uiRecordLength)
        {
            const int iRead = m_pReader->Read(m_RecordBody.GetData() + m_uiRecordBytesRead,
                                              (int)(m_uiRecordLength - m_uiRecordBytesRead), false);
            if (iRead <= 0)
                break;
            iTaken += iRead;
            m_uiRecordBytesRead += (uint32_t)iRead;
            if (m_uiRecordBytesRead < m_uiRecordLength)
                continue;
        }
        // A whole record.
        m_uiRecordBytesRead = 0;
        const uint8_t* pData = m_RecordBody.GetData();
        uint32_t uiLength = m_uiRecordLength;
        // The flag is looked at for each record, so the change cipher spec record that sets it is
        // itself still read under the old state and the very next record is decrypted.
        if (m_bPeerCipherChanged)
        {
            if (!DecryptRecord())
            {
                m_iSessionState = TLS_SESSION_FAILED;
                LogRecord(LOG_LEVEL_ERROR, u"Failed to decrypt TLS record");
                ReportKeyExchangeOutcome();
                m_iReadState = TLS_READ_STOPPED;
                break;
            }
            pData = m_pRecordData;
            uiLength = m_uiRecordDataLength;
        }
        if (!HandleRecord(pData, uiLength))
        {
            FailReading();
            break;
        }
        m_iReadState = TLS_READ_HEADER;
    }
    return iTaken;
}

void CStdSecureSession::ComputeRecordMac(bool bSending, uint64_t ullSequence, uint8_t ucType, const uint8_t* pData,
                                         uint32_t uiLength, uint8_t* pOutput)
{
    if (m_iMinorVersion == 0)
    {
        // The client's secret covers what the client writes, so it applies when a client sends or
        // a server receives. The comparison gives true in just these two cases; in the other two
        // the server's secret is used.
        const bool bClientSecret = bSending != m_bServer;
        ComputeMacSSL(bClientSecret ? m_ClientWriteMac : m_ServerWriteMac, ullSequence, ucType, pData, uiLength,
                      pOutput);
        return;
    }
    // TLS puts 13 bytes before the content: sequence number, type, version and length. The length
    // is that of the content without MAC and padding, so a receiver must have removed both first;
    // 300 is written as 1, 44. The sequence number is not sent in the record, so both ends have to
    // count alike.
    uint8_t header[13];
    WriteSequence(header, ullSequence);
    header[8] = ucType;
    header[9] = 3;
    header[10] = (uint8_t)m_iMinorVersion;
    header[11] = (uint8_t)(uiLength >> 8);
    header[12] = (uint8_t)uiLength;
    CHMAC& mac = bSending ? m_SendMac : m_ReceiveMac;
    mac.Update(sizeof(header), header);
    mac.Update(uiLength, pData);
    mac.Final(TLS_MAC_SIZE, pOutput);
}

// Decrypts the body into m_DecryptedRecord, checks the padding, then the MAC over what remains. On
// success m_pRecordData points into that block and stays valid only until the block is swapped
// away or reused for the next record. Every failure after decryption starts leads to a fatal
// alert.
bool CStdSecureSession::DecryptRecord()
{
    TRACE_FRAME("SSS::DR");
    const uint32_t uiBody = m_uiRecordLength;
    TRACE_WATCH(uiBody);
    uint8_t* pPlain = GrowBlock(m_DecryptedRecord, std::max<uint32_t>(uiBody, 1));
    if (!pPlain || !m_pDecoder)
        return false;
    if (uiBody % m_uiBlockSize != 0)
    {
        LogRecord(LOG_LEVEL_ERROR, u"Invalid encryption data length",
                  {{u"Data-Length", (int64_t)uiBody}, {u"Cipher-Block-Size", (int64_t)m_uiBlockSize}});
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_DECRYPTION_FAILED);
        return false;
    }
    if (uiBody)
        m_pDecoder->Process(m_RecordBody.GetData(), pPlain, uiBody);
    // The room left for content and padding once the MAC and the padding length byte are taken
    // off. It is signed because a short body makes it negative: with a 20-byte MAC a body of 16
    // gives -5, so any padding value is too large and the record is refused. A body of 32 allows
    // padding up to 11.
    const int32_t iRemaining = (int32_t)uiBody - (int32_t)(TLS_MAC_SIZE + 1);
    const uint32_t uiPadding = uiBody ? pPlain[uiBody - 1] : 0;
    uint8_t mac[TLS_MAC_SIZE];
    if (uiBody == 0 || (int32_t)uiPadding > iRemaining)
    {
        // The MAC is computed all the same, so that the time taken tells
        // little about where the record went wrong.
        if (iRemaining >= 0)
            ComputeRecordMac(false, m_ullReadSequence, m_ucRecordType, pPlain, (uint32_t)iRemaining, mac);
        LogRecord(LOG_LEVEL_ERROR, u"Invalid encryption padding length",
                  {{u"Padding-length", (int64_t)uiPadding},
                   {u"Data-Length", (int64_t)uiBody},
                   {u"Remaining-Length", (int64_t)iRemaining}});
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_DECRYPTION_FAILED);
        return false;
    }
    // With a body of 48, a padding byte of 7 and a 20-byte MAC this gives 20: content in bytes 0
    // to 19, the MAC in 20 to 39, padding in 40 to 46 and its length in 47. The check above
    // ensures that the subtraction cannot go below zero.
    const uint32_t uiPlain = uiBody - uiPadding - (TLS_MAC_SIZE + 1);
    // TLS fixes every padding byte to the padding length; SSL 3.0 leaves them
    // free. A wrong byte counts as a MAC failure, with the MAC computed.
    uint8_t ucPaddingDifference = 0;
    // Differences are gathered with OR and the loop does not stop at the first wrong byte, so its
    // length does not depend on where the padding is wrong. The last byte is left out, as it is
    // the padding length itself.
    if (m_iMinorVersion != 0)
        for (uint32_t i = uiPlain + TLS_MAC_SIZE; i < uiBody - 1; ++i)
            ucPaddingDifference |= (uint8_t)(pPlain[i] ^ uiPadding);
    ComputeRecordMac(false, m_ullReadSequence, m_ucRecordType, pPlain, uiPlain, mac);
    const bool bMacMatches = ConstantTimeEquals(mac, pPlain + uiPlain, TLS_MAC_SIZE);
    if (!bMacMatches || ucPaddingDifference != 0)
    {
        LogRecord(LOG_LEVEL_ERROR, u"Invalid record hash value", {{u"Seq-Num", (int64_t)m_ullReadSequence}});
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_BAD_RECORD_MAC);
        return false;
    }
    m_pRecordData = pPlain;
    m_uiRecordDataLength = uiPlain;
    // Counts only records that passed all checks. Records read before the peer changed its cipher
    // do not come through here and are not counted.
    ++m_ullReadSequence;
    return true;
}

// False makes ReadRecords stop for good; true lets it go on. True does not mean that the record
// had an effect: an alert that is too short, for example, is ignored and still returns true.
bool CStdSecureSession::HandleRecord(const uint8_t* pData, uint32_t uiLength)
{
    TRACE_FRAME("SSS::HR");
    TRACE_WATCH(m_ucRecordType);
    TRACE_WATCH(uiLength);
    switch (m_ucRecordType)
    {
    case TLS_CONTENT_CHANGE_CIPHER_SPEC:
        return HandleChangeCipherSpec();
    case TLS_CONTENT_ALERT:
        return HandleAlert(pData, uiLength);
    case TLS_CONTENT_HANDSHAKE:
        return HandleHandshakeRecord(pData, uiLength);
    case TLS_CONTENT_APPLICATION_DATA:
        return HandleApplicationData(pData, uiLength);
    default:
        LogRecord(LOG_LEVEL_WARNING, u"Unknown TLS content type", {{u"Type", (int64_t)m_ucRecordType}});
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_UNEXPECTED_MESSAGE);
        return false;
    }
}

bool CStdSecureSession::HandleChangeCipherSpec()
{
    TRACE_FRAME("SSS::HCCS");
    if (!m_bHavePreMaster)
    {
        LogRecord(LOG_LEVEL_ERROR, u"Peer changing cipher without pre-master-secret");
        return true;
    }
    // A handshake message must not straddle the change of keys.
    if (m_uiHandshakeHeld)
    {
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_UNEXPECTED_MESSAGE);
        return false;
    }
    m_bPeerCipherChanged = true;
    LogRecord(LOG_LEVEL_STATUS, u"Peer Changing Cipher");
    return true;
}

bool CStdSecureSession::HandleAlert(const uint8_t* pData, uint32_t uiLength)
{
    TRACE_FRAME("SSS::HA");
    // A record too short for level and description is logged and ignored.
    const int iLevel = uiLength >= 1 ? pData[0] : -1;
    const int iDescription = uiLength >= 2 ? pData[1] : -1;
    // The peer's orderly close is no error.
    const bool bCloseNotify = iDescription == TLS_ALERT_CLOSE_NOTIFY && iLevel == TLS_ALERT_WARNING;
    LogRecord(bCloseNotify ? LOG_LEVEL_STATUS : LOG_LEVEL_ERROR, u"Received alert",
              {{u"Type", (int64_t)iLevel}, {u"Description", (int64_t)iDescription}});
    if (uiLength < 2)
        return true;
    // Level and description are packed into one number: level 2 with description 40 becomes 552.
    m_iLastReceivedAlert = iLevel * 256 + iDescription;
    if (bCloseNotify)
    {
        // Answered with our own, then the connection is closed; data read
        // before it stays readable.
        ++m_uiFatalAlerts;
        AnswerCloseNotify();
        return true;
    }
    // Other warnings end with the log entry above. After a fatal alert a server closes, while a
    // client starts over through Reconnect, whose Reset sets m_bOpen again and drops any unread
    // plaintext.
    if (iLevel == TLS_ALERT_FATAL)
    {
        ++m_uiFatalAlerts;
        m_bOpen = false;
        if (m_bServer)
            CloseInner();
        else
            Reconnect();
    }
    return true;
}

bool CStdSecureSession::HandleApplicationData(const uint8_t* pData, uint32_t uiLength)
{
    TRACE_FRAME("SSS::HAD");
    TRACE_WATCH(uiLength);
    if (uiLength == 0)
        return true;
    // Data before the handshake is over would arrive unauthenticated.
    if (!m_bEstablished || !m_bPeerCipherChanged)
    {
        SendAlert(TLS_ALERT_FATAL, TLS_ALERT_UNEXPECTED_MESSAGE);
        return false;
    }
    const uint8_t* pDecrypted = m_DecryptedRecord.GetData();
    // The block can be taken over only if the data really lies in it, which the pointer range
    // shows. pDecrypted was fetched before the swap and so still points to the same bytes, now
    // held by m_ReceivedData, which makes the offset correct.
    if (m_uiUnread == 0 && pDecrypted && pData >= pDecrypted &&
        pData + uiLength <= pDecrypted + m_DecryptedRecord.GetSize())
    {
        // Nothing unread: the decrypted record becomes the unread data as it
        // lies, and the old block takes the next record.
        std::swap(m_ReceivedData, m_DecryptedRecord);
        m_uiReadOffset = (uint32_t)(pData - pDecrypted);
        m_uiUnread = uiLength;
        return true;
    }
    // Otherwise the data is appended. With 40 bytes unread at offset 60 and 100 new ones, the 40
    // move to the front, the block grows to hold 140 and the new bytes go in at 40. The two ranges
    // can overlap, hence memmove.
    if (m_uiReadOffset && m_uiUnread)
        memmove(m_ReceivedData.GetData(), m_ReceivedData.GetData() + m_uiReadOffset, m_uiUnread);
    m_uiReadOffset = 0;
    uint8_t* pReceived = GrowBlock(m_ReceivedData, (uint64_t)m_uiUnread + uiLength);
    if (!pReceived)
        return false;
    memcpy(pReceived + m_uiUnread, pData, uiLength);
    m_uiUnread += uiLength;
    return true;
}

// ---- Sending ----

bool CStdSecureSession::SendPlain(const uint8_t* pRecord, uint32_t uiLength)
{
    // While a flight is held, plain records join the same block as encrypted ones, so they leave
    // in the order in which they were made.
    if (m_iHoldOutput > 0)
        return HoldOutput(pRecord, uiLength);
    if (!m_pInner)
        return false;
    return m_pInner->Send(pRecord, (int)uiLength, nullptr) == (int)uiLength;
}

bool CStdSecureSession::HoldOutput(const uint8_t* pRecord, uint32_t uiLength)
{
    uint8_t* pHeld = GrowBlock(m_HeldOutput, (uint64_t)m_uiHeldLength + uiLength);
    if (!pHeld)
        return false;
    memcpy(pHeld + m_uiHeldLength, pRecord, uiLength);
    m_uiHeldLength += uiLength;
    return true;
}

void CStdSecureSession::FlushHeldOutput()
{
    TRACE_FRAME("SSS::FHO");
    TRACE_WATCH(m_uiHeldLength);
    if (!m_uiHeldLength)
        return;
    const int iLength = (int)m_uiHeldLength;
    m_uiHeldLength = 0;
    if ((!m_pInner || m_pInner->Send(m_HeldOutput.GetData(), iLength, nullptr) != iLength) && m_bSendFailureMark)
    {
        LogRecord(LOG_LEVEL_WARNING, u"Failed to send encrypted record",
                  {{u"Size", (int64_t)iLength}, {u"Sequence", (int64_t)m_ullWriteSequence}});
        m_bSendFailureMark = false;
    }
}

bool CStdSecureSession::EncryptAndSendContent(uint8_t ucType, uint32_t uiLength, const void* pData,
                                              IDataTransportHandler* pContext)
{
    TRACE_FRAME("SSS::EASC");
    TRACE_WATCH(uiLength);
    if (!m_bHavePreMaster || !m_pEncoder)
        return false;
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    // Content of several records goes to the connection in one send, whole or
    // not at all: a refusal half way would leave part of it on the wire while
    // the caller hears that nothing was sent, and sends it all again.
    const bool bGather = uiLength > TLS_MAX_FRAGMENT && m_iHoldOutput == 0;
    const uint64_t ullSequence = m_ullWriteSequence;
    // Each record moves the encoder's IV on, and m_SavedIV remembers only the state before the
    // latest record. Taking back several records needs this separate copy from before the first.
    uint8_t iv[sizeof(m_SavedIV)];
    if (bGather)
    {
        memcpy(iv, m_pEncoder->GetIV(), m_uiIVSize);
        ++m_iHoldOutput;
    }
    bool bDone = true;
    for (uint32_t uiDone = 0; uiDone < uiLength && bDone;)
    {
        // With a limit of 16384, content of 40000 bytes becomes records of 16384, 16384 and 7232.
        // Content of length 0 makes no record and counts as done.
        const uint32_t uiChunk = std::min(TLS_MAX_FRAGMENT, uiLength - uiDone);
        const bool bLast = uiDone + uiChunk == uiLength;
        // The handler goes with the last record, so it hears once, about the whole content. When
        // gathering it must be null here, since EncryptAndSendRecord holds a record only without a
        // handler; the single send below passes it on.
        bDone = EncryptAndSendRecord(ucType, uiChunk, pBytes + uiDone, bLast && !bGather ? pContext : nullptr);
        uiDone += uiChunk;
    }
    if (!bGather)
        return bDone;
    --m_iHoldOutput;
    const int iLength = (int)m_uiHeldLength;
    m_uiHeldLength = 0;
    if (bDone && m_pInner && m_pInner->Send(m_HeldOutput.GetData(), iLength, pContext) == iLength)
    {
        m_bSendFailureMark = true;
        return true;
    }
    if (bDone && m_bSendFailureMark)
    {
        LogRecord(LOG_LEVEL_WARNING, u"Failed to send encrypted record",
                  {{u"Size", (int64_t)iLength}, {u"Sequence", (int64_t)m_ullWriteSequence}});
        m_bSendFailureMark = false;
    }
    // None of these records reached the connection, so the sequence number and IV go back to where
    // they were. Otherwise the next record would be made with values the peer does not expect, and
    // its MAC check would fail.
    m_ullWriteSequence = ullSequence;
    memcpy(m_pEncoder->GetIV(), iv, m_uiIVSize);
    return false;
}

bool CStdSecureSession::EncryptAndSendRecord(uint8_t ucType, uint32_t uiLength, const uint8_t* pData,
                                             IDataTransportHandler* pContext)
{
    TRACE_FRAME("SSS::EASR");
    TRACE_WATCH(uiLength);
    const uint32_t uiBlock = m_uiBlockSize;
    // Content, MAC and length byte are rounded up to whole blocks. With 16-byte blocks and a
    // 20-byte MAC, 20 bytes of content make 41, rounded to 48 with padding 7; 11 bytes make
    // exactly 32 with padding 0.
    const uint32_t uiBody = (uiLength + TLS_MAC_SIZE + 1 + uiBlock - 1) / uiBlock * uiBlock;
    // The length field has two bytes. This test and the allocation below come before the sequence
    // number or IV is touched, so these failures have nothing to take back.
    if (uiBody >= 65536)
        return false;
    const uint32_t uiPadding = uiBody - uiLength - TLS_MAC_SIZE - 1;
    // A record of a held flight is made where it waits, behind the others.
    const bool bHold = m_iHoldOutput > 0 && !pContext;
    const uint32_t uiOffset = bHold ? m_uiHeldLength : 0;
    uint8_t* pRecord = GrowBlock(bHold ? m_HeldOutput : m_OutgoingRecord,
                                 (uint64_t)uiOffset + TLS_RECORD_HEADER_SIZE + uiBody);
    if (!pRecord)
        return false;
    // The offset is added only after GrowBlock, which may have moved the held records to a new
    // block.
    pRecord += uiOffset;
    pRecord[0] = ucType;
    pRecord[1] = 3;
    pRecord[2] = (uint8_t)m_iMinorVersion;
    pRecord[3] = (uint8_t)(uiBody >> 8);
    pRecord[4] = (uint8_t)uiBody;
    uint8_t* pBody = pRecord + TLS_RECORD_HEADER_SIZE;
    uint8_t mac[TLS_MAC_SIZE];
    ComputeRecordMac(true, m_ullWriteSequence, ucType, pData, uiLength, mac);
    // Kept so that a refused record can be taken back as if never made.
    memcpy(m_SavedIV, m_pEncoder->GetIV(), m_uiIVSize);
    // The whole blocks of the caller's data are encrypted straight into the
    // record; the rest of it, the MAC and the padding after them.
    const uint32_t uiWhole = uiLength - uiLength % uiBlock;
    if (uiWhole)
        m_pEncoder->Process(pData, pBody, uiWhole);
    // For 20 bytes of content and 16-byte blocks, 16 are already encrypted and the tail is 32
    // bytes: 4 of content, 20 of MAC and 8 of padding with its length byte. It is encrypted in
    // place, and as the encoder carries its IV from one call to the next, both calls give the same
    // result as one.
    uint8_t* pTail = pBody + uiWhole;
    if (uiLength > uiWhole)
        memcpy(pTail, pData + uiWhole, uiLength - uiWhole);
    memcpy(pBody + uiLength, mac, TLS_MAC_SIZE);
    // The length byte has the same value as the padding bytes, so one fill of uiPadding + 1 bytes
    // writes both: eight bytes of 7 for padding 7.
    memset(pBody + uiLength + TLS_MAC_SIZE, (int)uiPadding, uiPadding + 1);
    m_pEncoder->Process(pTail, pTail, uiBody - uiWhole);
    ++m_ullWriteSequence;
    const int iRecordSize = (int)(TLS_RECORD_HEADER_SIZE + uiBody);
    // A held flight goes out whole in one send (see HandleHandshakeRecord and
    // EncryptAndSendContent).
    if (bHold)
    {
        // A held record counts as sent here, with sequence number and IV moved on. Taking it back
        // after a refused send is left to the caller that gathers, as in EncryptAndSendContent.
        m_uiHeldLength += (uint32_t)iRecordSize;
        return true;
    }
    if (m_pInner && m_pInner->Send(pRecord, iRecordSize, pContext) == iRecordSize)
    {
        m_bSendFailureMark = true;
        return true;
    }
    if (m_bSendFailureMark)
    {
        LogRecord(LOG_LEVEL_WARNING, u"Failed to send encrypted record",
                  {{u"Size", (int64_t)iRecordSize}, {u"Sequence", (int64_t)m_ullWriteSequence}});
        m_bSendFailureMark = false;
    }
    // The connection did not take the record, so number and IV return to their values before it,
    // and the same content can be sent again later as the next record.
    --m_ullWriteSequence;
    memcpy(m_pEncoder->GetIV(), m_SavedIV, m_uiIVSize);
    return false;
}

void CStdSecureSession::SendAlert(uint8_t ucLevel, uint8_t ucDescription)
{
    TRACE_FRAME("SSS::SA");
    TRACE_WATCH(ucLevel);
    TRACE_WATCH(ucDescription);
    const uint8_t alert[2] = {ucLevel, ucDescription};
    // Our own cipher change decides the form: after it the peer expects every record encrypted,
    // before it the alert goes out as a plain seven-byte record, five of header and two of
    // content.
    if (m_bLocalCipherChanged)
    {
        if (m_bHavePreMaster)
            EncryptAndSendRecord(TLS_CONTENT_ALERT, sizeof(alert), alert, nullptr);
    }
    else
    {
        const uint8_t record[7] = {TLS_CONTENT_ALERT, 3, (uint8_t)m_iMinorVersion, 0, 2, ucLevel, ucDescription};
        SendPlain(record, sizeof(record));
    }
    LogRecord(LOG_LEVEL_WARNING, u"Sent Alert",
              {{u"Level", (int64_t)ucLevel},
               {u"Description", (int64_t)ucDescription},
               {u"Local-cipher-changed", (int64_t)m_bLocalCipherChanged}});
    m_iLastSentAlert = ucLevel * 256 + ucDescription;
    // The alert ends what is held: it goes out behind it, now.
    FlushHeldOutput();
    // The flush above must come first: CloseInner disconnects, and the Reset within Reconnect sets
    // the held length to zero, so the alert would be lost. When this returns on a client, the
    // session state is that of a fresh start, and callers must not rely on values from before.
    if (ucLevel == TLS_ALERT_FATAL)
    {
        ++m_uiFatalAlerts;
        m_bOpen = false;
        if (m_bServer)
            CloseInner();
        else
            Reconnect();
    }
}

void CStdSecureSession::FlushPendingOutput()
{
    TRACE_FRAME("SSS::FPO");
    TRACE_WATCH(m_uiPendingLength);
    // No handler is passed, because Send already told each caller's handler when it copied the
    // bytes into the queue.
    if (m_uiPendingLength)
        EncryptAndSendContent(TLS_CONTENT_APPLICATION_DATA, m_uiPendingLength, m_PendingOutput.GetData(), nullptr);
    m_uiPendingLength = 0;
}
