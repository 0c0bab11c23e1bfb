#pragma once
// Recording and history storage as the hub holds it: the recorders collection
// (a monitor handler, always id 1) with its recorder configuration, and the
// server-wide locations and events histories (their own headers). The
// recorders come with their own change; until then nothing is recording.

#include "foundation/WideText.h"
#include "messaging/handlers/MonitorHandler.h"
#include "storage/DeviceEventsHistory.h"
#include "storage/DeviceLocationsHistory.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <cstdint>

class IXMLLogger;
class IHasLastDeviceStatus;
struct SMediaRecorderStatus;
struct SCaptureDeviceCommand;
struct SCaptureDeviceEvent;
struct SLocationFix;

// Made as AutoDeleteThreadObjectImpl<CMediaRecordersCollection>.
class CMediaRecordersCollection : public CMonitorBehaviorBase
{
public:
    CMediaRecordersCollection() = default;

    CMediaRecorderConfiguration* GetConfiguration() { return &m_Configuration; }
    void SetRecordFromRemoteDevices(bool bRecord) { m_bRecordFromRemoteDevices = bRecord; }
    bool GetRecordFromRemoteDevices() const { return m_bRecordFromRemoteDevices; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    bool AcceptsRemoteDeviceMedia() override { return m_bRecordFromRemoteDevices; }

    // Ends the current file of every recording so the next data goes to a
    // new one.
    virtual void CloseAllFiles(bool bFlag);
    virtual void HandleConfigurationChange();
    void ReleaseAllResources();
    bool GetStatus(SMediaRecorderStatus& status);
    bool HasRecordableStorage() const { return m_bRecordableStorage; }
    int32_t SetRecording(SCaptureDeviceCommand& command, uint32_t uiReasonFlags);
    bool StopRecording(int32_t iRecordingID, int32_t iReason, uint32_t uiFlags);
    void RemoveOldFilesIfNeeded();
    void SetRecordingBuffer();
    void StartRecordingsFromSavedStatus(const SMediaRecorderStatus& status);
    bool IsWritingFile(const WideString& wsDirectory, const WideString& wsName);
    int32_t WriteRecordersText(char* szBuffer, int32_t iSize);

private:
    CMediaRecorderConfiguration m_Configuration;
    bool m_bRecordFromRemoteDevices = false;
    bool m_bRecordableStorage = false;
    IXMLLogger* m_pLogger = nullptr; // not counted: the hub's
};
