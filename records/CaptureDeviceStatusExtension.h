#pragma once
// What a capture device reports beside its status record: input and output
// ports it defines at run time by name, named temperature readings, its
// battery, global time support, one pair of wall-clock time and media time
// stamp, its availability, its connection kind and its storage.

#include "records/DevicesSummary.h"
#include "records/RecordConventions.h"

#include <cstdint>
#include <vector>

struct SCaptureDeviceEvent;
struct SMonitorMessage;

enum EConnectionType : int32_t
{
    cntUnknown = 0,
    cntLocalHost = 1,
    cntEthernet = 2,
    cntWiFi = 3,
    cntCellular = 4,
    cntVPN = 5,
    cntUSB = 6,
    cntBluetooth = 7,
};

inline constexpr SXMLEnumName CONNECTION_TYPE_NAMES[] = {
    {cntUnknown, u"Unknown"}, {cntLocalHost, u"Local host"}, {cntEthernet, u"Ethernet"},
    {cntWiFi, u"WiFi"},                 {cntCellular, u"Cellular"},    {cntVPN, u"VPN"},
    {cntUSB, u"USB"},                   {cntBluetooth, u"Bluetooth"}};

// A port is in alarm while its value differs from its default. The member
// defaults are those of an entry added by name or read without attributes.
struct SDynamicInputPort
{
    int32_t Value = -1;
    int32_t DefaultValue = -1;
    WideString Name;

    bool operator==(const SDynamicInputPort&) const = default;
};

struct SDynamicOutputPort
{
    int32_t Value = -1;
    WideString Name;

    bool operator==(const SDynamicOutputPort&) const = default;
};

struct STemperatureReading
{
    WideString Name;
    int32_t Value = 0;
    // The value before the last SetTemperature; never in the XML.
    int32_t PreviousValue = 0;

    bool operator==(const STemperatureReading&) const = default;
};

class CCaptureDeviceStatusExtension : public IXMLAble
{
public:
    CCaptureDeviceStatusExtension() = default;
    CCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension&) = default;
    CCaptureDeviceStatusExtension& operator=(const CCaptureDeviceStatusExtension&) = default;
    virtual ~CCaptureDeviceStatusExtension() = default;

    // IXMLAble. Write appends a new "kzt:CaptureDeviceStatusExtension"; Read
    // overlays the record with such an element (lists replaced whole).
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    EXMLIndexRead ReadIndexed(const CXMLTextIndex& index, uint32_t uiElement) override;
    int32_t GetAttachedData(uint8_t**&) override { return 0; }
    int32_t GetKind() override { return rkCaptureDeviceStatusExtension; }

    // The two-way routine on the record's own element.
    void Sync(CXMLElement element, bool bWrite);

    double GetPartialPower() const { return PartialPower; }
    void SetPartialPower(double dValue) { PartialPower = dValue; }
    int32_t GetChargingState() const { return ChargingState; }
    void SetChargingState(int32_t iState) { ChargingState = iState; }
    bool GetHasGlobalTime() const { return HasGlobalTime; }
    void SetTimestampSync(int64_t llTimestamp, int64_t llNTPTime);
    // False, outputs untouched, while no pair is held.
    bool GetTimestampSync(int64_t& llTimestamp, int64_t& llNTPTime) const;
    int64_t GetOnline() const { return Online; }
    // True when the value changed.
    bool SetOnline(int64_t llOnline);

    // The name-keyed lists. iHint is the position where the caller expects
    // the name; names compare exactly. An empty name changes nothing and
    // answers -1. Set operations find the entry (at the hint, else the first
    // of that name) or insert one (at a valid hint, else before the first
    // greater name) and answer its position; bChanged is only ever set.
    int32_t FindDynamicInputPort(WideStringView wsvName) const;
    int32_t FindDynamicOutputPort(WideStringView wsvName) const;
    int32_t FindTemperature(WideStringView wsvName) const;
    int32_t SetDynamicInputPort(int32_t iHint, WideStringView wsvName, int32_t iValue, int32_t iDefaultValue,
                                bool& bChanged);
    int32_t SetDynamicOutputPort(int32_t iHint, WideStringView wsvName, int32_t iValue);
    // iOldValue gets the entry's value before the call (0 for a new entry),
    // which also becomes its PreviousValue.
    int32_t SetTemperature(int32_t iHint, WideStringView wsvName, int32_t iValue, bool& bChanged, int32_t& iOldValue);
    // The former position of the removed entry, or -1.
    int32_t RemoveDynamicInputPort(int32_t iHint, WideStringView wsvName);
    int32_t RemoveDynamicOutputPort(int32_t iHint, WideStringView wsvName);
    int32_t RemoveTemperature(int32_t iHint, WideStringView wsvName);
    bool GetTemperature(int32_t iIndex, WideString& wsName, int32_t& iValue, int32_t& iPreviousValue) const;
    int32_t CountDynamicInputPortsInAlarm() const;

    // A device's single change reported as a monitor message (types 17 to 22,
    // 24 and 31); true when the holder should pass the record on again.
    bool ApplyMonitorMessage(const SMonitorMessage& message);
    // Device events 28 (availability) and 34 (global time); true on a change.
    bool ApplyDeviceEvent(const SCaptureDeviceEvent& event);

    int32_t DeviceID = 0;
    // In the unit of the rules' minimal partial power; negative: unknown.
    double PartialPower = -1.0;
    int32_t ChargingState = csUnknown;
    std::vector<SDynamicInputPort> DynamicInputPorts;
    std::vector<SDynamicOutputPort> DynamicOutputPorts;
    std::vector<STemperatureReading> Temperatures;
    bool HasGlobalTime = false;
    // NTPTime and Timestamp hold a synchronisation pair.
    bool HasTimestampSync = false;
    int64_t NTPTime = 0;
    int64_t Timestamp = 0;
    // 1 or more: reachable through push notifications only, since this UTC
    // time (seconds since 1970); 0 or less: fully available.
    int64_t Online = 0;
    int32_t ConnectionType = cntUnknown;
    int64_t StorageSize = 0;
    int32_t StorageFunctionalState = 0;

private:
    // Sync without the namespace declaration (in scope already).
    void SyncFields(CXMLElement element, bool bWrite);
    void SyncFields(CElementFields& f);
};
