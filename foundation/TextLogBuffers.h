#pragma once
// In-memory text logs: a text logger whose lines go into a safe stream
// buffer, so that a long job can report progress to a web page that fetches
// the text piece by piece, and the map that keeps the live buffers under
// random ids.

#include "foundation/Logging.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Streams.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>

// Always created as AutoDeleteThreadObjectImpl<CTextLogBuffer>. The logging
// job is its one writer, the web request its one reader.
class CTextLogBuffer : public CSafeStreamBuffer, public ITextLogger
{
public:
    CTextLogBuffer() = default;

    int GetLogLevel() override { return m_iLogLevel.load(std::memory_order_relaxed); }
    // Writes the text and the line separator; what does not fit is cut.
    void LogText(int iLevel, const char* szText) override;
    void LogFormatted(int iLevel, const char* szFormat, ...) override;
    // Lines longer than 511 bytes are dropped whole.
    void LogFormattedV(int iLevel, const char* szFormat, va_list args) override;

    // Lines end with "<br/>" instead of CR LF.
    void SetHtmlLineBreaks() { m_szLineSeparator.store("<br/>", std::memory_order_relaxed); }
    void SetLogLevel(int iLevel) { m_iLogLevel.store(iLevel, std::memory_order_relaxed); }

private:
    std::atomic<int> m_iLogLevel{LOG_LEVEL_STATUS};
    std::atomic<const char*> m_szLineSeparator{"\r\n"};
};

class CTextLogBuffersMap
{
public:
    CTextLogBuffersMap() = default;
    ~CTextLogBuffersMap();
    CTextLogBuffersMap(const CTextLogBuffersMap&) = delete;
    CTextLogBuffersMap& operator=(const CTextLogBuffersMap&) = delete;

    // A new 4096-byte buffer under a fresh id, or null after three id
    // collisions in a row. The map holds the only reference: the caller gets
    // none of its own.
    CTextLogBuffer* Create(int32_t* piID);
    // The buffer with a reference for the caller, who releases it; null when
    // the id is unknown.
    CTextLogBuffer* Find(int32_t iID);
    void Remove(int32_t iID);
    // Removes the id's entry when it holds pBuffer and nothing more can be
    // read from it (disabled, or ended with nothing left).
    void RemoveIfFinished(int32_t iID, CTextLogBuffer* pBuffer);

private:
    CMutualExclusion m_Mutex;
    std::map<int32_t, CTextLogBuffer*> m_Buffers;  // each entry holds one reference
};
