#pragma once
// The packet stream's view of pool packets: composes, keeps, sends and
// returns SBinaryPacketFields records of the stream types for
// CBiPacketStream, which knows them only through IBiPacketStreamHub.
//
// Always made as AutoDeleteThreadObjectImpl<CStreamPacketHub>.

#include "foundation/Scheduler.h"
#include "messaging/context/BinaryPacketsPool.h"
#include "messaging/context/ConnectionContextHub.h"
#include "net/BiPacketStream.h"

// Reads the stream fields of a parsed packet; false for a packet that is not
// of a stream type.
bool FillStreamPacketFields(SBinaryPacketFields* pPacket, SStreamPacketFields& fields);

class CStreamPacketHub : public IBiPacketStreamHub
{
public:
    // The pool must outlive the object; the scheduler is counted.
    CStreamPacketHub(CBinaryPacketsPool* pPool, IScheduler* pScheduler);
    // Packets from the messaging hub (counted), timers on its sending
    // scheduler.
    explicit CStreamPacketHub(IConnectionContextHub* pHub);
    ~CStreamPacketHub() override;
    CStreamPacketHub(const CStreamPacketHub&) = delete;
    CStreamPacketHub& operator=(const CStreamPacketHub&) = delete;

    IScheduler* GetStreamScheduler() override { return m_pScheduler; }
    int32_t GetFreeStreamPackets() override;
    SBinaryPacketFields* ComposeStreamPacket(const SStreamPacketFields& fields) override;
    bool ComposeStreamDataPackets(uint8_t bySession, uint32_t uiFirstSerial, const uint8_t* pData, int32_t iLength,
                                  int32_t iPayloadLimit, int32_t iCount, SBinaryPacketFields** ppOut) override;
    bool AppendStreamPayload(SBinaryPacketFields* pPacket, const void* pData, int32_t iLength) override;
    bool RecomposeAsStreamReset(SBinaryPacketFields* pPacket) override;
    bool KeepStreamPacket(SBinaryPacketFields* pPacket) override;
    void GetStreamPacketBytes(SBinaryPacketFields* pPacket, const void** ppData, int32_t* piLength) override;
    void GetStreamPayload(SBinaryPacketFields* pPacket, const uint8_t** ppPayload, int32_t* piLength) override;
    IDataTransportHandler* PrepareStreamPacketSend(SBinaryPacketFields* pPacket, bool bReturnWhenSent,
                                                   IDataTransportHandler* pHandler) override;
    IDataTransportHandler* GetStreamPacketCompletion(SBinaryPacketFields* pPacket) override { return pPacket; }
    void SetStreamPacketHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) override;
    uint32_t GetStreamPacketState(SBinaryPacketFields* pPacket) override;
    void SetStreamPacketHeld(SBinaryPacketFields* pPacket) override;
    void ReleaseStreamPacket(SBinaryPacketFields* pPacket) override;
    bool AdmitUnconfirmedSessionRecord(int32_t iKind, int32_t* piLeftOut) override;

private:
    SBinaryPacketFields* Take(uint32_t uiType);

    CBinaryPacketsPool* m_pPool = nullptr;
    IConnectionContextHub* m_pContextHub = nullptr;
    IScheduler* m_pScheduler = nullptr;
};
