#pragma once
// The compression algorithms of the protocol: the names every record uses for
// codecs, the media kind that picks a configuration's video or audio list, and
// the RTP payload type live streaming announces.

#include "records/RecordConventions.h"

#include <cstdint>
#include <vector>

enum ECompressionAlgorithm : int32_t
{
    caUndefined = 0,
    caPCMA = 1,
    caPCMU = 2,
    caG726 = 3,
    caPCM = 4,
    caAAC = 5,
    caJPEG = 6,
    caH264 = 7,
    caVP8 = 8,
    caVP9 = 9,
    caHEVC = 10,
};

enum ECompressionMediaKind : int32_t
{
    cmkNone = 0,
    cmkVideo = 1,
    cmkAudio = 2,
};

inline constexpr SXMLEnumName COMPRESSION_ALGORITHM_NAMES[] = {
    {caUndefined, u"Undefined"}, {caPCMA, u"PCMA"}, {caPCMU, u"PCMU"}, {caG726, u"G726"},
    {caPCM, u"PCM"},             {caAAC, u"AAC"},   {caJPEG, u"JPEG"}, {caH264, u"H264"},
    {caVP8, u"VP8"},             {caVP9, u"VP9"},   {caHEVC, u"HEVC"},
};

struct SCompressionAlgorithmInfo
{
    int32_t m_iCode;
    int32_t m_iMediaKind;
    int32_t m_iPayloadType;
};

inline constexpr SCompressionAlgorithmInfo COMPRESSION_ALGORITHM_INFO[] = {
    {caUndefined, cmkNone, -1}, {caPCMA, cmkAudio, 8},   {caPCMU, cmkAudio, 0},   {caG726, cmkAudio, 96},
    {caPCM, cmkAudio, 10},      {caAAC, cmkAudio, 96},   {caJPEG, cmkVideo, 26},  {caH264, cmkVideo, 97},
    {caVP8, cmkVideo, 98},      {caVP9, cmkVideo, 99},   {caHEVC, cmkVideo, 100},
};

// The name of a code; null for a code without a row.
const char16_t* GetCompressionAlgorithmName(int32_t iCode);
// The media kind of a code (cmkNone for an unknown one).
int32_t GetCompressionAlgorithmMediaKind(int32_t iCode);
// The RTP payload type of a code (-1 for an unknown one).
int32_t GetCompressionAlgorithmPayloadType(int32_t iCode);

// A list of codes as repeated children holding names. Writing leaves no child
// for a code without a row; reading skips names without a row.
void XMLSyncCompressionAlgorithmList(const char16_t* wszEntryName, CXMLElement container, bool bWrite,
                                     std::vector<int32_t>& list);
