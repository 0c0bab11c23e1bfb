#pragma once
// Logger interfaces, severity levels and the free functions through which
// nearly all code logs. The implementations (multiple loggers, log recorder,
// daily debug log, text log buffers) live elsewhere.

#include "foundation/Sticky.h"

#include <cstdarg>

class CXMLDocument;

// Severity levels. A logger takes a message when the message's level is at
// least the logger's own level.
constexpr int LOG_LEVEL_UNDEFINED = 0;
constexpr int LOG_LEVEL_STATUS = 1;
constexpr int LOG_LEVEL_WARNING = 2;
constexpr int LOG_LEVEL_ERROR = 3;

class IBaseLogger : public virtual ISticky
{
public:
    virtual int GetLogLevel() = 0;
};

class ITextLogger : public IBaseLogger
{
public:
    // One line of UTF-8 text without a line end; the logger applies its own
    // level test.
    virtual void LogText(int iLevel, const char* szText) = 0;
    // Format texts use the project's formatter (foundation/Format.h).
    virtual void LogFormatted(int iLevel, const char* szFormat, ...) = 0;
    virtual void LogFormattedV(int iLevel, const char* szFormat, va_list args) = 0;
};

class IXMLLogger : public IBaseLogger
{
public:
    virtual void LogXML(int iLevel, const CXMLDocument* pRecord) = 0;
};

// The process-wide text logger for code without a logger of its own. Null
// until start-up sets it; the free functions then log nothing.
extern ITextLogger* g_pServiceTextLogger;

// The test that guards building every record and every formatted line.
inline bool IsLogLevelEnabled(IBaseLogger* pLogger, int iLevel)
{
    return pLogger != nullptr && iLevel >= pLogger->GetLogLevel();
}

void LogText(ITextLogger* pLogger, int iLevel, const char* szText);

// Formats into 4096 bytes: a text of up to 4095 bytes is logged whole, one of
// exactly 4096 cut to 4095, a longer or empty one not at all.
void LogFormatted(ITextLogger* pLogger, int iLevel, const char* szFormat, ...);
void LogFormattedV(ITextLogger* pLogger, int iLevel, const char* szFormat, va_list args);
constexpr int LOG_FORMATTED_BUFFER_SIZE = 4096;

// Passes the record on without a level test of its own: callers test before
// they build the record.
void LogXMLElement(const CXMLDocument* pRecord, IXMLLogger* pLogger, int iLevel);
