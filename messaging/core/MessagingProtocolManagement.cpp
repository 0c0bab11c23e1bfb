#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"
#include "messaging/core/PollingThreads.h"

CMessagingProtocolManagement::CMessagingProtocolManagement() = default;

CMessagingProtocolManagement::~CMessagingProtocolManagement()
{
    ReleaseSticky(&m_pMainScheduler);
}

int CMessagingProtocolManagement::PollMainScheduler()
{
    TRACE_FRAME("MPM::PMS");
    return m_pMainScheduler ? m_pMainScheduler->Poll() : 1;
}

IScheduler* CMessagingProtocolManagement::GetSendingScheduler()
{
    TRACE_FRAME("MPM::GSS");
    if (m_pSendingContextProvider)
    {
        int iIndex = 0;
        if (IScheduler* pScheduler = m_pSendingContextProvider->GetSendingScheduler(&iIndex))
            return pScheduler;
    }
    return m_pMainScheduler;
}

void CMessagingProtocolManagement::SetMainScheduler(IScheduler* pScheduler)
{
    AssignSticky(&m_pMainScheduler, pScheduler);
}

void CMessagingProtocolManagement::SetSendingContextProvider(ISendingContextProvider* pProvider)
{
    m_pSendingContextProvider = pProvider;
}
