#pragma once
// What the container writer tests share: ffmpeg-made media cut into packets
// as the recorder hands them to a writer (whole video frames with their flags
// and time stamps, audio packets of a few frames), a hub that gives the
// writer its codec configuration records, and the ffprobe/ffmpeg oracles a
// finished file must pass.

#include "foundation/RefCounted.h"
#include "live/codec/tests/MediaFixtures.h"
#include "messaging/handlers/tests/NullMessagingHub.h"
#include "records/CompressionAlgorithms.h"
#include "storage/FileFormatStreamWriter.h"
#include "storage/MediaIndexRecord.h"
#include "storage/RecordingJournal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace writer_feeds
{
using media_fixtures::Bytes;

constexpr int64_t START = 5'000'000'000LL; // device clock at the first frame

// One packet as the recorder hands it over.
struct SFeed
{
    int32_t m_iChannelType = 0;
    int64_t m_llTime = 0;
    uint32_t m_uiFlags = 0;
    Bytes m_Payload;
};

inline bool IsVideoCodingLayer(const Bytes& unit, int32_t iCodec)
{
    if (iCodec == caH264)
        return (unit[0] & 0x1F) >= 1 && (unit[0] & 0x1F) <= 5;
    return ((unit[0] >> 1) & 0x3F) < 32;
}

// The first slice of a picture: first_mb_in_slice 0 (H.264), or the
// first-slice-segment flag (HEVC).
inline bool StartsPicture(const Bytes& unit, int32_t iCodec)
{
    if (iCodec == caH264)
        return unit.size() > 1 && (unit[1] & 0x80);
    return unit.size() > 2 && (unit[2] & 0x80);
}

inline bool IsIDR(const Bytes& unit, int32_t iCodec)
{
    if (iCodec == caH264)
        return (unit[0] & 0x1F) == 5;
    const int iType = (unit[0] >> 1) & 0x3F;
    return iType >= 16 && iType <= 21;
}

inline bool IsParameterSet(const Bytes& unit, int32_t iCodec)
{
    if (iCodec == caH264)
        return (unit[0] & 0x1F) == 7 || (unit[0] & 0x1F) == 8;
    const int iType = (unit[0] >> 1) & 0x3F;
    return iType >= 32 && iType <= 34;
}

// Frames of an Annex B stream as a device sends them: each picture with the
// units before it, 4-byte start codes, key and configuration flags.
inline std::vector<SFeed> VideoFeed(const Bytes& stream, int32_t iCodec, int64_t llFrame)
{
    std::vector<SFeed> frames;
    SFeed current;
    bool bPicture = false;
    auto finish = [&]()
    {
        if (!current.m_Payload.empty())
        {
            current.m_iChannelType = 1;
            current.m_llTime = START + llFrame * static_cast<int64_t>(frames.size());
            frames.push_back(current);
        }
        current = SFeed();
        bPicture = false;
    };
    for (const Bytes& unit : media_fixtures::SplitAnnexB(stream))
    {
        const bool bCoding = IsVideoCodingLayer(unit, iCodec);
        if ((bCoding && StartsPicture(unit, iCodec) && bPicture) || (!bCoding && bPicture))
            finish();
        bPicture = bPicture || bCoding;
        if (IsIDR(unit, iCodec))
            current.m_uiFlags |= 0x08;
        if (IsParameterSet(unit, iCodec))
            current.m_uiFlags |= 0x10;
        const Bytes code = {0, 0, 0, 1};
        current.m_Payload.insert(current.m_Payload.end(), code.begin(), code.end());
        current.m_Payload.insert(current.m_Payload.end(), unit.begin(), unit.end());
    }
    finish();
    return frames;
}

// A feed cut in two at its first key frame past the middle, as a recording
// splits into files; the second part empty when there is none.
inline std::pair<std::vector<SFeed>, std::vector<SFeed>> SplitAtKeyFrame(const std::vector<SFeed>& feed)
{
    size_t uiSplit = feed.size() / 2;
    while (uiSplit < feed.size() && !(feed[uiSplit].m_uiFlags & 0x08))
        ++uiSplit;
    return {std::vector<SFeed>(feed.begin(), feed.begin() + std::ptrdiff_t(uiSplit)),
            std::vector<SFeed>(feed.begin() + std::ptrdiff_t(uiSplit), feed.end())};
}

// ADTS frames, a few to a packet as devices send them.
inline std::vector<SFeed> AudioFeed(const Bytes& stream, int32_t iSampleRate, size_t uiPerPacket)
{
    std::vector<SFeed> packets;
    const std::vector<Bytes> frames = media_fixtures::SplitADTS(stream);
    for (size_t i = 0; i < frames.size(); i += uiPerPacket)
    {
        SFeed packet;
        packet.m_iChannelType = 2;
        packet.m_llTime = START + static_cast<int64_t>(i) * 1024000000LL / iSampleRate;
        for (size_t k = i; k < std::min(frames.size(), i + uiPerPacket); ++k)
            packet.m_Payload.insert(packet.m_Payload.end(), frames[k].begin(), frames[k].end());
        packets.push_back(packet);
    }
    return packets;
}

// Sample data (PCM, A-law, mu-law) in packets of uiBytes each.
inline std::vector<SFeed> SampleFeed(const Bytes& samples, int32_t iBytesPerSecond, size_t uiBytes)
{
    std::vector<SFeed> packets;
    for (size_t i = 0; i < samples.size(); i += uiBytes)
    {
        SFeed packet;
        packet.m_iChannelType = 2;
        packet.m_llTime = START + static_cast<int64_t>(i) * 1000000LL / iBytesPerSecond;
        packet.m_Payload.assign(samples.begin() + std::ptrdiff_t(i),
                                samples.begin() + std::ptrdiff_t(std::min(samples.size(), i + uiBytes)));
        packets.push_back(packet);
    }
    return packets;
}

// Both channels in the order a device's packets arrive: by time.
inline std::vector<SFeed> Merge(std::vector<SFeed> video, const std::vector<SFeed>& audio)
{
    video.insert(video.end(), audio.begin(), audio.end());
    std::stable_sort(video.begin(), video.end(),
                     [](const SFeed& a, const SFeed& b) { return a.m_llTime < b.m_llTime; });
    return video;
}

inline void Feed(CFileFormatStreamWriter* pWriter, const std::vector<SFeed>& packets)
{
    for (const SFeed& packet : packets)
    {
        pWriter->SetCurrentPacket(packet.m_iChannelType, packet.m_llTime, packet.m_uiFlags);
        pWriter->Write(packet.m_Payload.data(), static_cast<int>(packet.m_Payload.size()));
    }
}

// A hub that gives the recording's codec configuration records (empty ones
// count as missing). Made as AutoDeleteThreadObjectImpl<CCodecHeaderHub>.
class CCodecHeaderHub : public CNullMessagingHub
{
public:
    int32_t GetRecordingCodecHeader(int32_t, int32_t iChannelType, int32_t, std::vector<uint8_t>& header,
                                    bool*) override
    {
        ++m_iRequests;
        const Bytes& source = iChannelType == 1 ? m_Video : m_Audio;
        header = source;
        return static_cast<int32_t>(source.size());
    }
    Bytes m_Video;
    Bytes m_Audio;
    int32_t m_iRequests = 0;
};

// Holds one reference to a writer (or hub) made as AutoDeleteThreadObjectImpl.
template <typename T>
class CHeld
{
public:
    CHeld() : m_p(new AutoDeleteThreadObjectImpl<T>()) { m_p->AddRef(); }
    ~CHeld() { m_p->Release(); }
    CHeld(const CHeld&) = delete;
    CHeld& operator=(const CHeld&) = delete;
    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }

private:
    T* m_p;
};

// The channels of a writer's recording: codec 0 leaves the channel out.
struct SWriterSetup
{
    int32_t m_iVideoCodec = 0;
    int32_t m_iAudioCodec = 0;
    int32_t m_iSampleRate = 16000;
    int32_t m_iChannels = 1;
    int32_t m_iSampleBytes = 2;
    int32_t m_iAudioBitrate = 64000;
    int32_t m_iFrameRate = 10;
    int32_t m_iWidth = 160;
    int32_t m_iHeight = 120;
    int32_t m_iVideoBitrate = 0;
    WideString m_wsVideoName;
    WideString m_wsAudioName;
    WideString m_wsScrambleKey; // empty: not scrambled
};

inline WideString Wide(const std::string& sText)
{
    return WideString(sText.begin(), sText.end());
}

// Opens the next file of a writer as the recorder does; false when the
// writer would not.
inline bool OpenWriterFile(CFileFormatStreamWriter* pWriter, IMessagingHub* pHub, const std::string& sBasePath,
                           const WideString& wsExtension, int32_t iFormat, const SWriterSetup& setup,
                           CRecordingJournal* pJournal = nullptr)
{
    if (!pWriter->Create(Wide(sBasePath), wsExtension, u".mif"))
        return false;
    pWriter->SetFormatType(iFormat);
    pWriter->SetOwner(pHub);
    pWriter->SetJournal(pJournal);
    pWriter->SetChannels(1001, setup.m_iAudioCodec ? 0 : -1, setup.m_iVideoCodec ? 0 : -1);
    pWriter->m_VideoParameters.CompressionAlgorithm = setup.m_iVideoCodec;
    pWriter->m_VideoParameters.Index = setup.m_iVideoCodec ? 0 : -1;
    pWriter->m_VideoParameters.FrameRate = setup.m_iFrameRate;
    pWriter->m_VideoParameters.Width = setup.m_iWidth;
    pWriter->m_VideoParameters.Height = setup.m_iHeight;
    pWriter->m_VideoParameters.Bitrate = setup.m_iVideoBitrate;
    pWriter->m_VideoParameters.Name = setup.m_wsVideoName;
    pWriter->m_AudioParameters.CompressionAlgorithm = setup.m_iAudioCodec;
    pWriter->m_AudioParameters.Index = setup.m_iAudioCodec ? 0 : -1;
    pWriter->m_AudioParameters.SampleRate = setup.m_iSampleRate;
    pWriter->m_AudioParameters.NumberOfChannels = setup.m_iChannels;
    pWriter->m_AudioParameters.ChannelSampleSize = setup.m_iSampleBytes;
    pWriter->m_AudioParameters.Bitrate = setup.m_iAudioBitrate;
    pWriter->m_AudioParameters.Name = setup.m_wsAudioName;
    pWriter->SetEncryption(!setup.m_wsScrambleKey.empty(), setup.m_wsScrambleKey);
    pWriter->Prepare();
    return pWriter->WriteFileHeader();
}

// The records of a writer's ".mif" file (after its 4-byte version header).
inline std::vector<SMediaIndexRecord> ReadIndex(const std::string& sBase)
{
    const Bytes bytes = media_fixtures::ReadBytes(sBase + ".mif");
    std::vector<SMediaIndexRecord> records;
    if (bytes.size() >= 4)
        DecodeMediaIndexRecords(bytes.data() + 4, bytes.size() - 4, SMediaIndexRecord::CURRENT_VERSION, records,
                                1 << 24);
    return records;
}

// One writer of a container format fed hand-made packets, with the codec
// configuration records its hub hands out.
template <typename TWriter>
class CWriterLayoutTest : public ::testing::Test
{
protected:
    CWriterLayoutTest(const WideString& wsExtension, int32_t iFormat, const Bytes& audioConfig,
                      const Bytes& videoConfig)
        : m_wsExtension(wsExtension), m_iFormat(iFormat)
    {
        m_Hub->m_Audio = audioConfig;
        m_Hub->m_Video = videoConfig;
    }
    bool Open(const std::string& sName, const SWriterSetup& setup)
    {
        m_sBase = m_Folder.File(sName);
        return OpenWriterFile(m_Writer.Get(), m_Hub.Get(), m_sBase, m_wsExtension, m_iFormat, setup);
    }
    void Put(int32_t iChannelType, int64_t llTime, uint32_t uiFlags, const Bytes& payload)
    {
        m_Writer->SetCurrentPacket(iChannelType, llTime, uiFlags);
        m_Writer->Write(payload.data(), static_cast<int>(payload.size()));
    }

    media_fixtures::CScopedTempDir m_Folder;
    CHeld<CCodecHeaderHub> m_Hub;
    CHeld<TWriter> m_Writer;
    std::string m_sBase;

private:
    WideString m_wsExtension;
    int32_t m_iFormat;
};

// Recordings of ffmpeg-made media through a writer, checked as a player
// sees them.
class CWriterMediaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!media_fixtures::HaveMediaTools())
            GTEST_SKIP() << "ffmpeg is not installed";
    }

    // Sources for the setup; the feed and the units fed per channel. Sample
    // audio goes in pieces of m_uiSamplesPerPiece samples.
    bool MakeSources(const SWriterSetup& setup, const std::string& sEncoder, std::vector<SFeed>& feed,
                     size_t* puiVideo, size_t* puiAudio)
    {
        std::vector<SFeed> video;
        std::vector<SFeed> audio;
        *puiVideo = *puiAudio = 0;
        if (setup.m_iVideoCodec)
        {
            const bool bHEVC = setup.m_iVideoCodec == caHEVC;
            m_sVideoSource = bHEVC ? "video.hevc" : "video.h264";
            m_Video = media_fixtures::MakeMedia(
                m_Folder,
                "-f lavfi -i testsrc=size=160x120:rate=10 -t 2 -pix_fmt yuv420p " +
                    (bHEVC ? "-c:v libx265 -x265-params log-level=error:keyint=5:bframes=" + std::to_string(m_iBFrames) +
                                 " -f hevc"
                           : "-c:v libx264 -g 5 -bf " + std::to_string(m_iBFrames) + " " + sEncoder + " -f h264"),
                m_sVideoSource);
            if (m_Video.empty())
                return false;
            m_Hub->m_Video = media_fixtures::ExtradataInMP4(m_Folder, m_sVideoSource);
            video = VideoFeed(m_Video, setup.m_iVideoCodec, 100000);
            *puiVideo = video.size();
        }
        const std::string sSine = "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(setup.m_iSampleRate) +
                                  " -t 2 -ac 1 ";
        const std::string sRate = std::to_string(setup.m_iSampleRate);
        if (setup.m_iAudioCodec == caAAC)
        {
            m_Audio = media_fixtures::MakeMedia(m_Folder, sSine + "-c:a aac -b:a 64k -f adts", "audio.aac");
            if (m_Audio.empty())
                return false;
            m_Hub->m_Audio = media_fixtures::ExtradataInMP4(m_Folder, "audio.aac");
            audio = AudioFeed(m_Audio, setup.m_iSampleRate, 3);
            *puiAudio = media_fixtures::SplitADTS(m_Audio).size();
            m_sAudioSource = m_Folder.File("audio.aac");
            m_sAudioInput = "";
        }
        else if (setup.m_iAudioCodec == caG726)
        {
            // 4 bits a sample at 8 kHz: 4,000 bytes a second.
            m_Audio = media_fixtures::MakeMedia(m_Folder, sSine + "-c:a g726 -b:a 32k -f g726", "audio.g726");
            if (m_Audio.empty())
                return false;
            audio = SampleFeed(m_Audio, 4000, 80);
            *puiAudio = audio.size();
            m_sAudioSource = m_Folder.File("audio.g726");
            m_sAudioInput = "-f g726 -code_size 4 -ar 8000";
        }
        else if (setup.m_iAudioCodec)
        {
            const char* szFormat = setup.m_iAudioCodec == caPCM    ? "s16le"
                                   : setup.m_iAudioCodec == caPCMA ? "alaw"
                                                                   : "mulaw";
            const int32_t iBytes = setup.m_iAudioCodec == caPCM ? 2 : 1;
            m_Audio = media_fixtures::MakeMedia(m_Folder, sSine + "-f " + std::string(szFormat), "audio.raw");
            if (m_Audio.empty())
                return false;
            audio = SampleFeed(m_Audio, setup.m_iSampleRate * iBytes, m_uiSamplesPerPiece * size_t(iBytes));
            *puiAudio = audio.size();
            m_sAudioSource = m_Folder.File("audio.raw");
            m_sAudioInput = "-f " + std::string(szFormat) + " -ar " + sRate + " -ac 1";
        }
        feed = Merge(video, audio);
        return true;
    }

    media_fixtures::CScopedTempDir m_Folder;
    CHeld<CCodecHeaderHub> m_Hub;
    Bytes m_Video;
    Bytes m_Audio;
    std::string m_sVideoSource;
    std::string m_sAudioSource;
    std::string m_sAudioInput;
    size_t m_uiSamplesPerPiece = 160;
    // B-frames between the encoder's reference pictures.
    int32_t m_iBFrames = 0;
};

// An ADTS frame of the length (AAC LC, 16 kHz, mono, no CRC) whose payload
// bytes are the fill.
inline Bytes MakeADTSFrame(size_t uiLength, uint8_t uchFill)
{
    Bytes frame(uiLength, uchFill);
    frame[0] = 0xFF;
    frame[1] = 0xF1;
    frame[2] = 0x60; // LC, 16 kHz
    frame[3] = static_cast<uint8_t>(0x40 | ((uiLength >> 11) & 0x03));
    frame[4] = static_cast<uint8_t>(uiLength >> 3);
    frame[5] = static_cast<uint8_t>(((uiLength & 7) << 5) | 0x1F);
    frame[6] = 0xFC;
    return frame;
}

// An Annex B frame: a 4-byte start code, the NAL header byte, then fill up
// to the length.
inline Bytes MakeNalFrame(uint8_t uchHeader, size_t uiLength, uint8_t uchFill)
{
    Bytes frame(uiLength, uchFill);
    frame[0] = frame[1] = frame[2] = 0;
    frame[3] = 1;
    frame[4] = uchHeader;
    return frame;
}

inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline std::string Quote(const std::string& sPath)
{
    return doctest_tools::ShellQuote(sPath);
}

// What ffprobe and a full ffmpeg decode say about a file: empty for a file
// that plays cleanly.
inline std::string Errors(const std::string& sPath)
{
    std::string sOutput;
    doctest_tools::RunShell("ffprobe -v error " + Quote(sPath) + " 2>&1", &sOutput);
    std::string sDecode;
    doctest_tools::RunShell("ffmpeg -nostdin -v error -xerror -i " + Quote(sPath) + " -f null - 2>&1", &sDecode);
    return sOutput + sDecode;
}

// nb_frames (-1 when the container does not say) and nb_read_frames of a
// stream ("v:0", "a:0").
inline std::pair<int64_t, int64_t> FrameCounts(const std::string& sPath, const std::string& sStream)
{
    std::string sOutput;
    doctest_tools::RunShell("ffprobe -v error -count_frames -select_streams " + sStream +
                                " -show_entries stream=nb_frames,nb_read_frames -of default=nw=1 " + Quote(sPath) +
                                " 2>&1",
                            &sOutput);
    int64_t llFrames = -1;
    int64_t llRead = -1;
    std::istringstream lines(sOutput);
    std::string sLine;
    while (std::getline(lines, sLine))
    {
        if (sLine.rfind("nb_frames=", 0) == 0 && sLine != "nb_frames=N/A")
            llFrames = std::atoll(sLine.c_str() + 10);
        else if (sLine.rfind("nb_read_frames=", 0) == 0)
            llRead = std::atoll(sLine.c_str() + 15);
    }
    return {llFrames, llRead};
}

// Packets of a stream as the demuxer gives them.
inline int64_t PacketCount(const std::string& sPath, const std::string& sStream)
{
    std::string sOutput;
    doctest_tools::RunShell("ffprobe -v error -count_packets -select_streams " + sStream +
                                " -show_entries stream=nb_read_packets -of default=nw=1:nk=1 " + Quote(sPath) + " 2>&1",
                            &sOutput);
    return std::atoll(sOutput.c_str());
}

// A stream's duration; the container's when the stream does not give one.
inline double StreamDuration(const std::string& sPath, const std::string& sStream)
{
    std::string sOutput;
    doctest_tools::RunShell("ffprobe -v error -select_streams " + sStream +
                                " -show_entries stream=duration -of default=nw=1:nk=1 " + Quote(sPath) + " 2>&1",
                            &sOutput);
    if (sOutput.rfind("N/A", 0) == 0 || sOutput.empty())
        doctest_tools::RunShell("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " +
                                    Quote(sPath) + " 2>&1",
                                &sOutput);
    return std::atof(sOutput.c_str());
}

// The hashes of the decoded frames of one stream, in order. sInput may
// carry input options before the path (raw sample formats).
inline std::vector<std::string> DecodedHashes(const std::string& sPath, const std::string& sStream,
                                              const std::string& sInputOptions = "")
{
    std::string sOutput;
    doctest_tools::RunShell("ffmpeg -nostdin -v error " + sInputOptions + " -i " + Quote(sPath) + " -map 0:" +
                                sStream.substr(0, 1) + ":0 -f framemd5 - 2>&1",
                            &sOutput);
    std::vector<std::string> hashes;
    std::istringstream lines(sOutput);
    std::string sLine;
    while (std::getline(lines, sLine))
    {
        if (sLine.empty() || sLine[0] == '#')
            continue;
        const size_t uiComma = sLine.rfind(',');
        if (uiComma != std::string::npos)
            hashes.push_back(sLine.substr(uiComma + 1));
    }
    return hashes;
}

// The presentation times of a stream's frames in microseconds, in the
// order the decoder gives them (shown order).
inline std::vector<int64_t> ShownTimes(const std::string& sPath, const std::string& sStream)
{
    std::string sOutput;
    doctest_tools::RunShell("ffprobe -v error -select_streams " + sStream +
                                " -show_frames -show_entries frame=pts_time -of csv=p=0 " + Quote(sPath) + " 2>&1",
                            &sOutput);
    std::vector<int64_t> times;
    std::istringstream lines(sOutput);
    std::string sLine;
    while (std::getline(lines, sLine))
        if (!sLine.empty())
            times.push_back(std::llround(std::atof(sLine.c_str()) * 1e6));
    return times;
}

// The differences between consecutive shown times.
inline std::vector<int64_t> ShownSteps(const std::string& sPath, const std::string& sStream)
{
    const std::vector<int64_t> times = ShownTimes(sPath, sStream);
    std::vector<int64_t> steps;
    for (size_t i = 1; i < times.size(); ++i)
        steps.push_back(times[i] - times[i - 1]);
    return steps;
}

// One MD5 of all decoded samples of a stream, however the frames are cut.
inline std::string DecodedStreamHash(const std::string& sPath, const std::string& sStream,
                                     const std::string& sInputOptions = "")
{
    std::string sOutput;
    doctest_tools::RunShell("ffmpeg -nostdin -v error " + sInputOptions + " -i " + Quote(sPath) + " -map 0:" +
                                sStream.substr(0, 1) + ":0 -f md5 - 2>&1",
                            &sOutput);
    return sOutput;
}
} // namespace writer_feeds
