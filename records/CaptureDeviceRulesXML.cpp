// The "kzt:CaptureDeviceRules" element: one two-way routine per group of
// rules, all on one field binder of the root; the entry points combine the
// groups. In a new element the groups come out in the order of the calls.

#include "records/CaptureDeviceRules.h"

#include "foundation/TraceFrame.h"
#include "records/ElementFields.h"

namespace
{
// These names are shared between places: VIDEO_CHANNEL is an attribute of an output stream, a
// child element of an input stream and the entry name in the list of video channel rules. Changing
// one text alters several parts of the format.
constexpr char16_t ENABLE[] = u"kzt:Enable";
constexpr char16_t NAME[] = u"kzt:Name";
constexpr char16_t VIDEO_CHANNEL[] = u"kzt:VideoChannel";
constexpr char16_t AUDIO_CHANNEL[] = u"kzt:AudioChannel";
constexpr char16_t PROCESSING_ACTION[] = u"kzt:ProcessingAction";
constexpr char16_t MINUTES[] = u"kzt:Minutes";
constexpr char16_t LOCATION[] = u"kzt:Location";
constexpr char16_t NTP[] = u"kzt:NTP";

// The password of a stream. The monitor form writes it blank: it goes to
// every viewer of the device.
void SyncPassword(CElementFields& f, WideString& wsPassword, bool bBlankPassword)
{
    if (f.IsWrite() && bBlankPassword)
    {
        // A local empty text goes to the binder in place of wsPassword, so the record keeps its
        // own password after a monitor form is written.
        WideString wsBlank;
        f.Attribute(u"kzt:Password", wsBlank);
    }
    else
    {
        f.Attribute(u"kzt:Password", wsPassword);
    }
}

// Attributes go in name order, the order an element keeps them in, so that a
// new element needs no sorting (in every routine below).
void SyncStream(CElementFields& f, SMediaOutputStream& stream, bool bBlankPassword)
{
    f.Attribute(u"kzt:Address", stream.Address);
    f.Attribute(AUDIO_CHANNEL, stream.AudioChannel);
    f.Attribute(ENABLE, stream.Enable);
    f.Attribute(NAME, stream.Name);
    SyncPassword(f, stream.Password, bBlankPassword);
    f.EnumAttribute(u"kzt:TransportProtocol", TRANSPORT_PROTOCOL_NAMES, stream.TransportProtocol);
    f.Attribute(u"kzt:UserName", stream.UserName);
    f.Attribute(VIDEO_CHANNEL, stream.VideoChannel);
}

// The generic lambda in SyncMediaStreamsAndPorts picks between the two overloads by the type of
// the list entry. Here video and audio are child elements with a processing action each, where an
// output stream has plain channel attributes.
void SyncStream(CElementFields& f, SMediaInputStream& stream, bool bBlankPassword)
{
    f.Attribute(u"kzt:Address", stream.Address);
    f.Attribute(ENABLE, stream.Enable);
    f.Attribute(NAME, stream.Name);
    SyncPassword(f, stream.Password, bBlankPassword);
    f.Attribute(u"kzt:UserName", stream.UserName);
    CElementFields video(f, VIDEO_CHANNEL);
    video.EnumAttribute(PROCESSING_ACTION, PROCESSING_ACTION_NAMES, stream.VideoProcessingAction);
    CElementFields audio(f, AUDIO_CHANNEL);
    audio.EnumAttribute(PROCESSING_ACTION, PROCESSING_ACTION_NAMES, stream.AudioProcessingAction);
}

// An attribute written only while its flag bit is set; reading one that is
// present sets the bit.
template <size_t N>
void SyncFlaggedAttribute(CElementFields& f, XMLNameLiteral<N> wszName, int32_t& iValue, int32_t& iFlags,
                          int32_t iFlag)
{
    // Reading leaves value and bit alone when the attribute is absent, and nothing here clears a
    // bit, so the entry passed in decides what absence means. With iFlags 0 and the attribute
    // present, iFlags becomes iFlag.
    if (f.IsWrite())
    {
        if (iFlags & iFlag)
            f.Attribute(wszName, iValue);
    }
    else if (f.HasAttribute(wszName))
    {
        f.Attribute(wszName, iValue);
        iFlags |= iFlag;
    }
}


void SyncVMDChannelParams(CElementFields& f, SVMDChannelParams& params)
{
    // Each threshold has its own bit, so a channel can carry one without the other, and a
    // threshold of 0 stays distinct from no threshold.
    SyncFlaggedAttribute(f, u"kzt:MotionLightThreshold", params.MotionLightThreshold, params.Flags,
                         SVMDChannelParams::fLightThreshold);
    SyncFlaggedAttribute(f, u"kzt:MotionSpacialThreshold", params.MotionSpacialThreshold, params.Flags,
                         SVMDChannelParams::fSpacialThreshold);
    // The zone is there when its element is, whichever coordinates it holds.
    CElementFields zone(f, u"kzt:RectZone", (params.Flags & SVMDChannelParams::fRectZone) != 0);
    if (zone.HasElement())
    {
        // In reading, this turns the presence of the element into the bit that the next write
        // tests.
        params.Flags |= SVMDChannelParams::fRectZone;
        zone.Attribute(u"kzt:XEnd", params.XEnd);
        zone.Attribute(u"kzt:XStart", params.XStart);
        zone.Attribute(u"kzt:YEnd", params.YEnd);
        zone.Attribute(u"kzt:YStart", params.YStart);
    }
    // Index 0 is a real port, so the test is >= 0, and a negative OutputPortIndex stands for no
    // port.
    CElementFields port(f, u"kzt:OutputPort", params.OutputPortIndex >= 0);
    port.Attribute(u"kzt:DetectionValue", params.DetectionValue);
    port.Attribute(u"kzt:Index", params.OutputPortIndex);
}

void SyncVideoChannelRule(CElementFields& f, SVideoChannelRule& rule)
{
    // This must run before the test below: in reading, it sets the bit which that test looks at.
    // In the reverse order a newly read port would miss its power-on value.
    SyncFlaggedAttribute(f, u"kzt:CameraPowerPortIndex", rule.CameraPowerPortIndex, rule.Flags,
                         SVideoChannelRule::fCameraPowerPort);
    // The power-on value belongs to the port: only with it, both ways.
    if (rule.Flags & SVideoChannelRule::fCameraPowerPort)
        f.Attribute(u"kzt:PowerOnPortValue", rule.PowerOnPortValue);
    f.Attribute(u"kzt:Rotation", rule.Rotation);
}

void SyncTemperatureLimits(CElementFields& f, STemperatureLimitsEntry& entry)
{
    // The two limits are independent: an entry with just fMinimum set is written with a
    // MinimumTemperature and a name, and no MaximumTemperature.
    SyncFlaggedAttribute(f, u"kzt:MaximumTemperature", entry.MaximumTemperature, entry.Flags,
                         STemperatureLimitsEntry::fMaximum);
    SyncFlaggedAttribute(f, u"kzt:MinimumTemperature", entry.MinimumTemperature, entry.Flags,
                         STemperatureLimitsEntry::fMinimum);
    f.Attribute(NAME, entry.Name);
}

// The attributes SForwardingRuleAddress::Sync and WriteAttributes keep, with
// the same values both ways, through the binder: an index reads them too.
void SyncForwardingRule(CElementFields& f, SForwardingRuleAddress& address)
{
    f.Attribute(u"kzt:Address", address.Address);
    f.Attribute(u"kzt:PortNumber", address.PortNumber);
    f.EnumAttribute(u"kzt:Protocol", TRANSPORT_PROTOCOL_NAMES, address.Protocol);
}
}

CXMLElement CCaptureDeviceRules::AddRoot(CXMLElement parent)
{
    return AddRecordElement(parent, CAPTURE_DEVICE_RULES_ELEMENT);
}

void CCaptureDeviceRules::Write(CXMLElement parent)
{
    TRACE_FRAME("CDR::W");
    CElementFields f(AddRoot(parent), true);
    // Without a root there is nothing to fill, and as the method has no result, the caller is not
    // told.
    if (!f.GetElement().IsValid())
        return;
    // Room for every group at once, instead of growing it group by group.
    f.ReserveChildren(12);
    // The 12 reserved above are the direct children of the root: 3 from this call (streams, ports,
    // forwarding rules), 6 from the next (phone texts, location, motion, video channels, battery,
    // temperatures), 2 from SyncLocalControl and 1 from SyncTime. A new child in a group should
    // raise the number.
    SyncMediaStreamsAndPorts(f, false);
    SyncChannelAndAlarmRules(f);
    SyncLocalControl(f);
    SyncTime(f, false);
}

// The groups and their order match Write, so both forms hold the same content. A group added to
// one belongs in the other, and in Read and ReadIndexed too.
bool CCaptureDeviceRules::WriteText(CXMLTextWriter& writer)
{
    TRACE_FRAME("CDR::WT");
    CElementFields f(writer, writer.StartElement(CAPTURE_DEVICE_RULES_ELEMENT));
    SyncMediaStreamsAndPorts(f, false);
    SyncChannelAndAlarmRules(f);
    SyncLocalControl(f);
    SyncTime(f, false);
    // The group routines return nothing, so the writer's own failure state, asked once after the
    // last group, is the result for all of them.
    return !writer.HasFailed();
}

// False means that there was no element to read. Attributes or groups missing below a valid
// element do not change the result.
bool CCaptureDeviceRules::Read(CXMLElement element)
{
    TRACE_FRAME("CDR::R");
    if (!element.IsValid())
        return false;
    CElementFields f(element, false);
    SyncMediaStreamsAndPorts(f, false);
    SyncChannelAndAlarmRules(f);
    SyncLocalControl(f);
    SyncTime(f, false);
    return true;
}

EXMLIndexRead CCaptureDeviceRules::ReadIndexed(const CXMLTextIndex& index, uint32_t uiElement)
{
    TRACE_FRAME("CDR::RI");
    CElementFields f(index, uiElement);
    SyncMediaStreamsAndPorts(f, false);
    SyncChannelAndAlarmRules(f);
    SyncLocalControl(f);
    SyncTime(f, false);
    // Asked after the last group, since each group reads through the binder. Fields may already
    // have been stored by then, so XML_INDEX_NEEDS_TREE does not promise an untouched record.
    return f.NeedsTree() ? XML_INDEX_NEEDS_TREE : XML_INDEX_READ;
}

// The monitor form: passwords go out blank, SyncLocalControl is left out with both its elements,
// and the time is cut down to its zone. Reading this form back therefore does not restore a full
// record.
void CCaptureDeviceRules::WriteChildElement(CXMLElement parent)
{
    TRACE_FRAME("CDR::WCE");
    CElementFields f(AddRoot(parent), true);
    if (!f.GetElement().IsValid())
        return;
    SyncMediaStreamsAndPorts(f, true);
    SyncChannelAndAlarmRules(f);
    SyncTime(f, true);
}

// Leaves out the channel and alarm rules; the streams keep their passwords and the time is written
// in full.
void CCaptureDeviceRules::WriteForVirtualDevice(CXMLElement parent)
{
    TRACE_FRAME("CDR::WFVD");
    CElementFields f(AddRoot(parent), true);
    if (!f.GetElement().IsValid())
        return;
    SyncMediaStreamsAndPorts(f, false);
    SyncLocalControl(f);
    SyncTime(f, false);
}

void CCaptureDeviceRules::SyncMediaStreamsAndPorts(CElementFields& f, bool bBlankPasswords)
{
    TRACE_FRAME("CDR::SMSP");
    bool bWrite = f.IsWrite();
    TRACE_WATCH(bWrite);
    // The one attribute of the root itself, written before any child. The other groups add only
    // child elements to f, so a form without this group would have no device ID.
    f.Attribute(u"kzt:DeviceID", DeviceID);

    CElementFields streams(f, u"kzt:MediaStreams");
    // List hands over just the binder and the entry, so the lambda carries the password flag
    // along. Its auto& parameter serves both stream types.
    auto syncStream = [bBlankPasswords](CElementFields& entry, auto& stream) {
        SyncStream(entry, stream, bBlankPasswords);
    };
    streams.List(u"kzt:MediaOutputStreams", u"kzt:MediaOutputStream", MediaStreams.MediaOutputStreams, syncStream);
    streams.List(u"kzt:MediaInputStreams", u"kzt:MediaInputStream", MediaStreams.MediaInputStreams, syncStream);

    CElementFields ports(f, u"kzt:Ports");
    CElementFields wakeup(ports, u"kzt:PortWakeup");
    wakeup.Attribute(MINUTES, PortWakeupMinutes);
    CElementFields modem(wakeup, u"kzt:CellularModem");
    modem.Attribute(ENABLE, CellularModemEnable);

    f.List(u"kzt:ForwardingRules", u"kzt:ForwardingRule", ForwardingRules, SyncForwardingRule);
}

void CCaptureDeviceRules::SyncChannelAndAlarmRules(CElementFields& f)
{
    TRACE_FRAME("CDR::SCAR");
    bool bWrite = f.IsWrite();
    TRACE_WATCH(bWrite);
    CElementFields texts(f, u"kzt:PhoneTextMessages");
    texts.Attribute(u"kzt:MinimalTime", PhoneTextMessages.MinimalTime);
    texts.Attribute(u"kzt:SendOnBatteryEvent", PhoneTextMessages.SendOnBatteryEvent);
    texts.Attribute(u"kzt:SendOnContactAlarm", PhoneTextMessages.SendOnContactAlarm);
    texts.Attribute(u"kzt:SendOnLocationEvent", PhoneTextMessages.SendOnLocationEvent);
    texts.Attribute(u"kzt:SendOnMotionDetection", PhoneTextMessages.SendOnMotionDetection);
    texts.Attribute(u"kzt:SendOnTemperatureEvent", PhoneTextMessages.SendOnTemperatureEvent);
    texts.Attribute(u"kzt:Storage", PhoneTextMessages.Storage);

    CElementFields location(f, LOCATION);
    CElementFields central(location, u"kzt:CentralLocation");
    central.Attribute(u"kzt:Distance", Distance);
    central.Attribute(ENABLE, CentralLocationEnable);
    central.Attribute(u"kzt:Latitude", Latitude);
    central.Attribute(u"kzt:Longitude", Longitude);

    CElementFields motion(f, u"kzt:MotionDetection");
    motion.List(u"kzt:VMDChParamsVec", u"kzt:VMDChParams", VMDChParamsVec, SyncVMDChannelParams);

    CElementFields channels(f, u"kzt:VideoChannelRules");
    channels.List(u"kzt:VideoChannels", VIDEO_CHANNEL, VideoChannelRules, SyncVideoChannelRule);

    // The limit is in force exactly when its attribute is there.
    CElementFields battery(f, u"kzt:Battery");
    // The battery element is bound either way; just its attribute depends on MinPartialPowerSet
    // when writing.
    if (bWrite)
    {
        if (MinPartialPowerSet)
            battery.Attribute(u"kzt:MinPartialPower", MinPartialPower);
    }
    else
    {
        // Unlike the flag bits of the list entries, this flag is assigned outright, so reading an
        // element without the attribute clears a limit set earlier.
        MinPartialPowerSet = battery.HasAttribute(u"kzt:MinPartialPower");
        battery.Attribute(u"kzt:MinPartialPower", MinPartialPower);
    }

    f.List(u"kzt:TemperatureLimits", u"kzt:TemperatureLimitsEntry", TemperatureLimits, SyncTemperatureLimits);
}

void CCaptureDeviceRules::SyncLocalControl(CElementFields& f)
{
    TRACE_FRAME("CDR::SLC");
    bool bWrite = f.IsWrite();
    TRACE_WATCH(bWrite);
    CElementFields local(f, u"kzt:LocalControl");
    // Enable comes first because the test below uses it in both directions: in reading, it must
    // already hold the new value. When it is false, InitialOperationMode keeps what it held.
    local.Attribute(ENABLE, LocalControlEnable);
    // The starting mode means something only under local control.
    if (LocalControlEnable)
        local.EnumAttribute(u"kzt:InitialOperationMode", INITIAL_OPERATION_MODE_NAMES, InitialOperationMode);
    CElementFields audio(f, u"kzt:AudioChannelRules");
    audio.EnumAttribute(u"kzt:AudioChannelsGrouping", AUDIO_CHANNELS_GROUPING_NAMES, AudioChannelsGrouping);
}

void CCaptureDeviceRules::SyncTime(CElementFields& f, bool bZoneOnly)
{
    TRACE_FRAME("CDR::ST");
    bool bWrite = f.IsWrite();
    TRACE_WATCH(bWrite);
    TRACE_WATCH(bZoneOnly);
    CElementFields time(f, u"kzt:Time");
    // The zone-only form leaves out the synchronization settings and the NTP server address along
    // with them.
    if (!bZoneOnly)
    {
        CElementFields synchronization(time, u"kzt:Synchronization");
        // NTP is used twice: here as an attribute of the synchronization element, telling whether
        // NTP sets the time, and below as a child of the time element with the server's own
        // settings.
        synchronization.Attribute(NTP, Time.SynchronizeByNtp);
        CElementFields byLocation(synchronization, LOCATION);
        byLocation.Attribute(ENABLE, Time.SynchronizeByLocation);
        CElementFields ntp(time, NTP);
        ntp.Attribute(ENABLE, Time.NtpEnable);
        ntp.Attribute(u"kzt:ServerAddress", Time.NtpServerAddress);
    }
    CElementFields zone(time, u"kzt:Zone");
    zone.Attribute(u"kzt:DST", Time.ZoneDST);
    zone.Attribute(MINUTES, Time.ZoneMinutes);
    zone.Attribute(NAME, Time.ZoneName);
}
