/*
 * Keeps one capture device's rules in memory and changes them either through setters or by
 * replaying events the device reports. ApplyDeviceEvent is the event route: it picks the event
 * field that matters for the type and mostly hands it to the same setters. Optional values are a
 * number plus a flag bit or bool, so clearing one drops the flag and leaves the number behind.
 * Channel setters refuse an index outside their list, so ResizeVideoChannelRules has to give the
 * lists their entries first. Stream setters can grow their list by one entry at a time.
 */
#include "records/CaptureDeviceRules.h"

#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceEvent.h"

namespace
{
// The device event types that change rules.
enum ERulesEventType : int32_t
{
    // These numbers are compared with event.Type in ApplyDeviceEvent, so they have to stay equal
    // to what the event source sends; renumbering one would silently route its events to the
    // default case.
    retMinPartialPowerChange = 20,
    retMinPartialPowerDisabled = 21,
    retDistanceTriggerDisabled = 32,
    retDistanceTriggerActive = 33,
    retMediaOutputStreamRemoved = 39,
    retMediaOutputStreamsRemoved = 40,
    retMinimalTemperatureChange = 42,
    retMinimalTemperatureRemoved = 43,
    retMaximalTemperatureChange = 44,
    retMaximalTemperatureRemoved = 45,
    retTextPhoneMinimalTime = 56,
    retTextPhoneOnContactAlarm = 57,
    retTextPhoneOnMotionDetection = 58,
    retTextPhoneOnLocationEvent = 59,
    retTextPhoneOnLowBattery = 60,
    retTextPhoneOnBadTemperature = 61,
    retTextPhoneOnStorageEvent = 62,
    retVideoFrameRotationChange = 74,
    retVMDSpacialThresholdChange = 78,
    retVMDLightThresholdChange = 79,
};

// The upper bound of a motion rectangle's coordinates, standing for the whole frame width or
// height: 2500 is a quarter of the way across, whatever the resolution.
constexpr int32_t VMD_RECT_SCALE = 10000;

// Event values are 64-bit; 32-bit fields take the low half.
int32_t Low32(int64_t llValue)
{
    // Going through uint32_t keeps the low 32 bits as they are: 0x100000005 becomes 5, and
    // 0xFFFFFFFF becomes -1. There is no clamping to the 32-bit range.
    return static_cast<int32_t>(static_cast<uint32_t>(llValue));
}

// One of the motion thresholds: enable sets the value and its flag, disable
// clears the flag only.
bool SetVMDThreshold(std::vector<SVMDChannelParams>& list, int32_t iIndex, bool bEnable, int32_t iValue,
                     int32_t SVMDChannelParams::*pThreshold, int32_t iFlag)
{
    if (!IsListIndex(list, iIndex))
        return false;
    SVMDChannelParams& params = list[static_cast<size_t>(iIndex)];
    if (bEnable)
    {
        // pThreshold and iFlag have to name the same threshold, since nothing here ties them
        // together. The value is stored without a range check.
        params.*pThreshold = iValue;
        params.Flags |= iFlag;
    }
    else
    {
        // The old number stays in the field, so readers must look at the flag before using a
        // threshold.
        params.Flags &= ~iFlag;
    }
    return true;
}

// The processing action of an enabled input stream; paDisable otherwise.
int32_t EnabledInputAction(const std::vector<SMediaInputStream>& list, int32_t iIndex,
                           int32_t SMediaInputStream::*pAction)
{
    // A bad index and a disabled stream give the same answer, so the caller can't tell them apart
    // from the result.
    if (!IsListIndex(list, iIndex))
        return paDisable;
    const SMediaInputStream& stream = list[static_cast<size_t>(iIndex)];
    return stream.Enable ? stream.*pAction : static_cast<int32_t>(paDisable);
}

// Makes iIndex a valid position: an index equal to the count appends a
// default entry. False for anything else outside the list.
template <typename T>
bool PrepareSetIndex(std::vector<T>& list, int32_t iIndex)
{
    // With 3 entries, indexes 0 to 3 pass while -1 and 4 are refused. Growth is therefore one
    // entry at a time and leaves no gaps.
    if (iIndex < 0 || static_cast<size_t>(iIndex) > list.size())
        return false;
    // Appending may reallocate the vector, so callers take their reference to the entry after this
    // call, not before it.
    if (static_cast<size_t>(iIndex) == list.size())
        list.emplace_back();
    return true;
}

// The texts and switch every stream has, to and from a stream entry.
template <typename TStream>
void GetStreamTexts(const TStream& stream, bool& bEnable, WideString& wsName, WideString& wsAddress,
                    WideString& wsUserName, WideString& wsPassword)
{
    // Works for both stream types because they use the same names for these five fields; renaming
    // one in either struct breaks the build here.
    bEnable = stream.Enable;
    wsName = stream.Name;
    wsAddress = stream.Address;
    wsUserName = stream.UserName;
    wsPassword = stream.Password;
}

// Fields outside these five are left alone: the output stream setter fills its own afterwards, and
// an input stream keeps its processing actions.
template <typename TStream>
void SetStreamTexts(TStream& stream, bool bEnable, const WideString& wsName, const WideString& wsAddress,
                    const WideString& wsUserName, const WideString& wsPassword)
{
    stream.Enable = bEnable;
    stream.Name = wsName;
    stream.Address = wsAddress;
    stream.UserName = wsUserName;
    stream.Password = wsPassword;
}

// Erasing shifts the later entries down: removing index 1 of 4 turns the old 2 and 3 into 1 and 2.
// Indexes a caller still holds past the erased one then point at a different entry.
template <typename T>
bool EraseAt(std::vector<T>& list, int32_t iIndex)
{
    if (!IsListIndex(list, iIndex))
        return false;
    list.erase(list.begin() + iIndex);
    return true;
}
}

// Resets the whole record, DeviceID included, which goes back to 0. The channel, stream,
// temperature and forwarding lists end up empty, so channel setters answer false until the lists
// are sized again.
void CCaptureDeviceRules::SetDefaults()
{
    TRACE_FRAME("CDR::SD");
    // The member initialisers are the defaults.
    *this = CCaptureDeviceRules();
}

void CCaptureDeviceRules::ResizeVideoChannelRules(int32_t iCount)
{
    TRACE_FRAME("CDR::RVCR");
    TRACE_WATCH(iCount);
    // A negative count is treated as 0 and empties both lists; cast directly, -1 would become the
    // largest size_t and the resize would throw.
    size_t uiCount = iCount > 0 ? static_cast<size_t>(iCount) : 0;
    // Both lists get the same length, so a channel index valid for motion settings is also valid
    // for the camera port and rotation. Growing from 2 to 4 keeps channels 0 and 1 as they were.
    VMDChParamsVec.resize(uiCount);
    VideoChannelRules.resize(uiCount);
}

// Results of the setters are dropped on purpose of the flow: an event with a bad index or an
// unknown sensor name leaves the rules unchanged and reports nothing to the caller.
void CCaptureDeviceRules::ApplyDeviceEvent(const SCaptureDeviceEvent& event)
{
    TRACE_FRAME("CDR::ADE");
    TRACE_WATCH(event.Type);
    TRACE_WATCH(event.Index);
    TRACE_WATCH(event.Value);
    // Any nonzero value counts as on, negative ones included. Used by the cases that carry a plain
    // switch.
    bool bValue = event.Value != 0;
    switch (event.Type)
    {
    case retMinPartialPowerChange:
        SetMinPartialPower(event.DoubleValue);
        break;
    case retMinPartialPowerDisabled:
        ClearMinPartialPower();
        break;
    case retDistanceTriggerDisabled:
        // Disabling turns off the rule and its last reported state together, so no active trigger
        // remains for a disabled rule. Latitude, Longitude and Distance keep their values.
        CentralLocationEnable = false;
        DistanceTriggerActive = false;
        break;
    case retDistanceTriggerActive:
        // Changes the reported state alone; an active trigger doesn't switch CentralLocationEnable
        // back on.
        DistanceTriggerActive = bValue;
        break;
    case retMediaOutputStreamRemoved:
        // The index refers to the list as it stands now, so removal events have to be applied in
        // the order they happened: removing 0 and then 1 drops the original entries 0 and 2.
        DeleteMediaOutputStream(event.Index);
        break;
    case retMediaOutputStreamsRemoved:
        DeleteAllMediaOutputStreams();
        break;
    case retMinimalTemperatureChange:
        // Passing false means an event can't create a sensor entry: a limit for a name not yet in
        // TemperatureLimits is ignored.
        SetMinimumTemperature(event.Name, Low32(event.Value), false);
        break;
    case retMinimalTemperatureRemoved:
        ClearMinimumTemperature(event.Name);
        break;
    case retMaximalTemperatureChange:
        SetMaximumTemperature(event.Name, Low32(event.Value), false);
        break;
    case retMaximalTemperatureRemoved:
        ClearMaximumTemperature(event.Name);
        break;
    case retTextPhoneMinimalTime:
        PhoneTextMessages.MinimalTime = Low32(event.Value);
        break;
    case retTextPhoneOnContactAlarm:
        PhoneTextMessages.SendOnContactAlarm = bValue;
        break;
    case retTextPhoneOnMotionDetection:
        PhoneTextMessages.SendOnMotionDetection = bValue;
        break;
    case retTextPhoneOnLocationEvent:
        PhoneTextMessages.SendOnLocationEvent = bValue;
        break;
    case retTextPhoneOnLowBattery:
        PhoneTextMessages.SendOnBatteryEvent = bValue;
        break;
    case retTextPhoneOnBadTemperature:
        PhoneTextMessages.SendOnTemperatureEvent = bValue;
        break;
    case retTextPhoneOnStorageEvent:
        // This is the switch for storage events, although its name lacks the SendOn prefix of its
        // siblings.
        PhoneTextMessages.Storage = bValue;
        break;
    case retVideoFrameRotationChange:
        SetVideoChannelRotation(event.Index, Low32(event.Value));
        break;
    case retVMDSpacialThresholdChange:
        // A negative value, over all 64 bits, clears the threshold.
        SetVMDSpacialThreshold(event.Index, event.Value >= 0, Low32(event.Value));
        break;
    case retVMDLightThresholdChange:
        // Same sign test as for the spacial threshold: 0 still sets a threshold of 0, while -1
        // clears the flag and the stored number survives. The test uses the full value because its
        // low half alone can have a different sign.
        SetVMDLightThreshold(event.Index, event.Value >= 0, Low32(event.Value));
        break;
    default:
        break;
    }
}

// ---- Battery -----------------------------------------------------------------

bool CCaptureDeviceRules::GetMinPartialPower(double& dValue) const
{
    // Written even when the answer is false; the caller then gets the last stored number, or the
    // default 0.3 if none was set.
    dValue = MinPartialPower;
    return MinPartialPowerSet;
}

void CCaptureDeviceRules::SetMinPartialPower(double dValue)
{
    MinPartialPower = dValue;
    MinPartialPowerSet = true;
}

void CCaptureDeviceRules::ClearMinPartialPower()
{
    // MinPartialPower itself is kept, so the bool result of GetMinPartialPower decides whether the
    // limit applies.
    MinPartialPowerSet = false;
}

// ---- Video channels ------------------------------------------------------------

bool CCaptureDeviceRules::SetVMDRectZone(int32_t iIndex, bool bEnable, int32_t iXStart, int32_t iXEnd,
                                         int32_t iYStart, int32_t iYEnd)
{
    TRACE_FRAME("CDR::SVRZ");
    TRACE_WATCH(iIndex);
    TRACE_WATCH(bEnable);
    if (!IsListIndex(VMDChParamsVec, iIndex))
        return false;
    SVMDChannelParams& params = VMDChParamsVec[static_cast<size_t>(iIndex)];
    // Disabling comes before the coordinate check, so the four coordinates are ignored and may
    // hold anything. The stored rectangle stays, without its flag.
    if (!bEnable)
    {
        params.Flags &= ~SVMDChannelParams::fRectZone;
        return true;
    }
    // Each start must lie strictly before its end, within 0 to 10000: 2500 to 7500 selects the
    // middle half, 0 to 10000 the full span, and 5000 to 5000 is refused as empty. All checks
    // precede the first write, so a refused rectangle leaves the previous zone and its flag
    // intact.
    if (iXStart < 0 || iXStart >= iXEnd || iXEnd > VMD_RECT_SCALE || iYStart < 0 || iYStart >= iYEnd ||
        iYEnd > VMD_RECT_SCALE)
        return false;
    params.XStart = iXStart;
    params.XEnd = iXEnd;
    params.YStart = iYStart;
    params.YEnd = iYEnd;
    params.Flags |= SVMDChannelParams::fRectZone;
    return true;
}

bool CCaptureDeviceRules::SetVMDSpacialThreshold(int32_t iIndex, bool bEnable, int32_t iValue)
{
    TRACE_FRAME("CDR::SVST");
    return SetVMDThreshold(VMDChParamsVec, iIndex, bEnable, iValue, &SVMDChannelParams::MotionSpacialThreshold,
                           SVMDChannelParams::fSpacialThreshold);
}

bool CCaptureDeviceRules::SetVMDLightThreshold(int32_t iIndex, bool bEnable, int32_t iValue)
{
    TRACE_FRAME("CDR::SVLT");
    return SetVMDThreshold(VMDChParamsVec, iIndex, bEnable, iValue, &SVMDChannelParams::MotionLightThreshold,
                           SVMDChannelParams::fLightThreshold);
}

// There is no flag for the port: the index is stored as given, and -1 stands for no port. The
// detection value is stored even then.
bool CCaptureDeviceRules::SetVMDOutputPort(int32_t iIndex, int32_t iPortIndex, int32_t iDetectionValue)
{
    TRACE_FRAME("CDR::SVOP");
    if (!IsListIndex(VMDChParamsVec, iIndex))
        return false;
    SVMDChannelParams& params = VMDChParamsVec[static_cast<size_t>(iIndex)];
    params.OutputPortIndex = iPortIndex;
    params.DetectionValue = iDetectionValue;
    return true;
}

bool CCaptureDeviceRules::SetCameraPowerPort(int32_t iIndex, int32_t iPortIndex, int32_t iPowerOnValue)
{
    TRACE_FRAME("CDR::SCPP");
    if (!IsListIndex(VideoChannelRules, iIndex))
        return false;
    SVideoChannelRule& rule = VideoChannelRules[static_cast<size_t>(iIndex)];
    // A negative port switches the feature off through the flag and leaves the stored port and
    // value as they were; iPowerOnValue is ignored in that case.
    if (iPortIndex < 0)
    {
        rule.Flags &= ~SVideoChannelRule::fCameraPowerPort;
        return true;
    }
    rule.Flags |= SVideoChannelRule::fCameraPowerPort;
    rule.CameraPowerPortIndex = iPortIndex;
    rule.PowerOnPortValue = iPowerOnValue;
    return true;
}

bool CCaptureDeviceRules::SetVideoChannelRotation(int32_t iIndex, int32_t iRotation)
{
    if (!IsListIndex(VideoChannelRules, iIndex))
        return false;
    // The rotation is stored as given, with no check of its range or step.
    VideoChannelRules[static_cast<size_t>(iIndex)].Rotation = iRotation;
    return true;
}

// Answers -1 for an index outside the list, which differs from 0, the rotation a channel starts
// with.
int32_t CCaptureDeviceRules::GetVideoChannelRotation(int32_t iIndex) const
{
    return IsListIndex(VideoChannelRules, iIndex) ? VideoChannelRules[static_cast<size_t>(iIndex)].Rotation : -1;
}

void CCaptureDeviceRules::ResetVideoChannelRotations()
{
    for (SVideoChannelRule& rule : VideoChannelRules)
        rule.Rotation = 0;
}

// ---- Media streams -------------------------------------------------------------

bool CCaptureDeviceRules::GetMediaOutputStream(int32_t iIndex, bool& bEnable, WideString& wsName,
                                               WideString& wsAddress, WideString& wsUserName,
                                               WideString& wsPassword, int32_t& iVideoChannel,
                                               int32_t& iAudioChannel, int32_t& iTransportProtocol) const
{
    TRACE_FRAME("CDR::GMOS");
    TRACE_WATCH(iIndex);
    const std::vector<SMediaOutputStream>& list = MediaStreams.MediaOutputStreams;
    // On a bad index the output parameters are left untouched, so callers must test the result
    // before using them.
    if (!IsListIndex(list, iIndex))
        return false;
    const SMediaOutputStream& stream = list[static_cast<size_t>(iIndex)];
    GetStreamTexts(stream, bEnable, wsName, wsAddress, wsUserName, wsPassword);
    iVideoChannel = stream.VideoChannel;
    iAudioChannel = stream.AudioChannel;
    iTransportProtocol = stream.TransportProtocol;
    return true;
}

bool CCaptureDeviceRules::SetMediaOutputStream(int32_t iIndex, bool bEnable, const WideString& wsName,
                                               const WideString& wsAddress, const WideString& wsUserName,
                                               const WideString& wsPassword, int32_t iVideoChannel,
                                               int32_t iAudioChannel, int32_t iTransportProtocol)
{
    TRACE_FRAME("CDR::SMOS");
    TRACE_WATCH(iIndex);
    std::vector<SMediaOutputStream>& list = MediaStreams.MediaOutputStreams;
    if (!PrepareSetIndex(list, iIndex))
        return false;
    // Taken after PrepareSetIndex, which may have moved the entries. Every field of the stream is
    // overwritten below, so a caller changing one of them has to pass the current values of the
    // others.
    SMediaOutputStream& stream = list[static_cast<size_t>(iIndex)];
    SetStreamTexts(stream, bEnable, wsName, wsAddress, wsUserName, wsPassword);
    stream.VideoChannel = iVideoChannel;
    stream.AudioChannel = iAudioChannel;
    stream.TransportProtocol = iTransportProtocol;
    return true;
}

bool CCaptureDeviceRules::DeleteMediaOutputStream(int32_t iIndex)
{
    TRACE_FRAME("CDR::DMOS");
    TRACE_WATCH(iIndex);
    return EraseAt(MediaStreams.MediaOutputStreams, iIndex);
}

void CCaptureDeviceRules::DeleteAllMediaOutputStreams()
{
    // The input streams are not affected.
    MediaStreams.MediaOutputStreams.clear();
}

bool CCaptureDeviceRules::GetMediaInputStream(int32_t iIndex, bool& bEnable, WideString& wsName,
                                              WideString& wsAddress, WideString& wsUserName,
                                              WideString& wsPassword) const
{
    TRACE_FRAME("CDR::GMIS");
    TRACE_WATCH(iIndex);
    const std::vector<SMediaInputStream>& list = MediaStreams.MediaInputStreams;
    // As with output streams, a false result means none of the output parameters were written. The
    // processing actions have their own getters.
    if (!IsListIndex(list, iIndex))
        return false;
    GetStreamTexts(list[static_cast<size_t>(iIndex)], bEnable, wsName, wsAddress, wsUserName, wsPassword);
    return true;
}

bool CCaptureDeviceRules::SetMediaInputStream(int32_t iIndex, bool bEnable, const WideString& wsName,
                                              const WideString& wsAddress, const WideString& wsUserName,
                                              const WideString& wsPassword)
{
    TRACE_FRAME("CDR::SMIS");
    TRACE_WATCH(iIndex);
    std::vector<SMediaInputStream>& list = MediaStreams.MediaInputStreams;
    if (!PrepareSetIndex(list, iIndex))
        return false;
    // A newly appended entry has both processing actions at paForwardAsIs, because this call takes
    // no value for them.
    SetStreamTexts(list[static_cast<size_t>(iIndex)], bEnable, wsName, wsAddress, wsUserName, wsPassword);
    return true;
}

bool CCaptureDeviceRules::DeleteMediaInputStream(int32_t iIndex)
{
    TRACE_FRAME("CDR::DMIS");
    TRACE_WATCH(iIndex);
    // Later input streams move down one position, and their processing actions and Enable switch
    // move with them.
    return EraseAt(MediaStreams.MediaInputStreams, iIndex);
}

bool CCaptureDeviceRules::IsMediaInputStreamEnabled(int32_t iIndex) const
{
    const std::vector<SMediaInputStream>& list = MediaStreams.MediaInputStreams;
    // The index test must come first: it stops the evaluation before an invalid element is
    // touched. A bad index therefore reads as disabled.
    return IsListIndex(list, iIndex) && list[static_cast<size_t>(iIndex)].Enable;
}

// The result is an EProcessingAction value, not a channel number.
int32_t CCaptureDeviceRules::GetMediaInputStreamVideoChannel(int32_t iIndex) const
{
    return EnabledInputAction(MediaStreams.MediaInputStreams, iIndex, &SMediaInputStream::VideoProcessingAction);
}

int32_t CCaptureDeviceRules::GetMediaInputStreamAudioChannel(int32_t iIndex) const
{
    return EnabledInputAction(MediaStreams.MediaInputStreams, iIndex, &SMediaInputStream::AudioProcessingAction);
}

int32_t CCaptureDeviceRules::CountEnabledMediaInputStreams() const
{
    int32_t iCount = 0;
    // Counts entries whose switch is on, whatever their processing actions, so a stream with both
    // actions at paDisable still counts.
    for (const SMediaInputStream& stream : MediaStreams.MediaInputStreams)
        iCount += stream.Enable ? 1 : 0;
    return iCount;
}

// ---- Temperatures --------------------------------------------------------------

STemperatureLimitsEntry* CCaptureDeviceRules::FindTemperatureEntry(WideStringView wsvName)
{
    for (STemperatureLimitsEntry& entry : TemperatureLimits)
    {
        if (entry.Name == wsvName)
            return &entry;
    }
    return nullptr;
}

const STemperatureLimitsEntry* CCaptureDeviceRules::FindTemperatureEntry(WideStringView wsvName) const
{
    // Lets both overloads share one search. The non-const one modifies nothing itself, and the
    // result becomes a pointer to const again on return.
    return const_cast<CCaptureDeviceRules*>(this)->FindTemperatureEntry(wsvName);
}

bool CCaptureDeviceRules::GetTemperatureLimit(WideStringView wsvName, int32_t iFlag, int32_t& iValue) const
{
    const STemperatureLimitsEntry* pEntry = FindTemperatureEntry(wsvName);
    // An unknown sensor and a sensor without this limit both answer false, and iValue keeps what
    // the caller had in it.
    if (!pEntry || !(pEntry->Flags & iFlag))
        return false;
    // iFlag has to be exactly one bit: anything other than fMinimum selects the maximum.
    iValue = iFlag == STemperatureLimitsEntry::fMinimum ? pEntry->MinimumTemperature : pEntry->MaximumTemperature;
    return true;
}

// False covers two cases: the sensor is missing and may not be added, or the limit was already set
// to this value. Minimum and maximum are not compared with each other.
bool CCaptureDeviceRules::SetTemperatureLimit(WideStringView wsvName, int32_t iValue, bool bAddIfMissing,
                                              int32_t iFlag)
{
    TRACE_FRAME("CDR::STL");
    TRACE_WATCH(iValue);
    TRACE_WATCH(iFlag);
    STemperatureLimitsEntry* pEntry = FindTemperatureEntry(wsvName);
    if (!pEntry)
    {
        if (!bAddIfMissing)
            return false;
        // A new entry starts with no flags, so only the limit being set takes effect and the other
        // one stays unset.
        STemperatureLimitsEntry& entry = TemperatureLimits.emplace_back();
        entry.Name = wsvName;
        pEntry = &entry;
    }
    int32_t& iLimit = iFlag == STemperatureLimitsEntry::fMinimum ? pEntry->MinimumTemperature
                                                                 : pEntry->MaximumTemperature;
    // Worked out before the writes below, which would hide the difference. The flag matters as
    // much as the number: a first limit of 0 on a new sensor counts as a change although the field
    // already holds 0, and setting 0 again does not.
    bool bChanged = !(pEntry->Flags & iFlag) || iLimit != iValue;
    iLimit = iValue;
    pEntry->Flags |= iFlag;
    return bChanged;
}

void CCaptureDeviceRules::ClearTemperatureLimit(WideStringView wsvName, int32_t iFlag)
{
    // The entry stays in the list even when its last flag goes, so the sensor can get a limit
    // again without bAddIfMissing. An unknown name is ignored.
    if (STemperatureLimitsEntry* pEntry = FindTemperatureEntry(wsvName))
        pEntry->Flags &= ~iFlag;
}

bool CCaptureDeviceRules::GetMinimumTemperature(WideStringView wsvName, int32_t& iValue) const
{
    return GetTemperatureLimit(wsvName, STemperatureLimitsEntry::fMinimum, iValue);
}

bool CCaptureDeviceRules::GetMaximumTemperature(WideStringView wsvName, int32_t& iValue) const
{
    return GetTemperatureLimit(wsvName, STemperatureLimitsEntry::fMaximum, iValue);
}

bool CCaptureDeviceRules::SetMinimumTemperature(WideStringView wsvName, int32_t iValue, bool bAddIfMissing)
{
    return SetTemperatureLimit(wsvName, iValue, bAddIfMissing, STemperatureLimitsEntry::fMinimum);
}

bool CCaptureDeviceRules::SetMaximumTemperature(WideStringView wsvName, int32_t iValue, bool bAddIfMissing)
{
    return SetTemperatureLimit(wsvName, iValue, bAddIfMissing, STemperatureLimitsEntry::fMaximum);
}

void CCaptureDeviceRules::ClearMinimumTemperature(WideStringView wsvName)
{
    ClearTemperatureLimit(wsvName, STemperatureLimitsEntry::fMinimum);
}

void CCaptureDeviceRules::ClearMaximumTemperature(WideStringView wsvName)
{
    ClearTemperatureLimit(wsvName, STemperatureLimitsEntry::fMaximum);
}

// ---- Forwarding ----------------------------------------------------------------

bool CCaptureDeviceRules::GetForwardingRule(int32_t iIndex, SForwardingRuleAddress& address) const
{
    // A bad index leaves address as it was; otherwise the caller gets a copy, and editing it
    // doesn't alter the stored rule.
    if (!IsListIndex(ForwardingRules, iIndex))
        return false;
    address = ForwardingRules[static_cast<size_t>(iIndex)];
    return true;
}
