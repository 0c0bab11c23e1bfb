#pragma once
// A hub with nothing behind it for the tests of pieces that are handed a
// hub: every question answers "none" and every setting is dropped. A test's
// hub overrides only what it watches, and counts its own references.

#include "messaging/handlers/MessagingHub.h"

class CNullMessagingHub : public IMessagingHub
{
public:
    IScheduler* GetMainScheduler() const override { return nullptr; }
    IScheduler* GetStorageScheduler() override { return nullptr; }
    IScheduler* GetSendingScheduler() override { return nullptr; }
    bool IsReleasingResources() const override { return false; }
    CMediaRecorderConfiguration* GetRecorderConfiguration() override { return nullptr; }
    bool SendCommandToDeviceAsMonitor(SCaptureDeviceCommand&, bool) override { return false; }
    CAccessPermissionTables* GetAccessPermissionTables() const override { return nullptr; }
    CSoftwareUpdatesConfiguration* GetSoftwareUpdateProperties() override { return nullptr; }
    void RefreshSoftwareUpdates() override {}
    void ApplyRecordingBufferSize() override {}
    void SetBinaryPacketsPoolSize(int32_t) override {}
    void SetPacketsThreshold(int32_t) override {}
    void SetConnectionSwitches(bool, bool) override {}
    void SetClientVersionLimits(uint32_t, uint32_t) override {}
};
