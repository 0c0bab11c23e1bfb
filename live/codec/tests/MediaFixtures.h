#pragma once
// Media made by ffmpeg at test time: H.264 and HEVC Annex B streams and ADTS
// AAC written into a temporary folder, the decoder configuration ffmpeg puts
// into an MP4 made from them (read back with ffprobe), and the cutting of
// those files as devices send them. Tests skip when ffmpeg is missing.

#include "documents/tests/DocumentsTestTools.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace media_fixtures
{
using doctest_tools::CScopedTempDir;
using Bytes = std::vector<uint8_t>;

inline bool HaveMediaTools()
{
    return doctest_tools::RunShell("ffmpeg -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1") == 0;
}

inline Bytes ReadBytes(const std::string& sPath)
{
    const std::string sText = doctest_tools::ReadFileBytes(sPath);
    return Bytes(sText.begin(), sText.end());
}

// Runs ffmpeg with the arguments, writing sName in the folder; the file's
// bytes, empty when ffmpeg failed.
inline Bytes MakeMedia(const CScopedTempDir& folder, const std::string& sArguments, const std::string& sName)
{
    const std::string sPath = folder.File(sName);
    const std::string sCommand = "ffmpeg -nostdin -v error -y " + sArguments + " '" + sPath + "' 2>&1";
    std::string sOutput;
    if (doctest_tools::RunShell(sCommand, &sOutput) != 0)
        return {};
    return ReadBytes(sPath);
}

// One second of a test picture, one key frame every five pictures.
inline Bytes MakeH264(const CScopedTempDir& folder, const std::string& sProfile, const std::string& sPixelFormat,
                      const std::string& sName)
{
    return MakeMedia(folder,
                     "-f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt " + sPixelFormat +
                         " -c:v libx264 -profile:v " + sProfile + " -g 5 -bf 0 -f h264",
                     sName);
}

inline Bytes MakeHEVC(const CScopedTempDir& folder, const std::string& sPixelFormat, const std::string& sName)
{
    return MakeMedia(folder,
                     "-f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt " + sPixelFormat +
                         " -c:v libx265 -x265-params log-level=error:keyint=5 -f hevc",
                     sName);
}

inline Bytes MakeAAC(const CScopedTempDir& folder, int iSampleRate, int iChannels, const std::string& sName)
{
    return MakeMedia(folder,
                     "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(iSampleRate) +
                         " -t 0.5 -ac " + std::to_string(iChannels) + " -c:a aac -f adts",
                     sName);
}

// The extradata ffmpeg writes when it copies the named file of the folder
// into an MP4; empty when that fails.
inline Bytes ExtradataInMP4(const CScopedTempDir& folder, const std::string& sName)
{
    const std::string sSource = folder.File(sName);
    const std::string sMP4 = folder.File(sName + ".mp4");
    std::string sOutput;
    if (doctest_tools::RunShell("ffmpeg -nostdin -v error -y -i '" + sSource + "' -c copy '" + sMP4 + "' 2>&1",
                                &sOutput) != 0)
        return {};
    if (doctest_tools::RunShell("ffprobe -v error -show_data -show_streams '" + sMP4 + "' 2>&1", &sOutput) != 0)
        return {};
    // "extradata=" is followed by hex dump lines: an 8-digit offset, ": ",
    // eight groups of four hex digits (fewer on the last line), two spaces
    // and the characters.
    Bytes data;
    const size_t uiStart = sOutput.find("extradata=\n");
    if (uiStart == std::string::npos)
        return {};
    size_t uiLine = uiStart + 11;
    while (uiLine < sOutput.size())
    {
        const size_t uiEnd = sOutput.find('\n', uiLine);
        const std::string sLine = sOutput.substr(uiLine, uiEnd == std::string::npos ? std::string::npos : uiEnd - uiLine);
        if (sLine.size() < 10 || sLine[8] != ':')
            break;
        const std::string sHex = sLine.substr(10, 39);
        std::string sDigits;
        for (char c : sHex)
            if (c != ' ')
                sDigits += c;
        for (size_t i = 0; i + 1 < sDigits.size(); i += 2)
            data.push_back(static_cast<uint8_t>(std::stoi(sDigits.substr(i, 2), nullptr, 16)));
        if (uiEnd == std::string::npos)
            break;
        uiLine = uiEnd + 1;
    }
    return data;
}

// The NAL units of an Annex B stream, without start codes.
inline std::vector<Bytes> SplitAnnexB(const Bytes& stream)
{
    std::vector<size_t> starts; // first byte after each start code
    for (size_t i = 0; i + 2 < stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
        {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k)
    {
        size_t uiEnd = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (uiEnd > starts[k] && stream[uiEnd - 1] == 0)
            --uiEnd;
        if (uiEnd > starts[k])
            units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                               stream.begin() + static_cast<std::ptrdiff_t>(uiEnd));
    }
    return units;
}

// The frames of an ADTS stream, headers included.
inline std::vector<Bytes> SplitADTS(const Bytes& stream)
{
    std::vector<Bytes> frames;
    size_t uiPosition = 0;
    while (uiPosition + 7 <= stream.size() && stream[uiPosition] == 0xFF && (stream[uiPosition + 1] & 0xF0) == 0xF0)
    {
        const size_t uiLength = ((size_t(stream[uiPosition + 3]) & 3) << 11) | (size_t(stream[uiPosition + 4]) << 3) |
                                (size_t(stream[uiPosition + 5]) >> 5);
        if (uiLength < 7 || uiPosition + uiLength > stream.size())
            break;
        frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(uiPosition),
                            stream.begin() + static_cast<std::ptrdiff_t>(uiPosition + uiLength));
        uiPosition += uiLength;
    }
    return frames;
}

// A device's packet payloads for one NAL unit: a 4-byte start code and the
// unit, in pieces of at most iMaxPacket bytes.
struct SDevicePiece
{
    Bytes payload;
    uint32_t uiFlags = 0;
};

inline std::vector<SDevicePiece> CutUnit(const Bytes& unit, size_t uiMaxPacket)
{
    Bytes whole = {0, 0, 0, 1};
    whole.insert(whole.end(), unit.begin(), unit.end());
    std::vector<SDevicePiece> pieces;
    for (size_t uiAt = 0; uiAt < whole.size(); uiAt += uiMaxPacket)
    {
        SDevicePiece piece;
        const size_t uiEnd = std::min(whole.size(), uiAt + uiMaxPacket);
        piece.payload.assign(whole.begin() + static_cast<std::ptrdiff_t>(uiAt),
                             whole.begin() + static_cast<std::ptrdiff_t>(uiEnd));
        piece.uiFlags = (uiAt == 0 ? 0x01u : 0u) | (uiEnd == whole.size() ? 0x02u : 0u);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}
} // namespace media_fixtures
