// The "kzt:CaptureDeviceRules" element: one two-way routine per group of
// rules; the entry points combine the groups. In a new element the groups come
// out in the order of the calls below.

#include "records/CaptureDeviceRules.h"

#include "foundation/TraceFrame.h"

namespace
{
constexpr char16_t ENABLE[] = u"kzt:Enable";
constexpr char16_t NAME[] = u"kzt:Name";
constexpr char16_t ADDRESS[] = u"kzt:Address";
constexpr char16_t USER_NAME[] = u"kzt:UserName";
constexpr char16_t PASSWORD[] = u"kzt:Password";
constexpr char16_t VIDEO_CHANNEL[] = u"kzt:VideoChannel";
constexpr char16_t AUDIO_CHANNEL[] = u"kzt:AudioChannel";
constexpr char16_t PROCESSING_ACTION[] = u"kzt:ProcessingAction";
constexpr char16_t MINUTES[] = u"kzt:Minutes";
constexpr char16_t LOCATION[] = u"kzt:Location";
constexpr char16_t NTP[] = u"kzt:NTP";

// The attributes every stream has. The monitor form writes the password
// blank: it goes to every viewer of the device.
template <typename TStream>
void SyncStreamTexts(CXMLElement element, bool bWrite, TStream& stream, bool bBlankPassword)
{
    XMLSyncAttributeValue(element, ENABLE, bWrite, stream.Enable);
    XMLSyncAttributeValue(element, NAME, bWrite, stream.Name);
    XMLSyncAttributeValue(element, ADDRESS, bWrite, stream.Address);
    XMLSyncAttributeValue(element, USER_NAME, bWrite, stream.UserName);
    if (bWrite && bBlankPassword)
        element.SetAttribute(PASSWORD, XML_PRODUCT_NAMESPACE, WideStringView());
    else
        XMLSyncAttributeValue(element, PASSWORD, bWrite, stream.Password);
}

void SyncStream(CXMLElement element, bool bWrite, SMediaOutputStream& stream, bool bBlankPassword)
{
    SyncStreamTexts(element, bWrite, stream, bBlankPassword);
    XMLSyncAttributeValue(element, VIDEO_CHANNEL, bWrite, stream.VideoChannel);
    XMLSyncAttributeValue(element, AUDIO_CHANNEL, bWrite, stream.AudioChannel);
    XMLSyncEnumAttribute(element, u"kzt:TransportProtocol", TRANSPORT_PROTOCOL_NAMES, bWrite,
                         stream.TransportProtocol);
}

void SyncStream(CXMLElement element, bool bWrite, SMediaInputStream& stream, bool bBlankPassword)
{
    SyncStreamTexts(element, bWrite, stream, bBlankPassword);
    XMLSyncEnumAttribute(SyncChild(element, VIDEO_CHANNEL, bWrite), PROCESSING_ACTION, PROCESSING_ACTION_NAMES,
                         bWrite, stream.VideoProcessingAction);
    XMLSyncEnumAttribute(SyncChild(element, AUDIO_CHANNEL, bWrite), PROCESSING_ACTION, PROCESSING_ACTION_NAMES,
                         bWrite, stream.AudioProcessingAction);
}

// An attribute written only while its flag bit is set; reading one that is
// present sets the bit.
void SyncFlaggedAttribute(CXMLElement element, const char16_t* wszName, bool bWrite, int32_t& iValue,
                          int32_t& iFlags, int32_t iFlag)
{
    if (bWrite)
    {
        if (iFlags & iFlag)
            element.SetAttributeInt(wszName, XML_PRODUCT_NAMESPACE, iValue);
    }
    else if (element.GetAttributeInt(wszName, iValue))
    {
        iFlags |= iFlag;
    }
}

void SyncVMDChannelParams(CXMLElement element, bool bWrite, SVMDChannelParams& params)
{
    SyncFlaggedAttribute(element, u"kzt:MotionSpacialThreshold", bWrite, params.MotionSpacialThreshold,
                         params.Flags, SVMDChannelParams::fSpacialThreshold);
    SyncFlaggedAttribute(element, u"kzt:MotionLightThreshold", bWrite, params.MotionLightThreshold, params.Flags,
                         SVMDChannelParams::fLightThreshold);
    // The zone is there when its element is, whichever coordinates it holds.
    CXMLElement zone;
    if (bWrite)
    {
        if (params.Flags & SVMDChannelParams::fRectZone)
            zone = element.AddChild(u"kzt:RectZone", nullptr);
    }
    else
    {
        zone = element.GetChild(u"kzt:RectZone");
        if (zone.IsValid())
            params.Flags |= SVMDChannelParams::fRectZone;
    }
    if (zone.IsValid())
    {
        XMLSyncAttributeValue(zone, u"kzt:XStart", bWrite, params.XStart);
        XMLSyncAttributeValue(zone, u"kzt:XEnd", bWrite, params.XEnd);
        XMLSyncAttributeValue(zone, u"kzt:YStart", bWrite, params.YStart);
        XMLSyncAttributeValue(zone, u"kzt:YEnd", bWrite, params.YEnd);
    }
    CXMLElement port;
    if (bWrite)
    {
        if (params.OutputPortIndex >= 0)
            port = element.AddChild(u"kzt:OutputPort", nullptr);
    }
    else
    {
        port = element.GetChild(u"kzt:OutputPort");
    }
    if (port.IsValid())
    {
        XMLSyncAttributeValue(port, u"kzt:Index", bWrite, params.OutputPortIndex);
        XMLSyncAttributeValue(port, u"kzt:DetectionValue", bWrite, params.DetectionValue);
    }
}

void SyncVideoChannelRule(CXMLElement element, bool bWrite, SVideoChannelRule& rule)
{
    SyncFlaggedAttribute(element, u"kzt:CameraPowerPortIndex", bWrite, rule.CameraPowerPortIndex, rule.Flags,
                         SVideoChannelRule::fCameraPowerPort);
    // The power-on value belongs to the port: only with it, both ways.
    if (rule.Flags & SVideoChannelRule::fCameraPowerPort)
        XMLSyncAttributeValue(element, u"kzt:PowerOnPortValue", bWrite, rule.PowerOnPortValue);
    XMLSyncAttributeValue(element, u"kzt:Rotation", bWrite, rule.Rotation);
}

void SyncTemperatureLimits(CXMLElement element, bool bWrite, STemperatureLimitsEntry& entry)
{
    XMLSyncAttributeValue(element, NAME, bWrite, entry.Name);
    SyncFlaggedAttribute(element, u"kzt:MinimumTemperature", bWrite, entry.MinimumTemperature, entry.Flags,
                         STemperatureLimitsEntry::fMinimum);
    SyncFlaggedAttribute(element, u"kzt:MaximumTemperature", bWrite, entry.MaximumTemperature, entry.Flags,
                         STemperatureLimitsEntry::fMaximum);
}
}

CXMLElement CCaptureDeviceRules::AddRoot(CXMLElement parent)
{
    return parent.AddChild(CAPTURE_DEVICE_RULES_ELEMENT, XML_PRODUCT_NAMESPACE);
}

void CCaptureDeviceRules::Write(CXMLElement parent)
{
    TRACE_FRAME("CDR::W");
    CXMLElement element = AddRoot(parent);
    if (!element.IsValid())
        return;
    SyncMediaStreamsAndPorts(element, true, false);
    SyncChannelAndAlarmRules(element, true);
    SyncLocalControl(element, true);
    SyncTime(element, true, false);
}

bool CCaptureDeviceRules::Read(CXMLElement element)
{
    TRACE_FRAME("CDR::R");
    if (!element.IsValid())
        return false;
    SyncMediaStreamsAndPorts(element, false, false);
    SyncChannelAndAlarmRules(element, false);
    SyncLocalControl(element, false);
    SyncTime(element, false, false);
    return true;
}

void CCaptureDeviceRules::WriteChildElement(CXMLElement parent)
{
    TRACE_FRAME("CDR::WCE");
    CXMLElement element = AddRoot(parent);
    if (!element.IsValid())
        return;
    SyncMediaStreamsAndPorts(element, true, true);
    SyncChannelAndAlarmRules(element, true);
    SyncTime(element, true, true);
}

void CCaptureDeviceRules::WriteForVirtualDevice(CXMLElement parent)
{
    TRACE_FRAME("CDR::WFVD");
    CXMLElement element = AddRoot(parent);
    if (!element.IsValid())
        return;
    SyncMediaStreamsAndPorts(element, true, false);
    SyncLocalControl(element, true);
    SyncTime(element, true, false);
}

void CCaptureDeviceRules::SyncMediaStreamsAndPorts(CXMLElement element, bool bWrite, bool bBlankPasswords)
{
    TRACE_FRAME("CDR::SMSP");
    TRACE_WATCH(bWrite);
    XMLSyncAttributeValue(element, u"kzt:DeviceID", bWrite, DeviceID);

    CXMLElement streams = SyncChild(element, u"kzt:MediaStreams", bWrite);
    auto syncStream = [bBlankPasswords](CXMLElement entry, bool bEntryWrite, auto& stream) {
        SyncStream(entry, bEntryWrite, stream, bBlankPasswords);
    };
    XMLSyncRecordList(u"kzt:MediaOutputStream", SyncChild(streams, u"kzt:MediaOutputStreams", bWrite), bWrite,
                      MediaStreams.MediaOutputStreams, syncStream);
    XMLSyncRecordList(u"kzt:MediaInputStream", SyncChild(streams, u"kzt:MediaInputStreams", bWrite), bWrite,
                      MediaStreams.MediaInputStreams, syncStream);

    CXMLElement wakeup = SyncChild(SyncChild(element, u"kzt:Ports", bWrite), u"kzt:PortWakeup", bWrite);
    XMLSyncAttributeValue(wakeup, MINUTES, bWrite, PortWakeupMinutes);
    XMLSyncAttributeValue(SyncChild(wakeup, u"kzt:CellularModem", bWrite), ENABLE, bWrite, CellularModemEnable);

    XMLSyncRecordList(u"kzt:ForwardingRule", SyncChild(element, u"kzt:ForwardingRules", bWrite), bWrite,
                      ForwardingRules, [](CXMLElement entry, bool bEntryWrite, SForwardingRuleAddress& address) {
                          address.Sync(entry, bEntryWrite);
                      });
}

void CCaptureDeviceRules::SyncChannelAndAlarmRules(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("CDR::SCAR");
    TRACE_WATCH(bWrite);
    CXMLElement texts = SyncChild(element, u"kzt:PhoneTextMessages", bWrite);
    XMLSyncAttributeValue(texts, u"kzt:SendOnContactAlarm", bWrite, PhoneTextMessages.SendOnContactAlarm);
    XMLSyncAttributeValue(texts, u"kzt:SendOnMotionDetection", bWrite, PhoneTextMessages.SendOnMotionDetection);
    XMLSyncAttributeValue(texts, u"kzt:SendOnLocationEvent", bWrite, PhoneTextMessages.SendOnLocationEvent);
    XMLSyncAttributeValue(texts, u"kzt:SendOnBatteryEvent", bWrite, PhoneTextMessages.SendOnBatteryEvent);
    XMLSyncAttributeValue(texts, u"kzt:SendOnTemperatureEvent", bWrite, PhoneTextMessages.SendOnTemperatureEvent);
    XMLSyncAttributeValue(texts, u"kzt:Storage", bWrite, PhoneTextMessages.Storage);
    XMLSyncAttributeValue(texts, u"kzt:MinimalTime", bWrite, PhoneTextMessages.MinimalTime);

    CXMLElement central = SyncChild(SyncChild(element, LOCATION, bWrite), u"kzt:CentralLocation", bWrite);
    XMLSyncAttributeValue(central, ENABLE, bWrite, CentralLocationEnable);
    XMLSyncAttributeValue(central, u"kzt:Latitude", bWrite, Latitude);
    XMLSyncAttributeValue(central, u"kzt:Longitude", bWrite, Longitude);
    XMLSyncAttributeValue(central, u"kzt:Distance", bWrite, Distance);

    CXMLElement motion = SyncChild(SyncChild(element, u"kzt:MotionDetection", bWrite), u"kzt:VMDChParamsVec", bWrite);
    XMLSyncRecordList(u"kzt:VMDChParams", motion, bWrite, VMDChParamsVec, SyncVMDChannelParams);

    CXMLElement channels = SyncChild(SyncChild(element, u"kzt:VideoChannelRules", bWrite), u"kzt:VideoChannels", bWrite);
    XMLSyncRecordList(VIDEO_CHANNEL, channels, bWrite, VideoChannelRules, SyncVideoChannelRule);

    // The limit is in force exactly when its attribute is there.
    CXMLElement battery = SyncChild(element, u"kzt:Battery", bWrite);
    if (bWrite)
    {
        if (MinPartialPowerSet)
            battery.SetAttributeDouble(u"kzt:MinPartialPower", XML_PRODUCT_NAMESPACE, MinPartialPower);
    }
    else
    {
        MinPartialPowerSet = battery.GetAttributeDouble(u"kzt:MinPartialPower", MinPartialPower);
    }

    XMLSyncRecordList(u"kzt:TemperatureLimitsEntry", SyncChild(element, u"kzt:TemperatureLimits", bWrite), bWrite,
                      TemperatureLimits, SyncTemperatureLimits);
}

void CCaptureDeviceRules::SyncLocalControl(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("CDR::SLC");
    TRACE_WATCH(bWrite);
    CXMLElement local = SyncChild(element, u"kzt:LocalControl", bWrite);
    XMLSyncAttributeValue(local, ENABLE, bWrite, LocalControlEnable);
    // The starting mode means something only under local control.
    if (LocalControlEnable)
        XMLSyncEnumAttribute(local, u"kzt:InitialOperationMode", INITIAL_OPERATION_MODE_NAMES, bWrite,
                             InitialOperationMode);
    XMLSyncEnumAttribute(SyncChild(element, u"kzt:AudioChannelRules", bWrite), u"kzt:AudioChannelsGrouping",
                         AUDIO_CHANNELS_GROUPING_NAMES, bWrite, AudioChannelsGrouping);
}

void CCaptureDeviceRules::SyncTime(CXMLElement element, bool bWrite, bool bZoneOnly)
{
    TRACE_FRAME("CDR::ST");
    TRACE_WATCH(bWrite);
    TRACE_WATCH(bZoneOnly);
    CXMLElement time = SyncChild(element, u"kzt:Time", bWrite);
    if (!bZoneOnly)
    {
        CXMLElement synchronization = SyncChild(time, u"kzt:Synchronization", bWrite);
        XMLSyncAttributeValue(synchronization, NTP, bWrite, Time.SynchronizeByNtp);
        XMLSyncAttributeValue(SyncChild(synchronization, LOCATION, bWrite), ENABLE, bWrite,
                              Time.SynchronizeByLocation);
        CXMLElement ntp = SyncChild(time, NTP, bWrite);
        XMLSyncAttributeValue(ntp, ENABLE, bWrite, Time.NtpEnable);
        XMLSyncAttributeValue(ntp, u"kzt:ServerAddress", bWrite, Time.NtpServerAddress);
    }
    CXMLElement zone = SyncChild(time, u"kzt:Zone", bWrite);
    XMLSyncAttributeValue(zone, NAME, bWrite, Time.ZoneName);
    XMLSyncAttributeValue(zone, MINUTES, bWrite, Time.ZoneMinutes);
    XMLSyncAttributeValue(zone, u"kzt:DST", bWrite, Time.ZoneDST);
}
