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
#include <vector>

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

// While a HandleInput runs: the readiness the wait reported for its socket
// (POLL_* bits; 0 outside a dispatch). Input without a hang-up or an error
// means bytes are waiting, which spares a handler the question.
int GetDispatchedInputEvents();

// Told by a handler while its socket is dispatched (calls for other sockets
// are ignored): the socket's input was read until the system had no more
// (would-block, or a stream read shorter than asked), or a send stopped at a
// full buffer. The system then reports the socket by itself when that
// changes, and the loop need not ask it again after the dispatch.
void NoteSocketInputExhausted(SOCKET socket);
void NoteSocketOutputFull(SOCKET socket);
// Whether this thread runs a handler of the socket right now.
bool IsSocketDispatchedHere(SOCKET socket);
// Told by the input handler of the socket dispatched on this thread when it
// stops early with input it has taken in already (its own buffer, which the
// system cannot report): the socket is dispatched for input again at the next
// wait without a report. False where that is not done (no dispatch, or the
// poll loop): the handler then goes on reading.
bool NoteDispatchedInputPending();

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
    SOCKET m_Socket = INVALID_SOCKET;  // as registered
    std::atomic<int32_t> m_iLastServedPass;
    // Set under the manager's lock; the queued bits are cleared without it by
    // the thread that set them, which is the only writer while they are set.
    std::atomic<int32_t> m_iFlags{0};
    std::atomic<uint32_t> m_dwWaitingThread;
    std::atomic<short> m_sReported{0}; // what the last wait reported, for the input handler

    // Readiness-set mode, under the record's arm lock (after the manager's
    // lock when both are held), so a socket is never armed after its
    // removal: the record's key, the events the set watches, the kinds
    // (read, write, error) the set reported and nobody has shown to be used
    // up since, whether the set reported the socket while it was being
    // dispatched, whether the set knows the socket, whether it was removed,
    // and which give-back of the manager's count was its last (a report taken
    // before that may be of input that dispatch already read).
    uint64_t m_ullID = 0;
    short m_sRegistered = 0;
    int m_iUnsure = 0;
    bool m_bReportedMeanwhile = false;
    bool m_bInSet = false;
    bool m_bRemoved = false;
    // Input its handler holds already: dispatched again once it is free.
    bool m_bInputPending = false;
    uint64_t m_ullReleasedAt = 0;
    CMutualExclusion m_ArmLock;
};

// Two ways to wait, with the same rules seen from outside. Poll: each wait
// marks its share of the sockets, asking every socket's wanted events, and
// polls them. Readiness set (epoll): every socket that wants something is
// in the kernel's set, which reports changes; a report of a socket that a
// dispatch holds is left to that dispatch, which has the system look at the
// socket again when it gives it back, as it does when the handler did not
// read or write until the system said "no more". A wait costs what is ready
// rather than what is registered, and a socket served in one go costs no
// extra call. A periodic sweep notices wanted events that changed while a
// socket waited.
class CSocketHandlersManager
{
public:
    explicit CSocketHandlersManager(bool bUseReadinessSet = true);
    ~CSocketHandlersManager();
    CSocketHandlersManager(const CSocketHandlersManager&) = delete;
    CSocketHandlersManager& operator=(const CSocketHandlersManager&) = delete;

    void AddHandler(ISocketTrafficHandler* pHandler);
    void RemoveHandler(ISocketTrafficHandler* pHandler);
    // The handler's wanted events changed outside a dispatch of its socket
    // (data queued by another thread): a socket waiting in the readiness set
    // is watched for them at once rather than at the next sweep. With
    // bLookAgain the system is asked for the socket's present state, which
    // it reports even when nothing changes (a socket that is writable and
    // stays so); a socket being dispatched is looked at when it is given back.
    void NoticeWantedEvents(ISocketTrafficHandler* pHandler, bool bLookAgain = false);
    int Wait(unsigned uiTimeoutMs);
    int64_t TakeWaitTime();

    int GetLastSocketError() const { return m_iLastSocketError.load(std::memory_order_relaxed); }
    int GetPassCounter();
    int GetHandlerCount();

    bool UsesReadinessSet() const { return m_iReadinessSet >= 0; }

private:
    int WaitPoll(unsigned uiTimeoutMs);
    int WaitReadinessSet(unsigned uiTimeoutMs);
    void ClearMarks(uint32_t dwThread);
    void FailedWait(const char* szFormat);
    // Readiness set: takes the record's arm lock.
    void ArmRecord(SSocketHandlerRecord* pRecord);
    // The record's arm lock held. Puts a free record in the set for what it
    // wants now, having the system look at its state when bLookAgain is set
    // or when what it knows is not enough.
    void ArmRecordLocked(SSocketHandlerRecord* pRecord, bool bLookAgain);
    // Takes the manager's lock to list the records, and arms them after it.
    void Sweep(unsigned uiTimeoutMs);
    // A dispatch clears one queued bit with what the handler told of its
    // socket; a record left free is armed again.
    void FinishQueued(SSocketHandlerRecord* pRecord, int iBit, int iHints);
    void Dispatch(int32_t iPass);

    CMutualExclusion m_Mutex;
    std::map<SOCKET, SSocketHandlerRecord*> m_Records; // each counted
    int32_t m_iPassCounter = 0;
    std::atomic<int32_t> m_iLastSocketError{0};
    int64_t m_llWaitTicks = 0;

    int m_iReadinessSet = -1;
    // The same records by the key the set reports (not counted): the low 32
    // bits index the table, the high ones count registrations, so that a
    // report for a removed record never finds the record now in its place.
    std::vector<SSocketHandlerRecord*> m_RecordsByKey;
    std::vector<uint32_t> m_FreeKeySlots;
    uint64_t m_ullRegistrations = 0;
    std::atomic<int> m_iArmed{0};
    // Records given back by dispatches so far: a wait notes the count before
    // it starts, so it can tell records given back while it waited. A count,
    // not a clock, so that a clock's resolution or a test's fake clock cannot
    // hide a give-back.
    std::atomic<uint64_t> m_ullReleases{0};
    int m_iWaiting = 0;
    // Set under the manager's lock; read without it to tell whether a sweep is due.
    std::atomic<int64_t> m_llLastSweep{0};
    // Armed records whose handlers hold input: the next wait dispatches them
    // without a report (each counted while listed).
    CMutualExclusion m_PendingLock;
    std::vector<SSocketHandlerRecord*> m_PendingInputs;
    std::atomic<int> m_iPending{0};
};

class CSocketTrafficListener : public ISocketTrafficListener
{
public:
    explicit CSocketTrafficListener(bool bUseReadinessSet = true) : m_Manager(bUseReadinessSet) {}
    ~CSocketTrafficListener() override = default;

    int Wait(unsigned uiTimeoutMs) override { return m_Manager.Wait(uiTimeoutMs); }
    int64_t TakeWaitTime() override { return m_Manager.TakeWaitTime(); }

    CSocketHandlersManager* GetManager() { return &m_Manager; }

private:
    CSocketHandlersManager m_Manager;
};
