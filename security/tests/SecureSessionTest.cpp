// The secure session between our own client and server roles over an
// in-memory connection pair, and against hand-made records: handshake,
// records, queues, alerts and the log texts.

#include "security/CryptoInstructions.h"
#include "security/tests/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace tlstest;

namespace
{
// Keeps how often a send reported its completion and the last length and code it gave.
class CCompletionCounter : public IDataTransportHandler
{
public:
    bool HandleData(const void*, int iLength, int iCode) override
    {
        ++m_iCalls;
        m_iLength = iLength;
        m_iCode = iCode;
        return true;
    }
    int m_iCalls = 0;
    int m_iLength = 0;
    // Starts at -1 so that a handler that was not called can be told from one that got a code.
    int m_iCode = -1;
};

class SecureSessionTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(UseTestIdentity()) << "openssl could not make the test identity"; }

    // Runs a full handshake; the pair is established afterwards.
    void Establish(SSessionPair& pair)
    {
        // An empty send is enough to open the handshake and leaves no data in the client's queue
        // that a test would have to read away.
        pair.m_pClient->Send(nullptr, 0, nullptr);
        pair.Pump();
        // A failing ASSERT returns from this helper, not from the test that called it.
        ASSERT_TRUE(pair.m_pClient->IsEstablished());
        ASSERT_TRUE(pair.m_pServer->IsEstablished());
    }
};

// The server's answer to the client's hello, caught on its way: the two
// sides stay apart afterwards, and the test hands over what it wants.
Bytes CatchServerFlight(SSessionPair& pair)
{
    // The order matters: the server is cut off first so that its answer stays in its own list,
    // while the client must still reach it with the hello.
    pair.m_ServerInner.SetPeer(nullptr);
    pair.m_pClient->Send(nullptr, 0, nullptr);
    // Makes the server read the hello and write its flight.
    pair.m_pServer->GetAvailableReadQueueLength();
    pair.m_ClientInner.SetPeer(nullptr);
    // The flight is a ServerHello record of 51 bytes, the certificate and a ServerHelloDone record
    // of 9 bytes. Tests below change or insert bytes at these offsets.
    return pair.m_ServerInner.SentBytes();
}

// A ClientHello record offering the suites; with extras a session id, more
// compression methods and extensions (server name, empty renegotiation
// info); pExtensions replaces the extension block.
Bytes ClientHello(uint8_t ucMajor, uint8_t ucMinor, const std::vector<uint16_t>& suites, bool bExtras = false,
                  const Bytes* pExtensions = nullptr)
{
    // The hello's own version, which the server negotiates by; the record header further down
    // states 3.1 in every case.
    Bytes body = {ucMajor, ucMinor};
    // A fixed random, so that the same arguments give the same record.
    for (int i = 0; i < 32; ++i)
        body.push_back((uint8_t)(i * 7));
    if (bExtras)
    {
        body.push_back(32);
        for (int i = 0; i < 32; ++i)
            body.push_back((uint8_t)(0xA0 + i));
    }
    else
        body.push_back(0);
    // The list length counts bytes, two for each suite.
    body.push_back((uint8_t)(suites.size() * 2 >> 8));
    body.push_back((uint8_t)(suites.size() * 2));
    for (uint16_t usSuite : suites)
    {
        body.push_back((uint8_t)(usSuite >> 8));
        body.push_back((uint8_t)usSuite);
    }
    if (bExtras)
    {
        // Three compression methods with the null method last, so the server has to search the
        // list for it.
        body.insert(body.end(), {3, 1, 0x40, 0});
        // Extensions: server name and renegotiation info.
        body.insert(body.end(), {0, 18, 0, 0, 0, 9, 0, 7, 0, 0, 4, 't', 'e', 's', 't', 0xFF, 1, 0, 1, 0});
    }
    else
        body.insert(body.end(), {1, 0});
    // Meant for calls without extras, since those already carry an extension block and a second
    // one would follow it.
    if (pExtensions)
    {
        body.push_back((uint8_t)(pExtensions->size() >> 8));
        body.push_back((uint8_t)pExtensions->size());
        body.insert(body.end(), pExtensions->begin(), pExtensions->end());
    }
    // The message length has three bytes, the highest fixed at zero, so the body must stay below
    // 64 KiB. The record length then covers the body and these four bytes.
    Bytes message = {TLS_HS_CLIENT_HELLO, 0, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    message.insert(message.end(), body.begin(), body.end());
    Bytes record = {TLS_CONTENT_HANDSHAKE, 3, 1, (uint8_t)(message.size() >> 8), (uint8_t)message.size()};
    record.insert(record.end(), message.begin(), message.end());
    return record;
}
} // namespace

TEST_F(SecureSessionTest, OwnClientAndServerCarryDataBothWays)
{
    SSessionPair pair;
    char szDescription[64];
    pair.m_pServer->GetSecurityDescription(szDescription, sizeof(szDescription));
    // Until a cipher is in use the description names the handshake.
    EXPECT_STREQ(szDescription, "SSL Handshake");

    // The client's first send starts the handshake and waits in the queue.
    CCompletionCounter completion;
    // The server cannot answer while its peer is detached, so the client's state after its first
    // flight can be looked at undisturbed.
    pair.m_ServerInner.SetPeer(nullptr);
    // The send counts as done although the data is only queued: it returns the full length and has
    // called the handler once.
    EXPECT_EQ(pair.m_pClient->Send("hello", 5, &completion), 5);
    EXPECT_EQ(completion.m_iCalls, 1);
    EXPECT_EQ(completion.m_iCode, SEND_COMPLETION_OK);
    const std::vector<Bytes> sent = pair.m_ClientInner.Sent();
    // Just the hello has left; the five data bytes must not go out before there are keys.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 58u);
    // The record states 0x35 = 53 bytes, the message 0x31 = 49, which is 53 less its own header of
    // four.
    const Bytes prefix = {0x16, 3, 1, 0, 0x35, 1, 0, 0, 0x31, 3, 1};
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), sent[0].begin()));
    const Bytes tail = {4, 0, 6, 0, 0x35, 0, 0x2F, 0, 0x0A, 1, 0};
    // The first entry of tail is skipped, as the session id stands between it and the rest. The
    // last ten bytes are the list length 6, the three suites with AES-256 first, and the null
    // compression.
    EXPECT_TRUE(std::equal(tail.begin() + 1, tail.end(), sent[0].end() - 10));
    EXPECT_EQ(pair.m_pClient->GetSessionState(), TLS_SESSION_HANDSHAKING);
    // Without keys there is no room to offer, so a caller that asks first will wait.
    EXPECT_EQ(pair.m_pClient->GetAvailableWriteQueueLength(), 0);

    // Joined again before pumping, since the server's answer has to reach the client now.
    pair.m_ServerInner.SetPeer(&pair.m_ClientInner);
    pair.Pump();
    ASSERT_TRUE(pair.m_pServer->IsEstablished());
    ASSERT_TRUE(pair.m_pClient->IsEstablished());
    EXPECT_EQ(pair.ReceiveAll(pair.m_pServer), "hello");

    EXPECT_EQ(pair.m_pServer->Send("world!", 6, nullptr), 6);
    EXPECT_EQ(pair.ReceiveAll(pair.m_pClient), "world!");

    pair.m_pServer->GetSecurityDescription(szDescription, sizeof(szDescription));
    EXPECT_STREQ(szDescription, "TLS 1.0 with AES-256");
    // Five characters and the terminating zero fit into six bytes.
    pair.m_pClient->GetSecurityDescription(szDescription, 6);
    EXPECT_STREQ(szDescription, "TLS 1");

    SLogEntry hello = pair.m_ServerLog.Find("Received Client Hello");
    EXPECT_EQ(hello.m_Parameters["Client-Minor"], "1");
    EXPECT_EQ(hello.m_Parameters["Protocol-Minor"], "1");
    // The log gives the suite in decimal: 0x0035 is 53.
    EXPECT_EQ(hello.m_Parameters["Selected-Suite"], "53");
    EXPECT_EQ(hello.m_iLevel, LOG_LEVEL_STATUS);
    // Each step must be logged once; a count of two would mean that a message was made or handled
    // twice.
    for (const char* szText : {"Sent Server Hello Message", "Sent Certificate Message", "Sent Server Hello Done Message",
                               "Client Key Exchange Accepted", "Peer Changing Cipher", "Finished Handshake Verified",
                               "Sent Change Cipher Message", "Sent Handshake Finish Message"})
        EXPECT_EQ(pair.m_ServerLog.Count(szText), 1) << szText;
    for (const char* szText : {"Sent Client Hello Message", "Received Server Hello", "Received Certificates",
                               "Received Server Hello Done", "Sent Client Key Exchange Message",
                               "Finished Handshake Verified"})
        EXPECT_EQ(pair.m_ClientLog.Count(szText), 1) << szText;
    SLogEntry certificates = pair.m_ClientLog.Find("Received Certificates");
    EXPECT_EQ(certificates.m_Parameters["count"], "1");
    EXPECT_EQ(pair.m_ClientLog.Find("Received Server Hello").m_Parameters["Suite-Code"], "53");
    EXPECT_EQ(pair.m_ServerLog.Count("Sent Alert"), 0);
    EXPECT_EQ(pair.m_ClientLog.Count("Sent Alert"), 0);
}

TEST_F(SecureSessionTest, ServerChoosesSuiteAndVersion)
{
    struct SCase
    {
        uint8_t m_ucMajor;
        uint8_t m_ucMinor;
        std::vector<uint16_t> m_Suites;
        bool m_bExtras;
        int m_iSuite;                   // chosen suite, -1 for alert 40
        int m_iMinor;
        const char* m_szLog;
        bool m_bSignalled;              // the ServerHello carries renegotiation_info
    };
    // The first case shows that the server's own order decides: 0x000A is offered first, yet
    // 0x0035 is chosen. A client that states 3.3 is brought down to 3.1, and one that states 3.0
    // keeps it.
    const SCase cases[] = {
        {3, 1, {0x000A, 0x002F, 0x0035}, false, 0x0035, 1, "Received Client Hello", false},
        {3, 1, {0x000A, 0x0004}, false, 0x000A, 1, "Received Client Hello", false},
        {3, 1, {0x0004}, false, -1, 1, "Client Hello: Failed to find cipher", false},
        {3, 0, {0x002F, 0x00FF}, false, 0x002F, 0, "Received Client Hello", true},
        {3, 3, {0xC02F, 0x0035}, false, 0x0035, 1, "Received Client Hello", false},
        {2, 0, {0x0035}, false, -1, 0, "Client hello incompatible version", false},
        {3, 1, {0x002F}, true, 0x002F, 1, "Received Client Hello", true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "version " << (int)c.m_ucMajor << "." << (int)c.m_ucMinor << " suite "
                                        << c.m_iSuite);
        CMemoryConnection inner;
        CCapturingXMLLogger log;
        CStdSecureSession* pServer = NewSession(true, &inner, &log);
        const Bytes hello = ClientHello(c.m_ucMajor, c.m_ucMinor, c.m_Suites, c.m_bExtras);
        // There is no second session here; the hello goes in by hand and the answer is read from
        // the connection.
        inner.Deliver(hello.data(), (int)hello.size());
        pServer->GetAvailableReadQueueLength();
        EXPECT_EQ(log.Count(c.m_szLog), 1);
        const Bytes out = inner.SentBytes();
        if (c.m_iSuite < 0)
        {
            // One plain record with level 2 and description 40. Its minor version follows the
            // client's, hence the column in the table for refused cases too.
            const Bytes alert = {0x15, 3, (uint8_t)c.m_iMinor, 0, 2, 2, 40};
            EXPECT_EQ(out, alert);
            EXPECT_EQ(pServer->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
            // A server closes the connection behind a fatal alert, and its reader stops.
            EXPECT_EQ(inner.Disconnects(), 1);
            EXPECT_EQ(pServer->GetReadState(), TLS_READ_STOPPED);
        }
        else
        {
            // The seven bytes are the block's length field of two and the empty renegotiation_info
            // of five.
            const uint8_t ucExtra = c.m_bSignalled ? 7 : 0;
            ASSERT_GT(out.size(), 51u + ucExtra + 9u);
            // Without the extension the record holds 0x2E = 46 bytes and the message 0x2A = 42;
            // both grow by the same seven.
            const Bytes head = {0x16, 3, (uint8_t)c.m_iMinor, 0, (uint8_t)(0x2E + ucExtra), 2, 0, 0,
                                (uint8_t)(0x2A + ucExtra), 3, (uint8_t)c.m_iMinor};
            EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
            // Offset 43 follows 5 + 4 header bytes, the version and the random. It is the length
            // of the session id, whose four bytes put the suite at 48.
            EXPECT_EQ(out[43], 4);
            EXPECT_EQ((out[48] << 8) | out[49], c.m_iSuite);
            EXPECT_EQ(out[50], 0);
            if (c.m_bSignalled)
            {
                const Bytes extension = {0, 5, 0xFF, 1, 0, 1, 0};
                EXPECT_TRUE(std::equal(extension.begin(), extension.end(), out.begin() + 51));
            }
            // The next record starts right behind the ServerHello, and its sixth byte is the
            // message type.
            EXPECT_EQ(out[51 + ucExtra + 5], TLS_HS_CERTIFICATE);
            // ServerHelloDone has no body, so its record always takes nine bytes and ends the
            // flight.
            const Bytes done = {0x16, 3, (uint8_t)c.m_iMinor, 0, 4, 14, 0, 0, 0};
            EXPECT_TRUE(std::equal(done.begin(), done.end(), out.end() - 9));
            EXPECT_EQ(pServer->GetMinorVersion(), c.m_iMinor);
            EXPECT_EQ(pServer->GetSessionState(), TLS_SESSION_HANDSHAKING);
            // The log must name the suite that went out, and the version the client asked for
            // instead of the one agreed on.
            EXPECT_EQ(log.Find("Received Client Hello").m_Parameters["Selected-Suite"], std::to_string(c.m_iSuite));
            EXPECT_EQ(log.Find("Received Client Hello").m_Parameters["Client-Minor"], std::to_string(c.m_ucMinor));
        }
        pServer->Release();
    }
}

TEST_F(SecureSessionTest, RenegotiationSignalAddsTheEmptyExtensionAndAClaimedSessionIsRefused)
{
    struct SCase
    {
        const char* m_szName;
        std::vector<uint16_t> m_Suites;
        Bytes m_Extensions;
        bool m_bWithBlock;
        size_t m_uiHello;               // ServerHello record size, 0 for alert 40
    };
    // Either signal, the suite 0x00FF or an empty extension, must add the extension to the answer,
    // once even when both are there. An extension with content or without its length byte is
    // refused, even beside the signalling suite.
    const SCase cases[] = {
        {"neither signal", {0x002F}, {}, false, 51},
        {"other extensions only", {0x002F}, {0, 0x0B, 0, 2, 1, 0}, true, 51},
        {"empty extension block", {0x002F}, {}, true, 51},
        {"signalling suite", {0x002F, 0x00FF}, {}, false, 58},
        {"signalling suite first", {0x00FF, 0x0035}, {}, false, 58},
        {"empty renegotiation info", {0x002F}, {0xFF, 1, 0, 1, 0}, true, 58},
        {"suite and extension", {0x00FF, 0x002F}, {0, 0x0B, 0, 2, 1, 0, 0xFF, 1, 0, 1, 0}, true, 58},
        {"claimed earlier session", {0x002F}, {0xFF, 1, 0, 13, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true, 0},
        {"renegotiation info without body", {0x002F, 0x00FF}, {0xFF, 1, 0, 0}, true, 0},
        // A block longer than the message is not read: as before.
        {"block running past the end", {0x002F}, {0xFF, 1, 0, 1}, true, 51},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CMemoryConnection inner;
        CCapturingXMLLogger log;
        CStdSecureSession* pServer = NewSession(true, &inner, &log);
        Bytes hello = ClientHello(3, 1, c.m_Suites, false, c.m_bWithBlock ? &c.m_Extensions : nullptr);
        // This case needs a wrong length that ClientHello does not produce, so it is patched
        // afterwards. With one suite the low byte of the block length is at 5 + 4 + 2 + 32 + 1 + 2
        // + 2 + 2 + 1 = 51 and goes from 4 to 5.
        if (std::string(c.m_szName) == "block running past the end")
        {
            // The block's stated length is one more than what follows.
            hello[5 + 4 + 2 + 32 + 1 + 2 + 2 * c.m_Suites.size() + 2 + 1] += 1;
        }
        inner.Deliver(hello.data(), (int)hello.size());
        pServer->GetAvailableReadQueueLength();
        const std::vector<Bytes> records = SplitRecords(inner.SentBytes());
        ASSERT_FALSE(records.empty());
        if (c.m_uiHello == 0)
        {
            // The alert is the whole answer: no ServerHello may have left before it.
            const Bytes alert = {0x15, 3, 1, 0, 2, 2, 40};
            EXPECT_EQ(inner.SentBytes(), alert);
            EXPECT_EQ(log.Count("Client Hello: renegotiation info not empty"), 1);
            EXPECT_EQ(pServer->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
        }
        else
        {
            // 58 is the plain hello of 51 bytes plus the seven of the extension block.
            EXPECT_EQ(records[0].size(), c.m_uiHello);
            // ServerHello, certificate and ServerHelloDone, each in its own record.
            EXPECT_EQ(records.size(), 3u);
            EXPECT_EQ(records[1][5], TLS_HS_CERTIFICATE);
        }
        pServer->Release();
    }
}

TEST_F(SecureSessionTest, LongSendIsCutIntoRecordsOfAtMost16384Bytes)
{
    SSessionPair pair;
    Establish(pair);
    // Drops the handshake's blocks so that the counts below concern this send alone.
    pair.m_ServerInner.ClearSent();
    std::string strData(40000, 0);
    // The bytes differ from their neighbours, so records that arrive in the wrong order or with a
    // gap do not compare equal.
    for (size_t i = 0; i < strData.size(); ++i)
        strData[i] = (char)(i * 31 + 7);
    EXPECT_EQ(pair.m_pServer->Send(strData.data(), (int)strData.size(), nullptr), 40000);
    // Three records, handed to the connection in one send.
    EXPECT_EQ(pair.m_ServerInner.Sent().size(), 1u);
    const std::vector<Bytes> records = SplitRecords(pair.m_ServerInner.SentBytes());
    ASSERT_EQ(records.size(), 3u);
    // Data, 20 bytes of MAC and the padding, rounded up to 16: 16384 + 20 = 16404 becomes 16416.
    // The last record holds 40000 - 32768 = 7232 bytes, and 7252 becomes 7264.
    const size_t bodies[] = {16416, 16416, 7264};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(records[i].size(), 5 + bodies[i]);
        EXPECT_EQ(records[i][0], TLS_CONTENT_APPLICATION_DATA);
        EXPECT_EQ((size_t)((records[i][3] << 8) | records[i][4]), bodies[i]);
    }
    EXPECT_EQ(pair.ReceiveAll(pair.m_pClient), strData);
}

// Every suite, on the processor's AES and SHA instructions and on the
// portable code: records of lengths around the block and fragment sizes, read
// back in random pieces, sometimes with unread data left behind when the next
// record arrives.
TEST_F(SecureSessionTest, RecordsOfEveryLengthArriveWhateverTheReadSizes)
{
    // CRYPTO_ALL lets the processor's instructions be used where it has them; 0 forces the
    // portable code.
    for (uint32_t uiAllowed : {CRYPTO_ALL, 0u})
        for (uint16_t usSuite : {0x0035, 0x002F, 0x000A})
        {
            SCOPED_TRACE(testing::Message() << "suite " << usSuite << " instructions " << uiAllowed);
            // The choice holds while scope lives, so it has to be made before the pair exists and
            // its ciphers are created.
            CCryptoInstructionsScope scope(uiAllowed);
            SSessionPair pair;
            // Set before the handshake, as the offer goes out with the first send.
            pair.m_pClient->OfferOnly(usSuite);
            Establish(pair);
            std::mt19937 rng(usSuite + uiAllowed);
            // 11 bytes fill two AES blocks exactly, 11 + 20 + 1 = 32, and 12 need a third. 16384
            // is the largest single record, and 16385 leaves one byte for a second.
            std::vector<size_t> lengths = {1, 7, 8, 11, 12, 15, 16, 17, 31, 32, 33, 16383, 16384, 16385, 40000};
            for (int i = 0; i < 30; ++i)
                lengths.push_back(1 + rng() % 3000);
            std::string strSent;
            std::string strReceived;
            for (size_t uiLength : lengths)
            {
                std::string strData(uiLength, 0);
                for (char& c : strData)
                    c = (char)rng();
                ASSERT_EQ(pair.m_pServer->Send(strData.data(), (int)uiLength, nullptr), (int)uiLength);
                strSent += strData;
                // Read some of it now, the rest together with later records.
                char buffer[5000];
                // One read of at most 5000 bytes for each send, often less than was sent, so a
                // backlog builds up and later records meet unread data.
                const int iCount = pair.m_pClient->Receive(buffer, 1 + (int)(rng() % sizeof(buffer)));
                // Receive may return a negative value when there is nothing to read; the maximum
                // turns that into an empty append.
                strReceived.append(buffer, std::max(iCount, 0));
            }
            strReceived += pair.ReceiveAll(pair.m_pClient);
            EXPECT_EQ(strReceived.size(), strSent.size());
            // Compared as a bool, since printing two long binary strings on failure would help
            // nobody.
            EXPECT_TRUE(strReceived == strSent);
            EXPECT_EQ(pair.m_ClientLog.Count("Sent Alert"), 0);
        }
}

TEST_F(SecureSessionTest, RefusedRecordIsTakenBackAndMadeAgainIdentically)
{
    SSessionPair pair;
    Establish(pair);
    const uint64_t ullSequence = pair.m_pServer->GetWriteSequence();
    // The next two sends are turned down by the connection and kept in its list of refused blocks.
    pair.m_ServerInner.RefuseSends(2);
    EXPECT_EQ(pair.m_pServer->Send("again", 5, nullptr), 0);
    // The number must be taken back with the record. If it stayed raised, the peer would compute
    // the next MAC with another sequence number and refuse the record.
    EXPECT_EQ(pair.m_pServer->GetWriteSequence(), ullSequence);
    EXPECT_EQ(pair.m_pServer->Send("again", 5, nullptr), 0);
    pair.m_ServerInner.ClearSent();
    EXPECT_EQ(pair.m_pServer->Send("again", 5, nullptr), 5);
    EXPECT_EQ(pair.m_pServer->GetWriteSequence(), ullSequence + 1);
    const std::vector<Bytes> refused = pair.m_ServerInner.Refused();
    ASSERT_EQ(refused.size(), 2u);
    // Equal bytes show that the cipher's chaining state was restored too, since a CBC chain that
    // had moved on would give other bytes for the same text.
    EXPECT_EQ(refused[0], refused[1]);
    ASSERT_EQ(pair.m_ServerInner.Sent().size(), 1u);
    // The record that finally leaves is the one refused before, byte for byte.
    EXPECT_EQ(pair.m_ServerInner.Sent()[0], refused[0]);
    // Only the first failure of the run is logged.
    EXPECT_EQ(pair.m_ServerLog.Count("Failed to send encrypted record"), 1);
    SLogEntry failure = pair.m_ServerLog.Find("Failed to send encrypted record");
    EXPECT_EQ(failure.m_Parameters["Size"], std::to_string(refused[0].size()));
    // The log gives the number as it stood after the record was made, one more than the sequence
    // that is restored.
    EXPECT_EQ(failure.m_Parameters["Sequence"], std::to_string(ullSequence + 1));
    // The client can read it only if both sides still agree on sequence and chain.
    EXPECT_EQ(pair.ReceiveAll(pair.m_pClient), "again");
    // A new run of failures is logged again.
    pair.m_ServerInner.RefuseSends(1);
    // The successful send in between ended the first run of failures.
    EXPECT_EQ(pair.m_pServer->Send("x", 1, nullptr), 0);
    EXPECT_EQ(pair.m_ServerLog.Count("Failed to send encrypted record"), 2);
}

TEST_F(SecureSessionTest, LongSendGoesOutWholeOrNotAtAll)
{
    // The connection has room for the first record of 40000 bytes but not
    // for the rest: nothing of them may leave, since the caller is told that
    // nothing was sent and sends them all again later.
    SSessionPair pair;
    Establish(pair);
    std::string strData(40000, 0);
    for (size_t i = 0; i < strData.size(); ++i)
        strData[i] = (char)(i * 13 + 5);
    const uint64_t ullSequence = pair.m_pServer->GetWriteSequence();
    // Enough for the first record of 5 + 16416 = 16421 bytes, too little for the three together,
    // which take 40111.
    pair.m_ServerInner.SetSendBudget(20000);
    EXPECT_EQ(pair.m_pServer->Send(strData.data(), (int)strData.size(), nullptr), 0);
    // All three sequence steps have to be undone, not just the last.
    EXPECT_EQ(pair.m_pServer->GetWriteSequence(), ullSequence);
    EXPECT_EQ(pair.m_ServerLog.Count("Failed to send encrypted record"), 1);
    EXPECT_EQ(pair.ReceiveAll(pair.m_pClient).size(), 0u);
    // A negative budget lifts the limit.
    pair.m_ServerInner.SetSendBudget(-1);
    EXPECT_EQ(pair.m_pServer->Send(strData.data(), (int)strData.size(), nullptr), 40000);
    // Counted from the number before the failed try: three records, three steps.
    EXPECT_EQ(pair.m_pServer->GetWriteSequence(), ullSequence + 3);
    const std::string strReceived = pair.ReceiveAll(pair.m_pClient);
    EXPECT_EQ(strReceived.size(), strData.size());
    EXPECT_TRUE(strReceived == strData);
    // A record left over from the first try would have reached the client as a repeat and failed
    // its MAC.
    EXPECT_EQ(pair.m_pClient->GetLastSentAlert(), 0);
}

TEST_F(SecureSessionTest, TamperedRecordGetsBadRecordMac)
{
    SSessionPair pair;
    Establish(pair);
    const uint64_t ullReadSequence = pair.m_pServer->GetReadSequence();
    // Detached so that the genuine record is caught and only the changed one reaches the server.
    pair.m_ClientInner.SetPeer(nullptr);
    ASSERT_EQ(pair.m_pClient->Send(std::string(100, 'a').data(), 100, nullptr), 100);
    Bytes record = pair.m_ClientInner.Sent().back();
    // Byte 20 of the body lies in the second block. With CBC this spoils that block and one bit of
    // the third; the padding in the last block stays right, so the MAC is what fails.
    record[5 + 20] ^= 0x01;
    pair.m_ServerInner.Deliver(record.data(), (int)record.size());
    EXPECT_EQ(pair.m_pServer->GetAvailableReadQueueLength(), 0);
    EXPECT_EQ(pair.m_pServer->GetLastSentAlert(), 2 * 256 + 20);
    // The sequence moves on only for an accepted record.
    EXPECT_EQ(pair.m_pServer->GetReadSequence(), ullReadSequence);
    EXPECT_EQ(pair.m_ServerLog.Find("Invalid record hash value").m_Parameters["Seq-Num"],
              std::to_string(ullReadSequence));
    EXPECT_EQ(pair.m_ServerLog.Count("Failed to decrypt TLS record"), 1);
    EXPECT_EQ(pair.m_pServer->GetSessionState(), TLS_SESSION_FAILED);
    EXPECT_EQ(pair.m_pServer->GetReadState(), TLS_READ_STOPPED);
    EXPECT_EQ(pair.m_pServer->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    EXPECT_EQ(pair.m_ServerInner.Disconnects(), 1);
    // A failed session takes no more data; the caller sees that nothing was sent.
    EXPECT_EQ(pair.m_pServer->Send("x", 1, nullptr), 0);
    // The alert went out encrypted: the server had changed cipher.
    const Bytes alert = pair.m_ServerInner.Sent().back();
    EXPECT_EQ(alert[0], TLS_CONTENT_ALERT);
    // Two alert bytes, 20 of MAC and 10 of padding with its length make the 32; a plain alert
    // would have a body of two.
    EXPECT_EQ(alert.size(), 5u + 32u);
}

TEST_F(SecureSessionTest, BadLengthsAndPaddingsGetTheirAlerts)
{
    struct SCase
    {
        const char* m_szName;
        int m_iAlert;
        const char* m_szLog;
    };
    // The handmade records hold 3 data bytes, 20 of MAC, 8 of padding and the length byte, 32 in
    // all. Wrong padding bytes are reported like a wrong MAC, with alert 20, while lengths that
    // cannot be right give 21.
    const SCase cases[] = {
        {"body of 33 bytes", 21, "Invalid encryption data length"},
        {"empty body", 21, "Invalid encryption padding length"},
        {"body of one block", 21, "Invalid encryption padding length"},
        {"padding length past the data", 21, "Invalid encryption padding length"},
        {"padding bytes wrong", 20, "Invalid record hash value"},
        {"correct padding", 0, nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        SSessionPair pair;
        Establish(pair);
        const std::string strName = c.m_szName;
        if (strName == "body of 33 bytes")
        {
            // 33 is no multiple of the block size of 16, so the record is refused before anything
            // is decrypted.
            Bytes record = {23, 3, 1, 0, 33};
            record.resize(5 + 33, 0x55);
            pair.m_pClient->SendRaw(record);
        }
        else if (strName == "empty body")
            pair.m_pClient->SendRaw({23, 3, 1, 0, 0});
        else if (strName == "body of one block")
        {
            // A single block decrypts, but 16 bytes cannot hold a MAC of 20 and the padding
            // length.
            Bytes record = {23, 3, 1, 0, 16};
            record.resize(5 + 16, 0x01);
            pair.m_pClient->SendRaw(record);
        }
        else if (strName == "padding length past the data")
            pair.m_pClient->SendHandmadeRecord(23, Bytes(3, 'x'), 8, 200, 8);
        else if (strName == "padding bytes wrong")
            pair.m_pClient->SendHandmadeRecord(23, Bytes(3, 'x'), 9, 8, 8);
        else
            pair.m_pClient->SendHandmadeRecord(23, Bytes(3, 'x'), 8, 8, 8);
        pair.m_pServer->GetAvailableReadQueueLength();
        // The last case proves that the handmade records are good as such, so the refusals above
        // come from the one thing changed.
        if (c.m_iAlert == 0)
        {
            EXPECT_EQ(pair.m_pServer->GetLastSentAlert(), 0);
            EXPECT_EQ(pair.ReceiveAll(pair.m_pServer), "xxx");
            continue;
        }
        EXPECT_EQ(pair.m_pServer->GetLastSentAlert(), 2 * 256 + c.m_iAlert);
        EXPECT_EQ(pair.m_ServerLog.Count(c.m_szLog), 1);
        // A refused record ends reading for good; the bytes behind it are not looked at.
        EXPECT_EQ(pair.m_pServer->GetReadState(), TLS_READ_STOPPED);
    }
    // The parameters of the two length texts.
    SSessionPair pair;
    Establish(pair);
    Bytes record = {23, 3, 1, 0, 33};
    record.resize(5 + 33, 0x55);
    pair.m_pClient->SendRaw(record);
    pair.m_pServer->GetAvailableReadQueueLength();
    SLogEntry entry = pair.m_ServerLog.Find("Invalid encryption data length");
    EXPECT_EQ(entry.m_Parameters["Data-Length"], "33");
    EXPECT_EQ(entry.m_Parameters["Cipher-Block-Size"], "16");
    SSessionPair padded;
    Establish(padded);
    // Same data and padding as in the correct record; only the length byte claims 200.
    padded.m_pClient->SendHandmadeRecord(23, Bytes(3, 'x'), 8, 200, 8);
    padded.m_pServer->GetAvailableReadQueueLength();
    entry = padded.m_ServerLog.Find("Invalid encryption padding length");
    EXPECT_EQ(entry.m_Parameters["Padding-length"], "200");
    EXPECT_EQ(entry.m_Parameters["Data-Length"], "32");
    // Of the 32 bytes, 20 belong to the MAC and one to the length itself, which leaves 11 for
    // padding and data.
    EXPECT_EQ(entry.m_Parameters["Remaining-Length"], "11");
}

TEST_F(SecureSessionTest, HeaderInTwoPiecesIsCompletedOnTheNextRead)
{
    SSessionPair pair;
    Establish(pair);
    pair.m_ServerInner.SetPeer(nullptr);
    ASSERT_EQ(pair.m_pServer->Send("xyz", 3, nullptr), 3);
    const Bytes record = pair.m_ServerInner.Sent().back();
    // Three of the five header bytes: the length is still unknown, so the session has to keep them
    // and wait.
    pair.m_ClientInner.Deliver(record.data(), 3);
    EXPECT_EQ(pair.m_pClient->GetAvailableReadQueueLength(), 0);
    EXPECT_EQ(pair.m_ClientLog.Find("Secure static record partial read").m_Parameters["Read-Size"], "3");
    // Completes the header but brings nothing of the body, the second place where a read can run
    // dry.
    pair.m_ClientInner.Deliver(record.data() + 3, 2);
    EXPECT_EQ(pair.m_pClient->GetAvailableReadQueueLength(), 0);
    pair.m_ClientInner.Deliver(record.data() + 5, (int)record.size() - 5);
    EXPECT_EQ(pair.ReceiveAll(pair.m_pClient), "xyz");
    // The second piece completed the header, so it must not be reported as partial.
    EXPECT_EQ(pair.m_ClientLog.Count("Secure static record partial read"), 1);
}

TEST_F(SecureSessionTest, EmptyRecordsChangeNothing)
{
    SSessionPair pair;
    // An empty handshake record before the key exchange.
    const Bytes empty = {22, 3, 1, 0, 0};
    pair.m_ServerInner.Deliver(empty.data(), (int)empty.size());
    EXPECT_EQ(pair.m_pServer->GetAvailableReadQueueLength(), 0);
    EXPECT_EQ(pair.m_pServer->GetLastSentAlert(), 0);
    // An empty record must not count as the start of a handshake.
    EXPECT_EQ(pair.m_pServer->GetSessionState(), TLS_SESSION_INITIAL);
    Establish(pair);
    EXPECT_TRUE(pair.m_pClient->SendEncrypted(23, Bytes()));
    // The same empty content built by hand: 20 bytes of MAC, 11 of padding and the length byte
    // fill two blocks.
    EXPECT_TRUE(pair.m_pClient->SendHandmadeRecord(23, Bytes(), 11, 11, 11));
    EXPECT_EQ(pair.m_pServer->GetAvailableReadQueueLength(), 0);
    EXPECT_EQ(pair.m_pServer->GetLastSentAlert(), 0);
    // No data must not be taken for the end of the data, so the queue stays open.
    EXPECT_EQ(pair.m_pServer->GetReadQueueState(), READ_QUEUE_OPEN);
    EXPECT_EQ(pair.m_pClient->Send("ok", 2, nullptr), 2);
    // The empty records use up sequence numbers on both sides; this one can be read only if the
    // two still agree.
    EXPECT_EQ(pair.ReceiveAll(pair.m_pServer), "ok");
}

TEST_F(SecureSessionTest, OutOfOrderMessagesGetUnexpectedMessage)
{
    // Application data before the handshake.
    {
        SSessionPair pair;
        // A complete record of a known type, so it is the state of the session that refuses it.
        const Bytes data = {23, 3, 1, 0, 3, 'a', 'b', 'c'};
        pair.m_ServerInner.Deliver(data.data(), (int)data.size());
        EXPECT_EQ(pair.m_pServer->GetAvailableReadQueueLength(), 0);
        EXPECT_EQ(pair.m_pServer->GetLastSentAlert(), 2 * 256 + 10);
    }
    // Finished without a ChangeCipherSpec first.
    {
        SSessionPair pair;
        // The hello brings the server into the handshake first, as otherwise the message would be
        // refused for coming at the very start.
        const Bytes hello = ClientHello(3, 1, {0x002F});
        pair.m_ServerInner.Deliver(hello.data(), (int)hello.size());
        pair.m_pServer->GetAvailableReadQueueLength();
        // Type 20 with twelve bytes of content, the length of a TLS Finished; 4 + 12 = 16 for the
        // record.
        Bytes finished = {22, 3, 1, 0, 16, 20, 0, 0, 12};
        finished.resize(5 + 16, 0);
        pair.m_ServerInner.Deliver(finished.data(), (int)finished.size());
        pair.m_pServer->GetAvailableReadQueueLength();
        EXPECT_EQ(pair.m_pServer->GetLastSentAlert(), 2 * 256 + 10);
    }
    // A ClientHello once established (renegotiation).
    {
        SSessionPair pair;
        Establish(pair);
        Bytes hello = ClientHello(3, 1, {0x002F});
        // SendEncrypted makes its own record header, so the one from ClientHello is taken off.
        hello.erase(hello.begin(), hello.begin() + 5);
        EXPECT_TRUE(pair.m_pClient->SendEncrypted(22, hello));
        pair.m_pServer->GetAvailableReadQueueLength();
        EXPECT_EQ(pair.m_pServer->GetLastSentAlert(), 2 * 256 + 10);
        // The refused hello offered AES-128 alone; the cipher in use must not have changed with
        // it.
        EXPECT_EQ(pair.m_pServer->GetCipherIndex(), TLS_CIPHER_AES256);
    }
    // A second ClientHello during the handshake, a ServerHello to a server,
    // an unknown handshake type and an unknown content type.
    struct SCase
    {
        Bytes m_Record;
        const char* m_szLog;
    };
    // The last record looks like the start of an SSL 2.0 hello. Read as a record header its first
    // byte is the type 0x80, and bytes 3 and 4 state the two bytes that follow.
    const SCase cases[] = {
        {{22, 3, 1, 0, 6, 2, 0, 0, 2, 3, 1}, nullptr},
        {{22, 3, 1, 0, 4, 0, 0, 0, 0}, "Handshake Message Arrived"},
        {{22, 3, 1, 0, 4, 99, 0, 0, 0}, "Handshake Message Arrived"},
        {{24, 3, 1, 0, 1, 0}, "Unknown TLS content type"},
        {{0x80, 0x2E, 1, 0, 2, 0, 0x35}, "Unknown TLS content type"},
    };
    for (const SCase& c : cases)
    {
        SSessionPair pair;
        pair.m_ServerInner.Deliver(c.m_Record.data(), (int)c.m_Record.size());
        pair.m_pServer->GetAvailableReadQueueLength();
        EXPECT_EQ(pair.m_pServer->GetLastSentAlert(), 2 * 256 + 10);
        if (c.m_szLog)
        {
            EXPECT_EQ(pair.m_ServerLog.Count(c.m_szLog), 1) << c.m_szLog;
        }
    }
    SSessionPair pair;
    const Bytes unknown = {22, 3, 1, 0, 7, 99, 0, 0, 3, 1, 2, 3};
    pair.m_ServerInner.Deliver(unknown.data(), (int)unknown.size());
    pair.m_pServer->GetAvailableReadQueueLength();
    SLogEntry entry = pair.m_ServerLog.Find("Handshake Message Arrived");
    EXPECT_EQ(entry.m_Parameters["Type"], "99");
    // The size is that of the message body, without the four header bytes.
    EXPECT_EQ(entry.m_Parameters["Size"], "3");
    EXPECT_EQ(entry.m_iLevel, LOG_LEVEL_UNDEFINED);
    SSessionPair twice;
    Bytes hellos = ClientHello(3, 1, {0x002F});
    const Bytes second = hellos;
    hellos.insert(hellos.end(), second.begin(), second.end());
    // Both hellos arrive in one block, so the second is handled in the same read as the first,
    // when the server has already answered.
    twice.m_ServerInner.Deliver(hellos.data(), (int)hellos.size());
    twice.m_pServer->GetAvailableReadQueueLength();
    EXPECT_EQ(twice.m_pServer->GetLastSentAlert(), 2 * 256 + 10);
}

TEST_F(SecureSessionTest, FatalAlertResetsTheClientAndClosesTheServer)
{
    {
        SSessionPair pair;
        // The client's hello goes nowhere, so the only answer it gets is the alert delivered by
        // hand.
        pair.m_ClientInner.SetPeer(nullptr);
        pair.m_pClient->Send("queued", 6, nullptr);
        const Bytes alert = {21, 3, 1, 0, 2, 2, 40};
        pair.m_ClientInner.Deliver(alert.data(), (int)alert.size());
        pair.m_pClient->GetAvailableReadQueueLength();
        // A client starts the connection again where a server closes it, and goes back to the
        // initial state.
        EXPECT_EQ(pair.m_ClientInner.Reconnects(), 1);
        EXPECT_EQ(pair.m_pClient->GetSessionState(), TLS_SESSION_INITIAL);
        EXPECT_EQ(pair.m_pClient->GetLastReceivedAlert(), 2 * 256 + 40);
        SLogEntry entry = pair.m_ClientLog.Find("Received alert");
        EXPECT_EQ(entry.m_Parameters["Type"], "2");
        EXPECT_EQ(entry.m_Parameters["Description"], "40");
        // The next send starts a new handshake.
        pair.m_ClientInner.ClearSent();
        pair.m_pClient->Send("again", 5, nullptr);
        ASSERT_EQ(pair.m_ClientInner.Sent().size(), 1u);
        // 58 bytes are the hello alone; the data waits in the queue as on a first connection.
        EXPECT_EQ(pair.m_ClientInner.Sent()[0].size(), 58u);
        pair.m_ClientInner.SetPeer(&pair.m_ServerInner);
        // The hello was sent while the peer was detached, so it is handed over here before both
        // sides are pumped.
        pair.m_ServerInner.Deliver(pair.m_ClientInner.Sent()[0].data(), 58);
        pair.Pump();
        EXPECT_TRUE(pair.m_pClient->IsEstablished());
        // The text queued before the reset is gone; the server gets what was sent afterwards.
        EXPECT_EQ(pair.ReceiveAll(pair.m_pServer), "again");
    }
    {
        SSessionPair pair;
        Establish(pair);
        // An encrypted fatal alert from the client.
        EXPECT_TRUE(pair.m_pClient->SendEncrypted(21, {2, 0}));
        pair.m_pServer->GetAvailableReadQueueLength();
        EXPECT_EQ(pair.m_ServerInner.Disconnects(), 1);
        EXPECT_EQ(pair.m_pServer->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
        EXPECT_EQ(pair.m_ServerLog.Count("Disconnecting secure session."), 1);
    }
    {
        // A warning other than close notify changes nothing; a one-byte alert
        // is ignored.
        SSessionPair pair;
        Establish(pair);
        EXPECT_TRUE(pair.m_pClient->SendEncrypted(21, {1, 100}));
        EXPECT_TRUE(pair.m_pClient->SendEncrypted(21, {2}));
        EXPECT_TRUE(pair.m_pClient->SendEncrypted(23, {'k'}));
        // The data record behind the two alerts is still read, so neither has stopped the reader.
        EXPECT_EQ(pair.ReceiveAll(pair.m_pServer), "k");
        EXPECT_EQ(pair.m_pServer->GetConnectionStatus(), CONNECTION_STATUS_CONNECTED);
        // Both are logged, although neither has an effect.
        EXPECT_EQ(pair.m_ServerLog.Count("Received alert"), 2);
    }
}

TEST_F(SecureSessionTest, CloseNotifyIsSentOnDisconnectAndAnswered)
{
    // The peer's close notify: data before it stays readable, our own goes
    // back, the connection closes, and nothing is logged as an error.
    for (const bool bServerCloses : {false, true})
    {
        SCOPED_TRACE(bServerCloses ? "server receives" : "client receives");
        SSessionPair pair;
        Establish(pair);
        CTestSession* pCloser = bServerCloses ? pair.m_pClient : pair.m_pServer;
        CTestSession* pReceiver = bServerCloses ? pair.m_pServer : pair.m_pClient;
        CMemoryConnection& receiverInner = bServerCloses ? pair.m_ServerInner : pair.m_ClientInner;
        CCapturingXMLLogger& receiverLog = bServerCloses ? pair.m_ServerLog : pair.m_ClientLog;
        // Data and close notify are both waiting when the receiver reads, which is the case where
        // the data could be lost.
        EXPECT_TRUE(pCloser->SendEncrypted(23, {'l', 'a', 's', 't'}));
        EXPECT_TRUE(pCloser->SendEncrypted(21, {1, 0}));
        // Cleared before the receiver reads, so the list will hold its answer and nothing of the
        // handshake.
        receiverInner.ClearSent();
        pReceiver->GetAvailableReadQueueLength();
        // The connection is already marked as closed here; what had been decrypted must still be
        // handed out.
        EXPECT_EQ(pair.ReceiveAll(pReceiver), "last");
        EXPECT_EQ(receiverInner.Disconnects(), 1);
        EXPECT_EQ(pReceiver->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
        // Level 1 and description 0, a warning that is nevertheless acted upon.
        EXPECT_EQ(pReceiver->GetLastReceivedAlert(), 1 * 256 + 0);
        SLogEntry received = receiverLog.Find("Received alert");
        EXPECT_EQ(received.m_iLevel, LOG_LEVEL_STATUS);
        EXPECT_EQ(received.m_Parameters["Description"], "0");
        for (const SLogEntry& entry : receiverLog.Entries())
            EXPECT_LT(entry.m_iLevel, LOG_LEVEL_ERROR) << entry.m_strText;
        // The answer is one encrypted alert record the closer reads as close notify.
        const std::vector<Bytes> answer = SplitRecords(receiverInner.SentBytes());
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0][0], TLS_CONTENT_ALERT);
        pCloser->GetAvailableReadQueueLength();
        // The answer has to be valid under the current keys, or the closer would have reported a
        // bad record instead.
        EXPECT_EQ(pCloser->GetLastReceivedAlert(), 1 * 256 + 0);
        // Another Disconnect sends nothing more.
        receiverInner.ClearSent();
        pReceiver->Disconnect();
        EXPECT_TRUE(receiverInner.SentBytes().empty());
    }
    {
        // Our Disconnect of an established session: close notify, then the close.
        SSessionPair pair;
        Establish(pair);
        pair.m_ServerInner.ClearSent();
        pair.m_pServer->Disconnect();
        const std::vector<Bytes> sent = SplitRecords(pair.m_ServerInner.SentBytes());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0][0], TLS_CONTENT_ALERT);
        EXPECT_EQ(pair.m_ServerInner.Disconnects(), 1);
        EXPECT_EQ(pair.m_ServerLog.Count("Sent close notify"), 1);
        // The client can still read the record although the server's connection is closed, since
        // it was delivered before the close.
        pair.m_pClient->GetAvailableReadQueueLength();
        EXPECT_EQ(pair.m_pClient->GetLastReceivedAlert(), 1 * 256 + 0);
        EXPECT_EQ(pair.m_pClient->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    }
    {
        // Before the handshake is over, and behind a fatal alert, nothing is sent.
        SSessionPair pair;
        // The server has answered the hello and now waits for the key exchange, so it has no keys
        // under which to send a close notify.
        pair.m_ServerInner.SetPeer(nullptr);
        pair.m_pClient->Send(nullptr, 0, nullptr);
        pair.m_pServer->GetAvailableReadQueueLength();
        pair.m_ServerInner.ClearSent();
        pair.m_pServer->Disconnect();
        EXPECT_TRUE(pair.m_ServerInner.SentBytes().empty());
        SSessionPair failed;
        Establish(failed);
        EXPECT_TRUE(failed.m_pClient->SendEncrypted(21, {2, 10}));
        // Cleared before the fatal alert is read, so anything sent in answer to it would be found
        // as well as anything from Disconnect.
        failed.m_ServerInner.ClearSent();
        failed.m_pServer->GetAvailableReadQueueLength();
        failed.m_pServer->Disconnect();
        EXPECT_TRUE(failed.m_ServerInner.SentBytes().empty());
        EXPECT_EQ(failed.m_ServerLog.Count("Sent close notify"), 0);
    }
}

TEST_F(SecureSessionTest, WriteQueueRoomLeavesSpaceForTheRecordOverhead)
{
    SSessionPair pair;
    // Zero before the handshake is over, whatever room the connection has.
    EXPECT_EQ(pair.m_pServer->GetAvailableWriteQueueLength(), 0);
    Establish(pair);
    // A record costs 20 bytes of MAC and one of padding length, so 1000 leaves 979 and 21 leaves
    // none. Less room gives zero instead of a negative number, while a negative value from the
    // connection is passed on as it is.
    const std::pair<int, int> cases[] = {{21, 0}, {1000, 979}, {5, 0}, {0, 0}, {-5, -5}};
    for (const auto& [iInner, iExpected] : cases)
    {
        pair.m_ServerInner.SetAvailableWrite(iInner);
        EXPECT_EQ(pair.m_pServer->GetAvailableWriteQueueLength(), iExpected) << iInner;
    }
}

TEST_F(SecureSessionTest, ClientRefusesServersItCannotTrust)
{
    struct SCase
    {
        const char* m_szHost;
        std::string m_strStore;
    };
    // In turn: a name and an address that the certificate does not carry, a store without the
    // issuing authority, a store that does not exist, and no expected host at all. The last must
    // be refused too, as nothing could be compared.
    const SCase cases[] = {
        {"other.example", TestIdentity().m_strCAPath},
        {"127.0.0.2", TestIdentity().m_strCAPath},
        {"localhost", TestIdentity().m_strFolder + "/other.pem"},
        {"localhost", TestIdentity().m_strFolder + "/missing.pem"},
        {"", TestIdentity().m_strCAPath},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_szHost + std::string(" ") + c.m_strStore);
        SSessionPair pair;
        // Host and store are set before the first send, so they are in place when the certificate
        // arrives.
        pair.m_pClient->SetExpectedHostName(c.m_szHost);
        pair.m_pClient->SetTrustStorePath(c.m_strStore.c_str());
        pair.m_pClient->Send(nullptr, 0, nullptr);
        pair.Pump();
        EXPECT_FALSE(pair.m_pClient->IsEstablished());
        EXPECT_EQ(pair.m_pClient->GetLastSentAlert(), 2 * 256 + 42);
        // The client starts the connection again but its state stays failed, unlike after a fatal
        // alert from the server, which takes it back to the initial state.
        EXPECT_EQ(pair.m_ClientInner.Reconnects(), 1);
        EXPECT_EQ(pair.m_pClient->GetSessionState(), TLS_SESSION_FAILED);
        // Nothing may be encrypted for a server whose certificate was refused.
        EXPECT_EQ(pair.m_ClientLog.Count("Sent Client Key Exchange Message"), 0);
        EXPECT_FALSE(pair.m_pServer->IsEstablished());
    }
    // The address form of the host is checked against the address entry.
    SSessionPair pair;
    pair.m_pClient->SetExpectedHostName("127.0.0.1");
    pair.m_pClient->Send(nullptr, 0, nullptr);
    pair.Pump();
    EXPECT_TRUE(pair.m_pClient->IsEstablished());
}

TEST_F(SecureSessionTest, ServerWithoutCertificateRefusesTheHandshake)
{
    // Takes the certificate away for sessions made from here on, so it has to come before the
    // pair.
    SetServerCertificateText("");
    SSessionPair pair;
    pair.m_pClient->Send(nullptr, 0, nullptr);
    pair.Pump();
    EXPECT_EQ(pair.m_pServer->GetLastSentAlert(), 2 * 256 + 40);
    EXPECT_EQ(pair.m_ServerLog.Count("No usable server certificate"), 1);
    // The client learns the reason from the alert and does not just see the connection end.
    EXPECT_EQ(pair.m_pClient->GetLastReceivedAlert(), 2 * 256 + 40);
    // The certificate setting outlives this test, so it is put back for whatever runs next.
    UseTestIdentity();
}

TEST_F(SecureSessionTest, ServerHelloWithUnknownSuiteEndsAtServerHelloDone)
{
    // The server's flight, with the suite replaced by 0x0005.
    SSessionPair pair;
    Bytes flight = CatchServerFlight(pair);
    ASSERT_GT(flight.size(), 60u);
    // Offsets 48 and 49 are the suite in the ServerHello: 5 + 4 header bytes, version, random and
    // the session id with its length come before it.
    flight[48] = 0;
    flight[49] = 5;
    pair.m_ClientInner.ClearSent();
    pair.m_ClientInner.Deliver(flight.data(), (int)flight.size());
    pair.m_pClient->GetAvailableReadQueueLength();
    // The suite is reported as two separate bytes, high byte first.
    SLogEntry entry = pair.m_ClientLog.Find("Invalid server cipher and/or compression method");
    EXPECT_EQ(entry.m_Parameters["Cipher0"], "0");
    EXPECT_EQ(entry.m_Parameters["Cipher1"], "5");
    EXPECT_EQ(entry.m_Parameters["Compression-Method"], "0");
    EXPECT_EQ(pair.m_pClient->GetLastSentAlert(), 2 * 256 + 40);
    // The key exchange and the alert leave in one flight.
    ASSERT_EQ(pair.m_ClientInner.Sent().size(), 1u);
    const std::vector<Bytes> sent = SplitRecords(pair.m_ClientInner.SentBytes());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][5], TLS_HS_CLIENT_KEY_EXCHANGE);
    // Record header, message header, the two-byte length of the encrypted secret and its 256
    // bytes, the size of a 2048-bit RSA result.
    EXPECT_EQ(sent[0].size(), 5u + 4 + 2 + 256);
    // The alert is still plain, since the client has not sent its ChangeCipherSpec.
    const Bytes alert = {21, 3, 1, 0, 2, 2, 40};
    EXPECT_EQ(sent[1], alert);
}

TEST_F(SecureSessionTest, ServerHelloOfALaterVersionNeverEstablishes)
{
    // A man in the middle passes the real server's flight on with the
    // version raised to 3.3, for which nothing is derived: keys, MAC secrets
    // and Finished values stay zero. It must not get through with a Finished
    // made from those zeros.
    SSessionPair pair;
    Bytes flight = CatchServerFlight(pair);
    ASSERT_GT(flight.size(), 60u);
    ASSERT_EQ(flight[5], TLS_HS_SERVER_HELLO);
    // The minor version of the ServerHello: offset 5 + 4 for the headers and one more for the
    // major version.
    flight[10] = 3;
    pair.m_ClientInner.Deliver(flight.data(), (int)flight.size());
    pair.m_pClient->GetAvailableReadQueueLength();
    ASSERT_EQ(pair.m_pClient->GetMinorVersion(), 3);
    // The version alone does not stop the client; the refusal tested here has to come from the
    // Finished check.
    ASSERT_EQ(pair.m_pClient->GetLastSentAlert(), 0);

    // ChangeCipherSpec, then the Finished of twelve zero bytes under
    // AES-256 with a zero key and IV and a zero MAC secret.
    const Bytes finished = {TLS_HS_FINISHED, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes plain = finished;
    CHMAC mac;
    mac.SetAlgorithm(&g_Sha1Algorithm);
    const uint8_t zeros[32] = {};
    mac.SetKey(TLS_MAC_SIZE, zeros);
    // What the record MAC covers before the data: eight bytes of sequence number, zero for the
    // first encrypted record, then type, version and length.
    const uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, TLS_CONTENT_HANDSHAKE, 3, 3, 0, (uint8_t)finished.size()};
    mac.Update(sizeof(header), header);
    mac.Update((uint32_t)finished.size(), finished.data());
    // Makes room for the MAC first, since Final writes behind the message in the same buffer.
    plain.resize(finished.size() + TLS_MAC_SIZE);
    mac.Final(TLS_MAC_SIZE, plain.data() + finished.size());
    // 16 + 20 = 36 bytes need twelve more to reach 48: eleven bytes of padding and the length
    // byte, which all hold the value 11.
    plain.insert(plain.end(), 12, 11);
    ASSERT_EQ(plain.size(), 48u);
    CAESCipher cipher(32);
    IBlockEncoder* pEncoder = cipher.CreateEncoder();
    // The same zeros serve as key of 32 bytes and as IV, to match a client that has derived
    // nothing.
    pEncoder->SetKeyAndIV(zeros, zeros);
    pEncoder->Process(plain.data(), plain.data(), (uint32_t)plain.size());
    delete pEncoder;
    // The ChangeCipherSpec record has to come first, as it makes the client treat the following
    // record as encrypted.
    Bytes forged = {TLS_CONTENT_CHANGE_CIPHER_SPEC, 3, 3, 0, 1, 1, TLS_CONTENT_HANDSHAKE, 3, 3, 0, 48};
    forged.insert(forged.end(), plain.begin(), plain.end());
    pair.m_ClientInner.Deliver(forged.data(), (int)forged.size());
    pair.m_pClient->GetAvailableReadQueueLength();
    EXPECT_FALSE(pair.m_pClient->IsEstablished());
    // This alert, and not the one for a bad MAC, shows that the record was decrypted and its MAC
    // accepted, so the Finished comparison itself did the refusing.
    EXPECT_EQ(pair.m_pClient->GetLastSentAlert(), 2 * 256 + TLS_ALERT_DECRYPT_ERROR);
    EXPECT_EQ(pair.m_ClientLog.Count("Failed to verify finished message"), 1);
}

TEST_F(SecureSessionTest, ClientAnswersCertificateRequestWithAnEmptyList)
{
    SSessionPair pair;
    Bytes flight = CatchServerFlight(pair);
    // A CertificateRequest record before ServerHelloDone.
    const Bytes request = {22, 3, 1, 0, 8, 13, 0, 0, 4, 1, 1, 0, 0};
    // The last nine bytes are the ServerHelloDone record. The request has to come before it,
    // because the client answers as soon as it reads that one.
    flight.insert(flight.end() - 9, request.begin(), request.end());
    pair.m_ClientInner.ClearSent();
    pair.m_ClientInner.Deliver(flight.data(), (int)flight.size());
    pair.m_pClient->GetAvailableReadQueueLength();
    const std::vector<Bytes> sent = SplitRecords(pair.m_ClientInner.SentBytes());
    // The list goes first, then key exchange, ChangeCipherSpec and Finished; the server expects
    // them in this order.
    ASSERT_EQ(sent.size(), 4u);
    // The message body is just the three-byte length of the list, which is zero.
    const Bytes empty = {22, 3, 1, 0, 7, 11, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(sent[0], empty);
    EXPECT_EQ(sent[1][5], TLS_HS_CLIENT_KEY_EXCHANGE);
    EXPECT_EQ(sent[2][0], TLS_CONTENT_CHANGE_CIPHER_SPEC);
    EXPECT_EQ(sent[3][0], TLS_CONTENT_HANDSHAKE);
}

TEST_F(SecureSessionTest, HandshakeMessagesAreJoinedAcrossRecords)
{
    // The server's flight as one stream of handshake messages, cut into
    // records of the given size: the handshake completes whatever the cut.
    for (const size_t uiPiece : {size_t(1), size_t(3), size_t(37), size_t(700), size_t(100000)})
    {
        // A piece of 1 spreads even the four-byte message header over four records, and 100000 is
        // more than the whole flight, which then fits into a single record.
        SCOPED_TRACE(uiPiece);
        SSessionPair pair;
        const Bytes flight = CatchServerFlight(pair);
        // Without the record headers the messages form one stream. The handshake hashes cover only
        // this stream, so both sides still agree on the Finished values however it is cut.
        Bytes messages;
        for (const Bytes& record : SplitRecords(flight))
            messages.insert(messages.end(), record.begin() + 5, record.end());
        Bytes recut;
        for (size_t uiAt = 0; uiAt < messages.size(); uiAt += uiPiece)
        {
            const size_t uiCount = std::min(uiPiece, messages.size() - uiAt);
            recut.insert(recut.end(), {22, 3, 1, (uint8_t)(uiCount >> 8), (uint8_t)uiCount});
            recut.insert(recut.end(), messages.begin() + uiAt, messages.begin() + uiAt + uiCount);
        }
        // CatchServerFlight has separated the two sides; they must be joined again before the
        // client's answer can reach the server.
        pair.m_ClientInner.SetPeer(&pair.m_ServerInner);
        pair.m_ServerInner.SetPeer(&pair.m_ClientInner);
        pair.m_ClientInner.Deliver(recut.data(), (int)recut.size());
        pair.Pump();
        EXPECT_EQ(pair.m_pClient->GetLastSentAlert(), 0);
        EXPECT_TRUE(pair.m_pClient->IsEstablished());
        EXPECT_TRUE(pair.m_pServer->IsEstablished());
    }
}

TEST_F(SecureSessionTest, HandshakeMessageCutByTheRecordEndWaitsAndAnOverlongOneIsRefused)
{
    {
        SSessionPair pair;
        const Bytes flight = CatchServerFlight(pair);
        // The ServerHello record alone, cut short: no alert, nothing learnt yet.
        Bytes cut(flight.begin(), flight.begin() + 51);
        // The record now states 32 bytes, while the message inside still announces its full 42 of
        // body. The record is complete, the message is not.
        cut[4] = 0x20;
        cut.resize(5 + 0x20);
        pair.m_ClientInner.Deliver(cut.data(), (int)cut.size());
        pair.m_pClient->GetAvailableReadQueueLength();
        EXPECT_EQ(pair.m_pClient->GetLastSentAlert(), 0);
        EXPECT_EQ(pair.m_ClientLog.Count("Received Server Hello"), 0);
        // The reader is done with this record and waits for the next header, with the 32 bytes
        // kept aside.
        EXPECT_EQ(pair.m_pClient->GetReadState(), TLS_READ_HEADER);
        // Its rest in the next record completes it.
        Bytes rest = {22, 3, 1, 0, (uint8_t)(46 - 0x20)};
        // The 14 bytes that are missing from the 46 of the message.
        rest.insert(rest.end(), flight.begin() + 5 + 0x20, flight.begin() + 51);
        pair.m_ClientInner.Deliver(rest.data(), (int)rest.size());
        pair.m_pClient->GetAvailableReadQueueLength();
        EXPECT_EQ(pair.m_ClientLog.Count("Received Server Hello"), 1);
        EXPECT_EQ(pair.m_pClient->GetLastSentAlert(), 0);
    }
    {
        // A message that states more than 64 KiB: alert 40 at once.
        SSessionPair pair;
        CatchServerFlight(pair);
        // The length bytes 1, 0, 1 state 65537. The refusal must come from the header alone, since
        // no body follows.
        const Bytes huge = {22, 3, 1, 0, 4, TLS_HS_CERTIFICATE, 1, 0, 1};
        pair.m_ClientInner.Deliver(huge.data(), (int)huge.size());
        pair.m_pClient->GetAvailableReadQueueLength();
        EXPECT_EQ(pair.m_pClient->GetLastSentAlert(), 2 * 256 + 40);
        EXPECT_EQ(pair.m_ClientLog.Count("Handshake message too long"), 1);
    }
    {
        // A message still open when the peer changes its keys: alert 10.
        SSessionPair pair;
        // The steps are done by hand here, because the server has to be left waiting right behind
        // the client's key exchange.
        pair.m_ClientInner.SetPeer(nullptr);
        pair.m_pClient->Send(nullptr, 0, nullptr);
        const Bytes hello = pair.m_ClientInner.SentBytes();
        pair.m_ServerInner.Deliver(hello.data(), (int)hello.size());
        pair.m_pServer->GetAvailableReadQueueLength();
        pair.m_ServerInner.SetPeer(nullptr);
        pair.m_ClientInner.ClearSent();
        const Bytes flight = pair.m_ServerInner.SentBytes();
        // The client answers the whole flight at once, so its later records have to be held back
        // from the server.
        pair.m_ClientInner.Deliver(flight.data(), (int)flight.size());
        pair.m_pClient->GetAvailableReadQueueLength();
        // Only the client's key exchange reaches the server; then half a
        // message and a ChangeCipherSpec.
        const Bytes exchange = SplitRecords(pair.m_ClientInner.SentBytes()).at(0);
        ASSERT_EQ(exchange[5], TLS_HS_CLIENT_KEY_EXCHANGE);
        pair.m_ServerInner.Deliver(exchange.data(), (int)exchange.size());
        // The first record ends after two of the four header bytes of a message; the second is a
        // ChangeCipherSpec. If the open piece were kept, it would be joined with bytes from under
        // the new keys.
        const Bytes tail = {22, 3, 1, 0, 2, TLS_HS_FINISHED, 0, 20, 3, 1, 0, 1, 1};
        pair.m_ServerInner.Deliver(tail.data(), (int)tail.size());
        pair.m_pServer->GetAvailableReadQueueLength();
        EXPECT_EQ(pair.m_pServer->GetLastSentAlert(), 2 * 256 + 10);
    }
}

TEST_F(SecureSessionTest, ResetReturnsToTheStartOfAHandshake)
{
    SSessionPair pair;
    Establish(pair);
    // Leaves a record on its way to the client, so the reset meets a session that still has
    // something to read.
    pair.m_pServer->Send("pending", 7, nullptr);
    pair.m_pClient->Reset();
    EXPECT_EQ(pair.m_pClient->GetSessionState(), TLS_SESSION_INITIAL);
    EXPECT_FALSE(pair.m_pClient->IsEstablished());
    // Both counters start again at zero, since the next handshake brings new keys and the peer
    // counts from zero as well.
    EXPECT_EQ(pair.m_pClient->GetWriteSequence(), 0u);
    EXPECT_EQ(pair.m_pClient->GetReadSequence(), 0u);
    EXPECT_EQ(pair.m_pClient->GetCipherIndex(), TLS_CIPHER_UNDEFINED);
    // Nothing of the earlier session may be left to read.
    EXPECT_EQ(pair.m_pClient->Receive(nullptr, 0), 0);
    char szDescription[64];
    pair.m_pClient->GetSecurityDescription(szDescription, sizeof(szDescription));
    EXPECT_STREQ(szDescription, "SSL Handshake");
    // Reconnect resets as well and hands back the inner result.
    EXPECT_EQ(pair.m_pServer->Reconnect(), RECONNECT_STARTED);
    EXPECT_EQ(pair.m_pServer->GetSessionState(), TLS_SESSION_INITIAL);
    // A session without an inner connection: each call has to give its closed or empty result
    // without reaching through the null pointer.
    CStdSecureSession* pAlone = NewSession(true, nullptr, nullptr);
    EXPECT_EQ(pAlone->Reconnect(), RECONNECT_NOT_POSSIBLE);
    EXPECT_EQ(pAlone->GetConnectionStatus(), CONNECTION_STATUS_CLOSED);
    EXPECT_EQ(pAlone->GetReadQueueState(), READ_QUEUE_CLOSED);
    EXPECT_FALSE(pAlone->Connect("localhost", false, 1, nullptr));
    EXPECT_EQ(pAlone->GetMaxWriteQueueLength(), 0);
    pAlone->Release();
}
