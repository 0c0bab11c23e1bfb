/*
 * Converts geofences to and from XML and keeps track of which side of each fence the device is on.
 * One set of functions serves both directions: the write flag held by CElementFields decides
 * whether a member is stored or loaded, so the two formats cannot drift apart. SyncFencesList runs
 * SyncFence per fence, which hands the vertices and the two actions to their own helpers.
 * ApplyZoneEvent later changes Inside, and HasFenceAlarm reads it.
 */
#include "records/Geofences.h"

#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceEvent.h"
#include "records/ElementFields.h"

namespace
{
constexpr char16_t FENCE[] = u"kzt:Fence";
constexpr int32_t EVENT_ZONE_ENTRY = 83;
constexpr int32_t EVENT_ZONE_EXIT = 84;

void SyncVertex(CElementFields& f, SFenceVertex& vertex)
{
    f.Attribute(u"kzt:Latitude", vertex.Latitude);
    f.Attribute(u"kzt:Longitude", vertex.Longitude);
}

// "kzt:Entry" or "kzt:Exit" with its "kzt:OutputPort".
void SyncAction(CXMLElement element, bool bWrite, SFenceAction& action)
{
    CElementFields f(element, bWrite);
    f.Attribute(u"kzt:Alarm", action.Alarm);
    f.Attribute(u"kzt:SMS", action.SMS);
    CElementFields port(f, u"kzt:OutputPort");
    port.Attribute(u"kzt:Index", action.OutputPortIndex);
    port.Attribute(u"kzt:Value", action.OutputPortValue);
}

// Attributes in name order, the order an element keeps them in: a new
// element needs no sorting.
void SyncFence(CElementFields& f, SFence& fence)
{
    f.Attribute(u"kzt:Color", fence.Color);
    f.Attribute(u"kzt:Inside", fence.Inside);
    f.Attribute(u"kzt:Name", fence.Name);
    f.List(u"kzt:Boundary", u"kzt:Vertex", fence.Boundary, SyncVertex);
    // SyncAction builds its own CElementFields on the child, so the direction has to be passed
    // along.
    SyncAction(f.Child(u"kzt:Entry"), f.IsWrite(), fence.Entry);
    SyncAction(f.Child(u"kzt:Exit"), f.IsWrite(), fence.Exit);
}
}

void SFence::Sync(CXMLElement element, bool bWrite)
{
    CElementFields f(element, bWrite);
    SyncFence(f, *this);
}

void SyncFencesList(FencesList& fences, CXMLElement container, bool bWrite)
{
    TRACE_FRAME("SFL");
    TRACE_WATCH(bWrite);
    // A container made elsewhere may be outside the product namespace's scope.
    if (bWrite && container.IsValid())
        DeclareProductNamespace(container);
    CElementFields::ListIn(container, bWrite, FENCE, fences, SyncFence);
}

bool HasFenceAlarm(const FencesList& fences)
{
    TRACE_FRAME("HFA");
    for (const SFence& fence : fences)
    {
        // Only the action for the current side counts. Inside starts as false, so a new fence with
        // an exit alarm counts before any event arrives.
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
    // The index is checked while still signed; a negative one cast to size_t would become huge.
    if ((event.Type != EVENT_ZONE_ENTRY && event.Type != EVENT_ZONE_EXIT) || !IsListIndex(fences, event.Index))
        return;
    // Only the two zone types get here, so one comparison covers both: 83 gives true, 84 gives
    // false.
    fences[static_cast<size_t>(event.Index)].Inside = event.Type == EVENT_ZONE_ENTRY;
}

bool GetFenceName(const FencesList& fences, int32_t iIndex, WideString& wsName)
{
    // On failure wsName keeps what the caller had in it.
    if (!IsListIndex(fences, iIndex))
        return false;
    wsName = fences[static_cast<size_t>(iIndex)].Name;
    return true;
}
