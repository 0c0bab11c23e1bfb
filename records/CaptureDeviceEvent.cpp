#include "records/CaptureDeviceEvent.h"

#include "foundation/Format.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <cstring>
#include <string_view>

const SXMLEnumName EVENT_TYPE_NAMES[85] = {
    {1, u"Active Location Existence"},
    {2, u"Audio Bitrate Change"},
    {3, u"Audio Channel Enabled"},
    {4, u"Audio Channel Name Change"},
    {5, u"Audio Channel Open"},
    {6, u"Audio Channel Restart"},
    {7, u"Audio Sample Rate Change"},
    {8, u"Audio Encoded Sample Rate Change"},
    {9, u"Audio Number of Channels Change"},
    {10, u"Audio to Video Channel Attachment"},
    {11, u"Audio Default Channel Change"},
    {12, u"Audio Out Bitrate Change"},
    {13, u"Audio Out Channel Enabled"},
    {14, u"Audio Out Channel Name Change"},
    {15, u"Audio Out Channel Open"},
    {16, u"Audio Out Channel Restart"},
    {17, u"Audio Out Sample Rate Change"},
    {18, u"Audio Out Number of Channels Change"},
    {19, u"Audio Out Default Channel Change"},
    {20, u"Minimal Partial Battery Power Change"},
    {21, u"Minimal Partial Battery Power Disabled"},
    {22, u"Battery power too low"},
    {23, u"Connection Technology Change"},
    {24, u"Connection Provider Name"},
    {25, u"Device Connected"},
    {26, u"Device Disconnected"},
    {27, u"Device Oversleep"},
    {28, u"Limited Device Availability"},
    {29, u"Device Rename"},
    {30, u"Device Time Set"},
    {31, u"Device Storage Functional State"},
    {32, u"Distance Trigger Disabled"},
    {33, u"Distance Trigger Active"},
    {34, u"Global time support"},
    {35, u"Input Port Rename"},
    {36, u"Input Port Value Set"},
    {37, u"Input Port Wakeup"},
    {38, u"Machine Restart"},
    {39, u"Media Output Stream Removed"},
    {40, u"Media Output Streams Removed"},
    {41, u"Max Packet Data Size Change"},
    {42, u"Minimal Temperature Change"},
    {43, u"Minimal Temperature Removed"},
    {44, u"Maximal Temperature Change"},
    {45, u"Maximal Temperature Removed"},
    {46, u"Temperature Too Low"},
    {47, u"Temperature Too High"},
    {48, u"Phone Text Message Change"},
    {49, u"Phone Text Sending Enable"},
    {50, u"Phone Text Sending Possible"},
    {51, u"Public Text Message"},
    {52, u"Serial port enable"},
    {53, u"Serial port open"},
    {54, u"Serial port name change"},
    {55, u"Serial port baud rate change"},
    {56, u"Text phone minimal time"},
    {57, u"Text phone on contact alarm"},
    {58, u"Text phone on motion detection"},
    {59, u"Text phone on location event"},
    {60, u"Text phone on low battery"},
    {61, u"Text phone on bad temperature"},
    {62, u"Text phone on storage event"},
    {63, u"Recordable Storage Existence"},
    {64, u"Restart Period Change"},
    {65, u"Target Phone Text Entry Removed"},
    {66, u"Video Channel Enabled"},
    {67, u"Video Channel Name Change"},
    {68, u"Video Channel Open"},
    {69, u"Video Channel Restart"},
    {70, u"Video Bitrate Change"},
    {71, u"Video Framerate Change"},
    {72, u"Video Image Size Change"},
    {73, u"Video Signal State"},
    {74, u"Video Frame Rotation Change"},
    {75, u"Visual Motion Detected"},
    {76, u"Visual Motion Detection Enabled"},
    {77, u"Video Default Channel Change"},
    {78, u"VMD Spacial Threshold Change"},
    {79, u"VMD Light Threshold Change"},
    {80, u"Output Port Rename"},
    {81, u"Output Port Value Set"},
    {82, u"ECG Heart Rate"},
    {83, u"Zone Entry"},
    {84, u"Zone Exit"},
    {85, u"User Event"},
};

const uint32_t EVENT_TYPE_ATTRIBUTES[85] = {
    eaValue, // 1
    eaIndex | eaValue, // 2
    eaIndex | eaValue, // 3
    eaIndex | eaName, // 4
    eaIndex | eaValue, // 5
    eaIndex, // 6
    eaIndex | eaValue, // 7
    eaIndex | eaValue, // 8
    eaIndex | eaValue, // 9
    eaIndex | eaValue, // 10
    eaIndex, // 11
    eaIndex | eaValue, // 12
    eaIndex | eaValue, // 13
    eaIndex | eaName, // 14
    eaIndex | eaValue, // 15
    0, // 16
    eaIndex | eaValue, // 17
    eaIndex | eaValue, // 18
    eaIndex, // 19
    eaDoubleValue, // 20
    0, // 21
    eaDoubleValue, // 22
    eaName, // 23
    eaName, // 24
    0, // 25
    0, // 26
    0, // 27
    eaValue, // 28
    eaName, // 29
    eaName, // 30
    eaName, // 31
    0, // 32
    eaValue, // 33
    eaValue, // 34
    eaIndex | eaName, // 35
    eaIndex | eaValue, // 36
    0, // 37
    0, // 38
    eaIndex, // 39
    0, // 40
    eaValue, // 41
    eaName | eaValue, // 42
    eaName, // 43
    eaName | eaValue, // 44
    eaName, // 45
    eaName | eaValue, // 46
    eaName | eaValue, // 47
    eaName, // 48
    eaValue, // 49
    eaValue, // 50
    eaName, // 51
    eaIndex | eaValue, // 52
    eaIndex | eaValue, // 53
    eaIndex | eaName, // 54
    eaIndex | eaValue, // 55
    eaValue, // 56
    eaValue, // 57
    eaValue, // 58
    eaValue, // 59
    eaValue, // 60
    eaValue, // 61
    eaValue, // 62
    eaValue, // 63
    eaValue, // 64
    eaIndex, // 65
    eaIndex | eaValue, // 66
    eaIndex | eaName, // 67
    eaIndex | eaValue, // 68
    eaIndex, // 69
    eaIndex | eaValue, // 70
    eaIndex | eaValue, // 71
    eaIndex | eaValue, // 72
    eaIndex | eaName, // 73
    eaIndex | eaValue, // 74
    eaIndex | eaValue, // 75
    eaIndex | eaValue, // 76
    eaIndex, // 77
    eaIndex | eaValue, // 78
    eaIndex | eaValue, // 79
    eaIndex | eaName, // 80
    eaIndex | eaValue, // 81
    eaValue, // 82
    eaIndex, // 83
    eaIndex, // 84
    eaName, // 85
};

namespace
{
uint32_t AttributesOf(int32_t iType)
{
    return (iType >= 1 && iType <= 85) ? EVENT_TYPE_ATTRIBUTES[iType - 1] : 0;
}
}

void SCaptureDeviceEvent::Write(CXMLElement parent)
{
    TRACE_FRAME("CDE::W");
    TRACE_WATCH(Type);
    if (Type == 0)
        return;
    CXMLElement element = AddRecordElement(parent, CAPTURE_DEVICE_EVENT_ELEMENT);
    if (element.IsValid())
        SyncAttributes(element, true);
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
bool SCaptureDeviceEvent::Read(CXMLElement element)
{
    TRACE_FRAME("CDE::R");
    const SXMLNode* pNode = element.GetNode();
    if (!pNode)
        return false;
    ReadAttributes(pNode->m_Attributes);
    return true;
}

namespace
{
// The type's name is read from every event a device sends, and the table is
// long: its names are found through a hash of their units, built once. The
// first row of a name wins, as in the table's own search.
class CEventTypeIndex
{
public:
    CEventTypeIndex()
    {
        for (const SXMLEnumName& row : EVENT_TYPE_NAMES)
        {
            if (!row.m_wszName)
                continue;
            const WideStringView wsvName(row.m_wszName);
            size_t uiSlot = Hash(wsvName) & (SLOTS - 1);
            while (m_aSlots[uiSlot].m_wszName && WideStringView(m_aSlots[uiSlot].m_wszName) != wsvName)
                uiSlot = (uiSlot + 1) & (SLOTS - 1);
            if (!m_aSlots[uiSlot].m_wszName)
                m_aSlots[uiSlot] = {row.m_wszName, wsvName.size(), row.m_iValue};
        }
    }

    bool Find(WideStringView wsvText, int32_t& iValue) const
    {
        for (size_t uiSlot = Hash(wsvText) & (SLOTS - 1); m_aSlots[uiSlot].m_wszName; uiSlot = (uiSlot + 1) & (SLOTS - 1))
        {
            const SSlot& slot = m_aSlots[uiSlot];
            // Lengths and units: the wide character traits compare unit by
            // unit in a loop.
            if (slot.m_uiLength == wsvText.size() &&
                std::memcmp(slot.m_wszName, wsvText.data(), wsvText.size() * sizeof(char16_t)) == 0)
            {
                iValue = slot.m_iValue;
                return true;
            }
        }
        return false;
    }

private:
    // A power of two, over twice the rows: short probe runs.
    static constexpr size_t SLOTS = 256;
    static_assert(SLOTS <= 256, "Hash gives eight bits");

    struct SSlot
    {
        const char16_t* m_wszName = nullptr;
        size_t m_uiLength = 0;
        int32_t m_iValue = 0;
    };

    // The length with the first and the last four units: the names differ
    // there, and a hash of every unit, one after the other, took longer
    // than the rest of the search. Equal hashes are told apart by the
    // comparison.
    static size_t Hash(WideStringView wsvText)
    {
        const size_t uiLength = wsvText.size();
        uint64_t ullHead = 0;
        uint64_t ullTail = 0;
        if (uiLength >= 4)
        {
            std::memcpy(&ullHead, wsvText.data(), sizeof(ullHead));
            std::memcpy(&ullTail, wsvText.data() + uiLength - 4, sizeof(ullTail));
        }
        else
        {
            for (char16_t c : wsvText)
                ullHead = (ullHead << 16) | c;
        }
        uint64_t ullHash = (ullHead ^ uiLength) * 0x9E3779B97F4A7C15ull;
        ullHash ^= ullTail * 0xC2B2AE3D27D4EB4Full;
        // The top bits, where the products mix every unit taken.
        return static_cast<size_t>(ullHash >> 56);
    }

    SSlot m_aSlots[SLOTS];
};

bool FindEventTypeValue(WideStringView wsvText, int32_t& iValue)
{
    TRACE_FRAME("CDE::FETV");
    static const CEventTypeIndex s_Index;
    return s_Index.Find(wsvText, iValue);
}
} // namespace

void SCaptureDeviceEvent::SyncAttributes(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("CDE::SA");
    TRACE_WATCH(bWrite);
    if (!bWrite)
    {
        if (const SXMLNode* pNode = element.GetNode())
            ReadAttributes(pNode->m_Attributes);
        return;
    }
    XMLSyncEnumAttribute(element, u"kzt:Type", EVENT_TYPE_NAMES, bWrite, Type);
    TRACE_WATCH(Type);
    XMLSyncAttributeValue(element, u"kzt:DeviceID", bWrite, DeviceID);
    const uint32_t uiAttributes = AttributesOf(Type);
    if (uiAttributes & eaIndex)
        XMLSyncAttributeValue(element, u"kzt:Index", bWrite, Index);
    if (uiAttributes & eaName)
        XMLSyncAttributeValue(element, u"kzt:Name", bWrite, Name);
    if (uiAttributes & eaValue)
        XMLSyncAttributeValue(element, u"kzt:Value", bWrite, Value);
    if (uiAttributes & eaDoubleValue)
        XMLSyncAttributeValue(element, u"kzt:Value", bWrite, DoubleValue);
    if (!Comment.empty())
        XMLSyncAttributeValue(element, u"kzt:Comment", bWrite, Comment);
}

// Hot: on every device message's or fix's path (see above).
[[gnu::hot]]
void SCaptureDeviceEvent::ReadAttributes(const CXMLAttributeMap& attributes)
{
    TRACE_FRAME("CDE::RA");
    // Every device event is read here: one walk of the element's attributes
    // (names are unique in the list) finds the six an event reads, instead
    // of a search of the list for each.
    const CXMLTreeText* pType = nullptr;
    const CXMLTreeText* pDeviceID = nullptr;
    const CXMLTreeText* pIndex = nullptr;
    const CXMLTreeText* pNameText = nullptr;
    const CXMLTreeText* pValue = nullptr;
    const CXMLTreeText* pComment = nullptr;
    for (const auto& [name, value] : attributes)
    {
        // Names are compared by length and units: the character traits of
        // wide text compare and measure unit by unit in a loop.
        const size_t uiLength = name.size();
        const char16_t* pName = name.data();
        if (uiLength < 8 || std::memcmp(pName, u"kzt:", 4 * sizeof(char16_t)) != 0)
            continue;
        // Each candidate is compared in one piece of known size.
        auto is = [&]<size_t N>(const char16_t (&wszName)[N])
        { return uiLength == N - 1 && std::memcmp(pName, wszName, (N - 1) * sizeof(char16_t)) == 0; };
        const CXMLTreeText** ppText = nullptr;
        switch (pName[4])
        {
        case u'T': ppText = is(u"kzt:Type") ? &pType : nullptr; break;
        case u'D': ppText = is(u"kzt:DeviceID") ? &pDeviceID : nullptr; break;
        case u'I': ppText = is(u"kzt:Index") ? &pIndex : nullptr; break;
        case u'N': ppText = is(u"kzt:Name") ? &pNameText : nullptr; break;
        case u'V': ppText = is(u"kzt:Value") ? &pValue : nullptr; break;
        case u'C': ppText = is(u"kzt:Comment") ? &pComment : nullptr; break;
        default: break;
        }
        if (ppText)
            *ppText = &value;
    }
    // A missing attribute keeps the record's value; the type now held
    // decides which attributes are read.
    if (pType)
        FindEventTypeValue(*pType, Type);
    TRACE_WATCH(Type);
    if (pDeviceID)
        DeviceID = WideStringToInt(*pDeviceID);
    const uint32_t uiAttributes = AttributesOf(Type);
    if ((uiAttributes & eaIndex) && pIndex)
        Index = WideStringToInt(*pIndex);
    if ((uiAttributes & eaName) && pNameText)
        Name.assign(pNameText->data(), pNameText->size());
    if ((uiAttributes & eaValue) && pValue)
        Value = WideStringToInt64(*pValue);
    if ((uiAttributes & eaDoubleValue) && pValue)
        DoubleValue = ReadRecordDouble(*pValue);
    // The comment is optional on the wire and read for every type.
    if (pComment)
        Comment.assign(pComment->data(), pComment->size());
}

bool SCaptureDeviceEvent::ToXMLText(WideString& wsText) const
{
    TRACE_FRAME("CDE::TXT");
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(CAPTURE_DEVICE_EVENT_ELEMENT, XML_PRODUCT_NAMESPACE);
    // Writing only reads the fields.
    const_cast<SCaptureDeviceEvent*>(this)->SyncAttributes(root, true);
    wsText.clear();
    root.GetAttributesText(wsText);
    return true;
}

namespace
{
// The escape of each ASCII character in a history line's values: the XML
// writer's attribute escapes, and a character reference for every other
// control character, which the writer leaves raw and which could end or
// forge a line. Empty: the character as it is.
struct SLineEscapes
{
    char m_aszTexts[128][8];
};

constexpr SLineEscapes MakeLineEscapes()
{
    SLineEscapes escapes{};
    auto set = [&](int c, const char* szText)
    {
        for (int i = 0; szText[i]; ++i)
            escapes.m_aszTexts[c][i] = szText[i];
    };
    for (int c = 1; c < 0x20; ++c)
    {
        char szText[8] = {'&', '#', 0, 0, 0, 0, 0, 0};
        int i = 2;
        if (c >= 10)
            szText[i++] = static_cast<char>('0' + c / 10);
        szText[i++] = static_cast<char>('0' + c % 10);
        szText[i] = ';';
        set(c, szText);
    }
    set(0x7F, "&#127;");
    // The writer's own: NUL has a name of its own there.
    set(0, "&null;");
    set('"', "&quot;");
    set('&', "&amp;");
    set('\'', "&apos;");
    set('<', "&lt;");
    set('>', "&gt;");
    return escapes;
}

constexpr SLineEscapes LINE_ESCAPES = MakeLineEscapes();

void AppendLineValue(std::string& strText, WideStringView wsvValue)
{
    // Room for the longest form of every unit (an escape takes up to six
    // bytes, a unit outside ASCII up to three), given back at the end.
    const size_t uiStart = strText.size();
    strText.resize(uiStart + 6 * wsvValue.size() + 1);
    char* pOut = strText.data() + uiStart;
    const char16_t* p = wsvValue.data();
    const char16_t* const pEnd = p + wsvValue.size();
    while (p < pEnd)
    {
        const char16_t c = *p;
        if (c < 128)
        {
            const char* szEscape = LINE_ESCAPES.m_aszTexts[c];
            if (!szEscape[0])
                *pOut++ = static_cast<char>(c);
            else
                for (; *szEscape; ++szEscape)
                    *pOut++ = *szEscape;
            ++p;
            continue;
        }
        // A run outside ASCII goes through the UTF-8 encoder (a lone
        // surrogate becomes U+FFFD there, as in a whole text's conversion).
        const char16_t* pRun = p;
        while (p < pEnd && *p >= 128)
            ++p;
        const int32_t iUnits = static_cast<int32_t>(p - pRun);
        pOut += Utf16ToUtf8(pRun, iUnits, pOut, 3 * iUnits + 1);
    }
    strText.resize(static_cast<size_t>(pOut - strText.data()));
}

void AppendLineAttribute(std::string& strText, std::string_view svName, WideStringView wsvValue)
{
    strText += ' ';
    strText += svName;
    strText += "=\"";
    AppendLineValue(strText, wsvValue);
    strText += '"';
}
} // namespace

bool SCaptureDeviceEvent::AppendXMLTextUtf8(std::string& strText) const
{
    TRACE_FRAME("CDE::AXTU");
    // The attributes in the order the XML writer keeps them (by name).
    const uint32_t uiAttributes = AttributesOf(Type);
    if (!Comment.empty())
        AppendLineAttribute(strText, "kzt:Comment", Comment);
    AppendLineAttribute(strText, "kzt:DeviceID", CXMLValueText(DeviceID));
    if (uiAttributes & eaIndex)
        AppendLineAttribute(strText, "kzt:Index", CXMLValueText(Index));
    if (uiAttributes & eaName)
        AppendLineAttribute(strText, "kzt:Name", Name);
    if (const char16_t* wszType = GetTypeName())
        AppendLineAttribute(strText, "kzt:Type", wszType);
    if (uiAttributes & eaValue)
        AppendLineAttribute(strText, "kzt:Value", CXMLValueText(Value));
    if (uiAttributes & eaDoubleValue)
        AppendLineAttribute(strText, "kzt:Value", CXMLValueText(DoubleValue));
    return true;
}

bool SCaptureDeviceEvent::FromXMLText(const WideString& wsText)
{
    TRACE_FRAME("CDE::FXT");
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(CAPTURE_DEVICE_EVENT_ELEMENT, XML_PRODUCT_NAMESPACE);
    // History lines hold the attributes alone; the attribute reader only calls
    // a list complete at the end of a tag, so the line gets one.
    WideString wsList = wsText;
    wsList += u'/';
    bool bParsed = root.SetAttributesFromText(wsList);
    TRACE_WATCH(bParsed);
    SyncAttributes(root, false);
    return bParsed;
}

const char16_t* SCaptureDeviceEvent::GetTypeName() const
{
    // The rows are in the order of their types.
    if (Type >= 1 && Type <= 85 && EVENT_TYPE_NAMES[Type - 1].m_iValue == Type)
        return EVENT_TYPE_NAMES[Type - 1].m_wszName;
    return FindEnumName(EVENT_TYPE_NAMES, Type);
}

const char16_t* SCaptureDeviceEvent::GetTypeDisplayName() const
{
    const char16_t* wszName = GetTypeName();
    return wszName ? wszName : u"Unknown";
}

bool SCaptureDeviceEvent::IsAlarmType(int32_t iType)
{
    switch (iType)
    {
    case 22: case 25: case 26: case 27: case 31: case 33: case 36: case 37: case 46: case 47: case 75: case 83:
    case 84:
        return true;
    default:
        return false;
    }
}

bool SCaptureDeviceEvent::ChangesDeviceRecords(int32_t iType)
{
    switch (iType)
    {
    // CCaptureDeviceStatus::ApplyDeviceEvent
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14:
    case 15: case 17: case 18: case 23: case 24: case 29: case 35: case 36: case 41: case 48: case 49: case 50:
    case 52: case 53: case 54: case 55: case 63: case 64: case 65: case 66: case 67: case 68: case 70: case 71:
    case 73: case 75: case 76: case 77: case 80: case 81:
    // CCaptureDeviceRules::ApplyDeviceEvent
    case 20: case 21: case 32: case 33: case 39: case 40: case 42: case 43: case 44: case 45: case 56: case 57:
    case 58: case 59: case 60: case 61: case 62: case 74: case 78: case 79:
    // CCaptureDeviceStatusExtension::ApplyDeviceEvent
    case 28: case 34:
    // ApplyZoneEvent
    case 83: case 84:
        return true;
    default:
        return false;
    }
}

bool SCaptureDeviceEvent::RequiresOnlineDevice(int32_t iType)
{
    return iType != 27;
}

bool SCaptureDeviceEvent::IsSameEvent(const SCaptureDeviceEvent& other) const
{
    return Type == other.Type && DeviceID == other.DeviceID && Index == other.Index && Value == other.Value &&
           Name == other.Name;
}

void SCaptureDeviceEvent::TakeComparedFields(const SCaptureDeviceEvent& other)
{
    Type = other.Type;
    DeviceID = other.DeviceID;
    Index = other.Index;
    Value = other.Value;
    Name = other.Name;
}
