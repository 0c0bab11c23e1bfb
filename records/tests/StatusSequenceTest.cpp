// Random sequences of what a device sends (events, monitor messages, encoder
// rate packets, status updates) with extreme values, applied to a status and
// its extension. Run under the sanitizers, any read out of bounds fails.

#include "messaging/context/BinaryPacketFields.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MonitorMessage.h"
#include "records/tests/StatusTestTools.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

using namespace records_test;

namespace
{
// Draws all its input from one generator, so the seed and the order of calls fix the whole
// sequence. Adding, removing or reordering a draw changes everything that follows it.
class CRandomDevice
{
public:
    explicit CRandomDevice(uint32_t uiSeed) : m_Random(uiSeed) {}

    int32_t Index()
    {
        // Besides negatives and the extremes of int, these sit on the list ends of LargeStatus: 3
        // and 4 for its four video channels, 7 and 8 for its ports, 15 and 16 for its presets.
        static const int32_t indexes[] = {-2, -1, 0, 1, 2, 3, 4, 7, 8, 15, 16, 17, INT_MAX, INT_MIN};
        return indexes[m_Random() % std::size(indexes)];
    }

    int64_t Value()
    {
        // Several values do not fit 32 bits and change when a caller narrows them: 1LL << 32
        // becomes 0, the last one becomes 7 and INT64_MAX becomes -1.
        static const int64_t values[] = {0,         1,         -1,        2,         30,       1000,
                                         INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN, 1LL << 32, -(1LL << 32) + 7};
        return values[m_Random() % std::size(values)];
    }

    const char16_t* Name()
    {
        // "Detected" and "detected" differ only in case, and one name needs a surrogate pair in
        // UTF-16. "A" is listed twice, so it comes up twice as often and repeated names are
        // likely.
        static const char16_t* const names[] = {u"", u"A", u"Detected", u"Missing", u"detected", u"T",
                                                u"Unknown", u"x\u00e9\U0001F600", u"A"};
        return names[m_Random() % std::size(names)];
    }

    SCaptureDeviceEvent Event()
    {
        SCaptureDeviceEvent event;
        // Types run from -2 to 87, so negative ones are included.
        event.Type = static_cast<int32_t>(m_Random() % 90) - 2;
        event.Index = Index();
        event.Value = Value();
        // A separate draw, so the double usually differs from Value.
        event.DoubleValue = static_cast<double>(Value());
        event.Name = Name();
        return event;
    }

    SMonitorMessage Message()
    {
        SMonitorMessage message;
        // The small ranges start below zero: Type runs from -2 to 41, MediaType from -1 to 16 and
        // the destination from -1 to 3.
        message.Type = static_cast<int32_t>(m_Random() % 44) - 2;
        message.MediaType = static_cast<int32_t>(m_Random() % 18) - 1;
        message.Index = Index();
        message.Control = Index();
        message.MediaStreamDestination = static_cast<int32_t>(m_Random() % 5) - 1;
        message.Bitrate = static_cast<int32_t>(Value());
        message.FrameRate = static_cast<int32_t>(Value());
        message.Value = static_cast<int32_t>(Value());
        message.DefaultValue = static_cast<int32_t>(Value());
        message.NTPTime = Value();
        message.Timestamp = Value();
        message.Size = Value();
        message.FunctionalState = static_cast<int32_t>(Value());
        message.Name = Name();
        message.ValueText = Name();
        return message;
    }

    SBinaryPacketFields Packet()
    {
        SBinaryPacketFields packet;
        // About three packets in four are of type bptDeviceChannelValues; the rest take any type
        // from 0 to 69.
        packet.m_bptPacketType = m_Random() % 4 ? bptDeviceChannelValues : static_cast<uint32_t>(m_Random() % 70);
        packet.m_iChannelIndex = Index();
        packet.m_iStreamIndex = static_cast<int32_t>(m_Random() % 5) - 1;
        packet.m_iFrameRate = static_cast<int32_t>(Value());
        packet.m_iBitrate = static_cast<int32_t>(Value());
        return packet;
    }

    uint32_t Next() { return m_Random(); }

private:
    std::mt19937 m_Random;
};
}

TEST(StatusSequence, RandomDeviceTrafficKeepsRecordsSound)
{
    // Created once, outside the runs, so each run continues the sequence and sees different
    // traffic, while the fixed seed keeps the whole test repeatable.
    CRandomDevice device(2024);
    // The first update is ordinary. The second names the largest 32-bit number as default channel
    // while listing a single channel, and carries the smallest as packet size.
    const std::string updates[] = {
        "<kzt:CaptureDeviceStatusUpdate kzt:DeviceID=\"1\"><kzt:Name>n</kzt:Name></kzt:CaptureDeviceStatusUpdate>",
        "<kzt:CaptureDeviceStatusUpdate><kzt:VideoChannels kzt:DefaultChannel=\"2147483647\"><kzt:VideoChannel/>"
        "</kzt:VideoChannels><kzt:Streaming><kzt:MaxPacketSize>-2147483648</kzt:MaxPacketSize></kzt:Streaming>"
        "</kzt:CaptureDeviceStatusUpdate>",
    };
    for (int32_t iRun = 0; iRun < 20; ++iRun)
    {
        CCaptureDeviceStatus status = LargeStatus();
        // LargeStatus sets no phone entries, so they are added here. A reset to LargeStatus
        // further down drops them for the rest of the run.
        status.PhoneEntries = {{u"a", u"1", true}, {u"b", u"2", false}};
        CCaptureDeviceStatusExtension extension;
        for (int32_t iStep = 0; iStep < 2000; ++iStep)
        {
            // Out of eight draws, three give events, two monitor messages, two rate packets, and
            // one an update, a reset or nothing.
            switch (device.Next() % 8)
            {
            case 0:
            case 1:
            case 2:
            {
                // Drawn once into a variable, so that both records get the same event.
                SCaptureDeviceEvent event = device.Event();
                status.ApplyDeviceEvent(event);
                extension.ApplyDeviceEvent(event);
                break;
            }
            case 3:
            case 4:
            {
                SMonitorMessage message = device.Message();
                status.ApplyMonitorMessage(message);
                extension.ApplyMonitorMessage(message);
                break;
            }
            case 5:
            case 6:
                status.ApplyVideoRatesPacket(device.Packet());
                break;
            default:
                // Updates and resets are rare on purpose of scale: of about 250 visits in 2000
                // steps, some 5 bring an update and 25 a reset, so long stretches of traffic pile
                // up on one status.
                if (device.Next() % 50 == 0)
                    ReadInto(status, updates[device.Next() % std::size(updates)]);
                else if (device.Next() % 10 == 0)
                    status = LargeStatus();
                break;
            }
        }
        // Whatever the values, the records write and read back unchanged:
        // stored values are relayed as they are.
        std::string sStatus = WriteStatus(status);
        // Read starts from an empty status, so whatever the second text holds came through the
        // first.
        CCaptureDeviceStatus statusCopy;
        ReadInto(statusCopy, sStatus);
        EXPECT_EQ(WriteStatus(statusCopy), sStatus);
        // Members are compared as well, because a value lost in writing would be missing from both
        // texts and the comparison above would still pass.
        EXPECT_EQ(statusCopy.MaxPacketSize, status.MaxPacketSize);
        EXPECT_EQ(statusCopy.VideoChannels, status.VideoChannels);
        // A code without a name (a storage state taken from a message) is
        // not written: from the first copy on, the text is a fixed point.
        CCaptureDeviceStatusExtension extensionCopy;
        ReadInto(extensionCopy, WriteExtension(extension));
        std::string sExtension = WriteExtension(extensionCopy);
        CCaptureDeviceStatusExtension secondCopy;
        ReadInto(secondCopy, sExtension);
        EXPECT_EQ(WriteExtension(secondCopy), sExtension);
        // These are compared with the original extension, not with a copy, so they must survive
        // the first writing too.
        EXPECT_EQ(extensionCopy.Online, extension.Online);
        EXPECT_EQ(extensionCopy.StorageSize, extension.StorageSize);
        EXPECT_EQ(extensionCopy.DynamicInputPorts, extension.DynamicInputPorts);
    }
}

// The values later code multiplies or uses as sizes are stored and relayed
// as received, extremes included.
TEST(StatusSequence, ExtremeSizesAreRelayedUnchanged)
{
    // The last two exceed 32 bits: narrowed to int32_t, INT64_MAX becomes -1 and INT64_MIN becomes
    // 0.
    for (int64_t llValue : {int64_t(INT32_MIN), int64_t(-1), int64_t(0), int64_t(INT32_MAX), INT64_MAX, INT64_MIN})
    {
        CCaptureDeviceStatus status;
        SCaptureDeviceEvent event;
        // Events 41 and 64 carry the same value and between them set the two members checked
        // below.
        event.Type = 41;
        event.Value = llValue;
        status.ApplyDeviceEvent(event);
        event.Type = 64;
        status.ApplyDeviceEvent(event);
        CCaptureDeviceStatus copy;
        ReadInto(copy, WriteStatus(status));
        EXPECT_EQ(copy.MaxPacketSize, static_cast<int32_t>(llValue)) << llValue;
        // The sign is judged on the 64-bit value, before narrowing: INT64_MAX counts as positive
        // and is stored as -1, while -1 itself gives 0.
        EXPECT_EQ(copy.RestartPeriod, llValue >= 0 ? static_cast<int32_t>(llValue) : 0) << llValue;

        CCaptureDeviceStatusExtension extension;
        event.Type = 28;
        extension.ApplyDeviceEvent(event);
        CCaptureDeviceStatusExtension extensionCopy;
        ReadInto(extensionCopy, WriteExtension(extension));
        // Online keeps all 64 bits, so no narrowing is expected here.
        EXPECT_EQ(extensionCopy.Online, llValue);
    }
}
