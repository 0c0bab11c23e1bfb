#pragma once
// The crash and trace layer: per-thread storage whose first word heads the
// thread's trace-frame chain, and the report calls the server makes.

#include "platform/TraceRecords.h"

// Per-thread storage. The first member must stay first: it is the head of the
// chain, read and written at every function entry and exit.
struct SThreadExVarsStorage
{
    STraceFrame* m_pTraceHead;
    int m_iThreadID;                   // kernel thread id
    SThreadExVarsStorage* m_pNextThread;
    SThreadExVarsStorage* m_pPrevThread;
};

inline thread_local SThreadExVarsStorage* t_pExVarsStorage = nullptr;

// Creates and registers the calling thread's storage; called once per thread.
SThreadExVarsStorage* AllocThreadExVarsStorage();

// The calling thread's storage, created on its first call.
inline SThreadExVarsStorage* GetAllocExVarsStorage()
{
    SThreadExVarsStorage* pStorage = t_pExVarsStorage;
    if (__builtin_expect(pStorage == nullptr, 0))
        pStorage = AllocThreadExVarsStorage();
    return pStorage;
}

// Frees the calling thread's storage; the last call of every thread.
void FreeThreadExVarsStorage();
