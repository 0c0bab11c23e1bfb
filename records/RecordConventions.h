#pragma once
// What every protocol record shares: the kind numbers and element names, the
// two-way field helpers, the list pattern and the name tables that several
// records use.
//
// Rules every record follows (see documents/XMLRecords.h for IXMLAble):
// - One sync routine per element, a write flag selecting the direction.
//   Writing finds or adds each child (so writing twice never duplicates);
//   reading takes only what is present, so a read is an overlay on the
//   record's current values.
// - Enumerations travel as names from fixed tables, compared exactly; a value
//   without a row is not written, a text without a row is not read.
// - Lists: writing removes every child of the entry name and appends one per
//   item; reading empties the list and appends one item per entry element in
//   document order, each starting from the item's defaults. A missing
//   container reads as an empty list.
// - Numbers that are not numbers read as 0; numbers beyond the field's range
//   read as its nearest limit.
// - The product namespace is declared once per record element (Write adds the
//   element with it; Sync routines called on an element made elsewhere declare
//   it there when it is not in scope). Children are added inside that scope
//   without a namespace check each.

#include "documents/XMLRecords.h"
#include "foundation/TraceFrame.h"
#include "foundation/WideText.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// ---- Kinds and element names -------------------------------------------------

enum ERecordKind : int32_t
{
    rkCaptureDeviceCommand = 1,
    rkCaptureDeviceEvent = 2,
    rkCaptureDeviceConfiguration = 3,
    rkCaptureDeviceStatus = 4,
    rkCaptureDeviceRules = 5,
    rkLoggingParameters = 6,
    rkMaintenanceMessage = 7,
    rkMediaRecorderConfiguration = 8,
    rkMonitorIdentification = 9,
    rkMonitorMessage = 10,
    rkSoftwareUpdatesConfiguration = 11,
    rkDevicesSummaryMessage = 12,
    rkCaptureDeviceStatusExtension = 14,
};

constexpr char16_t CAPTURE_DEVICE_COMMAND_ELEMENT[] = u"kzt:CaptureDeviceCommand";
constexpr char16_t CAPTURE_DEVICE_EVENT_ELEMENT[] = u"kzt:CaptureDeviceEvent";
constexpr char16_t CAPTURE_DEVICE_CONFIG_ELEMENT[] = u"kzt:CaptureDeviceConfig";
constexpr char16_t CAPTURE_DEVICE_STATUS_ELEMENT[] = u"kzt:CaptureDeviceStatus";
constexpr char16_t CAPTURE_DEVICE_RULES_ELEMENT[] = u"kzt:CaptureDeviceRules";
constexpr char16_t LOGGING_PARAMETERS_ELEMENT[] = u"kzt:LoggingParameters";
constexpr char16_t MAINTENANCE_MESSAGE_ELEMENT[] = u"kzt:MaintenanceMessage";
constexpr char16_t MEDIA_RECORDER_CONFIG_ELEMENT[] = u"kzt:MediaRecorderConfig";
constexpr char16_t MONITOR_IDENTIFICATION_ELEMENT[] = u"kzt:MonitorIdentification";
constexpr char16_t MONITOR_COMMAND_ELEMENT[] = u"kzt:MonitorCommand";
constexpr char16_t SOFTWARE_UPDATES_CONFIG_ELEMENT[] = u"kzt:SoftwareUpdatesConfig";
constexpr char16_t DEVICES_SUMMARY_ELEMENT[] = u"kzt:DevicesSummary";
constexpr char16_t CAPTURE_DEVICE_STATUS_EXTENSION_ELEMENT[] = u"kzt:CaptureDeviceStatusExtension";

// The element name of a record kind; null for a number that is no kind.
const char16_t* GetRecordElementName(int32_t iKind);

// ---- Name tables -------------------------------------------------------------

using XMLEnumTable = std::span<const SXMLEnumName>;

// The name of the first row with the value; null when there is none.
const char16_t* FindEnumName(XMLEnumTable table, int32_t iValue);
// The first row with the value; null when there is none.
const SXMLEnumName* FindEnumRow(XMLEnumTable table, int32_t iValue);
// The value of the first row whose name equals the text exactly.
bool FindEnumValue(XMLEnumTable table, WideStringView wsvText, int32_t& iValue);

// ---- Value texts ---------------------------------------------------------------

// A fraction as every record reads it: the lenient number reader's value, but
// a number beyond a double's range reads as a text that is no number does (0):
// kept as infinity it would be written "inf", which no reader takes back.
double ReadRecordDouble(WideStringView wsvText);

enum EMediaType : int32_t
{
    mtUndefined = 0,
    mtVideo = 1,
    mtAudio = 2,
    mtPlaybackVideo = 3,
    mtPlaybackAudio = 4,
    mtMixed = 5,
    mtVideoOut = 6,
    mtAudioOut = 7,
    mtEndOfStream = 8,
    mtECGStream = 9,
    mtDiagnosticStream = 10,
    mtGeneral = 11,
    mtTemperature = 12,
    mtSerialPort = 13,
    mtSerialPortOut = 14,
    mtEthernet = 15,
};

inline constexpr SXMLEnumName MEDIA_TYPE_NAMES[] = {
    {mtUndefined, u"Undefined"},
    {mtVideo, u"Video"},
    {mtAudio, u"Audio"},
    {mtPlaybackVideo, u"Playback Video"},
    {mtPlaybackAudio, u"Playback Audio"},
    {mtMixed, u"Mixed"},
    {mtVideoOut, u"Video Out"},
    {mtAudioOut, u"Audio Out"},
    {mtEndOfStream, u"End Of Stream"},
    {mtECGStream, u"ECG Stream"},
    {mtDiagnosticStream, u"Diagnostic Stream"},
    {mtGeneral, u"General"},
    {mtTemperature, u"Temperature"},
    {mtSerialPort, u"Serial Port"},
    {mtSerialPortOut, u"Serial Port Out"},
    {mtEthernet, u"Ethernet"},
};

enum EMediaStreamDestination : int32_t
{
    msdBroadcast = 0,
    msdRecording = 1,
};

inline constexpr SXMLEnumName MEDIA_STREAM_DESTINATION_NAMES[] = {
    {msdBroadcast, u"Broadcast"},
    {msdRecording, u"Recording"},
};

// The storage area a file command or file listing refers to.
enum EStorageSource : int32_t
{
    ssUndefined = 0,
    ssRecording = 1,
    ssSoftwareUpdate = 2,
    ssDownloads = 3,
};

inline constexpr SXMLEnumName STORAGE_SOURCE_NAMES[] = {
    {ssUndefined, u"Undefined"},
    {ssRecording, u"Recording"},
    {ssSoftwareUpdate, u"Software Update"},
    {ssDownloads, u"Downloads"},
};

// True when the index names an entry of the list (records take int indexes
// and answer false for negative ones and ones past the end).
template <typename T>
bool IsListIndex(const std::vector<T>& list, int32_t iIndex)
{
    return iIndex >= 0 && static_cast<size_t>(iIndex) < list.size();
}

// ---- Elements ----------------------------------------------------------------

// True when the element is valid and its qualified name is exactly the name.
bool IsElementNamed(const CXMLElement& element, WideStringView wsvName);

// Declares the product namespace on the element unless it is in scope there:
// the entry of every public sync routine in write direction.
void DeclareProductNamespace(CXMLElement element);

// A record's own element appended to the parent in the product namespace, as
// parent.AddChild(wsvName, XML_PRODUCT_NAMESPACE) makes it: declared on the
// new element unless the parent has the product prefix bound to it already
// (a message's root does). Every record written starts here, so the
// declaration is looked for under its known name directly.
CXMLElement AddRecordElement(CXMLElement parent, WideStringView wsvName);

// The child of that name: found, or in write direction added at the end, in
// the product namespace that is in scope at the parent.
inline CXMLElement SyncChild(CXMLElement parent, const char16_t* wszName, bool bWrite)
{
    CXMLElement child = parent.GetChild(wszName);
    if (!child.IsValid() && bWrite)
        child = parent.AddChild(wszName, nullptr);
    return child;
}

// XMLSyncEnumElement for a child added, when missing, inside the scope of
// the product namespace.
inline bool XMLSyncEnumChild(CXMLElement parent, const char16_t* wszName, XMLEnumTable table, bool bWrite,
                             int32_t& iValue)
{
    return XMLSyncEnumElement(parent, wszName, nullptr, table, bWrite, iValue);
}

// A field held as the text of the given element: writing sets the text,
// reading takes it (nothing for an invalid element).
void XMLSyncTextValue(CXMLElement element, bool bWrite, int32_t& iValue);
void XMLSyncTextValue(CXMLElement element, bool bWrite, int64_t& llValue);
void XMLSyncTextValue(CXMLElement element, bool bWrite, bool& bValue);
void XMLSyncTextValue(CXMLElement element, bool bWrite, double& dValue);
void XMLSyncTextValue(CXMLElement element, bool bWrite, WideString& wsValue);
void XMLSyncTextValue(CXMLElement element, bool bWrite, std::string& sValue);

// A field held as the text of a child element (any type XMLSyncTextValue
// takes). Writing finds or adds the child and sets its text; reading takes the
// text only when the child exists.
template <typename T>
void XMLSyncElementValue(CXMLElement parent, const char16_t* wszName, bool bWrite, T& value)
{
    XMLSyncTextValue(SyncChild(parent, wszName, bWrite), bWrite, value);
}

// A field held as an attribute of the element. Writing sets (or replaces) it;
// reading takes it only when present.
void XMLSyncAttributeValue(CXMLElement element, const char16_t* wszName, bool bWrite, int32_t& iValue);
void XMLSyncAttributeValue(CXMLElement element, const char16_t* wszName, bool bWrite, int64_t& llValue);
void XMLSyncAttributeValue(CXMLElement element, const char16_t* wszName, bool bWrite, bool& bValue);
void XMLSyncAttributeValue(CXMLElement element, const char16_t* wszName, bool bWrite, double& dValue);
void XMLSyncAttributeValue(CXMLElement element, const char16_t* wszName, bool bWrite, WideString& wsValue);

// XMLSyncEnumElement (documents/XMLRecords.h) on an attribute of the element:
// writing sets the row's name (nothing, and false, for a value without a
// named row); reading takes the value of the row whose name equals the
// attribute exactly, else false with the value unchanged.
bool XMLSyncEnumAttribute(CXMLElement element, const char16_t* wszName, XMLEnumTable table, bool bWrite,
                          int32_t& iValue);

// A list of records: fnSync(entry element, bWrite, item) syncs one item. Each
// item read starts from T's constructor defaults. Linear in the entries.
template <typename T, typename FSync>
void XMLSyncRecordList(const char16_t* wszEntryName, CXMLElement container, bool bWrite, std::vector<T>& list,
                       FSync fnSync)
{
    TRACE_FRAME("XSRL");
    TRACE_WATCH(bWrite);
    if (bWrite)
    {
        container.RemoveChildren(wszEntryName);
        if (!container.IsValid())
            return;
        DeclareProductNamespace(container);
        for (T& item : list)
            fnSync(container.AddChild(wszEntryName, nullptr), true, item);
        return;
    }
    list.clear();
    WideStringView wsvEntryName(wszEntryName);
    for (CXMLElement child = container.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        if (!IsElementNamed(child, wsvEntryName))
            continue;
        T item{};
        fnSync(child, false, item);
        list.push_back(std::move(item));
    }
}

// A list of integers as repeated children of one name ("%d" each). Writing
// removes every child of that name, then appends one per value in order;
// reading empties the list and takes every such child in document order (a
// text that is not a number gives 0), ignoring the other children.
inline void XMLSyncIndexList(const char16_t* wszItemName, CXMLElement parent, bool bWrite, std::vector<int32_t>& list)
{
    XMLSyncRecordList(wszItemName, parent, bWrite, list,
                      [](CXMLElement item, bool bItemWrite, int32_t& iValue) { XMLSyncTextValue(item, bItemWrite, iValue); });
}

// A list of texts in the same shape.
inline void XMLSyncStringList(const char16_t* wszItemName, CXMLElement container, bool bWrite,
                              std::vector<WideString>& list)
{
    XMLSyncRecordList(wszItemName, container, bWrite, list,
                      [](CXMLElement item, bool bItemWrite, WideString& wsText) { XMLSyncTextValue(item, bItemWrite, wsText); });
}
