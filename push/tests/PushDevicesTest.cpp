#include "messaging/context/tests/ContextTestSupport.h"
#include "push/PushMessaging.h"
#include "records/CaptureDeviceCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
SCaptureDeviceCommand Command(int32_t iType, int32_t iIndex, const char16_t* wszName = u"", int32_t iValue = 0)
{
    SCaptureDeviceCommand command;
    command.Type = iType;
    command.DeviceID = 7;
    command.Index = iIndex;
    command.Name = wszName;
    command.Value = iValue;
    return command;
}

// The value (or, without one, the name) of each command, in the order the
// link was given them.
std::vector<std::string> SentNames(const std::string& output)
{
    std::vector<std::string> names;
    std::string open;
    for (size_t at = output.find("<kzt:CaptureDeviceCommand"); at != std::string::npos;
         at = output.find("<kzt:CaptureDeviceCommand", at + 1))
    {
        const std::string record = output.substr(at, output.find("</kzt:CaptureDeviceCommand>", at) - at);
        open = record.find("<kzt:Value>") != std::string::npos ? "<kzt:Value>" : "<kzt:Name>";
        const size_t name = record.find(open);
        names.push_back(name == std::string::npos
                            ? std::string()
                            : record.substr(name + open.size(), record.find('<', name + open.size()) - name - open.size()));
    }
    return names;
}

struct PushDevices : public testing::Test
{
    PushDevices() : m_Map(nullptr, nullptr)
    {
        m_Map.SetDevice(7, "phones", "token-7", nullptr);
        m_pDevice = m_Map.FindDevice(7);
    }
    ~PushDevices() override
    {
        if (m_pDevice)
            m_pDevice->Release();
    }
    CFCMDevicesMap m_Map;
    CFCMDevice* m_pDevice = nullptr;
};
} // namespace

TEST_F(PushDevices, RegistrationsByIdAndByApplicationAndToken)
{
    int32_t iPrevious = -1;
    // Known together: nothing changes.
    m_Map.SetDevice(7, "phones", "token-7", &iPrevious);
    EXPECT_EQ(iPrevious, 0);
    // A new token for a known id keeps the device.
    m_Map.SetDevice(7, "phones", "token-7b", &iPrevious);
    EXPECT_EQ(iPrevious, 0);
    CFCMDevice* pSame = m_Map.FindDevice(7);
    ASSERT_EQ(pSame, m_pDevice);
    EXPECT_EQ(pSame->GetToken(), "token-7b");
    pSame->Release();
    // A known application and token under a new id: the device moves.
    m_Map.SetDevice(9, "phones", "token-7b", &iPrevious);
    EXPECT_EQ(iPrevious, 7);
    EXPECT_FALSE(m_Map.HasDevice(7));
    EXPECT_TRUE(m_Map.HasDevice(9));
    EXPECT_EQ(m_Map.FindDevice(7), nullptr);
    // A new id with a new key is a second device.
    m_Map.SetDevice(11, "phones", "token-11", &iPrevious);
    EXPECT_EQ(iPrevious, 0);
    EXPECT_TRUE(m_Map.HasDevice(9) && m_Map.HasDevice(11));
}

TEST_F(PushDevices, QueuedCommandsAreSupersededAndGoOutInOrderOnTheNewLink)
{
    CRecordingHub hub;
    SAcceptedLink requester(hub);
    struct SStep
    {
        SCaptureDeviceCommand m_Command;
        bool m_bResult;
        uint32_t m_uiQueued;
    };
    const SStep steps[] = {
        // "Set Port Value" of port 1, then a newer value of the same port.
        {Command(12, 1, u"", 10), true, 1},
        {Command(12, 1, u"", 11), true, 1},
        {Command(12, 2, u"", 20), true, 2},
        // "Start Streaming" wakes the phone, which cannot be told in this
        // build: false, but the start waits in the queue...
        {Command(1, 0, u"start"), false, 3},
        // ...and a stop of that channel cancels it without being queued
        // (the phone would still be told).
        {Command(2, 0, u"stop"), false, 2},
        // "Set Device Name": one per device.
        {Command(7, 0, u"name a"), true, 3},
        {Command(7, 5, u"name b"), true, 3},
    };
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.m_Command.Type);
        EXPECT_EQ(m_pDevice->NotifyDeviceAndSendCommand(nullptr, step.m_Command, requester.m_pContext, u"anna"),
                  step.m_bResult);
        EXPECT_EQ(m_pDevice->GetQueuedCommandsCount(), step.m_uiQueued);
    }
    SAcceptedLink device(hub);
    device.m_pContext->m_cfConnectionFormat = cfKztXml;
    m_pDevice->SendPendingDeviceCommands(device.m_pContext);
    EXPECT_EQ(SentNames(device.m_pConnection->m_strOutput),
              (std::vector<std::string>{"11", "20", "name b"}));
    EXPECT_EQ(m_pDevice->GetQueuedCommandsCount(), 0u);
}

TEST_F(PushDevices, TheQueueIsBoundedAndLosesTheCommandsOfAnEndedLink)
{
    m_Map.SetMaxQueuedCommands(3);
    CRecordingHub hub;
    SAcceptedLink first(hub);
    SAcceptedLink second(hub);
    EXPECT_TRUE(m_pDevice->NotifyDeviceAndSendCommand(nullptr, Command(12, 1), first.m_pContext, u"a"));
    // A text message is queued, though the phone cannot be told here.
    EXPECT_FALSE(m_pDevice->NotifyDeviceAndSendCommand(nullptr, Command(79, 0, u"text"), first.m_pContext, u"a"));
    EXPECT_TRUE(m_pDevice->NotifyDeviceAndSendCommand(nullptr, Command(12, 2), second.m_pContext, u"b"));
    // Full: a command that replaces none is refused.
    EXPECT_FALSE(m_pDevice->NotifyDeviceAndSendCommand(nullptr, Command(12, 3), second.m_pContext, u"b"));
    EXPECT_EQ(m_pDevice->GetQueuedCommandsCount(), 3u);
    // One that replaces a queued one still fits.
    EXPECT_TRUE(m_pDevice->NotifyDeviceAndSendCommand(nullptr, Command(12, 2, u"again"), second.m_pContext, u"b"));
    EXPECT_EQ(m_pDevice->GetQueuedCommandsCount(), 3u);
    // The first link ends: its port command goes, its text message stays.
    m_Map.HandleContextTermination(first.m_pContext);
    EXPECT_EQ(m_pDevice->GetQueuedCommandsCount(), 2u);
    // Settings below 1 keep the cap.
    m_Map.SetMaxQueuedCommands(0);
    EXPECT_TRUE(m_pDevice->NotifyDeviceAndSendCommand(nullptr, Command(12, 4), second.m_pContext, u"b"));
    EXPECT_FALSE(m_pDevice->NotifyDeviceAndSendCommand(nullptr, Command(12, 5), second.m_pContext, u"b"));
}
