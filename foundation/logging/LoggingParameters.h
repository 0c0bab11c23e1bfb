#pragma once
// The administrator's logging settings ("kzt:LoggingParameters" in the
// settings document), the base of the log recorder, and the level names.

#include "documents/XMLRecords.h"

#include <cstdint>

// "Undefined", "Status", "Warning" or "Error" for 0 to 3; null otherwise.
const char16_t* GetLogSeverityName(int32_t iLevel);
// The level whose name equals the text exactly (case-sensitive), or -1.
int32_t GetLogSeverityFromName(const char16_t* wszName);

// The fields change at run time (administration pages, settings loading)
// while logging threads read them: every access goes through the accessors
// or the sync, which read and write them as relaxed atomics.
struct SLoggingParameters : public IXMLAble
{
    SLoggingParameters() = default;
    SLoggingParameters(const SLoggingParameters& other);
    SLoggingParameters& operator=(const SLoggingParameters& other);
    virtual ~SLoggingParameters() = default;

    // IXMLAble: Write appends "kzt:LoggingParameters" to the parent; Read
    // takes that element itself. A missing child leaves its field unchanged.
    void Write(CXMLElement parent) override;
    bool Read(CXMLElement element) override;
    int32_t GetAttachedData(uint8_t**& ppData) override;
    int32_t GetKind() override;

    int32_t GetLogSeverity() const;
    void SetLogSeverity(int32_t iLevel);
    int32_t GetMaxNumberOfLogMessages() const;
    void SetMaxNumberOfLogMessages(int32_t iCount);
    bool GetAutoRefresh() const;
    void SetAutoRefresh(bool bAutoRefresh);

    int32_t m_iLogSeverity = 2;               // "Warning"
    int32_t m_iMaxNumberOfLogMessages = 200;  // 0 or less: no limit
    bool m_bAutoRefresh = false;

private:
    void Sync(CXMLElement element, bool bWrite);
};
