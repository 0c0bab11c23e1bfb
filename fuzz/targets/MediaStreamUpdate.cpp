// A sequence of media packets of one device channel, as a device over
// plain datagrams may send it: in order, with gaps, late, repeated, wrapping
// or restarting its numbering, mixed with monitors' resend requests, the
// pool taking kept packets back and the expected rate changing.
//
// Input: byte 0 the expected rate (x 4 packets per second), then 8-byte
// steps: kind, index step (signed 16 bits), time step (signed 16 bits, ms),
// flags, count. Checked after every step: the stream never keeps more
// packets than its window; every kept packet goes back to the hub at most
// once, and all of them are back (or taken by the pool) once the stream is
// released; delivered indexes rise, except once after each restart.

#include "fuzz/FuzzSupport.h"
#include "live/MediaStream.h"
#include "live/tests/MediaStreamTestSupport.h"

#include <deque>
#include <memory>

namespace
{
constexpr size_t MAX_STEPS = 3000;

// Delivered indexes since the last check, with the number of times they
// went down.
int32_t CountDescents(const std::vector<uint32_t>& delivered, size_t uiFrom, bool bHaveLast, uint32_t uiLast)
{
    int32_t iDescents = 0;
    for (size_t i = uiFrom; i < delivered.size(); ++i)
    {
        // The successor of 2^32 - 1 is 0: no descent.
        if (bHaveLast && delivered[i] <= uiLast && delivered[i] != uiLast + 1)
            ++iDescents;
        bHaveLast = true;
        uiLast = delivered[i];
    }
    return iDescents;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    CFuzzInput input(pData, uiSize);
    CFakeStreamHub hub;
    CManualScheduler scheduler;
    hub.m_pScheduler = &scheduler;
    hub.m_iRate = input.TakeByte() * 4;
    SDatagramLink device;
    SDatagramLink viewer;
    CPacketMaker packets;

    CMediaStream* pStream = new AutoDeleteThreadObjectImpl<CMediaStream>();
    pStream->AddRef();
    pStream->SetProtocolManagement(&hub);
    pStream->SetStreamKey(SMediaStreamKey{5, 1, 0});
    pStream->RefreshCodecs();
    pStream->UpdatePacketsMap();
    pStream->SetScheduler(&scheduler);
    bool bWasEmpty = false;
    pStream->AddTarget({MEDIA_TARGET_LOCAL, 1}, &bWasEmpty);

    uint32_t uiIndex = 0;
    uint64_t ullTime = 1000000;
    bool bHaveLast = false;
    uint32_t uiLastIndex = 0;
    uint64_t ullLastTime = 0;
    bool bHaveDelivered = false;
    uint32_t uiLastDelivered = 0;
    int32_t iTakenByPool = 0;
    int32_t iDescentsAllowed = 0;
    for (size_t uiStep = 0; uiStep < MAX_STEPS && !input.IsEmpty(); ++uiStep)
    {
        const uint8_t byKind = input.TakeByte();
        const int16_t sIndexStep = static_cast<int16_t>(input.TakeUInt16());
        const int16_t sTimeStep = static_cast<int16_t>(input.TakeUInt16());
        const uint8_t byFlags = input.TakeByte();
        const uint16_t usCount = input.TakeUInt16();
        const size_t uiDeliveredBefore = hub.m_Delivered.size();
        bool bRestart = false;
        switch (byKind % 8)
        {
        case 0:
        case 1:
        case 2:
        case 3:
        {
            uiIndex += byKind % 8 == 0 ? 1u : static_cast<uint32_t>(static_cast<int32_t>(sIndexStep));
            ullTime += static_cast<uint64_t>(static_cast<int64_t>(sTimeStep) * 1000);
            // The stream's own rule: a lower or equal index with a later
            // time numbers anew.
            bRestart = bHaveLast && uiIndex <= uiLastIndex && ullTime > ullLastTime;
            bHaveLast = true;
            uiLastIndex = uiIndex;
            ullLastTime = ullTime;
            SMediaPacketInfo info;
            SBinaryPacketFields* pPacket = packets.Make(uiIndex, ullTime, byFlags, "\x00\x00\x00\x01\x41", &info);
            const bool bLocal = (byKind & 0x40) != 0;
            pStream->Update(info, pPacket, bLocal ? nullptr : device.m_pContext);
            // A local packet moves the stream's delivery point without being
            // handed on: the next hand-on is not compared with the last one.
            if (bLocal)
                bHaveDelivered = false;
            break;
        }
        case 4: pStream->ResendPackets(uiIndex - usCount, usCount | (byFlags << 16), viewer.m_pContext); break;
        case 5:
        {
            const int32_t iBefore = pStream->GetKeptPacketsCount();
            pStream->RemovePacketFromMap(uiIndex - usCount);
            iTakenByPool += iBefore - pStream->GetKeptPacketsCount();
            break;
        }
        case 6:
            hub.m_iRate = byFlags * 4;
            pStream->UpdatePacketsMap();
            break;
        case 7: scheduler.RunAll(); break;
        }
        FUZZ_CHECK(pStream->GetKeptPacketsCount() <= pStream->GetCapacity());
        FUZZ_CHECK(hub.m_iUnknownFrees == 0);
        // Each restart lets the hand-on go down once, also when the packet
        // that restarted is not handed on itself (a local one).
        if (bRestart)
            ++iDescentsAllowed;
        const int32_t iDescents = CountDescents(hub.m_Delivered, uiDeliveredBefore, bHaveDelivered, uiLastDelivered);
        FUZZ_CHECK(iDescents <= iDescentsAllowed);
        if (hub.m_Delivered.size() > uiDeliveredBefore)
        {
            bHaveDelivered = true;
            uiLastDelivered = hub.m_Delivered.back();
            iDescentsAllowed = 0;
        }
    }
    scheduler.RunAll();
    pStream->ReleaseResources();
    FUZZ_CHECK(hub.m_iUnknownFrees == 0);
    FUZZ_CHECK(hub.KeptCount() == iTakenByPool);
    FUZZ_CHECK(scheduler.GetQueueLength() == 0);
    pStream->Release();
    return 0;
}
