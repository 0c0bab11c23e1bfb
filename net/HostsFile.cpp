/*
 * Finds the address a hosts file gives for a host name. FindHostInHostsFile reads the whole file
 * into memory and hands it to FindHostInHostsText, which walks the text once, character by
 * character, with a small state machine: line start, address, then names until the line ends or a
 * comment begins. Nothing is kept between calls, and the scan stops at the first line whose name
 * and address both pass.
 */
#include "net/HostsFile.h"

#include "foundation/FileAccess.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "platform/Sockets.h"

#include <cstring>
#include <vector>

namespace
{
enum EHostsState
{
    hsLineStart,
    hsComment,
    hsAddress,
    hsBetweenNames,
    hsName,
    hsSkippedName, // a name that starts with a digit or '.', never matched
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

bool StartsAddress(char c)
{
    return (c >= '0' && c <= '9') || c == '.';
}
} // namespace

// An empty host gives false. A host that starts with a digit or '.' is not found either, since
// such names go to hsSkippedName and are not compared.
bool FindHostInHostsText(const char* pText, size_t iLength, const char* szHost, std::string* pstrAddress)
{
    TRACE_FRAME("HAR::FHIHT");
    if (!pText || !szHost || !*szHost)
        return false;
    const size_t iHostLength = strlen(szHost);
    TRACE_WATCH(szHost);
    EHostsState state = hsLineStart;
    std::string strAddress;
    size_t iNameStart = 0;
    // A name counts when it equals the host and its line's address is a
    // full dotted IPv4 address (a zero byte would hide the rest of it from
    // the check).
    auto matches = [&](size_t iEnd) {
        return iEnd - iNameStart == iHostLength && memcmp(pText + iNameStart, szHost, iHostLength) == 0 &&
               strAddress.find('\0') == std::string::npos && ParseDottedIPv4(strAddress.c_str(), nullptr);
    };
    // The pass at i == iLength reads a made-up line end, so a name that ends the text without a
    // line break is still compared.
    for (size_t i = 0; i <= iLength; ++i)
    {
        const bool bEnd = i == iLength;
        const char c = bEnd ? '\n' : pText[i];
        if (state == hsName && (bEnd || IsBlank(c) || IsLineEnd(c) || c == '#'))
        {
            if (matches(i))
            {
                if (pstrAddress)
                    *pstrAddress = strAddress;
                return true;
            }
            // The character that ended the name is still handled below: a line end or '#' changes
            // the state again.
            state = hsBetweenNames;
        }
        if (IsLineEnd(c))
        {
            state = hsLineStart;
            continue;
        }
        if (c == '#')
        {
            state = hsComment;
            continue;
        }
        switch (state)
        {
        case hsLineStart:
            // Other characters are passed over here, so leading blanks are allowed, and "::1
            // localhost" gives the address text "1", which the check in matches turns down.
            if (StartsAddress(c))
            {
                strAddress.assign(1, c);
                state = hsAddress;
            }
            break;
        case hsComment:
            break;
        case hsAddress:
            if (IsBlank(c))
                state = hsBetweenNames;
            else
                strAddress += c;
            break;
        case hsBetweenNames:
            if (StartsAddress(c))
                state = hsSkippedName;
            else if (!IsBlank(c))
            {
                iNameStart = i;
                state = hsName;
            }
            break;
        case hsSkippedName:
            if (IsBlank(c))
                state = hsBetweenNames;
            break;
        case hsName:
            break;
        }
    }
    return false;
}

bool FindHostInHostsFile(const std::string& strPath, const char* szHost, std::string* pstrAddress)
{
    TRACE_FRAME("HAR::FHIHF");
    CFileAccess file;
    if (!file.Open(ToUtf16(strPath), FILE_MODE_READ, true))
        return false;
    const uint64_t ullSize = file.GetSize();
    // A hosts file is small; anything beyond a few megabytes is not one.
    if (ullSize == 0 || ullSize > 16 * 1024 * 1024)
        return false;
    std::vector<char> text(static_cast<size_t>(ullSize));
    // A short read counts as failure, so a partly filled buffer is not searched. The size limit
    // above keeps the casts to int in range.
    if (file.Read(text.data(), static_cast<int>(ullSize)) != static_cast<int>(ullSize))
        return false;
    return FindHostInHostsText(text.data(), text.size(), szHost, pstrAddress);
}
