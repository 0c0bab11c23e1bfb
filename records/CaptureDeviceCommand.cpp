/*
 * Turns a device command into XML and back, sorts commands by access level and rules action, and
 * holds the bytes that go with them. Write, WriteText, Read, ReadIndexed and Sync differ only in
 * the CElementFields they build; all of them run SyncFields, which handles the common attributes
 * and then lets Type choose the child elements. Type therefore has to be known before anything
 * else, and many members serve several types. Attached bytes live outside the element: some types
 * carry DataSize in the XML, and AttachReceivedData later checks the received bytes against it.
 */
#include "records/CaptureDeviceCommand.h"

#include "foundation/Format.h"
#include "foundation/TraceFrame.h"
#include "records/CompressionAlgorithms.h"
#include "records/ElementFields.h"

#include <cstring>

// The rows run from 0 to 114 without a gap. SyncFields uses these texts for the kzt:Type attribute
// and GetTypeName returns them, so rewording one changes the message format too. A new row needs a
// larger array bound.
const SXMLEnumName COMMAND_TYPE_NAMES[115] = {
    {0, u"Undefined"},
    {1, u"Start Streaming"},
    {2, u"Stop Streaming"},
    {3, u"Set Bit Rate"},
    {4, u"Set Frame Rate"},
    {5, u"Set Image Size"},
    {6, u"Set Channel Name"},
    {7, u"Set Device Name"},
    {8, u"Set Interlace"},
    {9, u"Set Sample Rate"},
    {10, u"Set Number of Channels"},
    {11, u"Set Channel Attributes"},
    {12, u"Set Port Value"},
    {13, u"Start Recording"},
    {14, u"Stop Recording"},
    {15, u"Set Output Port Name"},
    {16, u"Set Input Port Name"},
    {17, u"Restart Machine"},
    {18, u"Enable Channel"},
    {19, u"Restart Channel"},
    {20, u"Refresh Encoder"},
    {21, u"Move Camera"},
    {22, u"Save Camera Location"},
    {23, u"Move Camera To Location"},
    {24, u"Zoom Camera"},
    {25, u"Set Camera Location Name"},
    {26, u"Empty Locations List"},
    {27, u"Focus"},
    {28, u"Set Iris"},
    {29, u"Display Camera Menu"},
    {30, u"Go to preset number"},
    {31, u"Set camera preset name"},
    {32, u"Remove camera preset"},
    {33, u"Empty camera presets list"},
    {34, u"Set default camera location"},
    {35, u"Get Recordings List"},
    {36, u"Initialize Playback"},
    {37, u"Close Playback"},
    {38, u"Start Playback"},
    {39, u"Stop Playback"},
    {40, u"Set Playback Position"},
    {41, u"Pause Playback"},
    {42, u"Playback Set Alive"},
    {43, u"Set Playback Frame Rate"},
    {44, u"Rename Recording"},
    {45, u"Delete Recording"},
    {46, u"Start Streaming Multiple Channels"},
    {47, u"Set Maximal Packet Data Size"},
    {48, u"Restart Controller"},
    {49, u"Set Phone Text Message"},
    {50, u"Set Target Phone Entry"},
    {51, u"Remove Target Phone Entry"},
    {52, u"Enable Sending Phone Text Messages"},
    {53, u"Get Access Level"},
    {54, u"Set Time"},
    {55, u"Attach Audio Channel To Video"},
    {56, u"Set Default Channel Index"},
    {57, u"Delete Directory"},
    {58, u"Send Media Headers"},
    {59, u"Request File Content"},
    {60, u"Request Diagnostic Information"},
    {61, u"Send SMS"},
    {62, u"Add User Event"},
    {63, u"Send SMS On Contact Alarm"},
    {64, u"Send SMS On Motion Detection"},
    {65, u"Send SMS On Location Event"},
    {66, u"Send SMS On Low Battery Event"},
    {67, u"Send SMS On Temperature Event"},
    {68, u"Send SMS On Storage Event"},
    {69, u"Set Distance Trigger"},
    {70, u"Set VMD Rectangle"},
    {71, u"Set Channel Control Value"},
    {72, u"Set Playback Speed"},
    {73, u"Send Image SMS"},
    {74, u"Set minimal time between messages"},
    {75, u"Web Service Get"},
    {76, u"Web Service Post"},
    {77, u"Web Service Continue"},
    {78, u"Set Restart Period"},
    {79, u"Text Message"},
    {80, u"Set Media Output Stream"},
    {81, u"Delete Media Output Stream"},
    {82, u"Delete all media output streams"},
    {83, u"Set Dynamic Port Value"},
    {84, u"Set VMD Output Port"},
    {85, u"Sleep Minutes"},
    {86, u"Sleep Until"},
    {87, u"Sleep Indefinitely"},
    {88, u"Set VMD Spacial Threshold"},
    {89, u"Set VMD Light Threshold"},
    {90, u"Enable VMD"},
    {91, u"Set Camera Power Output Port"},
    {92, u"Set Minimal Partial Battery Power"},
    {93, u"Playback Next Media File"},
    {94, u"Set Minimum Temperature"},
    {95, u"Set Maximum Temperature"},
    {96, u"Set Playback Time"},
    {97, u"Allow User Device Access"},
    {98, u"Call Request"},
    {99, u"Resend playback packet"},
    {100, u"Set Encoder Control Value"},
    {101, u"Clone media section"},
    {102, u"Set video frame rotation"},
    {103, u"Initialize Abstract Playback"},
    {104, u"Set Timezone"},
    {105, u"Set Geo-fences"},
    {106, u"Set baud rate"},
    {107, u"Connect"},
    {108, u"Disconnect"},
    {109, u"Send"},
    {110, u"Connect Control"},
    {111, u"Disconnect Control"},
    {112, u"Send Control"},
    {113, u"Get Self Image Update"},
    {114, u"Stop all streams"},
};

// One row for each type from 1 to 114 except 58, which makes 113; types without a row get the
// fallback of GetRequiredAccessLevel. Keep the bound equal to the number of rows: a row removed
// without lowering it would leave a zero-filled {0, 0} at the end, which would match type 0 and
// give it level 0.
const SCommandRequiredLevel COMMAND_REQUIRED_LEVELS[113] = {
    {1, 5},
    {2, 5},
    {3, 7},
    {4, 7},
    {5, 7},
    {6, 8},
    {7, 8},
    {8, 7},
    {9, 7},
    {10, 7},
    {11, 7},
    {12, 6},
    {13, 6},
    {14, 6},
    {15, 8},
    {16, 8},
    {17, 8},
    {18, 8},
    {19, 5},
    {20, 5},
    {21, 6},
    {22, 6},
    {23, 6},
    {24, 6},
    {25, 6},
    {26, 6},
    {27, 6},
    {28, 6},
    {29, 6},
    {30, 6},
    {31, 6},
    {32, 6},
    {33, 6},
    {34, 6},
    {35, 5},
    {36, 5},
    {37, 5},
    {38, 5},
    {39, 5},
    {40, 5},
    {41, 5},
    {42, 5},
    {43, 5},
    {44, 6},
    {45, 6},
    {46, 5},
    {47, 8},
    {48, 8},
    {49, 8},
    {50, 8},
    {51, 8},
    {52, 8},
    {53, 3},
    {54, 8},
    {55, 6},
    {56, 6},
    {57, 6},
    {59, 5},
    {60, 8},
    {61, 6},
    {62, 6},
    {63, 8},
    {64, 8},
    {65, 8},
    {66, 8},
    {67, 8},
    {68, 8},
    {69, 6},
    {70, 6},
    {71, 6},
    {72, 5},
    {73, 6},
    {74, 8},
    {75, 8},
    {76, 8},
    {77, 8},
    {78, 8},
    {79, 6},
    {80, 8},
    {81, 8},
    {82, 8},
    {83, 6},
    {84, 6},
    {85, 8},
    {86, 8},
    {87, 8},
    {88, 6},
    {89, 6},
    {90, 6},
    {91, 8},
    {92, 6},
    {93, 5},
    {94, 8},
    {95, 8},
    {96, 5},
    {97, 2},
    {98, 6},
    {99, 5},
    {100, 6},
    {101, 6},
    {102, 6},
    {103, 5},
    {104, 8},
    {105, 6},
    {106, 7},
    {107, 6},
    {108, 6},
    {109, 6},
    {110, 8},
    {111, 8},
    {112, 8},
    {113, 5},
    {114, 5},
};

void SCaptureDeviceCommand::Write(CXMLElement parent)
{
    TRACE_FRAME("CDC::W");
    TRACE_WATCH(Type);
    // A command of type 0 leaves no trace in the parent, not even an empty element.
    if (Type == 0)
        return;
    // The element name is an array with a terminating zero, and the minus one keeps that zero out
    // of the view.
    CXMLElement element = AddRecordElement(
        parent, WideStringView(CAPTURE_DEVICE_COMMAND_ELEMENT, std::size(CAPTURE_DEVICE_COMMAND_ELEMENT) - 1));
    if (!element.IsValid())
        return;
    CElementFields f(element, true);
    SyncFields(f);
}

bool SCaptureDeviceCommand::WriteText(CXMLTextWriter& writer)
{
    TRACE_FRAME("CDC::WT");
    TRACE_WATCH(Type);
    // Type 0 counts as success although nothing is written, so the result tells only whether the
    // writer failed, not whether a command went out.
    if (Type == 0)
        return true;
    CElementFields f(writer, writer.StartElement(WideStringView(CAPTURE_DEVICE_COMMAND_ELEMENT,
                                                                std::size(CAPTURE_DEVICE_COMMAND_ELEMENT) - 1)));
    SyncFields(f);
    // The single fields report no errors; the writer is asked once, after the last of them.
    return !writer.HasFailed();
}

bool SCaptureDeviceCommand::Read(CXMLElement element)
{
    TRACE_FRAME("CDC::R");
    TRACE_WATCH(Type);
    // An invalid element is the only cause of false. A missing or unknown type still gives true,
    // so callers have to look at Type themselves.
    if (!element.IsValid())
        return false;
    CElementFields f(element, false);
    // Nothing is reset before reading. Members that the type just read does not use keep their
    // earlier values, for example Name when a type 2 command is read into a used object.
    SyncFields(f);
    return true;
}

EXMLIndexRead SCaptureDeviceCommand::ReadIndexed(const CXMLTextIndex& index, uint32_t uiElement)
{
    TRACE_FRAME("CDC::RI");
    TRACE_WATCH(Type);
    CElementFields f(index, uiElement);
    SyncFields(f);
    // Asked only after all fields have run, so when the answer is XML_INDEX_NEEDS_TREE some
    // members may already have been changed.
    return f.NeedsTree() ? XML_INDEX_NEEDS_TREE : XML_INDEX_READ;
}

int32_t SCaptureDeviceCommand::GetAttachedData(uint8_t**& ppData)
{
    // The caller gets the address of the Data member itself, so the slot is valid only as long as
    // this command exists. Storing another pointer through it changes neither m_pDataOwner nor
    // DataSize.
    ppData = &Data;
    return DataSize;
}

void SCaptureDeviceCommand::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("CDC::S");
    TRACE_WATCH(bWrite);
    TRACE_WATCH(Type);
    if (bWrite)
        DeclareProductNamespace(element);
    // The element belongs to the caller here, and unlike Write this goes on for type 0, which gets
    // its attributes but no type-specific children.
    CElementFields f(element, bWrite);
    SyncFields(f);
}

// The attributes in name order, which is the order an element keeps them in:
// a new element takes each at its end.
void SCaptureDeviceCommand::SyncFields(CElementFields& f)
{
    f.Attribute(u"kzt:DeviceID", DeviceID);
    f.Attribute(u"kzt:MonitorsChain", MonitorsChain);
    f.EnumAttribute(u"kzt:Type", COMMAND_TYPE_NAMES, Type);
    // Must come after the type attribute: when reading, Type has only just been filled, and it
    // decides which children are looked at.
    SyncTypeElements(f);
}

// Runs inside the frame of Write, Read or Sync, which watch the type.
void SCaptureDeviceCommand::SyncTypeElements(CElementFields& f)
{
    // Needed only for type 70; everywhere else CElementFields knows the direction and one call
    // serves both.
    const bool bWrite = f.IsWrite();
    // These helpers do nothing until a case calls them. When writing, the order of the calls
    // within a case is the order of the child elements, so moving a call changes the message.
    auto mediaType = [&] { f.EnumElement(u"kzt:MediaType", MEDIA_TYPE_NAMES, MediaType); };
    auto destination = [&] { f.EnumElement(u"kzt:MediaStreamDestination", MEDIA_STREAM_DESTINATION_NAMES, MediaStreamDestination); };
    auto machineRole = [&] { f.EnumElement(u"kzt:MachineRole", MACHINE_ROLE_NAMES, MachineRole); };
    auto storageSource = [&] { f.EnumElement(u"kzt:StorageSource", STORAGE_SOURCE_NAMES, StorageSource); };
    auto playbackType = [&] { f.EnumElement(u"kzt:PlaybackType", PLAYBACK_TYPE_NAMES, PlaybackType); };
    auto operationLimit = [&] { f.EnumElement(u"kzt:OperationLimit", OPERATION_LIMIT_NAMES, OperationLimit); };
    auto index = [&] { f.Element(u"kzt:Index", Index); };
    auto value = [&] { f.Element(u"kzt:Value", Value); };
    auto name = [&] { f.Element(u"kzt:Name", Name); };
    auto enable = [&] { f.Element(u"kzt:Enable", Enable); };
    auto receiveToken = [&] { f.Element(u"kzt:ReceiveToken", ReceiveToken); };
    auto directory = [&] { f.Element(u"kzt:Directory", Directory); };
    auto commandIndex = [&] { f.Element(u"kzt:CommandIndex", CommandIndex); };
    auto videoChannel = [&] { f.Element(u"kzt:VideoChannel", VideoChannel); };
    auto audioChannel = [&] { f.Element(u"kzt:AudioChannel", AudioChannel); };
    // Only the byte count goes into the element, for types 105, 109 and 112. The bytes themselves
    // are attached separately.
    auto dataSize = [&] { f.Element(u"kzt:DataSize", DataSize); };

    switch (Type)
    {
    case 1: case 2: case 19: case 56: case 58:
        mediaType(); index();
        break;
    case 20:
        mediaType(); index(); destination();
        break;
    case 3:
        mediaType(); index(); destination(); f.Element(u"kzt:Bitrate", Bitrate);
        break;
    case 4:
        mediaType(); index(); destination(); f.Element(u"kzt:FrameRate", FrameRate);
        break;
    case 5:
        mediaType(); index(); destination(); f.Element(u"kzt:Width", Width); f.Element(u"kzt:Height", Height);
        break;
    case 8:
        mediaType(); index(); destination(); f.Element(u"kzt:Deinterlace", Deinterlace);
        break;
    case 100:
        // kzt:Value is held in ValueText for types 71 and 100, in DoubleValue for type 92 and in
        // Value elsewhere. Code that fills a command must set the member its type uses.
        mediaType(); index(); destination(); f.Element(u"kzt:Control", Control); f.Element(u"kzt:Value", ValueText);
        break;
    case 71:
        mediaType(); index(); f.Element(u"kzt:Control", Control); f.Element(u"kzt:Value", ValueText);
        break;
    case 9:
        mediaType(); index(); f.Element(u"kzt:SampleRate", SampleRate);
        break;
    case 10:
        mediaType(); index(); f.Element(u"kzt:NumberOfChannels", NumberOfChannels);
        break;
    case 106:
        // The baud rate has its own element name but shares the Bitrate member.
        mediaType(); index(); f.Element(u"kzt:BaudRate", Bitrate);
        break;
    case 6:
        mediaType(); index(); name();
        break;
    case 7: case 62:
        name();
        break;
    case 18:
        mediaType(); index(); enable();
        break;
    case 52: case 63: case 64: case 65: case 66: case 67: case 68:
        enable();
        break;
    // The room reserved matches the calls below. Video takes 2 children, then 10, then the 4
    // common ones, which makes 16; audio takes 2, 4 and 4, which makes 10. Adding a field means
    // raising the number.
    case 11:
        // The media type just written or read picks the channel's fields; a
        // new element gets room for all of them at once.
        f.ReserveChildren(MediaType == mtVideo ? 16 : 10);
        // The media type has to be handled before the branch, because when reading it is this call
        // that fills the member the branch tests.
        mediaType(); index();
        if (MediaType == mtVideo)
        {
            destination();
            f.Element(u"kzt:UseSingleEncoder", UseSingleEncoder);
            f.Element(u"kzt:FrameRate", FrameRate);
            f.Element(u"kzt:Width", Width);
            f.Element(u"kzt:Height", Height);
            f.Element(u"kzt:Deinterlace", Deinterlace);
            f.Element(u"kzt:DisplayFrameText", DisplayFrameText);
            f.Element(u"kzt:WriteLocation", WriteLocation);
            f.Element(u"kzt:DetectMotion", DetectMotion);
            f.Element(u"kzt:SyncFrames", SyncFrames);
        }
        else if (MediaType == mtAudio || MediaType == mtAudioOut)
        {
            f.Element(u"kzt:SampleRate", SampleRate);
            f.Element(u"kzt:NumberOfChannels", NumberOfChannels);
            f.Element(u"kzt:FilterNoise", FilterNoise);
            f.Element(u"kzt:EnableParallelInOut", EnableParallelInOut);
        }
        // These four follow for every media type, so one that is neither video nor audio carries
        // six children in all.
        f.Element(u"kzt:Bitrate", Bitrate);
        name();
        enable();
        f.EnumElement(u"kzt:Codec", COMPRESSION_ALGORITHM_NAMES, Codec);
        break;
    case 46:
        mediaType();
        // The list sits one level deeper: a temporary CElementFields opens the kzt:Indices child,
        // and the kzt:Index items go inside that child rather than beside the media type.
        CElementFields(f, u"kzt:Indices").IntegerListHere(u"kzt:Index", Indices);
        break;
    case 12: case 30: case 32:
        index(); value();
        break;
    case 31: case 83:
        index(); value(); name();
        break;
    case 55:
        index(); audioChannel();
        break;
    case 13:
        machineRole(); videoChannel(); audioChannel();
        break;
    case 14:
        machineRole(); index();
        break;
    case 26: case 29: case 33: case 51: case 60: case 73: case 81:
        index();
        break;
    case 15: case 16:
        index(); name();
        break;
    case 21:
        // kzt:Speed means CameraSpeed here but PlaybackSpeed for type 72.
        index(); f.Element(u"kzt:Angle", Angle); f.Element(u"kzt:Speed", CameraSpeed);
        f.Element(u"kzt:TimeInMilliseconds", TimeInMilliseconds);
        break;
    case 22: case 25:
        index(); f.Element(u"kzt:LocationIndex", LocationIndex); name();
        break;
    case 23:
        index(); f.Element(u"kzt:LocationIndex", LocationIndex);
        break;
    case 24:
        // Types 24, 27 and 28 all use the element kzt:Direction, each with its own name table and
        // its own member, so the text can be understood only together with the type.
        index(); f.EnumElement(u"kzt:Direction", ZOOM_DIRECTION_NAMES, ZoomDirection);
        f.Element(u"kzt:TimeInMilliseconds", TimeInMilliseconds);
        break;
    case 27:
        index(); f.EnumElement(u"kzt:Direction", FOCUS_DIRECTION_NAMES, FocusDirection);
        f.Element(u"kzt:TimeInMilliseconds", TimeInMilliseconds);
        break;
    case 28:
        index(); f.EnumElement(u"kzt:Direction", IRIS_DIRECTION_NAMES, IrisDirection);
        f.Element(u"kzt:TimeInMilliseconds", TimeInMilliseconds);
        break;
    case 34:
        // kzt:Time is the Time member for types 34, 74 and 96, but TimeText for types 54, 86, 101
        // and 103.
        index(); f.Element(u"kzt:LocationIndex", LocationIndex); f.Element(u"kzt:Time", Time);
        break;
    case 35:
        machineRole(); storageSource(); directory(); receiveToken();
        break;
    case 36:
        machineRole(); storageSource(); playbackType(); directory(); name(); f.Element(u"kzt:Position", Position);
        f.Element(u"kzt:SendLocations", SendLocations);
        break;
    case 37: case 42:
        machineRole(); playbackType(); index();
        break;
    case 38:
        // The buffer flag comes first here and last for type 40; each case keeps its own order.
        f.Element(u"kzt:ResetBuffer", ResetBuffer); machineRole(); playbackType(); index(); commandIndex();
        break;
    case 39: case 41: case 93:
        machineRole(); playbackType(); index(); commandIndex();
        break;
    case 40:
        machineRole(); playbackType(); index(); f.Element(u"kzt:Position", Position); commandIndex();
        f.Element(u"kzt:ResetBuffer", ResetBuffer);
        break;
    case 43:
        machineRole(); index(); f.Element(u"kzt:FrameRate", FrameRate);
        break;
    case 44:
        machineRole(); storageSource(); directory(); name(); f.Element(u"kzt:NewName", NewName); receiveToken();
        break;
    case 45:
        machineRole(); storageSource(); directory(); name(); receiveToken();
        break;
    case 57:
        machineRole(); storageSource(); directory();
        break;
    case 59:
        machineRole(); storageSource(); directory(); name(); f.Element(u"kzt:Position", Position);
        f.Element(u"kzt:Size", Size); receiveToken();
        break;
    case 47:
        value();
        break;
    case 49:
        f.Element(u"kzt:Text", Text);
        break;
    case 50:
        index(); name(); f.Element(u"kzt:PhoneNumber", PhoneNumber); f.Element(u"kzt:SendImage", SendImage);
        break;
    case 54:
        f.Element(u"kzt:Time", TimeText);
        break;
    case 61:
        f.Element(u"kzt:Text", Text); f.Element(u"kzt:PhoneNumber", PhoneNumber);
        break;
    case 69:
        enable();
        // When reading, Enable has just been filled by the call above. A disabled trigger carries
        // no distance, and the Distance member then keeps its earlier value.
        if (Enable)
            f.Element(u"kzt:Distance", Distance);
        break;
    case 70: {
        auto rectangle = [&] {
            // The corners continue the name order begun in SyncFields: DeviceID, MonitorsChain,
            // Type, XEnd, XStart, YEnd, YStart.
            f.Attribute(u"kzt:XEnd", XEnd);
            f.Attribute(u"kzt:XStart", XStart);
            f.Attribute(u"kzt:YEnd", YEnd);
            f.Attribute(u"kzt:YStart", YStart);
        };
        // The rectangle's attributes are written before the children, where a
        // message written as text can take them, and read after the flag
        // that switches them on.
        if (bWrite && Enable)
            rectangle();
        // When reading, the test above fails on bWrite, enable() then fills Enable, and only the
        // test below can fetch the corners. When writing it is the other way round, so the corners
        // are handled at most once. With Enable false they are left out and the members stay as
        // they were.
        index(); enable();
        if (!bWrite && Enable)
            rectangle();
        break;
    }
    case 72:
        machineRole(); playbackType(); index(); f.Element(u"kzt:Speed", PlaybackSpeed);
        break;
    case 74:
        f.Element(u"kzt:Time", Time);
        break;
    case 75:
        index(); receiveToken(); name(); f.Element(u"kzt:Position", Position); f.Element(u"kzt:Size", Size);
        f.Element(u"kzt:SendData", SendData);
        break;
    case 76:
        index(); receiveToken(); name(); f.Element(u"kzt:Text", Text);
        break;
    case 77:
        index(); receiveToken();
        break;
    case 78:
        // The restart period lives in the Value member, as do the minutes of type 104.
        f.Element(u"kzt:RestartPeriod", Value);
        break;
    case 79:
        machineRole(); name(); f.Element(u"kzt:Text", Text); f.Element(u"kzt:Publish", Publish);
        f.Element(u"kzt:SourceDeviceID", SourceDeviceID); f.Element(u"kzt:Timestamp", Timestamp);
        break;
    case 80:
        index(); enable(); name(); f.Element(u"kzt:Address", Address); f.Element(u"kzt:UserName", UserName);
        f.Element(u"kzt:Password", Password); videoChannel(); audioChannel();
        f.EnumElement(u"kzt:TransportProtocol", TRANSPORT_PROTOCOL_NAMES, TransportProtocol);
        break;
    case 84: case 91:
        videoChannel(); index(); value();
        break;
    case 102:
        index(); value();
        break;
    case 85:
        value(); operationLimit();
        break;
    case 86:
        f.Element(u"kzt:Time", TimeText); operationLimit();
        break;
    case 87:
        operationLimit();
        break;
    case 88: case 89:
        index(); enable(); value();
        break;
    case 90:
        index(); enable();
        break;
    case 92:
        enable(); f.Element(u"kzt:Value", DoubleValue);
        break;
    case 94: case 95:
        enable(); name(); value();
        break;
    case 96:
        machineRole(); playbackType(); index(); f.Element(u"kzt:Time", Time); commandIndex();
        break;
    case 97: case 98:
        enable(); name(); f.Element(u"kzt:SourceDeviceID", SourceDeviceID);
        break;
    case 99:
        machineRole(); playbackType(); index(); f.Element(u"kzt:PacketNumber", PacketNumber);
        f.Element(u"kzt:NumPackets", NumPackets);
        break;
    case 101:
        // Here and for type 103 two members are easily confused: TimeText goes out as kzt:Time,
        // while Time goes out as kzt:NumberOfSeconds.
        machineRole(); f.Element(u"kzt:SourceDeviceID", SourceDeviceID); f.Element(u"kzt:Time", TimeText);
        storageSource(); videoChannel(); audioChannel(); name(); directory();
        f.Element(u"kzt:NumberOfSeconds", Time); index(); f.Element(u"kzt:Timestamp", Timestamp);
        break;
    case 103:
        machineRole(); f.Element(u"kzt:SourceDeviceID", SourceDeviceID); f.Element(u"kzt:Time", TimeText);
        storageSource(); videoChannel(); audioChannel(); f.Element(u"kzt:NumberOfSeconds", Time);
        playbackType(); f.Element(u"kzt:SendLocations", SendLocations); index();
        break;
    case 104:
        name(); f.Element(u"kzt:Minutes", Value); f.Element(u"kzt:DST", DST);
        break;
    case 105:
        dataSize();
        break;
    case 107: case 108:
        index(); receiveToken();
        break;
    case 109:
        index(); receiveToken(); dataSize();
        break;
    case 110: case 111:
        receiveToken();
        break;
    case 112:
        receiveToken(); dataSize();
        break;
    case 113:
        f.Element(u"kzt:Hash", Hash);
        break;
    default:
        // 17, 48, 53, 82 and 114 carry nothing more; neither do 0 and unknown types.
        break;
    }
}

const char16_t* SCaptureDeviceCommand::GetTypeName() const
{
    // The answer is not null for an unlisted type: 0 gives "Undefined" from the table, while 200
    // gives "Unknown". The text is static, so callers must not free it.
    const char16_t* wszName = FindEnumName(COMMAND_TYPE_NAMES, Type);
    return wszName ? wszName : u"Unknown";
}

int32_t SCaptureDeviceCommand::GetRequiredAccessLevel() const
{
    for (const SCommandRequiredLevel& row : COMMAND_REQUIRED_LEVELS)
    {
        if (row.m_iType == Type)
            return row.m_iLevel;
    }
    // 8 is also the highest level in the table, so a type without a row, such as a newly added
    // one, asks for as much as the strictest commands until it gets its own.
    return 8;
}

// The code depends on more than Type: some groups look at MediaType, and type 13 looks at the
// channels, so those members must be filled before the call.
int32_t SCaptureDeviceCommand::GetRulesActionCode() const
{
    TRACE_FRAME("CDC::GRAC");
    TRACE_WATCH(Type);
    switch (Type)
    {
    case 1: case 2: case 46: case 58:
        // A start command gives 1 for video, 2 for audio, 21 for video out and 22 for audio out; a
        // media type not named here falls through to 20.
        if (MediaType == mtVideo || MediaType == mtDiagnosticStream)
            return 1;
        if (MediaType == mtAudio || MediaType == mtECGStream || MediaType == mtTemperature || MediaType == mtSerialPort)
            return 2;
        if (MediaType == mtVideoOut)
            return 21;
        if (MediaType == mtAudioOut)
            return 22;
        return 20;
    case 3: case 4: case 5: case 8: case 9: case 10: case 11: case 71: case 100: case 106:
        // Input and output share a code here, unlike in the group above: mtVideoOut gives 3 just
        // as mtVideo does.
        if (MediaType == mtVideo || MediaType == mtVideoOut)
            return 3;
        if (MediaType == mtAudio || MediaType == mtAudioOut)
            return 4;
        return 20;
    case 70: case 88: case 89: case 90: case 102:
        // No media test here, because SyncTypeElements reads no media type for these commands and
        // the member could hold a value from earlier use.
        return 3;
    case 6: case 7: case 15: case 16: case 25: case 31:
        return 5;
    case 18:
        return 6;
    case 12: case 83: case 84:
        return 7;
    case 13:
        // A negative channel counts as absent, and video wins when both are given. Video 2 with
        // audio 0 gives 8, video -1 with audio 0 gives 9, and -1 for both gives 0.
        if (VideoChannel >= 0)
            return 8;
        return AudioChannel >= 0 ? 9 : 0;
    case 17:
        return 10;
    case 19: case 20:
        // Only plain video and audio have codes of their own here; mtDiagnosticStream, which
        // counts as video for type 1, gives 20.
        if (MediaType == mtVideo)
            return 11;
        return MediaType == mtAudio ? 12 : 20;
    case 21: case 23: case 30: case 34:
        return 13;
    case 24: case 27: case 28:
        return 14;
    case 22:
        return 15;
    case 26: case 29: case 32: case 33:
        return 16;
    case 35: case 36: case 37: case 38: case 39: case 40: case 41: case 42: case 43:
    case 59: case 72: case 93: case 96: case 99: case 101: case 103:
        return 17;
    // Stopping a recording is grouped with renaming and deleting, not with type 13, so it needs no
    // channel to get its code.
    case 14: case 44: case 45: case 57:
        return 18;
    case 49: case 50: case 51: case 52: case 61: case 63: case 64: case 65: case 66: case 67: case 68:
    case 73: case 74: case 79:
        return 19;
    case 62: case 69:
        return 25;
    case 47: case 54: case 55: case 56: case 60: case 75: case 76: case 77: case 78: case 80: case 81: case 82:
    case 85: case 86: case 87: case 92: case 104: case 105: case 107: case 108: case 109: case 110: case 111:
    case 112: case 114:
        // The same code that the media groups above use for media types they do not name.
        return 20;
    default:
        // Types 53, 97, 98 and 113 end here, as do 0 and unknown types. Type 13 without a channel
        // gives the same 0, so the code alone does not show which case it was.
        return 0;
    }
}

void SCaptureDeviceCommand::SetMachineRole(int32_t iRole)
{
    // Relies on the roles from mrDevice to mrLocal being consecutive values; a role added outside
    // that range would be turned into mrUndefined.
    MachineRole = (iRole >= mrDevice && iRole <= mrLocal) ? iRole : mrUndefined;
}

int32_t SCaptureDeviceCommand::GetMachineRole() const
{
    // Checked again on the way out because reading fills the MachineRole member directly and does
    // not pass through SetMachineRole.
    return (MachineRole >= mrDevice && MachineRole <= mrLocal) ? MachineRole : mrUndefined;
}

bool SCaptureDeviceCommand::IsServerMachineCommand() const
{
    // Types 13 and 14, the start and stop of a recording, are excluded even when their role is
    // mrServer.
    return MachineRole == mrServer && Type != 13 && Type != 14;
}

bool SCaptureDeviceCommand::IsNotFileContentRequest(int32_t iType)
{
    return iType != 59;
}

void SCaptureDeviceCommand::PushMonitorToChain(int32_t iMonitorID)
{
    TRACE_FRAME("CDC::PMTC");
    TRACE_WATCH(iMonitorID);
    WideString wsID;
    IntToWideString(iMonitorID, wsID);
    // The first monitor stands alone, so the chain never gets a trailing comma from here.
    if (MonitorsChain.empty())
    {
        MonitorsChain = std::move(wsID);
        return;
    }
    wsID += u',';
    // New monitors go to the front: pushing 5 onto "12,7" gives "5,12,7". A monitor already in the
    // chain is not looked for and would be entered twice.
    MonitorsChain.insert(0, wsID);
}

int32_t SCaptureDeviceCommand::GetFirstMonitorInChain() const
{
    // The whole chain is passed on, so this relies on the conversion ending at the first comma:
    // "5,12,7" is to give 5. An empty chain gives 0, which cannot be told from a monitor numbered
    // 0.
    return MonitorsChain.empty() ? 0 : WideStringToInt(MonitorsChain);
}

bool SCaptureDeviceCommand::GetPushNotificationTexts(WideString& wsNotification, WideString& wsIcon,
                                                      WideString& wsSound, WideString& wsCommandID) const
{
    TRACE_FRAME("CDC::GPNT");
    TRACE_WATCH(Type);
    // Icon and sound get their defaults first, and the cases replace only what differs. They are
    // set even when the result is false, while wsNotification is then left as the caller passed
    // it.
    wsIcon = u"icon";
    wsSound = u"notification";
    WideString wsType;
    IntToWideString(Type, wsType);
    // The type number is appended, not assigned, so a prefix from the caller survives: "a" with
    // type 98 becomes "a98". A string reused between calls would keep growing, also when the
    // result is false.
    wsCommandID += wsType;
    switch (Type)
    {
    case 1:
        // The commas join both assignments into one statement, so the branch without braces covers
        // the text and the icon alike.
        if (MediaType == mtVideo)
            wsNotification = u"Video request", wsIcon = u"video_on";
        else if (MediaType == mtAudio)
            wsNotification = u"Audio request", wsIcon = u"mic_on";
        else
            wsNotification = u"Media request";
        return true;
    case 2:
        if (MediaType == mtVideo)
            wsNotification = u"Video request failed", wsIcon = u"video_off";
        else if (MediaType == mtAudio)
            wsNotification = u"Audio request failed", wsIcon = u"mic";
        else
            wsNotification = u"Media request failed";
        return true;
    case 79:
        wsNotification = u"Text message";
        wsIcon = u"text_message";
        return true;
    case 98:
        wsIcon = u"call";
        // Only a real request rings. With Enable false the icon is still "call", but the sound
        // stays "notification".
        if (Enable)
            wsNotification = u"Call request", wsSound = u"ringtone";
        else
            wsNotification = u"Call request failed";
        return true;
    default:
        return false;
    }
}

// ---- Attached data ---------------------------------------------------------

void SCaptureDeviceCommand::ShareAttachedData(std::shared_ptr<const void> pOwner, const uint8_t* pData, int32_t iSize)
{
    TRACE_FRAME("CDC::SAD");
    TRACE_WATCH(iSize);
    // A missing pointer or a size of zero or less drops what was attached before, instead of
    // leaving the old bytes in place.
    if (!pData || iSize <= 0)
    {
        ClearAttachedData();
        return;
    }
    // No bytes are copied; pOwner keeps them alive for as long as it is held here. If pOwner is
    // null, the caller must do that. The assignment lets go of the previous owner, which may free
    // the earlier block, so pData must not depend on that one alone.
    m_pDataOwner = std::move(pOwner);
    // Senders only read through the pointer; the convention's slot is not const.
    Data = const_cast<uint8_t*>(pData);
    DataSize = iSize;
}

void SCaptureDeviceCommand::CopyAttachedData(const uint8_t* pData, int32_t iSize)
{
    TRACE_FRAME("CDC::CAD");
    TRACE_WATCH(iSize);
    if (!pData || iSize <= 0)
    {
        ClearAttachedData();
        return;
    }
    // The copy is complete before ShareAttachedData lets go of the old owner, so pData may point
    // into the bytes attached now. If the allocation throws, the earlier data is still attached.
    std::shared_ptr<uint8_t[]> pCopy(new uint8_t[static_cast<size_t>(iSize)]);
    std::memcpy(pCopy.get(), pData, static_cast<size_t>(iSize));
    // Taken beforehand because the next line moves pCopy into the new owner. That owner shares the
    // array's control block, so the array form of delete still runs although the pointer type is
    // void.
    const uint8_t* pBytes = pCopy.get();
    ShareAttachedData(std::shared_ptr<const void>(std::move(pCopy), pBytes), pBytes, iSize);
}

bool SCaptureDeviceCommand::AttachReceivedData(std::shared_ptr<const void> pOwner, const uint8_t* pReceived,
                                               int64_t llAvailable)
{
    TRACE_FRAME("CDC::ARD");
    TRACE_WATCH(DataSize);
    TRACE_WATCH(llAvailable);
    // DataSize is what the message announced and llAvailable what really arrived. An announced 500
    // with 300 available clears the data and fails; 300 with 500 available attaches the first 300
    // and ignores the rest. Between Read and this call DataSize may be set with no matching bytes
    // in Data.
    if (DataSize < 0 || llAvailable < 0 || DataSize > llAvailable || (DataSize > 0 && !pReceived))
    {
        ClearAttachedData();
        return false;
    }
    int32_t iSize = DataSize;
    // An announced size of zero is a success, even with a null pReceived, and drops data left from
    // earlier use.
    if (iSize == 0)
        ClearAttachedData();
    else if (pOwner)
        ShareAttachedData(std::move(pOwner), pReceived, iSize);
    else
        CopyAttachedData(pReceived, iSize);
    // With an owner the received block is shared; without one nothing would keep it alive after
    // the call, so the bytes are copied instead.
    return true;
}

void SCaptureDeviceCommand::ClearAttachedData()
{
    // All three are reset together. Releasing the owner may free the bytes, so Data must not keep
    // pointing at them, and a size left behind would be announced by the next write of type 105,
    // 109 or 112.
    m_pDataOwner.reset();
    Data = nullptr;
    DataSize = 0;
}
