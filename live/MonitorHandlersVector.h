#pragma once
// The hub's list of in-process monitor handlers. The hub calls one operation
// of every handler (a broadcast, front to back in registration order) or of
// the one handler whose 1-based id a route or a message names. Ids are given
// by a running counter at registration; handlers are never removed one by
// one, only all together when the hub stops.
//
// No lock: every handler registers during start-up before traffic begins, and
// Clear runs at the stop after traffic has ended. Each handler guards its own
// state with its mutex.

#include "foundation/WideText.h"
#include "messaging/handlers/MonitorHandler.h"

#include <cstdint>
#include <vector>

class CMonitorHandlersVector
{
public:
    CMonitorHandlersVector() = default;
    ~CMonitorHandlersVector();
    CMonitorHandlersVector(const CMonitorHandlersVector&) = delete;
    CMonitorHandlersVector& operator=(const CMonitorHandlersVector&) = delete;

    // Takes a reference; returns the handler's id (1, 2, ...). The caller
    // tells the handler its id.
    int32_t AddHandler(IMonitorHandler* pHandler);
    // Releases every handler; the id counter goes on from where it was.
    void Clear();
    int32_t GetCount() const { return static_cast<int32_t>(m_Handlers.size()); }

    // The message to the handler with that id (1 when it exists), else to
    // every handler (0).
    int32_t SendMonitorMessage(int32_t iHandlerID, SMonitorMessage& message);

    // To one handler: false without a call when no handler has the id.
    bool SendRoutedRecordToHandler(const SPlaybackPacketInfo& info, int32_t iHandlerID);
    bool SendRoutedPacketType32ToHandler(const SPlaybackListInfo& info, int32_t iHandlerID);
    bool SendBinaryPacketToHandler(SBinaryPacketFields& packet, int32_t iValue1, int32_t iValue2,
                                   int32_t iHandlerID);

    // To every handler.
    void BroadcastCaptureDeviceConfig(const CCaptureDeviceConfiguration& config);
    void BroadcastCaptureDeviceStatus(const CCaptureDeviceStatus& status);
    void BroadcastCaptureDeviceRules(const CCaptureDeviceRules& rules);
    void BroadcastCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension);
    void BroadcastMediaPacket(const SMediaPacketInfo& info);
    void BroadcastDeviceLocations(const SLocationFix& location);
    void BroadcastCaptureDeviceEvent(const SCaptureDeviceEvent& event);
    void BroadcastPacketType24(int32_t iDeviceID, uint8_t ucLevel);
    void BroadcastPacketType23(int32_t iDeviceID, int32_t iValue);
    void BroadcastDeviceStatusValue(const SDeviceStatusValue& value);
    void BroadcastPeerRecordingState(int32_t iDeviceID, const SRecordingStateEntry* pEntries, int32_t iCount);
    void BroadcastLocalRecordingState(const SMediaRecorderStatus& status);
    void BroadcastPacketType31(int32_t iDeviceID, int32_t iValue);
    void BroadcastPacketType36(const SDeviceRecordInfo& record);
    void BroadcastErrorMessage(const WideString& wsText);
    void BroadcastChannelCheck(int32_t iDeviceID, int32_t iValue);
    void BroadcastPacketType43(int32_t iDeviceID);
    void BroadcastPacketType51(const SDeviceChannelPair& pair);
    void BroadcastBinaryPacket(SBinaryPacketFields& packet, int32_t iValue1, int32_t iValue2);
    void BroadcastDeviceWebAddress(int32_t iDeviceID, const WideString& wsAddress);

private:
    // The handler with the 1-based id, or null.
    IMonitorHandler* FindById(int32_t iHandlerID) const;

    std::vector<IMonitorHandler*> m_Handlers; // counted
    int32_t m_iLastID = 0;
};
