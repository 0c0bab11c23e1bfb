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
#include "messaging/context/tests/StreamTestSupport.h"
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
        int iParse = 0;
        SBinaryPacketFields* pPacket = TakeReceivedPacket(pool, abyDatagram, uiTaken, &iParse);
        if (!pPacket)
            break;
        if (iParse == bppComplete)
            DispatchStreamPacket(pStream, pPacket);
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
