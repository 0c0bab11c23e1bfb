#include "records/MediaRecorderStatus.h"

#include "foundation/TraceFrame.h"

namespace
{
void SyncRecording(CXMLElement element, bool bWrite, SChannelIdentifier& entry)
{
    XMLSyncAttributeValue(element, u"kzt:Identifier", bWrite, entry.Identifier);
    XMLSyncAttributeValue(element, u"kzt:Manual", bWrite, entry.Manual);
    XMLSyncElementValue(element, u"kzt:DeviceID", bWrite, entry.DeviceID);
    XMLSyncAttributeValue(SyncChild(element, u"kzt:VideoChannel", bWrite), u"kzt:Index", bWrite, entry.VideoChannel);
    XMLSyncAttributeValue(SyncChild(element, u"kzt:AudioChannel", bWrite), u"kzt:Index", bWrite, entry.AudioChannel);
}
}

int32_t SMediaRecorderStatus::FindChannelIdentifier(int32_t iDeviceID, int32_t iVideoChannel, int32_t iAudioChannel,
                                                    bool bManualOnly) const
{
    TRACE_FRAME("MRS::FCI");
    TRACE_WATCH(iDeviceID);
    for (const SChannelIdentifier& entry : Recordings)
    {
        if (entry.DeviceID == iDeviceID && entry.VideoChannel == iVideoChannel && entry.AudioChannel == iAudioChannel &&
            (!bManualOnly || entry.Manual))
            return entry.Identifier;
    }
    return -1;
}

void SMediaRecorderStatus::RemoveAutomaticEntries()
{
    TRACE_FRAME("MRS::RAE");
    std::erase_if(Recordings, [](const SChannelIdentifier& entry) { return !entry.Manual; });
}

void SMediaRecorderStatus::SyncRecordings(CXMLElement parent, bool bWrite)
{
    TRACE_FRAME("MRS::SR");
    TRACE_WATCH(bWrite);
    if (bWrite)
        DeclareProductNamespace(parent);
    XMLSyncRecordList(u"kzt:Recording", SyncChild(parent, RECORDINGS_ELEMENT, bWrite), bWrite, Recordings,
                      SyncRecording);
}

void SMediaRecorderStatus::Write(CXMLElement parent)
{
    TRACE_FRAME("MRS::W");
    CXMLElement element = parent.AddChild(MEDIA_RECORDER_STATUS_ELEMENT, XML_PRODUCT_NAMESPACE);
    if (element.IsValid())
        SyncRecordings(element, true);
}

bool SMediaRecorderStatus::Read(CXMLElement element)
{
    TRACE_FRAME("MRS::R");
    SyncRecordings(element, false);
    return element.IsValid();
}
