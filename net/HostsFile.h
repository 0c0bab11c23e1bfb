#pragma once
// The hosts file: "address name alias..." lines, "#" comments to the end of
// the line. Only lines whose address is a full dotted IPv4 address count, so
// "::1 localhost" never answers for localhost.

#include <cstddef>
#include <string>

// Looks host up (exact, case-sensitive) in the text of a hosts file; the
// first line that names it gives its address text.
bool FindHostInHostsText(const char* pText, size_t iLength, const char* szHost, std::string* pstrAddress);

// The same over a file read whole; false when it cannot be read.
bool FindHostInHostsFile(const std::string& strPath, const char* szHost, std::string* pstrAddress);
