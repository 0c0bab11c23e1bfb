// The hub's side of recording: the traffic recording of a stream a viewer
// opens (RecordMediaTraffic), the recording commands addressed to the server,
// and the recorders' status handed to the monitor handlers.

#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/tests/HubTestTools.h"
#include "messaging/handlers/MonitorHandler.h"
#include "records/AccessPermissionTables.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderStatus.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{
constexpr int32_t DEVICE = 1001;
// An in-process viewer of the stream.
constexpr int32_t VIEWER_ID = 77;

// Keeps what the hub hands to monitor handlers about the recordings.
class CStatusWatcher : public CMonitorBehaviorBase
{
public:
    void HandleRecorderStatus(const SMediaRecorderStatus& status) override
    {
        std::lock_guard lock(m_StatusMutex);
        ++m_iStatuses;
        m_Last = status;
    }
    int Statuses()
    {
        std::lock_guard lock(m_StatusMutex);
        return m_iStatuses;
    }
    SMediaRecorderStatus Last()
    {
        std::lock_guard lock(m_StatusMutex);
        return m_Last;
    }

private:
    std::mutex m_StatusMutex;
    int m_iStatuses = 0;
    SMediaRecorderStatus m_Last;
};

class RecordingWiring : public CDeviceHubTest
{
protected:
    void SetUp() override
    {
        CDeviceHubTest::SetUp();
        m_pHub->RegisterMonitorHandler(&m_Watcher);
        ConnectDevice(DEVICE, u"device-secret");
        // Video channel 0 with audio channel 0 attached.
        Send("<kzt:CaptureDeviceConfig kzt:DeviceID=\"1001\" kzt:Password=\"device-secret\"/>");
        Send("<kzt:CaptureDeviceStatus kzt:DeviceID=\"1001\"><kzt:VideoChannels><kzt:VideoChannel>"
             "<kzt:Enable>True</kzt:Enable><kzt:AudioChannel>0</kzt:AudioChannel></kzt:VideoChannel>"
             "</kzt:VideoChannels><kzt:AudioChannels><kzt:AudioChannel><kzt:Enable>True</kzt:Enable>"
             "</kzt:AudioChannel></kzt:AudioChannels></kzt:CaptureDeviceStatus>");
        m_pHub->GetRecorderConfiguration()->m_bRecordMediaTraffic = true;
    }
    std::vector<SChannelIdentifier> Recordings()
    {
        SMediaRecorderStatus status;
        m_pHub->GetRecorderStatus(status);
        return status.Recordings;
    }

    CStaticStickyImpl<CStatusWatcher> m_Watcher;
};
} // namespace

TEST_F(RecordingWiring, AViewersStreamIsRecordedWhileItRuns)
{
    SCaptureDeviceCommand start;
    start.Type = 1;
    start.DeviceID = DEVICE;
    start.MediaType = 1;
    EXPECT_EQ(m_pHub->StartStreamingChannel(start, 0, SMediaStreamTarget{0, VIEWER_ID}, nullptr), 1);
    // One recording of the video channel and its attached audio: the
    // streams the recorders open for it are not viewer traffic of their own.
    std::vector<SChannelIdentifier> recordings = Recordings();
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_EQ(recordings[0].DeviceID, DEVICE);
    EXPECT_EQ(recordings[0].VideoChannel, 0);
    EXPECT_EQ(recordings[0].AudioChannel, 0);
    EXPECT_FALSE(recordings[0].Manual);
    EXPECT_GE(m_Watcher.Statuses(), 1);
    EXPECT_EQ(m_Watcher.Last().Recordings, recordings);

    // The viewer leaves: the recorders are the stream's last target and the
    // traffic recording ends.
    SCaptureDeviceCommand stop = start;
    stop.Type = 2;
    stop.Index = 0;
    stop.PushMonitorToChain(VIEWER_ID);
    m_pHub->SendCommandToDevice(stop, nullptr, true);
    EXPECT_TRUE(Recordings().empty());
    EXPECT_TRUE(m_Watcher.Last().Recordings.empty());
}

TEST_F(RecordingWiring, ServerRecordingCommandsStartAndStopAManualRecording)
{
    SCaptureDeviceCommand start;
    start.Type = 13;
    start.DeviceID = DEVICE;
    start.VideoChannel = 0;
    start.AudioChannel = -1;
    start.SetMachineRole(mrServer);
    m_pHub->ExecuteLocalServerCommand(start, nullptr);
    std::vector<SChannelIdentifier> recordings = Recordings();
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_TRUE(recordings[0].Manual);
    EXPECT_EQ(recordings[0].AudioChannel, 0);

    // A manual stop ends it although traffic recording is on: the streams
    // it opened itself gave it no second reason.
    SCaptureDeviceCommand stop;
    stop.Type = 14;
    stop.DeviceID = DEVICE;
    stop.Index = recordings[0].Identifier;
    stop.SetMachineRole(mrServer);
    m_pHub->ExecuteLocalServerCommand(stop, nullptr);
    EXPECT_TRUE(Recordings().empty());
}
