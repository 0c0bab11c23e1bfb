#pragma once
// The SSL 3.0 / TLS 1.0 session: a connection decorator that runs the record
// layer and the RSA handshake over an inner connection. Its user sees a plain
// byte stream; Send encrypts, Receive returns decrypted application data.
// Server role for accepted messaging links whose first byte starts a
// handshake record, client role for the push-messaging link.
//
// Suites, in the server's order of preference: 0x0035 (AES-256-CBC),
// 0x002F (AES-128-CBC), 0x000A (3DES-EDE-CBC), all RSA key exchange with
// SHA-1 MACs and null compression. No resumption, no renegotiation.
//
// Made as AutoDeleteThreadObjectImpl<CStdSecureSession>. The maker sets the
// logger, the inner connection with the reader over it, and the role.

#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "net/ConnectionInterfaces.h"
#include "security/BlockCipher.h"
#include "security/HMAC.h"
#include "security/Hash.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class CBufferedStreamReader;
class IXMLLogger;

// Session states.
constexpr int TLS_SESSION_INITIAL = 0;
constexpr int TLS_SESSION_HANDSHAKING = 1;
constexpr int TLS_SESSION_ESTABLISHED = 2;
constexpr int TLS_SESSION_FAILED = 3;

// Read states of the record reader.
constexpr int TLS_READ_HEADER = 0;
constexpr int TLS_READ_BODY = 1;
constexpr int TLS_READ_STOPPED = 2;

// Record content types.
constexpr uint8_t TLS_CONTENT_CHANGE_CIPHER_SPEC = 20;
constexpr uint8_t TLS_CONTENT_ALERT = 21;
constexpr uint8_t TLS_CONTENT_HANDSHAKE = 22;
constexpr uint8_t TLS_CONTENT_APPLICATION_DATA = 23;

// Handshake message types.
constexpr uint8_t TLS_HS_CLIENT_HELLO = 1;
constexpr uint8_t TLS_HS_SERVER_HELLO = 2;
constexpr uint8_t TLS_HS_CERTIFICATE = 11;
constexpr uint8_t TLS_HS_CERTIFICATE_REQUEST = 13;
constexpr uint8_t TLS_HS_SERVER_HELLO_DONE = 14;
constexpr uint8_t TLS_HS_CLIENT_KEY_EXCHANGE = 16;
constexpr uint8_t TLS_HS_FINISHED = 20;

// Alert levels and the descriptions the session sends.
constexpr uint8_t TLS_ALERT_WARNING = 1;
constexpr uint8_t TLS_ALERT_FATAL = 2;
constexpr uint8_t TLS_ALERT_CLOSE_NOTIFY = 0;
constexpr uint8_t TLS_ALERT_UNEXPECTED_MESSAGE = 10;
constexpr uint8_t TLS_ALERT_BAD_RECORD_MAC = 20;
constexpr uint8_t TLS_ALERT_DECRYPTION_FAILED = 21;
constexpr uint8_t TLS_ALERT_HANDSHAKE_FAILURE = 40;
constexpr uint8_t TLS_ALERT_NO_CERTIFICATE = 41;
constexpr uint8_t TLS_ALERT_BAD_CERTIFICATE = 42;
constexpr uint8_t TLS_ALERT_DECRYPT_ERROR = 51;

// Cipher indexes.
constexpr int TLS_CIPHER_UNDEFINED = 0;
constexpr int TLS_CIPHER_3DES = 1;
constexpr int TLS_CIPHER_AES128 = 2;
constexpr int TLS_CIPHER_AES256 = 3;

constexpr uint32_t TLS_RANDOM_SIZE = 32;
constexpr uint32_t TLS_MASTER_SECRET_SIZE = 48;
constexpr uint32_t TLS_PRE_MASTER_SECRET_SIZE = 48;
constexpr uint32_t TLS_MAC_SIZE = 20;
constexpr uint32_t TLS_RECORD_HEADER_SIZE = 5;
constexpr uint32_t TLS_MAX_FRAGMENT = 16384;
constexpr uint32_t TLS_FINISHED_SIZE = 12;
constexpr uint32_t SSL3_FINISHED_SIZE = 36;
// The largest handshake message joined from several records (a long
// certificate chain); a larger one ends the handshake.
constexpr uint32_t TLS_MAX_HANDSHAKE_MESSAGE = 65536;
// The secure renegotiation signal: the signalling suite and the extension.
constexpr uint16_t TLS_RENEGOTIATION_SIGNAL_SUITE = 0x00FF;
constexpr uint16_t TLS_EXTENSION_RENEGOTIATION_INFO = 0xFF01;

// One row of the suite table.
struct STLSSuite
{
    uint16_t m_usCode;
    int m_iCipherIndex;
    const char* m_szCipherName;
};

// The suites in the server's order of preference.
extern const STLSSuite g_TLSSuites[3];
// The name of a cipher index ("Undefined" for an unknown one).
const char* GetTLSCipherName(int iCipherIndex);

// P_hash of the TLS pseudo-random function: HMAC with the algorithm, chained
// over the data, until the output is full.
void PHash(const uint8_t* pSecret, uint32_t uiSecretLength, const uint8_t* pData, uint32_t uiDataLength,
           uint8_t* pOutput, uint32_t uiOutputLength, const SHashAlgorithm* pAlgorithm);

// The trust store for the client role's certificate checks: a PEM bundle
// file. The default is the system's bundle; a setting may replace it.
void SetTLSTrustStorePath(const char* szPath);
std::string GetTLSTrustStorePath();

class CStdSecureSession : public IInternetConnection
{
public:
    CStdSecureSession();
    ~CStdSecureSession() override;
    CStdSecureSession(const CStdSecureSession&) = delete;
    CStdSecureSession& operator=(const CStdSecureSession&) = delete;

    // ---- IInternetConnection ----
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
    // Also remembers the host: the client role checks the server's
    // certificate against it.
    bool Connect(const char* szHost, bool bAllowNameResolution, int iPort,
                 IConnectionProtocolManagement* pManager) override;
    bool IsInactiveLongerThan(int64_t llMicroseconds) override;

    // ---- Set-up by the maker ----
    // Takes a reference on the connection and owns the reader, which must
    // read that connection (it may already hold the first bytes).
    void SetInnerConnection(IInternetConnection* pConnection, CBufferedStreamReader* pReader);
    void SetLogger(IXMLLogger* pLogger);
    void SetServerRole(bool bServer) { m_bServer = bServer; }
    bool IsServerRole() const { return m_bServer; }
    // The hub's TLS option byte. Kept for the hub; nothing in the session
    // depends on it.
    void SetTLSOption(uint8_t ucOption) { m_ucTLSOption = ucOption; }
    uint8_t GetTLSOption() const { return m_ucTLSOption; }
    // Client role: the name the server's certificate must be issued for
    // (Connect sets it too) and the trust store (empty: the process-wide one).
    void SetExpectedHostName(const char* szHost);
    void SetTrustStorePath(const char* szPath);

    // Back to the start of a handshake over the same or a new connection.
    void Reset();
    // "TLS 1.0 with AES-256" and the like once established, "SSL Handshake"
    // before; at most 50 characters (and the buffer's room) are written.
    void GetSecurityDescription(char* szText, int iSize);

    // ---- State, for the maker and the tests (any thread) ----
    int GetSessionState() const { return m_iSessionState; }
    bool IsEstablished() const { return m_bEstablished; }
    bool IsOpen() const { return m_bOpen; }
    int GetReadState() const;
    int GetMinorVersion() const;
    int GetCipherIndex() const;
    uint64_t GetWriteSequence() const;
    uint64_t GetReadSequence() const;
    // The last alert this session sent (level * 256 + description; 0 none).
    int GetLastSentAlert() const { return m_iLastSentAlert; }
    int GetLastReceivedAlert() const { return m_iLastReceivedAlert; }

    // ---- Key derivation (public for the known-answer tests) ----
    // TLS 1.0 PRF: P_MD5 over the first half of the secret XOR P_SHA-1 over
    // the second half (halves share the middle byte of an odd length).
    static void PseudoRandomTLS(const uint8_t* pSecret, uint32_t uiSecretLength, const char* szLabel,
                                const uint8_t* pSeed, uint32_t uiSeedLength, uint8_t* pOutput,
                                uint32_t uiOutputLength);
    // SSL 3.0 key material: rounds of MD5(secret ‖ SHA-1("A".."GGGGGGG" ‖
    // secret ‖ randoms)); client random first when bClientFirst.
    static void DeriveSSL(const uint8_t* pSecret, uint32_t uiSecretLength, const uint8_t* pClientRandom,
                          const uint8_t* pServerRandom, bool bClientFirst, uint8_t* pOutput,
                          uint32_t uiOutputLength);
    // The SSL 3.0 record MAC.
    static void ComputeMacSSL(const uint8_t* pSecret, uint64_t ullSequence, uint8_t ucType, const uint8_t* pData,
                              uint32_t uiLength, uint8_t* pOutput);

protected:
    // ---- Record layer ----
    int ReadRecords();
    bool DecryptRecord();
    bool HandleRecord(const uint8_t* pData, uint32_t uiLength);
    bool HandleChangeCipherSpec();
    bool HandleAlert(const uint8_t* pData, uint32_t uiLength);
    bool HandleApplicationData(const uint8_t* pData, uint32_t uiLength);
    bool EncryptAndSendContent(uint8_t ucType, uint32_t uiLength, const void* pData, IDataTransportHandler* pContext);
    bool EncryptAndSendRecord(uint8_t ucType, uint32_t uiLength, const uint8_t* pData, IDataTransportHandler* pContext);
    void SendAlert(uint8_t ucLevel, uint8_t ucDescription);
    void ComputeRecordMac(bool bSending, uint64_t ullSequence, uint8_t ucType, const uint8_t* pData,
                          uint32_t uiLength, uint8_t* pOutput);
    bool SendPlain(const uint8_t* pRecord, uint32_t uiLength);
    bool HoldOutput(const uint8_t* pRecord, uint32_t uiLength);
    void FlushHeldOutput();
    void FlushPendingOutput();

    // ---- Handshake ----
    bool HandleHandshakeRecord(const uint8_t* pData, uint32_t uiLength);
    bool HandleHandshakeMessage(uint8_t ucType, const uint8_t* pBody, uint32_t uiLength);
    bool SendClientHello();
    bool HandleClientHello(const uint8_t* pBody, uint32_t uiLength);
    bool SendServerHelloSequence();
    bool SendCertificate(bool bEmpty);
    bool HandleServerHello(const uint8_t* pBody, uint32_t uiLength);
    void HandleServerCertificates(const uint8_t* pBody, uint32_t uiLength);
    bool HandleServerHelloDone();
    void CreatePreMasterSecret();
    bool VerifyServerCertificate();
    bool SendClientKeyExchange();
    bool HandleClientKeyExchange(const uint8_t* pBody, uint32_t uiLength);
    bool HandleServerKeyExchangeDone(const uint8_t* pBody, uint32_t uiLength);
    void SelectSuite(int iPosition);
    bool CreateCipher();
    bool SetKeysFromKeyBlock();
    void SendChangeCipherSpec();
    bool SendFinished(bool bAddToHash);
    bool HandleFinished(const uint8_t* pBody, uint32_t uiLength);
    void UpdateHandshakeHash(const uint8_t* pData, uint32_t uiLength);
    void FillRandom(uint8_t* pRandom);
    void ReportKeyExchangeOutcome();

    // ---- Derivations on the session's secrets ----
    void ComputeMasterSecret();
    void ComputeKeyBlock();
    void ComputeFinished();
    void ComputeFinishedSSL(const char* szSender, uint8_t* pOutput);

    // ---- Logging ----
    struct SLogParameter
    {
        const char16_t* m_wszName;
        int64_t m_llValue;
    };
    void LogRecord(int iLevel, const char16_t* wszText, std::initializer_list<SLogParameter> parameters = {});

    void ReleaseCipher();
    void FailReading();
    // Closes the inner connection without a close_notify (behind a fatal
    // alert, or behind the close_notify already sent).
    void CloseInner();
    // The warning close_notify, once per session, when one can be sent.
    void SendCloseNotify();
    // The answer to the peer's close_notify, then the close.
    void AnswerCloseNotify();
    void ReadClientHelloExtensions(const uint8_t* pBody, uint32_t uiPosition, uint32_t uiLength);

    // State below is protected so that tests can build records by hand.

    // Serialises everything that reads records or sends: the encoder, the
    // sequence numbers and the buffers are shared by both directions.
    mutable CMutualExclusion m_Mutex;
    IInternetConnection* m_pInner = nullptr;
    CBufferedStreamReader* m_pReader = nullptr;
    IXMLLogger* m_pLogger = nullptr;

    bool m_bServer = false;
    uint8_t m_ucTLSOption = 0;
    std::string m_strHostName;
    std::string m_strTrustStorePath;

    // Negotiation.
    int m_iMinorVersion = 0;
    int m_iSuitePosition = -1;
    int m_iCipherIndex = TLS_CIPHER_UNDEFINED;
    // The suites the client role offers, in the table's order; tests may
    // offer fewer.
    uint16_t m_ClientSuites[3] = {0x0035, 0x002F, 0x000A};
    uint32_t m_uiClientSuiteCount = 3;
    uint8_t m_ucClientMajor = 0;             // the version the ClientHello offered
    uint8_t m_ucClientMinor = 0;
    IBlockCipher* m_pCipher = nullptr;
    IBlockEncoder* m_pEncoder = nullptr;
    IBlockEncoder* m_pDecoder = nullptr;
    uint32_t m_uiBlockSize = 0;
    uint32_t m_uiKeySize = 0;
    uint32_t m_uiIVSize = 0;
    uint32_t m_uiKeyBlockLength = 0;

    // Secrets.
    uint8_t m_ClientRandom[TLS_RANDOM_SIZE] = {};
    uint8_t m_ServerRandom[TLS_RANDOM_SIZE] = {};
    uint8_t m_MasterSecret[TLS_MASTER_SECRET_SIZE] = {};
    CMemBlockPtr m_PreMasterSecret;
    uint32_t m_uiPreMasterLength = 0;
    CMemBlockPtr m_KeyBlock;
    uint8_t m_ClientWriteMac[TLS_MAC_SIZE] = {};
    uint8_t m_ServerWriteMac[TLS_MAC_SIZE] = {};
    uint8_t m_ClientFinished[SSL3_FINISHED_SIZE] = {};
    uint8_t m_ServerFinished[SSL3_FINISHED_SIZE] = {};
    SMd5Context m_HandshakeMd5 = {};
    SSha1Context m_HandshakeSha1 = {};
    CHMAC m_SendMac;
    CHMAC m_ReceiveMac;

    uint64_t m_ullWriteSequence = 0;
    uint64_t m_ullReadSequence = 0;

    // Flags.
    bool m_bSuiteFound = false;
    std::atomic<bool> m_bOpen{true};
    bool m_bHavePreMaster = false;
    bool m_bLocalCipherChanged = false;
    bool m_bPeerCipherChanged = false;
    std::atomic<bool> m_bEstablished{false};
    bool m_bSendFailureMark = true;
    bool m_bHavePeerCertificate = false;
    bool m_bCertificateRequested = false;
    // The ClientHello carried the renegotiation signal (suite or extension):
    // the ServerHello answers with an empty renegotiation_info.
    bool m_bRenegotiationSignalled = false;
    // It carried a renegotiation_info that is not empty: refused.
    bool m_bRenegotiationInfoRefused = false;
    bool m_bCloseNotifySent = false;
    // How the client's key exchange went (0 nothing to tell, 1 accepted, 2
    // refused and replaced by a random secret); logged only once the
    // client's Finished has been judged.
    int m_iKeyExchangeOutcome = 0;
    // Counts fatal alerts sent or received, so that record and message walks
    // stop at once behind one.
    uint32_t m_uiFatalAlerts = 0;
    std::atomic<int> m_iLastSentAlert{0};
    std::atomic<int> m_iLastReceivedAlert{0};

    // Record reading.
    int m_iReadState = TLS_READ_HEADER;
    uint32_t m_uiRecordBytesRead = 0;
    uint8_t m_RecordHeader[TLS_RECORD_HEADER_SIZE] = {};
    uint8_t m_ucRecordType = 0;
    uint8_t m_ucRecordMajor = 0;
    uint8_t m_ucRecordMinor = 0;
    uint32_t m_uiRecordLength = 0;
    const uint8_t* m_pRecordData = nullptr;  // the record's content after decryption
    uint32_t m_uiRecordDataLength = 0;

    std::atomic<int> m_iSessionState{TLS_SESSION_INITIAL};

    // Working blocks, kept and reused.
    CMemBlockPtr m_ReceivedData;
    uint32_t m_uiReadOffset = 0;
    uint32_t m_uiUnread = 0;
    CMemBlockPtr m_PendingOutput;
    uint32_t m_uiPendingLength = 0;
    // Records made while a handshake record is handled, sent together.
    int m_iHoldOutput = 0;
    CMemBlockPtr m_HeldOutput;
    uint32_t m_uiHeldLength = 0;
    CMemBlockPtr m_RecordBody;
    CMemBlockPtr m_DecryptedRecord;
    CMemBlockPtr m_OutgoingRecord;
    CMemBlockPtr m_PeerCertificate;
    uint32_t m_uiPeerCertificateLength = 0;
    // The other certificates the server sent, for chain building.
    std::vector<std::vector<uint8_t>> m_PeerChain;
    uint8_t m_SavedIV[16] = {};
    // The start of a handshake message whose record ended before it did.
    CMemBlockPtr m_HandshakeMessage;
    uint32_t m_uiHandshakeHeld = 0;
};
