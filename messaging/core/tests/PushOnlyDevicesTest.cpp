// A device known to the server through push messaging only: the commands
// sent to it while it has no link wait, and go out on the link it opens.

#include "messaging/context/tests/ContextTestSupport.h"
#include "messaging/core/tests/HubTestAccess.h"
#include "messaging/core/tests/HubTestTools.h"
#include "push/PushMessaging.h"
#include "records/CaptureDeviceCommand.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Both devices get the same password, but only 1001 is also registered as an FCM device, so any
// difference in how the hub treats them after their links end comes from that registration. The
// links a test opens stay in m_Links until TearDown, even those the test has already ended.
class PushOnlyDevices : public CLoggedHubTest
{
protected:
    void SetUp() override
    {
        CLoggedHubTest::SetUp();
        m_pHub->GetAccessPermissionTables()->AddDevicePasswordIfMissing(1001, u"right-secret");
        m_pHub->GetAccessPermissionTables()->AddDevicePasswordIfMissing(1002, u"right-secret");
        CHubTestAccess::GetFCMDevices(m_pHub)->SetDevice(1001, "phones", "token-1001", nullptr);
        SHubLinkLimits limits;
        // Two is small enough that a third port for the same device overflows the queue.
        limits.m_iMaxQueuedDeviceCommands = 2;
        m_pHub->SetLinkLimits(limits);
    }
    // A device link whose output the test reads.
    struct SLink
    {
        // Each pointer holds the reference taken in Connect; TearDown gives it back.
        CMemoryConnection* m_pConnection;
        CMessagingConnectionContext* m_pContext;
    };
    SLink Connect()
    {
        auto* pConnection = new AutoDeleteSimpleObjectImpl<CMemoryConnection>();
        pConnection->AddRef();
        auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        pContext->AddRef();
        pContext->StartTCPConnectionProtocol(m_pHub, pConnection, true, "", "192.0.2.7", 5000, false, nullptr,
                                             nullptr, cfKztXml, false);
        pContext->m_cfConnectionFormat = cfKztXml;
        // The list keeps the pair for TearDown, and the caller gets a copy, which stays valid when
        // a later Connect makes the vector grow.
        m_Links.push_back({pConnection, pContext});
        return m_Links.back();
    }
    // The hub lets go of each context before its resources and the last references held here are
    // released. A link that a test ended itself passes through HandleContextTermination a second
    // time here.
    void TearDown() override
    {
        for (SLink& link : m_Links)
        {
            m_pHub->HandleContextTermination(link.m_pContext);
            link.m_pContext->ReleaseResources();
            link.m_pContext->Release();
            link.m_pConnection->Release();
        }
        CLoggedHubTest::TearDown();
    }
    // Hands the records straight to the context, without going through the connection's input. The
    // wrapper declares the kzt prefix, so callers pass bare kzt elements.
    void Send(CMessagingConnectionContext* pContext, const std::string& records)
    {
        SReceivedMessageRecord record;
        record.m_strText = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\">" + records + "</kzt:Message>";
        pContext->HandleXMLMessage(record);
    }
    static SCaptureDeviceCommand PortValue(int32_t iDeviceID, int32_t iIndex, int32_t iValue)
    {
        SCaptureDeviceCommand command;
        command.Type = 12;
        command.DeviceID = iDeviceID;
        command.Index = iIndex;
        command.Value = iValue;
        return command;
    }

    std::vector<SLink> m_Links;
};

// The search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa". An empty part would give the text's length plus one.
size_t Count(const std::string& text, const std::string& part)
{
    size_t uiCount = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++uiCount;
    return uiCount;
}
} // namespace

TEST_F(PushOnlyDevices, CommandsWaitForThePushOnlyDeviceAndGoOutWhenItConnects)
{
    for (const int32_t iDeviceID : {1001, 1002})
    {
        SLink first = Connect();
        Send(first.m_pContext, "<kzt:CaptureDeviceConfig kzt:DeviceID=\"" + std::to_string(iDeviceID) +
                                   "\" kzt:Password=\"right-secret\"/>");
        m_pHub->HandleContextTermination(first.m_pContext);
    }
    // The push-only device stays known without a link; the other is gone.
    EXPECT_TRUE(CHubTestAccess::GetDeviceChannels(m_pHub)->ContainsDevice(1001));
    EXPECT_FALSE(CHubTestAccess::GetDeviceChannels(m_pHub)->ContainsDevice(1002));

    struct SStep
    {
        SCaptureDeviceCommand m_Command;
        // The result expected from SendCommandToDevice. True also covers a command that was only
        // queued, as 1001 has no link during these steps.
        bool m_bSent;
    };
    const SStep steps[] = {
        {PortValue(1001, 1, 10), true},
        {PortValue(1001, 1, 11), true}, // replaces the value of port 1
        {PortValue(1001, 2, 20), true},
        {PortValue(1001, 3, 30), false}, // the queue is full
        {PortValue(1002, 1, 99), false}, // gone with its link: nowhere to go
    };
    for (const SStep& step : steps)
    {
        SCaptureDeviceCommand command = step.m_Command;
        EXPECT_EQ(m_pHub->SendCommandToDevice(command, nullptr, false), step.m_bSent) << command.Value;
    }
    // Two steps are refused, yet the message is expected only once.
    EXPECT_EQ(m_Captured.CountOf("Failed to find channel for device command"), 1);

    // The device connects again: what waited goes out on its new link, once.
    SLink again = Connect();
    // The output is read right after this call without waiting, so the queued commands must be
    // written before it returns.
    Send(again.m_pContext, "<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" kzt:Password=\"right-secret\"/>");
    EXPECT_NE(m_Captured.LevelOf("kzt:Name=\"Prev-State\" kzt:Value=\"2\""), -1);
    // A reference rather than a copy, so the last check also sees what is written after this
    // point.
    const std::string& output = again.m_pConnection->m_strOutput;
    // Three commands were accepted for 1001, but 11 took the place of 10, which leaves 11 and 20.
    EXPECT_EQ(Count(output, "<kzt:CaptureDeviceCommand"), 2u) << output;
    const size_t uiFirst = output.find("<kzt:Value>11</kzt:Value>");
    const size_t uiSecond = output.find("<kzt:Value>20</kzt:Value>");
    EXPECT_NE(uiFirst, std::string::npos) << output;
    EXPECT_NE(uiSecond, std::string::npos) << output;
    EXPECT_LT(uiFirst, uiSecond);
    EXPECT_EQ(output.find("<kzt:Value>10</kzt:Value>"), std::string::npos);
    CFCMDevice* pDevice = CHubTestAccess::GetFCMDevices(m_pHub)->FindDevice(1001);
    ASSERT_NE(pDevice, nullptr);
    EXPECT_EQ(pDevice->GetQueuedCommandsCount(), 0u);
    // FindDevice hands out a reference that the caller must release.
    pDevice->Release();
    // Connected, a command goes straight to the link.
    SCaptureDeviceCommand direct = PortValue(1001, 4, 40);
    EXPECT_TRUE(m_pHub->SendCommandToDevice(direct, nullptr, false));
    EXPECT_NE(output.find("<kzt:Value>40</kzt:Value>"), std::string::npos);
}
