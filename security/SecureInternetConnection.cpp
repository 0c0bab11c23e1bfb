/*
 * Puts an encrypted packet session between a user and an inner connection. Send passes plain bytes
 * to the session under m_Lock; the session hands finished packets back through
 * SendSecurePacketData, which leaves its verdict in m_iSendResult for Send to read. Reading is
 * pull driven: Receive and the read queue queries call ProcessPacket, which gathers one packet in
 * m_pFetch, gives it to the session and finds the plain bytes in m_pDecoded through
 * DeliverDecodedData. Errors from either direction set m_bFailed, which only ResetSession clears.
 */
#include "security/SecureInternetConnection.h"

#include "documents/XMLRecords.h"
#include "foundation/ByteOrder.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/TraceFrame.h"
#include "foundation/netside/BufferedStreamReader.h"
#include "security/CryptoFatal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

CSecureInternetConnection::CSecureInternetConnection()
{
    TRACE_FRAME("SIC::SIC");
    m_pDecoded = static_cast<uint8_t*>(malloc(SECURE_PACKET_MAX_SIZE));
    m_pFetch = static_cast<uint8_t*>(malloc(SECURE_PACKET_MAX_SIZE));
    if (!m_pDecoded || !m_pFetch)
        CryptoFatalError("Secure connection buffer allocation failed.");
    // The session is reference counted and this object holds one reference, given back in the
    // destructor. The handler is set last, when both buffers exist, because DeliverDecodedData
    // copies into m_pDecoded.
    m_pSession = new AutoDeleteThreadObjectImpl<SecureSession>();
    m_pSession->AddRef();
    m_pSession->SetHandler(this);
}

CSecureInternetConnection::~CSecureInternetConnection()
{
    TRACE_FRAME("SIC::~SIC");
    // Packets still on their way keep the session alive; it must not call
    // back into this object any more.
    m_pSession->SetHandler(nullptr);
    m_pSession->SetLogger(nullptr);
    m_pSession->Release();
    ReleaseSticky(&m_pLogger);
    free(m_pDecoded);
    free(m_pFetch);
}

void CSecureInternetConnection::SetInnerConnection(IInternetConnection* pConnection, CBufferedStreamReader* pReader)
{
    m_pInner = pConnection;
    m_pInnerReader = pReader;
}

void CSecureInternetConnection::SetLogger(IXMLLogger* pLogger)
{
    // Both this object and the session get the logger under m_Lock, which Send and ProcessPacket
    // hold while the session works and may log.
    CMutualExclusionLock lock(m_Lock);
    AssignSticky(&m_pLogger, pLogger);
    m_pSession->SetLogger(pLogger);
}

void CSecureInternetConnection::ResetSession()
{
    TRACE_FRAME("SIC::RS");
    CMutualExclusionLock lock(m_Lock);
    // Session, buffers and failure flag are cleared together: half a fetched packet or an unread
    // decoded rest belongs to the old stream and would be misread at the start of the new one.
    // Disconnect, Reconnect and Connect do this before they touch the inner connection.
    m_pSession->Reset();
    m_iDecodedLength = 0;
    m_iReadPosition = 0;
    m_iFetched = 0;
    // Zero is only a placeholder; FetchPacket sets the header size again whenever nothing has been
    // fetched.
    m_iNeeded = 0;
    m_iSendResult = 0;
    m_bFailed = false;
}

// ---- Gathering -----------------------------------------------------------------

bool CSecureInternetConnection::FetchPacket()
{
    TRACE_FRAME("SIC::FP");
    if (m_bFailed || !m_pInnerReader)
        return false;
    // Only a new packet starts with the header size. A call that resumes a partly fetched packet
    // keeps the m_iNeeded worked out earlier, so a packet may arrive over any number of calls.
    if (m_iFetched == 0)
        m_iNeeded = SECURE_FETCH_HEADER;
    while (m_iFetched < m_iNeeded)
    {
        if (m_pInnerReader->GetReadQueueState() != READ_QUEUE_INPUT_SIGNALLED)
            return false;
        const int iRead = m_pInnerReader->Read(m_pFetch + m_iFetched, m_iNeeded - m_iFetched, false);
        if (iRead > 0)
            m_iFetched += iRead;
        if (m_iFetched < m_iNeeded)
            return false;
        // The header is complete and the length not yet known. The total is the big-endian number
        // in bytes 3 to 6 and counts the 8 bytes already here: with a total of 108, m_iNeeded
        // becomes 108 and the loop goes on for the other 100.
        if (m_iFetched == SECURE_FETCH_HEADER && m_iNeeded == SECURE_FETCH_HEADER)
        {
            const uint32_t uiTotal = ReadUInt32BE(m_pFetch + 3);
            TRACE_WATCH(uiTotal);
            if (uiTotal > (uint32_t)SECURE_PACKET_MAX_SIZE)
            {
                HandleSessionErrorText(u"Fetch buffer overflow");
                return false;
            }
            // Shorter than a header and its trailing byte: no packet can be
            // that, and the stream's packet boundaries are lost.
            if (uiTotal < (uint32_t)SECURE_PACKET_OVERHEAD)
            {
                HandleSessionErrorText(u"Secure packet too short");
                return false;
            }
            m_iNeeded = (int)uiTotal;
        }
    }
    return true;
}

void CSecureInternetConnection::ProcessPacket()
{
    // A packet is taken only when the decoded buffer is empty, because DeliverDecodedData
    // overwrites it from the start. The bytes of later packets wait in the inner reader meanwhile.
    if (m_iDecodedLength != 0 || !FetchPacket())
        return;
    CMutualExclusionLock lock(m_Lock);
    m_pSession->ReceiveSecurePacket(m_pFetch, m_iFetched);
    // Emptied whether or not the packet gave data. A packet that serves only the session leaves
    // m_iDecodedLength at 0, and the next call gathers the following one.
    m_iFetched = 0;
}

// ---- Connection operations ---------------------------------------------------------

void CSecureInternetConnection::Disconnect()
{
    TRACE_FRAME("SIC::Disconnect");
    ResetSession();
    if (m_pInner)
        m_pInner->Disconnect();
}

int CSecureInternetConnection::GetCurrentWriteQueueLength()
{
    return m_pInner ? m_pInner->GetCurrentWriteQueueLength() : 0;
}

int CSecureInternetConnection::Send(const void* pData, int iSize, IDataTransportHandler* pCompletion)
{
    TRACE_FRAME("SIC::Send");
    TRACE_WATCH(iSize);
    if (m_bFailed)
        return -1;
    int iResult;
    {
        CMutualExclusionLock lock(m_Lock);
        // Stays 0 when the session sends nothing during this call, for instance because it keeps
        // the packet waiting; Send then answers iSize as for a sent packet. Only a negative value
        // from SendSecurePacketData is passed on as the result.
        m_iSendResult = 0;
        m_pSession->SendSecurePacket(pData, iSize);
        iResult = m_iSendResult < 0 ? m_iSendResult : iSize;
        // Data the session refused (too long for one packet) was not sent.
        if (m_bFailed)
            iResult = -1;
    }
    // The session has copied or sent the bytes: the caller's block is done
    // with. Called outside the lock, as connections do.
    if (pCompletion)
        pCompletion->HandleData(pData, iSize, 0);
    return iResult;
}

int CSecureInternetConnection::Receive(void* pBuffer, int iSize)
{
    TRACE_FRAME("SIC::Receive");
    TRACE_WATCH(iSize);
    ProcessPacket();
    // A negative iSize counts as 0. With 100 decoded bytes, 60 of them read, a request for 64 gets
    // the last 40, and the buffer is then marked empty so that the next packet can come in.
    const int iCount = std::min(m_iDecodedLength - m_iReadPosition, std::max(iSize, 0));
    if (iCount <= 0)
        return 0;
    memcpy(pBuffer, m_pDecoded + m_iReadPosition, (size_t)iCount);
    m_iReadPosition += iCount;
    if (m_iReadPosition >= m_iDecodedLength)
    {
        m_iDecodedLength = 0;
        m_iReadPosition = 0;
    }
    return iCount;
}

int CSecureInternetConnection::GetConnectionStatus()
{
    return m_pInner ? m_pInner->GetConnectionStatus() : CONNECTION_STATUS_CLOSED;
}

int CSecureInternetConnection::Reconnect()
{
    TRACE_FRAME("SIC::Reconnect");
    ResetSession();
    return m_pInner ? m_pInner->Reconnect() : RECONNECT_NOT_POSSIBLE;
}

int CSecureInternetConnection::GetReadQueueState()
{
    TRACE_FRAME("SIC::GRQS");
    if (m_bFailed)
        return READ_QUEUE_CLOSED;
    // Asking for the state also moves the session on, so polling alone carries it through packets
    // that hold no user data. The failure flag is tested again afterwards because the packet just
    // handled may have set it.
    ProcessPacket();
    if (m_bFailed)
        return READ_QUEUE_CLOSED;
    // Decoded bytes are reported before the inner reader is asked, so they can still be read after
    // the inner connection has closed.
    if (m_iDecodedLength > 0)
        return READ_QUEUE_INPUT_SIGNALLED;
    if (!m_pInnerReader)
        return READ_QUEUE_CLOSED;
    const int iState = m_pInnerReader->GetReadQueueState();
    // Raw bytes of a packet not yet whole are nothing to read.
    return iState == READ_QUEUE_INPUT_SIGNALLED ? READ_QUEUE_OPEN : iState;
}

int CSecureInternetConnection::GetAvailableReadQueueLength()
{
    TRACE_FRAME("SIC::GARQL");
    if (m_bFailed)
        return 0;
    if (m_iDecodedLength > 0)
        return m_iDecodedLength - m_iReadPosition;
    if (!m_pInnerReader || m_pInnerReader->GetAvailableReadQueueState() == 0)
        return 0;
    ProcessPacket();
    return m_iDecodedLength - m_iReadPosition;
}

int CSecureInternetConnection::GetAvailableWriteQueueLength()
{
    if (m_bFailed || !m_pInner)
        return 0;
    {
        CMutualExclusionLock lock(m_Lock);
        // While the session holds packets back, no room is reported, so a caller that respects the
        // answer doesn't pile up more behind them.
        if (m_pSession->GetWaitingPacketCount() > 0)
            return 0;
    }
    return m_pInner->GetAvailableWriteQueueLength();
}

int CSecureInternetConnection::GetMaxWriteQueueLength()
{
    return m_pInner ? m_pInner->GetMaxWriteQueueLength() : 0;
}

int64_t CSecureInternetConnection::GetOutputQueueDelayTime()
{
    return m_pInner ? m_pInner->GetOutputQueueDelayTime() : 0;
}

const char* CSecureInternetConnection::GetLocalAddress()
{
    return m_pInner ? m_pInner->GetLocalAddress() : "";
}

int CSecureInternetConnection::GetLocalPort()
{
    return m_pInner ? m_pInner->GetLocalPort() : 0;
}

void CSecureInternetConnection::SetLocalAddress(const char* szAddress)
{
    if (m_pInner)
        m_pInner->SetLocalAddress(szAddress);
}

void CSecureInternetConnection::SetLocalInterfaceName(const char16_t* wszName)
{
    if (m_pInner)
        m_pInner->SetLocalInterfaceName(wszName);
}

bool CSecureInternetConnection::Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                                        IConnectionProtocolManagement* pManager)
{
    TRACE_FRAME("SIC::Connect");
    TRACE_WATCH(iPort);
    ResetSession();
    return m_pInner && m_pInner->Connect(szHost, bAllowNameResolution, iPort, pManager);
}

bool CSecureInternetConnection::IsInactiveLongerThan(int64_t llMicroseconds)
{
    return m_pInner && m_pInner->IsInactiveLongerThan(llMicroseconds);
}

// ---- Session handler -------------------------------------------------------------------

int CSecureInternetConnection::SendSecurePacketData(const void* pPacket, int iLength,
                                                    IDataTransportHandler* pCompletion, uint8_t)
{
    TRACE_FRAME("SIC::SSPD");
    TRACE_WATCH(iLength);
    if (!m_pInner)
    {
        m_iSendResult = -1;
        return -1;
    }
    const int iSent = m_pInner->Send(pPacket, iLength, pCompletion);
    // A partial send counts as a failure, since a packet is useful to the peer only as a whole.
    m_iSendResult = iSent == iLength ? iSent : -1;
    // The packet has taken its place in the key stream (or in the set-up):
    // the peer would decode everything after it wrongly, so the connection
    // cannot go on.
    if (iSent != iLength)
        HandleSessionErrorText(u"Secure packet could not be sent");
    return iSent;
}

void CSecureInternetConnection::DeliverDecodedData(const void* pData, int iLength)
{
    const int iCount = std::clamp(iLength, 0, SECURE_PACKET_MAX_SIZE);
    if (iCount > 0)
        memcpy(m_pDecoded, pData, (size_t)iCount);
    m_iDecodedLength = iCount;
    m_iReadPosition = 0;
}

void CSecureInternetConnection::HandleSessionStatusText(const char16_t* wszText)
{
    LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_STATUS, wszText);
}

void CSecureInternetConnection::HandleSessionErrorText(const char16_t* wszText)
{
    // Takes no lock itself, as it can run inside Send, which already holds m_Lock; the flag is
    // atomic for that reason.
    m_bFailed = true;
    LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_ERROR, wszText);
}
