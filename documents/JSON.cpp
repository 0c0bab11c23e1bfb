// The JSON value tree: counted handles, values and the members map.

#include "documents/JSON.h"

#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace
{

// Hands the resource on to the new object, which then takes its own storage, such as the members
// vector, from the same place as its block.
template <typename T>
T* NewInResource(std::pmr::memory_resource* pResource)
{
    void* pBlock = pResource->allocate(sizeof(T), alignof(T));
    return new (pBlock) T(pResource);
}

// Counterpart of NewInResource. T must be the type the block was made with, because its size and
// alignment go back to the resource.
template <typename T>
void DeleteInResource(std::pmr::memory_resource* pResource, T* pObject) noexcept
{
    if (!pObject)
        return;
    pObject->~T();
    pResource->deallocate(pObject, sizeof(T), alignof(T));
}

// Bytes of a text block: the 4-byte length, then 2 bytes per unit with no terminating zero, so 5
// units take 14 bytes. Create and Free must both use it, or the size given back would differ from
// the size taken.
size_t TextBytes(size_t uiLength)
{
    return offsetof(SJSONText, m_Units) + uiLength * sizeof(char16_t);
}

bool NameLess(const SJSONMember& member, WideStringView wsName)
{
    return member.GetName() < wsName;
}

} // namespace

// ---------------------------------------------------------------- texts

SJSONText* SJSONText::Create(std::pmr::memory_resource* pResource, WideStringView wsText)
{
    SJSONText* pText = static_cast<SJSONText*>(pResource->allocate(TextBytes(wsText.size()), alignof(SJSONText)));
    pText->m_uiLength = static_cast<uint32_t>(wsText.size());
    // An empty view may carry a null pointer, which memcpy must not get. The block then holds just
    // the length 0, so an empty member name still has a text for GetName to read.
    if (!wsText.empty())
        std::memcpy(pText->m_Units, wsText.data(), wsText.size() * sizeof(char16_t));
    return pText;
}

void SJSONText::Free(std::pmr::memory_resource* pResource, SJSONText* pText) noexcept
{
    if (pText)
        pResource->deallocate(pText, TextBytes(pText->m_uiLength), alignof(SJSONText));
}

// ---------------------------------------------------------------- handles

CJSONObjectPtr::CJSONObjectPtr(CJSONObject* pObject) noexcept : m_pObject(pObject)
{
    if (m_pObject)
        m_pObject->AddRef();
}

// A copy shares the same value: a change made through one handle shows through the other.
CJSONObjectPtr::CJSONObjectPtr(const CJSONObjectPtr& other) noexcept : m_pObject(other.m_pObject)
{
    if (m_pObject)
        m_pObject->AddRef();
}

// Takes over the other handle's reference without touching the count. The old value is released
// last, because that may free the tree in which the other handle lies. The self-check matters to
// SettleReadMembers, which can move a member onto itself.
CJSONObjectPtr& CJSONObjectPtr::operator=(CJSONObjectPtr&& other) noexcept
{
    if (this != &other)
    {
        CJSONObject* pOld = m_pObject;
        m_pObject = other.m_pObject;
        other.m_pObject = nullptr;
        if (pOld)
            pOld->ReleaseRef();
    }
    return *this;
}

void CJSONObjectPtr::Assign(const CJSONObjectPtr& other) noexcept
{
    if (m_pObject == other.m_pObject)
        return;
    // Reference the new value first: releasing ours may free the tree that
    // holds the other handle.
    CJSONObject* pNew = other.m_pObject;
    if (pNew)
        pNew->AddRef();
    Release();
    m_pObject = pNew;
}

void CJSONObjectPtr::Release() noexcept
{
    CJSONObject* pObject = m_pObject;
    // The handle is emptied before the reference is given back, so releasing it again, as its
    // destructor will, does nothing.
    m_pObject = nullptr;
    if (pObject)
        pObject->ReleaseRef();
}

int32_t CJSONObjectPtr::GetType() const noexcept
{
    return m_pObject ? m_pObject->GetType() : jtNull;
}

// The result holds a reference of its own, so the value outlives its removal from the object.
CJSONObjectPtr CJSONObjectPtr::GetMember(WideStringView wsName) const
{
    TRACE_FRAME("JSONOP::GM");
    if (!m_pObject || !m_pObject->GetMembers())
        return CJSONObjectPtr();
    return m_pObject->GetMembers()->Find(wsName);
}

bool CJSONObjectPtr::GetMemberInt(WideStringView wsName, int32_t& iValue) const
{
    TRACE_FRAME("JSONOP::GMI");
    CJSONObjectPtr member = GetMember(wsName);
    // An absent member gives an empty handle, whose type is jtNull, so this one check covers both
    // absence and a wrong type, and a null handle is never dereferenced below.
    if (member.GetType() != jtInteger)
        return false;
    iValue = member->GetInt();
    return true;
}

bool CJSONObjectPtr::GetMemberString(WideStringView wsName, WideString& wsValue) const
{
    TRACE_FRAME("JSONOP::GMS");
    CJSONObjectPtr member = GetMember(wsName);
    if (member.GetType() != jtString)
        return false;
    wsValue = member->GetString();
    return true;
}

bool CJSONObjectPtr::GetMemberUtf8(WideStringView wsName, std::string& sValue) const
{
    TRACE_FRAME("JSONOP::GMU");
    CJSONObjectPtr member = GetMember(wsName);
    if (member.GetType() != jtString)
        return false;
    // The view points into the value's own text, which the local handle keeps alive during the
    // conversion.
    WideStringView wsValue = member->GetString();
    Utf16ToUtf8String(wsValue.data(), static_cast<int32_t>(wsValue.size()), sValue);
    return true;
}

// A value of another type loses its content here: on a handle holding the integer 5, SetMemberInt
// with name a and value 1 leaves an object with the single member a. Other handles to the same
// value see the change too.
CJSONVariablesMap* CJSONObjectPtr::EnsureObject()
{
    if (!m_pObject)
        *this = CJSONObjectPtr(new CJSONObject);
    return m_pObject->MakeObject();
}

void CJSONObjectPtr::SetMemberInt(WideStringView wsName, int32_t iValue)
{
    TRACE_FRAME("JSONOP::SMI");
    TRACE_WATCH(iValue);
    EnsureObject()->SetInt(wsName, iValue);
}

void CJSONObjectPtr::SetMemberString(WideStringView wsName, WideStringView wsValue)
{
    TRACE_FRAME("JSONOP::SMS");
    EnsureObject()->SetString(wsName, wsValue);
}

void CJSONObjectPtr::SetMemberWText(WideStringView wsName, const char16_t* wszValue)
{
    TRACE_FRAME("JSONOP::SMWT");
    // A null pointer stores an empty string; it does not remove the member as a null value would.
    EnsureObject()->SetString(wsName, wszValue ? WideStringView(wszValue) : WideStringView());
}

void CJSONObjectPtr::SetMemberUtf8(WideStringView wsName, const std::string& sValue)
{
    TRACE_FRAME("JSONOP::SMU");
    EnsureObject()->SetUtf8(wsName, sValue);
}

void CJSONObjectPtr::SetMember(WideStringView wsName, CJSONObjectPtr value)
{
    TRACE_FRAME("JSONOP::SM");
    EnsureObject()->Set(wsName, std::move(value));
}

// ---------------------------------------------------------------- values

CJSONObject* CJSONObject::Create(CJSONArena* pArena)
{
    if (!pArena)
        return new CJSONObject();
    void* pBlock = pArena->allocate(sizeof(CJSONObject), alignof(CJSONObject));
    CJSONObject* pObject = new (pBlock) CJSONObject(pArena);
    // One arena reference per value, given back in Destroy.
    pArena->AddRef();
    return pObject;
}

CJSONObject::~CJSONObject()
{
    SetType(jtNull);
}

void CJSONObject::Destroy() noexcept
{
    // Read now, because the member is gone once the destructor has run.
    CJSONArena* pArena = m_pArena;
    if (!pArena)
    {
        delete this;
        return;
    }
    // The value's reference keeps the arena alive while its members go.
    this->~CJSONObject();
    // The block goes back before the arena's reference does: if this was the last value, Release
    // deletes the arena.
    pArena->deallocate(this, sizeof(CJSONObject), alignof(CJSONObject));
    pArena->Release();
}

std::pmr::memory_resource* CJSONObject::GetResource() const noexcept
{
    return m_pArena ? static_cast<std::pmr::memory_resource*>(m_pArena) : std::pmr::new_delete_resource();
}

// Must run before the new content is stored, since it frees by the old type and then clears the
// union. A string left with the null pointer reads as empty.
void CJSONObject::SetType(int32_t iType) noexcept
{
    std::pmr::memory_resource* pResource = GetResource();
    switch (m_iType)
    {
    case jtString:
        SJSONText::Free(pResource, m_Value.m_pString);
        break;
    case jtObject:
        DeleteInResource(pResource, m_Value.m_pMembers);
        break;
    case jtArray:
        DeleteInResource(pResource, m_Value.m_pElements);
        break;
    default:
        break;
    }
    m_Value.m_pString = nullptr;
    m_iType = iType;
}

void CJSONObject::SetNull()
{
    SetType(jtNull);
}

void CJSONObject::SetInt(int32_t iValue)
{
    SetType(jtInteger);
    m_Value.m_iInt = iValue;
}

void CJSONObject::SetDouble(double dValue)
{
    SetType(jtDouble);
    m_Value.m_dDouble = dValue;
}

void CJSONObject::SetBool(bool bValue)
{
    SetType(jtBoolean);
    m_Value.m_bBool = bValue;
}

void CJSONObject::SetString(WideStringView wsValue)
{
    // The new text is made before the old one is freed, because wsValue may be a view of this
    // value's own string.
    SJSONText* pText = wsValue.empty() ? nullptr : SJSONText::Create(GetResource(), wsValue);
    SetType(jtString);
    m_Value.m_pString = pText;
}

CJSONVariablesMap* CJSONObject::MakeObject()
{
    if (m_iType != jtObject)
    {
        SetType(jtObject);
        m_Value.m_pMembers = NewInResource<CJSONVariablesMap>(GetResource());
    }
    return m_Value.m_pMembers;
}

CJSONArray* CJSONObject::MakeArray()
{
    if (m_iType != jtArray)
    {
        SetType(jtArray);
        m_Value.m_pElements = NewInResource<CJSONArray>(GetResource());
    }
    return m_Value.m_pElements;
}

// ---------------------------------------------------------------- members

CJSONVariablesMap::~CJSONVariablesMap()
{
    Clear();
}

// A member does not free its name itself, so the names go first; clearing the vector then releases
// the values.
void CJSONVariablesMap::Clear() noexcept
{
    std::pmr::memory_resource* pResource = GetResource();
    for (SJSONMember& member : m_Members)
        SJSONText::Free(pResource, member.m_pName);
    m_Members.clear();
}

CJSONObjectPtr CJSONVariablesMap::Find(WideStringView wsName) const
{
    auto it = std::lower_bound(m_Members.begin(), m_Members.end(), wsName, NameLess);
    // lower_bound gives the first name not less than the one sought: looking for b among a and c
    // lands on c, hence the comparison.
    if (it == m_Members.end() || it->GetName() != wsName)
        return CJSONObjectPtr();
    return it->m_Value;
}

void CJSONVariablesMap::SetInt(WideStringView wsName, int32_t iValue)
{
    // Made on the heap even when the map lies in an arena. The two can mix in one tree, as each
    // value is freed according to its own arena pointer.
    CJSONObjectPtr value(CJSONObject::Create(nullptr));
    value->SetInt(iValue);
    Set(wsName, std::move(value));
}

// An empty text is still of type jtString, so it is stored and does not erase the name.
void CJSONVariablesMap::SetString(WideStringView wsName, WideStringView wsValue)
{
    CJSONObjectPtr value(CJSONObject::Create(nullptr));
    value->SetString(wsValue);
    Set(wsName, std::move(value));
}

void CJSONVariablesMap::SetUtf8(WideStringView wsName, const std::string& sValue)
{
    WideString wsValue;
    Utf8ToUtf16String(sValue.data(), static_cast<int32_t>(sValue.size()), wsValue);
    SetString(wsName, wsValue);
}

void CJSONVariablesMap::Set(WideStringView wsName, CJSONObjectPtr value)
{
    auto it = std::lower_bound(m_Members.begin(), m_Members.end(), wsName, NameLess);
    bool bPresent = it != m_Members.end() && it->GetName() == wsName;
    if (value.GetType() == jtNull)
    {
        if (bPresent)
        {
            // Erasing the entry releases only the value, so the name has to be freed by hand.
            SJSONText::Free(GetResource(), it->m_pName);
            m_Members.erase(it);
        }
        return;
    }
    // A replaced member keeps its name and place; a new one goes in where lower_bound pointed,
    // which keeps the names sorted for Find.
    if (bPresent)
        it->m_Value = std::move(value);
    else
        m_Members.insert(it, SJSONMember{SJSONText::Create(GetResource(), wsName), std::move(value)});
}

// Read in the order a:1, b:2, a:null, b:3, the members sort to a:1, a:null, b:2, b:3. The last a
// is null, so both go; b:3 moves to the front and is all that remains.
void CJSONVariablesMap::SettleReadMembers()
{
    // Same names in text order, so the last store of each name decides.
    std::stable_sort(m_Members.begin(), m_Members.end(),
                     [](const SJSONMember& a, const SJSONMember& b) { return a.GetName() < b.GetName(); });
    std::pmr::memory_resource* pResource = GetResource();
    auto itOut = m_Members.begin();
    for (auto it = m_Members.begin(); it != m_Members.end();)
    {
        // Finds the last entry of the run with this name; those before it are overridden.
        auto itLast = it;
        while (itLast + 1 != m_Members.end() && (itLast + 1)->GetName() == it->GetName())
            ++itLast;
        for (auto itDropped = it; itDropped != itLast; ++itDropped)
        {
            SJSONText::Free(pResource, itDropped->m_pName);
            itDropped->m_Value.Release();
        }
        if (itLast->m_Value.GetType() == jtNull)
        {
            SJSONText::Free(pResource, itLast->m_pName);
            itLast->m_Value.Release();
        }
        else
        {
            *itOut++ = std::move(*itLast);
        }
        it = itLast + 1;
    }
    // The entries behind itOut have had their names freed or moved forward, so erasing them must
    // not free names again.
    m_Members.erase(itOut, m_Members.end());
}
