#pragma once
// "Custom.xml" beside the program: product name, application name and logo
// icon that an installation shows instead of the built-in ones. Loaded once
// at start-up and only read afterwards.

#include "documents/XMLDocument.h"
#include "foundation/WideText.h"

class CCustomTexts
{
public:
    CCustomTexts() = default;

    // Loads "Custom.xml" from the folder (with or without a final
    // separator). False, and nothing changes, when there is no such file;
    // false too when it cannot be read or parsed (the loader logs why).
    bool Load(WideStringView wsvFolder);

    bool IsLoaded() const { return m_bLoaded; }
    // The file's top element, whatever its name; invalid when not loaded.
    CXMLElement GetTopElement() const { return m_TopElement; }
    // Its first child "kzt:CustomTexts" ("kzt:ProductName",
    // "kzt:ApplicationName"); invalid when not loaded or absent. The element
    // getters give empty results on an invalid element, so a missing file or
    // element yields the defaults.
    CXMLElement GetCustomTextsElement() const { return m_CustomTextsElement; }

    static constexpr char16_t FILE_NAME[] = u"Custom.xml";

private:
    bool m_bLoaded = false;
    CXMLDocument m_Document;
    CXMLElement m_TopElement;
    CXMLElement m_CustomTextsElement;
};
