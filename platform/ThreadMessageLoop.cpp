/*
 * Delivers posted messages and periodic timers to one owning thread. Posting and setting timers
 * change the shared queue and timer list under m_Mutex, then signal m_Posted. The owner sleeps in
 * WaitMessage until that signal, the next due time or its own limit, and asks TakeMessage again
 * after each wake-up. A due timer travels as a WM_TIMER message carrying only its id, and
 * DispatchMessage looks the callback up again by that id.
 */
#include "platform/ThreadMessageLoop.h"

#include "platform/Clock.h"

#include <chrono>
#include <climits>
#include <ctime>

namespace
{
int64_t MonotonicNowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}

bool CThreadMessageLoop::TakeMessage(SThreadMessage* pMessage, int64_t llNowNs, int64_t* pllNextDueNs)
{
    if (!m_Queue.empty())
    {
        *pMessage = m_Queue.front();
        m_Queue.pop_front();
        pMessage->m_dwTime = GetTickCount32();
        return true;
    }
    // The timer due first wins; its next run is one period after this one
    // was read, so a loop that was busy does not get a burst of catch-up runs.
    STimer* pDue = nullptr;
    int64_t llNext = INT64_MAX;
    for (STimer& timer : m_Timers)
    {
        // With equal due times the comparison keeps the timer that stands first in the list.
        if (timer.m_llDueNs <= llNowNs && (!pDue || timer.m_llDueNs < pDue->m_llDueNs))
            pDue = &timer;
        if (timer.m_llDueNs < llNext)
            llNext = timer.m_llDueNs;
    }
    if (pDue)
    {
        // With a period of 100 ms, a timer due at 1000 ms but read at 1350 ms is next due at 1450
        // ms, and the missed runs are dropped.
        pDue->m_llDueNs = llNowNs + static_cast<int64_t>(pDue->m_dwPeriodMs) * 1000000LL;
        pMessage->m_uiMessage = WM_TIMER;
        pMessage->m_wParam = pDue->m_uiID;
        pMessage->m_lParam = 0;
        pMessage->m_dwTime = GetTickCount32();
        return true;
    }
    *pllNextDueNs = llNext;
    return false;
}

int CThreadMessageLoop::GetMessageTimeout(SThreadMessage* pMessage, uint32_t dwTimeoutMs)
{
    // Even the largest timeout, about 4.3e15 ns, leaves the sum far below INT64_MAX, which stands
    // for "no limit".
    return WaitMessage(pMessage, MonotonicNowNs() + static_cast<int64_t>(dwTimeoutMs) * 1000000LL);
}

int CThreadMessageLoop::GetMessage(SThreadMessage* pMessage)
{
    return WaitMessage(pMessage, INT64_MAX);
}

int CThreadMessageLoop::WaitMessage(SThreadMessage* pMessage, int64_t llLimitNs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;)
    {
        const int64_t llNowNs = MonotonicNowNs();
        int64_t llNextDueNs = INT64_MAX;
        // Messages are looked for before the limit is tested, so a timeout of 0 still takes one
        // that is already waiting.
        if (TakeMessage(pMessage, llNowNs, &llNextDueNs))
            return pMessage->m_uiMessage == WM_QUIT ? 0 : 1;
        const int64_t llWakeNs = llNextDueNs < llLimitNs ? llNextDueNs : llLimitNs;
        // With neither timer nor limit there is no time to compute with, so this waits for a
        // signal alone. A spurious wake-up only leads to another look.
        if (llWakeNs == INT64_MAX)
        {
            m_Posted.wait(lock);
            continue;
        }
        if (llNowNs >= llLimitNs)
            return -1;
        // steady_clock is CLOCK_MONOTONIC on this platform.
        m_Posted.wait_for(lock, std::chrono::nanoseconds(llWakeNs - llNowNs));
    }
}

intptr_t CThreadMessageLoop::DispatchMessage(const SThreadMessage& message)
{
    if (message.m_uiMessage != WM_TIMER)
        return 0;
    PFN_THREAD_TIMER pfnTimer = nullptr;
    void* pContext = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const STimer& timer : m_Timers)
        {
            if (timer.m_uiID == message.m_wParam)
            {
                // Callback and context are copied while the lock is held, because the timer list
                // may change as soon as it is released. A timer killed since its message was read
                // is not found, and the pointer stays null.
                pfnTimer = timer.m_pfnTimer;
                pContext = timer.m_pContext;
                break;
            }
        }
    }
    // Outside the lock: the callback may set, kill or post.
    if (pfnTimer)
        pfnTimer(this, pContext, message.m_wParam, message.m_dwTime);
    return 0;
}

bool CThreadMessageLoop::PostThreadMessage(uint32_t uiMessage, uintptr_t wParam, intptr_t lParam)
{
    if (uiMessage == WM_TIMER)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        SThreadMessage message;
        message.m_uiMessage = uiMessage;
        message.m_wParam = wParam;
        message.m_lParam = lParam;
        m_Queue.push_back(message);
    }
    m_Posted.notify_one();
    return true;
}

uintptr_t CThreadMessageLoop::SetTimer(uintptr_t uiTimerID, uint32_t dwPeriodMs, PFN_THREAD_TIMER pfnTimer,
                                       void* pContext)
{
    if (uiTimerID == 0 || pfnTimer == nullptr)
        return 0;
    // A period of 0 would make the timer due again at every read, and the owner would never get to
    // wait.
    if (dwPeriodMs == 0)
        dwPeriodMs = 1;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        STimer timer{uiTimerID, dwPeriodMs, MonotonicNowNs() + static_cast<int64_t>(dwPeriodMs) * 1000000LL, pfnTimer,
                     pContext};
        bool bReplaced = false;
        for (STimer& existing : m_Timers)
        {
            if (existing.m_uiID == uiTimerID)
            {
                // Replacing in place keeps ids unique, which the lookups by id rely on. A WM_TIMER
                // already read for the old timer will run the new callback.
                existing = timer;
                bReplaced = true;
                break;
            }
        }
        if (!bReplaced)
            m_Timers.push_back(timer);
    }
    // A waiting owner recomputes its wake-up time.
    m_Posted.notify_one();
    return uiTimerID;
}

bool CThreadMessageLoop::KillTimer(uintptr_t uiTimerID)
{
    // No signal is needed here: an owner waiting for the killed timer wakes at the old due time at
    // the latest, finds nothing and waits again.
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (size_t i = 0; i < m_Timers.size(); ++i)
    {
        if (m_Timers[i].m_uiID == uiTimerID)
        {
            m_Timers.erase(m_Timers.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

size_t CThreadMessageLoop::GetTimerCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Timers.size();
}
