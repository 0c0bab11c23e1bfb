#pragma once
// The hub as the libraries below it see it. Devices, live media, storage,
// transfers and the web parts all call back into the one messaging hub; they
// sit below it in the build, so they reach it through this interface, which
// the hub implements. Operations are added here as those libraries come to
// need them.

#include "foundation/Sticky.h"
#include "foundation/WideText.h"

#include <cstdint>
#include <string>
#include <vector>

class IScheduler;
class CAccessPermissionTables;
class CSoftwareUpdatesConfiguration;
class CMediaRecorderConfiguration;
class CCaptureDeviceConfiguration;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CCaptureDeviceRules;
struct SLocationFix;
class CDeviceEventsHistory;
class IMonitorHandler;
struct SCaptureDeviceCommand;
struct SFence;

// Tells the hub that the network may have changed: the network providers map
// then tests the local addresses at the next scheduler run.
class INetworkChangesScanTrigger
{
public:
    virtual void HandleNetworkChanges() = 0;

protected:
    virtual ~INetworkChangesScanTrigger() = default;
};

// Sinks of the network time client: an SNTP answer (server mean time in
// NTP format, local UTC microseconds since 1601) and the server's transmit
// time (seconds since 1970).
class ITimestampSyncProbe
{
public:
    virtual void OnTimestampSync(uint64_t ullServerTimeNTP, uint64_t ullLocalTime) = 0;

protected:
    virtual ~ITimestampSyncProbe() = default;
};

class IGlobalTimeProbe
{
public:
    virtual void HandleGlobalTime(int64_t llSecondsSince1970) = 0;

protected:
    virtual ~IGlobalTimeProbe() = default;
};

// Last known information of a device, connected or not. Each answers true
// only when it filled its outputs.
class IHasLastDeviceStatus
{
public:
    virtual bool GetLastDeviceConfig(int32_t iDeviceID, CCaptureDeviceConfiguration& config) = 0;
    virtual bool GetLastDeviceFences(int32_t iDeviceID, std::vector<SFence>& fences) = 0;
    virtual bool GetLastDeviceName(int32_t iDeviceID, WideString& wsName) = 0;
    virtual bool GetLastDeviceSelfImage(int32_t iDeviceID, std::string& image, WideString& wsName,
                                        WideString& wsExtension) = 0;
    virtual bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) = 0;
    virtual bool GetDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, WideString& wsName) = 0;

protected:
    virtual ~IHasLastDeviceStatus() = default;
};

class CLoginFailures;
struct SMediaRecorderStatus;
struct SBinaryPacketFields;
struct SPlaybackPacketInfo;
struct SPlaybackListInfo;
struct SMonitorMessage;

class IMessagingHub : public virtual ISticky
{
public:
    // Schedulers without a reference; null only before the hub made its own.
    virtual IScheduler* GetMainScheduler() const = 0;
    // The storage scheduler, else the main one.
    virtual IScheduler* GetStorageScheduler() = 0;
    // The "Sending Thread"'s scheduler, else the main one.
    virtual IScheduler* GetSendingScheduler() = 0;
    // Set first thing when the hub releases its resources: callbacks then
    // return without effect.
    virtual bool IsReleasingResources() const = 0;
    // Null without a recorders collection.
    virtual CMediaRecorderConfiguration* GetRecorderConfiguration() = 0;
    // Sends a device command on behalf of a local monitor handler (its id is
    // already in the command's monitors chain).
    virtual bool SendCommandToDeviceAsMonitor(SCaptureDeviceCommand& command, bool bSendWithFlags4) = 0;

    // What the settings store hands over after loading.
    virtual CAccessPermissionTables* GetAccessPermissionTables() const = 0;
    // The software updates configuration, null without one.
    virtual CSoftwareUpdatesConfiguration* GetSoftwareUpdateProperties() = 0;
    virtual void RefreshSoftwareUpdates() = 0;
    virtual void ApplyRecordingBufferSize() = 0;
    virtual void SetBinaryPacketsPoolSize(int32_t iCount) = 0;
    virtual void SetPacketsThreshold(int32_t iCount) = 0;
    // Whether links without and with a secure layer are accepted.
    virtual void SetConnectionSwitches(bool bPlainLinksAllowed, bool bSecureLinksAllowed) = 0;
    // Packed client versions; 0 leaves a limit unchanged.
    virtual void SetClientVersionLimits(uint32_t uiMinVersion, uint32_t uiMaxVersion) = 0;
    // The SNTP server, "host[:port]" (port 123 when none; "" asks nobody).
    // Hubs without a time client ignore it.
    virtual void SetSNTPServerName(const char*) {}

    // The administration extension's start-up wiring of the device
    // information exchange. Defaults for hubs without handlers (test hubs):
    // nothing registered, nothing kept.
    // The handler's 1-based id, 0 when it was not taken.
    virtual int32_t RegisterMonitorHandler(IMonitorHandler*) { return 0; }
    // Not counted; null or the hub itself gives the live answers alone.
    virtual void SetLastDeviceStatusProvider(IHasLastDeviceStatus*) {}
    // The server-wide events history; null without one.
    virtual CDeviceEventsHistory* GetDeviceEventsHistory() const { return nullptr; }

    // What the administration pages show and do; defaults for test hubs.
    // Microseconds since the hub started.
    virtual int64_t GetRunningTime() { return 0; }
    // The recording storage's state (0 unknown, 1 OK, 2 read only, 3 full,
    // 4 limited, 5 faulty, 6 missing).
    virtual int32_t GetStorageFunctionalState() const { return 0; }
    virtual void HandleLocalRecordingConfigChange() {}
    // Drops every remote client link; the count dropped.
    virtual int32_t DisconnectRemoteClients() { return 0; }
    // Gives the packets left reserved back to the pool; the count.
    virtual int32_t ReturnLeftPackets() { return 0; }
    // The failed-login lockout shared by every login of the server; null
    // when the hub keeps none.
    virtual CLoginFailures* GetLoginFailuresTable() { return nullptr; }
    // Restarts the manual recordings the settings saved.
    virtual void StartRecordingsFromSettings(const SMediaRecorderStatus&) {}
    // A recording's codec configuration for (device, channel type 1 video or
    // 2 audio, channel index): the AAC AudioSpecificConfig or the avcC/hvcC
    // record of the device's stream, for the destination its device handler
    // calls for. The report flag is the caller's: the hub logs a missing
    // header once and clears it, and sets it again when the header returns.
    // The header's length, 0 or less when there is none.
    virtual int32_t GetRecordingCodecHeader(int32_t /*iDeviceID*/, int32_t /*iChannelType*/,
                                            int32_t /*iChannelIndex*/, std::vector<uint8_t>& /*header*/,
                                            bool* /*pbReportMissing*/)
    {
        return 0;
    }

    // What the recorders collection asks of the hub; defaults for test hubs:
    // no device known, nothing announced.
    virtual bool HasDeviceHandler(int32_t) { return false; }
    virtual bool IsKnownDevice(int32_t) { return false; }
    virtual bool GetLastDeviceStatus(int32_t, CCaptureDeviceStatus&) { return false; }
    virtual bool GetLastDeviceConfig(int32_t, CCaptureDeviceConfiguration&) { return false; }
    virtual bool GetLastDeviceFences(int32_t, std::vector<SFence>&) { return false; }
    virtual bool GetDeviceInfoPart3(int32_t, CCaptureDeviceStatusExtension&) { return false; }
    virtual bool GetDeviceLastLocation(int32_t, SLocationFix&) { return false; }
    // The recorders' status to the monitor handlers and viewers.
    virtual void DistributeMediaRecorderStatus() {}
    // Tells the local devices that the recording state changed.
    virtual void HandleLocalRecordingStateChange(bool) {}
    virtual void SetStorageFunctionalState(int32_t) {}
    // The device's rules; false when the device is unknown.
    virtual bool GetDeviceInfoPart2(int32_t, CCaptureDeviceRules&) { return false; }

    // What playback and file uploads hand to the hub; defaults for test
    // hubs: no packets, nothing routed, nothing recording.
    // A pool packet tagged with the taker's type, or null.
    virtual SBinaryPacketFields* AllocateBinaryPacket(int32_t) { return nullptr; }
    // Free packets of the pool.
    virtual int32_t GetNumberOfAvailablePackets() { return 0; }
    // Playback packets (types 6, 7, 38 and 32) along a route list; the flag
    // tells that the hub did not keep the packet (the caller gives it back).
    virtual bool SendPlaybackPacket(const SPlaybackPacketInfo&, SBinaryPacketFields*, bool* pbNotConsumed)
    {
        if (pbNotConsumed)
            *pbNotConsumed = true;
        return false;
    }
    virtual bool SendPlaybackLocation(const SPlaybackListInfo&, SBinaryPacketFields*, bool* pbNotConsumed)
    {
        if (pbNotConsumed)
            *pbNotConsumed = true;
        return false;
    }
    virtual bool IsMonitorAvailableForPlayback(const int32_t*, int32_t) { return false; }
    // A monitor message along its chain; how many took it.
    virtual int32_t DistributeMonitorMessage(SMonitorMessage&, int32_t) { return 0; }
    // A recorder writes this file of the recordings root.
    virtual bool IsRecordingFile(const WideString&, const WideString&) { return false; }
};
