/*
 * Keeps the server's local device handlers and a first-in, first-out queue of device commands; the
 * channels map's lookups and lists here answer that there is nothing. Handlers and command senders
 * are held by counted references, taken under the owning object's lock. Removal takes entries out
 * under that lock and gives the references back after it is released, so whatever a last release
 * sets off runs unlocked. Both destructors go through Clear, which works the same way.
 */
#include "devices/CaptureDevices.h"

#include "foundation/TraceFrame.h"

#include <algorithm>

CCaptureDeviceChannel* CCaptureDeviceChannelsMap::FindDevice(int32_t)
{
    TRACE_FRAME("CDCM::FD");
    return nullptr;
}

bool CCaptureDeviceChannelsMap::ContainsDevice(int32_t)
{
    TRACE_FRAME("CDCM::CD");
    return false;
}

void CCaptureDeviceChannelsMap::HandleOneSecondPeriod()
{
    TRACE_FRAME("CDCM::HOSP");
}

void CCaptureDeviceChannelsMap::HandleDateChange()
{
    TRACE_FRAME("CDCM::HDC");
}

int32_t CCaptureDeviceChannelsMap::GetDevices(SDeviceListEntry*, int32_t)
{
    TRACE_FRAME("CDCM::GD");
    return 0;
}

int32_t CCaptureDeviceChannelsMap::SearchDevices(const std::set<int32_t>&, SDeviceListEntry*, int32_t)
{
    TRACE_FRAME("CDCM::SD");
    return 0;
}

CCaptureDeviceHandlersVector::~CCaptureDeviceHandlersVector()
{
    Clear();
}

void CCaptureDeviceHandlersVector::Add(ICaptureDeviceHandler* pHandler)
{
    TRACE_FRAME("CDHV::Add");
    if (!pHandler)
        return;
    CMutualExclusionLock lock(m_Mutex);
    pHandler->AddRef();
    // Duplicates are not checked: a handler added twice has two entries and two references, and
    // needs two removals.
    m_Handlers.push_back(pHandler);
}

ICaptureDeviceHandler* CCaptureDeviceHandlersVector::FindDevice(int32_t iDeviceID)
{
    TRACE_FRAME("CDHV::FD");
    CMutualExclusionLock lock(m_Mutex);
    // Ids are compared in registration order, so of two handlers with the same id the earlier one
    // answers.
    for (ICaptureDeviceHandler* pHandler : m_Handlers)
        if (pHandler->GetDeviceID() == iDeviceID)
            return pHandler;
    return nullptr;
}

bool CCaptureDeviceHandlersVector::ContainsDevice(int32_t iDeviceID)
{
    TRACE_FRAME("CDHV::CD");
    return FindDevice(iDeviceID) != nullptr;
}

bool CCaptureDeviceHandlersVector::RemoveCaptureDeviceHandler(ICaptureDeviceHandler* pHandler)
{
    TRACE_FRAME("CDHV::RCDH");
    CMutualExclusionLock lock(m_Mutex);
    auto it = std::find(m_Handlers.begin(), m_Handlers.end(), pHandler);
    if (it == m_Handlers.end())
        return false;
    m_Handlers.erase(it);
    lock.Unlock();
    pHandler->Release();
    return true;
}

void CCaptureDeviceHandlersVector::Clear()
{
    TRACE_FRAME("CDHV::C");
    std::vector<ICaptureDeviceHandler*> handlers;
    {
        CMutualExclusionLock lock(m_Mutex);
        // The swap empties the member in one step, so two Clear calls running together cannot
        // release the same entry twice.
        handlers.swap(m_Handlers);
    }
    for (ICaptureDeviceHandler* pHandler : handlers)
        pHandler->Release();
}

int32_t CCaptureDeviceHandlersVector::GetCount()
{
    TRACE_FRAME("CDHV::GC");
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int32_t>(m_Handlers.size());
}

void CCaptureDeviceHandlersVector::HandleLocalRecordingStateChange(bool bManual)
{
    TRACE_FRAME("CDHV::HLRSC");
    CMutualExclusionLock lock(m_Mutex);
    // The lock stays held through the calls, so another thread's removal or Clear waits and cannot
    // release a handler in the middle of the walk.
    for (ICaptureDeviceHandler* pHandler : m_Handlers)
        pHandler->HandleLocalRecordingStateChange(bManual);
}

void CCaptureDeviceHandlersVector::HandleStorageFunctionalState(int32_t iState)
{
    TRACE_FRAME("CDHV::HSFS");
    CMutualExclusionLock lock(m_Mutex);
    for (ICaptureDeviceHandler* pHandler : m_Handlers)
        pHandler->HandleStorageFunctionalState(iState);
}

int32_t CCaptureDeviceHandlersVector::GetDevices(SDeviceListEntry*, int32_t)
{
    TRACE_FRAME("CDHV::GD");
    // The device list rows come with the devices' own records.
    return 0;
}

CDeviceCommandQueue::~CDeviceCommandQueue()
{
    Clear();
}

int32_t CDeviceCommandQueue::Enqueue(const SCaptureDeviceCommand& command, ISticky* pSender)
{
    TRACE_FRAME("DCQ::E");
    CMutualExclusionLock lock(m_Mutex);
    // Read before the append, which would make the answer false every time. Two commands put into
    // an empty queue answer 1 and then 0.
    const bool bWasEmpty = m_Queue.empty();
    SQueuedCommand& entry = m_Queue.emplace_back();
    entry.m_Command = command;
    entry.m_pSender = pSender;
    if (pSender)
        pSender->AddRef();
    return bWasEmpty ? 1 : 0;
}

// Takes the oldest command. The entry's sender reference is moved, not counted again: with
// ppSender the caller owns it and must release it, otherwise it is given back here. An empty queue
// leaves both outputs untouched.
bool CDeviceCommandQueue::Dequeue(SCaptureDeviceCommand& command, ISticky** ppSender)
{
    TRACE_FRAME("DCQ::D");
    CMutualExclusionLock lock(m_Mutex);
    if (m_Queue.empty())
        return false;
    SQueuedCommand& entry = m_Queue.front();
    command = entry.m_Command;
    ISticky* pSender = entry.m_pSender;
    m_Queue.pop_front();
    lock.Unlock();
    if (ppSender)
        *ppSender = pSender;
    else if (pSender)
        pSender->Release();
    return true;
}

// Entries are matched by the sender's address, and a null pSender matches the commands queued
// without one. With senders A, B, A, a call for A leaves B's command and releases A twice, once
// for each erased entry.
void CDeviceCommandQueue::RemoveCommandsWithContext(ISticky* pSender)
{
    TRACE_FRAME("DCQ::RCWC");
    std::vector<ISticky*> released;
    {
        CMutualExclusionLock lock(m_Mutex);
        for (auto it = m_Queue.begin(); it != m_Queue.end();)
        {
            if (it->m_pSender == pSender)
            {
                if (pSender)
                    released.push_back(pSender);
                it = m_Queue.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    for (ISticky* pReleased : released)
        pReleased->Release();
}

void CDeviceCommandQueue::Clear()
{
    TRACE_FRAME("DCQ::C");
    std::deque<SQueuedCommand> queue;
    {
        CMutualExclusionLock lock(m_Mutex);
        queue.swap(m_Queue);
    }
    for (SQueuedCommand& entry : queue)
        if (entry.m_pSender)
            entry.m_pSender->Release();
}

int32_t CDeviceCommandQueue::GetCount()
{
    TRACE_FRAME("DCQ::GC");
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int32_t>(m_Queue.size());
}
