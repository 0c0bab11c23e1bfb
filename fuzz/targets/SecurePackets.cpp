// The older secure layer of a link gathering whole packets out of a byte
// stream split at any point: two ends in memory, one sending the input's
// messages through its session, the other reading them back, with the bytes
// between them delivered in chunks of 1 to 61 bytes. The input is a chunk
// seed byte, a damage byte (0: none; else a stream offset, 16-bit, and a
// byte that replaces the one there), then up to 16 messages separated by
// zero bytes, each sent when the layer has room for it. Beyond "no crash":
// undamaged, the reading end gets exactly the messages, in order, however
// the stream was split; damaged, it never gets more bytes than were sent,
// and a failed end reports its read queue closed.

#include "foundation/RefCounted.h"
#include "foundation/netside/BufferedStreamReader.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/context/tests/ContextTestSupport.h"
#include "security/SecureInternetConnection.h"

#include <string>
#include <utility>
#include <vector>

namespace
{
// One end: what it sends collects in its inner connection's output.
struct SEnd
{
    CMemoryConnection* m_pInner;
    CBufferedStreamReader m_Reader;
    CSecureInternetConnection* m_pSecure;
    std::string m_strReceived;

    SEnd()
        : m_pInner(new AutoDeleteSimpleObjectImpl<CMemoryConnection>()), m_Reader(m_pInner, 0x20000),
          m_pSecure(new AutoDeleteThreadObjectImpl<CSecureInternetConnection>())
    {
        m_pInner->AddRef();
        m_pSecure->AddRef();
        m_pSecure->SetInnerConnection(m_pInner, &m_Reader);
    }
    ~SEnd()
    {
        m_pSecure->Release();
        m_pInner->Release();
    }
    SEnd(const SEnd&) = delete;
    SEnd& operator=(const SEnd&) = delete;

    void Arrive(std::string_view svBytes) { m_pInner->Arrive(std::string(svBytes)); }
    std::string TakeSent() { return std::exchange(m_pInner->m_strOutput, std::string()); }
    // Everything decoded so far.
    void ReadAll()
    {
        char buffer[4096];
        for (int i = 0; i < 1000; ++i)
        {
            const int iState = m_pSecure->GetReadQueueState();
            if (m_pSecure->IsFailed())
                FUZZ_CHECK(iState == READ_QUEUE_CLOSED);
            const int iRead = m_pSecure->Receive(buffer, sizeof(buffer));
            FUZZ_CHECK(iRead >= 0 && iRead <= static_cast<int>(sizeof(buffer)));
            if (iRead == 0 && iState != READ_QUEUE_INPUT_SIGNALLED)
                break;
            m_strReceived.append(buffer, static_cast<size_t>(iRead));
        }
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 16384)
        return 0;
    CFuzzInput input(pData, uiSize);
    CChunkSizes chunks(input.TakeByte());
    const bool bDamage = input.TakeByte() != 0;
    const size_t uiDamageAt = bDamage ? input.TakeUInt16() : 0;
    const uint8_t byDamage = bDamage ? input.TakeByte() : 0;
    std::vector<std::string_view> messages;
    while (messages.size() < 16 && !input.IsEmpty())
    {
        const std::string_view svMessage = input.TakeField().substr(0, 1000);
        if (!svMessage.empty())
            messages.push_back(svMessage);
    }
    std::string strSent;
    SEnd sender, reader;
    // The stream from the sender so far, and how far it was delivered.
    std::string strStream;
    size_t uiDelivered = 0;
    size_t uiNext = 0;
    bool bDamaged = false;
    for (int iRound = 0; iRound < 64; ++iRound)
    {
        // The first message starts the set-up; the others wait, as a link's
        // writer does, until the layer has room again.
        bool bProgress = false;
        while (uiNext < messages.size() && (uiNext == 0 || sender.m_pSecure->GetAvailableWriteQueueLength() > 0))
        {
            const std::string_view svMessage = messages[uiNext++];
            FUZZ_CHECK(sender.m_pSecure->Send(svMessage.data(), static_cast<int>(svMessage.size()), nullptr) ==
                       static_cast<int>(svMessage.size()));
            strSent += svMessage;
            bProgress = true;
        }
        strStream += sender.TakeSent();
        if (bDamage && !bDamaged && uiDamageAt < strStream.size())
        {
            bDamaged = strStream[uiDamageAt] != static_cast<char>(byDamage);
            strStream[uiDamageAt] = static_cast<char>(byDamage);
        }
        bProgress = bProgress || uiDelivered < strStream.size() || !reader.m_pInner->m_strOutput.empty();
        while (uiDelivered < strStream.size())
        {
            const size_t uiPiece = chunks.Next(strStream.size() - uiDelivered, 61);
            reader.Arrive(std::string_view(strStream).substr(uiDelivered, uiPiece));
            uiDelivered += uiPiece;
            reader.ReadAll();
        }
        // The reader's answers go back whole.
        sender.Arrive(reader.TakeSent());
        sender.ReadAll();
        if (!bProgress)
            break;
    }
    FUZZ_CHECK(reader.m_strReceived.size() <= strSent.size());
    if (!bDamaged && !sender.m_pSecure->IsFailed() && uiNext == messages.size())
    {
        if (reader.m_strReceived != strSent)
            fprintf(stderr, "sent %zu bytes, received %zu\n", strSent.size(), reader.m_strReceived.size());
        FUZZ_CHECK(reader.m_strReceived == strSent);
    }
    return 0;
}
