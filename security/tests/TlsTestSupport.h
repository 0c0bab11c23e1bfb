/*
 * Connects two secure sessions in one process so that a test can drive, watch and disturb both
 * ends of a connection. Bytes a session sends pass through its CMemoryConnection, which may
 * refuse, record or alter them, and land in the peer's input queue, where they wait until the
 * other session reads. Nothing here starts a thread: SSessionPair wires the objects and its Pump
 * makes the sessions read in turn. The certificates come from TestIdentity, and UseTestIdentity
 * has to install them for the process before a server session can present them.
 */
#pragma once
// Shared pieces of the secure session tests and benchmarks (no test
// framework in here): a logger that keeps every record,
// an in-memory connection pair, sessions wired over it, and a test identity
// (CA, server certificates and key) made with the openssl tool once per run.

#include "documents/XMLDocument.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/TextEncodings.h"
#include "foundation/netside/BufferedStreamReader.h"
#include "net/ConnectionInterfaces.h"
#include "security/RSAKeys.h"
#include "security/StdSecureSession.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tlstest
{
using Bytes = std::vector<uint8_t>;

inline std::string Narrow(const WideString& wsText)
{
    std::string strOut;
    Utf16ToUtf8String(wsText, strOut);
    return strOut;
}

// The records of a byte stream (a cut last one is dropped).
inline std::vector<Bytes> SplitRecords(const Bytes& stream)
{
    // A record is a 5-byte header and a body whose length stands in bytes 3 and 4, high byte
    // first. With 0x01 and 0x2C there the body has 300 bytes, so the record takes 305 and the next
    // one starts right after it. The loop condition guarantees a full header before the length is
    // read.
    std::vector<Bytes> records;
    for (size_t uiPosition = 0; uiPosition + 5 <= stream.size();)
    {
        const size_t uiLength = 5 + ((stream[uiPosition + 3] << 8) | stream[uiPosition + 4]);
        if (uiPosition + uiLength > stream.size())
            break;
        records.emplace_back(stream.begin() + uiPosition, stream.begin() + uiPosition + uiLength);
        uiPosition += uiLength;
    }
    return records;
}

// One log record as the session made it.
struct SLogEntry
{
    int m_iLevel = 0;
    std::string m_strText;
    std::map<std::string, std::string> m_Parameters;
};

// Tests own the logger as a plain object, so AddRef and Release return fixed numbers and never
// delete it. Records may arrive on one thread while a test reads them on another, hence the lock
// around each use of m_Entries.
class CCapturingXMLLogger : public IXMLLogger
{
public:
    int AddRef() override { return 2; }
    int Release() override { return 1; }
    int GetLogLevel() override { return m_iLevel; }
    void LogXML(int iLevel, const CXMLDocument* pRecord) override
    {
        // The entry is built from the document before the lock is taken, so the lock covers just
        // the append. Parameters are keyed by name: if two children carry the same name, the later
        // value replaces the earlier one.
        SLogEntry entry;
        entry.m_iLevel = iLevel;
        CXMLElement root = pRecord->GetRoot();
        WideString wsValue;
        if (root.GetAttribute(u"kzt:Text", wsValue))
            entry.m_strText = Narrow(wsValue);
        for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        {
            WideString wsName;
            WideString wsParameter;
            child.GetAttribute(u"kzt:Name", wsName);
            child.GetAttribute(u"kzt:Value", wsParameter);
            entry.m_Parameters[Narrow(wsName)] = Narrow(wsParameter);
        }
        std::lock_guard lock(m_Mutex);
        m_Entries.push_back(entry);
    }

    // Changes what GetLogLevel reports to the caller. LogXML itself does not filter, so a record
    // passed to it is kept whatever its level.
    void SetLevel(int iLevel) { m_iLevel = iLevel; }
    // Counts records whose whole text equals strText; part of a text does not match.
    int Count(const std::string& strText)
    {
        std::lock_guard lock(m_Mutex);
        int iCount = 0;
        for (const SLogEntry& entry : m_Entries)
            iCount += entry.m_strText == strText;
        return iCount;
    }
    // The first record with the text; an empty one when there is none.
    SLogEntry Find(const std::string& strText)
    {
        std::lock_guard lock(m_Mutex);
        for (const SLogEntry& entry : m_Entries)
            if (entry.m_strText == strText)
                return entry;
        return {};
    }
    // Returns a copy, so the caller can walk it without the lock while new records arrive.
    std::vector<SLogEntry> Entries()
    {
        std::lock_guard lock(m_Mutex);
        return m_Entries;
    }
    void Clear()
    {
        std::lock_guard lock(m_Mutex);
        m_Entries.clear();
    }

private:
    int m_iLevel = LOG_LEVEL_UNDEFINED;
    std::mutex m_Mutex;
    std::vector<SLogEntry> m_Entries;
};

// A connection whose bytes go straight into its peer's input. Tests own it
// (the count is kept but never deletes).
class CMemoryConnection : public IInternetConnection
{
public:
    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }

    // The peer is a plain pointer and is not owned, so it must outlive the sends made here.
    // Without a peer a send still succeeds and is recorded, but its bytes go nowhere.
    void SetPeer(CMemoryConnection* pPeer) { m_pPeer = pPeer; }

    // Closes this end only: the peer is not told. Input that was already delivered stays in the
    // queue, and Receive still hands it out.
    void Disconnect() override
    {
        std::lock_guard lock(m_Mutex);
        ++m_iDisconnects;
        m_bOpen = false;
    }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* pData, int iSize, IDataTransportHandler* pCompletion) override
    {
        {
            std::lock_guard lock(m_Mutex);
            // A budget of 100 accepts a send of 60 and keeps 40. A following send of 50 is then
            // refused as a whole and leaves the 40 untouched, so a send of 40 would still pass.
            const bool bOverBudget = m_iSendBudget >= 0 && iSize > m_iSendBudget;
            if (!m_bOpen || m_iRefuseSends > 0 || bOverBudget)
            {
                // Refused blocks are kept so that a test can compare them with what is sent later.
                // A refusal caused by the budget does not use up one of the counted refusals, and
                // a send that fails only because the connection is closed is not recorded.
                if (m_iRefuseSends > 0 || bOverBudget)
                {
                    if (!bOverBudget)
                        --m_iRefuseSends;
                    m_Refused.emplace_back(static_cast<const uint8_t*>(pData),
                                           static_cast<const uint8_t*>(pData) + iSize);
                }
                return 0;
            }
            if (m_iSendBudget >= 0)
                m_iSendBudget -= iSize;
            if (m_bKeepSent)
                m_Sent.emplace_back(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + iSize);
        }
        // The lock is released by now, and must be: Deliver takes the peer's lock, and two ends
        // sending to each other while holding their own would deadlock. The completion handler may
        // also call back into this connection, whose mutex is not recursive.
        if (m_pPeer && m_Mutator)
        {
            // The wire between the two: it may change bytes on the way.
            Bytes block(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + iSize);
            // Works on a copy, so the caller's buffer, the block kept in m_Sent and the data given
            // to the completion handler all hold the bytes as they were before the change. The
            // mutator may also resize the block; the peer gets the new size, while Send still
            // returns iSize.
            m_Mutator(block);
            m_pPeer->Deliver(block.data(), (int)block.size());
        }
        else if (m_pPeer)
            m_pPeer->Deliver(pData, iSize);
        // Completion is reported inside Send, before it returns, so a handler must cope with being
        // called that early.
        if (pCompletion)
            pCompletion->HandleData(pData, iSize, SEND_COMPLETION_OK);
        return iSize;
    }
    // Never waits: an empty queue gives 0. With 10 bytes queued, a chunk of 3 and a large buffer,
    // successive calls return 3, 3, 3 and 1, which lets a test cut records at arbitrary places.
    int Receive(void* pBuffer, int iSize) override
    {
        std::lock_guard lock(m_Mutex);
        int iCount = std::min<int>(iSize, (int)m_Input.size());
        if (m_iChunk > 0)
            iCount = std::min(iCount, m_iChunk.load());
        std::copy(m_Input.begin(), m_Input.begin() + iCount, static_cast<uint8_t*>(pBuffer));
        m_Input.erase(m_Input.begin(), m_Input.begin() + iCount);
        return iCount;
    }
    int GetConnectionStatus() override { return m_bOpen ? CONNECTION_STATUS_CONNECTED : CONNECTION_STATUS_CLOSED; }
    // Drops unread input, as bytes of the old connection must not mix with those of a new one. It
    // does not change m_bOpen.
    int Reconnect() override
    {
        std::lock_guard lock(m_Mutex);
        ++m_iReconnects;
        m_Input.clear();
        return RECONNECT_STARTED;
    }
    int GetReadQueueState() override
    {
        std::lock_guard lock(m_Mutex);
        if (!m_bOpen)
            return READ_QUEUE_CLOSED;
        return m_Input.empty() ? READ_QUEUE_OPEN : READ_QUEUE_INPUT_SIGNALLED;
    }
    int GetAvailableReadQueueLength() override
    {
        std::lock_guard lock(m_Mutex);
        int iCount = (int)m_Input.size();
        // Applies the same chunk limit as Receive, so the length announced here is what one
        // Receive with a big enough buffer returns.
        return m_iChunk > 0 ? std::min(iCount, m_iChunk.load()) : iCount;
    }
    int GetAvailableWriteQueueLength() override { return m_iAvailableWrite; }
    int GetMaxWriteQueueLength() override { return 1 << 20; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    int GetLocalPort() override { return 4433; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char* szHost, bool, int, IConnectionProtocolManagement*) override
    {
        std::lock_guard lock(m_Mutex);
        ++m_iConnects;
        m_strHost = szHost ? szHost : "";
        return true;
    }
    bool IsInactiveLongerThan(int64_t) override { return false; }

    // Called by the peer's Send. A test can also call it directly to inject bytes that no session
    // produced; they join the end of the queue and bypass the mutator, the budget and the record
    // of sent blocks.
    void Deliver(const void* pData, int iSize)
    {
        std::lock_guard lock(m_Mutex);
        m_Input.insert(m_Input.end(), static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + iSize);
    }
    size_t InputSize()
    {
        std::lock_guard lock(m_Mutex);
        return m_Input.size();
    }
    std::vector<Bytes> Sent()
    {
        std::lock_guard lock(m_Mutex);
        return m_Sent;
    }
    // Joins the blocks in sending order into one stream, the form SplitRecords takes, so record
    // boundaries need not match the boundaries of the sends.
    Bytes SentBytes()
    {
        std::lock_guard lock(m_Mutex);
        Bytes all;
        for (const Bytes& block : m_Sent)
            all.insert(all.end(), block.begin(), block.end());
        return all;
    }
    std::vector<Bytes> Refused()
    {
        std::lock_guard lock(m_Mutex);
        return m_Refused;
    }
    void ClearSent()
    {
        std::lock_guard lock(m_Mutex);
        m_Sent.clear();
    }
    // The next iCount sends return 0, each lowering the count by one; after that sends are
    // accepted again.
    void RefuseSends(int iCount)
    {
        std::lock_guard lock(m_Mutex);
        m_iRefuseSends = iCount;
    }
    // Sends are accepted while their bytes fit in the budget, then refused
    // whole, as a full send queue does (-1: no limit).
    void SetSendBudget(int iBytes)
    {
        std::lock_guard lock(m_Mutex);
        m_iSendBudget = iBytes;
    }
    // A value of 0 or less switches the limit off. The field is atomic because it is set without
    // the lock.
    void SetChunk(int iChunk) { m_iChunk = iChunk; }
    // Benchmarks keep no copy of what went out (Sent() is then empty).
    void SetKeepSent(bool bKeep)
    {
        std::lock_guard lock(m_Mutex);
        m_bKeepSent = bKeep;
    }
    // Set it before traffic starts: Send reads it outside the lock. An empty function restores
    // unchanged delivery.
    void SetMutator(std::function<void(Bytes&)> mutator) { m_Mutator = std::move(mutator); }
    void SetAvailableWrite(int iValue) { m_iAvailableWrite = iValue; }
    int Disconnects() const { return m_iDisconnects; }
    int Reconnects() const { return m_iReconnects; }

private:
    std::mutex m_Mutex;
    CMemoryConnection* m_pPeer = nullptr;
    std::function<void(Bytes&)> m_Mutator;
    Bytes m_Input;
    std::vector<Bytes> m_Sent;
    std::vector<Bytes> m_Refused;
    bool m_bOpen = true;
    bool m_bKeepSent = true;
    int m_iRefuseSends = 0;
    int m_iSendBudget = -1;
    std::atomic<int> m_iChunk{0};
    int m_iAvailableWrite = 65536;
    int m_iReferences = 0;
    int m_iDisconnects = 0;
    int m_iReconnects = 0;
    int m_iConnects = 0;
    std::string m_strHost;
};

// A session whose tests may build records by hand.
class CTestSession : public CStdSecureSession
{
public:
    // A record of the type with a correct MAC, then padding bytes of the
    // given value (the padding-length byte keeps its own value
    // ucPaddingLength), encrypted and sent.
    bool SendHandmadeRecord(uint8_t ucType, const Bytes& data, uint8_t ucPaddingValue, uint8_t ucPaddingLength,
                            uint32_t uiPaddingBytes)
    {
        // Needs a session whose write cipher is set up, since m_pEncoder and m_uiBlockSize are
        // used directly. The session lock keeps other sends from taking the same sequence number
        // or moving the cipher state in between.
        CMutualExclusionLock lock(m_Mutex);
        Bytes plain = data;
        // Makes room for the MAC behind the data. The MAC covers the data alone, under the current
        // write sequence, so padding can be wrong while the MAC stays right.
        plain.resize(data.size() + TLS_MAC_SIZE);
        ComputeRecordMac(true, m_ullWriteSequence, ucType, data.data(), (uint32_t)data.size(),
                         plain.data() + data.size());
        // For proper TLS padding ucPaddingValue, ucPaddingLength and uiPaddingBytes are all the
        // same number; a test breaks one of them on purpose. uiPaddingBytes does not include the
        // length byte appended next.
        plain.insert(plain.end(), uiPaddingBytes, ucPaddingValue);
        plain.push_back(ucPaddingLength);
        // Data, MAC, padding and length byte together must fill whole cipher blocks. Otherwise
        // nothing is encrypted or sent and the sequence number stays as it was, so the session
        // remains usable.
        if (plain.size() % m_uiBlockSize)
            return false;
        m_pEncoder->Process(plain.data(), plain.data(), (uint32_t)plain.size());
        // Advances as for an ordinary record; without this the next record's MAC would use a
        // number the receiver has already passed.
        ++m_ullWriteSequence;
        // The header carries the length after encryption, high byte first: 304 bytes give 1 and
        // 48.
        Bytes record = {ucType, 3, (uint8_t)m_iMinorVersion, (uint8_t)(plain.size() >> 8), (uint8_t)plain.size()};
        record.insert(record.end(), plain.begin(), plain.end());
        return m_pInner->Send(record.data(), (int)record.size(), nullptr) == (int)record.size();
    }
    // Uses the session's own encryption path, so the record is well formed and only its type or
    // content is unusual.
    bool SendEncrypted(uint8_t ucType, const Bytes& data)
    {
        CMutualExclusionLock lock(m_Mutex);
        return EncryptAndSendContent(ucType, (uint32_t)data.size(), data.data(), nullptr);
    }
    // The client role offers only this suite.
    void OfferOnly(uint16_t usSuite)
    {
        // With a count of 1 the first slot is the whole list. Call this before the handshake
        // starts, as the offer is made there.
        m_ClientSuites[0] = usSuite;
        m_uiClientSuiteCount = 1;
    }
    // Writes straight to the inner connection: no MAC, no encryption and no step of the write
    // sequence, so the bytes must already be a whole record if the peer is to parse them as one.
    bool SendRaw(const Bytes& record) { return m_pInner->Send(record.data(), (int)record.size(), nullptr) > 0; }
    uint32_t BlockSize() const { return m_uiBlockSize; }
};

// The AddRef gives the caller a reference of its own, which it must give back with Release. The
// inner connection and the logger are only passed in and stay the test's property. A null pInner
// also means no stream reader, for tests that attach a connection later.
template <typename T = CStdSecureSession>
inline T* NewSession(bool bServer, IInternetConnection* pInner, IXMLLogger* pLogger)
{
    T* pSession = new AutoDeleteThreadObjectImpl<T>();
    pSession->AddRef();
    pSession->SetLogger(pLogger);
    pSession->SetInnerConnection(pInner, pInner ? new CBufferedStreamReader(pInner, 131072) : nullptr);
    pSession->SetServerRole(bServer);
    return pSession;
}

// ---- Test identity ----

inline std::string ReadFile(const std::string& strPath)
{
    // Binary mode keeps DER bytes unchanged. A file that cannot be opened gives an empty string.
    std::ifstream file(strPath, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

inline std::string Base64(const std::string& strBytes)
{
    std::string strText;
    Base64EncodeToString(strBytes.data(), (int32_t)strBytes.size(), strText);
    return strText;
}

// The paths and texts are filled in only after the script has succeeded, so check m_bReady before
// using them.
struct STestIdentity
{
    std::string m_strFolder;
    std::string m_strCAPath;            // PEM of the trusted test CA
    std::string m_strServerCertPath;    // PEM, localhost and 127.0.0.1
    std::string m_strServerKeyPath;     // PEM, PKCS#1
    std::string m_strWrongHostCertPath; // PEM, issued by the CA for another name
    std::string m_strUntrustedCertPath; // PEM, localhost, issued by an unknown CA
    std::string m_strCertificateText;   // base64 DER of the server certificate
    std::string m_strPrivateKeyText;    // base64 DER of the PKCS#1 key
    bool m_bReady = false;
};

// Made once per test program with the openssl tool; the keys live in a
// temporary folder that is removed at exit.
inline const STestIdentity& TestIdentity()
{
    // The lambda runs on the first call only, and the language makes other threads wait for it. A
    // failed attempt is kept too and is not repeated.
    static STestIdentity identity = [] {
        STestIdentity made;
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char szTemplate[] = "/tmp/velvane-tls-XXXXXX";
        if (!mkdtemp(szTemplate))
            return made;
        made.m_strFolder = szTemplate;
        const std::string d = made.m_strFolder;
        // set -e ends the script at the first failing command, which makes its exit status
        // nonzero; the output goes to openssl.log in the folder. The same request, server.csr, is
        // signed by both CAs, so untrusted.pem differs from server.pem in its issuer but not in
        // key or host name. wrong.pem uses the server key as well, so one key file serves all
        // three certificates.
        const std::string strScript =
            "set -e; cd '" + d +
            "'; exec >openssl.log 2>&1\n"
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
            "keyUsage=digitalSignature,keyEncipherment\\nextendedKeyUsage=serverAuth\\n' > leaf.ext\n"
            "printf 'subjectAltName=DNS:wrong.example\\nbasicConstraints=CA:FALSE\\n"
            "extendedKeyUsage=serverAuth\\n' > wrong.ext\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3 -sha256 -subj '/CN=Test CA'\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 3 -sha256 "
            "-subj '/CN=Other CA'\n"
            "openssl genrsa -traditional -out server.key 2048\n"
            "openssl req -new -key server.key -subj '/CN=localhost' -out server.csr\n"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -sha256 "
            "-extfile leaf.ext -out server.pem\n"
            "openssl req -new -key server.key -subj '/CN=wrong.example' -out wrong.csr\n"
            "openssl x509 -req -in wrong.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -sha256 "
            "-extfile wrong.ext -out wrong.pem\n"
            "openssl x509 -req -in server.csr -CA other.pem -CAkey other.key -CAcreateserial -days 3 -sha256 "
            "-extfile leaf.ext -out untrusted.pem\n"
            "openssl x509 -in server.pem -outform DER -out server.der\n"
            "openssl rsa -in server.key -outform DER -traditional -out server.key.der\n";
        // The script travels in an environment variable, so its quotes and line breaks need no
        // escaping for the shell that system starts: that shell expands the variable to a single
        // argument for bash.
        const std::string strCommand = "bash -c \"$VELVANE_TLS_SCRIPT\"";
        setenv("VELVANE_TLS_SCRIPT", strScript.c_str(), 1);
        const int iStatus = system(strCommand.c_str());
        unsetenv("VELVANE_TLS_SCRIPT");
        // Returns with m_bReady false. The folder and its openssl.log then stay for a look at the
        // cause, as the removal is registered only further down.
        if (iStatus != 0)
            return made;
        made.m_strCAPath = d + "/ca.pem";
        made.m_strServerCertPath = d + "/server.pem";
        made.m_strServerKeyPath = d + "/server.key";
        made.m_strWrongHostCertPath = d + "/wrong.pem";
        made.m_strUntrustedCertPath = d + "/untrusted.pem";
        made.m_strCertificateText = Base64(ReadFile(d + "/server.der"));
        made.m_strPrivateKeyText = Base64(ReadFile(d + "/server.key.der"));
        made.m_bReady = !made.m_strCertificateText.empty() && !made.m_strPrivateKeyText.empty();
        // atexit takes a plain function, so the lambda cannot capture the path and reads a static
        // instead. The string is constructed before the handler is registered and is therefore
        // destroyed after the handler has run.
        static const std::string s_strFolder = d;
        atexit([] { (void)!system(("rm -rf '" + s_strFolder + "'").c_str()); });
        return made;
    }();
    return identity;
}

// Installs the test identity as the process's server identity.
inline bool UseTestIdentity()
{
    // Returns false when the identity could not be made, and changes nothing then. The texts are
    // set for the whole process, so they affect server sessions outside a single pair too.
    const STestIdentity& identity = TestIdentity();
    if (!identity.m_bReady)
        return false;
    SetServerCertificateText(identity.m_strCertificateText.c_str());
    SetServerPrivateKeyText(identity.m_strPrivateKeyText.c_str());
    return true;
}

// A client and a server session over a connection pair in memory.
struct SSessionPair
{
    // The connections and logs are members while the sessions hold plain pointers to them and to
    // each other's ends, so a pair must stay at its address and not be copied.
    CMemoryConnection m_ClientInner;
    CMemoryConnection m_ServerInner;
    CCapturingXMLLogger m_ClientLog;
    CCapturingXMLLogger m_ServerLog;
    CTestSession* m_pClient = nullptr;
    CTestSession* m_pServer = nullptr;

    SSessionPair()
    {
        m_ClientInner.SetPeer(&m_ServerInner);
        m_ServerInner.SetPeer(&m_ClientInner);
        m_pClient = NewSession<CTestSession>(false, &m_ClientInner, &m_ClientLog);
        m_pServer = NewSession<CTestSession>(true, &m_ServerInner, &m_ServerLog);
        // Matches the DNS name in server.pem; wrong.pem, issued for another name, fails this
        // check. The first pair in a process also pays for making the identity, but the
        // constructor does not install it for the server: call UseTestIdentity for that.
        m_pClient->SetExpectedHostName("localhost");
        m_pClient->SetTrustStorePath(TestIdentity().m_strCAPath.c_str());
    }
    ~SSessionPair()
    {
        // Runs before the members are destroyed, so the sessions can still reach their connections
        // and logs while they shut down.
        m_pClient->Release();
        m_pServer->Release();
    }
    // Lets both sides read until neither has input left (bounded).
    void Pump()
    {
        // Asking a session for its available length makes it read and process what its connection
        // holds, which may produce an answer for the other side. The limit of 64 rounds ends the
        // loop when a session leaves input unread. Only bytes on the connections count here, not
        // decrypted data waiting inside a session.
        for (int i = 0; i < 64; ++i)
        {
            if (m_ServerInner.InputSize() == 0 && m_ClientInner.InputSize() == 0)
                return;
            m_pServer->GetAvailableReadQueueLength();
            m_pClient->GetAvailableReadQueueLength();
        }
    }
    std::string ReceiveAll(CStdSecureSession* pSession)
    {
        std::string strData;
        char buffer[4096];
        for (int i = 0; i < 100000; ++i)
        {
            // A result of 0 and a negative one both end the loop, so the caller gets the data read
            // so far but cannot tell an idle session from a failed one.
            const int iCount = pSession->Receive(buffer, sizeof(buffer));
            if (iCount <= 0)
                break;
            strData.append(buffer, iCount);
        }
        return strData;
    }
};
} // namespace tlstest
