/*
 * Edits and checks UTF-16 paths as text, and changes the disk through CreateDirectoryLogged and
 * MoveFileLogged. The two name checks share one component test, so a whole relative path and a
 * single name are refused on the same grounds. A rename joins folder and name, checks both names
 * and then moves. No state is kept between calls: results go back through the return value or the
 * caller's strings.
 */
#include "foundation/Paths.h"

#include "foundation/OSFunctions.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <cerrno>
#include <vector>

namespace
{
bool IsControlUnit(char16_t wc)
{
    // NUL falls in the first range, so text with an embedded terminator is refused too.
    return wc < 0x20 || wc == 0x7F;
}

// A component that must never stand in a path or name taken from outside.
bool IsRefusedComponent(WideStringView wsvComponent)
{
    if (wsvComponent.empty() || wsvComponent == u"." || wsvComponent == u"..")
        return true;
    for (char16_t wc : wsvComponent)
    {
        if (IsControlUnit(wc))
            return true;
    }
    return false;
}

// Upper-cases ASCII letters and makes '\' and '/' one character.
char16_t FoldPathUnit(char16_t wc)
{
    if (wc >= u'a' && wc <= u'z')
        return static_cast<char16_t>(wc - (u'a' - u'A'));
    if (wc == u'\\')
        return u'/';
    return wc;
}

// Folder, separator unless it ends with one, name.
WideString JoinPath(WideStringView wsvFolder, WideStringView wsvName)
{
    // An empty folder gets no separator, so the result is the bare name and not a path from the
    // root.
    WideString wstrPath(wsvFolder);
    AppendPathSeparator(wstrPath);
    wstrPath.append(wsvName);
    return wstrPath;
}
}

void AppendPathSeparator(WideString& wstrPath)
{
    TRACE_FRAME("MU::APS");
    if (!wstrPath.empty() && !IsPathSeparator(wstrPath.back()))
        wstrPath.push_back(GetPathSeparator());
}

void RemoveTrailingPathSeparator(WideString& wstrPath)
{
    TRACE_FRAME("MU::RTPS");
    // One unit at most is removed: "a//" becomes "a/", and "/" becomes empty.
    if (!wstrPath.empty() && IsPathSeparator(wstrPath.back()))
        wstrPath.pop_back();
}

void SplitFileNameFromPath(WideString& wstrPath, WideString& wstrName)
{
    TRACE_FRAME("MU::SFNFP");
    size_t uiSeparator = wstrPath.find_last_of(u"\\/");
    if (uiSeparator == WideString::npos)
    {
        wstrName = wstrPath;
        wstrPath.clear();
        return;
    }
    // The name is copied out before the path is cut. "a/b.txt" gives "b.txt" and "a/"; a path
    // ending in a separator gives an empty name.
    wstrName.assign(wstrPath, uiSeparator + 1, WideString::npos);
    wstrPath.resize(uiSeparator + 1);
}

void GetFileExtension(WideStringView wsvPath, WideString& wstrExtension)
{
    TRACE_FRAME("MU::GFE");
    size_t uiDot = wsvPath.find_last_of(u'.');
    size_t uiSeparator = wsvPath.find_last_of(u"\\/");
    // A dot before the last separator belongs to a folder: in "a.b/c" the dot is at 1 and the
    // separator at 3, so the extension is empty.
    if (uiDot == WideStringView::npos || (uiSeparator != WideStringView::npos && uiDot < uiSeparator))
    {
        wstrExtension.clear();
        return;
    }
    wstrExtension.assign(wsvPath.substr(uiDot));
}

bool IsSafeRelativePath(WideStringView wsvPath)
{
    TRACE_FRAME("MU::ISRP");
    if (wsvPath.empty())
        return true;
    // One separator at the very end closes the path and is not a component.
    if (IsPathSeparator(wsvPath.back()))
        wsvPath.remove_suffix(1);
    size_t uiStart = 0;
    for (;;)
    {
        size_t uiEnd = uiStart;
        while (uiEnd < wsvPath.size() && !IsPathSeparator(wsvPath[uiEnd]))
            ++uiEnd;
        // After "a//" loses its final separator, "a/" still yields an empty second component and
        // is refused. "/" alone is refused the same way.
        if (IsRefusedComponent(wsvPath.substr(uiStart, uiEnd - uiStart)))
            return false;
        if (uiEnd == wsvPath.size())
            return true;
        uiStart = uiEnd + 1;
    }
}

bool IsPlainFileName(WideStringView wsvName)
{
    TRACE_FRAME("MU::IPFN");
    if (IsRefusedComponent(wsvName))
        return false;
    // The component test does not look for separators, so "a/b" would pass without this loop.
    for (char16_t wc : wsvName)
    {
        if (IsPathSeparator(wc))
            return false;
    }
    return true;
}

int ComparePathsNoCase(const char16_t* pwszFirst, const char16_t* pwszSecond)
{
    TRACE_FRAME("MU::CPNC");
    if (!pwszFirst)
        pwszFirst = u"";
    if (!pwszSecond)
        pwszSecond = u"";
    // Ends are tested before folding, so neither pointer passes its terminator. "ab" against "abc"
    // gives -3, as does "a\B" against "A/c".
    for (int iPosition = 1;; ++iPosition, ++pwszFirst, ++pwszSecond)
    {
        if (*pwszFirst == 0 && *pwszSecond == 0)
            return 0;
        if (*pwszFirst == 0)
            return -iPosition;
        if (*pwszSecond == 0)
            return iPosition;
        char16_t wcFirst = FoldPathUnit(*pwszFirst);
        char16_t wcSecond = FoldPathUnit(*pwszSecond);
        if (wcFirst != wcSecond)
            return wcFirst > wcSecond ? iPosition : -iPosition;
    }
}

bool CreateDirectoryPath(WideStringView wsvPath)
{
    TRACE_FRAME("MU::CDP");
    WideString wstrPath(wsvPath);
    const char16_t* wszPath = wstrPath.c_str();
    TRACE_WATCH(wszPath);
    // Tried first because it is enough when the parent folder already exists.
    if (CreateDirectoryLogged(wstrPath))
        return true;
    // The working copy has room for 299 units and a terminator.
    if (wstrPath.size() < 1 || wstrPath.size() > 299)
        return false;
    if (IsPathSeparator(wstrPath.back()))
    {
        while (!wstrPath.empty() && IsPathSeparator(wstrPath.back()))
            wstrPath.pop_back();
        if (!wstrPath.empty() && CreateDirectoryLogged(wstrPath))
            return true;
        YieldThread();
        // A path made only of separators is empty by now, and size() - 1 below would wrap around.
        if (wstrPath.empty())
            return false;
    }
    // Walk up to the first ancestor that exists or can be made...
    std::vector<size_t> cuts;
    bool bFound = false;
    // Stops at index 1, since a cut at 0 would leave an empty prefix.
    for (size_t i = wstrPath.size() - 1; i >= 1 && !bFound; --i)
    {
        if (!IsPathSeparator(wstrPath[i]))
            continue;
        cuts.push_back(i);
        if (CreateDirectoryLogged(WideStringView(wstrPath).substr(0, i)))
            bFound = true;
        else
            YieldThread();
    }
    if (!bFound)
        return false;
    // ...then down again, one folder per cut, the whole path last.
    bool bCreated = true;
    // Cuts run from deepest to shallowest, and the last one was made above. For "a/b/c" they are 3
    // and 1: "a" succeeded in the walk, "a/b" is made here and the full path after the loop.
    for (size_t j = cuts.size() - 1; j > 0 && bCreated; --j)
    {
        bCreated = CreateDirectoryLogged(WideStringView(wstrPath).substr(0, cuts[j - 1]));
        YieldThread();
    }
    if (bCreated)
    {
        bCreated = CreateDirectoryLogged(wstrPath);
        YieldThread();
    }
    return bCreated;
}

bool RenameFileInFolder(WideStringView wsvFolder, WideStringView wsvOldName, WideStringView wsvNewName)
{
    TRACE_FRAME("MU::RFIF");
    // Both paths are built before the check so that a refusal can log them.
    WideString wstrOldPath = JoinPath(wsvFolder, wsvOldName);
    WideString wstrNewPath = JoinPath(wsvFolder, wsvNewName);
    // Names from requests must not climb out of the folder or into another.
    if (!IsPlainFileName(wsvOldName) || !IsPlainFileName(wsvNewName))
    {
        LogSystemError(EINVAL, "Error moving file from %ls to %ls", wstrOldPath.c_str(), wstrNewPath.c_str());
        return false;
    }
    return MoveFileLogged(wstrOldPath, wstrNewPath);
}

bool ToSystemPath(WideStringView wsvPath, std::string& strPath)
{
    TRACE_FRAME("MU::TSP");
    WideString wstrPath(wsvPath);
    for (char16_t& wc : wstrPath)
    {
        // Returning here leaves strPath as the caller passed it.
        if (wc == 0)
            return false;
        if (wc == u'\\')
            wc = u'/';
    }
    Utf16ToUtf8String(wstrPath, strPath);
    return true;
}
