/*
 * Holds the logging settings, reads and writes them as XML, and translates severity levels to and
 * from their names. Callers on different threads share the fields through the accessors, which the
 * copy operations and Sync use as well. Write and Read only add or check the element and then both
 * run Sync, so the two directions share one set of element names.
 */
#include "foundation/logging/LoggingParameters.h"

#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "records/RecordConventions.h"

#include <atomic>

namespace
{
// The one table behind both name lookups and the XML form, so a level added here is known to all
// three.
constexpr SXMLEnumName LOG_SEVERITY_NAMES[] = {
    {LOG_LEVEL_UNDEFINED, u"Undefined"},
    {LOG_LEVEL_STATUS, u"Status"},
    {LOG_LEVEL_WARNING, u"Warning"},
    {LOG_LEVEL_ERROR, u"Error"},
};

// The fields are ordinary members, and atomic_ref makes a single access atomic. That holds only
// while every concurrent access goes the same way. The const_cast lets const getters use it;
// nothing is written.
template <typename T>
T LoadRelaxed(const T& field)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <typename T>
void StoreRelaxed(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
}

const char16_t* GetLogSeverityName(int32_t iLevel)
{
    return FindEnumName(LOG_SEVERITY_NAMES, iLevel);
}

int32_t GetLogSeverityFromName(const char16_t* wszName)
{
    TRACE_FRAME("::GLSFN");
    // Also the answer for a null name, for which the lookup is skipped.
    int32_t iLevel = -1;
    if (wszName)
        FindEnumValue(LOG_SEVERITY_NAMES, wszName, iLevel);
    return iLevel;
}

// Copies field by field through the accessors, because the source may be changing. Each value is
// whole, but the three need not come from the same moment.
SLoggingParameters::SLoggingParameters(const SLoggingParameters& other)
    : m_iLogSeverity(other.GetLogSeverity()),
      m_iMaxNumberOfLogMessages(other.GetMaxNumberOfLogMessages()),
      m_bAutoRefresh(other.GetAutoRefresh())
{
}

SLoggingParameters& SLoggingParameters::operator=(const SLoggingParameters& other)
{
    SetLogSeverity(other.GetLogSeverity());
    SetMaxNumberOfLogMessages(other.GetMaxNumberOfLogMessages());
    SetAutoRefresh(other.GetAutoRefresh());
    return *this;
}

int32_t SLoggingParameters::GetLogSeverity() const { return LoadRelaxed(m_iLogSeverity); }
void SLoggingParameters::SetLogSeverity(int32_t iLevel) { StoreRelaxed(m_iLogSeverity, iLevel); }
int32_t SLoggingParameters::GetMaxNumberOfLogMessages() const { return LoadRelaxed(m_iMaxNumberOfLogMessages); }
void SLoggingParameters::SetMaxNumberOfLogMessages(int32_t iCount) { StoreRelaxed(m_iMaxNumberOfLogMessages, iCount); }
bool SLoggingParameters::GetAutoRefresh() const { return LoadRelaxed(m_bAutoRefresh); }
void SLoggingParameters::SetAutoRefresh(bool bAutoRefresh) { StoreRelaxed(m_bAutoRefresh, bAutoRefresh); }

void SLoggingParameters::Write(CXMLElement parent)
{
    TRACE_FRAME("LP::W");
    CXMLElement element = parent.AddChild(LOGGING_PARAMETERS_ELEMENT, XML_PRODUCT_NAMESPACE);
    if (element.IsValid())
        Sync(element, true);
}

// False only when the element itself is invalid; absent children do not make the read fail.
bool SLoggingParameters::Read(CXMLElement element)
{
    TRACE_FRAME("LP::R");
    if (!element.IsValid())
        return false;
    Sync(element, false);
    return true;
}

int32_t SLoggingParameters::GetAttachedData(uint8_t**&)
{
    return 0;
}

int32_t SLoggingParameters::GetKind()
{
    return rkLoggingParameters;
}

void SLoggingParameters::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("LP::Sync");
    TRACE_WATCH(bWrite);
    // Synced through copies, so that loggers never see a half-done change.
    int32_t iSeverity = GetLogSeverity();
    int32_t iMaxMessages = GetMaxNumberOfLogMessages();
    bool bAutoRefresh = GetAutoRefresh();
    // An out-of-range level writes no element.
    XMLSyncEnumChild(element, u"kzt:LogSeverity", LOG_SEVERITY_NAMES, bWrite, iSeverity);
    XMLSyncElementValue(element, u"kzt:MaxNumberOfLogMessages", bWrite, iMaxMessages);
    CXMLElement viewer = SyncChild(element, u"kzt:LogViewer", bWrite);
    // Without a viewer element the auto-refresh copy is left alone.
    if (viewer.IsValid())
        XMLSyncElementValue(viewer, u"kzt:AutoRefresh", bWrite, bAutoRefresh);
    // Writing leaves the fields untouched. Values read are stored without a range check; the
    // recorder takes a message limit of 0 or less as no limit.
    if (!bWrite)
    {
        SetLogSeverity(iSeverity);
        SetMaxNumberOfLogMessages(iMaxMessages);
        SetAutoRefresh(bAutoRefresh);
    }
}
