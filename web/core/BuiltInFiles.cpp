/*
 * Looks up web files whose bytes are linked into the program. A macro declares the data and size
 * symbols of each file, the table pairs them with a path and a content type, and the accessors
 * hand out pointers into that constant data, so callers must not free or change it. The site icon
 * lies outside the table and is reached through its own accessor.
 */
#include "web/core/BuiltInFiles.h"

#include "foundation/TraceFrame.h"

#include <cstring>

// The array is declared without a bound, so sizeof cannot give its length and a separate size
// symbol has to accompany it.
#define VELVANE_BUILT_IN(id)                                                                                           \
    extern const uint8_t g_abyBuiltIn_##id[];                                                                          \
    extern const size_t g_uiBuiltIn_##id;

VELVANE_BUILT_IN(swfobject_js)
VELVANE_BUILT_IN(expressInstall_swf)
VELVANE_BUILT_IN(playfile_swf)
VELVANE_BUILT_IN(playstream_swf)
VELVANE_BUILT_IN(back_gif)
VELVANE_BUILT_IN(folder_gif)
VELVANE_BUILT_IN(film_png)
VELVANE_BUILT_IN(text_jpg)
VELVANE_BUILT_IN(hand_point_png)
VELVANE_BUILT_IN(tape_png)
VELVANE_BUILT_IN(xml_jpg)
VELVANE_BUILT_IN(windows_small_jpg)
VELVANE_BUILT_IN(favicon_ico)

namespace
{
// Paths must stay lower case, because the search compares them byte for byte.
const SBuiltInFile g_aFiles[] = {
    {"/swfobject.js", "text/javascript", g_abyBuiltIn_swfobject_js, g_uiBuiltIn_swfobject_js},
    {"/expressinstall.swf", "application/x-shockwave-flash", g_abyBuiltIn_expressInstall_swf,
     g_uiBuiltIn_expressInstall_swf},
    {"/playfile.swf", "application/x-shockwave-flash", g_abyBuiltIn_playfile_swf, g_uiBuiltIn_playfile_swf},
    {"/playstream.swf", "application/x-shockwave-flash", g_abyBuiltIn_playstream_swf, g_uiBuiltIn_playstream_swf},
    {"/images/back.gif", "image/gif", g_abyBuiltIn_back_gif, g_uiBuiltIn_back_gif},
    {"/images/folder.gif", "image/gif", g_abyBuiltIn_folder_gif, g_uiBuiltIn_folder_gif},
    {"/images/film.png", "image/png", g_abyBuiltIn_film_png, g_uiBuiltIn_film_png},
    {"/images/text.jpg", "image/jpg", g_abyBuiltIn_text_jpg, g_uiBuiltIn_text_jpg},
    {"/images/hand_point.png", "image/png", g_abyBuiltIn_hand_point_png, g_uiBuiltIn_hand_point_png},
    {"/images/tape.png", "image/png", g_abyBuiltIn_tape_png, g_uiBuiltIn_tape_png},
    {"/images/xml.jpg", "image/jpg", g_abyBuiltIn_xml_jpg, g_uiBuiltIn_xml_jpg},
    {"/images/windows_small.jpg", "image/jpg", g_abyBuiltIn_windows_small_jpg, g_uiBuiltIn_windows_small_jpg},
};
// Not in the table, so a search for "/favicon.ico" returns null and the icon is not counted.
const SBuiltInFile g_Icon = {"/favicon.ico", "image/vnd.microsoft.icon", g_abyBuiltIn_favicon_ico,
                             g_uiBuiltIn_favicon_ico};
} // namespace

const SBuiltInFile* GetBuiltInFiles(size_t* puiCount)
{
    TRACE_FRAME("BIF::GBIF");
    *puiCount = sizeof(g_aFiles) / sizeof(g_aFiles[0]);
    return g_aFiles;
}

const SBuiltInFile* FindBuiltInFile(const char* szLowerPath)
{
    TRACE_FRAME("FindBuiltInFile");
    for (const SBuiltInFile& file : g_aFiles)
    {
        // Exact comparison: "/images/back.gif" is found, while "/Images/back.gif" or a path with a
        // query is not.
        if (strcmp(file.m_szPath, szLowerPath) == 0)
            return &file;
    }
    return nullptr;
}

const SBuiltInFile& GetBuiltInIcon()
{
    TRACE_FRAME("BIF::GBII");
    return g_Icon;
}
