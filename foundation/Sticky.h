#pragma once
// The one reference-count interface. Every interface that is shared between
// owners derives from ISticky virtually, so an object that implements several
// of them still has a single count.
//
// Ownership: a new object starts at count 0 and its creator takes the first
// reference at once. Whoever stores a pointer holds a reference; a pointer
// passed for the length of a call is not counted.

#include <cstddef>

class ISticky
{
public:
    virtual int AddRef() = 0;   // returns the new count
    virtual int Release() = 0;  // returns the new count; at 0 the object is gone

protected:
    virtual ~ISticky() = default;
};

// Releases the object held in the slot, if any. The slot keeps its value:
// callers that reuse the slot clear it themselves.
template <typename T>
inline void ReleaseSticky(T** ppSlot)
{
    if (*ppSlot)
        (*ppSlot)->Release();
}

// Makes the slot hold pObject. The new reference is taken before the old one
// is dropped, so assigning an object that only the slot keeps alive is safe.
template <typename T, typename U>
inline void AssignSticky(T** ppSlot, U* pObject)
{
    T* pNew = pObject;
    T* pOld = *ppSlot;
    if (pNew == pOld)
        return;
    if (pNew)
        pNew->AddRef();
    *ppSlot = pNew;
    if (pOld)
        pOld->Release();
}

// Empties the slot, releasing what it held.
template <typename T>
inline void AssignSticky(T** ppSlot, std::nullptr_t)
{
    AssignSticky(ppSlot, static_cast<T*>(nullptr));
}
