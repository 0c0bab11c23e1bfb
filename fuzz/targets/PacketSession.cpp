// The packet session of older devices, fed whole packets from the peer. The
// input is a role byte (answering or starting end), then packets, each a
// two-byte length (little-endian) and its bytes. Decoded data is never longer
// than the packet it came in, and every packet the session sends fits its
// limit.

#include "foundation/RefCounted.h"
#include "security/PacketSecureSession.h"
#include "fuzz/FuzzSupport.h"

#include <vector>

namespace
{
class CCheckingHandler : public ISecureSessionHandler
{
public:
    int SendSecurePacketData(const void* pPacket, int iLength, IDataTransportHandler* pCompletion, uint8_t) override
    {
        FUZZ_CHECK(pPacket && iLength >= SECURE_PACKET_OVERHEAD && iLength <= SECURE_PACKET_MAX_SIZE);
        m_Completions.push_back(pCompletion);
        return iLength;
    }
    void DeliverDecodedData(const void* pData, int iLength) override
    {
        FUZZ_CHECK(iLength >= 0 && iLength <= m_iPacketLength);
        // Touch every byte, so a read outside the session's buffers is seen.
        uint8_t ucSum = 0;
        for (int i = 0; i < iLength; ++i)
            ucSum = (uint8_t)(ucSum + static_cast<const uint8_t*>(pData)[i]);
        m_ucSum = ucSum;
    }
    void HandleSessionStatusText(const char16_t* wszText) override { FUZZ_CHECK(wszText); }
    void HandleSessionErrorText(const char16_t* wszText) override { FUZZ_CHECK(wszText); }

    void CompleteAll()
    {
        for (IDataTransportHandler* pCompletion : m_Completions)
            if (pCompletion)
                pCompletion->HandleData(nullptr, 0, 0);
        m_Completions.clear();
    }

    int m_iPacketLength = 0;
    volatile uint8_t m_ucSum = 0;
    std::vector<IDataTransportHandler*> m_Completions;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 20))
        return 0;
    CFuzzInput input(pData, uiSize);
    const uint8_t ucRole = input.TakeByte();
    CCheckingHandler handler;
    SecureSession* pSession = new AutoDeleteThreadObjectImpl<SecureSession>();
    pSession->AddRef();
    pSession->SetHandler(&handler);
    if (ucRole & 1)
        pSession->SendSecurePacket("hello", 5);
    for (int iPackets = 0; !input.IsEmpty() && iPackets < 64; ++iPackets)
    {
        const std::string_view svPacket = input.TakeBytes(input.TakeUInt16());
        const std::vector<uint8_t> packet(svPacket.begin(), svPacket.end());
        handler.m_iPacketLength = (int)packet.size();
        pSession->ReceiveSecurePacket(packet.data(), (int)packet.size());
        FUZZ_CHECK(pSession->GetWaitingPacketCount() >= 0 &&
                   pSession->GetWaitingPacketCount() <= SECURE_SESSION_MAX_WAITING);
        if (ucRole & 2 && pSession->GetState() == SECURE_PACKET_DATA)
            pSession->SendSecurePacket(packet.data(), std::min((int)packet.size(), 1000));
        if (ucRole & 4)
            handler.CompleteAll();
    }
    handler.CompleteAll();
    pSession->SetHandler(nullptr);
    pSession->Release();
    return 0;
}
