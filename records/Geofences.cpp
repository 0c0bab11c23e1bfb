#include "records/Geofences.h"

#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceEvent.h"

namespace
{
constexpr char16_t FENCE[] = u"kzt:Fence";
constexpr int32_t EVENT_ZONE_ENTRY = 83;
constexpr int32_t EVENT_ZONE_EXIT = 84;

void SyncVertex(CXMLElement element, bool bWrite, SFenceVertex& vertex)
{
    XMLSyncAttributeValue(element, u"kzt:Latitude", bWrite, vertex.Latitude);
    XMLSyncAttributeValue(element, u"kzt:Longitude", bWrite, vertex.Longitude);
}

// "kzt:Entry" or "kzt:Exit" with its "kzt:OutputPort".
void SyncAction(CXMLElement element, bool bWrite, SFenceAction& action)
{
    XMLSyncAttributeValue(element, u"kzt:SMS", bWrite, action.SMS);
    XMLSyncAttributeValue(element, u"kzt:Alarm", bWrite, action.Alarm);
    CXMLElement port = SyncChild(element, u"kzt:OutputPort", bWrite);
    XMLSyncAttributeValue(port, u"kzt:Index", bWrite, action.OutputPortIndex);
    XMLSyncAttributeValue(port, u"kzt:Value", bWrite, action.OutputPortValue);
}
}

void SFence::Sync(CXMLElement element, bool bWrite)
{
    XMLSyncAttributeValue(element, u"kzt:Name", bWrite, Name);
    XMLSyncAttributeValue(element, u"kzt:Color", bWrite, Color);
    XMLSyncAttributeValue(element, u"kzt:Inside", bWrite, Inside);
    XMLSyncRecordList(u"kzt:Vertex", SyncChild(element, u"kzt:Boundary", bWrite), bWrite, Boundary, SyncVertex);
    SyncAction(SyncChild(element, u"kzt:Entry", bWrite), bWrite, Entry);
    SyncAction(SyncChild(element, u"kzt:Exit", bWrite), bWrite, Exit);
}

void SyncFencesList(FencesList& fences, CXMLElement container, bool bWrite)
{
    TRACE_FRAME("SFL");
    TRACE_WATCH(bWrite);
    XMLSyncRecordList(FENCE, container, bWrite, fences,
                      [](CXMLElement element, bool bFenceWrite, SFence& fence) { fence.Sync(element, bFenceWrite); });
}

bool HasFenceAlarm(const FencesList& fences)
{
    TRACE_FRAME("HFA");
    for (const SFence& fence : fences)
    {
        if (fence.Inside ? fence.Entry.Alarm : fence.Exit.Alarm)
            return true;
    }
    return false;
}

void ApplyZoneEvent(FencesList& fences, const SCaptureDeviceEvent& event)
{
    TRACE_FRAME("AZE");
    TRACE_WATCH(event.Type);
    TRACE_WATCH(event.Index);
    if ((event.Type != EVENT_ZONE_ENTRY && event.Type != EVENT_ZONE_EXIT) || !IsListIndex(fences, event.Index))
        return;
    fences[static_cast<size_t>(event.Index)].Inside = event.Type == EVENT_ZONE_ENTRY;
}

bool GetFenceName(const FencesList& fences, int32_t iIndex, WideString& wsName)
{
    if (!IsListIndex(fences, iIndex))
        return false;
    wsName = fences[static_cast<size_t>(iIndex)].Name;
    return true;
}
