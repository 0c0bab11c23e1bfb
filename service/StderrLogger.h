#pragma once
// The foreground mode's extra logger: every admitted line, and every record
// rendered as text, goes to stderr as one write, so lines of several threads
// never mix.

#include "foundation/Logging.h"

// Always created as AutoDeleteThreadObjectImpl<CStderrLogger>.
class CStderrLogger : public ITextLogger, public IXMLLogger
{
public:
    explicit CStderrLogger(int iLevel) : m_iLevel(iLevel) {}

    int GetLogLevel() override { return m_iLevel; }
    void LogText(int iLevel, const char* szText) override;
    void LogFormatted(int iLevel, const char* szFormat, ...) override;
    void LogFormattedV(int iLevel, const char* szFormat, va_list args) override;
    void LogXML(int iLevel, const CXMLDocument* pRecord) override;

private:
    int m_iLevel;
};
