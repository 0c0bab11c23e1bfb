/*
 * Maps the recordings list to and from XML with one field routine that serves both directions, and
 * answers lookups on the list. The outer routines turn an element and a direction into a field
 * helper, which hands each entry to that routine.
 */
#include "records/MediaRecorderStatus.h"

#include "foundation/TraceFrame.h"
#include "records/ElementFields.h"

namespace
{
void SyncRecording(CElementFields& f, SChannelIdentifier& entry)
{
    // Both attributes go first, since a start tag is complete once its first child is written.
    f.Attribute(u"kzt:Identifier", entry.Identifier);
    f.Attribute(u"kzt:Manual", entry.Manual);
    f.Element(u"kzt:DeviceID", entry.DeviceID);
    CElementFields(f, u"kzt:VideoChannel").Attribute(u"kzt:Index", entry.VideoChannel);
    CElementFields(f, u"kzt:AudioChannel").Attribute(u"kzt:Index", entry.AudioChannel);
}
}

int32_t SMediaRecorderStatus::FindChannelIdentifier(int32_t iDeviceID, int32_t iVideoChannel, int32_t iAudioChannel,
                                                    bool bManualOnly) const
{
    TRACE_FRAME("MRS::FCI");
    TRACE_WATCH(iDeviceID);
    for (const SChannelIdentifier& entry : Recordings)
    {
        // With entry 4 automatic and entry 9 manual on the same device and channels, a plain
        // search answers 4 and a manual-only one 9.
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
    CElementFields fields(parent, bWrite);
    SyncRecordings(fields);
}

void SMediaRecorderStatus::SyncRecordings(CElementFields& parent)
{
    parent.List(RECORDINGS_ELEMENT, u"kzt:Recording", Recordings, SyncRecording);
}

void SMediaRecorderStatus::Write(CXMLElement parent)
{
    TRACE_FRAME("MRS::W");
    CXMLElement element = AddRecordElement(parent, MEDIA_RECORDER_STATUS_ELEMENT);
    if (element.IsValid())
        SyncRecordings(element, true);
}

bool SMediaRecorderStatus::Read(CXMLElement element)
{
    TRACE_FRAME("MRS::R");
    // Runs before the validity test, so don't count on the old list surviving a false result.
    SyncRecordings(element, false);
    return element.IsValid();
}
