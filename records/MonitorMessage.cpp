/*
 * Converts one flat message record to and from its XML element, with the type deciding which
 * fields take part. The tree writer, the text writer and the reader all settle the type first and
 * then end in the same switch, so a field added to a case there is written and read alike. List
 * entries have small routines of their own, called once per entry. Attached bytes stay outside the
 * XML, where only their count travels. The chain of monitor ids is consumed from the front, one id
 * per call.
 */
#include "records/MonitorMessage.h"

#include "foundation/Format.h"
#include "foundation/TraceFrame.h"
#include "records/AccessLevels.h"
#include "records/ElementFields.h"

// The texts are what travels, so changing one breaks the exchange with peers that still use the
// old text. A new type needs an enumerator, a row here, the larger array size in both places and a
// case in SyncTypeFields. A row too few still compiles and leaves a last entry of 0 with a null
// name.
const SXMLEnumName MONITOR_MESSAGE_TYPE_NAMES[40] = {
    {0, u"Undefined"},
    {1, u"Set Monitor ID"},
    {2, u"Device Disconnection"},
    {3, u"Device Text Message"},
    {4, u"Monitor Text Message"},
    {5, u"Set Stream Header"},
    {6, u"Set MP4 Stream Header"},
    {7, u"Packet"},
    {8, u"Media Files List"},
    {9, u"Playback Initialization"},
    {10, u"Node Connection"},
    {11, u"Node Disconnection"},
    {12, u"Device Access Level"},
    {13, u"Diagnostic Information"},
    {14, u"Channel Control Value Change"},
    {15, u"Channel Rates Change"},
    {16, u"Web Content"},
    {17, u"Dynamic Input Port Definition"},
    {18, u"Dynamic Output Port Definition"},
    {19, u"Dynamic Input Port Removed"},
    {20, u"Dynamic Output Port Removed"},
    {21, u"Dynamic Temperature Reading"},
    {22, u"Dynamic Temperature Reading Removed"},
    {23, u"Call Response"},
    {24, u"Device Timestamp Sync"},
    {25, u"Encoder Control Value Change"},
    {26, u"New Media Section"},
    {27, u"Media Section Not Found"},
    {28, u"Abstract Playback Not Found"},
    {29, u"Device Geo-fences"},
    {30, u"Device Command Rejected"},
    {31, u"Device Storage Conditions"},
    {32, u"Device Routing Statistics"},
    {33, u"Client Connected"},
    {34, u"Client Disconnected"},
    {35, u"Client Data"},
    {36, u"Control Connected"},
    {37, u"Control Disconnected"},
    {38, u"Control Data"},
    {39, u"Self Image Update"},
};

namespace
{
// The attributes of one recordings list entry; which of them a file type
// carries is the same in both directions.
void SyncMediaFile(CElementFields& f, SMediaFileEntry& entry)
{
    f.Attribute(u"kzt:Name", entry.Name);
    // Must come before the switch: when reading, this call supplies the very value that the switch
    // selects on.
    f.EnumAttribute(u"kzt:MediaType", MEDIA_FILE_TYPE_NAMES, entry.MediaType);
    switch (entry.MediaType)
    {
    case mftAudioFile:
    case mftVideoFile:
    case mftMixedFile:
        f.Attribute(u"kzt:StartingTime", entry.StartingTime);
        f.Attribute(u"kzt:EndingTime", entry.EndingTime);
        f.Attribute(u"kzt:DeviceID", entry.DeviceID);
        f.Attribute(u"kzt:MediaFileExtension", entry.MediaFileExtension);
        f.Attribute(u"kzt:Duration", entry.Duration);
        // An audio file carries no video channel and a video file no audio channel, while a mixed
        // file carries both. The field left out isn't touched here, so an entry that starts from
        // its defaults keeps -1, meaning no channel, rather than channel 0.
        if (entry.MediaType != mftAudioFile)
            f.Attribute(u"kzt:VideoChannel", entry.VideoChannel);
        if (entry.MediaType != mftVideoFile)
            f.Attribute(u"kzt:AudioChannel", entry.AudioChannel);
        break;
    // Logs carry when they end and how large they are, but no start, device or duration. Size
    // travels for these three kinds only, so a size set on a recording is lost in transit.
    case mftLocationsLog:
    case mftEventsLog:
    case mftDebugLog:
        f.Attribute(u"kzt:EndingTime", entry.EndingTime);
        f.Attribute(u"kzt:Size", entry.Size);
        break;
    // Folders, images, transfer lists, modem logs and undefined entries carry just their name and
    // kind.
    default:
        break;
    }
}

void SyncRouteStatisticsEntry(CElementFields& f, SRouteStatisticsEntry& entry)
{
    f.Attribute(u"kzt:Address", entry.Address);
    f.Attribute(u"kzt:Size", entry.Size);
}
}

// Appends a new element on each call, whereas Sync works on an element the caller already has.
void SMonitorMessage::Write(CXMLElement parent)
{
    TRACE_FRAME("MM::W");
    TRACE_WATCH(Type);
    CXMLElement element = AddRecordElement(parent, MONITOR_COMMAND_ELEMENT);
    if (!element.IsValid())
        return;
    XMLSyncEnumAttribute(element, u"kzt:Type", MONITOR_MESSAGE_TYPE_NAMES, true, Type);
    SyncTypeFields(element, true);
}

bool SMonitorMessage::WriteText(CXMLTextWriter& writer)
{
    TRACE_FRAME("MM::WT");
    TRACE_WATCH(Type);
    CElementFields f(writer, writer.StartElement(MONITOR_COMMAND_ELEMENT));
    f.EnumAttribute(u"kzt:Type", MONITOR_MESSAGE_TYPE_NAMES, Type);
    SyncTypeFields(f);
    // Reports failure once, at the end: the field calls in between return nothing that is checked
    // here.
    return !writer.HasFailed();
}

bool SMonitorMessage::Read(CXMLElement element)
{
    TRACE_FRAME("MM::R");
    // A missing element leaves the record as it was. Past this point the result is true whatever
    // the type turns out to be, so callers must look at Type themselves.
    if (!element.IsValid())
        return false;
    Sync(element, false);
    return true;
}

int32_t SMonitorMessage::GetAttachedData(uint8_t**& ppData)
{
    // Hands out the address of the member itself, so the caller can redirect Data through it. That
    // address holds only as long as the record lives. The count is returned by value, so whoever
    // changes the pointer must set DataSize separately.
    ppData = &Data;
    return DataSize;
}

void SMonitorMessage::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("MM::S");
    TRACE_WATCH(bWrite);
    if (bWrite)
        DeclareProductNamespace(element);
    // Type has to be settled before the fields, because it selects which of them are read or
    // written.
    XMLSyncEnumAttribute(element, u"kzt:Type", MONITOR_MESSAGE_TYPE_NAMES, bWrite, Type);
    TRACE_WATCH(Type);
    SyncTypeFields(element, bWrite);
}

void SMonitorMessage::SyncTypeFields(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("MM::STF");
    CElementFields f(element, bWrite);
    SyncTypeFields(f);
}

void SMonitorMessage::SyncTypeFields(CElementFields& f)
{
    TRACE_FRAME("MM::STFF");
    TRACE_WATCH(Type);
    // Needed only for the channel parameters, whose own Sync takes an element and a direction
    // instead of the field helper.
    const bool bWrite = f.IsWrite();
    // Each of these shorthands fixes one element name and its field, so the cases below can't
    // spell them differently. They capture by reference and act at once on this record, which
    // makes the order of the calls in a case the order of the elements.
    auto deviceID = [&] { f.Element(u"kzt:DeviceID", DeviceID); };
    auto chain = [&] { f.Element(u"kzt:MonitorsChain", MonitorsChain); };
    auto index = [&] { f.Element(u"kzt:Index", Index); };
    auto mediaType = [&] { f.EnumElement(u"kzt:MediaType", MEDIA_TYPE_NAMES, MediaType); };
    auto destination = [&] {
        f.EnumElement(u"kzt:MediaStreamDestination", MEDIA_STREAM_DESTINATION_NAMES, MediaStreamDestination);
    };
    auto hostType = [&] { f.EnumElement(u"kzt:StorageHostType", STORAGE_HOST_TYPE_NAMES, StorageHostType); };
    auto storageSource = [&] { f.EnumElement(u"kzt:StorageSource", STORAGE_SOURCE_NAMES, StorageSource); };
    auto dataSize = [&] { f.Element(u"kzt:DataSize", DataSize); };
    auto name = [&] { f.Element(u"kzt:Name", Name); };
    auto text = [&] { f.Attribute(u"kzt:Text", Text); };
    auto receiveToken = [&] { f.Element(u"kzt:ReceiveToken", ReceiveToken); };
    auto directory = [&] { f.Element(u"kzt:Directory", Directory); };
    auto extension = [&] { f.Element(u"kzt:MediaFileExtension", MediaFileExtension); };
    // This and the next shorthand use the same element name for different fields: text for control
    // changes and rejected commands, a number for dynamic ports and temperatures. A case must call
    // one or the other, never both.
    auto valueText = [&] { f.Element(u"kzt:Value", ValueText); };
    auto value = [&] { f.Element(u"kzt:Value", Value); };
    auto control = [&] { f.Element(u"kzt:Control", Control); };

    // Attributes come before the children in each case: a start tag's
    // attributes are all written before the element's first child.
    switch (Type)
    {
    case mmtSetMonitorID:
        f.Element(u"kzt:MonitorID", MonitorID);
        break;
    case mmtDeviceDisconnection:
        deviceID();
        break;
    case mmtDeviceTextMessage:
        text(); deviceID();
        break;
    case mmtMonitorTextMessage:
        text(); deviceID(); chain();
        break;
    case mmtSetStreamHeader:
    case mmtSetMP4StreamHeader:
        deviceID(); mediaType(); index(); dataSize();
        break;
    case mmtPacket:
        // Here the attribute holds the count of attached bytes, not the 64-bit Size field that
        // other types write as an element of the same name.
        f.Attribute(u"kzt:Size", DataSize);
        break;
    case mmtMediaFilesList:
        deviceID(); chain(); directory(); f.Element(u"kzt:FreeSpaceMBytes", FreeSpaceMBytes); receiveToken();
        hostType(); storageSource();
        f.List(u"kzt:MediaFilesList", u"kzt:MediaFile", MediaFiles, SyncMediaFile);
        break;
    case mmtPlaybackInitialization:
        // The playback index shares the Index field but travels under its own element name, so the
        // index shorthand would not do here.
        deviceID(); chain(); f.Element(u"kzt:PlaybackIndex", Index); directory(); name();
        f.Element(u"kzt:Size", Size); extension(); dataSize(); f.Element(u"kzt:StartingTime", StartingTime);
        f.Element(u"kzt:EndingTime", EndingTime); f.Element(u"kzt:NumberOfSeconds", NumberOfSeconds);
        hostType(); storageSource();
        // Directly under the message, audio before video, each reused when
        // writing into a message that has it already.
        {
            // When reading, a message without this child yields an invalid element, and the
            // channel parameters then keep the values they had.
            CXMLElement audio = f.Child(u"kzt:AudioChannel");
            if (audio.IsValid())
                AudioChannel.Sync(audio, bWrite);
            CXMLElement video = f.Child(u"kzt:VideoChannel");
            if (video.IsValid())
                VideoChannel.Sync(video, bWrite);
        }
        break;
    case mmtDeviceAccessLevel:
        deviceID(); f.EnumElement(u"kzt:DeviceAccessLevel", ACCESS_LEVEL_NAMES, DeviceAccessLevel);
        break;
    case mmtDiagnosticInformation:
        deviceID(); chain(); index(); dataSize();
        break;
    case mmtChannelControlValueChange:
        deviceID(); mediaType(); index(); control(); valueText();
        break;
    case mmtChannelRatesChange:
        // The destination follows the index here but precedes it in the encoder control message
        // below; each type keeps its own order.
        deviceID(); mediaType(); index(); destination(); f.Element(u"kzt:Bitrate", Bitrate);
        f.Element(u"kzt:FrameRate", FrameRate);
        break;
    case mmtWebContent:
        text(); deviceID(); chain(); receiveToken(); dataSize();
        break;
    case mmtDynamicInputPortDefinition:
        // Only input ports carry a default value; output ports and temperatures share the shorter
        // case that follows.
        deviceID(); name(); index(); value(); f.Element(u"kzt:DefaultValue", DefaultValue);
        break;
    case mmtDynamicOutputPortDefinition:
    case mmtDynamicTemperatureReading:
        deviceID(); name(); index(); value();
        break;
    case mmtDynamicInputPortRemoved:
    case mmtDynamicOutputPortRemoved:
    case mmtDynamicTemperatureReadingRemoved:
        deviceID(); name(); index();
        break;
    case mmtCallResponse:
        deviceID(); chain(); f.Element(u"kzt:Enable", Enable);
        break;
    case mmtDeviceTimestampSync:
        f.Attribute(u"kzt:NTPTime", NTPTime); f.Attribute(u"kzt:Timestamp", Timestamp); deviceID();
        break;
    case mmtEncoderControlValueChange:
        deviceID(); mediaType(); destination(); index(); control(); valueText();
        break;
    case mmtNewMediaSection:
        // The section's start is held in StartingTime but named differently on the wire than in
        // the playback messages, so the two names are not interchangeable.
        chain(); hostType(); storageSource(); deviceID(); index(); f.Element(u"kzt:Time", StartingTime);
        directory(); name(); extension();
        break;
    case mmtMediaSectionNotFound:
        chain(); hostType(); storageSource(); deviceID(); index();
        break;
    case mmtAbstractPlaybackNotFound:
        chain(); hostType(); storageSource(); deviceID(); index(); f.Element(u"kzt:StartingTime", StartingTime);
        f.Element(u"kzt:NumberOfSeconds", NumberOfSeconds); f.Element(u"kzt:SourceDeviceID", SourceDeviceID);
        break;
    case mmtDeviceGeofences:
        deviceID(); dataSize();
        break;
    case mmtDeviceCommandRejected:
        chain(); valueText();
        break;
    case mmtDeviceStorageConditions:
        deviceID(); f.Element(u"kzt:Size", Size);
        f.EnumElement(u"kzt:FunctionalState", STORAGE_FUNCTIONAL_STATE_NAMES, FunctionalState);
        break;
    case mmtDeviceRoutingStatistics:
        deviceID(); f.List(u"kzt:RouteStatistics", u"kzt:Entry", RouteStatistics, SyncRouteStatisticsEntry);
        break;
    case mmtClientConnected:
    case mmtClientDisconnected:
        deviceID(); index(); chain(); receiveToken();
        break;
    case mmtClientData:
        deviceID(); index(); chain(); receiveToken(); dataSize();
        break;
    case mmtControlConnected:
    case mmtControlDisconnected:
        deviceID(); chain(); receiveToken();
        break;
    case mmtControlData:
        deviceID(); chain(); receiveToken(); dataSize();
        break;
    case mmtSelfImageUpdate:
        deviceID(); dataSize(); extension(); chain();
        break;
    default:
        // 0, the node messages (10 and 11) and unknown types carry nothing.
        break;
    }
}

const char16_t* SMonitorMessage::GetTypeName() const
{
    return FindEnumName(MONITOR_MESSAGE_TYPE_NAMES, Type);
}

// With "12,7,30" the first call answers 12, leaves "7,30" and clears bLast. Once only "30" is
// left, the call answers 30, empties the chain and sets bLast.
int32_t SMonitorMessage::PopFirstMonitorFromChain(bool& bLast)
{
    TRACE_FRAME("MM::PFMFC");
    TRACE_WATCH(bLast);
    size_t uiComma = MonitorsChain.find(u',');
    // Must run before the erase below, which removes this id. The whole chain is passed in, so the
    // conversion has to stop at the first comma.
    int32_t iMonitorID = WideStringToInt(MonitorsChain);
    if (uiComma == WideString::npos)
    {
        MonitorsChain.clear();
        bLast = true;
    }
    else
    {
        // The comma goes with the id, so the next id stands at the very start for the following
        // call.
        MonitorsChain.erase(0, uiComma + 1);
        bLast = false;
    }
    TRACE_WATCH(iMonitorID);
    return iMonitorID;
}
