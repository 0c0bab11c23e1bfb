/*
 * Writes and reads the encoding of one video or audio channel as a child of a given parent
 * element. Write and Read go through two templates that add or find that child and hand it to the
 * record's Sync, where bWrite picks the direction. Each Sync runs SyncCommonFields first, which on
 * a write also declares the namespace, and then handles its own fields.
 */
#include "records/ChannelParameters.h"

#include "foundation/TraceFrame.h"
#include "records/CompressionAlgorithms.h"

namespace
{
constexpr char16_t VIDEO_CHANNEL_ELEMENT[] = u"kzt:VideoChannel";
constexpr char16_t AUDIO_CHANNEL_ELEMENT[] = u"kzt:AudioChannel";

// A template because the shared base has no Sync: the call must reach the one of the concrete
// record.
template <typename TRecord>
void WriteChannel(TRecord& record, CXMLElement parent, const char16_t* wszElement)
{
    CXMLElement element = AddRecordElement(parent, wszElement);
    if (element.IsValid())
        record.Sync(element, true);
}

template <typename TRecord>
bool ReadChannel(TRecord& record, CXMLElement parent, const char16_t* wszElement)
{
    // Without such a child the function returns before Sync, so the record keeps its values.
    CXMLElement element = parent.GetChild(wszElement);
    if (!element.IsValid())
        return false;
    record.Sync(element, false);
    return true;
}
}

void SChannelParameters::SyncCommonFields(CXMLElement element, bool bWrite)
{
    // Done before the first prefixed name is written. Both Sync methods rely on this call and
    // declare nothing themselves.
    if (bWrite)
        DeclareProductNamespace(element);
    XMLSyncElementValue(element, u"kzt:Name", bWrite, Name);
    XMLSyncElementValue(element, u"kzt:Bitrate", bWrite, Bitrate);
    XMLSyncEnumChild(element, u"kzt:CompressionAlgorithm", COMPRESSION_ALGORITHM_NAMES, bWrite, CompressionAlgorithm);
    XMLSyncAttributeValue(element, u"kzt:Index", bWrite, Index);
}

void SVideoChannelParameters::Write(CXMLElement parent)
{
    TRACE_FRAME("VCP::W");
    WriteChannel(*this, parent, VIDEO_CHANNEL_ELEMENT);
}

bool SVideoChannelParameters::Read(CXMLElement parent)
{
    TRACE_FRAME("VCP::R");
    return ReadChannel(*this, parent, VIDEO_CHANNEL_ELEMENT);
}

void SVideoChannelParameters::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("VCP::S");
    TRACE_WATCH(bWrite);
    SyncCommonFields(element, bWrite);
    // Width and Height are attributes of this child, whereas Rotation below sits on the channel
    // element itself.
    CXMLElement imageSize = SyncChild(element, u"kzt:ImageSize", bWrite);
    XMLSyncAttributeValue(imageSize, u"kzt:Width", bWrite, Width);
    XMLSyncAttributeValue(imageSize, u"kzt:Height", bWrite, Height);
    XMLSyncElementValue(element, u"kzt:FrameRate", bWrite, FrameRate);
    XMLSyncElementValue(element, u"kzt:Deinterlace", bWrite, Deinterlace);
    XMLSyncAttributeValue(element, u"kzt:Rotation", bWrite, Rotation);
}

void SAudioChannelParameters::Write(CXMLElement parent)
{
    TRACE_FRAME("ACP::W");
    WriteChannel(*this, parent, AUDIO_CHANNEL_ELEMENT);
}

bool SAudioChannelParameters::Read(CXMLElement parent)
{
    TRACE_FRAME("ACP::R");
    return ReadChannel(*this, parent, AUDIO_CHANNEL_ELEMENT);
}

void SAudioChannelParameters::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("ACP::S");
    TRACE_WATCH(bWrite);
    // Comes first because it also declares the namespace for the fields below.
    SyncCommonFields(element, bWrite);
    XMLSyncElementValue(element, u"kzt:SampleRate", bWrite, SampleRate);
    XMLSyncElementValue(element, u"kzt:NumberOfChannels", bWrite, NumberOfChannels);
    XMLSyncElementValue(element, u"kzt:ChannelSampleSize", bWrite, ChannelSampleSize);
}
