#pragma once
// Helpers of the XML tests: documents as text.

#include "documents/XMLDocument.h"

#include <gtest/gtest.h>

#include <string>

inline WideString Text(const CXMLDocument& document)
{
    WideString wsText;
    EXPECT_TRUE(document.SaveToText(wsText));
    return wsText;
}

inline std::string Utf8(const CXMLDocument& document)
{
    std::string sText;
    EXPECT_TRUE(document.SaveToUtf8Text(sText));
    return sText;
}

// For failure messages: the text with every non-ASCII unit as '?'.
inline std::string Narrow(WideStringView wsText)
{
    std::string sText;
    for (char16_t c : wsText)
        sText.push_back(c < 128 ? static_cast<char>(c) : '?');
    return sText;
}
