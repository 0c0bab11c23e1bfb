#pragma once
// A compact list of the capture devices one user may see: each device's
// enabled channels, its ports and its battery. Built per request from each
// device's status, configuration and status extension
// (CCaptureDeviceStatus::AppendToDevicesSummary); also readable, so a client
// of the protocol can parse the same document.

#include "records/RecordConventions.h"

#include <cstdint>
#include <vector>

class CElementFields;

// The state of a video signal (also the status record's "kzt:SignalState").
enum ESignalState : int32_t
{
    sgsUnknown = 0,
    sgsMissing = 1,
    sgsDetected = 2,
};

inline constexpr SXMLEnumName SIGNAL_STATE_NAMES[] = {
    {sgsUnknown, u"Unknown"}, {sgsMissing, u"Missing"}, {sgsDetected, u"Detected"}};

// A battery's charging state (also the status extension's).
enum EChargingState : int32_t
{
    csUnknown = 0,
    csNotCharging = 1,
    csCharging = 2,
    csFull = 3,
};

inline constexpr SXMLEnumName CHARGING_STATE_NAMES[] = {
    {csUnknown, u"Unknown"}, {csNotCharging, u"Not Charging"}, {csCharging, u"Charging"}, {csFull, u"Full"}};

// The member defaults are the values an entry read from XML starts from.
struct SSummaryChannel
{
    int32_t Index = -1; // position in the device's channel list
    WideString Name;
    bool Streaming = false;
    int32_t SignalState = sgsUnknown; // audio channels carry 0

    bool operator==(const SSummaryChannel&) const = default;
};

struct SSummaryInputPort
{
    int32_t Index = -1;
    int32_t Value = -1;
    int32_t DefaultValue = -1; // the configured default of the port
    WideString Name;

    bool operator==(const SSummaryInputPort&) const = default;
};

struct SSummaryOutputPort
{
    int32_t Index = -1;
    int32_t Value = -1;
    WideString Name;

    bool operator==(const SSummaryOutputPort&) const = default;
};

struct SDevicesSummaryEntry
{
    int32_t DeviceID = 0;
    WideString Name;
    std::vector<SSummaryChannel> VideoChannels;
    std::vector<SSummaryChannel> AudioChannels;
    std::vector<SSummaryInputPort> InputPorts;
    std::vector<SSummaryOutputPort> OutputPorts;
    // Negative: unknown.
    double PartialPower = -1.0;
    int32_t ChargingState = csUnknown;

    bool operator==(const SDevicesSummaryEntry&) const = default;
};

struct SDevicesSummaryMessage : public IXMLAble
{
    SDevicesSummaryMessage() = default;
    SDevicesSummaryMessage(const SDevicesSummaryMessage&) = default;
    SDevicesSummaryMessage& operator=(const SDevicesSummaryMessage&) = default;
    virtual ~SDevicesSummaryMessage() = default;

    // IXMLAble. Write appends "kzt:DevicesSummary" with its "kzt:CaptureDevices";
    // Read takes the entries of the "kzt:CaptureDevices" child of the given
    // element (none without it).
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    EXMLIndexRead ReadIndexed(const CXMLTextIndex& index, uint32_t uiElement) override;
    int32_t GetAttachedData(uint8_t**&) override { return 0; }
    int32_t GetKind() override { return rkDevicesSummaryMessage; }

    // The two-way routine on the message's own element.
    void Sync(CXMLElement element, bool bWrite);

    void Append(const SDevicesSummaryEntry& entry) { CaptureDevices.push_back(entry); }

    std::vector<SDevicesSummaryEntry> CaptureDevices;

private:
    // Sync without the namespace declaration (in scope already).
    void SyncFields(CXMLElement element, bool bWrite);
    void SyncFields(CElementFields& f);
};
