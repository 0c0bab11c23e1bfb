#pragma once
// The single hub of the server. So far it holds what the polling threads and
// the network transport ask of it: the main scheduler, which the polling
// threads run, and the sending scheduler.

#include "foundation/Scheduler.h"
#include "foundation/Sticky.h"

class ISendingContextProvider;

// Made as AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>.
class CMessagingProtocolManagement : public virtual ISticky
{
public:
    CMessagingProtocolManagement();
    ~CMessagingProtocolManagement() override;
    CMessagingProtocolManagement(const CMessagingProtocolManagement&) = delete;
    CMessagingProtocolManagement& operator=(const CMessagingProtocolManagement&) = delete;

    // The main scheduler without a reference (null before the hub made it).
    IScheduler* GetMainScheduler() const { return m_pMainScheduler; }
    // Poll of the main scheduler; its result.
    int PollMainScheduler();
    // The "Sending Thread"'s scheduler, else the main scheduler.
    IScheduler* GetSendingScheduler();

    // Start-up's wiring until the hub's own initialisation makes them: the
    // hub keeps a reference to the scheduler and uses the provider as given.
    void SetMainScheduler(IScheduler* pScheduler);
    void SetSendingContextProvider(ISendingContextProvider* pProvider);

private:
    IScheduler* m_pMainScheduler = nullptr;                    // counted
    ISendingContextProvider* m_pSendingContextProvider = nullptr; // not counted
};
