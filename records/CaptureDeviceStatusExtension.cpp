/*
 * Keeps a device's named input ports, output ports and temperatures, along with its battery, time,
 * connection and storage state, up to date from XML elements, monitor messages and device events.
 * Reading and writing meet in one SyncFields routine, so the element layout is stated once for
 * both directions. Monitor messages go through the named setters and removers, where the name
 * identifies an entry and the message's index is only a hint to its position. Changes shift list
 * positions, so a position holds only until the next insertion, removal or read. The apply methods
 * answer whether the caller should treat the status as changed.
 */
#include "records/CaptureDeviceStatusExtension.h"

#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceEvent.h"
#include "records/ElementFields.h"
#include "records/MonitorMessage.h"

namespace
{
// The entry for a name: the one at a valid hint when it has that name, else
// the first of that name; -1 when there is none.
template <typename T>
int32_t FindNamed(const std::vector<T>& list, int32_t iHint, WideStringView wsvName)
{
    // The name is compared even at a valid hint, because insertions and removals may have moved
    // the entry. The hint also decides between entries of equal name: with "A", "B", "A", hint 2
    // gives 2, while hint -1 gives 0.
    if (IsListIndex(list, iHint) && list[static_cast<size_t>(iHint)].Name == wsvName)
        return iHint;
    for (size_t i = 0; i < list.size(); ++i)
    {
        if (list[i].Name == wsvName)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// FindNamed, or a new entry with the name: at a valid hint, else before the
// first greater name (code unit order; a prefix sorts first), else at the
// end. bAdded is set for a new one.
template <typename T>
int32_t FindOrAddNamed(std::vector<T>& list, int32_t iHint, WideStringView wsvName, bool& bAdded)
{
    int32_t iFound = FindNamed(list, iHint, wsvName);
    if (iFound >= 0)
        return iFound;
    // The end is the default, kept when the hint is bad and no name is greater.
    size_t uiPosition = list.size();
    if (IsListIndex(list, iHint))
    {
        // Inserting at the hint moves the entry there, and those after it, up by one. It follows
        // the sender's order, so the list need not be sorted by name.
        uiPosition = static_cast<size_t>(iHint);
    }
    else
    {
        for (size_t i = 0; i < list.size(); ++i)
        {
            // An equal name cannot occur here, as FindNamed has just failed. Adding "AB" to "A",
            // "ABC" with hint -1 stops at "ABC" and inserts at position 1.
            if (WideStringView(list[i].Name) > wsvName)
            {
                uiPosition = i;
                break;
            }
        }
    }
    T entry;
    entry.Name.assign(wsvName);
    list.insert(list.begin() + static_cast<ptrdiff_t>(uiPosition), std::move(entry));
    // Set for a new entry and never cleared, so a caller can pass a flag that already gathers
    // other changes.
    bAdded = true;
    return static_cast<int32_t>(uiPosition);
}

// Erases the entry FindNamed picks and returns the position it had before, or -1 when nothing was
// removed. Later entries move down by one: after removing position 1 of three, the old position 2
// is position 1.
template <typename T>
int32_t RemoveNamed(std::vector<T>& list, int32_t iHint, WideStringView wsvName)
{
    // The setters refuse an empty name, so it identifies no entry here either.
    if (wsvName.empty())
        return -1;
    int32_t iFound = FindNamed(list, iHint, wsvName);
    // Erasing at -1 would be undefined behaviour, so a failed search must skip it.
    if (iFound >= 0)
        list.erase(list.begin() + iFound);
    return iFound;
}

// Search by name alone: the hint of -1 makes FindNamed scan from the start, so the first of
// several equal names wins.
template <typename T>
int32_t FindByName(const std::vector<T>& list, WideStringView wsvName)
{
    return wsvName.empty() ? -1 : FindNamed(list, -1, wsvName);
}

void SyncInputPort(CElementFields& f, SDynamicInputPort& port)
{
    f.Attribute(u"kzt:Name", port.Name);
    f.Attribute(u"kzt:Value", port.Value);
    f.Attribute(u"kzt:DefaultValue", port.DefaultValue);
}

void SyncOutputPort(CElementFields& f, SDynamicOutputPort& port)
{
    f.Attribute(u"kzt:Name", port.Name);
    f.Attribute(u"kzt:Value", port.Value);
}

// PreviousValue is left out, so an element carries only the current reading and not the one before
// it.
void SyncTemperature(CElementFields& f, STemperatureReading& reading)
{
    f.Attribute(u"kzt:Name", reading.Name);
    f.Attribute(u"kzt:Value", reading.Value);
}
}

void CCaptureDeviceStatusExtension::Write(CXMLElement parent)
{
    TRACE_FRAME("CDSE::W");
    CXMLElement element = AddRecordElement(parent, CAPTURE_DEVICE_STATUS_EXTENSION_ELEMENT);
    // Added in the product namespace: no declaration to check.
    if (element.IsValid())
        SyncFields(element, true);
}

bool CCaptureDeviceStatusExtension::Read(CXMLElement element)
{
    TRACE_FRAME("CDSE::R");
    if (!element.IsValid())
        return false;
    Sync(element, false);
    return true;
}

// Runs the same field list as the tree path, but over the text index. NeedsTree is asked
// afterwards, once every field has been tried; when it holds, the caller is told that the tree is
// needed.
EXMLIndexRead CCaptureDeviceStatusExtension::ReadIndexed(const CXMLTextIndex& index, uint32_t uiElement)
{
    TRACE_FRAME("CDSE::RI");
    CElementFields f(index, uiElement);
    SyncFields(f);
    return f.NeedsTree() ? XML_INDEX_NEEDS_TREE : XML_INDEX_READ;
}

void CCaptureDeviceStatusExtension::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("CDSE::Sync");
    TRACE_WATCH(bWrite);
    // Must come before the fields, whose names all use the "kzt:" prefix. Reading declares
    // nothing.
    if (bWrite)
        DeclareProductNamespace(element);
    SyncFields(element, bWrite);
}

void CCaptureDeviceStatusExtension::SyncFields(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("CDSE::SF");
    TRACE_WATCH(bWrite);
    CElementFields f(element, bWrite);
    SyncFields(f);
}

// The single field list behind Write, Read, ReadIndexed and Sync. A field added here joins all of
// them, and f decides the direction and the source.
void CCaptureDeviceStatusExtension::SyncFields(CElementFields& f)
{
    TRACE_FRAME("CDSE::SFF");
    const bool bWrite = f.IsWrite();
    f.Attribute(u"kzt:DeviceID", DeviceID);
    TRACE_WATCH(DeviceID);
    f.List(u"kzt:DynamicInputPorts", u"kzt:InputPort", DynamicInputPorts, SyncInputPort);
    f.List(u"kzt:DynamicOutputPorts", u"kzt:OutputPort", DynamicOutputPorts, SyncOutputPort);
    // Nested groups are built from their parent's fields object, so they follow its direction and
    // work on a tree or an index alike.
    CElementFields battery(f, u"kzt:Battery");
    battery.Attribute(u"kzt:PartialPower", PartialPower);
    battery.EnumAttribute(u"kzt:ChargingState", CHARGING_STATE_NAMES, ChargingState);
    f.List(u"kzt:Temperatures", u"kzt:Temperature", Temperatures, SyncTemperature);
    CElementFields gps(f, u"kzt:GPS");
    gps.Attribute(u"kzt:HasGlobalTime", HasGlobalTime);

    CElementFields time(f, u"kzt:Time");
    time.Attribute(u"kzt:Online", Online);
    // Only a write without a pair goes this way. Reads must take the other branch even when no
    // pair is held, since the element may bring one.
    if (bWrite && !HasTimestampSync)
    {
        // Written only while a pair is held; an earlier one must not stay
        // behind when writing over an element that has it.
        if (!time.IsFresh())
            time.GetElement().RemoveChildren(u"kzt:TimestampSync");
    }
    else
    {
        CElementFields pair(time, u"kzt:TimestampSync");
        // On a read, the presence of the element decides whether a pair is held. Zero is therefore
        // not needed as a mark for "no pair".
        HasTimestampSync = pair.HasElement();
        pair.Attribute(u"kzt:NTPTime", NTPTime);
        pair.Attribute(u"kzt:Timestamp", Timestamp);
    }

    CElementFields connection(f, u"kzt:Connection");
    connection.EnumAttribute(u"kzt:Type", CONNECTION_TYPE_NAMES, ConnectionType);
    CElementFields storage(f, u"kzt:Storage");
    storage.Attribute(u"kzt:Size", StorageSize);
    storage.EnumAttribute(u"kzt:FunctionalState", STORAGE_FUNCTIONAL_STATE_NAMES, StorageFunctionalState);
}

// The two times are stored together and the flag marks them as usable; from then on writes include
// the pair.
void CCaptureDeviceStatusExtension::SetTimestampSync(int64_t llTimestamp, int64_t llNTPTime)
{
    Timestamp = llTimestamp;
    NTPTime = llNTPTime;
    HasTimestampSync = true;
}

// Answers false and leaves both outputs alone until a pair is held.
bool CCaptureDeviceStatusExtension::GetTimestampSync(int64_t& llTimestamp, int64_t& llNTPTime) const
{
    if (!HasTimestampSync)
        return false;
    llTimestamp = Timestamp;
    llNTPTime = NTPTime;
    return true;
}

bool CCaptureDeviceStatusExtension::SetOnline(int64_t llOnline)
{
    bool bChanged = Online != llOnline;
    Online = llOnline;
    return bChanged;
}

int32_t CCaptureDeviceStatusExtension::FindDynamicInputPort(WideStringView wsvName) const
{
    return FindByName(DynamicInputPorts, wsvName);
}

int32_t CCaptureDeviceStatusExtension::FindDynamicOutputPort(WideStringView wsvName) const
{
    return FindByName(DynamicOutputPorts, wsvName);
}

int32_t CCaptureDeviceStatusExtension::FindTemperature(WideStringView wsvName) const
{
    return FindByName(Temperatures, wsvName);
}

// Finds or adds the port by name and returns its position, or -1 for an empty name, which changes
// nothing. bChanged is set for a new port or a differing value or default, and is never cleared.
int32_t CCaptureDeviceStatusExtension::SetDynamicInputPort(int32_t iHint, WideStringView wsvName, int32_t iValue,
                                                           int32_t iDefaultValue, bool& bChanged)
{
    TRACE_FRAME("CDSE::SDIP");
    TRACE_WATCH(iHint);
    TRACE_WATCH(iValue);
    if (wsvName.empty())
        return -1;
    // bChanged doubles as the added flag, so a new port counts as a change even if its values
    // equal those of a fresh entry.
    int32_t iPosition = FindOrAddNamed(DynamicInputPorts, iHint, wsvName, bChanged);
    SDynamicInputPort& port = DynamicInputPorts[static_cast<size_t>(iPosition)];
    if (port.Value != iValue || port.DefaultValue != iDefaultValue)
        bChanged = true;
    port.Value = iValue;
    port.DefaultValue = iDefaultValue;
    return iPosition;
}

int32_t CCaptureDeviceStatusExtension::SetDynamicOutputPort(int32_t iHint, WideStringView wsvName, int32_t iValue)
{
    TRACE_FRAME("CDSE::SDOP");
    TRACE_WATCH(iHint);
    TRACE_WATCH(iValue);
    if (wsvName.empty())
        return -1;
    // Needed only for the call; this setter does not report whether anything changed.
    bool bAdded = false;
    int32_t iPosition = FindOrAddNamed(DynamicOutputPorts, iHint, wsvName, bAdded);
    DynamicOutputPorts[static_cast<size_t>(iPosition)].Value = iValue;
    return iPosition;
}

// Each call moves the current value to PreviousValue, even when the reading repeats. After 20, a
// reading of 25 gives previous 20 and sets bChanged; a second 25 gives previous 25 and leaves
// bChanged as it was.
int32_t CCaptureDeviceStatusExtension::SetTemperature(int32_t iHint, WideStringView wsvName, int32_t iValue,
                                                      bool& bChanged, int32_t& iOldValue)
{
    TRACE_FRAME("CDSE::ST");
    TRACE_WATCH(iHint);
    TRACE_WATCH(iValue);
    if (wsvName.empty())
        return -1;
    int32_t iPosition = FindOrAddNamed(Temperatures, iHint, wsvName, bChanged);
    STemperatureReading& reading = Temperatures[static_cast<size_t>(iPosition)];
    // Taken before the overwrite. For a newly added reading this is the initial value of a fresh
    // entry, not something the device measured.
    iOldValue = reading.Value;
    reading.PreviousValue = reading.Value;
    if (reading.Value != iValue)
        bChanged = true;
    reading.Value = iValue;
    return iPosition;
}

int32_t CCaptureDeviceStatusExtension::RemoveDynamicInputPort(int32_t iHint, WideStringView wsvName)
{
    TRACE_FRAME("CDSE::RDIP");
    TRACE_WATCH(iHint);
    return RemoveNamed(DynamicInputPorts, iHint, wsvName);
}

int32_t CCaptureDeviceStatusExtension::RemoveDynamicOutputPort(int32_t iHint, WideStringView wsvName)
{
    TRACE_FRAME("CDSE::RDOP");
    TRACE_WATCH(iHint);
    return RemoveNamed(DynamicOutputPorts, iHint, wsvName);
}

int32_t CCaptureDeviceStatusExtension::RemoveTemperature(int32_t iHint, WideStringView wsvName)
{
    TRACE_FRAME("CDSE::RT");
    TRACE_WATCH(iHint);
    return RemoveNamed(Temperatures, iHint, wsvName);
}

bool CCaptureDeviceStatusExtension::GetTemperature(int32_t iIndex, WideString& wsName, int32_t& iValue,
                                                   int32_t& iPreviousValue) const
{
    if (!IsListIndex(Temperatures, iIndex))
        return false;
    const STemperatureReading& reading = Temperatures[static_cast<size_t>(iIndex)];
    wsName = reading.Name;
    iValue = reading.Value;
    iPreviousValue = reading.PreviousValue;
    return true;
}

// A port counts while its value differs from its own default, so a port with default 1 counts at 0
// and not at 1.
int32_t CCaptureDeviceStatusExtension::CountDynamicInputPortsInAlarm() const
{
    int32_t iCount = 0;
    for (const SDynamicInputPort& port : DynamicInputPorts)
    {
        if (port.Value != port.DefaultValue)
            ++iCount;
    }
    return iCount;
}

// Input port definitions and temperature readings answer true only for a real difference. The
// other handled types answer true without comparing, and an unhandled type answers false and
// changes nothing.
bool CCaptureDeviceStatusExtension::ApplyMonitorMessage(const SMonitorMessage& message)
{
    TRACE_FRAME("CDSE::AMM");
    TRACE_WATCH(message.Type);
    // Has to start false, because the setters only ever set it.
    bool bChanged = false;
    int32_t iOldValue = 0;
    switch (message.Type)
    {
    case mmtDynamicInputPortDefinition:
        SetDynamicInputPort(message.Index, message.Name, message.Value, message.DefaultValue, bChanged);
        return bChanged;
    case mmtDynamicOutputPortDefinition:
        SetDynamicOutputPort(message.Index, message.Name, message.Value);
        return true;
    case mmtDynamicInputPortRemoved:
        RemoveDynamicInputPort(message.Index, message.Name);
        return true;
    case mmtDynamicOutputPortRemoved:
        RemoveDynamicOutputPort(message.Index, message.Name);
        return true;
    case mmtDynamicTemperatureReading:
        SetTemperature(message.Index, message.Name, message.Value, bChanged, iOldValue);
        return bChanged;
    case mmtDynamicTemperatureReadingRemoved:
        RemoveTemperature(message.Index, message.Name);
        return true;
    case mmtDeviceTimestampSync:
        SetTimestampSync(message.Timestamp, message.NTPTime);
        return true;
    case mmtDeviceStorageConditions:
        StorageSize = message.Size;
        StorageFunctionalState = message.FunctionalState;
        return true;
    default:
        return false;
    }
}

// Both handled events compare with the stored value, so a repeated event answers false.
bool CCaptureDeviceStatusExtension::ApplyDeviceEvent(const SCaptureDeviceEvent& event)
{
    TRACE_FRAME("CDSE::ADE");
    TRACE_WATCH(event.Type);
    switch (event.Type)
    {
    case 28: // "Limited Device Availability"
        return SetOnline(event.Value);
    case 34: // "Global time support"
    {
        // Reduced to a flag before comparing: a value of 2 after a value of 1 is no change.
        bool bHasGlobalTime = event.Value != 0;
        bool bChanged = HasGlobalTime != bHasGlobalTime;
        HasGlobalTime = bHasGlobalTime;
        return bChanged;
    }
    default:
        return false;
    }
}
