#pragma once
// Name/value maps of the web side: request parameters from a URL query or an
// application/x-www-form-urlencoded body, and the pairs of a Cookie header.
// Names and values are narrow bytes as received (UTF-8); the first occurrence
// of a name wins.

#include "foundation/WideText.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

class CBasicStringMap
{
public:
    using TMap = std::map<std::string, std::string, std::less<>>;

    CBasicStringMap();
    virtual ~CBasicStringMap();

    // False (output untouched) when the name is absent; names are exact and
    // case-sensitive.
    bool Get(const char* szName, std::string& sValue) const;
    bool GetWide(const char* szName, WideString& wsValue) const;
    // Decimal, or hexadecimal after a leading '#' (colours), clamped to the
    // 32-bit range; the default only when the name is absent.
    int32_t GetInt(const char* szName, int32_t iDefault) const;
    // True for values beginning with T, Y, t or y.
    bool GetBool(const char* szName, bool bDefault) const;

    // Adds the name=value pairs of a Cookie header value (segments split at
    // ';', leading spaces skipped, nothing decoded).
    void FromCookieHeader(const char* pText, int32_t iLength);

    // Inserts unless the name is present: the first occurrence wins.
    bool Insert(std::string_view sName, std::string_view sValue);

    const TMap& GetMap() const noexcept { return m_Map; }
    size_t GetCount() const noexcept { return m_Map.size(); }
    void Clear() { m_Map.clear(); }

protected:
    // The value stored under the name, or null.
    const std::string* FindValue(const char* szName) const;

    TMap m_Map;
};

class CURLParametersMap : public CBasicStringMap
{
public:
    CURLParametersMap();
    ~CURLParametersMap() override;

    // Adds the pairs of URL-encoded text (segments split at '&', name and
    // value decoded after the split).
    void FromBuffer(const char* pText, int32_t iLength);
    // Appends the map as URL-encoded text, in name order.
    void ToBuffer(std::string& sText) const;
};
