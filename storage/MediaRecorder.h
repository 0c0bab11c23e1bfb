#pragma once
// One recording: the media of one device's video channel and/or audio
// channel, written as a sequence of file sets. For each packet it decides
// whether the current set must be split, opens a set when none is open
// (container, base name, description) and feeds the packet through its file
// writer. One writer and one frame assembler serve every set of the
// recording; a split only closes and reopens files.
//
// Every operation runs under the recorder's own lock (the lock of its
// AutoDeleteThreadObjectImpl form). The collection's lock may be held when a
// recorder is called, never the reverse.

#include "foundation/DateTime.h"
#include "foundation/RefCounted.h"
#include "foundation/WideText.h"
#include "live/codec/MediaFrameAssembler.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"

#include <atomic>
#include <cstdint>

class IMessagingHub;
class IXMLLogger;
class CFileFormatStreamWriter;
class CRecordingJournal;
class CMediaRecorderConfiguration;
struct SMediaPacketInfo;

// A set that could not be opened is retried no sooner than this.
constexpr int64_t RECORDER_OPEN_RETRY_US = 5LL * 1000 * 1000;

// Made as AutoDeleteThreadObjectImpl<CMediaRecorder>.
class CMediaRecorder : public virtual ISticky, public ILockable
{
public:
    CMediaRecorder();
    virtual ~CMediaRecorder();
    CMediaRecorder(const CMediaRecorder&) = delete;
    CMediaRecorder& operator=(const CMediaRecorder&) = delete;

    // ---- Set-up by the collection ----
    void SetDeviceID(int32_t iDeviceID);
    void SetConfiguration(CMediaRecorderConfiguration* pConfiguration);
    // Takes a reference on the new hub, then drops the old one.
    void SetHub(IMessagingHub* pHub);
    void SetRecorderID(int32_t iRecorderID);
    void SetLocalDevice(bool bLocal);
    void SetOnline(bool bOnline);
    // Not counted: the collection's.
    void SetLogger(IXMLLogger* pLogger);
    // Not counted: the collection's; null records no journal.
    void SetJournal(CRecordingJournal* pJournal);
    // Microseconds; below 1 leaves the writer's default.
    void SetInterleaveLimit(int64_t llMicroseconds);
    void SetVideoChannel(int32_t iIndex);
    void SetAudioChannel(int32_t iIndex);
    // True when the set changed.
    bool AddReasons(uint32_t uiFlags);
    // True when any of the bits was set before.
    bool RemoveReasons(uint32_t uiFlags);

    // ---- Readers (under the recorder's lock; the device and channels,
    // and the packet match, without it) ----
    int32_t GetRecorderID();
    int32_t GetDeviceID();
    int32_t GetVideoChannel();
    int32_t GetAudioChannel();
    uint32_t GetReasons();
    bool IsOnline();
    bool IsCreateFailed();
    bool IsClosePending();
    bool IsLocalDevice();
    bool HasRecorded();
    int32_t GetFileFormat();
    int64_t GetBytesWritten();
    // The base path of the open set, empty when none is open.
    WideString GetBasePath();

    bool MatchesPacket(const SMediaPacketInfo& info);
    int32_t WriteStateText(char* szBuffer, int32_t iSize);
    // Formats 1 to 5; the caller takes the first reference. Null otherwise.
    static CFileFormatStreamWriter* CreateFileWriter(int32_t iFormat);

    // Bytes the media file grew by (> 0), 0 when nothing was added or the
    // packet is not this recorder's, -1 when no set could be opened or the
    // writer failed (the set is then closed).
    int32_t HandleMediaPacket(const SMediaPacketInfo& info);
    void HandleDeviceStatusUpdate(const CCaptureDeviceStatus& status);
    void HandleConfigurationChange();
    void CloseFile();
    // The current set ends at the recording's next split point.
    void SetClosePending();
    // Closes the current set and drops a partial frame.
    void Close();
    void SetOffline();
    // Clears the failed state so the next packet tries to open a set at once.
    void ClearCreateFailed();
    bool IsWritingFile(const WideString& wsDirectory, const WideString& wsName);

    // The file format and extension the recording gets with the status copy
    // and configuration (audio only, video only, both).
    static void ChooseFileFormat(const CMediaRecorderConfiguration& configuration, const CCaptureDeviceStatus& status,
                                 int32_t iVideoIndex, int32_t iAudioIndex, bool bLocalDevice, int32_t* piFormat,
                                 WideString& wsExtension);
    // The set's base name for the local time (names or numbers).
    static WideString MakeBaseName(const CMediaRecorderConfiguration& configuration, const CCaptureDeviceStatus& status,
                                   const SDateTime& time, int32_t iDeviceID, int32_t iVideoIndex,
                                   int32_t iAudioIndex);
    // The encoder whose settings a recorded video channel has: the
    // recording one for a local device's channel with two encoders.
    static int32_t GetRecordedEncoder(const CCaptureDeviceStatus& status, int32_t iVideoIndex, bool bLocalDevice);

private:
    bool OpenMediaFiles();
    // Closes the writer's files; with bDiscard the set's files are deleted.
    void CloseFileLocked(bool bDiscard);
    void ClearPaths();
    bool IsSplitDue(const SMediaPacketInfo& info) const;
    bool IsSplitPoint(const SMediaPacketInfo& info) const;

    uint32_t m_uiReasonFlags = 0;
    int32_t m_iRecorderID = -1;
    // Read without the lock by the packet match, which runs under the
    // collection's lock on threads that may hold a stream's lock.
    std::atomic<int32_t> m_iDeviceID{-1};
    std::atomic<int32_t> m_iAudioChannelIndex{-1};
    std::atomic<int32_t> m_iVideoChannelIndex{-1};
    int32_t m_iChannelCount = 0;
    bool m_bOnline = false;
    bool m_bRecorded = false;
    bool m_bCreateFailed = false;
    bool m_bClosePending = false;
    bool m_bLocalDevice = false;
    uint32_t m_uiAccumulatedVideoFlags = 0;
    int32_t m_iFileFormat = 0;
    int64_t m_llBytesWritten = 0;
    WideString m_wsBasePath;
    WideString m_wsDirectory;
    WideString m_wsExtension;
    WideString m_wsMediaFileName;
    WideString m_wsIndexFileName;
    CFileFormatStreamWriter* m_pWriter = nullptr; // counted
    CMediaFrameAssembler* m_pFrameAssembler = nullptr; // owned
    CMediaRecorderConfiguration* m_pConfiguration = nullptr; // the collection's
    IMessagingHub* m_pHub = nullptr; // counted
    IXMLLogger* m_pLogger = nullptr; // not counted
    CRecordingJournal* m_pJournal = nullptr; // not counted
    int64_t m_llInterleaveLimit = 0;
    CCaptureDeviceConfiguration m_DeviceConfiguration;
    CCaptureDeviceStatus m_DeviceStatus;
    CCaptureDeviceRules m_DeviceRules;
    // The frame the assembler is joining: its first time, its fragments'
    // flags OR-ed, and the bytes it holds so far.
    uint64_t m_ullFrameTime = 0;
    uint32_t m_uiFrameFlags = 0;
    int64_t m_llFrameBytes = 0;
    // Stopwatch microseconds before which no new open is tried after a
    // failed one, and whether the failure of this run was logged.
    int64_t m_llOpenRetryTime = 0;
    bool m_bOpenFailureLogged = false;
};
