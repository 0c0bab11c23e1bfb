// Packets of the reliable packet stream handed to a server-side stream, as a
// connection context hands them over. The input is a sequence of datagrams,
// each one length byte and that many bytes; a datagram that parses is given
// to the stream's handler for its type, and between datagrams the stream's
// timers run on a simulated clock (the length byte 0 advances it by 0.3 s).
// Beyond "no crash": Receive never returns more than asked, and when the
// stream ends every pool packet is back and no timer entry is left.

#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/Stopwatch.h"
#include "fuzz/FuzzSupport.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/StreamPacketGlue.h"
#include "net/BiPacketStream.h"

#include <atomic>
#include <cstring>

namespace
{
std::atomic<int64_t> g_llClock{1000000};
int64_t Clock()
{
    return g_llClock.load();
}

class CDiscardingSender : public IPacketsSender
{
public:
    void Disconnect() override {}
    bool SetDestination(const char*, bool, bool, int) override { return true; }
    int Send(const void* pData, int iLength, IDataTransportHandler* pCompletion) override
    {
        if (pCompletion)
            pCompletion->HandleData(pData, iLength, 0);
        return iLength;
    }
    const char* GetDestinationAddress() override { return "192.0.2.1"; }
    int GetLocalPort() override { return 12655; }
    bool IsReady() override { return true; }
};

void Dispatch(CBiPacketStream* pStream, SBinaryPacketFields* pPacket)
{
    SStreamPacketFields fields;
    bool bReturn = true;
    if (FillStreamPacketFields(pPacket, fields))
    {
        bool bA = false, bB = false, bC = false;
        switch (fields.m_uiType)
        {
        case STREAM_PACKET_DATA: pStream->HandleDataPacket(fields, &bReturn, &bA, &bB); break;
        case STREAM_PACKET_ACK: pStream->HandleAckPacket(fields, &bA, &bB, &bC); break;
        case STREAM_PACKET_MULTI_ACK: pStream->HandleMultiAckPacket(fields, &bA, &bB, &bC); break;
        case STREAM_PACKET_CLIENT_START: pStream->HandleClientStartPacket(fields); break;
        case STREAM_PACKET_SERVER_START: pStream->HandleServerStartPacket(fields); break;
        case STREAM_PACKET_FEATURES: pStream->HandleFeaturesPacket(fields); break;
        case STREAM_PACKET_END: pStream->HandleEndPacket(fields.m_bySession); break;
        case STREAM_PACKET_ALIVE: pStream->MatchAlivePacket(fields, &bReturn); break;
        case STREAM_PACKET_RESET: pStream->IsCurrentSession(fields.m_bySession); break;
        default: break;
        }
    }
    if (bReturn)
        pPacket->Return();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 16384)
        return 0;
    SetStopwatchRawTicksSource(&Clock);
    CBinaryPacketsPool pool(64);
    const int32_t iFree = pool.GetNumberOfAvailablePackets();
    auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    pScheduler->AddRef();
    auto* pHub = new AutoDeleteThreadObjectImpl<CStreamPacketHub>(&pool, pScheduler);
    pHub->AddRef();
    auto* pSender = new AutoDeleteThreadObjectImpl<CDiscardingSender>();
    pSender->AddRef();
    auto* pStream = new AutoDeleteThreadObjectImpl<CBiPacketStream>();
    pStream->AddRef();
    pStream->SetHub(pHub);
    pStream->SetTransport(pSender);
    pStream->AllocatePacketMaps(16);

    CFuzzInput input(pData, uiSize);
    uint8_t abyRead[2048];
    while (!input.IsEmpty())
    {
        const size_t uiLength = input.TakeByte();
        if (uiLength == 0)
        {
            g_llClock.fetch_add(MicrosecondsToTicks(300000));
            pScheduler->Poll();
            const int iRead = pStream->Receive(abyRead, 100);
            FUZZ_CHECK(iRead >= 0 && iRead <= 100);
            // A little output now and then, so that acknowledgements meet
            // packets.
            pStream->Send(abyRead, 700, nullptr);
            continue;
        }
        uint8_t abyDatagram[256];
        size_t uiTaken = 0;
        while (uiTaken < uiLength && !input.IsEmpty())
            abyDatagram[uiTaken++] = input.TakeByte();
        SBinaryPacketFields* pPacket = pool.GetAvailable();
        if (!pPacket)
            break;
        pPacket->m_uiPoolStatus.store(bpsLock);
        pPacket->ResetState();
        uint8_t* pOwn = pPacket->m_OwnBuffer.Reserve(uiTaken);
        std::memcpy(pOwn, abyDatagram, uiTaken);
        if (pPacket->ParsePacket(pOwn, static_cast<int>(uiTaken)) == bppComplete)
            Dispatch(pStream, pPacket);
        else
            pPacket->Return();
        pScheduler->Poll();
    }
    pStream->Disconnect();
    pScheduler->Poll();
    int64_t llNext = 0;
    FUZZ_CHECK(!pScheduler->GetTimeToNextTask(&llNext));
    FUZZ_CHECK(pStream->Release() == 0);
    FUZZ_CHECK(pool.GetNumberOfAvailablePackets() == iFree);
    FUZZ_CHECK(CBiPacketStream::GetOutOfOrderCount() == 0);
    pSender->Release();
    pHub->Release();
    pScheduler->Release();
    SetStopwatchRawTicksSource(nullptr);
    return 0;
}
