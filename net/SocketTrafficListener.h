#pragma once
// The one socket readiness loop of the process. It has no thread: the polling
// threads call Wait one after another and at the same time, each taking a
// disjoint share of the registered sockets, and run the socket handlers
// themselves, never under the loop's lock, in the order inputs, errors,
// outputs, each kind by the pass in which it was served last (longest ago
// first).

#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "foundation/Sticky.h"
#include "platform/Sockets.h"

#include <atomic>
#include <cstdint>
#include <map>

// GetWantedEvents bits.
constexpr int SOCKET_WANTS_READ = 1;
constexpr int SOCKET_WANTS_WRITE = 2;

class ISocketTrafficHandler : public virtual ISticky
{
public:
    virtual int GetWantedEvents() = 0;
    virtual SOCKET GetSocket() = 0;
    // The socket is readable (or the peer closed it).
    virtual intptr_t HandleInput() = 0;
    // After HandleInput with its result, once other threads may already wait
    // on the socket again.
    virtual void ProcessInput(intptr_t iValue) = 0;
    // Writable; for a connecting socket, the connect finished.
    virtual void HandleOutput() = 0;
    // An error, a hang-up or an invalid socket.
    virtual void HandleError() = 0;
};

// Wait results.
constexpr int SOCKET_WAIT_DISPATCHED = 1;
constexpr int SOCKET_WAIT_NO_EVENTS = 2;       // also: the lock was not had in time
constexpr int SOCKET_WAIT_NOTHING_TO_WAIT = 4;
constexpr int SOCKET_WAIT_FAILED = 5;

class ISocketTrafficListener
{
public:
    virtual int Wait(unsigned uiTimeoutMs) = 0;
    // Raw stopwatch ticks spent in the system wait since the previous call.
    virtual int64_t TakeWaitTime() = 0;

protected:
    virtual ~ISocketTrafficListener() = default;
};

// One registered socket; made as AutoDeleteThreadObjectImpl<SSocketHandlerRecord>.
struct SSocketHandlerRecord : public virtual ISticky
{
    // Flags: queued for input, output, error; marked by a thread's wait.
    static constexpr int QUEUED_INPUT = 1;
    static constexpr int QUEUED_OUTPUT = 2;
    static constexpr int QUEUED_ERROR = 4;
    static constexpr int IN_WAIT = 8;

    SSocketHandlerRecord(ISocketTrafficHandler* pHandler, int32_t iPass);
    ~SSocketHandlerRecord() override;

    ISocketTrafficHandler* m_pHandler; // counted
    std::atomic<int32_t> m_iLastServedPass;
    // Set under the manager's lock; the queued bits are cleared without it by
    // the thread that set them, which is the only writer while they are set.
    std::atomic<int32_t> m_iFlags{0};
    std::atomic<uint32_t> m_dwWaitingThread;
};

class CSocketHandlersManager
{
public:
    CSocketHandlersManager();
    ~CSocketHandlersManager();
    CSocketHandlersManager(const CSocketHandlersManager&) = delete;
    CSocketHandlersManager& operator=(const CSocketHandlersManager&) = delete;

    void AddHandler(ISocketTrafficHandler* pHandler);
    void RemoveHandler(ISocketTrafficHandler* pHandler);
    int Wait(unsigned uiTimeoutMs);
    int64_t TakeWaitTime();

    int GetLastSocketError() const { return m_iLastSocketError.load(std::memory_order_relaxed); }
    int GetPassCounter();
    int GetHandlerCount();

private:
    void ClearMarks(uint32_t dwThread);

    CMutualExclusion m_Mutex;
    std::map<SOCKET, SSocketHandlerRecord*> m_Records; // each counted
    int32_t m_iPassCounter = 0;
    std::atomic<int32_t> m_iLastSocketError{0};
    int64_t m_llWaitTicks = 0;
};

class CSocketTrafficListener : public ISocketTrafficListener
{
public:
    CSocketTrafficListener() = default;
    ~CSocketTrafficListener() override = default;

    int Wait(unsigned uiTimeoutMs) override { return m_Manager.Wait(uiTimeoutMs); }
    int64_t TakeWaitTime() override { return m_Manager.TakeWaitTime(); }

    CSocketHandlersManager* GetManager() { return &m_Manager; }

private:
    CSocketHandlersManager m_Manager;
};
