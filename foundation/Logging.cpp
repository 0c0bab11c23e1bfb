#include "foundation/Logging.h"

#include "foundation/TraceFrame.h"

ITextLogger* g_pServiceTextLogger = nullptr;

void LogText(ITextLogger* pLogger, int iLevel, const char* szText)
{
    TRACE_FRAME("::LogT");
    TRACE_WATCH(iLevel);
    if (IsLogLevelEnabled(pLogger, iLevel))
        pLogger->LogText(iLevel, szText);
}

void LogXMLElement(const CXMLDocument* pRecord, IXMLLogger* pLogger, int iLevel)
{
    TRACE_FRAME("::LogXE");
    TRACE_WATCH(iLevel);
    if (pLogger)
        pLogger->LogXML(iLevel, pRecord);
}
