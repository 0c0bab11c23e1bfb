#pragma once
// The packet session on a connection: a decorator of an inner connection.
// What the user sends goes through the session and leaves as packets on the
// inner connection; what arrives is gathered into whole packets, given to the
// session, and the decoded bytes are read by the user. It is also the
// session's handler.
//
// The connection context makes one (AutoDeleteThreadObjectImpl) when a
// messaging connection starts with 0xCE, hands it the connection and the
// buffered reader that already holds its first bytes, and then reads it
// through a new buffered reader of its own.
//
// An error of the session (or a packet too long or too short to be one) makes
// the connection failed: Send answers -1, the read queue is closed and
// nothing is gathered until Disconnect, Reconnect or Connect resets it.

#include "foundation/MutualExclusion.h"
#include "net/ConnectionInterfaces.h"
#include "security/PacketSecureSession.h"

#include <atomic>
#include <cstdint>

class CBufferedStreamReader;
class IXMLLogger;

// Bytes needed before a packet's length is known.
constexpr int SECURE_FETCH_HEADER = 8;

class CSecureInternetConnection : public IInternetConnection, public ISecureSessionHandler
{
public:
    CSecureInternetConnection();
    ~CSecureInternetConnection() override;
    CSecureInternetConnection(const CSecureInternetConnection&) = delete;
    CSecureInternetConnection& operator=(const CSecureInternetConnection&) = delete;

    // Neither is counted: the connection context keeps both alive as long
    // as this object.
    void SetInnerConnection(IInternetConnection* pConnection, CBufferedStreamReader* pReader);
    void SetLogger(IXMLLogger* pLogger);
    void ResetSession();
    bool IsFailed() const { return m_bFailed; }
    SecureSession* GetSession() { return m_pSession; }

    // IInternetConnection
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    int Send(const void* pData, int iSize, IDataTransportHandler* pCompletion) override;
    int Receive(void* pBuffer, int iSize) override;
    int GetConnectionStatus() override;
    int Reconnect() override;
    int GetReadQueueState() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaxWriteQueueLength() override;
    int64_t GetOutputQueueDelayTime() override;
    const char* GetLocalAddress() override;
    int GetLocalPort() override;
    void SetLocalAddress(const char* szAddress) override;
    void SetLocalInterfaceName(const char16_t* wszName) override;
    bool Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                 IConnectionProtocolManagement* pManager) override;
    bool IsInactiveLongerThan(int64_t llMicroseconds) override;

    // ISecureSessionHandler
    int SendSecurePacketData(const void* pPacket, int iLength, IDataTransportHandler* pCompletion,
                             uint8_t bFlag) override;
    void DeliverDecodedData(const void* pData, int iLength) override;
    void HandleSessionStatusText(const char16_t* wszText) override;
    void HandleSessionErrorText(const char16_t* wszText) override;

private:
    // True when the fetch buffer holds a whole packet.
    bool FetchPacket();
    // Receive's packet step: one packet to the session when no decoded byte
    // is waiting to be read.
    void ProcessPacket();

    uint8_t* m_pDecoded;
    uint8_t* m_pFetch;
    int m_iDecodedLength = 0;
    int m_iReadPosition = 0;
    int m_iFetched = 0;
    int m_iNeeded = SECURE_FETCH_HEADER;
    int m_iSendResult = 0;
    IInternetConnection* m_pInner = nullptr;
    CBufferedStreamReader* m_pInnerReader = nullptr;
    SecureSession* m_pSession = nullptr;
    std::atomic<bool> m_bFailed{false};
    IXMLLogger* m_pLogger = nullptr;  // counted
    CMutualExclusion m_Lock;
};
