// Datagrams into the hub's packet intake from unknown and known senders.
// The input is one datagram; its first byte chooses the sender (even: an
// unknown address, odd: the address of a datagram link the target keeps)
// and whether the bytes arrive in a lent pool buffer. Beyond "no crash":
// every datagram leaves the pool as full as it was.

#include "foundation/RefCounted.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "net/ConnectionInterfaces.h"

#include <cstring>
#include <string>

namespace
{
class CDiscardingSender : public IPacketsSender
{
public:
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    // As the real sender, the completion always hears of the send: packets
    // sent with one go back to the pool only then.
    int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) override
    {
        if (pCompletion)
            pCompletion->HandleData(pData, iLength, SEND_COMPLETION_OK);
        return iLength;
    }
    const char* GetDestinationAddress() override { return "192.0.2.1"; }
    int GetLocalPort() override { return 12655; }
    bool IsReady() override { return true; }
};

class CFuzzReceiver : public IPacketsReceiver
{
public:
    void Disconnect() override {}
    IPacketsSender* CreateSender() override { return new AutoDeleteThreadObjectImpl<CDiscardingSender>(); }
    int GetPort() override { return 12655; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    const char16_t* GetInterfaceName() override { return u"lo"; }
};

CMessagingProtocolManagement* Hub()
{
    static CMessagingProtocolManagement* s_pHub = []
    {
        auto* pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
        pHub->AddRef();
        pHub->Initialize();
        // Replies are not capped here: every path stays reachable.
        SHubLinkLimits limits;
        limits.m_iUnknownSenderRepliesPerSecond = 1 << 30;
        limits.m_iUnknownSenderRepliesInAllPerSecond = 1 << 30;
        limits.m_iInvalidPacketLogsPerSecond = 1 << 30;
        limits.m_iUnconfirmedSessionLogsPerSecond = 1 << 30;
        pHub->SetLinkLimits(limits);
        return pHub;
    }();
    return s_pHub;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize < 1 || uiSize > 1600)
        return 0;
    static CStaticStickyImpl<CFuzzReceiver> s_Receiver;
    CMessagingProtocolManagement* pHub = Hub();
    const int32_t iUsed = pHub->GetBinaryPacketsPoolUsed();
    const int32_t iLinks = pHub->GetConnectionsCount();
    const bool bKnownSender = (pData[0] & 1) != 0;
    const bool bLent = (pData[0] & 2) != 0;
    const char* szSender = bKnownSender ? "192.0.2.1" : "192.0.2.2";
    const uint8_t* pDatagram = pData + 1;
    const int iLength = static_cast<int>(uiSize - 1);
    // Links that earlier inputs made keep pool packets for their streams, so
    // over a long run the pool may have no buffer left to lend; the datagram
    // then comes unlent, as the listener passes it when the pool is short.
    void* pBuffer = nullptr;
    int iSize = 0;
    IReturnablePacket* pPacket = bLent ? pHub->AllocatePacketBuffer(&pBuffer, &iSize) : nullptr;
    if (pPacket)
    {
        FUZZ_CHECK(iSize >= iLength);
        if (iLength > 0)
            std::memcpy(pBuffer, pDatagram, static_cast<size_t>(iLength));
        pHub->ProcessPacket(&s_Receiver, nullptr, szSender, 40000, pBuffer, iLength, pPacket);
    }
    else
        pHub->ProcessPacket(&s_Receiver, nullptr, szSender, 40000, pDatagram, iLength, nullptr);
    // Links made by session and stream starts stay in the hub between
    // inputs and may keep packets for their streams; while there is none,
    // every packet taken goes back. A packet an earlier input's link kept
    // may come back during this one, so the pool may end fuller.
    if (iLinks == 0 && pHub->GetConnectionsCount() == 0)
        FUZZ_CHECK(pHub->GetBinaryPacketsPoolUsed() <= iUsed);
    return 0;
}
