#include "security/PacketSecureSession.h"

#include "foundation/RefCounted.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

std::string Narrow(const char16_t* wszText)
{
    std::string text;
    for (; *wszText; ++wszText)
        text += (char)*wszText;
    return text;
}

uint32_t ContentType(const Bytes& packet)
{
    return (uint32_t)(packet[14] << 8 | packet[15]);
}

uint16_t Flags(const Bytes& packet)
{
    return (uint16_t)(packet[9] << 8 | packet[10]);
}

// One end's handler: keeps what the session sends, delivers and says.
class CRecordingHandler : public ISecureSessionHandler
{
public:
    int SendSecurePacketData(const void* pPacket, int iLength, IDataTransportHandler* pCompletion,
                             uint8_t bFlag) override
    {
        const uint8_t* p = static_cast<const uint8_t*>(pPacket);
        m_Sent.emplace_back(p, p + iLength);
        m_Flags.push_back(bFlag);
        if (m_bRefuse)
            return 0;
        m_Completions.push_back(pCompletion);
        return iLength;
    }
    void DeliverDecodedData(const void* pData, int iLength) override
    {
        if (iLength > 0)
        {
            const uint8_t* p = static_cast<const uint8_t*>(pData);
            m_Delivered.emplace_back(p, p + iLength);
        }
    }
    void HandleSessionStatusText(const char16_t* wszText) override { m_Texts.push_back(Narrow(wszText)); }
    void HandleSessionErrorText(const char16_t* wszText) override { m_Errors.push_back(Narrow(wszText)); }

    // The connection below reports every packet sent.
    void CompleteAll()
    {
        for (IDataTransportHandler* pCompletion : m_Completions)
            pCompletion->HandleData(nullptr, 0, 0);
        m_Completions.clear();
    }

    std::deque<Bytes> m_Sent;
    std::vector<uint8_t> m_Flags;
    std::vector<Bytes> m_Delivered;
    std::vector<std::string> m_Texts;
    std::vector<std::string> m_Errors;
    std::vector<IDataTransportHandler*> m_Completions;
    bool m_bRefuse = false;
};

struct SEnd
{
    SecureSession* m_pSession;
    CRecordingHandler m_Handler;

    SEnd() : m_pSession(new AutoDeleteThreadObjectImpl<SecureSession>())
    {
        m_pSession->AddRef();
        m_pSession->SetHandler(&m_Handler);
    }
    ~SEnd()
    {
        m_Handler.CompleteAll();
        m_pSession->SetHandler(nullptr);
        m_pSession->Release();
    }
    void Send(const std::string& strData) { m_pSession->SendSecurePacket(strData.data(), (int)strData.size()); }
    void Receive(const Bytes& packet) { m_pSession->ReceiveSecurePacket(packet.data(), (int)packet.size()); }
};

// Moves every packet one end has sent to the other, both ways, until quiet.
void Pump(SEnd& a, SEnd& b)
{
    while (!a.m_Handler.m_Sent.empty() || !b.m_Handler.m_Sent.empty())
    {
        while (!a.m_Handler.m_Sent.empty())
        {
            Bytes packet = a.m_Handler.m_Sent.front();
            a.m_Handler.m_Sent.pop_front();
            b.Receive(packet);
        }
        while (!b.m_Handler.m_Sent.empty())
        {
            Bytes packet = b.m_Handler.m_Sent.front();
            b.m_Handler.m_Sent.pop_front();
            a.Receive(packet);
        }
    }
}

Bytes Packet(uint32_t uiType, const Bytes& payload, uint8_t uiVersion = 1, uint16_t uiChecksum = 0, uint16_t uiFlags = 0)
{
    Bytes packet(16 + payload.size() + 1, 0);
    packet[0] = 0xCE;
    packet[1] = 0xED;
    packet[2] = uiVersion;
    const uint32_t uiTotal = (uint32_t)(payload.size() + 17);
    packet[3] = (uint8_t)(uiTotal >> 24);
    packet[4] = (uint8_t)(uiTotal >> 16);
    packet[5] = (uint8_t)(uiTotal >> 8);
    packet[6] = (uint8_t)uiTotal;
    packet[7] = (uint8_t)(uiChecksum >> 8);
    packet[8] = (uint8_t)uiChecksum;
    packet[9] = (uint8_t)(uiFlags >> 8);
    packet[10] = (uint8_t)uiFlags;
    packet[14] = (uint8_t)(uiType >> 8);
    packet[15] = (uint8_t)uiType;
    for (size_t i = 0; i < payload.size(); ++i)
        packet[16 + i] = payload[i];
    return packet;
}

Bytes TextPayload(const std::string& strText)
{
    Bytes payload(strText.begin(), strText.end());
    payload.push_back(0);
    return payload;
}

// A completes the set-up with B, starting with some data.
void CompleteSetUp(SEnd& a, SEnd& b, const std::string& strFirst)
{
    a.Send(strFirst);
    Pump(a, b);
    ASSERT_EQ(a.m_pSession->GetState(), SECURE_PACKET_DATA);
    ASSERT_EQ(b.m_pSession->GetState(), SECURE_PACKET_DATA);
}
}

TEST(PacketSecureSession, SetUpSequenceAndData)
{
    SEnd a, b;
    a.Send("hello");
    ASSERT_EQ(a.m_Handler.m_Sent.size(), 1u);
    const Bytes request = a.m_Handler.m_Sent.front();
    EXPECT_EQ(request.size(), 17u);
    EXPECT_EQ(ContentType(request), SECURE_PACKET_CONNECTION_REQUEST);
    EXPECT_EQ(request[0], 0xCE);
    EXPECT_EQ(request[1], 0xED);
    EXPECT_EQ(request[2], 1);
    EXPECT_EQ(a.m_pSession->GetState(), SECURE_PACKET_KEY_REQUEST);
    EXPECT_EQ(a.m_Handler.m_Texts, std::vector<std::string>{"Secure session connection request was sent"});
    Pump(a, b);
    EXPECT_EQ(a.m_pSession->GetState(), SECURE_PACKET_DATA);
    EXPECT_EQ(b.m_pSession->GetState(), SECURE_PACKET_DATA);
    EXPECT_EQ(b.m_Handler.m_Texts, (std::vector<std::string>{"Secure session connection request was recieved",
                                                             "Secure session encryption confirmed"}));
    EXPECT_EQ(a.m_Handler.m_Texts.back(), "Secure session connection confirmed");
    ASSERT_EQ(b.m_Handler.m_Delivered.size(), 1u);
    EXPECT_EQ(std::string(b.m_Handler.m_Delivered[0].begin(), b.m_Handler.m_Delivered[0].end()), "hello");
    EXPECT_EQ(a.m_pSession->GetKeyLength(), 1024);
    EXPECT_EQ(b.m_pSession->GetKeyLength(), 1024);
    EXPECT_EQ(memcmp(a.m_pSession->GetKeyStream(), b.m_pSession->GetKeyStream(), 1024), 0);
    // Set-up packets go with flag 1, the kept data too.
    for (uint8_t bFlag : a.m_Handler.m_Flags)
        EXPECT_EQ(bFlag, 1);
    b.Send("world");
    EXPECT_EQ(b.m_Handler.m_Flags.back(), 0);
    Pump(a, b);
    ASSERT_EQ(a.m_Handler.m_Delivered.size(), 1u);
    EXPECT_EQ(std::string(a.m_Handler.m_Delivered[0].begin(), a.m_Handler.m_Delivered[0].end()), "world");
    EXPECT_TRUE(a.m_Handler.m_Errors.empty());
    EXPECT_TRUE(b.m_Handler.m_Errors.empty());
}

TEST(PacketSecureSession, KeyStreamFromParameters)
{
    CDecimalBigInt seed, modulus;
    int iLength = 0;
    SecureSession::MakeOwnKey(0, seed, modulus, iLength);
    EXPECT_EQ(seed.ToString(), "6143");      // bit 12 and the complement of eleven zero bits
    EXPECT_EQ(modulus.ToString(), "131072");  // bit 17 alone
    EXPECT_EQ(iLength, 1024);
    SecureSession::MakeOwnKey(0xFFFFFFFFFFFFF123ull, seed, modulus, iLength);
    EXPECT_EQ(seed.ToString(), std::to_string(4096 + (~0x123u & 0x7FF)));
    EXPECT_EQ(modulus.ToString(), std::to_string(131072 + 0x123));

    SEnd end;
    end.m_pSession->SetXKey(20, CDecimalBigInt("6143"), CDecimalBigInt("131075"));
    uint64_t x = 6143;
    for (int i = 0; i < 20; ++i)
    {
        x = x * x % 131075;
        EXPECT_EQ(end.m_pSession->GetKeyStream()[i], (uint8_t)((x % 1000) % 256)) << i;
    }
}

TEST(PacketSecureSession, DroppedPackets)
{
    SEnd fresh;
    fresh.Receive(Packet(SECURE_PACKET_DATA, {1, 2, 3}));
    EXPECT_EQ(fresh.m_Handler.m_Texts, std::vector<std::string>{"Unexpected content packet. Expected:1 Received:129"});
    EXPECT_TRUE(fresh.m_Handler.m_Delivered.empty());
    EXPECT_TRUE(fresh.m_Handler.m_Sent.empty());
    EXPECT_EQ(fresh.m_pSession->GetState(), SECURE_PACKET_CONNECTION_REQUEST);

    SEnd a, b;
    CompleteSetUp(a, b, "x");
    b.m_Handler.m_Texts.clear();
    b.m_Handler.m_Delivered.clear();
    b.Receive(Packet(SECURE_PACKET_DATA, {1, 2, 3}, 2));
    EXPECT_EQ(b.m_Handler.m_Texts, std::vector<std::string>{"Unsupported packet version - droping packet"});

    // Build real data packets through A, then tamper with the checksum.
    a.Send("abc");
    Bytes packet = a.m_Handler.m_Sent.back();
    a.m_Handler.m_Sent.clear();
    EXPECT_EQ((packet[7] << 8 | packet[8]), 'a' + 'b' + 'c');
    Bytes unchecked = packet;
    unchecked[7] = unchecked[8] = 0;
    b.Receive(unchecked);
    ASSERT_EQ(b.m_Handler.m_Delivered.size(), 1u);
    EXPECT_EQ(std::string(b.m_Handler.m_Delivered[0].begin(), b.m_Handler.m_Delivered[0].end()), "abc");
    Bytes wrong = packet;
    wrong[8] ^= 1;
    b.Receive(wrong);
    EXPECT_EQ(b.m_Handler.m_Texts.back(), "Checksum failed - droping packet");
    EXPECT_EQ(b.m_Handler.m_Delivered.size(), 1u);
    // Too short to hold a header and its trailing byte.
    Bytes shortPacket(packet.begin(), packet.begin() + 16);
    b.Receive(shortPacket);
    EXPECT_EQ(b.m_Handler.m_Texts.back(), "Secure packet too short - droping packet");
    EXPECT_TRUE(b.m_Handler.m_Errors.empty());
    Bytes huge(0x20012, 0);
    b.Receive(huge);
    EXPECT_EQ(b.m_Handler.m_Errors, std::vector<std::string>{"ReceiveSecurePacket - buffer overflow"});
}

TEST(PacketSecureSession, KeyRestartsEveryEighthPacket)
{
    SEnd a, b;
    CompleteSetUp(a, b, "first");  // data packet 1, sent after the confirmation
    std::vector<int> restarts;
    // Packet 1 was the kept one.
    for (int i = 2; i <= 30; ++i)
    {
        a.Send("0123456789");
        const Bytes& packet = a.m_Handler.m_Sent.back();
        if (Flags(packet) & 1)
            restarts.push_back(i);
    }
    EXPECT_EQ(restarts, (std::vector<int>{2, 10, 18, 26}));
    // B decodes all of them to the same bytes.
    b.m_Handler.m_Delivered.clear();
    Pump(a, b);
    ASSERT_EQ(b.m_Handler.m_Delivered.size(), 29u);
    for (const Bytes& delivered : b.m_Handler.m_Delivered)
        EXPECT_EQ(std::string(delivered.begin(), delivered.end()), "0123456789");
}

TEST(PacketSecureSession, KeyStreamWrapsAtKeyLength)
{
    SEnd a, b;
    CompleteSetUp(a, b, "x");
    b.m_Handler.m_Delivered.clear();
    std::mt19937 rng(4);
    std::vector<std::string> sent;
    // Lengths that run the key position across 1024 inside and between packets.
    for (int i = 0; i < 40; ++i)
    {
        std::string data(300 + rng() % 900, '\0');
        for (char& c : data)
            c = (char)rng();
        a.Send(data);
        sent.push_back(data);
    }
    Pump(a, b);
    ASSERT_EQ(b.m_Handler.m_Delivered.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(std::string(b.m_Handler.m_Delivered[i].begin(), b.m_Handler.m_Delivered[i].end()), sent[i]) << i;
}

TEST(PacketSecureSession, LargestDataPacket)
{
    SEnd a, b;
    CompleteSetUp(a, b, "x");
    b.m_Handler.m_Delivered.clear();
    std::string big(131055, 'q');
    a.Send(big);
    EXPECT_EQ(a.m_Handler.m_Sent.back().size(), 0x20000u);
    Pump(a, b);
    ASSERT_EQ(b.m_Handler.m_Delivered.size(), 1u);
    EXPECT_EQ(b.m_Handler.m_Delivered[0].size(), big.size());
    a.Send(std::string(131056, 'q'));
    EXPECT_EQ(a.m_Handler.m_Errors, std::vector<std::string>{"SendSecurePacket - buffer overflow"});
    EXPECT_TRUE(a.m_Handler.m_Sent.empty());
}

TEST(PacketSecureSession, WaitingPacketsAndResends)
{
    SEnd a, b;
    for (int i = 1; i <= 11; ++i)
        a.Send("packet " + std::to_string(i));
    EXPECT_EQ(a.m_pSession->GetWaitingPacketCount(), 1);
    Pump(a, b);
    ASSERT_EQ(b.m_Handler.m_Delivered.size(), 1u);
    EXPECT_EQ(std::string(b.m_Handler.m_Delivered[0].begin(), b.m_Handler.m_Delivered[0].end()), "packet 11");

    SEnd c;
    c.Send("same");
    c.Send("same");
    ASSERT_EQ(c.m_Handler.m_Sent.size(), 2u);
    EXPECT_EQ(c.m_Handler.m_Sent[0], c.m_Handler.m_Sent[1]);
    EXPECT_EQ(ContentType(c.m_Handler.m_Sent[1]), SECURE_PACKET_CONNECTION_REQUEST);
    EXPECT_EQ(c.m_Handler.m_Texts.back(), "Resending last secure request packet");
    EXPECT_EQ(c.m_pSession->GetWaitingPacketCount(), 1);
}

TEST(PacketSecureSession, KeyConfirmLengths)
{
    const CDecimalRSA& pair = GetKeyPair();
    for (int iLength : {1025, 1024})
    {
        SEnd b;
        b.Receive(Packet(SECURE_PACKET_CONNECTION_REQUEST, {}));
        ASSERT_EQ(b.m_pSession->GetState(), SECURE_PACKET_KEY_CONFIRM);
        ASSERT_EQ(ContentType(b.m_Handler.m_Sent.back()), SECURE_PACKET_KEY_REQUEST);
        // The key request carries the process key pair's public half.
        const Bytes& request = b.m_Handler.m_Sent.back();
        EXPECT_EQ(std::string(request.begin() + 16, request.end() - 2),
                  pair.PublicModulus.ToString() + " " + pair.PublicExponent.ToString());
        EXPECT_EQ(request[request.size() - 2], 0);
        const std::string strCipher = Encrypt(std::to_string(iLength) + " 6143 131072", pair.GetPublicKey());
        b.Receive(Packet(SECURE_PACKET_KEY_CONFIRM, TextPayload(strCipher)));
        EXPECT_EQ(b.m_pSession->GetState(), SECURE_PACKET_DATA);
        if (iLength == 1025)
        {
            EXPECT_EQ(b.m_Handler.m_Errors, std::vector<std::string>{"Confirmation key overflow"});
            EXPECT_EQ(b.m_pSession->GetKeyLength(), 0);
        }
        else
        {
            EXPECT_TRUE(b.m_Handler.m_Errors.empty());
            EXPECT_EQ(b.m_pSession->GetKeyLength(), 1024);
            EXPECT_EQ(ContentType(b.m_Handler.m_Sent.back()), SECURE_PACKET_CONNECTION_CONFIRMED);
        }
    }
}

TEST(PacketSecureSession, AnsweringEndWithDataOfItsOwn)
{
    SEnd a, b;
    a.Send("from a");
    b.Receive(a.m_Handler.m_Sent.front());  // B answers: state 4
    a.m_Handler.m_Sent.pop_front();
    ASSERT_EQ(b.m_pSession->GetState(), SECURE_PACKET_KEY_CONFIRM);
    a.Receive(b.m_Handler.m_Sent.front());  // A sends the key confirm
    b.m_Handler.m_Sent.pop_front();
    b.Send("from b");  // B starts a set-up of its own
    EXPECT_EQ(b.m_pSession->GetState(), SECURE_PACKET_KEY_REQUEST);
    EXPECT_EQ(ContentType(b.m_Handler.m_Sent.back()), SECURE_PACKET_CONNECTION_REQUEST);
    b.m_Handler.m_Texts.clear();
    b.Receive(a.m_Handler.m_Sent.front());
    EXPECT_EQ(b.m_Handler.m_Texts, std::vector<std::string>{"Unexpected content packet. Expected:3 Received:4"});
}

TEST(PacketSecureSession, PeerKeysAreCheckedNotTrusted)
{
    const std::vector<std::string> badRequests = {
        "", "12345678", "1234567 3", "12x45678 3", "12345678 3x", "-12345678 3", "12345678 -3",
        std::string(1301, '7') + " 3", "12345678 123456789", " 12345678 3",
    };
    for (const std::string& strKey : badRequests)
    {
        SEnd a;
        a.Send("data");
        a.Receive(Packet(SECURE_PACKET_KEY_REQUEST, TextPayload(strKey)));
        EXPECT_EQ(a.m_Handler.m_Errors, std::vector<std::string>{"Invalid secure session key request"}) << strKey;
    }
    // An acceptable small key works: eight digits, exponent 3.
    SEnd a;
    a.Send("data");
    a.Receive(Packet(SECURE_PACKET_KEY_REQUEST, TextPayload("99999989 3")));
    EXPECT_TRUE(a.m_Handler.m_Errors.empty());
    EXPECT_EQ(ContentType(a.m_Handler.m_Sent.back()), SECURE_PACKET_KEY_CONFIRM);

    const CDecimalRSA& pair = GetKeyPair();
    const std::vector<std::string> badConfirms = {
        "", "12x ", pair.PublicModulus.ToString() + " ",
        Encrypt("1024 6143", pair.GetPublicKey()), Encrypt("1024 61a3 131072", pair.GetPublicKey()),
        Encrypt("0 6143 131072", pair.GetPublicKey()), Encrypt("1024 6143 0", pair.GetPublicKey()),
        Encrypt("1024 6143 " + std::string(1301, '9'), pair.GetPublicKey()),
    };
    for (const std::string& strConfirm : badConfirms)
    {
        SEnd b;
        b.Receive(Packet(SECURE_PACKET_CONNECTION_REQUEST, {}));
        b.Receive(Packet(SECURE_PACKET_KEY_CONFIRM, TextPayload(strConfirm)));
        EXPECT_EQ(b.m_Handler.m_Errors, std::vector<std::string>{"Invalid secure session key confirmation"})
            << strConfirm.substr(0, 40);
    }
}

TEST(PacketSecureSession, ResetAndReferences)
{
    SEnd a, b;
    CompleteSetUp(a, b, "x");
    // Each packet handed over holds a reference until it is reported sent.
    const size_t uiPending = a.m_Handler.m_Completions.size();
    EXPECT_GT(uiPending, 0u);
    EXPECT_EQ(a.m_pSession->AddRef(), (int)(2 + uiPending));
    a.m_pSession->Release();
    a.m_Handler.CompleteAll();
    EXPECT_EQ(a.m_pSession->AddRef(), 2);
    a.m_pSession->Release();
    // A packet the connection refused is never completed: no reference kept.
    a.m_Handler.m_bRefuse = true;
    a.Send("refused");
    EXPECT_EQ(a.m_pSession->AddRef(), 2);
    a.m_pSession->Release();
    a.m_Handler.m_bRefuse = false;

    a.m_pSession->Reset();
    EXPECT_EQ(a.m_pSession->GetState(), SECURE_PACKET_CONNECTION_REQUEST);
    EXPECT_EQ(a.m_pSession->GetKeyLength(), 0);
    a.Send("again");
    EXPECT_EQ(ContentType(a.m_Handler.m_Sent.back()), SECURE_PACKET_CONNECTION_REQUEST);
}

TEST(PacketSecureSession, FuzzedPacketsNeverCrash)
{
    std::mt19937 rng(31);
    SEnd a, b;
    CompleteSetUp(a, b, "x");
    const CDecimalRSA& pair = GetKeyPair();
    const std::string strValidConfirm = Encrypt("1024 6143 131072", pair.GetPublicKey());
    for (int i = 0; i < 3000; ++i)
    {
        SEnd& target = (i % 3 == 0) ? a : b;
        if (i % 50 == 0)
            target.m_pSession->Reset();
        const uint32_t uiType = std::vector<uint32_t>{1, 2, 3, 4, 129, 0, 7, 0xFFFF}[rng() % 8];
        Bytes payload;
        switch (rng() % 4)
        {
        case 0:
            payload.resize(rng() % 64);
            for (auto& c : payload)
                c = (uint8_t)rng();
            break;
        case 1:
            payload = TextPayload(std::to_string(rng()) + " " + std::to_string(rng() % 70000));
            break;
        case 2:
            payload = TextPayload(strValidConfirm.substr(0, rng() % (strValidConfirm.size() + 1)));
            break;
        default:
            payload.resize(rng() % 3000, (uint8_t)'7');
            break;
        }
        Bytes packet = Packet(uiType, payload, (uint8_t)(rng() % 8 == 0 ? 2 : 1), (uint16_t)(rng() % 3 ? 0 : rng()),
                              (uint16_t)rng());
        if (rng() % 5 == 0)
            packet.resize(rng() % packet.size());
        target.Receive(packet);
        target.m_Handler.m_Sent.clear();
        target.m_Handler.CompleteAll();
    }
    SUCCEED();
}
