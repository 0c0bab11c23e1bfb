// Compressed sends shared between links and links sent on by several threads.

#include "ContextTestSupport.h"

#include "documents/GZFile.h"
#include "foundation/ByteOrder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace
{
// Output collected under a lock and a count safe across threads: several
// threads send at once, each holding the transport while it sends.
class CLockedConnection : public CMemoryConnection
{
public:
    int Send(const void* pData, int iSize, IDataTransportHandler* pCompletion) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return CMemoryConnection::Send(pData, iSize, pCompletion);
    }
    std::mutex m_Mutex;
};

// A server-side binary link over a locked memory connection.
struct SLockedLink
{
    explicit SLockedLink(CRecordingHub& hub)
    {
        m_pConnection = new AutoDeleteThreadObjectImpl<CLockedConnection>();
        m_pConnection->AddRef();
        m_pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        m_pContext->AddRef();
        m_pContext->StartTCPConnectionProtocol(&hub, m_pConnection, true, "peer.example", "10.0.0.9", 5000, false,
                                               nullptr, nullptr, cfKztBinary, false);
        m_pContext->m_cfConnectionFormat = cfKztBinary;
    }
    ~SLockedLink()
    {
        m_pContext->Disconnect();
        m_pContext->Release();
        m_pConnection->Release();
    }

    CLockedConnection* m_pConnection;
    CMessagingConnectionContext* m_pContext;
};

// The texts of an output stream's frames, inflated.
std::vector<std::string> Texts(const std::string& strStream)
{
    std::vector<std::string> texts;
    size_t uiAt = 0;
    while (uiAt + 8 <= strStream.size())
    {
        EXPECT_EQ(strStream.compare(uiAt, 4, std::string("\x01\x2A\x53\xE8", 4)), 0);
        const uint32_t uiLength = ReadUInt32LE(strStream.data() + uiAt + 4);
        CMemBlockPtr block;
        int32_t iLength = 0;
        EXPECT_EQ(ZlibUncompressBuffer(strStream.data() + uiAt + 8, static_cast<int32_t>(uiLength), block, iLength,
                                       1 << 20),
                  0);
        texts.emplace_back(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(iLength));
        uiAt += 8 + uiLength;
    }
    EXPECT_EQ(uiAt, strStream.size());
    return texts;
}

std::string Status(int iDevice, const std::string& strName)
{
    return "<kzt:Message xmlns:kzt=\"urn:k\"><kzt:CaptureDeviceStatus kzt:DeviceID=\"" + std::to_string(iDevice) +
           "\"><kzt:Name>" + strName + "</kzt:Name></kzt:CaptureDeviceStatus></kzt:Message>";
}
} // namespace

// One text relayed to several links in turn, then others that differ in one
// byte, in length or not at all: every link reads exactly what was sent to it,
// and the links given the same text got the same bytes.
TEST(ContextSendSharing, RelayedTextsReachEachLinkAsSent)
{
    CRecordingHub hub;
    SLockedLink first(hub), second(hub), third(hub);
    const std::string strA = Status(1, "alpha");
    const std::string strB = Status(1, "alphb");
    const std::string strLonger = Status(1, "alpha and more");
    const std::string strLarge = Status(2, std::string(70 * 1024, 'x'));
    struct SCase
    {
        SLockedLink* pLink;
        const std::string* pText;
    };
    const std::vector<SCase> sends = {{&first, &strA},  {&second, &strA},     {&third, &strA},  {&first, &strB},
                                      {&second, &strA}, {&third, &strLonger}, {&first, &strA},  {&second, &strLarge},
                                      {&third, &strLarge}, {&first, &strLonger}};
    std::map<SLockedLink*, std::vector<std::string>> expected;
    for (const SCase& send : sends)
    {
        EXPECT_TRUE(send.pLink->m_pContext->SendXMLText(send.pText->data(), static_cast<int>(send.pText->size()),
                                                        nullptr, 0));
        expected[send.pLink].push_back(*send.pText);
    }
    for (SLockedLink* pLink : {&first, &second, &third})
        EXPECT_EQ(Texts(pLink->m_pConnection->m_strOutput), expected[pLink]);
    // The first frame of each link is the same text: the same bytes.
    const std::string& strFirst = first.m_pConnection->m_strOutput;
    const uint32_t uiFrame = 8 + ReadUInt32LE(strFirst.data() + 4);
    EXPECT_EQ(second.m_pConnection->m_strOutput.compare(0, uiFrame, strFirst, 0, uiFrame), 0);
    EXPECT_EQ(third.m_pConnection->m_strOutput.compare(0, uiFrame, strFirst, 0, uiFrame), 0);
}

// Several threads send on the same link and on links of their own at once,
// as the hub's relay and a link's writable event do: every message arrives
// whole, and each thread's own messages in its order.
TEST(ContextSendSharing, ThreadsSendingOnOneLinkAtOnce)
{
    CRecordingHub hub;
    SLockedLink shared(hub);
    constexpr int THREADS = 4;
    constexpr int MESSAGES = 500;
    std::vector<std::unique_ptr<SLockedLink>> own;
    for (int t = 0; t < THREADS; ++t)
        own.push_back(std::make_unique<SLockedLink>(hub));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < MESSAGES; ++i)
            {
                const std::string strText = Status(t, std::to_string(i));
                // Half the texts repeat for the thread's own link, as a
                // relay to two viewers would.
                EXPECT_TRUE(shared.m_pContext->SendXMLText(strText.data(), static_cast<int>(strText.size()), nullptr, 0));
                if (i % 2 == 0)
                {
                    EXPECT_TRUE(own[static_cast<size_t>(t)]->m_pContext->SendXMLText(
                        strText.data(), static_cast<int>(strText.size()), nullptr, 0));
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const std::vector<std::string> texts = Texts(shared.m_pConnection->m_strOutput);
    ASSERT_EQ(texts.size(), static_cast<size_t>(THREADS * MESSAGES));
    std::vector<int> next(THREADS, 0);
    for (const std::string& strText : texts)
    {
        const int iThread = strText[strText.find("DeviceID=\"") + 10] - '0';
        ASSERT_GE(iThread, 0);
        ASSERT_LT(iThread, THREADS);
        EXPECT_EQ(strText, Status(iThread, std::to_string(next[static_cast<size_t>(iThread)]++)));
    }
    for (int t = 0; t < THREADS; ++t)
    {
        const std::vector<std::string> ownTexts = Texts(own[static_cast<size_t>(t)]->m_pConnection->m_strOutput);
        ASSERT_EQ(ownTexts.size(), static_cast<size_t>(MESSAGES / 2));
        for (int i = 0; i < MESSAGES / 2; ++i)
            EXPECT_EQ(ownTexts[static_cast<size_t>(i)], Status(t, std::to_string(2 * i)));
    }
}
