#pragma once
// The encoding of one video or audio channel at one moment. Plain records
// with their own writer and reader of a "kzt:VideoChannel" or
// "kzt:AudioChannel" element inside a given parent element.

#include "documents/XMLDocument.h"
#include "foundation/WideText.h"

#include <cstdint>

// The four fields both records begin with.
struct SChannelParameters
{
    WideString Name;
    int32_t CompressionAlgorithm = 0;
    // -1: no channel.
    int32_t Index = -1;
    int32_t Bitrate = 0;

protected:
    void SyncCommonFields(CXMLElement element, bool bWrite);
};

struct SVideoChannelParameters : SChannelParameters
{
    // Appends a new "kzt:VideoChannel" to the parent (also when one exists).
    void Write(CXMLElement parent);
    // Reads the first "kzt:VideoChannel" of the parent as an overlay; false,
    // record unchanged, when there is none.
    bool Read(CXMLElement parent);
    void Sync(CXMLElement element, bool bWrite);

    int32_t Width = 0;
    int32_t Height = 0;
    int32_t FrameRate = 0;
    int32_t Rotation = 0;
    bool Deinterlace = false;
};

struct SAudioChannelParameters : SChannelParameters
{
    // Appends a new "kzt:AudioChannel" to the parent (also when one exists).
    void Write(CXMLElement parent);
    // Reads the first "kzt:AudioChannel" of the parent; false when none.
    bool Read(CXMLElement parent);
    void Sync(CXMLElement element, bool bWrite);

    int32_t SampleRate = 0;
    int32_t NumberOfChannels = 0;
    int32_t ChannelSampleSize = 0;
};
