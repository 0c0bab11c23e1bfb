/*
 * Sorts stored files by name alone and reads the device id that a name carries. The recognisers
 * for locations, events and logs go through MatchLogName, which compares prefixes and hands the
 * text after a device prefix to ReadFileNameNumber. IsServerFileName takes a whole path, tries the
 * recording name shape first, then gives the last path component to the other recognisers. No
 * state is kept between calls: results leave through the return value and the id reference.
 */
#include "storage/ServerFileNames.h"

#include "foundation/Paths.h"
#include "foundation/TraceFrame.h"

namespace
{
bool StartsWith(WideStringView wsvText, WideStringView wsvPrefix)
{
    return wsvText.size() >= wsvPrefix.size() && wsvText.substr(0, wsvPrefix.size()) == wsvPrefix;
}

bool EndsWith(WideStringView wsvText, WideStringView wsvSuffix)
{
    // The size test has to come first: for a name shorter than the suffix the subtraction would
    // wrap around to a huge offset.
    return wsvText.size() >= wsvSuffix.size() && wsvText.substr(wsvText.size() - wsvSuffix.size()) == wsvSuffix;
}

bool IsDigit(char16_t wc)
{
    return wc >= u'0' && wc <= u'9';
}

// Three server-wide prefixes and one per-device prefix followed by the id.
bool MatchLogName(WideStringView wsvName, WideStringView wsvFirst, WideStringView wsvSecond,
                  WideStringView wsvDevicePrefix, WideStringView wsvFourth, int32_t& iDeviceID)
{
    TRACE_FRAME("SFN::MLN");
    if (StartsWith(wsvName, wsvDevicePrefix))
    {
        iDeviceID = ReadFileNameNumber(wsvName.substr(wsvDevicePrefix.size()));
        return true;
    }
    // An empty fourth prefix stands for none. Without the emptiness test StartsWith would accept
    // every name, because any text starts with an empty one.
    if (StartsWith(wsvName, wsvFirst) || StartsWith(wsvName, wsvSecond) ||
        (!wsvFourth.empty() && StartsWith(wsvName, wsvFourth)))
    {
        iDeviceID = 0;
        return true;
    }
    // On no match iDeviceID keeps the caller's value, whereas a server-wide name sets it to 0.
    return false;
}

WideStringView LastComponent(WideStringView wsvPath)
{
    // The test runs before the decrement, so index 0 is still visited and an empty path ends the
    // loop at once. A path that ends in a separator gives an empty name.
    for (size_t i = wsvPath.size(); i-- > 0;)
    {
        if (IsPathSeparator(wsvPath[i]))
            return wsvPath.substr(i + 1);
    }
    return wsvPath;
}
} // namespace

int32_t ReadFileNameNumber(WideStringView wsvText)
{
    TRACE_FRAME("RFNN");
    size_t i = 0;
    bool bNegative = false;
    if (i < wsvText.size() && (wsvText[i] == u'-' || wsvText[i] == u'+'))
    {
        bNegative = wsvText[i] == u'-';
        ++i;
    }
    int64_t llValue = 0;
    for (; i < wsvText.size() && IsDigit(wsvText[i]); ++i)
    {
        llValue = llValue * 10 + (wsvText[i] - u'0');
        // Holding the value at 2147483648 keeps the 64-bit sum from overflowing however many
        // digits follow: the next step reaches 21474836489 at most and is pulled back again.
        if (llValue > INT32_MAX)
            llValue = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (bNegative)
        llValue = -llValue;
    // Only the positive side needs this clamp, since the held value negated is exactly INT32_MIN:
    // "-99999999999" gives -2147483648 and "99999999999" gives 2147483647.
    if (llValue > INT32_MAX)
        llValue = INT32_MAX;
    return static_cast<int32_t>(llValue);
}

bool IsLocationsFileName(WideStringView wsvName, int32_t& iDeviceID)
{
    TRACE_FRAME("ILFN");
    return MatchLogName(wsvName, u"LocationsLog_", u"ServerLocations", u"DeviceLocations_", u"", iDeviceID);
}

bool IsEventsFileName(WideStringView wsvName, int32_t& iDeviceID)
{
    TRACE_FRAME("IEFN");
    return MatchLogName(wsvName, u"EventsLog_", u"ServerEvents", u"DeviceEvents_", u"", iDeviceID);
}

bool IsLogFileName(WideStringView wsvName, int32_t& iDeviceID)
{
    TRACE_FRAME("ILoFN");
    return MatchLogName(wsvName, u"DebugLog_", u"ServerLog", u"DeviceLog_", u"Exception_", iDeviceID);
}

bool IsTransfersListFileName(WideStringView wsvName, int32_t& iDeviceID)
{
    TRACE_FRAME("ITLFN");
    if (!StartsWith(wsvName, u"transfers_list_"))
    {
        iDeviceID = 0;
        return false;
    }
    // 15 is the length of "transfers_list_"; the two must change together.
    iDeviceID = ReadFileNameNumber(wsvName.substr(15));
    return true;
}

bool IsDiagnosticFileName(WideStringView wsvName)
{
    TRACE_FRAME("IDFN");
    // The prefix and suffix take 8 characters, so a minimum of 10 asks for at least two between
    // them.
    if (wsvName.size() >= 10 && StartsWith(wsvName, u"DIAG") && EndsWith(wsvName, u".log"))
        return true;
    if (wsvName.size() == 18 && EndsWith(wsvName, u".bin"))
    {
        for (size_t i = 0; i < 14; ++i)
        {
            if (!IsDigit(wsvName[i]))
                return false;
        }
        return true;
    }
    return wsvName.size() >= 11 && StartsWith(wsvName, u"dmlog_") && EndsWith(wsvName, u".dml");
}

bool GetMediaFileDeviceId(WideStringView wsvName, int32_t& iDeviceID)
{
    TRACE_FRAME("GMFDI");
    // Tested before the loop below, because "StillImage_" itself contains "Image_" and would be
    // read there from the wrong place.
    if (StartsWith(wsvName, u"StillImage_"))
    {
        if (wsvName.size() < 21)
            return false;
        iDeviceID = ReadFileNameNumber(wsvName.substr(20));
        return true;
    }
    for (WideStringView wsvWord : {WideStringView(u"Motion_"), WideStringView(u"Image_")})
    {
        const size_t uiAt = wsvName.find(wsvWord);
        if (uiAt != WideStringView::npos)
        {
            iDeviceID = ReadFileNameNumber(wsvName.substr(uiAt + wsvWord.size()));
            return true;
        }
    }
    const size_t uiDot = wsvName.rfind(u'.');
    const WideStringView wsvStem = uiDot == WideStringView::npos ? wsvName : wsvName.substr(0, uiDot);
    size_t uiUnderscores = 0;
    for (size_t i = 0; i < wsvStem.size(); ++i)
    {
        if (wsvStem[i] == u'_')
        {
            // The allowed indexes are 2, 5 and 8; later underscores may stand anywhere.
            ++uiUnderscores;
            // The first three stand at 3, 6 and 9 counted from 1.
            if (uiUnderscores <= 3 && i != 3 * uiUnderscores - 1)
                return false;
        }
        else if (!IsDigit(wsvStem[i]))
            return false;
    }
    if (uiUnderscores < 3)
        return false;
    // Three underscores at fixed places mean at least 9 characters, so the offset is within the
    // stem. "12_30_45_7.mp4" gives 7.
    iDeviceID = ReadFileNameNumber(wsvStem.substr(9));
    return true;
}

bool IsServerFileName(WideStringView wsvPath)
{
    TRACE_FRAME("ISFN");
    size_t uiDot = WideStringView::npos;
    for (size_t i = wsvPath.size(); i-- > 0;)
    {
        if (IsPathSeparator(wsvPath[i]))
            return false;
        if (wsvPath[i] == u'.')
        {
            uiDot = i;
            break;
        }
    }
    if (uiDot != WideStringView::npos)
    {
        // The count refuses a name such as ".mp4", where nothing stands before the dot and
        // bAllDigits would stay true.
        size_t uiCount = 0;
        bool bAllDigits = true;
        for (size_t i = uiDot; i-- > 0 && !IsPathSeparator(wsvPath[i]);)
        {
            ++uiCount;
            if (!IsDigit(wsvPath[i]) && wsvPath[i] != u'_')
            {
                bAllDigits = false;
                break;
            }
        }
        if (bAllDigits && uiCount > 0)
            return true;
    }
    const WideStringView wsvName = LastComponent(wsvPath);
    int32_t iDeviceID = 0;
    return IsLocationsFileName(wsvName, iDeviceID) || IsEventsFileName(wsvName, iDeviceID) ||
           IsLogFileName(wsvName, iDeviceID) || IsDiagnosticFileName(wsvName) ||
           IsTransfersListFileName(wsvName, iDeviceID);
}
