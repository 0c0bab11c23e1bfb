#pragma once
// Files the hub serves from the program itself: the SWFObject library and
// its express-install movie, the two player movies, the icons of the
// directory listings, and the site icon.

#include <cstddef>
#include <cstdint>

struct SBuiltInFile
{
    const char* m_szPath;        // as matched, lower case
    const char* m_szContentType;
    const uint8_t* m_pData;
    size_t m_uiSize;
};

// The twelve files of the hub's path table, in its order.
const SBuiltInFile* GetBuiltInFiles(size_t* puiCount);
// The one whose lower-cased path is given; null when none.
const SBuiltInFile* FindBuiltInFile(const char* szLowerPath);
// "/favicon.ico" when no logo icon is configured.
const SBuiltInFile& GetBuiltInIcon();
