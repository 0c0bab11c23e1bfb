#pragma once
// A thread's message queue with thread timers, as the service's main thread
// uses it: messages are posted from any thread, read and dispatched by the one
// thread that owns the loop. Timers are periodic, measured on the monotonic
// clock (a change of the wall clock neither hurries nor delays them), and
// reach the owner as WM_TIMER messages when no posted message is waiting;
// dispatching such a message runs the timer's callback.
//
// The queue exists from construction, before the owner starts reading it, so
// a quit posted while the owner is still starting up is kept and ends the
// loop at its first GetMessage.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_TIMER = 0x0113;
// Messages from this value upwards are the program's own.
constexpr uint32_t WM_USER = 0x0400;

struct SThreadMessage
{
    uint32_t m_uiMessage = 0;
    uintptr_t m_wParam = 0;   // WM_TIMER: the timer id
    intptr_t m_lParam = 0;
    uint32_t m_dwTime = 0;    // GetTickCount32 when the message was read
};

class CThreadMessageLoop;

// Runs on the loop's thread inside DispatchMessage.
using PFN_THREAD_TIMER = void (*)(CThreadMessageLoop* pLoop, void* pContext, uintptr_t uiTimerID, uint32_t dwTime);

class CThreadMessageLoop
{
public:
    CThreadMessageLoop() = default;
    CThreadMessageLoop(const CThreadMessageLoop&) = delete;
    CThreadMessageLoop& operator=(const CThreadMessageLoop&) = delete;

    // Waits for the next message: posted messages first, in posting order,
    // then a due timer. Returns 0 for WM_QUIT (its wParam is the exit code)
    // and 1 for any other message.
    int GetMessage(SThreadMessage* pMessage);
    // Like GetMessage, but gives up after dwTimeoutMs: -1 when nothing came.
    int GetMessageTimeout(SThreadMessage* pMessage, uint32_t dwTimeoutMs);
    // Runs the callback of a WM_TIMER whose timer still exists; other
    // messages have no target on this platform and are dropped. Returns 0.
    intptr_t DispatchMessage(const SThreadMessage& message);

    // Queues a message from any thread; false only for WM_TIMER, which only
    // the loop itself makes.
    bool PostThreadMessage(uint32_t uiMessage, uintptr_t wParam, intptr_t lParam);
    void PostQuitMessage(int iExitCode) { PostThreadMessage(WM_QUIT, static_cast<uintptr_t>(iExitCode), 0); }

    // Sets or replaces timer uiTimerID (not 0) with a period of dwPeriodMs
    // (at least 1); the first run is one period from now. Returns the id, 0
    // when the arguments are unusable. Any thread may call it.
    uintptr_t SetTimer(uintptr_t uiTimerID, uint32_t dwPeriodMs, PFN_THREAD_TIMER pfnTimer, void* pContext);
    // False when there is no such timer. A WM_TIMER of a killed timer that
    // was already read dispatches nothing.
    bool KillTimer(uintptr_t uiTimerID);
    // Timers set now (for the owner's reports and tests).
    size_t GetTimerCount();

private:
    struct STimer
    {
        uintptr_t m_uiID;
        uint32_t m_dwPeriodMs;
        int64_t m_llDueNs;   // monotonic
        PFN_THREAD_TIMER m_pfnTimer;
        void* m_pContext;
    };

    // Under m_Mutex: fills *pMessage from the queue or a due timer; else the
    // monotonic time the next timer is due (INT64_MAX: none).
    bool TakeMessage(SThreadMessage* pMessage, int64_t llNowNs, int64_t* pllNextDueNs);
    // Waits for a message until llLimitNs on the monotonic clock (INT64_MAX: for ever).
    int WaitMessage(SThreadMessage* pMessage, int64_t llLimitNs);

    std::mutex m_Mutex;
    std::condition_variable m_Posted;
    std::deque<SThreadMessage> m_Queue;
    std::vector<STimer> m_Timers;
};
