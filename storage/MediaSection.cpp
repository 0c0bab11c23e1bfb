/*
 * Cuts a stretch of time out of a finished recording and stores it as a new set (index, media
 * file, description) in the same folder. ExportMediaSection turns a command into folders to search
 * and offers their ".mfd" sets to one CSectionCut until a section is made. TryCandidate checks the
 * set, finds the first record by interpolating over the index times, has CopyUnits copy the units,
 * and saves an adapted description. RecoverMediaFileSet then has to finish the container, because
 * the copied header and units alone do not make a complete file. The MP4 box readers supply the
 * decoder configurations that this last step needs.
 */
#include "storage/MediaSection.h"

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/Format.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceCommand.h"
#include "records/ChannelParameters.h"
#include "records/MonitorMessage.h"
#include "storage/FileFormatStreamWriter.h"
#include "storage/MediaCatalogue.h"
#include "storage/MediaIndexRecord.h"
#include "storage/MediaRecovery.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <algorithm>
#include <vector>

namespace
{
constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr int64_t SECONDS_PER_DAY = 86400;
// Interpolation steps before the search settles for where it is.
constexpr int32_t MAX_SEARCH_STEPS = 64;
constexpr int32_t COPY_BUFFER_BYTES = 256 * 1024;
constexpr int32_t KIND_END_OF_STREAM = 8;

// The comparison is exact, including case: ".WAV" counts in capitals only, the other three in
// lower case only. Whatever else comes in, an empty extension included, is treated as raw.
int32_t FormatTypeOfExtension(const WideString& wsExtension)
{
    TRACE_FRAME("MR::FTOE");
    if (wsExtension == u".flv")
        return FILE_FORMAT_FLV;
    if (wsExtension == u".avi")
        return FILE_FORMAT_AVI;
    if (wsExtension == u".mp4")
        return FILE_FORMAT_MP4;
    if (wsExtension == u".WAV")
        return FILE_FORMAT_WAV;
    return FILE_FORMAT_RAW;
}

// Moves the index's file position, so a caller that reads on in sequence has to set its own start
// first, as CopyUnits does. The record is reset and given its version before Read, so nothing of
// an earlier record stays in it.
bool ReadRecordAt(CFileAccess& index, int32_t iVersion, uint64_t ullNumber, SMediaIndexRecord& record)
{
    TRACE_FRAME("MR::RRA");
    if (!index.SetPosition(SMediaIndexRecord::GetRecordOffset(iVersion, ullNumber)))
        return false;
    record = SMediaIndexRecord();
    record.m_iVersion = iVersion;
    return record.Read(&index);
}

// The record number whose whole second is X, or the one the interpolation
// settles on: lo and hi hold their whole seconds. Times that go back or
// repeat only make it settle sooner.
uint64_t FindStartRecord(CFileAccess& index, int32_t iVersion, uint64_t ullCount, int64_t llX, int64_t llFirstSecond,
                         int64_t llLastSecond)
{
    TRACE_FRAME("MR::FSR");
    uint64_t ullLo = 0;
    // Needs at least one record: with a count of 0 this would wrap to the largest number.
    // TryCandidate turns empty indexes away before it calls.
    uint64_t ullHi = ullCount - 1;
    int64_t llLoTime = llFirstSecond;
    int64_t llHiTime = llLastSecond;
    // Estimates the record by assuming that times grow evenly between lo and hi. With records 0 to
    // 100 covering seconds 10 to 50 and X = 20, the share is 10/40 = 0.25 and the guess is record
    // 25. The two tests before the division also keep its divisor above zero.
    auto guess = [&]() -> uint64_t {
        if (llHiTime <= llLoTime || llX <= llLoTime)
            return ullLo;
        if (llX >= llHiTime)
            return ullHi;
        const long double ldShare = static_cast<long double>(llX - llLoTime) / static_cast<long double>(llHiTime - llLoTime);
        return ullLo + static_cast<uint64_t>(ldShare * static_cast<long double>(ullHi - ullLo));
    };
    uint64_t ullGuess = guess();
    // Only a guess strictly between lo and hi is worth reading, since the seconds at both ends are
    // already known. If a read fails, the current guess stands. The result can therefore lie
    // somewhat before or after X.
    for (int32_t iStep = 0; iStep < MAX_SEARCH_STEPS && ullLo < ullGuess && ullGuess < ullHi; ++iStep)
    {
        SMediaIndexRecord record;
        if (!ReadRecordAt(index, iVersion, ullGuess, record))
            break;
        const int64_t llSecond = static_cast<int64_t>(record.m_ullTime / MICROSECONDS_PER_SECOND);
        if (llSecond == llX)
            break;
        if (llSecond < llX)
        {
            ullLo = ullGuess;
            llLoTime = llSecond;
        }
        else
        {
            ullHi = ullGuess;
            llHiTime = llSecond;
        }
        // After lo has moved up to the record just read, a share that rounds down to nothing gives
        // that same record again. No further step would change it, so the search ends.
        const uint64_t ullNext = guess();
        if (ullNext == ullGuess)
            break;
        ullGuess = ullNext;
    }
    return ullGuess;
}

// The folders the search looks in for a time: the day's, and the day
// before's, where a recording opened before midnight lives.
bool GetTimeFolders(const CMediaRecorderConfiguration& configuration, int32_t iKind, const SDateTime& time,
                    int32_t iDeviceID, std::vector<std::pair<WideString, WideString>>& folders)
{
    TRACE_FRAME("MR::GTF");
    for (int64_t llDays = 0; llDays < 2; ++llDays)
    {
        SDateTime day;
        // A day that cannot be expressed is skipped, not treated as a failure; the function fails
        // only when neither day yields a folder. The day of the time itself comes first, so its
        // recordings are tried first.
        if (!day.FromSecondsSince1970(time.ToSecondsSince1970() - llDays * SECONDS_PER_DAY))
            continue;
        WideString wsRelative;
        WideString wsFull;
        if (configuration.GetRecordingFolderForTime(iKind, day, iDeviceID, wsRelative, wsFull))
            folders.emplace_back(wsRelative, wsFull);
    }
    return !folders.empty();
}


// ---- Codec configuration of a finished MP4 source ----------------------------
//
// The units of an MP4 file hold no parameter sets: a section cut from one
// takes its decoder configurations from the source's movie box.

constexpr uint64_t MAX_MOVIE_BOX_BYTES = 64ull << 20;

// The caller guarantees four readable bytes. The casts come before the shifts because a byte of
// 0x80 or more shifted by 24 would not fit a signed int.
uint32_t BigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The payload [begin, end) of the first child box of the type inside
// [uiFrom, uiTo) of the buffer.
bool FindChildBox(const std::vector<uint8_t>& box, size_t uiFrom, size_t uiTo, const char* szType, size_t& uiBegin,
                  size_t& uiEnd)
{
    TRACE_FRAME("MR::FCB");
    size_t uiAt = uiFrom;
    while (uiAt + 8 <= uiTo)
    {
        uint64_t ullSize = BigEndian32(&box[uiAt]);
        size_t uiHeader = 8;
        // A 32-bit size of 1 means that the real size follows the type as 64 bits, making the
        // header 16 bytes long. A size of 0 means that the box runs to the end of the enclosing
        // range.
        if (ullSize == 1)
        {
            if (uiAt + 16 > uiTo)
                return false;
            ullSize = (uint64_t(BigEndian32(&box[uiAt + 8])) << 32) | BigEndian32(&box[uiAt + 12]);
            uiHeader = 16;
        }
        else if (ullSize == 0)
            ullSize = uiTo - uiAt;
        // A size below the header's would let the walk stand still or enter the header again, and
        // one beyond the range would leave the buffer. Comparing with the bytes left, instead of
        // adding to the position, avoids overflow with huge 64-bit sizes.
        if (ullSize < uiHeader || ullSize > uiTo - uiAt)
            return false;
        if (std::memcmp(&box[uiAt + 4], szType, 4) == 0)
        {
            uiBegin = uiAt + uiHeader;
            uiEnd = uiAt + static_cast<size_t>(ullSize);
            return true;
        }
        uiAt += static_cast<size_t>(ullSize);
    }
    return false;
}

// One descriptor of an "esds" at the position: its tag and the range of its
// body; false when it does not fit.
bool ReadDescriptor(const std::vector<uint8_t>& box, size_t& uiAt, size_t uiEnd, uint8_t& uiTag, size_t& uiBodyEnd)
{
    TRACE_FRAME("MR::RDe");
    if (uiAt >= uiEnd)
        return false;
    uiTag = box[uiAt++];
    size_t uiLength = 0;
    // The length takes up to four bytes of seven bits each, and a set high bit announces another
    // byte. The bytes 0x81 0x02 give (1 << 7) | 2 = 130.
    for (int i = 0; i < 4; ++i)
    {
        if (uiAt >= uiEnd)
            return false;
        const uint8_t uiByte = box[uiAt++];
        uiLength = (uiLength << 7) | (uiByte & 0x7F);
        if (!(uiByte & 0x80))
            break;
    }
    if (uiLength > uiEnd - uiAt)
        return false;
    // The position now stands at the start of the body, not behind it, so the caller can read
    // fixed fields there and then the descriptors nested inside.
    uiBodyEnd = uiAt + uiLength;
    return true;
}

// The AudioSpecificConfig inside an "esds" payload.
bool ReadAudioSpecificConfig(const std::vector<uint8_t>& box, size_t uiBegin, size_t uiEnd, std::vector<uint8_t>& header)
{
    TRACE_FRAME("MR::RASC");
    // Skips the version and flags of the box. Should this or a later skip pass the end, the next
    // ReadDescriptor call sees a position at or beyond its limit and returns false.
    size_t uiAt = uiBegin + 4;
    uint8_t uiTag = 0;
    size_t uiBodyEnd = 0;
    if (!ReadDescriptor(box, uiAt, uiEnd, uiTag, uiBodyEnd) || uiTag != 0x03 || uiAt + 3 > uiBodyEnd)
        return false;
    // The flags come after the two-byte stream ID and tell which optional fields follow: 0x80 a
    // two-byte ID of another stream, 0x40 a URL with a length byte in front, 0x20 a two-byte clock
    // reference ID. They must be stepped over in this order to reach the decoder configuration
    // descriptor.
    const uint8_t uiFlags = box[uiAt + 2];
    uiAt += 3;
    if (uiFlags & 0x80)
        uiAt += 2;
    if ((uiFlags & 0x40) && uiAt < uiBodyEnd)
        uiAt += 1 + box[uiAt];
    if (uiFlags & 0x20)
        uiAt += 2;
    const size_t uiEsEnd = uiBodyEnd;
    if (!ReadDescriptor(box, uiAt, uiEsEnd, uiTag, uiBodyEnd) || uiTag != 0x04 || uiAt + 13 > uiBodyEnd)
        return false;
    // Thirteen bytes of fixed fields (object type, stream type, buffer size, bit rates) stand
    // before the nested descriptor with tag 0x05, whose body is the configuration wanted.
    uiAt += 13;
    const size_t uiConfigEnd = uiBodyEnd;
    if (!ReadDescriptor(box, uiAt, uiConfigEnd, uiTag, uiBodyEnd) || uiTag != 0x05)
        return false;
    // The output is written only here, so a failure further up leaves the caller's header as it
    // was.
    header.assign(box.begin() + static_cast<std::ptrdiff_t>(uiAt), box.begin() + static_cast<std::ptrdiff_t>(uiBodyEnd));
    return true;
}

// The "avcC"/"hvcC" record and the AudioSpecificConfig of a finished MP4
// file's tracks, as far as they are there.
void ReadMP4CodecHeaders(CFileAccess& media, std::vector<uint8_t>& video, std::vector<uint8_t>& audio)
{
    TRACE_FRAME("MR::RMCH");
    const uint64_t ullSize = media.GetSize();
    uint64_t ullAt = 0;
    std::vector<uint8_t> movie;
    // Walks the top-level boxes by seeking from header to header, so media data is never loaded,
    // however large, and the movie box may stand before or after it.
    while (ullAt + 8 <= ullSize)
    {
        uint8_t abyHeader[16];
        // Sixteen bytes are asked for to cover a 64-bit size, but eight are enough, as a small box
        // may be the last thing in the file.
        if (!media.SetPosition(ullAt) || media.Read(abyHeader, 16) < 8)
            return;
        uint64_t ullBox = BigEndian32(abyHeader);
        uint64_t ullHeader = 8;
        if (ullBox == 1)
        {
            ullBox = (uint64_t(BigEndian32(abyHeader + 8)) << 32) | BigEndian32(abyHeader + 12);
            ullHeader = 16;
        }
        else if (ullBox == 0)
            ullBox = ullSize - ullAt;
        if (ullBox < ullHeader || ullBox > ullSize - ullAt)
            return;
        if (std::memcmp(abyHeader + 4, "moov", 4) == 0)
        {
            // The limit bounds the allocation below and keeps the size within the int that Read
            // takes.
            if (ullBox > MAX_MOVIE_BOX_BYTES)
                return;
            movie.resize(static_cast<size_t>(ullBox - ullHeader));
            if (!media.SetPosition(ullAt + ullHeader) ||
                media.Read(movie.data(), static_cast<int>(movie.size())) != static_cast<int>(movie.size()))
                return;
            break;
        }
        ullAt += ullBox;
    }
    size_t uiTrack = 0;
    size_t uiTrackEnd = 0;
    size_t uiFrom = 0;
    // Without a movie box the buffer is empty and this loop ends at once, leaving both outputs
    // untouched. Each search resumes behind the previous track; if several tracks carry a
    // configuration of the same sort, the last one found stays.
    while (FindChildBox(movie, uiFrom, movie.size(), "trak", uiTrack, uiTrackEnd))
    {
        uiFrom = uiTrackEnd;
        size_t uiBegin = uiTrack;
        size_t uiEnd = uiTrackEnd;
        bool bFound = true;
        // Each step narrows the range to the payload of the box just found. The start and end can
        // be both input and output because FindChildBox takes its input range by value.
        for (const char* szType : {"mdia", "minf", "stbl", "stsd"})
            bFound = bFound && FindChildBox(movie, uiBegin, uiEnd, szType, uiBegin, uiEnd);
        // The description table's first entry after its 8 bytes.
        size_t uiEntry = 0;
        size_t uiEntryEnd = 0;
        if (!bFound || uiBegin + 8 > uiEnd)
            continue;
        // A visual sample entry has 78 bytes of fixed fields before its child boxes, so the
        // configuration box is looked for behind them. "avc1" carries an "avcC", the two HEVC
        // entries an "hvcC".
        for (const char* szEntry : {"avc1", "hvc1", "hev1"})
        {
            size_t uiConfig = 0;
            size_t uiConfigEnd = 0;
            if (FindChildBox(movie, uiBegin + 8, uiEnd, szEntry, uiEntry, uiEntryEnd) && uiEntry + 78 <= uiEntryEnd &&
                FindChildBox(movie, uiEntry + 78, uiEntryEnd, szEntry[0] == 'a' ? "avcC" : "hvcC", uiConfig,
                             uiConfigEnd))
                video.assign(movie.begin() + static_cast<std::ptrdiff_t>(uiConfig),
                             movie.begin() + static_cast<std::ptrdiff_t>(uiConfigEnd));
        }
        size_t uiEsds = 0;
        size_t uiEsdsEnd = 0;
        // An audio sample entry has 28 bytes of fixed fields before its children, where "esds" is
        // expected.
        if (FindChildBox(movie, uiBegin + 8, uiEnd, "mp4a", uiEntry, uiEntryEnd) && uiEntry + 28 <= uiEntryEnd &&
            FindChildBox(movie, uiEntry + 28, uiEntryEnd, "esds", uiEsds, uiEsdsEnd))
            ReadAudioSpecificConfig(movie, uiEsds, uiEsdsEnd, audio);
    }
}

// Works for one export command and is used for candidate after candidate. It keeps a reference to
// the command and a plain pointer to the access object, so both must outlive it.
class CSectionCut
{
public:
    CSectionCut(const SCaptureDeviceCommand& command, IMediaSectionAccess* pAccess)
        : m_Command(command), m_pAccess(pAccess)
    {
    }

    // One candidate set: true when the section was made from it.
    bool TryCandidate(const WideString& wsFolder, const WideString& wsName, bool bTimeGiven, const SDateTime& time,
                      SMonitorMessage& reply);

private:
    // Copies units from record ullStart on until the time limit, the end record or the first unit
    // that cannot be read or written. True when at least one unit was copied and, for video, a key
    // frame was met. The two times come back in the source's time, not relative to the section; on
    // false the caller deletes the new files.
    bool CopyUnits(CFileAccess& sourceIndex, int32_t iVersion, uint64_t ullStart, uint64_t ullCount,
                   CFileAccess& sourceMedia, uint64_t ullMediaSize, bool bVideo, bool bHeader, CFileAccess& newIndex,
                   CFileAccess& newMedia, uint64_t& ullFirstTime, uint64_t& ullLastTime);

    const SCaptureDeviceCommand& m_Command;
    IMediaSectionAccess* m_pAccess;
    // Allocated by the first CopyUnits call and kept for later candidates.
    std::vector<uint8_t> m_Buffer;
};

bool CSectionCut::CopyUnits(CFileAccess& sourceIndex, int32_t iVersion, uint64_t ullStart, uint64_t ullCount,
                            CFileAccess& sourceMedia, uint64_t ullMediaSize, bool bVideo, bool bHeader,
                            CFileAccess& newIndex, CFileAccess& newMedia, uint64_t& ullFirstTime, uint64_t& ullLastTime)
{
    TRACE_FRAME("MR::CU");
    if (!sourceIndex.SetPosition(SMediaIndexRecord::GetRecordOffset(iVersion, ullStart)))
        return false;
    // A negative duration counts as 0, which still copies the first unit and those that follow
    // with no later time.
    const int64_t llSeconds = std::max<int64_t>(m_Command.Time, 0);
    bool bStarted = !bVideo;
    bool bValid = !bVideo;
    bool bSawNonConfiguration = false;
    bool bAny = false;
    uint64_t ullLimit = 0;
    // Units go behind whatever the caller has already written, so the first one's position is the
    // length of the copied file header, or 0 without one.
    uint64_t ullWritePosition = newMedia.GetPosition();
    if (m_Buffer.empty())
        m_Buffer.resize(COPY_BUFFER_BYTES);
    for (uint64_t ullNumber = ullStart; ullNumber < ullCount; ++ullNumber)
    {
        SMediaIndexRecord record;
        record.m_iVersion = iVersion;
        if (!record.Read(&sourceIndex) || record.m_iKind == KIND_END_OF_STREAM)
            break;
        if (!bStarted)
        {
            // With a file header, a video section starts at the first key frame from ullStart on.
            // Without one it starts at a configuration unit, but only after some other unit has
            // passed: the search may land in the middle of a run of configuration units, and
            // starting there would lose the earlier ones. For units C K P C K, with C a
            // configuration unit, copying begins at the second C.
            if (bHeader)
                bStarted = (record.m_uiFlags & SMediaIndexRecord::FLAG_KEY_FRAME) != 0;
            else if (record.m_uiFlags & SMediaIndexRecord::FLAG_CONFIGURATION)
                bStarted = bSawNonConfiguration;
            else
                bSawNonConfiguration = true;
            if (!bStarted)
                continue;
        }
        if (bVideo && (record.m_uiFlags & SMediaIndexRecord::FLAG_KEY_FRAME))
            bValid = true;
        if (!bAny)
        {
            // The duration runs from the first unit copied, not from the time asked for. With a
            // first unit at 12,500,000 and a duration of 10 seconds the limit is 22,500,000; a
            // unit exactly at the limit is still copied.
            ullFirstTime = record.m_ullTime;
            ullLimit = record.m_ullTime + static_cast<uint64_t>(llSeconds) * MICROSECONDS_PER_SECOND;
        }
        else if (record.m_ullTime > ullLimit)
            break;
        // Units must lie within the media file and stay of a sane size.
        if (record.m_uiSize > MEDIA_SECTION_MAX_UNIT_BYTES || record.m_ullPosition > ullMediaSize ||
            record.m_uiSize > ullMediaSize - record.m_ullPosition || !sourceMedia.SetPosition(record.m_ullPosition))
            break;
        uint32_t uiLeft = record.m_uiSize;
        bool bShort = false;
        // Copies the unit in pieces of at most the buffer's size. If a piece fails, the unit gets
        // no index record and the section ends with the unit before it.
        while (uiLeft > 0)
        {
            const int32_t iChunk = static_cast<int32_t>(std::min<uint32_t>(uiLeft, COPY_BUFFER_BYTES));
            if (sourceMedia.Read(m_Buffer.data(), iChunk) != iChunk || newMedia.Write(m_Buffer.data(), iChunk) != iChunk)
            {
                bShort = true;
                break;
            }
            uiLeft -= static_cast<uint32_t>(iChunk);
        }
        if (bShort)
            break;
        SMediaIndexRecord copy = record;
        // The new index is written in version 2 whatever the source's version, matching the header
        // that TryCandidate wrote.
        copy.m_iVersion = 2;
        copy.m_ullPosition = ullWritePosition;
        // Times are made relative to the section's first unit: 13,000,000 with a first time of
        // 12,500,000 becomes 500,000. A time that went back before the first becomes 0, as the
        // unsigned difference would wrap.
        copy.m_ullTime = record.m_ullTime >= ullFirstTime ? record.m_ullTime - ullFirstTime : 0;
        if (!copy.Write(&newIndex))
            break;
        // Advances only after the index record is written, so the position always equals the total
        // of the header and the units indexed so far.
        ullWritePosition += record.m_uiSize;
        ullLastTime = record.m_ullTime;
        bAny = true;
    }
    return bAny && bValid;
}

// Tests run before any file is created, so an early false leaves nothing behind. Once the new
// files exist, failures must go through abandon, or half a set would stay in the folder and turn
// up in later searches.
bool CSectionCut::TryCandidate(const WideString& wsFolder, const WideString& wsName, bool bTimeGiven,
                               const SDateTime& time, SMonitorMessage& reply)
{
    TRACE_FRAME("MR::TC");
    const WideString wsBase = wsFolder + wsName;
    SMediaFileSummary summary;
    if (!GetMediaFileSummary(wsBase, summary, nullptr))
        return false;
    // A name in the command picks the set by itself, so the device and channel filters apply only
    // without one. A negative channel in the command matches any channel.
    const bool bNameGiven = !m_Command.Name.empty();
    if (!bNameGiven && (summary.m_iDeviceID != m_Command.SourceDeviceID ||
                        (m_Command.VideoChannel >= 0 && m_Command.VideoChannel != summary.m_iVideoChannel) ||
                        (m_Command.AudioChannel >= 0 && m_Command.AudioChannel != summary.m_iAudioChannel)))
        return false;
    // Asked for named sets as well. Without an access object no such question is put.
    if (m_pAccess && !m_pAccess->MayCutRecordingOf(summary.m_iDeviceID))
        return false;
    SDateTime start;
    SDateTime end;
    if (!ParseDateTimeText(summary.m_wsStartingTime, &start) || !ParseDateTimeText(summary.m_wsEndingTime, &end))
        return false;
    const int64_t llStart = start.ToSecondsSince1970();
    // The time must lie strictly between start and end, in whole seconds. For a recording from
    // 10:00:00 to 10:10:00, 10:00:01 is accepted but 10:00:00 is not.
    if (bTimeGiven)
    {
        const int64_t llTime = time.ToSecondsSince1970();
        if (!(llStart < llTime && llTime < end.ToSecondsSince1970()))
            return false;
    }

    CFileAccess sourceIndex;
    int32_t iVersion = 0;
    CFileAccess sourceMedia;
    CXMLDocument description;
    if (!OpenMediaIndexFile(wsBase, sourceIndex, iVersion) || !sourceMedia.Open(wsBase + summary.m_wsExtension, FILE_MODE_READ, true))
        return false;
    CXMLElement root = description.LoadFromFile(wsBase + u".mfd");
    // Scrambled media depends on each byte's place in its file: a section
    // cannot move it.
    if (!root.IsValid() || root.GetChild(u"kzt:Encryption").IsValid())
        return false;
    const uint64_t ullIndexSize = sourceIndex.GetSize();
    const uint64_t ullCount = SMediaIndexRecord::GetRecordCount(iVersion, ullIndexSize);
    SMediaIndexRecord first;
    if (ullCount == 0 || !ReadRecordAt(sourceIndex, iVersion, 0, first))
        return false;

    SDateTime sectionTime = time;
    if (!bTimeGiven)
    {
        // The sign is tested before the cast, since a negative timestamp would become a huge
        // unsigned one. A timestamp before the first record would make the subtraction below wrap.
        if (m_Command.Timestamp < 0 || static_cast<uint64_t>(m_Command.Timestamp) < first.m_ullTime)
            return false;
        // The timestamp is in the index's own time. With a first record at 5,000,000 and a
        // timestamp of 12,400,000 the section starts 7 whole seconds after the recording.
        const int64_t llAdvance = static_cast<int64_t>((static_cast<uint64_t>(m_Command.Timestamp) - first.m_ullTime) /
                                                       MICROSECONDS_PER_SECOND);
        if (!sectionTime.FromSecondsSince1970(llStart + llAdvance))
            return false;
    }
    // The video channel goes into the name if there is one, otherwise the audio channel. With
    // neither, -1 makes the number in the name 0.
    const int32_t iChannel =
        summary.m_iVideoChannel >= 0 ? summary.m_iVideoChannel : (summary.m_iAudioChannel >= 0 ? summary.m_iAudioChannel : -1);
    char16_t wszSectionName[96];
    // A section at 14:05:09 from device 12, channel index 2, is named "Section_14_05_09_0012_3".
    if (FormatWideText(wszSectionName, 96, u"Section_%02d_%02d_%02d_%04d_%d", sectionTime.m_iHour, sectionTime.m_iMinute,
                   sectionTime.m_iSecond, summary.m_iDeviceID, iChannel + 1) < 0)
        return false;
    const WideString wsSectionName(wszSectionName);
    // The source may itself be a section with this very name in the same folder. Creating the new
    // files would then open the source's own files for writing.
    if (wsSectionName == wsName)
        return false;
    const WideString wsSectionBase = wsFolder + wsSectionName;

    // The second of the section's start in the recording's own time, by the
    // whole date so that sections after midnight are found too.
    const int64_t llX = static_cast<int64_t>(first.m_ullTime / MICROSECONDS_PER_SECOND) +
                        (sectionTime.ToSecondsSince1970() - llStart);
    // With a first record in second 5 and a section start 7 seconds in, llX is 12; a last record
    // in second 11 means the index does not reach the start, and the set is refused. The last
    // record's second is also the upper end for the interpolation.
    SMediaIndexRecord last;
    if (!ReadRecordAt(sourceIndex, iVersion, ullCount - 1, last) ||
        static_cast<int64_t>(last.m_ullTime / MICROSECONDS_PER_SECOND) < llX)
        return false;
    const uint64_t ullStart = FindStartRecord(sourceIndex, iVersion, ullCount, llX,
                                              static_cast<int64_t>(first.m_ullTime / MICROSECONDS_PER_SECOND),
                                              static_cast<int64_t>(last.m_ullTime / MICROSECONDS_PER_SECOND));

    const WideString wsIndexPath = wsSectionBase + u".mif";
    const WideString wsMediaPath = wsSectionBase + summary.m_wsExtension;
    const WideString wsDescriptionPath = wsSectionBase + u".mfd";
    // Removes the index and the media file only; the description needs its own delete once it has
    // been saved. Returning false lets callers leave with "return abandon()".
    auto abandon = [&]() {
        DeleteFileLogged(wsIndexPath);
        DeleteFileLogged(wsMediaPath);
        return false;
    };
    uint64_t ullFirstTime = 0;
    uint64_t ullLastTime = 0;
    {
        // The block ends both file objects before the recovery works on the same paths.
        CFileAccess newIndex;
        CFileAccess newMedia;
        if (!newIndex.Open(wsIndexPath, FILE_MODE_CREATE, false))
            return false;
        if (!newMedia.Open(wsMediaPath, FILE_MODE_CREATE, false))
        {
            newIndex.Close();
            DeleteFileLogged(wsIndexPath);
            return false;
        }
        SMediaIndexRecord header;
        header.m_iVersion = 2;
        bool bHeader = false;
        bool bWritten = header.WriteVersionHeader(&newIndex);
        const uint64_t ullMediaSize = sourceMedia.GetSize();
        // Bytes before the first unit are taken over unchanged: with a first position of 48, bytes
        // 0 to 47 are copied and the first unit again lands at 48. A first position of 0 means
        // there is no header, and CopyUnits then chooses its video start by configuration units.
        if (bWritten && first.m_ullPosition > 0)
        {
            // The media file's own header comes before the first unit.
            bWritten = first.m_ullPosition <= ullMediaSize && first.m_ullPosition <= MEDIA_SECTION_MAX_UNIT_BYTES &&
                       sourceMedia.SetPosition(0);
            // Sized from the index only after the position passed the checks above, so a damaged
            // record cannot cause a huge allocation.
            std::vector<uint8_t> fileHeader(bWritten ? static_cast<size_t>(first.m_ullPosition) : 0);
            bWritten = bWritten &&
                       sourceMedia.Read(fileHeader.data(), static_cast<int>(fileHeader.size())) ==
                           static_cast<int>(fileHeader.size()) &&
                       newMedia.Write(fileHeader.data(), static_cast<int>(fileHeader.size())) ==
                           static_cast<int>(fileHeader.size());
            bHeader = true;
        }
        const bool bVideo = summary.m_iMediaFileType == mftVideoFile || summary.m_iMediaFileType == mftMixedFile;
        if (!bWritten || !CopyUnits(sourceIndex, iVersion, ullStart, ullCount, sourceMedia, ullMediaSize, bVideo,
                                    bHeader, newIndex, newMedia, ullFirstTime, ullLastTime))
        {
            // Both files are closed before abandon deletes them by path.
            newIndex.Close();
            newMedia.Close();
            return abandon();
        }
    }

    // The description of the source with the section's start.
    WideString wsTimeText;
    sectionTime.ToWideString(wsTimeText);
    // Only the starting time changes; all other elements of the loaded description are kept and
    // saved under the section's name.
    root.GetOrAddChild(u"kzt:StartingTime", XML_PRODUCT_NAMESPACE, true).SetText(wsTimeText);
    if (!description.SaveToFile(wsDescriptionPath))
        return abandon();

    // Describes the new set as if it were a recording left open. The entry is handed straight to
    // the recovery and is not entered in a journal here.
    SRecordingJournalEntry entry;
    entry.m_wsBasePath = wsSectionBase;
    entry.m_wsMediaExtension = summary.m_wsExtension;
    entry.m_iFormatType = FormatTypeOfExtension(summary.m_wsExtension);
    entry.m_iDeviceID = summary.m_iDeviceID;
    entry.m_iAudioChannelIndex = summary.m_iAudioChannel;
    entry.m_iVideoChannelIndex = summary.m_iVideoChannel;
    entry.m_Audio.Read(root);
    entry.m_Video.Read(root);
    // Read from the source, which is still open, because the section has no movie box of its own
    // yet. For other formats both headers stay empty.
    if (entry.m_iFormatType == FILE_FORMAT_MP4)
        ReadMP4CodecHeaders(sourceMedia, entry.m_VideoCodecHeader, entry.m_AudioCodecHeader);
    // The key can be empty because encrypted sources were refused above. Any result but
    // mrrRecovered counts as failure, including mrrDeleted, where no whole unit was found.
    if (RecoverMediaFileSet(entry, std::string(), nullptr) != mrrRecovered)
    {
        DeleteFileLogged(wsDescriptionPath);
        return abandon();
    }

    SDateTime sectionEnd;
    // The end is the start plus the span copied, in whole seconds: from 12,500,000 to 21,900,000
    // is 9 seconds.
    sectionEnd.FromSecondsSince1970(sectionTime.ToSecondsSince1970() +
                                    static_cast<int64_t>((ullLastTime - ullFirstTime) / MICROSECONDS_PER_SECOND));
    uint64_t ullCreation = 0;
    uint64_t ullEnd = 0;
    // Gives the three files the section's start and end as their times. If a conversion fails the
    // section is still valid, so only this step is left out.
    if (LocalDateTimeToFileTime(ullCreation, sectionTime) && LocalDateTimeToFileTime(ullEnd, sectionEnd))
    {
        for (const WideString& wsPath : {wsIndexPath, wsMediaPath, wsDescriptionPath})
            SetFileTimes(wsPath, &ullCreation, &ullEnd, &ullEnd);
    }
    reply.Type = mmtNewMediaSection;
    reply.Name = wsSectionName;
    reply.MediaFileExtension = summary.m_wsExtension;
    // When the command gave a time, the reply carries the starting time of the source recording;
    // when it gave a timestamp, that of the section.
    if (bTimeGiven)
        reply.StartingTime = summary.m_wsStartingTime;
    else
        reply.StartingTime = wsTimeText;
    return true;
}
} // namespace

// False means that the command could not be used, and the reply is then untouched. True means that
// the reply is filled, either with the new section or with mmtMediaSectionNotFound, so callers
// must look at its type.
bool ExportMediaSection(const SCaptureDeviceCommand& command, const CMediaRecorderConfiguration* pConfiguration,
                        SMonitorMessage& reply, IMediaSectionAccess* pAccess)
{
    TRACE_FRAME("MR::EMS");
    SDateTime time;
    const bool bTimeGiven = ParseDateTimeText(command.TimeText, &time) && time.IsValid();
    // A timestamp of -1 stands for none, so the command needs either that or a valid time text. If
    // both are there, the time text decides.
    if (command.Timestamp == -1 && !bTimeGiven)
        return false;
    if (!pConfiguration)
        return false;
    const int32_t iKind = command.StorageSource == RECORDING_FOLDER_KIND_DOWNLOADS ? RECORDING_FOLDER_KIND_DOWNLOADS
                                                                                   : RECORDING_FOLDER_KIND_RECORDINGS;
    // (relative, full) folders to search.
    std::vector<std::pair<WideString, WideString>> folders;
    // A directory or a name limits the search to one folder below the root; an empty directory
    // then means the root itself. Otherwise the folders are derived from the time, so a timestamp
    // alone is not enough.
    if (!command.Directory.empty() || !command.Name.empty())
    {
        // Both texts come from the command and become part of a path, so they are tested before
        // anything is joined to the root.
        if (!IsSafeRelativePath(command.Directory) || (!command.Name.empty() && !IsPlainFileName(command.Name)))
            return false;
        WideString wsFull = pConfiguration->GetRootDirectory(iKind);
        if (wsFull.empty())
            return false;
        AppendPathSeparator(wsFull);
        wsFull += command.Directory;
        folders.emplace_back(command.Directory, wsFull);
    }
    else if (!bTimeGiven || !GetTimeFolders(*pConfiguration, iKind, time, command.SourceDeviceID, folders))
        return false;

    // Cleared only after the last return of false. The fields copied here hold for both outcomes;
    // TryCandidate adds the section's own.
    reply = SMonitorMessage();
    reply.Type = mmtNewMediaSection;
    reply.MonitorsChain = command.MonitorsChain;
    reply.DeviceID = command.DeviceID;
    reply.Index = command.Index;
    reply.StorageSource = command.StorageSource;
    const int32_t iRole = command.GetMachineRole();
    reply.StorageHostType = iRole >= 1 && iRole <= 3 ? iRole : 0;

    CSectionCut cut(command, pAccess);
    for (auto& [wsRelative, wsFull] : folders)
    {
        // TryCandidate appends the bare name to the folder, so the separator must be there. The
        // directory is put in the reply beforehand because TryCandidate does not set it.
        AppendPathSeparator(wsFull);
        reply.Directory = wsRelative;
        std::vector<WideString> names;
        ListFiles(wsFull, u".mfd", names);
        for (const WideString& wsFile : names)
        {
            // The length test keeps the subtraction from wrapping and drops a file called just
            // ".mfd", which would give an empty name.
            if (wsFile.size() <= 4 || WideStringView(wsFile).substr(wsFile.size() - 4) != u".mfd")
                continue;
            const WideString wsName = wsFile.substr(0, wsFile.size() - 4);
            if (!command.Name.empty() && wsName != command.Name)
                continue;
            // The first set that yields a section ends the search, in the order of the folders and
            // then of the file list.
            if (cut.TryCandidate(wsFull, wsName, bTimeGiven, time, reply))
                return true;
        }
    }
    reply.Type = mmtMediaSectionNotFound;
    reply.Name.clear();
    return true;
}
