#pragma once
// Path helpers: join, split and check wide paths, create a whole folder chain,
// rename a file inside one folder. Both '\' and '/' are separators wherever a
// path is read; the separator the server writes is GetPathSeparator() ('/').
// Many names reach these functions from web requests and server-file
// commands: IsSafeRelativePath and IsPlainFileName are their gate.

#include "foundation/WideText.h"

#include <string>

inline bool IsPathSeparator(char16_t wc)
{
    return wc == u'\\' || wc == u'/';
}

// Appends the separator unless the path is empty or ends with '\' or '/'.
void AppendPathSeparator(WideString& wstrPath);
// Removes one final '\' or '/'.
void RemoveTrailingPathSeparator(WideString& wstrPath);
// The name gets the part after the last separator (the whole path when there
// is none); the path keeps the part up to and including that separator.
void SplitFileNameFromPath(WideString& wstrPath, WideString& wstrName);
// From the last '.' to the end when that '.' follows the last separator;
// otherwise empty.
void GetFileExtension(WideStringView wsvPath, WideString& wstrExtension);

// A relative path that stays inside the folder it is joined to: every
// component, the last one included, is refused when it is empty (a leading
// separator, two in a row), "." or "..", or holds NUL or a control character.
// One separator at the very end is allowed; the empty path is safe.
bool IsSafeRelativePath(WideStringView wsvPath);
// One name: not empty, no separator, not "." or "..", no NUL or control
// character.
bool IsPlainFileName(WideStringView wsvName);
// 0 when equal ignoring the case of ASCII letters and the kind of separator;
// otherwise the 1-based position of the first difference, positive when the
// first path sorts after the second. Null is taken as the empty text.
int ComparePathsNoCase(const char16_t* pwszFirst, const char16_t* pwszSecond);

// Creates the folder and every missing folder above it; true when it exists
// afterwards. Paths of 300 units or more are refused.
bool CreateDirectoryPath(WideStringView wsvPath);
// Renames within the folder (folder, separator, name) without replacing an
// existing file. Both names must be plain file names; failures are logged.
bool RenameFileInFolder(WideStringView wsvFolder, WideStringView wsvOldName, WideStringView wsvNewName);

// The system's form of a path: UTF-8 with '\' turned into '/'. False for a
// path holding a NUL unit, which the system would cut short.
bool ToSystemPath(WideStringView wsvPath, std::string& strPath);
