#pragma once
// The MP4 recording writer: a file type box, an 8-byte "free" placeholder and
// one media data box that grows while recording; at close the movie box with
// the sample tables built from the recording's index. The same movie box
// builder finishes a set whose writer never closed (after a crash).
//
// All numbers in boxes are big-endian.

#include "storage/FileFormatStreamWriter.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

// One sample of one track as the index describes it.
struct SMP4Sample
{
    uint64_t m_ullTime = 0;     // microseconds from the file's start time
    uint64_t m_ullPosition = 0; // offset of the sample in the media file
    uint32_t m_uiSize = 0;
    bool m_bKeyFrame = false;
    // Presentation time minus decoding time, microseconds (video only).
    uint32_t m_uiCompositionOffset = 0;
};

// What the movie box says besides the samples.
struct SMP4MovieDescription
{
    bool m_bHasVideo = false;
    bool m_bHasAudio = false;
    int32_t m_iVideoCodec = 0; // compression algorithm: 7 "avc1", 10 "hvc1", other "mp4v"
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    int32_t m_iVideoFrameDuration = 0; // microseconds; the last video sample's delta
    int32_t m_iAudioSampleRate = 0;
    int32_t m_iAudioBitRate = 0;
    std::vector<uint8_t> m_VideoHeader; // decoder configuration record, empty when unknown
    std::vector<uint8_t> m_AudioHeader; // AudioSpecificConfig, empty when unknown
    uint64_t m_ullCreationTime = 0;     // seconds since 1904-01-01 UTC
    uint64_t m_ullDuration = 0;         // end time minus start time, microseconds
};

constexpr uint64_t SECONDS_FROM_1904_TO_1970 = 2082844800ull;
constexpr int32_t AAC_SAMPLES_PER_FRAME = 1024;

// The "ftyp" box: major brand "m4v " with video, else "m4a "; "avc1" as a
// third compatible brand for H.264 video.
void BuildMP4FileTypeBox(bool bHasVideo, int32_t iVideoCodec, std::vector<uint8_t>& out);

// The whole "moov" box appended to out. ullMoviePosition is the media file
// offset the box is written at (it decides "stco" or "co64").
void BuildMP4MovieBox(const SMP4MovieDescription& description, const std::vector<SMP4Sample>& video,
                      const std::vector<SMP4Sample>& audio, uint64_t ullMoviePosition, std::vector<uint8_t>& out);

// The video samples' composition offsets from their pictures' order: each
// sample's first slice header is read back through read (media file
// position, buffer, length → bytes read) with the parameter sets of the
// decoder configuration record. Samples of other codecs, or shown in the
// order decoded, keep offsets of 0.
void AddMP4CompositionOffsets(int32_t iVideoCodec, const std::vector<uint8_t>& configuration,
                              const std::function<int32_t(uint64_t, uint8_t*, int32_t)>& read,
                              std::vector<SMP4Sample>& video);

// The track header's width and height: the ratio is brought within 0.5 to 2
// by doubling the shorter side; sides of 0 or less stay as they are.
void AdjustMP4TrackDimensions(int32_t iWidth, int32_t iHeight, uint32_t* puiWidth, uint32_t* puiHeight);

// Format 4. Video arrives as whole access units, audio as single AAC frames
// with their ADTS headers (the base splits and interleaves them).
class CMP4FileFormatWriter : public CFileFormatStreamWriter
{
public:
    CMP4FileFormatWriter();
    ~CMP4FileFormatWriter() override;

    // SplitAndDelayPacket; the whole size is taken.
    int Write(const void* pData, int iLength) override;
    void WriteMediaPacket(const uint8_t* pData, int32_t iLength, int32_t iChannelType, int64_t llTime,
                          uint32_t uiFlags) override;
    // "ftyp", the "free" placeholder and the open "mdat".
    bool WriteFileHeader() override;
    // Media data box closed, movie box written, then the base close.
    void Close() override;

    // One sample and its index record.
    void WriteDataPacket(const uint8_t* pData, int32_t iLength, int32_t iChannelType, int64_t llTime,
                         uint32_t uiFlags);
    // Opens a box at the current position, after an 8-byte "free" box when
    // asked.
    bool PushAtom(const char* szType, bool bWithPlaceholder);
    // Closes the innermost box, patching its size; a box past 4 GiB takes
    // the "free" box before it for a 64-bit size.
    bool PopAtom();

private:
    void ResetOwnFields();
    // The movie box after the media data: samples read back from the index.
    bool WriteMovieBox();
    // The video decoder configuration: the hub's, else one built from the
    // parameter sets this file carried.
    void GetVideoConfiguration(std::vector<uint8_t>& header);
    // While the hub has no configuration, the one this file's own data
    // gives becomes the set's (the journal keeps it for a recovery).
    void AdoptSeenConfiguration(int32_t iChannelType, const uint8_t* pData, int32_t iLength);

    std::vector<uint64_t> m_BoxStack;
    bool m_bStarted = false;
    bool m_bNeedCodecHeaders = true;
    bool m_bWaitingForKeyFrame = true;
    uint64_t m_ullCreationTime = 0; // seconds since 1904
    int64_t m_llEndTime = 0;        // last sample's time plus its frame duration
    std::vector<uint8_t> m_Sample;  // the length-prefixed form of a video unit
    // Audio frames that reached the writer before the first key frame: the
    // picture of a time stamp is handed over only when the next one begins,
    // so audio of the key frame's own time comes first. Those not older
    // than the key frame follow it into the file.
    struct SHeldAudio
    {
        int64_t m_llTime = 0;
        uint32_t m_uiFlags = 0;
        std::vector<uint8_t> m_Frame;
    };
    std::deque<SHeldAudio> m_HeldAudio;
};

// A set that was not closed (RecoverMP4File, declared with the recovery
// driver): "mdat" gets the size of the whole units, what follows them is
// cut and a "moov" built from them is appended.
