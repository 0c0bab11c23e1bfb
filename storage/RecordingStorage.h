#pragma once
// Recording and history storage as the hub holds it: the recorders collection
// (a monitor handler, always id 1) with its recorder configuration, and the
// server-wide locations and events histories (their own headers).
//
// The collection owns every recorder of the server. It receives each live
// media packet like any in-process viewer and hands it to the recorders that
// want it: on the receiving thread when BufferSize is 0, else through a
// buffer and the task "file media packet" on the storage thread.
//
// Its operations live in three sources: RecordingStorage.cpp (the recorder
// map, the media path, the buffer, the slot handlers and the release),
// RecordingControl.cpp (starting, stopping, status, configuration changes)
// and RecordingTriggers.cpp (the automatic triggers and their tasks).
//
// Lock order: the collection lock, then a recorder's own lock; never the
// reverse. Recorders are called outside the collection lock on the media path.

#include "foundation/MutualExclusion.h"
#include "foundation/Scheduler.h"
#include "foundation/WideText.h"
#include "messaging/handlers/MonitorHandler.h"
#include "storage/DeviceEventsHistory.h"
#include "storage/DeviceLocationsHistory.h"
#include "storage/MediaRecorder.h"
#include "storage/RecordingControl.h"
#include "storage/RecordingJournal.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class IXMLLogger;
class IHasLastDeviceStatus;
class CSafeStreamBuffer;
class COldFilesRemover;
class CCaptureDeviceStatus;
struct SMediaRecorderStatus;
struct SCaptureDeviceCommand;
struct SCaptureDeviceEvent;
struct SLocationFix;
struct SMediaPacketInfo;

// The bytes in front of each packet in the hand-over buffer: a copy of the
// descriptor, whose payload pointer is replaced on reading.
constexpr int32_t RECORDING_BLOCK_HEADER_SIZE = 56;
// Packets one run of "file media packet" files before it re-arms.
constexpr int32_t RECORDING_PACKETS_PER_FILE_RUN = 10;
// The old-files check runs after this many bytes written at the latest, and
// at least once a minute while media is written.
constexpr int64_t RECORDING_SPACE_CHECK_BYTES = 64LL * 1024 * 1024;
constexpr int64_t RECORDING_SPACE_CHECK_INTERVAL_US = 60LL * 1000 * 1000;
// Threads that close the sets side by side when every recording stops.
constexpr size_t RECORDING_CLOSE_THREADS = 16;
// Recorders the server keeps at most unless "kzt:MaxRecorders" says otherwise.
constexpr int32_t DEFAULT_MAX_RECORDERS = 1000;

// Counted references, ascending recorder id; the holder releases them.
using MediaRecordersList = std::vector<CMediaRecorder*>;
void ReleaseMediaRecorders(MediaRecordersList& recorders);

// Made as AutoDeleteThreadObjectImpl<CMediaRecordersCollection>.
class CMediaRecordersCollection : public CMonitorBehaviorBase
{
public:
    CMediaRecordersCollection();
    ~CMediaRecordersCollection() override;

    CMediaRecorderConfiguration* GetConfiguration() { return &m_Configuration; }
    void SetRecordFromRemoteDevices(bool bRecord) { m_bRecordFromRemoteDevices = bRecord; }
    bool GetRecordFromRemoteDevices() const { return m_bRecordFromRemoteDevices; }
    // The journal of open sets lives in the data root; sets a crash left
    // open are finished before any recording restarts.
    void SetJournalFolder(WideStringView wsvDataRoot);
    int32_t RecoverOpenRecordings();
    // Also hands the logger to the remover. Not counted: the hub's.
    void SetLogger(IXMLLogger* pLogger);
    IXMLLogger* GetLogger() const { return m_pLogger; }
    bool AcceptsRemoteDeviceMedia() override { return m_bRecordFromRemoteDevices; }
    bool HasRecordableStorage() const { return m_bRecordableStorage; }
    // Values below 1 keep the current cap.
    void SetMaxRecorders(int32_t iCount);
    int32_t GetMaxRecorders() const { return m_iMaxRecorders.load(std::memory_order_relaxed); }
    // How far one channel may wait behind the other in a writer
    // (microseconds); values below 1 keep the current limit.
    void SetInterleaveLimit(int64_t llMicroseconds);
    // The journal of open sets every writer records in; start-up sets its
    // path and finishes what it lists before recordings restart.
    CRecordingJournal* GetRecordingJournal() { return &m_Journal; }

    // ---- Monitor-handler slots ----
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) override;
    void HandleMediaPacket(const SMediaPacketInfo& info) override;
    void HandleDeviceLocation(const SLocationFix& location) override;
    void HandleDeviceEvent(const SCaptureDeviceEvent& event) override;
    void HandleDeviceDisconnected(int32_t iDeviceID) override;
    void HandleDynamicInputPortDefinition(int32_t iDeviceID, const WideString& wsName, int32_t iValue,
                                          int32_t iDefaultValue) override;
    void HandleDynamicInputPortRemoved(int32_t iDeviceID, const WideString& wsName) override;
    void HandleDeviceGeofences(int32_t iDeviceID, const FencesList& fences) override;

    // ---- Recorder map ----
    // Each returns the first match in ascending id order with a counted
    // reference also stored in *ppRecorder (its former value released); null
    // leaves *ppRecorder alone.
    CMediaRecorder* FindVideoRecorder(int32_t iDeviceID, int32_t iVideoIndex, CMediaRecorder** ppRecorder);
    CMediaRecorder* FindAudioRecorder(int32_t iDeviceID, int32_t iAudioIndex, CMediaRecorder** ppRecorder);
    CMediaRecorder* FindRecorder(int32_t iDeviceID, int32_t iVideoIndex, int32_t iAudioIndex,
                                 CMediaRecorder** ppRecorder);
    // By recorder id; the same reference rules.
    CMediaRecorder* FindRecorderByID(int32_t iRecorderID, CMediaRecorder** ppRecorder);
    int32_t CollectAllRecorders(MediaRecordersList& recorders);
    int32_t CollectRecordersForPacket(const SMediaPacketInfo& info, MediaRecordersList& recorders);
    bool IsPacketRecorded(const SMediaPacketInfo& info);
    int32_t GetRecordersCount();
    // A new recorder of the device, in the map and in *ppRecorder (counted);
    // its device id stays for its life;
    // null when the server already keeps its most recorders (logged once per
    // run of refusals).
    CMediaRecorder* CreateNewRecorder(int32_t iDeviceID, CMediaRecorder** ppRecorder);
    // Takes the recorder out of the map; the map's reference passes to the
    // caller. Null when no recorder has that id.
    CMediaRecorder* EraseRecorder(int32_t iRecorderID);
    // Empties the map, then releases every recorder it held (each closes its
    // files at its last release). Buffered packets are filed first.
    void StopAllRecordings();

    // ---- Media path ----
    // BufferSize in bytes: 0 files on the receiving threads (refused while
    // the buffer still holds packets), 1 or more buffers for the storage
    // thread. False when nothing changed as asked.
    bool SetRecordingBuffer(int32_t iSize);
    // The configuration's BufferSize.
    void SetRecordingBuffer() { SetRecordingBuffer(m_Configuration.m_iBufferSize); }
    bool BufferMediaPacket(const SMediaPacketInfo& info);
    // At most iLimit packets from the buffer; the number filed.
    int32_t FileNextBufferedMediaPackets(int32_t iLimit = RECORDING_PACKETS_PER_FILE_RUN);
    // Files every buffered packet now, on the calling thread (before a
    // recorder is dropped and at release, so nothing accepted is lost).
    int32_t DrainBufferedMediaPackets();
    void FileMediaPacket(const SMediaPacketInfo& info);
    // The task "file media packet": re-arms while the buffer holds packets.
    void FileMediaPacketsTask(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void FileMediaPacketsTaskAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue);
    bool HasRecordingBuffer();
    int64_t GetTotalBytesFiled() const { return m_llTotalBytesFiled.load(std::memory_order_relaxed); }
    // Packets a recorder wanted that were not recorded: refused by the full
    // buffer, or met a failed open or write.
    int64_t GetPacketsNotRecorded() const { return m_llPacketsNotRecorded.load(std::memory_order_relaxed); }

    // ---- Disk ----
    bool IsWritingFile(const WideString& wsDirectory, const WideString& wsName);
    int32_t WriteRecordersText(char* szBuffer, int32_t iSize);
    void RemoveOldFilesIfNeeded();
    int32_t RemoveAllFiles(const WideString& wsRelativePath, int32_t iRootKind);
    COldFilesRemover* GetOldFilesRemover() const { return m_pOldFilesRemover; }

    // Drains the buffer, stops every recording, removes the pending tasks
    // and drops the remover, the buffer and the hub.
    void ReleaseAllResources();

    // ---- Recording control (RecordingControl.cpp) ----
    int32_t SetRecording(SCaptureDeviceCommand& request, uint32_t uiReasonFlags);
    bool StopRecording(int32_t iRecorderID, bool bNotify, uint32_t uiMask);
    // The map's reference passes to the caller.
    CMediaRecorder* DetachRecorder(int32_t iRecorderID, bool bNotify, uint32_t uiMask);
    void ScheduleRecordingStop(CMediaRecorder* pRecorder, SRecordingStopReason* pReason);
    bool CancelRecordingStop(int32_t iRecorderID, uint32_t uiReason);
    // One of the five records (masks 1, 2, 4, 16, 31); null for other masks.
    SRecordingStopReason* GetStopReason(uint32_t uiMask);
    // Pending stops point into this object: removed first at release.
    void CancelAllRecordingStops();
    void NotifyRecordingStateChange(bool bManualFlag);
    bool GetStatus(SMediaRecorderStatus& status);
    int32_t StartRecordingsFromSavedStatus(const SMediaRecorderStatus& status);
    virtual void HandleConfigurationChange();
    // Ends the current file of every recording so the next data goes to a
    // new one: at once, or at each recording's next split point.
    virtual void CloseAllFiles(bool bNow);
    static void StopRecordingTask(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);

    // ---- Automatic triggers (RecordingTriggers.cpp) ----
    // Bodies of the tasks the slots 5, 14 and 30 schedule; each releases the
    // collection when it ends. pEvent is a heap copy the task deletes.
    void TaskToHandleNewDeviceStatus(IScheduler* pScheduler, void* pParameter, int32_t iDeviceID, bool* pbRearm);
    void TaskToHandleDeviceEvent(IScheduler* pScheduler, void* pEvent, int32_t iValue, bool* pbRearm);
    // False for an event TaskToHandleDeviceEvent would do nothing with,
    // whatever the recorders and settings.
    static bool EventConcernsRecorders(const SCaptureDeviceEvent& event);
    void TaskToHandleDeviceDisconnection(IScheduler* pScheduler, void* pParameter, int32_t iDeviceID,
                                         bool* pbRearm);

    // ---- Abort methods of the deferred slot tasks ----
    void HandleStatusTaskAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue);
    void HandleEventTaskAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue);
    void HandleDisconnectionTaskAborted(IScheduler* pScheduler, void* pParameter, int32_t iValue);

protected:
    // A write failure of a recorder: old-files check and a fresh file, or
    // the storage state "Full"/"Faulty" told to the hub.
    void HandleRecorderWriteFailure(CMediaRecorder* pRecorder);
    // Runs the remover once when DeleteOldFiles is set; its result, false
    // when it did not run.
    bool RunOldFilesCheck();
    // Counts written bytes and runs the remover when enough were written or
    // a minute went by.
    void AccountWrittenBytes(int32_t iBytes);
    IXMLLogger* m_pLogger = nullptr; // not counted: the hub's

private:
    // ---- Automatic triggers (RecordingTriggers.cpp) ----
    void HandleDynamicInputPortChange(int32_t iDeviceID);
    void OpenChannels(const CCaptureDeviceStatus& status);
    void RecordOnMotionDetection(const CCaptureDeviceStatus& status);
    void StartMotionRecording(int32_t iDeviceID, int32_t iVideoIndex);
    void StopMotionRecording(int32_t iDeviceID, int32_t iVideoIndex);
    void UpdateInputPortRecording(int32_t iDeviceID, int32_t iPortIndex);
    void CheckDeviceGeoFences(int32_t iDeviceID, bool bLocationRequired);
    void LookForGeoFenceAlarm(int32_t iDeviceID, const FencesList& fences, bool bLocationRequired);
    void ApplyAlarm(bool bAlarm, CMediaRecorder* pRecorder, uint32_t uiReason, int32_t iDeviceID, int32_t iVideo,
                    int32_t iAudio);
    bool PassesRemoteDeviceGate(int32_t iDeviceID);

    // Schedules one of the deferred slot tasks with a reference to this.
    bool ScheduleSlotTask(IScheduler* pScheduler, const char* szName, IScheduledTask* pTask, void* pParameter,
                          int32_t iValue);
    // The buffer with a reference, or null.
    CSafeStreamBuffer* TakeRecordingBuffer();

    std::map<int32_t, CMediaRecorder*> m_Recorders; // counted
    // The same recorders by device id (not counted), ascending id within a
    // device: a packet looks only at its device's recorders.
    std::multimap<int32_t, CMediaRecorder*> m_RecordersByDevice;
    CMutualExclusion m_CollectionLock;
    // Held while packets are filed from the buffer: the storage task and a
    // drain never file at once.
    CMutualExclusion m_FilingLock;
    int32_t m_iLastRecorderID = 0;
    CMediaRecorderConfiguration m_Configuration;
    COldFilesRemover* m_pOldFilesRemover = nullptr; // owned
    CSafeStreamBuffer* m_pPacketBuffer = nullptr; // counted
    CScheduledTaskMethod<CMediaRecordersCollection> m_StatusTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_EventTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_DisconnectionTask;
    CScheduledTaskMethod<CMediaRecordersCollection> m_FileTask;
    bool m_bRecordFromRemoteDevices = false;
    bool m_bRecordableStorage = false;
    bool m_bBufferWarningLatch = true;
    bool m_bCapWarningLatch = true;
    std::atomic<bool> m_bFileTaskPending{false};
    std::atomic<int32_t> m_iMaxRecorders{DEFAULT_MAX_RECORDERS};
    std::atomic<int64_t> m_llInterleaveLimit{0};
    CRecordingJournal m_Journal;
    std::atomic<int64_t> m_llBytesSinceSpaceCheck{0};
    std::atomic<int64_t> m_llTotalBytesFiled{0};
    std::atomic<int64_t> m_llPacketsNotRecorded{0};
    // Stopwatch microseconds of the last old-files check.
    std::atomic<int64_t> m_llLastSpaceCheckTime{0};
    // Masks 1, 2, 4, 16, 31, each {this, mask}.
    SRecordingStopReason m_StopReasons[5];
    // Starts, stops and the scheduling of a pending stop are each one step.
    CMutualExclusion m_StopsLock;
};
