#pragma once
// Threads. Every thread of the service except the process's first ones is a
// CSimpleThread: an object with one virtual operation, Run, started under a
// name with one parameter. The common start routine installs the crash
// layer's exception hook, opens the thread's outermost trace frame, seeds the
// thread's random generator, runs Run, and frees the thread's crash-layer
// storage last, so every thread shows in crash and state reports.

#include "foundation/Sticky.h"
#include "platform/KernelObjects.h"

#include <atomic>
#include <cstdint>
#include <string>

struct STraceFrame;

// The stack request of every thread, in bytes.
constexpr size_t SIMPLE_THREAD_STACK_SIZE = 100000;

class CSimpleThread
{
public:
    CSimpleThread() noexcept = default;
    // Closes the handle of the last thread started. It neither stops nor waits
    // for threads: owners stop them first, and the object must outlive them.
    virtual ~CSimpleThread();
    CSimpleThread(const CSimpleThread&) = delete;
    CSimpleThread& operator=(const CSimpleThread&) = delete;

    // The thread's work; the result becomes its exit code.
    virtual uint32_t Run(void* pParameter) = 0;

    // Starts one more thread on this object. *pdwThreadID (when given) gets the
    // new thread's id, 0 when it could not be created. May be called from any
    // thread; the fields below then describe the last thread started.
    bool Start(const char* szName, void* pParameter, uint32_t* pdwThreadID = nullptr);

    // The system error of the last failed Start; 0 when none failed.
    uint32_t GetLastError() const noexcept { return m_dwLastError.load(std::memory_order_relaxed); }
    // Written by each new thread as it begins; for diagnostics.
    uint32_t GetThreadID() const noexcept { return m_dwThreadID.load(std::memory_order_relaxed); }
    STraceFrame* GetOutermostFrame() const noexcept { return m_pOutermostFrame.load(std::memory_order_relaxed); }
    // The last thread started (null before the first Start): tests wait on it
    // and read its exit code.
    SKernelThread* GetThreadHandle() const noexcept { return m_hThread.load(std::memory_order_acquire); }

private:
    friend uint32_t Win32ThreadMain(void* pArgument);

    std::atomic<uint32_t> m_dwLastError{0};
    std::atomic<uint32_t> m_dwThreadID{0};
    std::atomic<STraceFrame*> m_pOutermostFrame{nullptr};
    std::atomic<SKernelThread*> m_hThread{nullptr};
};

// What a new thread is started with; always created as
// AutoDeleteThreadObjectImpl<SSimpleThreadFunctionParameters>, referenced by
// the starter and by the thread, and freed by whichever lets go last.
struct SSimpleThreadFunctionParameters : public ISticky
{
    CSimpleThread* m_pThread = nullptr;  // not counted
    void* m_pParameter = nullptr;
    std::string m_strName;
    uint32_t m_dwThreadID = 0;           // written as the thread is created
};

// The start routine of every thread.
uint32_t Win32ThreadMain(void* pArgument);

// A thread whose Run calls a member function of a T object with the
// parameter, and returns 0.
template <typename T>
class CSimpleThreadDelegate : public CSimpleThread
{
public:
    using PFN_THREAD_METHOD = void (T::*)(void* pParameter);

    CSimpleThreadDelegate(T* pObject, PFN_THREAD_METHOD pfnMethod) noexcept : m_pObject(pObject), m_pfnMethod(pfnMethod)
    {
    }

    uint32_t Run(void* pParameter) override
    {
        (m_pObject->*m_pfnMethod)(pParameter);
        return 0;
    }

private:
    T* m_pObject;
    PFN_THREAD_METHOD m_pfnMethod;
};
