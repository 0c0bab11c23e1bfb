// Hostile input for the record reader and the handshake parser: random
// chunking of both directions, single-byte changes at every kind of place in
// a live handshake, random records and random handshake bodies. Nothing may
// crash or spin; each change must end in the alert its place calls for.

#include "security/tests/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace tlstest;

namespace
{
// Every test needs the identity that SetUp installs; when the ASSERT fails there, gtest skips the
// test body.
class SecureSessionFuzzTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(UseTestIdentity()) << "openssl could not make the test identity"; }
};

// Pumps both sides with random chunk sizes until nothing moves (bounded).
void PumpChunked(SSessionPair& pair, std::mt19937& random)
{
    // The pass limit ends the loop even if the two sides kept feeding each other, so such a defect
    // shows in the caller's expectations and not as a hang.
    for (int i = 0; i < 4000; ++i)
    {
        const size_t uiServerInput = pair.m_ServerInner.InputSize();
        const size_t uiClientInput = pair.m_ClientInner.InputSize();
        if (uiServerInput == 0 && uiClientInput == 0)
            return;
        // Chunks of 1 to 300 bytes make reads end anywhere, also inside the five-byte record
        // header or between two blocks of a cipher body.
        pair.m_ServerInner.SetChunk(1 + (int)(random() % 300));
        pair.m_ClientInner.SetChunk(1 + (int)(random() % 300));
        // Asking for the queue state makes a session read and handle what its inner connection
        // holds. The server goes first, then the client sees what the server has just answered.
        pair.m_pServer->GetReadQueueState();
        pair.m_pClient->GetReadQueueState();
        // Equal counts alone do not prove a standstill, since a side may use up bytes while as
        // many new ones arrive from its peer. The check therefore counts only from the twelfth
        // pass on.
        if (pair.m_ServerInner.InputSize() == uiServerInput && pair.m_ClientInner.InputSize() == uiClientInput &&
            i > 10)
            return;
    }
}

// Where a byte of a direction's stream lies.
struct SPlace
{
    // Stays -1 when the index lies behind the last record.
    int m_iRecordType = -1;
    uint32_t m_uiOffset = 0;            // within the record, header included
    bool m_bEncrypted = false;
};

// Walks the stream record by record until the one that holds the index. If the first record takes
// 58 bytes, index 60 gives offset 2 in the second record, a version byte.
SPlace FindPlace(const Bytes& stream, size_t uiIndex)
{
    SPlace place;
    bool bCipherChanged = false;
    for (size_t uiPosition = 0; uiPosition + 5 <= stream.size();)
    {
        // The body length stands big-endian in header bytes 3 and 4. The bytes 0x00 0x35 give 5 +
        // 53 = 58 for the whole record.
        const size_t uiLength = 5 + ((stream[uiPosition + 3] << 8) | stream[uiPosition + 4]);
        if (uiIndex < uiPosition + uiLength)
        {
            place.m_iRecordType = stream[uiPosition];
            place.m_uiOffset = (uint32_t)(uiIndex - uiPosition);
            place.m_bEncrypted = bCipherChanged;
            return place;
        }
        // Set only after the record has been passed, so the ChangeCipherSpec itself counts as
        // plain and what follows it in this direction as encrypted.
        if (stream[uiPosition] == TLS_CONTENT_CHANGE_CIPHER_SPEC)
            bCipherChanged = true;
        uiPosition += uiLength;
    }
    return place;
}
} // namespace

TEST_F(SecureSessionFuzzTest, RandomChunkingChangesNothing)
{
    // The fixed seed repeats the same sizes and chunks on every run, so a failing round can be
    // reproduced.
    std::mt19937 random(1234);
    for (int iRound = 0; iRound < 20; ++iRound)
    {
        SSessionPair pair;
        // With up to 50000 bytes a send may need four records, as one record carries at most
        // 16384.
        std::string strData(1 + random() % 50000, 0);
        for (char& c : strData)
            c = (char)random();
        // Sent before any handshake: the data starts the handshake, waits in the client's queue
        // and leaves once the session is established.
        pair.m_pClient->Send(strData.data(), (int)strData.size(), nullptr);
        PumpChunked(pair, random);
        ASSERT_TRUE(pair.m_pServer->IsEstablished()) << iRound;
        std::string strReceived;
        // The limit turns a stalled transfer into a failed comparison below.
        for (int i = 0; i < 100000 && strReceived.size() < strData.size(); ++i)
        {
            pair.m_ServerInner.SetChunk(1 + (int)(random() % 3000));
            char buffer[7000];
            const int iCount = pair.m_pServer->Receive(buffer, 1 + (int)(random() % sizeof(buffer)));
            if (iCount > 0)
                strReceived.append(buffer, iCount);
        }
        EXPECT_EQ(strReceived, strData) << iRound;
        EXPECT_EQ(pair.m_ServerLog.Count("Sent Alert") + pair.m_ClientLog.Count("Sent Alert"), 0);
    }
}

// Takes a clean run as a map, then repeats the exchange 400 times with one byte changed on its
// way. FindPlace tells from the clean stream what kind of byte was hit, and that decides the
// expected outcome.
TEST_F(SecureSessionFuzzTest, OneChangedByteEndsInTheAlertOfItsPlace)
{
    // The original streams of both directions, for locating each change.
    Bytes clientStream;
    Bytes serverStream;
    {
        // FindPlace reads only record types and lengths from these streams. The later sessions
        // must therefore cut their records at the same places, while the content may differ.
        SSessionPair pair;
        pair.m_pClient->Send("request", 7, nullptr);
        pair.Pump();
        ASSERT_TRUE(pair.m_pServer->IsEstablished());
        pair.m_pServer->Send("answer", 6, nullptr);
        clientStream = pair.m_ClientInner.SentBytes();
        serverStream = pair.m_ServerInner.SentBytes();
    }
    std::mt19937 random(99);
    int iChecked = 0;
    for (int iRound = 0; iRound < 400; ++iRound)
    {
        const bool bFromClient = random() % 2 == 0;
        const Bytes& stream = bFromClient ? clientStream : serverStream;
        const size_t uiIndex = random() % stream.size();
        // The value runs from 1 to 255; a zero would leave the byte as it was and the round would
        // test nothing.
        const uint8_t ucFlip = (uint8_t)(1 + random() % 255);
        SCOPED_TRACE(testing::Message() << "round " << iRound << (bFromClient ? " client" : " server") << " byte "
                                        << uiIndex << " ^ " << (int)ucFlip);
        SSessionPair pair;
        size_t uiPassed = 0;
        CMemoryConnection& sender = bFromClient ? pair.m_ClientInner : pair.m_ServerInner;
        // The index counts over the whole direction, while the mutator sees one block at a time.
        // uiPassed holds the bytes of earlier blocks: after a first block of 58 bytes, index 60
        // hits byte 2 of the second.
        sender.SetMutator([&](Bytes& block) {
            if (uiIndex >= uiPassed && uiIndex < uiPassed + block.size())
                block[uiIndex - uiPassed] ^= ucFlip;
            uiPassed += block.size();
        });
        pair.m_pClient->Send("request", 7, nullptr);
        PumpChunked(pair, random);
        // The answer needs an established server. When the change has already ended the handshake,
        // the round is judged without it.
        if (pair.m_pServer->IsEstablished())
        {
            pair.m_pServer->Send("answer", 6, nullptr);
            PumpChunked(pair, random);
        }
        CStdSecureSession* pReceiver = bFromClient ? pair.m_pServer : pair.m_pClient;
        // Alerts are kept as level * 256 + description, so 2 * 256 + 20 becomes 20 here, and 0
        // remains when the receiver has sent none.
        const int iReceiverAlert = pReceiver->GetLastSentAlert() & 0xFF;
        const SPlace place = FindPlace(stream, uiIndex);
        // Read once, before the branches, because receiving empties the queue.
        const bool bDelivered = pair.ReceiveAll(pair.m_pServer) == "request";
        if (place.m_uiOffset == 1 || place.m_uiOffset == 2)
        {
            // Record versions are not checked.
            EXPECT_TRUE(bDelivered);
            EXPECT_EQ(iReceiverAlert, 0);
        }
        else if (place.m_uiOffset == 0 && place.m_bEncrypted)
        {
            // The MAC covers the type.
            EXPECT_EQ(iReceiverAlert, TLS_ALERT_BAD_RECORD_MAC);
        }
        else if (place.m_uiOffset == 0)
        {
            // The type as it arrived. A handshake record, 22, changed by 1 becomes 23, which is
            // known and gets no fixed expectation; changed by 8 it becomes 30 and must be refused.
            const uint8_t ucType = (uint8_t)(place.m_iRecordType ^ ucFlip);
            // An unknown type is refused; a known one is judged by its handler.
            if (ucType < 20 || ucType > 23)
            {
                EXPECT_EQ(iReceiverAlert, TLS_ALERT_UNEXPECTED_MESSAGE);
            }
        }
        else if (place.m_uiOffset >= 5 && place.m_bEncrypted)
        {
            // Inside an encrypted record: its padding or its MAC fails.
            EXPECT_TRUE(iReceiverAlert == TLS_ALERT_BAD_RECORD_MAC || iReceiverAlert == TLS_ALERT_DECRYPTION_FAILED)
                << iReceiverAlert;
            // For a change on the way to the client, the request may well have arrived, but the
            // answer must not come through whole as well.
            EXPECT_FALSE(bDelivered && !bFromClient && pair.ReceiveAll(pair.m_pClient) == "answer");
        }
        else if (place.m_uiOffset >= 5 && place.m_iRecordType == TLS_CONTENT_CHANGE_CIPHER_SPEC)
        {
            // The body of ChangeCipherSpec is not examined.
            EXPECT_TRUE(bDelivered);
        }
        else if (place.m_uiOffset >= 5 && place.m_iRecordType == TLS_CONTENT_HANDSHAKE)
        {
            // A changed handshake message never gives an established session
            // with data through; some side refuses it or the handshake stops.
            const int iAlert = std::max(pair.m_pClient->GetLastSentAlert(), pair.m_pServer->GetLastSentAlert()) & 0xFF;
            // Zero is allowed because a changed length can leave a side waiting for the rest of a
            // message, without any refusal.
            const bool bKnownAlert = iAlert == 0 || iAlert == 10 || iAlert == 20 || iAlert == 21 || iAlert == 40 ||
                                     iAlert == 41 || iAlert == 42 || iAlert == 51;
            EXPECT_TRUE(bKnownAlert) << iAlert;
            EXPECT_FALSE(pair.m_pClient->IsEstablished() && pair.m_pServer->IsEstablished() && iAlert == 0);
        }
        // Changes in the length bytes, offsets 3 and 4, match no branch above; those rounds only
        // require that both sides return.
        ++iChecked;
    }
    EXPECT_EQ(iChecked, 400);
}

TEST_F(SecureSessionFuzzTest, RandomRecordsNeverCrashEitherRole)
{
    std::mt19937 random(7);
    for (int iRound = 0; iRound < 3000; ++iRound)
    {
        const bool bServer = iRound % 2 == 0;
        CMemoryConnection inner;
        CCapturingXMLLogger log;
        log.SetLevel(LOG_LEVEL_ERROR);
        CStdSecureSession* pSession = NewSession(bServer, &inner, &log);
        // A client has to open the handshake itself; the empty send does that, so the random
        // records meet a session that waits for a server's answer.
        if (!bServer)
            pSession->Send(nullptr, 0, nullptr);
        Bytes input;
        const int iRecords = 1 + (int)(random() % 6);
        for (int r = 0; r < iRecords; ++r)
        {
            // Four of the five entries are known content types, so most records get past the type
            // check and reach a handler.
            const uint8_t types[] = {20, 21, 22, 23, (uint8_t)random()};
            const uint8_t ucType = types[random() % 5];
            // One record in four draws a length of up to 69999, more than the 16-bit length field
            // can state.
            const uint32_t uiLength = random() % 4 == 0 ? random() % 70000 : random() % 300;
            const uint32_t uiStated = std::min<uint32_t>(uiLength, 0xFFFF);
            Bytes record = {ucType, 3, (uint8_t)(random() % 3), (uint8_t)(uiStated >> 8), (uint8_t)uiStated};
            // At most 5000 body bytes follow. A record that states 60000 then takes the records
            // behind it as its body, or leaves the session waiting.
            for (uint32_t i = 0; i < std::min<uint32_t>(uiLength, 5000); ++i)
                record.push_back((uint8_t)random());
            // Byte 9 is the first one behind the record header of five and the message header of
            // four bytes, so the writes to bytes 5 to 7 stay inside the record.
            if (ucType == 22 && record.size() > 9)
            {
                // A plausible handshake header with a random length.
                const uint8_t messageTypes[] = {1, 2, 11, 13, 14, 16, 20, 0};
                record[5] = messageTypes[random() % 8];
                // A zero top byte keeps the stated message length below 64 KiB; a larger one would
                // be refused at once and the message parsers would hardly be reached.
                record[6] = 0;
                if (random() % 2)
                    record[7] = 0;
            }
            input.insert(input.end(), record.begin(), record.end());
        }
        inner.Deliver(input.data(), (int)input.size());
        for (int i = 0; i < 50 && inner.InputSize() > 0; ++i)
        {
            inner.SetChunk(1 + (int)(random() % 2000));
            pSession->GetReadQueueState();
            char buffer[256];
            pSession->Receive(buffer, sizeof(buffer));
        }
        // Either reading stopped behind a refusal or the session waits for
        // more; random bytes never complete a handshake.
        if (pSession->GetReadState() == TLS_READ_STOPPED)
        {
            EXPECT_EQ(pSession->GetSessionState(), TLS_SESSION_FAILED);
        }
        EXPECT_FALSE(pSession->IsEstablished());
        // Released while inner and log still exist, since the session was given pointers to both.
        pSession->Release();
    }
}

TEST_F(SecureSessionFuzzTest, TruncatedAndStretchedHelloBodies)
{
    // Every prefix of a ClientHello and a ServerHello, and each with its inner
    // length fields stretched, read without reading past the message.
    SSessionPair pair;
    // With both peers detached, each hello stays in its sender's list and the test delivers the
    // pieces itself.
    pair.m_ServerInner.SetPeer(nullptr);
    pair.m_ClientInner.SetPeer(nullptr);
    pair.m_pClient->Send(nullptr, 0, nullptr);
    const Bytes clientHello = pair.m_ClientInner.Sent()[0];
    pair.m_ServerInner.Deliver(clientHello.data(), (int)clientHello.size());
    pair.m_pServer->GetReadQueueState();
    const Bytes serverFlight = pair.m_ServerInner.SentBytes();
    // The ServerHello record takes 51 bytes: 5 header, 4 message header, 2 version, 32 random, 1 +
    // 4 session id, 2 suite and 1 compression.
    const Bytes serverHello(serverFlight.begin(), serverFlight.begin() + 51);
    for (const Bytes* pHello : {&clientHello, &serverHello})
    {
        const bool bToServer = pHello == &clientHello;
        // The body runs from empty to complete, for the ClientHello of 58 bytes from 0 to 49
        // bytes.
        for (size_t uiBody = 0; uiBody + 9 <= pHello->size(); ++uiBody)
            for (int iStretch = 0; iStretch < 3; ++iStretch)
            {
                Bytes body(pHello->begin() + 9, pHello->begin() + 9 + uiBody);
                if (iStretch == 1 && body.size() > 34)
                    body[34] = 0xFF;            // session id length
                // Body byte 40 of the ClientHello is the low byte of its suite list length; byte
                // 39 of the ServerHello is the high byte of the suite. The size check covers both
                // indexes.
                if (iStretch == 2 && body.size() > 40)
                    body[bToServer ? 40 : 39] = 0xFF;
                // Record and message lengths are made to fit the shortened body, so the cut is met
                // only by the parser of the hello itself. One byte is enough for each: the longest
                // body has 49 bytes.
                Bytes record = {22, 3, 1, 0, (uint8_t)(body.size() + 4), pHello->at(5), 0, 0, (uint8_t)body.size()};
                record.insert(record.end(), body.begin(), body.end());
                CMemoryConnection inner;
                CStdSecureSession* pSession = NewSession(bToServer, &inner, nullptr);
                if (!bToServer)
                {
                    pSession->Send(nullptr, 0, nullptr);
                    inner.ClearSent();
                }
                inner.Deliver(record.data(), (int)record.size());
                // No result is compared; the test passes when each session returns from reading.
                pSession->GetReadQueueState();
                pSession->Release();
            }
    }
}

TEST_F(SecureSessionFuzzTest, SendsFromAnotherThreadWhileRecordsAreRead)
{
    SSessionPair pair;
    pair.m_pClient->Send(nullptr, 0, nullptr);
    pair.Pump();
    // Checked before the thread exists, because leaving the test with a joinable std::thread would
    // end the process.
    ASSERT_TRUE(pair.m_pServer->IsEstablished());
    // The server sends on one thread while its receiving path handles the
    // client's records (and answers nothing) on this one.
    std::thread sender([&] {
        for (int i = 0; i < 300; ++i)
            pair.m_pServer->Send("0123456789", 10, nullptr);
    });
    std::string strReceived;
    for (int i = 0; i < 300; ++i)
    {
        pair.m_pClient->Send("abc", 3, nullptr);
        char buffer[64];
        int iCount;
        while ((iCount = pair.m_pServer->Receive(buffer, sizeof(buffer))) > 0)
            strReceived.append(buffer, iCount);
    }
    // Joined before the totals are taken: the client can hold all 3000 bytes only when the last
    // send has returned.
    sender.join();
    // 300 sends of 3 bytes make 900. The loop fetches what is left and gives up when nothing more
    // comes.
    while (strReceived.size() < 900)
    {
        char buffer[64];
        const int iCount = pair.m_pServer->Receive(buffer, sizeof(buffer));
        if (iCount <= 0)
            break;
        strReceived.append(buffer, iCount);
    }
    EXPECT_EQ(strReceived.size(), 900u);
    EXPECT_EQ(pair.ReceiveAll(pair.m_pClient).size(), 3000u);
    // The MAC covers the record sequence number, so records numbered or encrypted out of step
    // between the threads would show up here as an alert.
    EXPECT_EQ(pair.m_pServer->GetLastSentAlert() + pair.m_pClient->GetLastSentAlert(), 0);
}
