#include "platform/CrashLayer.h"

#include <mutex>
#include <new>
#include <unistd.h>

namespace
{
// Every live thread's storage, so that a report can walk all chains.
std::mutex g_StorageListMutex;
SThreadExVarsStorage* g_pStorageList = nullptr;
}

SThreadExVarsStorage* AllocThreadExVarsStorage()
{
    if (t_pExVarsStorage)
        return t_pExVarsStorage;
    auto* pStorage = new SThreadExVarsStorage{};
    pStorage->m_iThreadID = static_cast<int>(gettid());
    {
        std::lock_guard lock(g_StorageListMutex);
        pStorage->m_pNextThread = g_pStorageList;
        if (g_pStorageList)
            g_pStorageList->m_pPrevThread = pStorage;
        g_pStorageList = pStorage;
    }
    t_pExVarsStorage = pStorage;
    return pStorage;
}

void FreeThreadExVarsStorage()
{
    SThreadExVarsStorage* pStorage = t_pExVarsStorage;
    if (!pStorage)
        return;
    {
        std::lock_guard lock(g_StorageListMutex);
        if (pStorage->m_pPrevThread)
            pStorage->m_pPrevThread->m_pNextThread = pStorage->m_pNextThread;
        else
            g_pStorageList = pStorage->m_pNextThread;
        if (pStorage->m_pNextThread)
            pStorage->m_pNextThread->m_pPrevThread = pStorage->m_pPrevThread;
    }
    t_pExVarsStorage = nullptr;
    delete pStorage;
}
