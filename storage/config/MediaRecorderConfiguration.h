#pragma once
// Every setting of recording and history storage, kept in the settings
// document as "kzt:MediaRecorderConfig", and the rule that turns a folder
// kind, a device id and a date into a dated folder (recordings, downloads and
// the dated log files). The remote file system's password and the scrambling
// key are written protected under the machine's secret.

#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/WideText.h"

#include <cstdint>

// Media file formats.
enum EMediaFileFormat : int32_t
{
    mffAny = 0,
    mffRaw = 1,
    mffFLV = 2,
    mffAVI = 3,
    mffMP4 = 4,
    mffWAV = 5,
};

inline constexpr SXMLEnumName MEDIA_FILE_FORMAT_NAMES[] = {
    {mffAny, u"Any"}, {mffRaw, u"Raw"}, {mffFLV, u"FLV"}, {mffAVI, u"AVI"}, {mffMP4, u"MP4"}, {mffWAV, u"WAV"},
};

// Remote file system types.
enum ERemoteFileSystemType : int32_t
{
    rfsNone = 0,
    rfsSMB = 1,
    rfsNFS = 2,
    rfsUSB = 3,
};

inline constexpr SXMLEnumName REMOTE_FILE_SYSTEM_TYPE_NAMES[] = {
    {rfsNone, u"None"},
    {rfsSMB, u"SMB"},
    {rfsNFS, u"NFS"},
    {rfsUSB, u"USB"},
};

// Folder kinds of the dated folder rule.
constexpr int32_t RECORDING_FOLDER_KIND_RECORDINGS = 1;
constexpr int32_t RECORDING_FOLDER_KIND_DOWNLOADS = 3;

struct SRemoteFileSystem
{
    int32_t m_iType = rfsNone;
    WideString m_wsAddress;
    WideString m_wsUserName;
    WideString m_wsPassword;
};

// One instance lives in the recorders collection; readers on other threads
// (the daily log's storage thread, the recorders) see the fields the
// administration pages set before they ran the configuration change.
class CMediaRecorderConfiguration : public IXMLAble
{
public:
    CMediaRecorderConfiguration() = default;
    virtual ~CMediaRecorderConfiguration() = default;

    // IXMLAble: Write appends "kzt:MediaRecorderConfig" to the parent; Read
    // takes that element itself. Missing children leave fields unchanged.
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    int32_t GetAttachedData(uint8_t**& ppData) override;
    int32_t GetKind() override;

    // The downloads root for kind 3 when it is set, else the recordings root.
    const WideString& GetRootDirectory(int32_t iFolderKind) const;
    // A downloads root that is set and differs from the recordings root.
    bool HasSeparateDownloadsDirectory() const;
    // "Device <id>" and a separator with separate download folders and an id
    // of 1 or more; otherwise empty.
    WideString GetDownloadsDeviceFolderName(int32_t iDeviceID) const;
    // The dated folder of a day under the root of the folder kind: root,
    // optional "Device <id>" level (kinds 1 and 3), then year, "MM Month" and
    // day, without a final separator. For other kinds the relative folder
    // keeps what the caller passed in front of the dated part. False when the
    // kind's root is empty.
    bool GetRecordingFolderForTime(int32_t iFolderKind, const SDateTime& date, int32_t iDeviceID,
                                   WideString& wsRelativeFolder, WideString& wsFullFolder) const;
    // The same, and every missing folder of the full path is created.
    bool CreateRecordingFolderForTime(int32_t iFolderKind, const SDateTime& date, int32_t iDeviceID,
                                      WideString& wsRelativeFolder, WideString& wsFullFolder) const;

    WideString m_wsRootDirectory;
    WideString m_wsDownloadsRootDirectory;
    int64_t m_llFileSizeSplitThreshold = 0;
    int32_t m_iRecordingEventTime = 60;
    int32_t m_iBufferSize = 0;
    int32_t m_iFileTimeSplitThreshold = 0;
    bool m_bEnableFileSystemOptimizations = false;
    bool m_bVerifyWrites = false;
    bool m_bRecordIfMotionDetected = true;
    bool m_bDeleteOldFiles = true;
    bool m_bSignFiles = false;
    bool m_bRecordLocations = true;
    bool m_bRecordVideoOnAlarm = false;
    bool m_bRecordAudioOnAlarm = false;
    bool m_bRecordEvents = true;
    bool m_bUseNamesInFiles = false;
    bool m_bRecordMediaTraffic = false;
    bool m_bSeparateDeviceFolders = false;
    bool m_bDownloadsSeparateDeviceFolders = false;
    int32_t m_iAudioFileFormat = mffRaw;
    int32_t m_iVideoFileFormat = mffRaw;
    int32_t m_iAudioVideoFileFormat = mffFLV;
    SRemoteFileSystem m_RemoteFileSystem;
    bool m_bEncryptionEnable = false;
    WideString m_wsEncryptionKey;

private:
    void Sync(CXMLElement element, bool bWrite);
};
