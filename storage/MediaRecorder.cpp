// One recording's packet handling: split decisions, opening file sets and
// feeding the writer.

#include "storage/MediaRecorder.h"

#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/handlers/MessagingHub.h"
#include "records/CompressionAlgorithms.h"
#include "storage/FileFormatStreamWriter.h"
#include "storage/MediaFileSet.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <cstring>

namespace
{
constexpr uint32_t FLAG_FIRST_FRAGMENT = 0x01;
constexpr uint32_t FLAG_LAST_FRAGMENT = 0x02;
constexpr uint32_t FLAG_KEY_FRAME = 0x08;
constexpr uint32_t FLAG_CONFIGURATION = 0x10;

// Takes the recorder's own lock for a whole operation.
class CRecorderLock
{
public:
    // Waits without a timeout, so a caller can be held for as long as a file operation under the
    // lock takes. OpenMediaFiles and CloseFileLocked take no lock themselves and are run by
    // methods that already hold it.
    explicit CRecorderLock(ILockable* pLockable) : m_pLockable(pLockable) { m_pLockable->Lock(WAIT_INFINITE); }
    ~CRecorderLock() { m_pLockable->Unlock(); }
    CRecorderLock(const CRecorderLock&) = delete;
    CRecorderLock& operator=(const CRecorderLock&) = delete;

private:
    ILockable* m_pLockable;
};

int64_t NowMicroseconds()
{
    return TicksToMicroseconds(GetRawTicks());
}

void LogNamed(IXMLLogger* pLogger, int iLevel, const char16_t* wszText, const WideString& wsName, int32_t iDeviceID)
{
    // The level is tested first so that no XML message is built for a logger that would not take
    // it.
    if (!IsLogLevelEnabled(pLogger, iLevel))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementInt64(message, u"Device ID", iDeviceID);
    AppendParameterElementWText(message, u"Name", wsName.c_str());
    LogXMLElement(&message.m_Document, pLogger, iLevel);
}

// FLV takes these audio sample rates for PCM.
bool IsFLVPCMRate(int32_t iRate)
{
    return iRate == 5512 || iRate == 5500 || iRate == 11025 || iRate == 22050 || iRate == 44100;
}

// Whether the container can hold the channels' codecs; the rest falls back.
bool ContainerTakes(int32_t iFormat, int32_t iVideoCodec, int32_t iAudioCodec, int32_t iSampleRate)
{
    // A negative codec stands for an absent channel, which puts no demand on the container.
    // ChooseFileFormat passes -1 for it.
    const bool bVideo = iVideoCodec >= 0;
    const bool bAudio = iAudioCodec >= 0;
    switch (iFormat)
    {
    case FILE_FORMAT_FLV:
        return (!bVideo || iVideoCodec == caH264) &&
               (!bAudio || iAudioCodec == caAAC || (iAudioCodec == caPCM && IsFLVPCMRate(iSampleRate)));
    case FILE_FORMAT_MP4:
        return (!bVideo || iVideoCodec == caH264 || iVideoCodec == caHEVC) && (!bAudio || iAudioCodec == caAAC);
    // WAV needs the audio channel to be there, while the FLV and MP4 tests accept either channel
    // missing.
    case FILE_FORMAT_WAV: return !bVideo && bAudio && iAudioCodec == caPCM;
    default: return true;
    }
}
} // namespace

CMediaRecorder::CMediaRecorder() = default;

// An open set is finished first, while the writer and the hub it was given as owner are still
// held. The hub reference is given back last.
CMediaRecorder::~CMediaRecorder()
{
    TRACE_FRAME("MR::~MR");
    if (m_pWriter && m_pWriter->IsOpen())
        m_pWriter->Close();
    if (m_pFrameAssembler)
    {
        // Release here empties the assembler and does not destroy it: Close calls it too and goes
        // on using the object. That is why the delete follows.
        m_pFrameAssembler->Release();
        delete m_pFrameAssembler;
    }
    if (m_pWriter)
        m_pWriter->Release();
    if (m_pHub)
        m_pHub->Release();
}

// ---- Set-up ----

void CMediaRecorder::SetDeviceID(int32_t iDeviceID)
{
    CRecorderLock lock(this);
    m_iDeviceID = iDeviceID;
}

void CMediaRecorder::SetConfiguration(CMediaRecorderConfiguration* pConfiguration)
{
    CRecorderLock lock(this);
    m_pConfiguration = pConfiguration;
}

// The recorder holds one reference to its hub. The new one is taken before the old one is given
// back, and setting the same hub again changes nothing.
void CMediaRecorder::SetHub(IMessagingHub* pHub)
{
    TRACE_FRAME("MR::SH");
    CRecorderLock lock(this);
    if (pHub == m_pHub)
        return;
    if (pHub)
        pHub->AddRef();
    if (m_pHub)
        m_pHub->Release();
    m_pHub = pHub;
}

void CMediaRecorder::SetRecorderID(int32_t iRecorderID)
{
    CRecorderLock lock(this);
    m_iRecorderID = iRecorderID;
}

void CMediaRecorder::SetLocalDevice(bool bLocal)
{
    CRecorderLock lock(this);
    m_bLocalDevice = bLocal;
}

void CMediaRecorder::SetOnline(bool bOnline)
{
    CRecorderLock lock(this);
    m_bOnline = bOnline;
}

void CMediaRecorder::SetLogger(IXMLLogger* pLogger)
{
    CRecorderLock lock(this);
    m_pLogger = pLogger;
}

void CMediaRecorder::SetJournal(CRecordingJournal* pJournal)
{
    CRecorderLock lock(this);
    m_pJournal = pJournal;
}

void CMediaRecorder::SetInterleaveLimit(int64_t llMicroseconds)
{
    CRecorderLock lock(this);
    // The value is kept for writers made later, since OpenMediaFiles hands it to each one it
    // creates. Zero or less is stored but not passed to an existing writer.
    m_llInterleaveLimit = llMicroseconds;
    if (m_pWriter && llMicroseconds > 0)
        m_pWriter->SetInterleaveLimit(llMicroseconds);
}

void CMediaRecorder::SetVideoChannel(int32_t iIndex)
{
    CRecorderLock lock(this);
    m_iVideoChannelIndex = iIndex;
}

void CMediaRecorder::SetAudioChannel(int32_t iIndex)
{
    CRecorderLock lock(this);
    m_iAudioChannelIndex = iIndex;
}

bool CMediaRecorder::AddReasons(uint32_t uiFlags)
{
    CRecorderLock lock(this);
    const uint32_t uiOld = m_uiReasonFlags;
    m_uiReasonFlags |= uiFlags;
    // True only when at least one bit is new. With reasons 1, adding 3 gives 3 and true; adding 3
    // again gives false.
    return m_uiReasonFlags != uiOld;
}

bool CMediaRecorder::RemoveReasons(uint32_t uiFlags)
{
    CRecorderLock lock(this);
    // True when at least one of the given bits was set, even if others were not. Removing 6 from 5
    // clears bit 4, leaves 1 and returns true.
    const bool bHad = (m_uiReasonFlags & uiFlags) != 0;
    m_uiReasonFlags &= ~uiFlags;
    return bHad;
}

// ---- Readers ----

int32_t CMediaRecorder::GetRecorderID()
{
    CRecorderLock lock(this);
    return m_iRecorderID;
}

int32_t CMediaRecorder::GetDeviceID()
{
    // Read without the lock, as the two channel getters below do, so a caller need not wait for a
    // write in progress. The relaxed order gives a whole value but says nothing about the state of
    // other fields.
    return m_iDeviceID.load(std::memory_order_relaxed);
}

int32_t CMediaRecorder::GetVideoChannel()
{
    return m_iVideoChannelIndex.load(std::memory_order_relaxed);
}

int32_t CMediaRecorder::GetAudioChannel()
{
    return m_iAudioChannelIndex.load(std::memory_order_relaxed);
}

uint32_t CMediaRecorder::GetReasons()
{
    CRecorderLock lock(this);
    return m_uiReasonFlags;
}

bool CMediaRecorder::IsOnline()
{
    CRecorderLock lock(this);
    return m_bOnline;
}

bool CMediaRecorder::IsCreateFailed()
{
    CRecorderLock lock(this);
    return m_bCreateFailed;
}

bool CMediaRecorder::IsClosePending()
{
    CRecorderLock lock(this);
    return m_bClosePending;
}

bool CMediaRecorder::IsLocalDevice()
{
    CRecorderLock lock(this);
    return m_bLocalDevice;
}

bool CMediaRecorder::HasRecorded()
{
    CRecorderLock lock(this);
    return m_bRecorded;
}

int32_t CMediaRecorder::GetFileFormat()
{
    CRecorderLock lock(this);
    return m_iFileFormat;
}

int64_t CMediaRecorder::GetBytesWritten()
{
    CRecorderLock lock(this);
    return m_llBytesWritten;
}

WideString CMediaRecorder::GetBasePath()
{
    CRecorderLock lock(this);
    return m_wsBasePath;
}

bool CMediaRecorder::MatchesPacket(const SMediaPacketInfo& info)
{
    // No lock: called on threads that hold a stream's lock, while the
    // recorder's own lock may be held by a write.
    if (info.m_iDeviceID != m_iDeviceID.load(std::memory_order_relaxed) || info.m_iChannelIndex < 0)
        return false;
    if (info.m_iChannelType == MEDIA_CHANNEL_VIDEO)
        return info.m_iChannelIndex == m_iVideoChannelIndex.load(std::memory_order_relaxed);
    if (info.m_iChannelType == MEDIA_CHANNEL_AUDIO)
        return info.m_iChannelIndex == m_iAudioChannelIndex.load(std::memory_order_relaxed);
    return false;
}

int32_t CMediaRecorder::WriteStateText(char* szBuffer, int32_t iSize)
{
    TRACE_FRAME("MR::WST");
    if (!szBuffer || iSize <= 0)
        return 0;
    CRecorderLock lock(this);
    int32_t iLength = FormatText(szBuffer, iSize,
                                 "Recorder dev=%d vid=%d aud=%d online=%d create-failed=%d rec1=%d closef=%d\r\n",
                                 m_iDeviceID.load(), m_iVideoChannelIndex.load(), m_iAudioChannelIndex.load(),
                                 m_bOnline ? 1 : 0,
                                 m_bCreateFailed ? 1 : 0, m_bRecorded ? 1 : 0, m_bClosePending ? 1 : 0);
    // A length that does not fit the buffer counts as failure, and the caller gets an empty string
    // rather than a cut line.
    if (iLength <= 0 || iLength >= iSize)
    {
        szBuffer[0] = '\0';
        return 0;
    }
    if (m_pWriter)
    {
        const int32_t iWriter = m_pWriter->FormatDebugState(szBuffer + iLength, iSize - iLength);
        // The writer's text is added only when it fits whole. Otherwise the terminator below cuts
        // the buffer back to the recorder's own line.
        if (iWriter > 0 && iWriter < iSize - iLength)
            iLength += iWriter;
        szBuffer[iLength] = '\0';
    }
    return iLength;
}

CFileFormatStreamWriter* CMediaRecorder::CreateFileWriter(int32_t iFormat)
{
    TRACE_FRAME("MR::CFW");
    return CreateFileFormatStreamWriter(iFormat);
}

// ---- Format and names ----

int32_t CMediaRecorder::GetRecordedEncoder(const CCaptureDeviceStatus& status, int32_t iVideoIndex, bool bLocalDevice)
{
    // Encoder 1 records, encoder 0 serves live viewers.
    return bLocalDevice && !status.UsesSingleEncoder(iVideoIndex) ? 1 : 0;
}

// Works in three steps: take the configured format for the channels present, replace values out of
// range, then test the codecs against the container. The extension is made last, from the format
// that came out. For example, MP4 configured for H.264 with PCM fails the codec test and becomes
// AVI.
void CMediaRecorder::ChooseFileFormat(const CMediaRecorderConfiguration& configuration,
                                      const CCaptureDeviceStatus& status, int32_t iVideoIndex, int32_t iAudioIndex,
                                      bool bLocalDevice, int32_t* piFormat, WideString& wsExtension)
{
    TRACE_FRAME("MR::CFF");
    const bool bAudio = iAudioIndex >= 0;
    const bool bVideo = iVideoIndex >= 0;
    const int32_t iAudioCodec = bAudio ? status.GetAudioCompressionAlgorithm(iAudioIndex) : -1;
    const int32_t iSampleRate = bAudio ? status.GetAudioSampleRate(iAudioIndex) : 0;
    // The codec is asked of the encoder that is recorded, which can differ from the one serving
    // live viewers. The wrong encoder could give a container that does not suit the stream.
    const int32_t iVideoCodec =
        bVideo ? status.GetVideoCompressionAlgorithm(iVideoIndex, GetRecordedEncoder(status, iVideoIndex, bLocalDevice))
               : -1;
    int32_t iFormat = FILE_FORMAT_RAW;
    if (bAudio && !bVideo)
    {
        // For audio alone the three general settings depend on the codec: PCM gives WAV, any other
        // codec raw. Another configured format stays and is tested below.
        iFormat = configuration.m_iAudioFileFormat;
        if (iFormat == mffAny || iFormat == mffRaw || iFormat == mffWAV)
            iFormat = iAudioCodec == caPCM ? FILE_FORMAT_WAV : FILE_FORMAT_RAW;
    }
    else if (bVideo && !bAudio)
    {
        iFormat = configuration.m_iVideoFileFormat;
        // A video-only WAV file means nothing: raw.
        if (iFormat == mffAny || iFormat == mffRaw || iFormat == mffWAV)
            iFormat = FILE_FORMAT_RAW;
    }
    else if (bVideo && bAudio)
    {
        iFormat = configuration.m_iAudioVideoFileFormat;
        if (iFormat == mffAny || iFormat == mffRaw)
            iFormat = FILE_FORMAT_FLV;
        else if (iFormat == mffWAV)
            iFormat = FILE_FORMAT_AVI;
    }
    // Catches configured numbers outside the known formats before they reach ContainerTakes, whose
    // default branch accepts everything.
    if (iFormat < FILE_FORMAT_RAW || iFormat > FILE_FORMAT_WAV)
        iFormat = bVideo && bAudio ? FILE_FORMAT_FLV : FILE_FORMAT_RAW;
    // Codecs the container cannot hold: AVI for both channels, raw (WAV for
    // PCM) for one.
    if (!ContainerTakes(iFormat, iVideoCodec, iAudioCodec, iSampleRate))
    {
        if (bVideo && bAudio)
            iFormat = FILE_FORMAT_AVI;
        else
            iFormat = bAudio && iAudioCodec == caPCM ? FILE_FORMAT_WAV : FILE_FORMAT_RAW;
    }
    *piFormat = iFormat;
    if (iFormat == FILE_FORMAT_RAW)
    {
        // The channel's codec name; a code without a name gives the dot alone.
        const int32_t iCodec = bVideo ? iVideoCodec : iAudioCodec;
        const char16_t* wszName = GetCompressionAlgorithmName(iCodec);
        wsExtension.assign(1, u'.');
        if (wszName && iCodec != caUndefined)
            wsExtension += wszName;
    }
    else
        wsExtension = GetMediaFileExtension(iFormat, 0);
}

WideString CMediaRecorder::MakeBaseName(const CMediaRecorderConfiguration& configuration,
                                        const CCaptureDeviceStatus& status, const SDateTime& time, int32_t iDeviceID,
                                        int32_t iVideoIndex, int32_t iAudioIndex)
{
    TRACE_FRAME("MR::MBN");
    // The video channel gives the set its number and name when both are recorded; the audio
    // channel counts only in a set without video.
    const int32_t iChannel = iVideoIndex >= 0 ? iVideoIndex : iAudioIndex;
    if (!configuration.m_bUseNamesInFiles)
        return MakeNumericBaseName(time, iDeviceID, iChannel);
    WideString wsChannelName;
    if (iVideoIndex >= 0)
        status.GetVideoChannelName(iVideoIndex, wsChannelName);
    else
        status.GetAudioChannelName(iAudioIndex, wsChannelName);
    return MakeNamedBaseName(time, iDeviceID, iChannel, status.Name, wsChannelName);
}

// ---- File sets ----

void CMediaRecorder::ClearPaths()
{
    m_wsBasePath.clear();
    m_wsDirectory.clear();
    m_wsExtension.clear();
    m_wsMediaFileName.clear();
    m_wsIndexFileName.clear();
}

// Opens a set in a fixed order: device records, folder, free name, writer, files, description,
// header. A failure at any step returns false with files and paths left as they are. The caller
// must then run CloseFileLocked with discard, which needs those paths for the cleanup. The caller
// holds the lock.
bool CMediaRecorder::OpenMediaFiles()
{
    TRACE_FRAME("MR::OMF");
    const char* szStage = "initial";
    TRACE_WATCH(szStage);
    SDateTime now;
    if (!m_pHub || !m_pConfiguration || !GetLocalDateTime(now) || !now.IsValid())
        return false;
    if (!m_pHub->GetLastDeviceConfig(m_iDeviceID, m_DeviceConfiguration) ||
        !m_pHub->GetLastDeviceStatus(m_iDeviceID, m_DeviceStatus))
        return false;
    // Unlike the two calls above, the result of this one does not decide whether the set opens.
    m_pHub->GetDeviceInfoPart2(m_iDeviceID, m_DeviceRules);
    // Set ahead of the steps that can fail and cleared only at the very end, so each early return
    // below leaves the failure marked.
    m_bCreateFailed = true;

    szStage = "folder";
    ClearPaths();
    WideString wsFolder;
    if (!m_pConfiguration->CreateRecordingFolderForTime(RECORDING_FOLDER_KIND_RECORDINGS, now, m_iDeviceID,
                                                        m_wsDirectory, wsFolder))
        return false;
    if (m_iVideoChannelIndex < 0 && m_iAudioChannelIndex < 0)
        return false;
    int32_t iFormat = 0;
    ChooseFileFormat(*m_pConfiguration, m_DeviceStatus, m_iVideoChannelIndex, m_iAudioChannelIndex, m_bLocalDevice,
                     &iFormat, m_wsExtension);
    // Names carry the second of the opening: a set split off within the
    // second of the one before would replace its files, so it takes the
    // first later second whose name is free.
    WideString wsBaseName;
    for (int32_t iTry = 0; iTry < 60 && wsBaseName.empty(); ++iTry)
    {
        SDateTime time = now;
        const int32_t iSeconds = now.GetSecondsOfDay() + iTry;
        // The search stops at midnight, because the folder was made for the day of the opening and
        // a later name would belong to the next day.
        if (iSeconds >= 86400)
            break;
        // The time is rebuilt from the second of the day so that minutes and hours carry. If
        // 10:20:59 is taken, the next try is 37260, which gives hour 10, minute 21, second 0.
        time.m_iHour = iSeconds / 3600;
        time.m_iMinute = iSeconds / 60 % 60;
        time.m_iSecond = iSeconds % 60;
        WideString wsName = MakeBaseName(*m_pConfiguration, m_DeviceStatus, time, m_iDeviceID, m_iVideoChannelIndex,
                                         m_iAudioChannelIndex);
        WideString wsPath = wsFolder;
        AppendPathSeparator(wsPath);
        wsPath += wsName;
        // Media, index and description are all checked, since a leftover of any one of them under
        // this name would be replaced or mixed with the new set.
        if (!FileExists(wsPath + m_wsExtension) && !FileExists(wsPath + MEDIA_INDEX_EXTENSION) &&
            !FileExists(wsPath + MEDIA_DESCRIPTION_EXTENSION))
            wsBaseName = std::move(wsName);
    }
    if (wsBaseName.empty())
        return false;

    szStage = "writer";
    // One writer serves the recording while its format stays; a new format
    // (after a configuration change) needs a writer of its own class.
    if (m_pWriter && m_pWriter->GetFormatType() != iFormat)
    {
        m_pWriter->Release();
        m_pWriter = nullptr;
        if (m_pFrameAssembler)
            m_pFrameAssembler->ReleaseSinks();
    }
    if (!m_pWriter)
    {
        m_pWriter = CreateFileWriter(iFormat);
        if (!m_pWriter)
            return false;
        if (m_llInterleaveLimit > 0)
            m_pWriter->SetInterleaveLimit(m_llInterleaveLimit);
    }
    if (!m_pFrameAssembler)
        m_pFrameAssembler = new CMediaFrameAssembler();
    m_iFileFormat = iFormat;

    // The paths are set before Create, so that a failure from here on still lets CloseFileLocked
    // find and delete the description.
    m_wsBasePath = wsFolder;
    AppendPathSeparator(m_wsBasePath);
    m_wsBasePath += wsBaseName;
    m_wsMediaFileName = wsBaseName + m_wsExtension;
    m_wsIndexFileName = wsBaseName + MEDIA_INDEX_EXTENSION;

    szStage = "create";
    m_pWriter->SetFormatType(iFormat);
    m_pWriter->SetJournal(m_pJournal);
    if (!m_pWriter->Create(m_wsBasePath, m_wsExtension, MEDIA_INDEX_EXTENSION))
        return false;
    m_pWriter->SetOwner(m_pHub);
    m_pWriter->SetChannels(m_iDeviceID, m_iAudioChannelIndex, m_iVideoChannelIndex);
    m_pWriter->SetSign(m_pConfiguration->m_bSignFiles);
    m_pWriter->SetEncryption(m_pConfiguration->m_bEncryptionEnable, m_pConfiguration->m_wsEncryptionKey);
    // HandleMediaPacket measures growth against this count, so it has to start again with each
    // set.
    m_llBytesWritten = 0;
    m_iChannelCount = (m_iAudioChannelIndex >= 0 ? 1 : 0) + (m_iVideoChannelIndex >= 0 ? 1 : 0);

    szStage = "description";
    // Also fills the writer's channel parameters. Prepare and the file header come after it, and
    // HandleDeviceStatusUpdate later compares new device values with them.
    if (!WriteRecordingDescription(m_wsBasePath + MEDIA_DESCRIPTION_EXTENSION, m_wsExtension, m_iDeviceID,
                                   m_iAudioChannelIndex, m_iVideoChannelIndex, m_bLocalDevice, *m_pConfiguration,
                                   m_DeviceStatus, &m_DeviceConfiguration, &m_DeviceRules,
                                   m_pWriter->m_AudioParameters, m_pWriter->m_VideoParameters))
        return false;

    szStage = "header";
    m_pWriter->Prepare();
    if (!m_pWriter->WriteFileHeader())
        return false;
    m_bCreateFailed = false;
    return true;
}

// Tells whether the set should end before this packet, from a pending close, the configured size,
// the container's ceiling or the elapsed time. The split itself waits until IsSplitPoint agrees as
// well, so a set can grow past its limit.
bool CMediaRecorder::IsSplitDue(const SMediaPacketInfo& info) const
{
    if (m_bClosePending)
        return true;
    if (!m_pConfiguration || !m_pWriter)
        return false;
    // Fragments held in the assembler are not in the file yet but will be, so they count. With 900
    // bytes written, 60 held and 50 coming the sum is 1010, which is over a limit of 1000.
    const int64_t llComing = m_llBytesWritten + info.m_iPayloadLength + m_llFrameBytes;
    const int64_t llSizeLimit = m_pConfiguration->m_llFileSizeSplitThreshold;
    // Something must have been written already. Otherwise a single packet larger than the limit
    // would close one empty set after another.
    if (llSizeLimit > 0 && m_llBytesWritten > 0 && llComing > llSizeLimit)
        return true;
    // The container's own ceiling (WAV 2 GiB, AVI 1 GiB).
    const uint64_t ullMax = m_pWriter->GetMaxMediaFileSize();
    if (ullMax > 0 && m_llBytesWritten > 0 && static_cast<uint64_t>(llComing) > ullMax)
        return true;
    const int32_t iTimeLimit = m_pConfiguration->m_iFileTimeSplitThreshold;
    const int64_t llStart = m_pWriter->GetStartTime();
    // Times are in microseconds and the limit is in seconds, and the division drops the fraction.
    // With a limit of 60 a packet 60.9 seconds after the start gives 60 and stays; at 61 seconds
    // the split is due. A start time of 0 counts as not set.
    return iTimeLimit > 0 && llStart != 0 && static_cast<int64_t>(info.m_ullTime) > llStart &&
           (static_cast<int64_t>(info.m_ullTime) - llStart) / 1000000 > iTimeLimit;
}

bool CMediaRecorder::IsSplitPoint(const SMediaPacketInfo& info) const
{
    const bool bVideo = info.m_iChannelType == MEDIA_CHANNEL_VIDEO;
    // Video with configuration packets starts each set with one; video with
    // key frames (but no configuration packets) with a key frame's first
    // fragment; anything else anywhere.
    if (m_uiAccumulatedVideoFlags & FLAG_CONFIGURATION)
        return bVideo && (info.m_uiFlags & FLAG_CONFIGURATION);
    if (m_uiAccumulatedVideoFlags & FLAG_KEY_FRAME)
        return bVideo && (info.m_uiFlags & FLAG_KEY_FRAME) && (info.m_uiFlags & FLAG_FIRST_FRAGMENT);
    return true;
}

// Ends the current set, either finishing its files or deleting them, and resets the state that
// belongs to one set. The frame assembler is left alone, so fragments already collected can
// complete in the next set. The caller holds the lock.
void CMediaRecorder::CloseFileLocked(bool bDiscard)
{
    TRACE_FRAME("MR::CFL");
    if (m_pWriter)
    {
        if (bDiscard)
        {
            // Done whether or not the writer is open, because an opening can fail halfway with
            // some files already created. The description is deleted here since
            // WriteRecordingDescription, not the writer, made it.
            m_pWriter->DiscardFiles();
            if (!m_wsBasePath.empty())
            {
                const WideString wsDescription = m_wsBasePath + MEDIA_DESCRIPTION_EXTENSION;
                if (FileExists(wsDescription))
                    DeleteFileLogged(wsDescription);
            }
        }
        else if (m_pWriter->IsOpen())
            m_pWriter->Close();
    }
    m_bClosePending = false;
    m_llBytesWritten = 0;
    ClearPaths();
}

// Takes one packet through the whole path: match it, split if due, open a set if none is open,
// then write. Returns the bytes by which the media file grew, 0 when the packet was ignored or
// nothing reached the file yet, and -1 when opening or writing failed.
int32_t CMediaRecorder::HandleMediaPacket(const SMediaPacketInfo& info)
{
    TRACE_FRAME("MR::HMP");
    const char* szStage = "initial";
    TRACE_WATCH(szStage);
    CRecorderLock lock(this);
    if (info.m_iDeviceID != m_iDeviceID)
        return 0;
    const bool bVideo = info.m_iChannelType == MEDIA_CHANNEL_VIDEO && m_iVideoChannelIndex >= 0 &&
                        info.m_iChannelIndex == m_iVideoChannelIndex;
    const bool bAudio = info.m_iChannelType == MEDIA_CHANNEL_AUDIO && m_iAudioChannelIndex >= 0 &&
                        info.m_iChannelIndex == m_iAudioChannelIndex;
    if (!bVideo && !bAudio)
        return 0;
    if (!info.m_pPayload || info.m_iPayloadLength <= 0)
        return 0;
    // After a failed open or a write error the recorder waits before it
    // opens a set again.
    if (!(m_pWriter && m_pWriter->IsOpen()) && m_llOpenRetryTime != 0 && NowMicroseconds() < m_llOpenRetryTime)
        return 0;
    // Gathered before the split test, so IsSplitPoint already knows what kind of video this is
    // when it judges this very packet.
    if (bVideo)
        m_uiAccumulatedVideoFlags |= info.m_uiFlags;

    szStage = "split";
    const bool bOpen = m_pWriter && m_pWriter->IsOpen();
    if (bOpen && IsSplitDue(info) && IsSplitPoint(info))
        CloseFileLocked(false);

    szStage = "open";
    // Asked afresh, as the split above may just have closed the file. The packet that caused the
    // split then becomes the first of the new set.
    if (!m_pWriter || !m_pWriter->IsOpen())
    {
        if (!OpenMediaFiles())
        {
            // What was created of the set goes again; the next try waits.
            const WideString wsName = m_wsBasePath;
            // The path was copied above because this call clears it and the log entry still needs
            // it.
            if (m_pWriter)
                CloseFileLocked(true);
            m_bCreateFailed = true;
            m_bClosePending = false;
            m_llOpenRetryTime = NowMicroseconds() + RECORDER_OPEN_RETRY_US;
            // Logged once per run of failures. The flag is cleared by the next successful opening,
            // so retries do not fill the log.
            if (!m_bOpenFailureLogged)
                LogNamed(m_pLogger, LOG_LEVEL_ERROR, u"Cannot open recording files", wsName, m_iDeviceID);
            m_bOpenFailureLogged = true;
            return -1;
        }
        m_bOpenFailureLogged = false;
        m_llOpenRetryTime = 0;
    }

    szStage = "write";
    bool bAccepted = false;
    if (bVideo)
    {
        // The frame takes its first fragment's time and every fragment's flags.
        if (info.m_uiFlags & FLAG_FIRST_FRAGMENT)
        {
            m_ullFrameTime = info.m_ullTime;
            m_uiFrameFlags = 0;
            m_llFrameBytes = 0;
        }
        m_uiFrameFlags |= info.m_uiFlags;
        m_llFrameBytes += info.m_iPayloadLength;
        // The assembler collects the fragments, and the writer sees a frame only once its last
        // fragment is in. Until then the packet is accepted but the file does not grow.
        bAccepted = m_pFrameAssembler->AddFragment(info);
        const uint8_t* pFrame = nullptr;
        int32_t iFrameLength = 0;
        // After a refused fragment no held bytes are counted, so the size check in IsSplitDue does
        // not include a frame that will not be written.
        if (!bAccepted)
            m_llFrameBytes = 0;
        else if ((info.m_uiFlags & FLAG_LAST_FRAGMENT) && m_pFrameAssembler->GetCompletedFrame(&pFrame, &iFrameLength))
        {
            m_llFrameBytes = 0;
            // The writer is told the frame's time and flags before it examines the data, so they
            // are in place for both the check and the write.
            m_pWriter->SetCurrentPacket(MEDIA_CHANNEL_VIDEO, static_cast<int64_t>(m_ullFrameTime), m_uiFrameFlags);
            if (m_pWriter->CheckVideoConfigurationChange(pFrame, iFrameLength))
            {
                // The writer closed its file on a new sequence parameter set:
                // this frame starts the next set.
                ClearPaths();
                m_llBytesWritten = 0;
                if (!OpenMediaFiles())
                {
                    const WideString wsName = m_wsBasePath;
                    CloseFileLocked(true);
                    m_bCreateFailed = true;
                    m_llOpenRetryTime = NowMicroseconds() + RECORDER_OPEN_RETRY_US;
                    if (!m_bOpenFailureLogged)
                        LogNamed(m_pLogger, LOG_LEVEL_ERROR, u"Cannot open recording files", wsName, m_iDeviceID);
                    m_bOpenFailureLogged = true;
                    return -1;
                }
                // Opening may have put a new writer in place, for example after a format change,
                // so time and flags are given again for this frame.
                m_pWriter->SetCurrentPacket(MEDIA_CHANNEL_VIDEO, static_cast<int64_t>(m_ullFrameTime),
                                            m_uiFrameFlags);
            }
            m_pWriter->Write(pFrame, iFrameLength);
        }
    }
    else
    {
        // Audio needs no assembly: each packet goes to the writer directly with its own time and
        // flags.
        m_pWriter->SetCurrentPacket(MEDIA_CHANNEL_AUDIO, static_cast<int64_t>(info.m_ullTime), info.m_uiFlags);
        bAccepted = m_pWriter->Write(info.m_pPayload, info.m_iPayloadLength) != 0;
    }

    // Checked after both branches, because the result of the video write is not looked at where it
    // is made.
    if (m_pWriter->GetWriteErrors() != 0)
    {
        // A full or failing disk: the set is finished as far as it was
        // written, and the next packet starts a new one.
        LogNamed(m_pLogger, LOG_LEVEL_ERROR, u"Recording file closed after a write error", m_wsBasePath,
                 m_iDeviceID);
        CloseFileLocked(false);
        m_llOpenRetryTime = NowMicroseconds() + RECORDER_OPEN_RETRY_US;
        return -1;
    }
    if (!bAccepted)
        return 0;
    // Set as soon as a packet is accepted, even if it is a fragment still waiting for the rest of
    // its frame.
    m_bRecorded = true;
    const int64_t llPosition = static_cast<int64_t>(m_pWriter->GetPosition());
    if (llPosition == m_llBytesWritten)
        return 0;
    // The growth is the change in file position: from 4200 to 5000 returns 800. One packet can
    // account for a whole frame, since earlier fragments returned 0.
    const int64_t llGrowth = llPosition - m_llBytesWritten;
    m_llBytesWritten = llPosition;
    if (llGrowth <= 0)
        return 0;
    return llGrowth > INT32_MAX ? INT32_MAX : static_cast<int32_t>(llGrowth);
}

// Compares the reported picture size and audio format with those of the current writer and marks
// the set for closing when they differ. The set is not closed here: IsSplitDue sees the mark at
// the next packet, and the split still waits for a suitable point.
void CMediaRecorder::HandleDeviceStatusUpdate(const CCaptureDeviceStatus& status)
{
    TRACE_FRAME("MR::HDSU");
    CRecorderLock lock(this);
    if (status.DeviceID != m_iDeviceID || !m_pWriter)
        return;
    m_DeviceStatus = status;
    if (m_iVideoChannelIndex >= 0)
    {
        int32_t iWidth = 0;
        int32_t iHeight = 0;
        const int32_t iEncoder = GetRecordedEncoder(status, m_iVideoChannelIndex, m_bLocalDevice);
        if (status.GetVideoImageSize(m_iVideoChannelIndex, iEncoder, iWidth, iHeight) &&
            (iWidth != m_pWriter->m_VideoParameters.Width || iHeight != m_pWriter->m_VideoParameters.Height))
        {
            m_bClosePending = true;
            // The new values are stored at once, so the same status arriving again compares equal
            // and does not mark the set again.
            status.GetVideoChannelParameters(m_iVideoChannelIndex, iEncoder, m_pWriter->m_VideoParameters);
        }
    }
    if (m_iAudioChannelIndex >= 0)
    {
        const int32_t iRate = status.GetAudioSampleRate(m_iAudioChannelIndex);
        const int32_t iChannels = status.GetAudioNumberOfChannels(m_iAudioChannelIndex);
        if (iRate != m_pWriter->m_AudioParameters.SampleRate ||
            iChannels != m_pWriter->m_AudioParameters.NumberOfChannels)
        {
            m_bClosePending = true;
            status.GetAudioChannelParameters(m_iAudioChannelIndex, m_pWriter->m_AudioParameters);
        }
    }
}

// Closes at once instead of waiting for a split point. With the retry wait cleared too, the next
// matching packet tries to open a set under the changed configuration.
void CMediaRecorder::HandleConfigurationChange()
{
    TRACE_FRAME("MR::HCC");
    CRecorderLock lock(this);
    CloseFileLocked(false);
    m_bCreateFailed = false;
    m_llOpenRetryTime = 0;
}

// Ends the set but keeps any partial frame in the assembler, in contrast to Close. A later packet
// can open a new set.
void CMediaRecorder::CloseFile()
{
    TRACE_FRAME("MR::CF");
    CRecorderLock lock(this);
    CloseFileLocked(false);
}

// Only leaves a mark: the set goes on taking packets until one arrives where IsSplitPoint allows
// the change.
void CMediaRecorder::SetClosePending()
{
    CRecorderLock lock(this);
    m_bClosePending = true;
}

void CMediaRecorder::Close()
{
    TRACE_FRAME("MR::Cl");
    CRecorderLock lock(this);
    CloseFileLocked(false);
    if (m_pFrameAssembler)
    {
        // A partial frame is dropped: the next frame starts afresh.
        m_pFrameAssembler->Release();
    }
    // The held byte count has to follow the emptied assembler, or the next size check would
    // include fragments that are gone.
    m_llFrameBytes = 0;
}

// Does the same as Close and also marks the recorder offline, all under one lock, so no packet is
// handled between the two.
void CMediaRecorder::SetOffline()
{
    TRACE_FRAME("MR::SO");
    CRecorderLock lock(this);
    m_bOnline = false;
    CloseFileLocked(false);
    if (m_pFrameAssembler)
        m_pFrameAssembler->Release();
    m_llFrameBytes = 0;
}

// Clears the mark alone. A running retry wait stays in force, whereas HandleConfigurationChange
// ends it as well.
void CMediaRecorder::ClearCreateFailed()
{
    CRecorderLock lock(this);
    m_bCreateFailed = false;
}

// Tells whether a file belongs to the set in use, by its media or index name. Names must match
// exactly, while the directory is compared without regard to case. Other members, such as the
// description, give false.
bool CMediaRecorder::IsWritingFile(const WideString& wsDirectory, const WideString& wsName)
{
    CRecorderLock lock(this);
    if (m_wsMediaFileName.empty())
        return false;
    if (wsName != m_wsMediaFileName && wsName != m_wsIndexFileName)
        return false;
    return ComparePathsNoCase(wsDirectory.c_str(), m_wsDirectory.c_str()) == 0;
}
