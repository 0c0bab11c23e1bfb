#pragma once
// Geofences of a device: named polygons with what should happen on entering
// and on leaving. The list travels as the "kzt:Fence" children of a
// "kzt:Fences" element; whether the device is inside each fence is kept from
// its "Zone Entry" and "Zone Exit" events (no position test is made here).

#include "records/RecordConventions.h"

#include <cstdint>
#include <vector>

struct SCaptureDeviceEvent;

constexpr char16_t FENCES_ELEMENT[] = u"kzt:Fences";

struct SFenceVertex
{
    double Latitude = 0;
    double Longitude = 0;

    bool operator==(const SFenceVertex&) const = default;
};

// What a fence does on entry or on exit.
struct SFenceAction
{
    // -1: no output port is set.
    int32_t OutputPortIndex = -1;
    int32_t OutputPortValue = 0;
    bool SMS = false;
    bool Alarm = false;

    bool operator==(const SFenceAction&) const = default;
};

struct SFence
{
    // The "kzt:Fence" element: attributes, boundary, entry and exit actions.
    void Sync(CXMLElement element, bool bWrite);

    bool operator==(const SFence&) const = default;

    WideString Name;
    // Set by the client that drew the fence.
    int32_t Color = 0;
    bool Inside = false;
    std::vector<SFenceVertex> Boundary;
    SFenceAction Entry;
    SFenceAction Exit;
};

using FencesList = std::vector<SFence>;

// The list as the "kzt:Fence" children of the container: writing replaces
// every fence there, reading empties the list and takes every fence in
// document order (linear in the fences and vertices).
void SyncFencesList(FencesList& fences, CXMLElement container, bool bWrite);
// True when a fence's current action raises an alarm: inside with an alarm
// on entry, or outside with an alarm on exit.
bool HasFenceAlarm(const FencesList& fences);
// "Zone Entry" sets and "Zone Exit" clears Inside of the fence at the event's
// index; other events and indexes outside the list change nothing.
void ApplyZoneEvent(FencesList& fences, const SCaptureDeviceEvent& event);
bool GetFenceName(const FencesList& fences, int32_t iIndex, WideString& wsName);
