// Sequences of datagram message parts (types 18 and 13) into one datagram
// link. The input is a sequence of parts: a type-and-flags byte (bit 7: type
// 13, the low six bits the flags), a 32-bit serial number, a 32-bit
// acknowledge number, a 16-bit length and that many payload bytes. Beyond
// "no crash": the link's pool packets all come back, and the link's limits
// on collected and inflated bytes hold (small limits make them reachable).

#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/context/tests/ContextTestSupport.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 65536)
        return 0;
    CRecordingHub hub;
    auto [pScheduler, pSender, pContext] = MakeDatagramLinkParts(hub);
    hub.m_pContext = pContext;
    pContext->StartUDPConnectionProtocol(&hub, true, "192.0.2.1", "192.0.2.1", 12655, nullptr, nullptr, cfKztBinary);
    pContext->InitializePacketSender(pSender);
    SConnectionContextLimits limits;
    limits.m_uiMaxDatagramMessage = 3000;
    limits.m_uiMaxDatagramInflated = 20000;
    pContext->SetLimits(limits);

    CFuzzInput input(pData, uiSize);
    std::vector<uint8_t> payload;
    while (input.Remaining() >= 11)
    {
        const uint8_t byKind = input.TakeByte();
        const uint32_t uiSerial = input.TakeUInt32();
        const uint32_t uiAck = input.TakeUInt32();
        const size_t uiLength = std::min<size_t>(input.TakeUInt16(), 1400);
        payload.clear();
        while (payload.size() < uiLength && !input.IsEmpty())
            payload.push_back(input.TakeByte());
        SBinaryPacketFields* pPacket = hub.AllocateBinaryPacket(pacDatagram);
        if (!pPacket)
            break;
        bool bBuilt = false;
        if (byKind & 0x80)
            bBuilt = pPacket->SetMessagePacket(payload.data(), static_cast<int>(payload.size()));
        else
            bBuilt = pPacket->SetDatagramMessage(payload.data(), static_cast<int>(payload.size()), byKind & 0x3F,
                                                 uiSerial, uiAck);
        if (bBuilt)
        {
            // As it arrives: parsed from the wire.
            SBinaryPacketFields* pReceived = hub.AllocateBinaryPacket(pacDatagram);
            if (pReceived)
            {
                uint8_t* pOwn = pReceived->m_OwnBuffer.Reserve(static_cast<uint64_t>(pPacket->m_iPacketLength));
                std::memcpy(pOwn, pPacket->m_pPacketBuffer, static_cast<size_t>(pPacket->m_iPacketLength));
                if (pReceived->ParsePacket(pOwn, pPacket->m_iPacketLength) == bppComplete)
                    pContext->HandleCompressedMessagePacket(pReceived);
                pReceived->Return();
            }
        }
        pPacket->Return();
        pScheduler->Poll();
    }
    pContext->Disconnect();
    pScheduler->AbortAll();
    FUZZ_CHECK(hub.m_Pool.GetUsedCount() == 0);
    const SReceivedMessageRecord& record = pContext->m_amrMessageRecords[1];
    FUZZ_CHECK(record.m_uiDecodedLength <= limits.m_uiMaxDatagramInflated);
    pContext->Release();
    pSender->Release();
    pScheduler->Release();
    return 0;
}
