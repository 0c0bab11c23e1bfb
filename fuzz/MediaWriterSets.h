#pragma once
// Recording sets made by the real writers from synthetic H.264, AAC and PCM
// units, for the targets that cut or feed them.

#include "fuzz/MediaFuzzSupport.h"
#include "records/CompressionAlgorithms.h"

#include <map>
#include <string>
#include <utility>

namespace fuzzmedia
{
inline std::vector<uint8_t> H264Unit(uint8_t byHeader, size_t uiBody, uint8_t bySeed)
{
    std::vector<uint8_t> unit = {0, 0, 0, 1, byHeader};
    for (size_t i = 0; i < uiBody; ++i)
        unit.push_back(static_cast<uint8_t>(bySeed + i * 7 + 3));
    return unit;
}

inline std::vector<uint8_t> ADTSFrame(int iPayload, uint8_t bySeed)
{
    const int iLength = iPayload + 7;
    std::vector<uint8_t> frame = {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x80 | ((iLength >> 11) & 3)),
                                  static_cast<uint8_t>(iLength >> 3), static_cast<uint8_t>(((iLength & 7) << 5) | 0x1F),
                                  0xFC};
    for (int i = 0; i < iPayload; ++i)
        frame.push_back(static_cast<uint8_t>(bySeed + i));
    return frame;
}

inline const char16_t* MediaExtension(int32_t iFormat)
{
    switch (iFormat)
    {
    case FILE_FORMAT_RAW:
        return u".H264";
    case FILE_FORMAT_FLV:
        return u".flv";
    case FILE_FORMAT_AVI:
        return u".avi";
    case FILE_FORMAT_MP4:
        return u".mp4";
    default:
        return u".WAV";
    }
}

// A writer of the format set up for H.264 video and AAC audio (PCM alone for
// WAV) of device 42, with its first file created at the base path.
inline CFileFormatStreamWriter* OpenWriter(int32_t iFormat, const std::string& sBase)
{
    CFileFormatStreamWriter* pWriter = CreateFileFormatStreamWriter(iFormat);
    FUZZ_CHECK(pWriter != nullptr);
    if (!pWriter->Create(Wide(sBase), MediaExtension(iFormat), u".mif"))
    {
        pWriter->Release();
        return nullptr;
    }
    const bool bWAV = iFormat == FILE_FORMAT_WAV;
    pWriter->SetChannels(42, 0, bWAV ? -1 : 0);
    pWriter->m_VideoParameters.CompressionAlgorithm = caH264;
    pWriter->m_VideoParameters.Width = 160;
    pWriter->m_VideoParameters.Height = 120;
    pWriter->m_VideoParameters.FrameRate = 25;
    pWriter->m_AudioParameters.CompressionAlgorithm = bWAV ? caPCM : caAAC;
    pWriter->m_AudioParameters.SampleRate = bWAV ? 8000 : 16000;
    pWriter->m_AudioParameters.NumberOfChannels = 1;
    pWriter->m_AudioParameters.ChannelSampleSize = 2;
    pWriter->Prepare();
    if (!pWriter->WriteFileHeader())
    {
        pWriter->DiscardFiles();
        pWriter->Release();
        return nullptr;
    }
    return pWriter;
}

inline void WritePacket(CFileFormatStreamWriter* pWriter, int32_t iChannelType, int64_t llTime, uint32_t uiFlags,
                        const std::vector<uint8_t>& data)
{
    pWriter->SetCurrentPacket(iChannelType, llTime, uiFlags);
    pWriter->Write(data.data(), static_cast<int>(data.size()));
}

// Two seconds of 25 fps video (a key frame each second) with 16 kHz AAC, or
// PCM for WAV, left unclosed when bClose is false (as a killed process
// leaves it).
inline bool MakeRecording(int32_t iFormat, const std::string& sBase, bool bClose)
{
    CFileFormatStreamWriter* pWriter = OpenWriter(iFormat, sBase);
    if (!pWriter)
        return false;
    int64_t llAudio = 0;
    for (int iFrame = 0; iFrame < 50; ++iFrame)
    {
        const int64_t llTime = iFrame * 40000LL;
        if (iFormat != FILE_FORMAT_WAV)
        {
            std::vector<uint8_t> frame;
            if (iFrame % 25 == 0)
            {
                frame = H264Unit(0x67, 12, 0x42);
                std::vector<uint8_t> pps = H264Unit(0x68, 4, 0x11);
                std::vector<uint8_t> idr = H264Unit(0x65, 300, static_cast<uint8_t>(iFrame));
                frame.insert(frame.end(), pps.begin(), pps.end());
                frame.insert(frame.end(), idr.begin(), idr.end());
            }
            else
            {
                frame = H264Unit(0x41, 80 + iFrame, static_cast<uint8_t>(iFrame));
            }
            WritePacket(pWriter, MEDIA_CHANNEL_VIDEO, llTime, iFrame % 25 == 0 ? 0x18 : 0, frame);
        }
        while (llAudio <= llTime)
        {
            if (iFormat == FILE_FORMAT_WAV)
                WritePacket(pWriter, MEDIA_CHANNEL_AUDIO, llAudio, 0,
                            std::vector<uint8_t>(640, static_cast<uint8_t>(llAudio / 1000)));
            else
                WritePacket(pWriter, MEDIA_CHANNEL_AUDIO, llAudio, 0,
                            ADTSFrame(40, static_cast<uint8_t>(llAudio / 1000)));
            llAudio += iFormat == FILE_FORMAT_WAV ? 40000 : 64000;
        }
    }
    if (bClose)
        pWriter->Close();
    pWriter->Release();
    return true;
}
// The media and index bytes of a recording of the format, made once per
// process (closed, or left as a crash leaves it) and kept in memory.
inline const std::pair<std::vector<uint8_t>, std::vector<uint8_t>>& CachedRecording(int32_t iFormat, bool bClosed)
{
    static std::map<std::pair<int32_t, bool>, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> s_Made;
    auto& made = s_Made[{iFormat, bClosed}];
    if (made.second.empty())
    {
        const std::string sBase = ProcessFolder() + "/template" + std::to_string(iFormat) + (bClosed ? "c" : "o");
        FUZZ_CHECK(MakeRecording(iFormat, sBase, bClosed));
        made.first = ReadAll(sBase + ToUtf8(MediaExtension(iFormat)));
        made.second = ReadAll(sBase + ".mif");
        FUZZ_CHECK(!made.second.empty());
    }
    return made;
}

// Up to iMost (32-bit offset, byte, target) triples of the input: the byte
// replaces the one at the offset (modulo the size) of the media, or of the
// index when bit 0 of the target is set.
inline void OverwriteBytes(CFuzzInput& input, std::vector<uint8_t>& media, std::vector<uint8_t>& index, int iMost)
{
    for (int i = 0; i < iMost && input.Remaining() >= 6; ++i)
    {
        const uint32_t uiOffset = input.TakeUInt32();
        const uint8_t byValue = input.TakeByte();
        std::vector<uint8_t>& target = (input.TakeByte() & 1) ? index : media;
        if (!target.empty())
            target[uiOffset % target.size()] = byValue;
    }
}
} // namespace fuzzmedia
