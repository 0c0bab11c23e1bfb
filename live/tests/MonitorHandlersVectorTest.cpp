/*
 * Checks who gets called when a handler list broadcasts to its members or sends to one of them by
 * id. The fixture registers logging handlers, a test triggers sends on the vector, and the calls
 * that reach the log are compared with the expected pairs. The numbers the fixture gives its
 * handlers run in step with the ids the vector hands out, so a logged handler number can be read
 * as an id. Table-driven tests empty the log before each row, since one set of handlers serves the
 * whole test.
 */
#include "live/MonitorHandlersVector.h"

#include "foundation/RefCounted.h"
#include "messaging/context/BinaryPacketFields.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MediaRecorderStatus.h"
#include "records/MonitorMessage.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{
// Every handler writes (its own number, the operation's slot) into one shared
// log, so the order across handlers shows too.
struct SCall
{
    int iHandler;
    int iSlot;
    bool operator==(const SCall&) const = default;
};

// The overrides ignore their arguments and log a fixed number, so the tests see which operation
// arrived and at whom, not what was passed. These numbers and those in the tables below have to
// change together.
class CLoggingHandler : public CMonitorBehaviorBase
{
public:
    CLoggingHandler(int iNumber, std::vector<SCall>* pLog) : m_iNumber(iNumber), m_pLog(pLog) {}

    void AcceptCaptureDeviceConfig(const CCaptureDeviceConfiguration&) override { Log(4); }
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus&) override { Log(5); }
    void AcceptCaptureDeviceRules(const CCaptureDeviceRules&) override { Log(6); }
    void AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension&) override { Log(7); }
    void DispatchMonitorMessage(SMonitorMessage&) override { Log(10); }
    void HandleMediaPacket(const SMediaPacketInfo&) override { Log(11); }
    void HandlePlaybackPacket(const SPlaybackPacketInfo&) override { Log(12); }
    void HandleDeviceLocation(const SLocationFix&) override { Log(13); }
    void HandleDeviceEvent(const SCaptureDeviceEvent&) override { Log(14); }
    void HandleDeviceByteValue(int32_t, uint8_t) override { Log(15); }
    void HandleDeviceValue(int32_t, int32_t) override { Log(16); }
    void HandleDeviceStatusValue(const SDeviceStatusValue&) override { Log(17); }
    void HandleMediaRecordingStatus(int32_t, const SRecordingStateEntry*, int32_t) override { Log(18); }
    void HandleRecorderStatus(const SMediaRecorderStatus&) override { Log(19); }
    void HandleDeviceValue2(int32_t, int32_t) override { Log(20); }
    void HandlePlaybackList(const SPlaybackListInfo&) override { Log(21); }
    void HandleDeviceRecord(const SDeviceRecordInfo&) override { Log(22); }
    void ForwardWithoutContext(const WideString&) override { Log(23); }
    void HandleDeviceAccessLevel(int32_t, int32_t) override { Log(24); }
    void HandleDeviceNotice(int32_t) override { Log(26); }
    void HandleDeviceChannelPair(const SDeviceChannelPair&) override { Log(27); }
    void HandleRecordByKind(SBinaryPacketFields&, int32_t, int32_t) override { Log(28); }
    void HandleDeviceWebAddress(int32_t, const WideString&) override { Log(29); }

private:
    void Log(int iSlot) { m_pLog->push_back({m_iNumber, iSlot}); }
    int m_iNumber;
    // Not owned: the log has to outlive the handler's last call.
    std::vector<SCall>* m_pLog;
};

class MonitorHandlersVectorTest : public testing::Test
{
protected:
    // Numbering continues from the handlers already made, so a call after three of them starts at
    // 4, as the vector's ids do even after Clear. The AddRef is the fixture's own reference, next
    // to the one the vector takes in AddHandler; it keeps the pointers in m_Handlers valid when a
    // test clears the vector.
    void Register(int iCount)
    {
        for (int i = 0; i < iCount; ++i)
        {
            auto* pHandler = new AutoDeleteThreadObjectImpl<CLoggingHandler>(static_cast<int>(m_Handlers.size()) + 1,
                                                                            &m_Log);
            pHandler->AddRef();
            m_Ids.push_back(m_Vector.AddHandler(pHandler));
            m_Handlers.push_back(pHandler);
        }
    }
    // Clear drops the vector's references, then the loop gives back the fixture's. Handlers that a
    // test already cleared from the vector are still in m_Handlers and are released here too.
    ~MonitorHandlersVectorTest() override
    {
        m_Vector.Clear();
        for (IMonitorHandler* pHandler : m_Handlers)
            pHandler->Release();
    }

    std::vector<SCall> m_Log;
    std::vector<IMonitorHandler*> m_Handlers;
    std::vector<int32_t> m_Ids;
    CMonitorHandlersVector m_Vector;
};
} // namespace

TEST_F(MonitorHandlersVectorTest, IdsCountFromOneAndSurviveClear)
{
    Register(3);
    EXPECT_EQ(m_Ids, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(m_Vector.GetCount(), 3);
    m_Vector.Clear();
    EXPECT_EQ(m_Vector.GetCount(), 0);
    SMonitorMessage message;
    // With nobody registered, a send to all still returns 0 and calls no one.
    EXPECT_EQ(m_Vector.SendMonitorMessage(0, message), 0);
    m_Vector.BroadcastPacketType43(5);
    EXPECT_TRUE(m_Log.empty());
    // Ids are never reused.
    Register(1);
    EXPECT_EQ(m_Ids.back(), 4);
}

TEST_F(MonitorHandlersVectorTest, MonitorMessageGoesToTheNamedHandlerOrToAll)
{
    Register(4);
    // iResult is 1 when the id names one handler and 0 when the message goes to all. With ids 1 to
    // 4 registered, 5 names nobody and falls back to all four, just like 0 and -1.
    struct SCase
    {
        int32_t iId;
        int32_t iResult;
        std::vector<int> handlers;
    };
    const SCase cases[] = {
        {2, 1, {2}}, {1, 1, {1}}, {4, 1, {4}}, {0, 0, {1, 2, 3, 4}}, {-1, 0, {1, 2, 3, 4}}, {5, 0, {1, 2, 3, 4}},
    };
    for (const SCase& row : cases)
    {
        m_Log.clear();
        SMonitorMessage message;
        EXPECT_EQ(m_Vector.SendMonitorMessage(row.iId, message), row.iResult) << row.iId;
        std::vector<SCall> expected;
        for (int iHandler : row.handlers)
            expected.push_back({iHandler, 10});
        EXPECT_EQ(m_Log, expected) << row.iId;
    }
}

TEST_F(MonitorHandlersVectorTest, SingleHandlerDeliveryAnswersWhetherTheIdExists)
{
    Register(3);
    SPlaybackPacketInfo playback{};
    SPlaybackListInfo list{};
    SBinaryPacketFields packet;
    struct SCase
    {
        int32_t iId;
        bool bDelivered;
    };
    // Unlike a monitor message, these sends have no fallback to all: with ids 1 to 3 registered,
    // 0, 4 and -2 return false and leave the log empty.
    const SCase cases[] = {{0, false}, {4, false}, {-2, false}, {1, true}, {3, true}};
    for (const SCase& row : cases)
    {
        m_Log.clear();
        EXPECT_EQ(m_Vector.SendRoutedRecordToHandler(playback, row.iId), row.bDelivered) << row.iId;
        EXPECT_EQ(m_Vector.SendRoutedPacketType32ToHandler(list, row.iId), row.bDelivered) << row.iId;
        EXPECT_EQ(m_Vector.SendBinaryPacketToHandler(packet, 1, 2, row.iId), row.bDelivered) << row.iId;
        // An existing id logs three calls in the order of the sends above; for id 3 that is {3,
        // 12}, {3, 21}, {3, 28}.
        std::vector<SCall> expected;
        if (row.bDelivered)
            expected = {{row.iId, 12}, {row.iId, 21}, {row.iId, 28}};
        EXPECT_EQ(m_Log, expected) << row.iId;
    }
}

TEST_F(MonitorHandlersVectorTest, EveryBroadcasterCallsItsSlotOnEveryHandlerInOrder)
{
    Register(3);
    CCaptureDeviceConfiguration config;
    CCaptureDeviceStatus status;
    CCaptureDeviceRules rules;
    CCaptureDeviceStatusExtension extension;
    SMediaPacketInfo media{};
    SLocationFix location{};
    SCaptureDeviceEvent event;
    SDeviceStatusValue value{};
    SMediaRecorderStatus recorderStatus;
    SDeviceRecordInfo record{};
    SDeviceChannelPair pair{};
    SBinaryPacketFields packet;
    struct SCase
    {
        int iSlot;
        std::function<void()> broadcast;
    };
    // The lambdas refer to the locals above and run only when the loop calls them, after the log
    // is emptied. Slots 10, 12 and 21 are not in this table; the two tests above reach them
    // through sends by id.
    const SCase cases[] = {
        {4, [&] { m_Vector.BroadcastCaptureDeviceConfig(config); }},
        {5, [&] { m_Vector.BroadcastCaptureDeviceStatus(status); }},
        {6, [&] { m_Vector.BroadcastCaptureDeviceRules(rules); }},
        {7, [&] { m_Vector.BroadcastCaptureDeviceStatusExtension(extension); }},
        {11, [&] { m_Vector.BroadcastMediaPacket(media); }},
        {13, [&] { m_Vector.BroadcastDeviceLocations(location); }},
        {14, [&] { m_Vector.BroadcastCaptureDeviceEvent(event); }},
        {15, [&] { m_Vector.BroadcastPacketType24(1, 200); }},
        {16, [&] { m_Vector.BroadcastPacketType23(1, 5); }},
        {17, [&] { m_Vector.BroadcastDeviceStatusValue(value); }},
        {18, [&] { m_Vector.BroadcastPeerRecordingState(1, nullptr, 0); }},
        {19, [&] { m_Vector.BroadcastLocalRecordingState(recorderStatus); }},
        {20, [&] { m_Vector.BroadcastPacketType31(1, 5); }},
        {22, [&] { m_Vector.BroadcastPacketType36(record); }},
        {23, [&] { m_Vector.BroadcastErrorMessage(u"Error message received"); }},
        {24, [&] { m_Vector.BroadcastChannelCheck(1, 2); }},
        {26, [&] { m_Vector.BroadcastPacketType43(1); }},
        {27, [&] { m_Vector.BroadcastPacketType51(pair); }},
        {28, [&] { m_Vector.BroadcastBinaryPacket(packet, 1, 2); }},
        {29, [&] { m_Vector.BroadcastDeviceWebAddress(1, u"http://10.0.0.2/"); }},
    };
    for (const SCase& row : cases)
    {
        m_Log.clear();
        row.broadcast();
        // Handlers are called in the order they were added, so slot 4 must give {1, 4}, {2, 4},
        // {3, 4}; a skipped, doubled or reordered handler breaks the equality.
        EXPECT_EQ(m_Log, (std::vector<SCall>{{1, row.iSlot}, {2, row.iSlot}, {3, row.iSlot}})) << row.iSlot;
    }
}

TEST_F(MonitorHandlersVectorTest, HandlersStayAliveWhileRegistered)
{
    // This handler bypasses Register, so the fixture holds no reference to it and the vector's can
    // be the last one.
    std::vector<SCall> log;
    auto* pHandler = new AutoDeleteThreadObjectImpl<CLoggingHandler>(1, &log);
    // The count goes from 0 to 1 here, to 2 in AddHandler and back to 1 with the Release below.
    pHandler->AddRef();
    EXPECT_EQ(m_Vector.AddHandler(pHandler), 1);
    EXPECT_EQ(pHandler->Release(), 1); // the vector's reference keeps it
    m_Vector.BroadcastPacketType43(9);
    EXPECT_EQ(log, (std::vector<SCall>{{1, 26}}));
    // Null gets 0, which can't be mistaken for an id because ids start at 1.
    EXPECT_EQ(m_Vector.AddHandler(nullptr), 0);
    m_Vector.Clear(); // the last reference goes with it
}
