#include "records/ChannelParameters.h"

#include "foundation/TraceFrame.h"
#include "records/CompressionAlgorithms.h"

namespace
{
constexpr char16_t VIDEO_CHANNEL_ELEMENT[] = u"kzt:VideoChannel";
constexpr char16_t AUDIO_CHANNEL_ELEMENT[] = u"kzt:AudioChannel";

// The four fields both records begin with.
void SyncCommonFields(CXMLElement element, bool bWrite, WideString& wsName, int32_t& iBitrate,
                      int32_t& iCompressionAlgorithm, int32_t& iIndex)
{
    XMLSyncElementValue(element, u"kzt:Name", bWrite, wsName);
    XMLSyncElementValue(element, u"kzt:Bitrate", bWrite, iBitrate);
    XMLSyncEnumChild(element, u"kzt:CompressionAlgorithm", COMPRESSION_ALGORITHM_NAMES,
                       bWrite, iCompressionAlgorithm);
    XMLSyncAttributeValue(element, u"kzt:Index", bWrite, iIndex);
}
}

void SVideoChannelParameters::Write(CXMLElement parent)
{
    TRACE_FRAME("VCP::W");
    CXMLElement element = parent.AddChild(VIDEO_CHANNEL_ELEMENT, XML_PRODUCT_NAMESPACE);
    if (element.IsValid())
        Sync(element, true);
}

bool SVideoChannelParameters::Read(CXMLElement parent)
{
    TRACE_FRAME("VCP::R");
    CXMLElement element = parent.GetChild(VIDEO_CHANNEL_ELEMENT);
    if (!element.IsValid())
        return false;
    Sync(element, false);
    return true;
}

void SVideoChannelParameters::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("VCP::S");
    TRACE_WATCH(bWrite);
    if (bWrite)
        DeclareProductNamespace(element);
    SyncCommonFields(element, bWrite, Name, Bitrate, CompressionAlgorithm, Index);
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
    CXMLElement element = parent.AddChild(AUDIO_CHANNEL_ELEMENT, XML_PRODUCT_NAMESPACE);
    if (element.IsValid())
        Sync(element, true);
}

bool SAudioChannelParameters::Read(CXMLElement parent)
{
    TRACE_FRAME("ACP::R");
    CXMLElement element = parent.GetChild(AUDIO_CHANNEL_ELEMENT);
    if (!element.IsValid())
        return false;
    Sync(element, false);
    return true;
}

void SAudioChannelParameters::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("ACP::S");
    TRACE_WATCH(bWrite);
    if (bWrite)
        DeclareProductNamespace(element);
    SyncCommonFields(element, bWrite, Name, Bitrate, CompressionAlgorithm, Index);
    XMLSyncElementValue(element, u"kzt:SampleRate", bWrite, SampleRate);
    XMLSyncElementValue(element, u"kzt:NumberOfChannels", bWrite, NumberOfChannels);
    XMLSyncElementValue(element, u"kzt:ChannelSampleSize", bWrite, ChannelSampleSize);
}
