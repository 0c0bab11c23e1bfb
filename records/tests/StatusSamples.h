/*
 * Builds filled device statuses in memory. LargeStatus assembles a whole status and takes its
 * channels from VideoChannel and AudioChannel, which fill one channel each from a name and, for
 * video, the rates. All values are fixed, so repeated calls give the same contents and a test can
 * return to a known state by calling again.
 */
#pragma once
// Statuses filled for the status tests and benchmarks (no test framework here:
// the benchmarks include it too).

#include "records/CaptureDeviceStatus.h"

namespace records_test
{
inline SVideoChannelStatus VideoChannel(const char16_t* wszName, int32_t iBitrate, int32_t iFrameRate)
{
    SVideoChannelStatus channel;
    channel.Name = wszName;
    channel.Streaming = true;
    channel.BroadcastEncoder().Width = 1280;
    channel.BroadcastEncoder().Height = 720;
    // Actual and requested rates are set alike, as for an encoder that has reached what was asked
    // of it.
    channel.BroadcastEncoder().Bitrate = iBitrate;
    channel.BroadcastEncoder().RequestedBitrate = iBitrate;
    channel.BroadcastEncoder().FrameRate = iFrameRate;
    channel.BroadcastEncoder().RequestedFramerate = iFrameRate;
    channel.BroadcastEncoder().MaxVideoFrameRate = 30;
    channel.BroadcastEncoder().CompressionAlgorithm = 7;
    channel.RecordingEncoder().Width = 1920;
    channel.RecordingEncoder().Height = 1080;
    // Recording runs at twice the broadcast bitrate: 1000000 becomes 2000000.
    channel.RecordingEncoder().Bitrate = iBitrate * 2;
    channel.RecordingEncoder().FrameRate = iFrameRate;
    channel.RecordingEncoder().CompressionAlgorithm = 10;
    channel.AudioChannel = 0;
    channel.SignalState = 2;
    return channel;
}

inline SAudioChannelStatus AudioChannel(const char16_t* wszName)
{
    SAudioChannelStatus channel;
    channel.Name = wszName;
    channel.SampleRate = 16000;
    channel.RequestedSampleRate = 16000;
    channel.EncodedSampleRate = 16000;
    channel.Bitrate = 32000;
    channel.RequestedBitrate = 32000;
    channel.ChannelSampleSize = 16;
    channel.CompressionAlgorithm = 5;
    return channel;
}

// A device of the size the benchmarks use: 4 video channels, 2 audio, 8 input
// and 8 output ports and a PTZ engine with 16 presets.
inline CCaptureDeviceStatus LargeStatus()
{
    CCaptureDeviceStatus status;
    status.DeviceID = 10234;
    status.Name = u"Loading bay";
    for (int32_t i = 0; i < 4; ++i)
    {
        // Gives "Camera A" to "Camera D" with bitrates from 1000000 to 1750000. The cast is needed
        // because adding an int to a char16_t yields an int.
        WideString wsName = u"Camera ";
        wsName += static_cast<char16_t>(u'A' + i);
        status.VideoChannels.push_back(VideoChannel(wsName.c_str(), 1000000 + 250000 * i, 25));
    }
    // Indexing works only after the loop above has added the channels.
    status.VideoChannels[1].Controls = {u"Auto", u"50"};
    status.AudioChannels = {AudioChannel(u"Microphone"), AudioChannel(u"Line in")};
    for (int32_t i = 0; i < 8; ++i)
    {
        WideString wsName = u"Port ";
        wsName += static_cast<char16_t>(u'1' + i);
        // The first member alternates between 0 and 1 for inputs and stays 0 for outputs. Both
        // lists use the names "Port 1" to "Port 8".
        status.InputPorts.push_back({i % 2, wsName});
        status.OutputPorts.push_back({0, wsName});
    }
    SPtzEngineStatus engine;
    engine.Name = u"Dome";
    for (int32_t i = 0; i < 16; ++i)
    {
        // Names run from "Preset a" to "Preset p" while the numbers start at 1, so a preset's
        // number is its list position plus one.
        WideString wsName = u"Preset ";
        wsName += static_cast<char16_t>(u'a' + i);
        engine.PtzPresets.push_back({i + 1, wsName});
    }
    engine.PtzLocations = {u"Gate", u"Dock"};
    engine.DefaultLocationIndex = 0;
    engine.DefaultLocationTime = 60;
    status.PtzEngines.push_back(engine);
    // The second value repeats the DeviceID set above.
    status.MediaRecorderStatus.Append({3, 10234, 0, 0, true});
    status.Technology = u"LTE";
    status.ProviderName = u"Carrier";
    status.IMEI = u"356938035643809";
    status.GPSActive = true;
    status.HasRecordableStorage = true;
    status.MaxPacketSize = 1400;
    return status;
}

}
