#pragma once
// The base of the media file writers. One writer turns the media packets of
// one recording (one video channel, one audio channel or one of each) into a
// media file of one container and an index file beside it, optionally
// scrambled with a configured key and signed; it interleaves audio and video
// by time, builds whole video access units from the frames it is given, and
// fetches codec configuration headers from the hub. The same writer serves
// the consecutive files of a recording: Create ... Close, Create ... Close.
//
// Order of use for one file: Create; SetFormatType, SetOwner, SetJournal;
// SetChannels; SetSign; SetEncryption; fill m_VideoParameters and
// m_AudioParameters; Prepare; WriteFileHeader (false ends the file); then per
// packet SetCurrentPacket and Write, reading GetWriteErrors and GetPosition
// after each; finally Close. Before writing a video frame the recorder asks
// CheckVideoConfigurationChange: true means the writer closed the file
// because the sequence parameter set changed, and the same frame goes on to
// start the next file.
//
// No lock of its own: the recorder serialises every call (FormatDebugState
// only reads). Made as AutoDeleteThreadObjectImpl<T> by
// CreateFileFormatStreamWriter.

#include "foundation/FileAccess.h"
#include "foundation/MemBlock.h"
#include "foundation/Streams.h"
#include "foundation/WideText.h"
#include "live/codec/StreamCodecState.h"
#include "records/ChannelParameters.h"
#include "storage/MediaIndexRecord.h"

#include <cstdint>
#include <string>
#include <vector>

class IMessagingHub;
class ITextLogger;
class CRecordingJournal;
struct SRecordingSignatureHash;

// Media file formats as the factory takes them (EMediaFileFormat values).
constexpr int32_t FILE_FORMAT_RAW = 1;
constexpr int32_t FILE_FORMAT_FLV = 2;
constexpr int32_t FILE_FORMAT_AVI = 3;
constexpr int32_t FILE_FORMAT_MP4 = 4;
constexpr int32_t FILE_FORMAT_WAV = 5;

// Channel types the writers look at.
constexpr int32_t MEDIA_CHANNEL_VIDEO = 1;
constexpr int32_t MEDIA_CHANNEL_AUDIO = 2;
constexpr int32_t MEDIA_CHANNEL_END_OF_STREAM = 8;

// Packet flags the writers look at (as on the wire).
constexpr uint32_t WRITER_FLAG_KEY_FRAME = 0x08;
constexpr uint32_t WRITER_FLAG_CONFIGURATION = 0x10;

// Ceiling of the pending buffer that interleaves audio and video.
constexpr int32_t PENDING_BUFFER_CAPACITY = 1048576;
// How far behind the newest packet a channel may be held while it waits
// for the other one (the "kzt:RecordingInterleaveMs" limit, here in
// microseconds).
constexpr int64_t DEFAULT_INTERLEAVE_LIMIT = 2000000;

// One NAL unit of a video access unit: its bytes without start code.
struct SNalUnitSpan
{
    // Kinds (as the codec header code counts them).
    static constexpr int32_t KIND_OTHER = 0;
    static constexpr int32_t KIND_VPS = 1;
    static constexpr int32_t KIND_SPS = 2;
    static constexpr int32_t KIND_PPS = 3;
    static constexpr int32_t KIND_KEY_FRAME = 4; // IDR (H.264 type 5, HEVC 19/20)

    int32_t m_iOffset = 0;
    int32_t m_iLength = 0;
    int32_t m_iKind = KIND_OTHER;
    int32_t m_iType = 0; // the codec's own NAL type
};

// The NAL units of one video access unit as it reaches WriteMediaPacket:
// the frames of one time stamp joined, in Annex B form as the device sent
// them (3- or 4-byte start codes; bytes without any start code are one
// unit). H.264 (codec 7) and HEVC (codec 10) are split; other codecs are one
// unit of kind KIND_OTHER.
struct SVideoAccessUnit
{
    const uint8_t* m_pData = nullptr;
    int32_t m_iLength = 0;
    std::vector<SNalUnitSpan> m_Nals;
    bool m_bKeyFrame = false;          // holds an IDR unit
    bool m_bHasParameterSets = false;  // holds a VPS, SPS or PPS
    bool m_bHasPicture = false;        // holds a unit that is not a parameter set

    // Splits the bytes. Empty units (two start codes in a row) are skipped.
    void Parse(const uint8_t* pData, int32_t iLength, int32_t iCodec);
    // Bytes of the length-prefixed form: each unit with a 4-byte big-endian
    // length, parameter sets left out unless asked for.
    int64_t GetLengthPrefixedSize(bool bWithParameterSets) const;
    // Appends the length-prefixed form to the output.
    void AppendLengthPrefixed(std::vector<uint8_t>& output, bool bWithParameterSets) const;
    // Writes the length-prefixed form into a buffer of at least
    // GetLengthPrefixedSize bytes; the bytes written.
    int64_t CopyLengthPrefixed(uint8_t* pOutput, bool bWithParameterSets) const;
    // The first unit of the kind, null when there is none.
    const SNalUnitSpan* Find(int32_t iKind) const;
};

// One audio frame of a packet.
struct SAudioFrameSpan
{
    int32_t m_iOffset = 0;
    int32_t m_iLength = 0;
    int64_t m_llTime = 0;
};

class CFileFormatStreamWriter : public IStreamWriter
{
public:
    CFileFormatStreamWriter();
    ~CFileFormatStreamWriter() override;
    CFileFormatStreamWriter(const CFileFormatStreamWriter&) = delete;
    CFileFormatStreamWriter& operator=(const CFileFormatStreamWriter&) = delete;

    // ---- The virtual operations the formats override ----

    // Slot 0: the packet whose attributes SetCurrentPacket set; the bytes
    // taken.
    int Write(const void* pData, int iLength) override = 0;
    // Slot 1: calls Close.
    void EndOfStream() override;
    // Slot 2: one unit of the format (AVI chunk, MP4 sample) with its own
    // attributes. Video arrives as whole access units (see
    // SVideoAccessUnit; ParseCurrentVideoUnit parses one), audio as single
    // AAC frames or whole non-ADTS packets. The base does nothing.
    virtual void WriteMediaPacket(const uint8_t* pData, int32_t iLength, int32_t iChannelType, int64_t llTime,
                                  uint32_t uiFlags);
    // Slot 3: the container's file header; false ends the file's creation.
    virtual bool WriteFileHeader() = 0;
    // Slot 4: the format finishes its file, then calls
    // CFileFormatStreamWriter::Close, the base sequence: the unit still
    // being joined and the pending packets are written out first by the
    // formats that interleave (FlushDelayedPackets), end record, fdatasync,
    // files closed, signature, journal entry removed, per-file state reset.
    virtual void Close();

    // The largest media file the format can hold (0: no limit); the
    // recorder ends the file before a packet would take it past.
    virtual uint64_t GetMaxMediaFileSize() const { return 0; }

    // ---- Set-up by the recorder ----

    // Opens base path + media extension and base path + index extension
    // anew and writes the index version header; records the set in the
    // journal. False when either cannot be created (both are then closed
    // and deleted again).
    bool Create(WideStringView wsvBasePath, WideStringView wsvMediaExtension, WideStringView wsvIndexExtension);
    // A set that could not be opened: closes both files without the close
    // sequence, deletes them and drops the journal entry.
    void DiscardFiles();
    void SetFormatType(int32_t iFormatType) { m_iFormatType = iFormatType; }
    int32_t GetFormatType() const { return m_iFormatType; }
    // Takes a reference to the hub (null drops it).
    void SetOwner(IMessagingHub* pOwner);
    // Not counted: the recorders collection keeps the journal alive longer
    // than any writer. Null: no journal.
    void SetJournal(CRecordingJournal* pJournal) { m_pJournal = pJournal; }
    // Not counted: the hub's logger, or null for the process-wide one.
    void SetLogger(ITextLogger* pLogger) { m_pLogger = pLogger; }
    void SetChannels(int32_t iDeviceID, int32_t iAudioChannelIndex, int32_t iVideoChannelIndex);
    void SetSign(bool bSign) { m_bSign = bSign; }
    // The key is the setting's text; empty leaves scrambling off.
    void SetEncryption(bool bEnabled, WideStringView wsvKey);
    // The recording signing key (PEM) used at close; empty: no signature.
    void SetSigningKey(const std::string& strKey) { m_strSigningKey = strKey; }
    // Microseconds; values below 1 keep the current limit.
    void SetInterleaveLimit(int64_t llMicroseconds);
    // Frame durations from the parameters; opens the signature hash.
    void Prepare();
    // Attributes of the packet the next Write takes.
    void SetCurrentPacket(int32_t iChannelType, int64_t llTime, uint32_t uiFlags)
    {
        m_iCurrentChannelType = iChannelType;
        m_llCurrentTime = llTime;
        m_uiCurrentFlags = uiFlags;
    }
    // For a video frame about to be written: true when it holds a sequence
    // parameter set that differs from the one this writer saw last (logged
    // "Video SPS changed. Closing file %ls"), after which the file is closed
    // and the new set remembered. A frame without a sequence parameter set,
    // or the first one seen, gives false.
    bool CheckVideoConfigurationChange(const void* pData, int32_t iLength);

    // ---- State the recorder reads ----

    bool IsOpen() const { return m_MediaFile.IsOpen(); }
    uint64_t GetPosition();
    int32_t GetWriteErrors() const { return m_iWriteErrors; }
    int32_t GetPacketsWritten() const { return m_iPacketsWritten; }
    const WideString& GetBasePath() const { return m_wsBasePath; }
    bool HasAudio() const { return m_bHasAudio; }
    bool HasVideo() const { return m_bHasVideo; }
    bool HasBoth() const { return m_bHasBoth; }
    // Start time of the file (the first unit's time stamp).
    int64_t GetStartTime() const { return m_llStartTime; }
    // Time of the newest unit written, relative to the start time.
    int64_t GetWrittenDuration() const { return m_llLastWrittenTime - m_llStartTime; }
    // "FFSW dev=.. vid=.. aud=.. ..." for the recorders' state dump.
    int32_t FormatDebugState(char* szBuffer, int32_t iSize);

    // ---- Services for the formats ----

    bool Seek(uint64_t ullPosition);
    // Signs, scrambles and writes; the bytes written (short: write errors +1).
    int32_t WriteMediaFile(const void* pData, int32_t iLength);
    // Reads and unscrambles at the current position; the bytes read.
    int32_t ReadMediaFile(void* pBuffer, int32_t iLength);
    // Appends a version-2 record: position = GetPosition + addend, time
    // relative to the start time, flags from the packet flags.
    bool WriteIndexRecord(int32_t iChannelType, uint32_t uiPacketFlags, int64_t llPositionAddend, int64_t llTime,
                          uint32_t uiSize);
    // Appends the end record and closes the index file.
    void CloseIndexFile();
    // Writes the index records still held in memory. Records are held for
    // at most a quarter of a second of media (what a killed process can
    // lose of the index); FlushDelayedPackets, CloseIndexFile and the
    // destructor write them, so a format reading its index back at close
    // finds every record.
    void FlushIndexRecords();
    // Writes the media bytes still held in memory (Seek, ReadMediaFile,
    // FlushIndexRecords and the close do it themselves).
    void FlushMediaBuffer();
    // Fetches the AAC, H.264 and HEVC configuration headers still missing
    // (other codecs need none); false while one of those is missing.
    bool VerifyMP4HeadersAvailable();
    // Slot 0 of AVI and MP4: video frames are joined into access units (a
    // frame of 4 bytes or less is dropped), audio is split into ADTS frames
    // (each a frame duration later than the one before); each unit goes to
    // the interleaver.
    void SplitAndDelayPacket(const void* pData, int32_t iLength);
    // The interleaver: with both channels, a unit waits in the pending
    // buffer until the other channel catches up, the limit passes, or the
    // buffer is half full; without both it goes to WriteMediaPacket at once.
    void DelayChannelPacketByTime(const uint8_t* pData, int32_t iLength, int32_t iChannelType, int64_t llTime,
                                  uint32_t uiFlags);
    // Writes the joined video unit and everything pending.
    void FlushDelayedPackets();
    // Parses the unit WriteMediaPacket was given with the recording's video
    // codec.
    void ParseVideoUnit(const uint8_t* pData, int32_t iLength, SVideoAccessUnit& unit) const;
    // Where a completed access unit goes: the base passes it to the
    // interleaver. H.264 and HEVC units before the file's first IDR unit
    // never get here (a file must begin with a key frame).
    virtual void HandleVideoAccessUnit(const uint8_t* pData, int32_t iLength, int64_t llTime, uint32_t uiFlags);
    // Hands over the joined video unit now (Close and FLV's flush call it).
    void FlushVideoAccessUnit();
    // Splits an AAC packet into ADTS frames by the rules (7-byte minimum,
    // sync word, a header of 7 or 9 bytes, a length within the packet), the
    // first at the current time and each next one an AAC frame duration
    // later; the current time ends past the last frame. AAC that does not
    // begin with a sync word is one frame, and so is every packet of any
    // other audio codec (PCM samples may look like a sync word). A broken
    // rest is dropped (logged once per file).
    void SplitAudioFrames(const uint8_t* pData, int32_t iLength, std::vector<SAudioFrameSpan>& frames);

    // Codec configuration of the recording as the hub gave it (AAC
    // AudioSpecificConfig; avcC or hvcC record), else empty.
    const std::vector<uint8_t>& GetAudioCodecHeader() const { return m_AudioCodecHeader; }
    const std::vector<uint8_t>& GetVideoCodecHeader() const { return m_VideoCodecHeader; }
    // The parameter sets seen in this file's video, as a codec state that
    // can build avcC or hvcC itself (BuildAVCConfiguration /
    // BuildHEVCConfiguration) when the hub has none.
    SStreamCodecState& GetSeenVideoParameterSets() { return m_SeenVideoParameterSets; }
    // Tells the journal the set's codec configuration once it is known
    // (Prepare and VerifyMP4HeadersAvailable call it; formats need not).
    void JournalCodecConfiguration();

    // The channel parameters, filled by the recorder from the device status.
    SVideoChannelParameters m_VideoParameters;
    SAudioChannelParameters m_AudioParameters;

protected:
    ITextLogger* GetLogger() const;
    // True the first time in a file a bit is taken: things logged once per
    // file. The base takes bits of 0x0000FFFF, the formats those of
    // ONCE_PER_FILE_FORMAT_BITS.
    static constexpr uint32_t ONCE_PER_FILE_FORMAT_BITS = 0xFFFF0000;
    bool TakeOncePerFile(uint32_t uiBit);

    IMessagingHub* m_pOwner = nullptr; // counted
    CRecordingJournal* m_pJournal = nullptr;
    ITextLogger* m_pLogger = nullptr;
    SRecordingSignatureHash* m_pSignatureHash = nullptr;
    std::string m_strScrambleKey;
    std::string m_strSigningKey;
    int32_t m_iDeviceID = 0;
    int32_t m_iAudioChannelIndex = -1;
    int32_t m_iVideoChannelIndex = -1;
    int32_t m_iWriteErrors = 0;
    int32_t m_iKeyLength = 0;
    int32_t m_iKeyPosition = 0;
    bool m_bSign = false;
    bool m_bScramble = false;
    bool m_bReportMissingAudioHeader = true;
    bool m_bReportMissingVideoHeader = true;
    CFileAccess m_MediaFile;
    CFileAccess m_IndexFile;
    WideString m_wsBasePath;
    WideString m_wsIndexPath;
    WideString m_wsMediaPath;
    int32_t m_iFormatType = 0;
    int32_t m_iCurrentChannelType = 0;
    int32_t m_iPendingChannelType = 0;
    int64_t m_llCurrentTime = 0;
    int64_t m_llStartTime = 0;
    int64_t m_llLastWrittenTime = 0;
    uint32_t m_uiCurrentFlags = 0;
    CSafeStreamBuffer* m_pPendingBuffer = nullptr; // counted
    std::vector<uint8_t> m_AudioCodecHeader;
    std::vector<uint8_t> m_VideoCodecHeader;
    int32_t m_iPacketsWritten = 0;
    int32_t m_iVideoIn = 0;
    int32_t m_iVideoOut = 0;
    int32_t m_iAudioIn = 0;
    int32_t m_iAudioOut = 0;
    int32_t m_iAudioFrameDuration = 0;
    int32_t m_iVideoFrameDuration = 0;
    int32_t m_iAudioHeaderSize = 0;
    int32_t m_iVideoHeaderSize = 0;
    bool m_bHasAudio = false;
    bool m_bHasVideo = false;
    bool m_bHasBoth = false;
    bool m_bWroteHeaders = false;

private:
    int32_t FetchHeader(int32_t iChannelType, int32_t iChannelIndex, std::vector<uint8_t>& header,
                        bool* pbReportMissing);
    bool StorePending(const uint8_t* pData, int32_t iLength, int32_t iChannelType, int64_t llTime,
                      uint32_t uiFlags);
    // Writes the oldest pending entry; false when none was there or the
    // buffer was found broken (then emptied).
    bool WriteOldestPending(const char* szWhere);
    bool PeekPendingTime(int64_t* pllTime);
    void CountOut(int32_t iChannelType);
    void ResetPerFileState();
    // A hash of the media file's final plain bytes, read back; null when it
    // cannot be read.
    SRecordingSignatureHash* HashWholeMediaFile();

    // The access unit being joined: frames of one time stamp.
    std::vector<uint8_t> m_VideoUnit;
    int64_t m_llVideoUnitTime = 0;
    uint32_t m_uiVideoUnitFlags = 0;
    bool m_bVideoUnitOpen = false;
    // The joined bytes are parameter sets without a picture, kept for the
    // next unit.
    bool m_bVideoUnitHeld = false;
    // A video frame reached this file.
    bool m_bVideoSeenInFile = false;
    // An H.264 or HEVC file begins with a key unit: units before the first
    // one are dropped.
    bool m_bKeyUnitSeenInFile = false;
    std::vector<SAudioFrameSpan> m_AudioFrames;
    // The media file's position, kept here: asking the system costs a call
    // per packet.
    uint64_t m_ullMediaPosition = 0;
    // Media bytes (scrambled when scrambling) not written yet, and where in
    // the file they go: packet-sized writes into hundreds of files at once
    // made the disk the limit. Held as briefly as the index records.
    std::vector<uint8_t> m_MediaBuffer;
    uint64_t m_ullMediaBufferStart = 0;
    // Index records not written yet, and the time of the first of them.
    std::vector<uint8_t> m_IndexBuffer;
    int64_t m_llIndexBufferTime = 0;
    // The newest time offered to the interleaver.
    int64_t m_llNewestTime = 0;
    int64_t m_llInterleaveLimit = DEFAULT_INTERLEAVE_LIMIT;
    // The last sequence parameter set seen (kept across files).
    std::vector<uint8_t> m_LastSPS;
    SStreamCodecState m_SeenVideoParameterSets;
    uint32_t m_uiLoggedOnce = 0;
    bool m_bJournalledConfiguration = false;
    bool m_bJournalledComplete = false;
    // Every media write so far appended at the end: the running signature
    // hash is the hash of the file.
    bool m_bAppendOnly = true;
    uint64_t m_ullHighWater = 0;
};

// The writer of a format type (FILE_FORMAT_*), made as
// AutoDeleteThreadObjectImpl<T> with one reference for the caller; null for
// any other type.
CFileFormatStreamWriter* CreateFileFormatStreamWriter(int32_t iFormatType);

// ADTS frame length at the start of the bytes by the rules above, 0 when they
// do not begin a whole ADTS frame.
int32_t GetADTSFrameLength(const uint8_t* pData, int32_t iLength);
// Length of the ADTS header (7, or 9 with a CRC) of a frame that
// GetADTSFrameLength accepted; 0 when the bytes are not ADTS. Containers
// that store raw AAC frames (MP4, FLV) skip it.
int32_t GetADTSHeaderLength(const uint8_t* pData, int32_t iLength);
