/*
 * Free functions that pass a message or an XML record to the logger the caller names. The text
 * routes test the logger's level first, and the printf-style ones meet in LogFormattedV, which
 * formats on the stack before it calls the logger; the XML route tests only for a null logger.
 */
#include "foundation/Logging.h"

#include "foundation/Format.h"
#include "foundation/TraceFrame.h"

ITextLogger* g_pServiceTextLogger = nullptr;

void LogText(ITextLogger* pLogger, int iLevel, const char* szText)
{
    TRACE_FRAME("::LogT");
    TRACE_WATCH(iLevel);
    if (IsLogLevelEnabled(pLogger, iLevel))
        pLogger->LogText(iLevel, szText);
}

void LogFormatted(ITextLogger* pLogger, int iLevel, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    LogFormattedV(pLogger, iLevel, szFormat, args);
    va_end(args);
}

void LogFormattedV(ITextLogger* pLogger, int iLevel, const char* szFormat, va_list args)
{
    TRACE_FRAME("::LogFV");
    TRACE_WATCH(iLevel);
    // Tested before formatting, so a message the logger would drop costs no formatting work.
    if (!IsLogLevelEnabled(pLogger, iLevel))
        return;
    char szBuffer[LOG_FORMATTED_BUFFER_SIZE];
    int32_t iLength = FormatTextV(szBuffer, sizeof(szBuffer), szFormat, args);
    if (iLength <= 0)
        return;  // empty, or longer than the buffer
    // A text that exactly fills the buffer has no terminator: it loses its
    // last byte to one.
    szBuffer[sizeof(szBuffer) - 1] = 0;
    pLogger->LogText(iLevel, szBuffer);
}

void LogXMLElement(const CXMLDocument* pRecord, IXMLLogger* pLogger, int iLevel)
{
    TRACE_FRAME("::LogXE");
    TRACE_WATCH(iLevel);
    if (pLogger)
        pLogger->LogXML(iLevel, pRecord);
}
