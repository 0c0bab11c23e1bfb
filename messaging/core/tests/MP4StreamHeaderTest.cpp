// A stream's codec configuration as recordings ask the hub for it: none
// before the device sent its parameter sets (logged once per asker, with
// whether the device and its channel are known), the decoder configuration
// record after them (its return logged once).

#include "documents/tests/DocumentsTestTools.h"
#include "live/MediaStream.h"
#include "messaging/handlers/MonitorHandler.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/tests/HubTestTools.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
constexpr int32_t DEVICE = 1001;
constexpr int32_t UNKNOWN_DEVICE = 4444;
// An in-process consumer of the stream (as the recorders are).
constexpr int32_t HANDLER_ID = 77;

// An in-process handler that asks for the stream's header while the stream
// hands it a packet, as a recording written on the receiving thread does.
class CHeaderAsker : public CMonitorBehaviorBase
{
public:
    explicit CHeaderAsker(CMessagingProtocolManagement* pHub) : m_pHub(pHub) {}
    void HandleMediaPacket(const SMediaPacketInfo& info) override
    {
        std::vector<uint8_t> header;
        bool bReport = true;
        m_Lengths.push_back(m_pHub->GetRecordingCodecHeader(info.m_iDeviceID, 1, 0, header, &bReport));
        m_Lengths.push_back(m_pHub->GetRecordingCodecHeader(info.m_iDeviceID, 2, 0, header, &bReport));
    }
    CMessagingProtocolManagement* m_pHub;
    std::vector<int32_t> m_Lengths;
};

class MP4StreamHeader : public CDeviceHubTest
{
protected:
    void SetUp() override
    {
        CDeviceHubTest::SetUp();
        ConnectDevice(DEVICE, u"device-secret");
        Send("<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" kzt:Password=\"device-secret\"/>");
        Send("<kzt:CaptureDeviceStatus kzt:DeviceID=\"1001\"><kzt:VideoChannels><kzt:VideoChannel>"
             "<kzt:Enable>True</kzt:Enable><kzt:FrameRate>25</kzt:FrameRate>"
             "<kzt:CompressionAlgorithm>H264</kzt:CompressionAlgorithm></kzt:VideoChannel>"
             "</kzt:VideoChannels></kzt:CaptureDeviceStatus>");
    }
    // A video frame of the device: SPS, PPS and an IDR slice.
    void SendParameterSets()
    {
        SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(pacTcpFramePacket);
        ASSERT_NE(pPacket, nullptr);
        const std::string strFrame("\x00\x00\x00\x01\x67\x42\xC0\x1E\x95\xA0\x50\x7F"
                                   "\x00\x00\x00\x01\x68\xCE\x06\xE2"
                                   "\x00\x00\x00\x01\x65\x88\x84\x00",
                                   28);
        SMediaPacketInfo info;
        info.m_iDeviceID = DEVICE;
        info.m_iChannelType = 1;
        info.m_iChannelIndex = 0;
        info.m_uiSequence = 1;
        info.m_uiFlags = 0x0B;
        info.m_ullTime = 1'000'000;
        info.m_pPayload = reinterpret_cast<const uint8_t*>(strFrame.data());
        info.m_iPayloadLength = static_cast<int32_t>(strFrame.size());
        ASSERT_TRUE(pPacket->SetFromMediaPacketInfo(info));
        bool bRelease = true;
        EXPECT_TRUE(m_pHub->ProcessContextPacket(m_pDevice, pPacket, &bRelease));
        if (bRelease)
            pPacket->Return();
    }
};
} // namespace

TEST_F(MP4StreamHeader, MissingOnceFoundOnce)
{
    std::vector<uint8_t> header{9, 9};
    bool bReport = true;
    // Before any stream: nothing, logged once for this asker.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_pHub->GetRecordingCodecHeader(DEVICE, 1, 0, header, &bReport), 0);
    EXPECT_TRUE(header.empty());
    EXPECT_FALSE(bReport);
    EXPECT_EQ(m_Captured.CountOf("Missing requested MP4 stream header"), 1);
    EXPECT_EQ(m_Captured.LevelOf("Missing requested MP4 stream header"), LOG_LEVEL_WARNING);
    EXPECT_EQ(m_Captured.CountOf("kzt:Name=\"Has Status\" kzt:Value=\"True\""), 1);
    EXPECT_EQ(m_Captured.CountOf("kzt:Name=\"Channel enabled\" kzt:Value=\"True\""), 1);
    EXPECT_EQ(m_Captured.CountOf("kzt:Name=\"Channel-Type\" kzt:Value=\"1\""), 1);

    // Another asker hears it too; an unknown device has no status.
    bool bOther = true;
    EXPECT_EQ(m_pHub->GetRecordingCodecHeader(UNKNOWN_DEVICE, 2, 0, header, &bOther), 0);
    EXPECT_FALSE(bOther);
    EXPECT_EQ(m_Captured.CountOf("Missing requested MP4 stream header"), 2);
    EXPECT_EQ(m_Captured.CountOf("kzt:Name=\"Device\" kzt:Value=\"4444\""), 1);
    EXPECT_EQ(m_Captured.CountOf("kzt:Name=\"Has Status\" kzt:Value=\"False\""), 1);

    // The stream runs for an in-process consumer; its first frame brings
    // the parameter sets.
    SCaptureDeviceCommand command;
    command.Type = 1;
    command.DeviceID = DEVICE;
    command.MediaType = 1;
    EXPECT_EQ(m_pHub->StartStreamingChannel(command, 0, SMediaStreamTarget{0, HANDLER_ID}, nullptr), 1);
    SendParameterSets();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(m_pHub->GetRecordingCodecHeader(DEVICE, 1, 0, header, &bReport), 11 + 8 + 4);
    EXPECT_TRUE(bReport);
    ASSERT_EQ(header.size(), 23u);
    EXPECT_EQ(header[0], 1);
    EXPECT_EQ(header[1], 0x42);
    EXPECT_EQ(m_Captured.CountOf("Found missing requested MP4 stream header"), 1);
    EXPECT_EQ(m_Captured.CountOf("Missing requested MP4 stream header"), 2);
    // An asker that never missed it logs nothing.
    bool bFresh = true;
    EXPECT_EQ(m_pHub->GetRecordingCodecHeader(DEVICE, 1, 0, header, &bFresh), 23);
    EXPECT_EQ(m_Captured.CountOf("Found missing requested MP4 stream header"), 1);
    // Without a flag nothing is logged either way.
    EXPECT_EQ(m_pHub->GetRecordingCodecHeader(DEVICE, 2, 0, header, nullptr), 0);
    EXPECT_EQ(m_Captured.CountOf("Missing requested MP4 stream header"), 2);
}

TEST_F(MP4StreamHeader, AskedInsideTheHandOverWithoutTakingAStreamsLock)
{
    doctest_tools::CScopedServiceLogger service;
    auto* pAsker = new AutoDeleteThreadObjectImpl<CHeaderAsker>(m_pHub);
    pAsker->AddRef();
    const int32_t iHandlerID = m_pHub->RegisterMonitorHandler(pAsker);
    SCaptureDeviceCommand command;
    command.Type = 1;
    command.DeviceID = DEVICE;
    command.MediaType = 1;
    EXPECT_EQ(m_pHub->StartStreamingChannel(command, 0, SMediaStreamTarget{0, iHandlerID}, nullptr), 1);
    SendParameterSets();
    // The packet that brought the parameter sets already gives the header;
    // the audio stream (none here) answers nothing, and neither question
    // took a stream's lock again (which is reported as an error).
    EXPECT_EQ(pAsker->m_Lengths, (std::vector<int32_t>{23, 0}));
    for (const auto& line : service.Logger().m_Lines)
        EXPECT_LT(line.first, LOG_LEVEL_ERROR) << line.second;
    pAsker->Release();
}
