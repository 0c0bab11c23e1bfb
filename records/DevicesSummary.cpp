/*
 * Reads and writes the list of capture devices through one set of field routines, so both
 * directions share the same names and order. Write, Read and Sync work on a tree element and
 * ReadIndexed on an index; their binders all reach the SyncFields that hands the list to
 * SyncEntry, which passes channels and ports on to their own routines. The binder's direction
 * decides whether a field is stored or fetched.
 */
#include "records/DevicesSummary.h"

#include "foundation/TraceFrame.h"
#include "records/ElementFields.h"

namespace
{
// A code of 0 is not written, nor one without a row; reading an unknown name
// leaves the code.
template <size_t N>
void SyncStateAttribute(CElementFields& f, XMLNameLiteral<N> wszName, XMLEnumTable table, int32_t& iCode)
{
    // Only writing stops here: a read has to look the name up, because its code starts at 0.
    if (f.IsWrite() && iCode == 0)
        return;
    f.EnumAttribute(wszName, table, iCode);
}

void SyncChannel(CElementFields& f, SSummaryChannel& channel)
{
    SyncStateAttribute(f, u"kzt:SignalState", SIGNAL_STATE_NAMES, channel.SignalState);
    f.Element(u"kzt:Index", channel.Index);
    f.Element(u"kzt:Name", channel.Name);
    f.Element(u"kzt:Streaming", channel.Streaming);
}

void SyncInputPort(CElementFields& f, SSummaryInputPort& port)
{
    f.Element(u"kzt:Index", port.Index);
    f.Element(u"kzt:Name", port.Name);
    f.Element(u"kzt:Value", port.Value);
    f.Element(u"kzt:DefaultValue", port.DefaultValue);
}

void SyncOutputPort(CElementFields& f, SSummaryOutputPort& port)
{
    f.Element(u"kzt:Index", port.Index);
    f.Element(u"kzt:Name", port.Name);
    f.Element(u"kzt:Value", port.Value);
}

void SyncEntry(CElementFields& f, SDevicesSummaryEntry& entry)
{
    f.Attribute(u"kzt:DeviceID", entry.DeviceID);
    f.Element(u"kzt:Name", entry.Name);
    f.List(u"kzt:VideoChannels", u"kzt:VideoChannel", entry.VideoChannels, SyncChannel);
    f.List(u"kzt:AudioChannels", u"kzt:AudioChannel", entry.AudioChannels, SyncChannel);
    f.List(u"kzt:InputPorts", u"kzt:InputPort", entry.InputPorts, SyncInputPort);
    f.List(u"kzt:OutputPorts", u"kzt:OutputPort", entry.OutputPorts, SyncOutputPort);
    // The element is written even with nothing to say: power -1 and state 0 leave an empty
    // kzt:Battery, which reads back as those same defaults.
    CElementFields battery(f, u"kzt:Battery");
    if (!f.IsWrite() || entry.PartialPower >= 0)
        battery.Attribute(u"kzt:PartialPower", entry.PartialPower);
    SyncStateAttribute(battery, u"kzt:ChargingState", CHARGING_STATE_NAMES, entry.ChargingState);
}
}

void SDevicesSummaryMessage::Write(CXMLElement parent)
{
    TRACE_FRAME("DSM::W");
    CXMLElement element = AddRecordElement(parent, DEVICES_SUMMARY_ELEMENT);
    // Added in the product namespace: no declaration to check.
    if (element.IsValid())
        SyncFields(element, true);
}

bool SDevicesSummaryMessage::Read(CXMLElement element)
{
    TRACE_FRAME("DSM::R");
    // An invalid element still empties CaptureDevices; only the result tells it from a list
    // without devices.
    Sync(element, false);
    return element.IsValid();
}

EXMLIndexRead SDevicesSummaryMessage::ReadIndexed(const CXMLTextIndex& index, uint32_t uiElement)
{
    TRACE_FRAME("DSM::RI");
    CElementFields f(index, uiElement);
    SyncFields(f);
    // When the tree is needed, CaptureDevices may hold only the entries met so far; a Read from
    // the tree empties the list first, so none appears twice.
    return f.NeedsTree() ? XML_INDEX_NEEDS_TREE : XML_INDEX_READ;
}

void SDevicesSummaryMessage::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("DSM::S");
    TRACE_WATCH(bWrite);
    if (bWrite)
        DeclareProductNamespace(element);
    SyncFields(element, bWrite);
}

void SDevicesSummaryMessage::SyncFields(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("DSM::SF");
    TRACE_WATCH(bWrite);
    CElementFields f(element, bWrite);
    SyncFields(f);
}

void SDevicesSummaryMessage::SyncFields(CElementFields& f)
{
    TRACE_FRAME("DSM::SFF");
    f.List(u"kzt:CaptureDevices", u"kzt:CaptureDevice", CaptureDevices, SyncEntry);
    size_t uiCount = CaptureDevices.size();
    TRACE_WATCH(uiCount);
}
