#pragma once
// Small pieces the hub's viewer-side files share: the monitor channel of a
// link with a reference, and log records with named parameters and the
// link's remote address. Included by the hub's source files only.

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/WideText.h"
#include "live/MonitorChannels.h"
#include "messaging/context/MessagingConnectionContext.h"

#include <cstdint>
#include <initializer_list>
#include <string>

// The password of a logout request (user name "logout"), a protocol constant
// shared with the viewers.
constexpr char16_t MONITOR_LOGOUT_WORD[] = u"signsoff";

// The link a monitor message being handled came from, for the filter of the
// distribution (MonitorDistribution.cpp keeps it per thread). Without one the
// message is the server's own.
struct SMonitorSender
{
    CMessagingConnectionContext* m_pContext = nullptr;
    // A stream header message that arrived on a link (types 5 and 6).
    bool m_bReceivedHeader = false;
};
const SMonitorSender* GetCurrentMonitorSender();
class SMonitorSenderScope
{
public:
    SMonitorSenderScope(CMessagingConnectionContext* pContext, bool bReceivedHeader);
    ~SMonitorSenderScope();
    SMonitorSenderScope(const SMonitorSenderScope&) = delete;
    SMonitorSenderScope& operator=(const SMonitorSenderScope&) = delete;

private:
    SMonitorSender m_Sender;
    const SMonitorSender* m_pPrevious;
};

// One named parameter of a log record: a number or a text.
struct SViewerLogParameter
{
    SViewerLogParameter(const char16_t* wszName, int64_t llValue) : m_wszName(wszName), m_llValue(llValue) {}
    SViewerLogParameter(const char16_t* wszName, const char16_t* wszText)
        : m_wszName(wszName), m_wszText(wszText ? wszText : u"")
    {
    }
    SViewerLogParameter(const char16_t* wszName, const WideString& wsText)
        : m_wszName(wszName), m_wszText(wsText.c_str())
    {
    }
    const char16_t* m_wszName;
    int64_t m_llValue = 0;
    const char16_t* m_wszText = nullptr;
};

// The address failed logins are counted by: the peer's address without port.
inline std::string LoginAddress(const CMessagingConnectionContext* pContext)
{
    return !pContext->m_szReliableAddress.empty() ? pContext->m_szReliableAddress : pContext->m_szPacketAddress;
}

// The link's monitor channel with a reference the caller drops, or null.
inline CMonitorChannel* TakeMonitorChannel(CMessagingConnectionContext* pContext)
{
    if (!pContext)
        return nullptr;
    ISticky* pSticky = pContext->GetMonitorChannel();
    if (!pSticky)
        return nullptr;
    CMonitorChannel* pChannel = dynamic_cast<CMonitorChannel*>(pSticky);
    if (!pChannel)
        pSticky->Release();
    return pChannel;
}

// A record of the text, its parameters and (with a link) "Remote Address",
// built only when the logger admits the level.
inline void LogViewerRecord(IXMLLogger* pLogger, int iLevel, const char16_t* wszText,
                            std::initializer_list<SViewerLogParameter> parameters,
                            CMessagingConnectionContext* pContext = nullptr)
{
    if (!IsLogLevelEnabled(pLogger, iLevel))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    for (const SViewerLogParameter& parameter : parameters)
    {
        if (parameter.m_wszText)
            AppendParameterElementWText(message, parameter.m_wszName, parameter.m_wszText);
        else
            AppendParameterElementInt64(message, parameter.m_wszName, parameter.m_llValue);
    }
    std::string strAddress;
    if (pContext && pContext->GetRemoteAddressText(strAddress))
        AppendParameterElementText(message, u"Remote Address", strAddress.c_str());
    LogXMLElement(&message.m_Document, pLogger, iLevel);
}
