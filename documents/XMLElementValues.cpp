// Typed access to element texts and attribute values: numbers in the fixed
// formats of the number texts, booleans as "True"/"False", narrow strings as
// UTF-8, all read back with the lenient readers.

#include "documents/XMLDocument.h"

#include "foundation/Format.h"
#include "foundation/TextEncodings.h"

#include <bit>
#include <charconv>

// "%g": six significant digits in the C library's general form (infinity and
// NaN included), without going through printf.
CXMLValueText::CXMLValueText(double dValue)
{
    // PutGeneralDouble writes narrow characters into this local buffer and returns their end, so
    // no terminator is needed. Widen then copies them into the object's own units, and no pointer
    // to the buffer outlives the constructor.
    char szDigits[GENERAL_DOUBLE_ROOM];
    Widen(szDigits, PutGeneralDouble(szDigits, dValue));
}

namespace
{
// "0" to "99", each terminated, as constants of the program.
struct SSmallNumberTexts
{
    // Three units hold two digits and a terminator; in a one-digit text the second unit is already
    // the terminator.
    char16_t m_wszTexts[100][3];
};

constexpr SSmallNumberTexts MakeSmallNumberTexts()
{
    // The braces zero all the units, so the loop writes digits and the terminators are there
    // already. Entry 7 becomes '7', 0, 0 and entry 42 becomes '4', '2', 0.
    SSmallNumberTexts texts{};
    for (int32_t i = 0; i < 100; ++i)
    {
        if (i < 10)
        {
            texts.m_wszTexts[i][0] = static_cast<char16_t>(u'0' + i);
        }
        else
        {
            texts.m_wszTexts[i][0] = static_cast<char16_t>(u'0' + i / 10);
            texts.m_wszTexts[i][1] = static_cast<char16_t>(u'0' + i % 10);
        }
    }
    return texts;
}

constexpr SSmallNumberTexts SMALL_NUMBER_TEXTS = MakeSmallNumberTexts();
constexpr char16_t MINUS_ONE[] = u"-1";

// "00" to "99", for writing numbers two digits at a time.
struct SDigitPairs
{
    // There is no room for a terminator: pairs are copied unit by unit and must not be handed out
    // as texts. The leading zero is kept, so entry 7 is "07".
    char16_t m_wszTexts[100][2];
};

constexpr SDigitPairs MakeDigitPairs()
{
    SDigitPairs pairs{};
    for (int32_t i = 0; i < 100; ++i)
    {
        pairs.m_wszTexts[i][0] = static_cast<char16_t>(u'0' + i / 10);
        pairs.m_wszTexts[i][1] = static_cast<char16_t>(u'0' + i % 10);
    }
    return pairs;
}

constexpr SDigitPairs DIGIT_PAIRS = MakeDigitPairs();

// The count of decimal digits, from the count of binary ones: log10(2) is
// about 1233 / 4096, which is right or one short.
size_t DecimalDigits(uint64_t ullMagnitude)
{
    // Zero has a bit width of 0 and would come out below with no digits at all, so one-digit
    // numbers are answered here.
    if (ullMagnitude < 10)
        return 1;
    static constexpr uint64_t POWERS_OF_TEN[] = {1,
                                                 10,
                                                 100,
                                                 1000,
                                                 10000,
                                                 100000,
                                                 1000000,
                                                 10000000,
                                                 100000000,
                                                 1000000000,
                                                 10000000000ULL,
                                                 100000000000ULL,
                                                 1000000000000ULL,
                                                 10000000000000ULL,
                                                 100000000000000ULL,
                                                 1000000000000000ULL,
                                                 10000000000000000ULL,
                                                 100000000000000000ULL,
                                                 1000000000000000000ULL,
                                                 10000000000000000000ULL};
    // 99 and 100 both have 7 bits, and 7 * 1233 >> 12 gives 2. 99 is below POWERS_OF_TEN[2] and
    // keeps 2 digits, while 100 reaches it and gets 3. The widest value, 64 bits, gives 19, which
    // is the last index of the table.
    const auto uiGuess = static_cast<size_t>((std::bit_width(ullMagnitude) * 1233) >> 12);
    return uiGuess + (ullMagnitude >= POWERS_OF_TEN[uiGuess] ? 1 : 0);
}

// The digits of the magnitude laid out backwards from pEnd, two at a time
// from the last, as std::to_chars would lay them out.
void PutDigitsBefore(char16_t* pEnd, uint64_t ullMagnitude)
{
    // 12345 puts down "45", then "23", and leaves 1 for the code after the loop. The start of the
    // buffer is not checked, so the caller must have measured the room with DecimalDigits.
    while (ullMagnitude >= 100)
    {
        const char16_t* pPair = DIGIT_PAIRS.m_wszTexts[ullMagnitude % 100];
        ullMagnitude /= 100;
        *--pEnd = pPair[1];
        *--pEnd = pPair[0];
    }
    // What is left is 0 to 99. A single digit must not come from the pair table, which would put a
    // zero in front of it; a magnitude of 0 ends up as "0".
    if (ullMagnitude >= 10)
    {
        const char16_t* pPair = DIGIT_PAIRS.m_wszTexts[ullMagnitude];
        *--pEnd = pPair[1];
        *--pEnd = pPair[0];
    }
    else
    {
        *--pEnd = static_cast<char16_t>(u'0' + ullMagnitude);
    }
}
}

CXMLTreeText CXMLTreeText::Number(CDocumentArena& arena, int64_t llValue)
{
    // The constant texts of the most common numbers are pointed at: they
    // live as long as the program.
    if (llValue >= 0 && llValue < 100)
        return CXMLTreeText(SMALL_NUMBER_TEXTS.m_wszTexts[llValue], llValue < 10 ? 1 : 2, true);
    if (llValue == -1)
        return CXMLTreeText(MINUS_ONE, 2, true);
    const bool bNegative = llValue < 0;
    // Negated as unsigned, since the smallest int64_t has no positive counterpart in its own type.
    // The subtraction wraps and gives 9223372036854775808 for it.
    const uint64_t ullMagnitude = bNegative ? 0 - static_cast<uint64_t>(llValue) : static_cast<uint64_t>(llValue);
    const size_t uiLength = DecimalDigits(ullMagnitude) + (bNegative ? 1 : 0);
    // PutDigitsBefore writes no terminator, so one extra unit is taken and zeroed here. -123 needs
    // 4 units and the terminator, 10 bytes in all.
    auto* pUnits = static_cast<char16_t*>(arena.Allocate((uiLength + 1) * sizeof(char16_t)));
    pUnits[uiLength] = 0;
    PutDigitsBefore(pUnits + uiLength, ullMagnitude);
    // The digits were laid out from the end and stop one unit short of the start, which leaves
    // unit 0 for the sign.
    if (bNegative)
        pUnits[0] = u'-';
    return CXMLTreeText(pUnits, uiLength, false);
}

// Takes the same cases as CXMLTreeText::Number but allocates nothing: the text is either a program
// constant or sits in the object's own units. Its end is given by m_uiLength, as no terminator is
// written for the units.
CXMLValueText::CXMLValueText(int64_t llValue)
{
    if (llValue >= 0 && llValue < 100)
    {
        m_pConstant = SMALL_NUMBER_TEXTS.m_wszTexts[llValue];
        m_uiLength = llValue < 10 ? 1 : 2;
        return;
    }
    if (llValue == -1)
    {
        m_pConstant = MINUS_ONE;
        m_uiLength = 2;
        return;
    }
    // The digits straight into the units: every number field of a record
    // written goes through here.
    const bool bNegative = llValue < 0;
    const uint64_t ullMagnitude = bNegative ? 0 - static_cast<uint64_t>(llValue) : static_cast<uint64_t>(llValue);
    // -250 has three digits and a sign, so the length is 4 and the digits fill units 1 to 3. The
    // longest case is 19 digits and a sign, 20 units.
    m_uiLength = DecimalDigits(ullMagnitude) + (bNegative ? 1 : 0);
    PutDigitsBefore(m_wszUnits + m_uiLength, ullMagnitude);
    if (bNegative)
        m_wszUnits[0] = u'-';
}

CXMLValueText::CXMLValueText(bool bValue)
{
    m_pConstant = bValue ? CXMLTreeText::TRUE_TEXT : CXMLTreeText::FALSE_TEXT;
    // std::size counts the terminator of the constant, which is not part of the text.
    m_uiLength = bValue ? std::size(CXMLTreeText::TRUE_TEXT) - 1 : std::size(CXMLTreeText::FALSE_TEXT) - 1;
}

// Turns each char into one unit without decoding, which is right for the ASCII that number
// formatting produces. Text that may hold other UTF-8 has to go through the std::string_view
// overload of ValueText.
void CXMLValueText::Widen(const char* pBegin, const char* pEnd)
{
    m_uiLength = static_cast<size_t>(pEnd - pBegin);
    for (size_t i = 0; i < m_uiLength; ++i)
        m_wszUnits[i] = static_cast<char16_t>(pBegin[i]);
}

namespace
{
CXMLValueText ValueText(int32_t iValue) { return CXMLValueText(iValue); }
CXMLValueText ValueText(int64_t llValue) { return CXMLValueText(llValue); }
CXMLValueText ValueText(bool bValue) { return CXMLValueText(bValue); }
CXMLValueText ValueText(double dValue) { return CXMLValueText(dValue); }

WideString ValueText(std::string_view sUtf8)
{
    WideString wsText;
    Utf8ToUtf16String(sUtf8, wsText);
    return wsText;
}

// The type of the output picks the reader, which lets ReadText and ReadAttribute be written once
// for all value types.
void ReadValue(WideStringView wsText, int32_t& iValue) { iValue = WideStringToInt(wsText); }
void ReadValue(WideStringView wsText, int64_t& llValue) { llValue = WideStringToInt64(wsText); }
void ReadValue(WideStringView wsText, double& dValue) { dValue = WideStringToDouble(wsText); }
void ReadValue(WideStringView wsText, bool& bValue) { bValue = IsYesText(wsText); }
void ReadValue(WideStringView wsText, std::string& sValue) { Utf16ToUtf8String(wsText, sValue); }

// The getters: false and the output untouched for an invalid handle or a
// missing attribute; otherwise the value as read, whatever the text holds.
template <typename T>
bool ReadText(const SXMLNode* pNode, T& value)
{
    if (!pNode)
        return false;
    ReadValue(pNode->m_wszText, value);
    return true;
}

template <typename T>
bool ReadAttribute(const SXMLNode* pNode, WideStringView wsName, T& value)
{
    // An invalid handle and a missing attribute both end up as a null pointer here, so one test
    // covers them.
    const CXMLTreeText* pValue = pNode ? pNode->m_Attributes.Find(wsName) : nullptr;
    if (!pValue)
        return false;
    ReadValue(*pValue, value);
    return true;
}
}

void CXMLElement::SetTextUtf8(std::string_view sText)
{
    // The handle is tested before the conversion, so an invalid one costs no work. The converted
    // temporary lives until SetText has returned, so passing a view of it is fine.
    if (m_pNode)
        SetText(ValueText(sText));
}

void CXMLElement::SetTextInt(int32_t iValue)
{
    if (m_pNode)
        SetText(ValueText(iValue));
}

void CXMLElement::SetTextBool(bool bValue)
{
    if (m_pNode)
        SetText(ValueText(bValue));
}

void CXMLElement::SetTextDouble(double dValue)
{
    if (m_pNode)
        SetText(ValueText(dValue));
}

void CXMLElement::SetTextInt64(int64_t llValue)
{
    if (m_pNode)
        SetText(ValueText(llValue));
}

// An element without text still counts as read: the reader gets the empty text and the result is
// true.
bool CXMLElement::GetTextUtf8(std::string& sText) const { return ReadText(m_pNode, sText); }
bool CXMLElement::GetTextInt(int32_t& iValue) const { return ReadText(m_pNode, iValue); }
bool CXMLElement::GetTextInt64(int64_t& llValue) const { return ReadText(m_pNode, llValue); }
bool CXMLElement::GetTextDouble(double& dValue) const { return ReadText(m_pNode, dValue); }
bool CXMLElement::GetTextBool(bool& bValue) const { return ReadText(m_pNode, bValue); }

void CXMLElement::SetAttributeText(WideStringView wsName, const char16_t* wszNamespaceURI, const char* szValue)
{
    // A null value still sets the attribute, with an empty text; it does not remove it or leave it
    // out.
    SetAttributeString(wsName, wszNamespaceURI, szValue ? std::string_view(szValue) : std::string_view());
}

void CXMLElement::SetAttributeString(WideStringView wsName, const char16_t* wszNamespaceURI, std::string_view sValue)
{
    // The URI is passed on, but SetAttribute makes no use of it. A prefix has to be part of wsName
    // already and be declared with DeclareNamespace.
    if (m_pNode)
        SetAttribute(wsName, wszNamespaceURI, ValueText(sValue));
}

void CXMLElement::SetAttributeInt(WideStringView wsName, const char16_t* wszNamespaceURI, int32_t iValue)
{
    if (m_pNode)
        SetAttribute(wsName, wszNamespaceURI, ValueText(iValue));
}

void CXMLElement::SetAttributeBool(WideStringView wsName, const char16_t* wszNamespaceURI, bool bValue)
{
    if (m_pNode)
        SetAttribute(wsName, wszNamespaceURI, ValueText(bValue));
}

void CXMLElement::SetAttributeDouble(WideStringView wsName, const char16_t* wszNamespaceURI, double dValue)
{
    if (m_pNode)
        SetAttribute(wsName, wszNamespaceURI, ValueText(dValue));
}

void CXMLElement::SetAttributeInt64(WideStringView wsName, const char16_t* wszNamespaceURI, int64_t llValue)
{
    if (m_pNode)
        SetAttribute(wsName, wszNamespaceURI, ValueText(llValue));
}

bool CXMLElement::GetAttributeUtf8(WideStringView wsName, std::string& sValue) const
{
    // The name is compared whole, prefix included; GetAttributeNS is the lookup by local name and
    // URI.
    return ReadAttribute(m_pNode, wsName, sValue);
}

bool CXMLElement::GetAttributeInt(WideStringView wsName, int32_t& iValue) const
{
    return ReadAttribute(m_pNode, wsName, iValue);
}

bool CXMLElement::GetAttributeBool(WideStringView wsName, bool& bValue) const
{
    return ReadAttribute(m_pNode, wsName, bValue);
}

bool CXMLElement::GetAttributeDouble(WideStringView wsName, double& dValue) const
{
    return ReadAttribute(m_pNode, wsName, dValue);
}

bool CXMLElement::GetAttributeInt64(WideStringView wsName, int64_t& llValue) const
{
    return ReadAttribute(m_pNode, wsName, llValue);
}
