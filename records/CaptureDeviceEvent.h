#pragma once
// One change or occurrence at a capture device. All of its XML is attributes
// of the one "kzt:CaptureDeviceEvent" element; which of them a type carries
// is fixed by the type table.

#include "records/RecordConventions.h"

#include <cstdint>
#include <string>

// The attributes an event type carries besides "kzt:Type", "kzt:DeviceID"
// and "kzt:Comment".
enum EEventAttributes : uint32_t
{
    eaIndex = 1,
    eaName = 2,
    eaValue = 4,       // "kzt:Value" from the 64-bit Value
    eaDoubleValue = 8, // "kzt:Value" from DoubleValue
};

// Types 1 to 85 in order; the name is the wire text and the display name.
extern const SXMLEnumName EVENT_TYPE_NAMES[85];
// The attribute set of type t at [t - 1].
extern const uint32_t EVENT_TYPE_ATTRIBUTES[85];

struct SCaptureDeviceEvent : public IXMLAble
{
    SCaptureDeviceEvent() = default;
    SCaptureDeviceEvent(const SCaptureDeviceEvent&) = default;
    SCaptureDeviceEvent& operator=(const SCaptureDeviceEvent&) = default;
    SCaptureDeviceEvent(SCaptureDeviceEvent&&) noexcept = default;
    SCaptureDeviceEvent& operator=(SCaptureDeviceEvent&&) noexcept = default;
    virtual ~SCaptureDeviceEvent() = default;

    // IXMLAble. Write appends nothing while Type is 0.
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    int32_t GetAttachedData(uint8_t**&) override { return 0; }
    int32_t GetKind() override { return rkCaptureDeviceEvent; }

    // The attributes alone as text (" kzt:Name=\"value\"..." in the writer's
    // order, no namespace declarations, no tag): one line of an event history.
    // Also for Type 0, which then has no "kzt:Type".
    bool ToXMLText(WideString& wsText) const;
    // Reads such a text; false when it does not parse.
    bool FromXMLText(const WideString& wsText);
    // ToXMLText's text as UTF-8, appended, built without a document; every
    // control character ToXMLText leaves raw (below U+0020 but TAB, LF and
    // CR, and U+007F) is a character reference, so the text cannot end or
    // forge a history line.
    bool AppendXMLTextUtf8(std::string& strText) const;

    // The type's name; null for a type without a row.
    const char16_t* GetTypeName() const;
    // The name for display and logs: "Unknown" for a type without a row.
    const char16_t* GetTypeDisplayName() const;
    static bool IsAlarmType(int32_t iType);
    // Whether an event of the type can change a device's status, rules,
    // status extension or fences (the types their ApplyDeviceEvent and
    // ApplyZoneEvent act on); most types change none of them.
    static bool ChangesDeviceRecords(int32_t iType);
    // Every type but "Device Oversleep" is refused for a device that is not
    // connected.
    static bool RequiresOnlineDevice(int32_t iType);
    // Type, DeviceID, Index, Value and Name equal; DoubleValue and Comment are
    // not compared.
    bool IsSameEvent(const SCaptureDeviceEvent& other) const;
    // Takes what IsSameEvent compares and nothing else: a kept event that is
    // only ever compared copies no comment.
    void TakeComparedFields(const SCaptureDeviceEvent& other);

    int32_t Type = 0;
    int32_t DeviceID = 0;
    int32_t Index = -1;
    int64_t Value = 0;
    double DoubleValue = 0;
    WideString Name;
    WideString Comment;

private:
    void SyncAttributes(CXMLElement element, bool bWrite);
    void ReadAttributes(const CXMLAttributeMap& attributes);
};
