/*
 * Tests how a handler base class turns incoming messages and records into calls of its virtual
 * operations, and how it passes commands on to a hub. A recording subclass overrides the
 * operations and stores one entry per call, so a test feeds messages in and then compares the
 * entries. A table drives the check of message type against operation; separate tests look at the
 * fields passed on, the record kinds and the hub reference. Handlers are created on the heap and
 * used between AddRef and Release, and their entries are read before that Release.
 */
#include "messaging/handlers/MessagingHub.h"
#include "messaging/handlers/MonitorHandler.h"
#include "messaging/handlers/tests/NullMessagingHub.h"

#include "foundation/RefCounted.h"
#include "messaging/context/BinaryPacketFields.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// One call of a handler operation as the recorder saw it.
struct SCall
{
    // The number an override passes to Add; the expectation tables below name the operations by
    // it.
    int iSlot = 0;
    // Stays 0 for web content, which carries no device id; for the two packet operations it holds
    // their first integer.
    int32_t iDeviceID = 0;
    // What the number means depends on the slot: a request id, a fence count, a flag as 1 or 0, a
    // message type, or 0 where the override has nothing to add.
    int32_t iValue = 0;
    std::string text;
};

// Records the operations the base's dispatch reaches.
class CRecordingHandler : public CMonitorBehaviorBase
{
public:
    std::vector<SCall> m_Calls;

    void HandleDeviceDisconnected(int32_t iDeviceID) override { Add(30, iDeviceID); }
    void HandleTextMessage(int32_t iDeviceID, const WideString& wsText) override { Add(31, iDeviceID, 0, wsText); }
    void HandleMediaFilesList(SMonitorMessage& m) override { Add(32, m.DeviceID); }
    void HandleNodeConnected(SMonitorMessage& m) override { Add(33, m.DeviceID); }
    void HandleNodeDisconnected(SMonitorMessage& m) override { Add(34, m.DeviceID); }
    void HandlePlaybackInitialization(SMonitorMessage& m) override { Add(35, m.DeviceID); }
    void HandleDiagnosticInformation(int32_t iDeviceID, int32_t iValue, const uint8_t* pData, int32_t iSize) override
    {
        // The length has to be given because the data need not end in a zero: the test passes
        // three bytes from a plain array.
        Add(36, iDeviceID, iValue, std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iSize)));
    }
    void HandleWebContent(int32_t iRequestID, const uint8_t* pData, int32_t iSize) override
    {
        Add(37, 0, iRequestID, std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iSize)));
    }
    void HandleDynamicInputPortDefinition(int32_t iDeviceID, const WideString& wsName, int32_t iValue,
                                          int32_t iDefault) override
    {
        // Packs both numbers into one field: value 1 with default 0 is recorded as 1000, and value
        // 1 with default 5 would be 1005.
        Add(38, iDeviceID, iValue * 1000 + iDefault, wsName);
    }
    void HandleDynamicInputPortRemoved(int32_t iDeviceID, const WideString& wsName) override
    {
        Add(39, iDeviceID, 0, wsName);
    }
    void HandleCallResponse(int32_t iDeviceID, bool bEnable) override { Add(40, iDeviceID, bEnable ? 1 : 0); }
    void HandleNewMediaSection(SMonitorMessage& m) override { Add(41, m.DeviceID); }
    void HandleMediaSectionNotFound(SMonitorMessage& m) override { Add(42, m.DeviceID); }
    void HandleAbstractPlaybackNotFound(SMonitorMessage& m) override { Add(43, m.DeviceID); }
    void HandleDeviceGeofences(int32_t iDeviceID, const FencesList& fences) override
    {
        // A semicolon follows each name, so yard and gate give "yard;gate;" and their order is
        // checked along with the names.
        std::string names;
        for (const SFence& fence : fences)
            names += std::string(fence.Name.begin(), fence.Name.end()) + ";";
        Add(44, iDeviceID, static_cast<int32_t>(fences.size()), names);
    }
    void HandleDeviceStorageConditions(SMonitorMessage& m) override { Add(45, m.DeviceID); }
    void HandleDeviceRoutingStatistics(SMonitorMessage& m) override { Add(46, m.DeviceID); }
    void HandleClientMessage(SMonitorMessage& m) override { Add(47, m.DeviceID, m.Type); }
    void HandleRoutedDevicePacket(SBinaryPacketFields&, int32_t iValue1, int32_t iValue2) override
    {
        Add(48, iValue1, iValue2);
    }
    void HandleDeviceChannelValues(SBinaryPacketFields&, int32_t iValue1, int32_t iValue2) override
    {
        Add(49, iValue1, iValue2);
    }
    void HandleSelfImageUpdate(SMonitorMessage& m) override { Add(50, m.DeviceID); }
    void HandleControlMessage(SMonitorMessage& m) override { Add(51, m.DeviceID, m.Type); }

private:
    void Add(int iSlot, int32_t iDeviceID, int32_t iValue = 0, const WideString& wsText = {})
    {
        // Narrows each wide unit to one char, which keeps ASCII text as it is; the texts the tests
        // send this way are ASCII.
        Add(iSlot, iDeviceID, iValue, std::string(wsText.begin(), wsText.end()));
    }
    void Add(int iSlot, int32_t iDeviceID, int32_t iValue, const std::string& text)
    {
        m_Calls.push_back({iSlot, iDeviceID, iValue, text});
    }
};

struct SDispatchCase
{
    int32_t iType;
    int iSlot; // 0: no operation is reached
};

class MonitorDispatch : public testing::TestWithParam<SDispatchCase>
{
};

// Covers the types 0 to 40 and -1: 25 rows reach an operation and 17 reach none. Types may share
// an operation, as 3 and 4 both reach 31. Slots 48 and 49 are absent here because they are reached
// through HandleRecordByKind.
const SDispatchCase DISPATCH_TABLE[] = {
    {2, 30},  {3, 31},  {4, 31},  {8, 32},  {9, 35},  {10, 33}, {11, 34}, {13, 36}, {16, 37}, {17, 38},
    {19, 39}, {23, 40}, {26, 41}, {27, 42}, {28, 43}, {29, 44}, {31, 45}, {32, 46}, {33, 47}, {34, 47},
    {35, 47}, {36, 51}, {37, 51}, {38, 51}, {39, 50}, {0, 0},   {1, 0},   {5, 0},   {6, 0},   {7, 0},
    {12, 0},  {14, 0},  {15, 0},  {18, 0},  {20, 0},  {21, 0},  {22, 0},  {24, 0},  {25, 0},  {30, 0},
    {40, 0},  {-1, 0},
};
} // namespace

// Runs once per table row. The message holds just a type and a device id, so the dispatch also has
// to reach operations whose text or data was left at its default.
TEST_P(MonitorDispatch, EachTypeReachesItsOperationOnly)
{
    const SDispatchCase& row = GetParam();
    auto* pHandler = new AutoDeleteThreadObjectImpl<CRecordingHandler>();
    pHandler->AddRef();
    SMonitorMessage message;
    message.Type = row.iType;
    message.DeviceID = 77;
    pHandler->DispatchMonitorMessage(message);
    if (row.iSlot == 0)
    {
        EXPECT_TRUE(pHandler->m_Calls.empty());
    }
    else
    {
        // Stops the test when the count is wrong, as the lines after it read the first entry.
        ASSERT_EQ(pHandler->m_Calls.size(), 1u);
        EXPECT_EQ(pHandler->m_Calls[0].iSlot, row.iSlot);
        // Operations that take a device id or the message get this one.
        if (row.iSlot != 37)
        {
            EXPECT_EQ(pHandler->m_Calls[0].iDeviceID, 77);
        }
    }
    pHandler->Release();
}

INSTANTIATE_TEST_SUITE_P(Types, MonitorDispatch, testing::ValuesIn(DISPATCH_TABLE));

// Sends eight messages through one handler and compares the calls at the end, so the index of a
// call is the position of its message.
TEST(MonitorBehaviorBase, DispatchPassesTheFieldsEachOperationTakes)
{
    auto* pHandler = new AutoDeleteThreadObjectImpl<CRecordingHandler>();
    pHandler->AddRef();

    SMonitorMessage text;
    text.Type = mmtDeviceTextMessage;
    text.DeviceID = 4;
    text.Text = u"low battery";
    pHandler->DispatchMonitorMessage(text);

    uint8_t diagnostic[] = {'a', 'b', 'c'};
    SMonitorMessage diag;
    diag.Type = mmtDiagnosticInformation;
    diag.DeviceID = 5;
    diag.Value = 9;
    diag.Data = diagnostic;
    diag.DataSize = 3;
    pHandler->DispatchMonitorMessage(diag);

    // Web content without attached bytes: the text, as UTF-8.
    SMonitorMessage web;
    web.Type = mmtWebContent;
    web.ReceiveToken = 321;
    web.Text = u"gr\u00fc\u00dfe";
    pHandler->DispatchMonitorMessage(web);

    uint8_t body[] = {'<', 'p', '>'};
    // The text is copied along, yet the expected result is the three attached bytes: attached data
    // goes before the text.
    SMonitorMessage webData = web;
    webData.Data = body;
    webData.DataSize = 3;
    pHandler->DispatchMonitorMessage(webData);

    SMonitorMessage port;
    port.Type = mmtDynamicInputPortDefinition;
    port.DeviceID = 6;
    port.Name = u"door";
    port.Value = 1;
    port.DefaultValue = 0;
    pHandler->DispatchMonitorMessage(port);

    SMonitorMessage call;
    call.Type = mmtCallResponse;
    call.DeviceID = 8;
    call.Enable = true;
    pHandler->DispatchMonitorMessage(call);

    const char szFences[] = "<kzt:Fences xmlns:kzt=\"urn:velvane:kzt\"><kzt:Fence kzt:Name=\"yard\"/>"
                            "<kzt:Fence kzt:Name=\"gate\"/></kzt:Fences>";
    SMonitorMessage fences;
    fences.Type = mmtDeviceGeofences;
    fences.DeviceID = 10;
    fences.Data = reinterpret_cast<uint8_t*>(const_cast<char*>(szFences));
    // Leaves out the terminating zero of the literal, which is not part of the XML.
    fences.DataSize = static_cast<int32_t>(sizeof(szFences) - 1);
    pHandler->DispatchMonitorMessage(fences);

    // A broken attachment gives an empty list, not a failure.
    SMonitorMessage broken = fences;
    // Cuts the XML right after "<kzt:Fences ", inside the opening tag, so it cannot be parsed.
    broken.DataSize = 12;
    pHandler->DispatchMonitorMessage(broken);

    const std::vector<SCall>& calls = pHandler->m_Calls;
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0].iSlot, 31);
    EXPECT_EQ(calls[0].text, "low battery");
    EXPECT_EQ(calls[1].iSlot, 36);
    EXPECT_EQ(calls[1].iValue, 9);
    EXPECT_EQ(calls[1].text, "abc");
    EXPECT_EQ(calls[2].iSlot, 37);
    EXPECT_EQ(calls[2].iValue, 321);
    // The two special letters become C3 BC and C3 9F in UTF-8. The literal is split because the e
    // is a hex digit too and would be read as part of the escape before it.
    EXPECT_EQ(calls[2].text, "gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(calls[3].text, "<p>");
    EXPECT_EQ(calls[4].iSlot, 38);
    EXPECT_EQ(calls[4].iValue, 1000);
    EXPECT_EQ(calls[4].text, "door");
    EXPECT_EQ(calls[5].iValue, 1);
    EXPECT_EQ(calls[6].iSlot, 44);
    EXPECT_EQ(calls[6].iValue, 2);
    EXPECT_EQ(calls[6].text, "yard;gate;");
    EXPECT_EQ(calls[7].iSlot, 44);
    EXPECT_EQ(calls[7].iValue, 0);
    pHandler->Release();
}

// Text forwarded without a context arrives as a text message with device id 0. Of the record
// kinds, 34 goes to the channel values and 66 to the routed packets, while 35, 65 and 0 reach
// nothing; the two integers pass through unchanged.
TEST(MonitorBehaviorBase, ErrorTextAndRecordKinds)
{
    auto* pHandler = new AutoDeleteThreadObjectImpl<CRecordingHandler>();
    pHandler->AddRef();
    pHandler->ForwardWithoutContext(u"peer error");
    ASSERT_EQ(pHandler->m_Calls.size(), 1u);
    EXPECT_EQ(pHandler->m_Calls[0].iSlot, 31);
    EXPECT_EQ(pHandler->m_Calls[0].iDeviceID, 0);
    EXPECT_EQ(pHandler->m_Calls[0].text, "peer error");

    struct SKindCase
    {
        uint32_t uiType;
        int iSlot;
    };
    const SKindCase kinds[] = {{34, 49}, {66, 48}, {35, 0}, {65, 0}, {0, 0}};
    for (const SKindCase& row : kinds)
    {
        // Drops the entries of the row before, so that the count of one below is this row's own.
        pHandler->m_Calls.clear();
        SBinaryPacketFields packet;
        packet.m_bptPacketType = row.uiType;
        pHandler->HandleRecordByKind(packet, 3, 4);
        if (row.iSlot == 0)
        {
            EXPECT_TRUE(pHandler->m_Calls.empty()) << row.uiType;
            continue;
        }
        ASSERT_EQ(pHandler->m_Calls.size(), 1u) << row.uiType;
        EXPECT_EQ(pHandler->m_Calls[0].iSlot, row.iSlot);
        EXPECT_EQ(pHandler->m_Calls[0].iDeviceID, 3);
        EXPECT_EQ(pHandler->m_Calls[0].iValue, 4);
    }
    EXPECT_TRUE(pHandler->AcceptsRemoteDeviceMedia());
    EXPECT_NE(pHandler->GetMutex(), nullptr);
    pHandler->Release();
}

namespace
{
// A hub that records the commands handed to it.
class CCommandHub : public CNullMessagingHub
{
public:
    bool SendCommandToDeviceAsMonitor(SCaptureDeviceCommand& command, bool bFlag) override
    {
        // Copies the chain at the moment of the call, so the test sees what the handler sent,
        // whatever happens to the command later.
        m_Chains.push_back(command.MonitorsChain);
        m_Flags.push_back(bFlag);
        return true;
    }

    // Just counts: the hub lives on the test's stack, so it must not be deleted at zero.
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }

    // Starts at 1 for the test's own reference; a handler that holds the hub makes it 2.
    int m_iRefs = 1;
    std::vector<WideString> m_Chains;
    std::vector<bool> m_Flags;
};
} // namespace

// Follows the hub's count through the handler's life: 1, then 2 when set, still 2 when set again,
// 1 after ReleaseProtocolManagement, 2 after a new set and 1 once the handler is gone. On the way
// it checks that a chain of "12,9" and an unset one both leave as "3".
TEST(MonitorBehaviorBase, CommandsLeaveWithTheHandlerIdAsTheWholeChain)
{
    CCommandHub hub;
    auto* pHandler = new AutoDeleteThreadObjectImpl<CRecordingHandler>();
    pHandler->AddRef();
    SCaptureDeviceCommand command;
    command.MonitorsChain = u"12,9";
    EXPECT_FALSE(pHandler->SendDeviceCommand(command, true)); // no hub yet

    pHandler->SetHandlerId(3);
    pHandler->SetProtocolManagement(&hub);
    EXPECT_EQ(hub.m_iRefs, 2);
    pHandler->SetProtocolManagement(&hub); // the same hub: no second reference
    EXPECT_EQ(hub.m_iRefs, 2);
    EXPECT_TRUE(pHandler->SendDeviceCommand(command, true));
    SCaptureDeviceCommand empty;
    EXPECT_TRUE(pHandler->SendDeviceCommand(empty, false));
    ASSERT_EQ(hub.m_Chains.size(), 2u);
    EXPECT_EQ(hub.m_Chains[0], u"3");
    EXPECT_EQ(hub.m_Chains[1], u"3");
    EXPECT_TRUE(hub.m_Flags[0]);
    EXPECT_FALSE(hub.m_Flags[1]);

    pHandler->ReleaseProtocolManagement();
    EXPECT_EQ(hub.m_iRefs, 1);
    EXPECT_EQ(pHandler->GetProtocolManagement(), nullptr);
    pHandler->SetProtocolManagement(&hub);
    pHandler->Release(); // the destructor drops the hub reference
    EXPECT_EQ(hub.m_iRefs, 1);
}
