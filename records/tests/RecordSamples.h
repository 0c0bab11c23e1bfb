/*
 * Builds two filled records, a capture device command and a set of device rules. FullCommand
 * assigns its fields directly, while PopulatedRules goes through the setters where the rules
 * object has them. Both return by value, so a test may change its record without touching
 * another's. A field added to either type needs a value here too, or a comparison based on these
 * records would not notice it being lost.
 */
#pragma once
// Records of the tests with every field away from its default.

#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceRules.h"
#include "records/CompressionAlgorithms.h"

namespace records_test
{
// Every field away from its default, each with a value of its own.
inline SCaptureDeviceCommand FullCommand(int32_t iType)
{
    SCaptureDeviceCommand c;
    c.Type = iType;
    c.MediaType = mtVideo;
    c.MediaStreamDestination = msdRecording;
    c.MonitorsChain = u"4,2";
    c.Directory = u"dir";
    c.DeviceID = 1001;
    c.Index = 3;
    c.Bitrate = 64000;
    c.FrameRate = 25;
    c.Value = 17;
    c.VideoChannel = 1;
    c.AudioChannel = 2;
    c.TimeInMilliseconds = 250;
    c.LocationIndex = 5;
    c.SampleRate = 8000;
    c.NumberOfChannels = 2;
    c.CommandIndex = 9;
    c.ReceiveToken = 31;
    c.Distance = 100;
    c.XStart = 10;
    c.XEnd = 20;
    c.YStart = 30;
    c.YEnd = 40;
    c.Control = 6;
    c.Time = 60;
    c.SourceDeviceID = 77;
    c.PacketNumber = 12;
    c.NumPackets = 13;
    // Most flags are true and three are false, so code that forces them all one way would show.
    c.Deinterlace = c.DetectMotion = c.Enable = c.DisplayFrameText = c.WriteLocation = true;
    c.FilterNoise = c.EnableParallelInOut = c.SyncFrames = c.SendImage = c.SendLocations = true;
    c.Publish = c.DST = true;
    c.UseSingleEncoder = c.ResetBuffer = c.SendData = false;
    c.Name = u"name";
    c.NewName = u"new";
    c.Text = u"text";
    c.PhoneNumber = u"+100";
    c.TimeText = u"2020-01-02";
    c.ValueText = u"v";
    c.Address = u"rtsp://host";
    c.UserName = u"user";
    c.Password = u"pw";
    c.Hash = "ABCDEF";
    // 2.5 and 0.25 are exact in binary, so they can be compared for equality after a trip through
    // text.
    c.PlaybackSpeed = 2.5;
    c.DoubleValue = 0.25;
    // These three exceed even an unsigned 32-bit integer, so a narrowed field would come back
    // changed.
    c.Position = 5000000000LL;
    c.Size = 6000000000LL;
    c.Timestamp = 7000000000LL;
    c.Width = 640;
    c.Height = 480;
    c.Indices = {1, 2};
    c.Codec = caH264;
    c.MachineRole = mrServer;
    c.Angle = 90;
    c.CameraSpeed = 4;
    c.ZoomDirection = 1;
    c.PlaybackType = 2;
    c.FocusDirection = 2;
    c.IrisDirection = 3;
    c.TransportProtocol = 2;
    c.StorageSource = ssDownloads;
    c.OperationLimit = 2;
    c.DataSize = 123;
    return c;
}

// Every group away from its defaults.
inline CCaptureDeviceRules PopulatedRules()
{
    CCaptureDeviceRules rules;
    rules.DeviceID = 4711;
    // The values are positional and follow the member order of the struct.
    rules.PhoneTextMessages = {false, true, true, false, true, true, 120};
    // A format with six significant digits would shorten this to 32.1235.
    rules.Latitude = 32.1234567;
    rules.Longitude = -117.5;
    rules.Distance = 250;
    rules.CentralLocationEnable = true;
    // Gives two channels, which the setters below address as 0 and 1.
    rules.ResizeVideoChannelRules(2);
    rules.SetVMDRectZone(0, true, 100, 9000, 200, 8000);
    rules.SetVMDSpacialThreshold(0, true, 4000);
    rules.SetVMDOutputPort(0, 2, 0);
    rules.SetVMDLightThreshold(1, true, 300);
    rules.SetCameraPowerPort(1, 3, 1);
    rules.SetVideoChannelRotation(1, 180);
    rules.AudioChannelsGrouping = acgMultipleChannels;
    rules.SetMediaOutputStream(0, true, u"Live", u"rtmp://push.example/live", u"pusher", u"out-secret", 0, 1, tpTCP);
    rules.SetMediaInputStream(0, true, u"Door", u"rtsp://cam.local/1", u"viewer", u"in-secret");
    // The processing actions are not among the arguments of SetMediaInputStream, so they are set
    // directly; entry 0 has to exist by now.
    rules.MediaStreams.MediaInputStreams[0].VideoProcessingAction = paTranscode;
    rules.MediaStreams.MediaInputStreams[0].AudioProcessingAction = paDisable;
    rules.SetMinPartialPower(0.25);
    // Engine gets both limits and Cabin only a maximum, so a one-sided rule is included.
    rules.SetMinimumTemperature(u"Engine", -10, true);
    rules.SetMaximumTemperature(u"Engine", 90, true);
    rules.SetMaximumTemperature(u"Cabin", 45, true);
    rules.PortWakeupMinutes = 15;
    rules.CellularModemEnable = false;
    rules.ForwardingRules = {{u"10.0.0.5", 8080, tpTCP}, {u"cam.local", 554, tpUDP}};
    rules.Time.NtpEnable = false;
    rules.Time.SynchronizeByNtp = false;
    rules.Time.SynchronizeByLocation = true;
    rules.Time.ZoneDST = true;
    rules.Time.ZoneName = u"Pacific";
    rules.Time.NtpServerAddress = u"ntp.local";
    rules.Time.ZoneMinutes = -480;
    rules.LocalControlEnable = true;
    rules.InitialOperationMode = iomLowPower;
    return rules;
}
} // namespace records_test
