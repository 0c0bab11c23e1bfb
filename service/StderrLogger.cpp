/*
 * Filters log calls by level and sends what passes to stderr as UTF-8 lines. The plain, formatted
 * and XML entry points each turn their input into text and end in one helper, which puts the
 * level's name in front and a newline behind. The only state is the level set at construction.
 */
#include "service/StderrLogger.h"

#include "documents/XMLDocument.h"
#include "foundation/Format.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/LogRecorder.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace
{
const char* LevelName(int iLevel)
{
    TRACE_FRAME("LevelName");
    switch (iLevel)
    {
    case LOG_LEVEL_STATUS: return "Status";
    case LOG_LEVEL_WARNING: return "Warning";
    case LOG_LEVEL_ERROR: return "Error";
    default: return "Debug";
    }
}

void WriteLine(int iLevel, std::string_view svText)
{
    TRACE_FRAME("WriteLine");
    // The line is put together first so that it can go out in a single write call.
    std::string line = LevelName(iLevel);
    line += ": ";
    line += svText;
    line += '\n';
    const char* pData = line.data();
    size_t uiLeft = line.size();
    while (uiLeft > 0)
    {
        const ssize_t lWritten = write(STDERR_FILENO, pData, uiLeft);
        // An interrupted write is repeated from the same place; any other failure drops the rest
        // of the line.
        if (lWritten < 0 && errno == EINTR)
            continue;
        if (lWritten <= 0)
            return;
        pData += lWritten;
        uiLeft -= static_cast<size_t>(lWritten);
    }
}
}

void CStderrLogger::LogText(int iLevel, const char* szText)
{
    TRACE_FRAME("CSL::LT");
    if (iLevel >= m_iLevel && szText)
        WriteLine(iLevel, szText);
}

void CStderrLogger::LogFormatted(int iLevel, const char* szFormat, ...)
{
    TRACE_FRAME("CSL::LF");
    va_list args;
    va_start(args, szFormat);
    LogFormattedV(iLevel, szFormat, args);
    va_end(args);
}

void CStderrLogger::LogFormattedV(int iLevel, const char* szFormat, va_list args)
{
    TRACE_FRAME("CSL::LFV");
    if (iLevel < m_iLevel)
        return;
    char szBuffer[LOG_FORMATTED_BUFFER_SIZE];
    va_list copy;
    // Formatting uses up a va_list, so it works on a copy and the caller's list stays usable.
    va_copy(copy, args);
    const int iLength = FormatTextV(szBuffer, sizeof(szBuffer), szFormat, copy);
    va_end(copy);
    if (iLength > 0)
        WriteLine(iLevel, std::string_view(szBuffer, static_cast<size_t>(iLength)));
}

void CStderrLogger::LogXML(int iLevel, const CXMLDocument* pRecord)
{
    TRACE_FRAME("CSL::LX");
    if (iLevel < m_iLevel || !pRecord)
        return;
    WideString wsText;
    // The view covers a literal, so data() is null-terminated for the renderer.
    const WideStringView wsvSeparator(u"\n  ");
    RenderLogMessageText(pRecord->GetRoot(), wsText, wsvSeparator.data());
    // The renderer ends every line with the separator; the last one would
    // leave a line of bare indentation behind the record.
    if (wsText.ends_with(wsvSeparator))
        wsText.resize(wsText.size() - wsvSeparator.size());
    WriteLine(iLevel, ToUtf8(wsText));
}
