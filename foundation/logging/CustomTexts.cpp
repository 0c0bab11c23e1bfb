/*
 * Loads an installation's own texts from a folder and keeps the elements its getters hand out.
 */
#include "foundation/logging/CustomTexts.h"

#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TraceFrame.h"

bool CCustomTexts::Load(WideStringView wsvFolder)
{
    TRACE_FRAME("CT::Load");
    WideString wsPath(wsvFolder);
    AppendPathSeparator(wsPath);
    wsPath += FILE_NAME;
    const char16_t* wszPath = wsPath.c_str();
    TRACE_WATCH(wszPath);
    if (!FileExists(wsPath))
        return false;
    m_TopElement = m_Document.LoadFromFile(wsPath);
    m_bLoaded = m_TopElement.IsValid();
    // After a failed load this is reset too, so no element of an earlier load stays behind.
    m_CustomTextsElement = m_bLoaded ? m_TopElement.GetChild(u"kzt:CustomTexts") : CXMLElement();
    return m_bLoaded;
}
