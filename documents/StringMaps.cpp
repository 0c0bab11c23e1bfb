// Parameter maps: typed getters, the Cookie header and URL-encoded text.

#include "documents/StringMaps.h"

#include "foundation/Format.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace
{

// The standard long conversion of a value whose long is 32 bits: 64-bit
// parsing, clamped explicitly (long is 64-bit here).
int32_t ParseClampedInt32(const char* szText, int iBase)
{
    // strtoll skips leading white space, stops at the first character that is no digit and gives 0
    // when there are none, so "12px" reads as 12. Beyond 64 bits it returns its own limit, which
    // the tests below bring down: "3000000000" becomes 2147483647.
    long long llValue = std::strtoll(szText, nullptr, iBase);
    if (llValue > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (llValue < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(llValue);
}

} // namespace

CBasicStringMap::CBasicStringMap() = default;

CBasicStringMap::~CBasicStringMap() = default;

// The pointer leads into the map itself, so it must not be kept past Clear or the end of the map.
const std::string* CBasicStringMap::FindValue(const char* szName) const
{
    if (!szName)
        return nullptr;
    // The map's transparent comparison lets the view be looked up without building a std::string.
    auto it = m_Map.find(std::string_view(szName));
    return it == m_Map.end() ? nullptr : &it->second;
}

bool CBasicStringMap::Get(const char* szName, std::string& sValue) const
{
    TRACE_FRAME("BSM::G");
    TRACE_WATCH(szName);
    const std::string* pValue = FindValue(szName);
    if (!pValue)
        return false;
    sValue = *pValue;
    return true;
}

bool CBasicStringMap::GetWide(const char* szName, WideString& wsValue) const
{
    TRACE_FRAME("BSM::GW");
    TRACE_WATCH(szName);
    const std::string* pValue = FindValue(szName);
    if (!pValue)
        return false;
    Utf8ToUtf16String(pValue->data(), static_cast<int32_t>(pValue->size()), wsValue);
    return true;
}

int32_t CBasicStringMap::GetInt(const char* szName, int32_t iDefault) const
{
    TRACE_FRAME("BSM::GI");
    TRACE_WATCH(szName);
    const std::string* pValue = FindValue(szName);
    if (!pValue)
        return iDefault;
    // "#FF8000" gives 16744448, while "#FFFFFFFF" is over the signed range and gives 2147483647.
    // An empty value, or a lone '#', gives 0 and not the default.
    if (!pValue->empty() && (*pValue)[0] == '#')
        return ParseClampedInt32(pValue->c_str() + 1, 16);
    return ParseClampedInt32(pValue->c_str(), 10);
}

bool CBasicStringMap::GetBool(const char* szName, bool bDefault) const
{
    TRACE_FRAME("BSM::GB");
    TRACE_WATCH(szName);
    const std::string* pValue = FindValue(szName);
    return pValue ? IsYesTextNarrow(*pValue) : bDefault;
}

bool CBasicStringMap::Insert(std::string_view sName, std::string_view sValue)
{
    // One search serves both purposes: the first key not less than the name is either the name
    // itself, a duplicate, or the place before which the new pair belongs.
    auto it = m_Map.lower_bound(sName);
    if (it != m_Map.end() && it->first == sName)
        return false;
    m_Map.emplace_hint(it, std::string(sName), std::string(sValue));
    return true;
}

void CBasicStringMap::FromCookieHeader(const char* pText, int32_t iLength)
{
    TRACE_FRAME("BSM::FCH");
    TRACE_WATCH(iLength);
    if (!pText || iLength <= 0)
        return;
    std::string_view sText(pText, static_cast<size_t>(iLength));
    size_t uiPos = 0;
    while (uiPos < sText.size())
    {
        // Only spaces in front of a name are dropped; those before a ';' stay part of the value.
        while (uiPos < sText.size() && sText[uiPos] == ' ')
            ++uiPos;
        size_t uiEnd = sText.find(';', uiPos);
        if (uiEnd == std::string_view::npos)
            uiEnd = sText.size();
        std::string_view sSegment = sText.substr(uiPos, uiEnd - uiPos);
        size_t uiEquals = sSegment.find('=');
        // A segment without '=' or with nothing before it is passed over. The first '=' separates,
        // so "a=b=c" stores "b=c" under "a".
        if (uiEquals != std::string_view::npos && uiEquals > 0)
            Insert(sSegment.substr(0, uiEquals), sSegment.substr(uiEquals + 1));
        // Steps over the separator. In "a=1; b=2" the first segment ends at 3, the next search
        // starts at 4 and skips the space to 5; after the last segment the position is 9, past the
        // 8 characters, and the loop ends.
        uiPos = uiEnd + 1;
    }
}

CURLParametersMap::CURLParametersMap() = default;

CURLParametersMap::~CURLParametersMap() = default;

void CURLParametersMap::FromBuffer(const char* pText, int32_t iLength)
{
    TRACE_FRAME("URLPM::FB");
    TRACE_WATCH(iLength);
    if (!pText || iLength <= 0)
        return;
    std::string_view sText(pText, static_cast<size_t>(iLength));
    size_t uiPos = 0;
    // Declared outside the loop so that their storage can be reused from one pair to the next.
    std::string sName;
    std::string sValue;
    while (uiPos < sText.size())
    {
        size_t uiEnd = sText.find('&', uiPos);
        if (uiEnd == std::string_view::npos)
            uiEnd = sText.size();
        std::string_view sSegment = sText.substr(uiPos, uiEnd - uiPos);
        size_t uiEquals = sSegment.find('=');
        // The name is tested for emptiness while still encoded.
        if (uiEquals != std::string_view::npos && uiEquals > 0)
        {
            // Decoded after the split, so an encoded '&' or '=' stays inside.
            sName.assign(sSegment.substr(0, uiEquals));
            sValue.assign(sSegment.substr(uiEquals + 1));
            UrlDecode(sName);
            UrlDecode(sValue);
            // Duplicates are judged by the decoded name: after "a=1", a pair "%61=2" is ignored
            // because %61 is also "a".
            Insert(sName, sValue);
        }
        uiPos = uiEnd + 1;
    }
}

// Text already in the buffer is kept and no '&' is put between it and the first pair, so a caller
// extending a query adds that separator itself.
void CURLParametersMap::ToBuffer(std::string& sText) const
{
    TRACE_FRAME("URLPM::TB");
    std::string sEncoded;
    bool bFirst = true;
    for (const auto& [sName, sValue] : m_Map)
    {
        if (!bFirst)
            sText.push_back('&');
        bFirst = false;
        // Encoding works in place, so it is done on a copy and the stored name and value keep
        // their plain form.
        sEncoded = sName;
        UrlEncodeInPlace(sEncoded);
        sText.append(sEncoded);
        sText.push_back('=');
        sEncoded = sValue;
        UrlEncodeInPlace(sEncoded);
        sText.append(sEncoded);
    }
}
