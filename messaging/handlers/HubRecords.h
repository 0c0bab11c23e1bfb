#pragma once
// Rows the hub fills for the administration pages: devices, connected users,
// user-device pairs and the software update files.

#include "foundation/WideText.h"

#include <cstdint>
#include <string>

struct SDeviceListEntry
{
    int32_t DeviceID = 0;
    // Last full second, summed over the device's links.
    uint32_t ReceivedBytes = 0;
    uint32_t SentBytes = 0;
    int32_t ReceivedPackets = 0;
    int32_t SentPackets = 0;
    // Reported by the client on its link; major number in the top byte.
    uint32_t ClientVersion = 0;
    bool CanSleep = false;
    bool VPN = false;
    WideString Name;
    std::string RemoteAddress;
};

struct SConnectedUserEntry
{
    WideString UserName;
    std::string RemoteAddress;
    uint32_t ReceivedBytes = 0;
    uint32_t SentBytes = 0;
};

struct SUserDeviceCall
{
    WideString UserName;
    int32_t DeviceID = 0;
};

struct SSoftwareUpdateFileEntry
{
    int32_t ApplicationType = 0;
    int32_t Platform = 0;
    // Major in the top byte, then minor, build, revision.
    uint32_t Version = 0;
    // Inside the software updates folder.
    WideString FileName;
    int32_t Size = 0;
};
