#pragma once
// JSON values held as a tree of reference-counted nodes, reached only through
// the counted handle CJSONObjectPtr, with the text reader and writer the
// WebSocket viewers, the push server and one camera family speak.
//
// A tree carries no lock and plain counts: one thread uses a document at a
// time. The values a parse creates share an arena of their own (so parsing
// and freeing a large text do not spend their time in malloc), which lives
// until the last of them is released: hand a parsed document to another
// thread whole, never some of its values while others stay in use.

#include "documents/DocumentArena.h"
#include "foundation/WideText.h"

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <vector>

class CJSONObject;
class CJSONVariablesMap;
class CJSONArray;

// Value types, as CJSONObject::GetType gives them.
enum EJSONType : int32_t
{
    jtNull = 0,
    jtInteger = 1,
    jtDouble = 2,
    jtBoolean = 3,
    jtString = 4,
    jtObject = 5,
    jtArray = 6,
};

// Peers choose the nesting of what we read; deeper texts are refused instead
// of recursing until the stack runs out.
constexpr int32_t g_iJSONMaxNesting = 256;

// The memory of the values one parse creates (the documents arena), counted
// by those values: it goes with the last of them.
class CJSONArena final : public CDocumentArena
{
public:
    void AddRef() noexcept { ++m_uiRefCount; }
    void Release() noexcept
    {
        if (--m_uiRefCount == 0)
            delete this;
    }

private:
    uint32_t m_uiRefCount = 0;
};

// A UTF-16 text kept where its value lives: the length, then the units.
struct SJSONText
{
    uint32_t m_uiLength;
    char16_t m_Units[1];

    WideStringView View() const noexcept { return WideStringView(m_Units, m_uiLength); }
    static SJSONText* Create(std::pmr::memory_resource* pResource, WideStringView wsText);
    static void Free(std::pmr::memory_resource* pResource, SJSONText* pText) noexcept;
};

class CJSONObjectPtr
{
public:
    CJSONObjectPtr() noexcept : m_pObject(nullptr) {}
    explicit CJSONObjectPtr(CJSONObject* pObject) noexcept;
    CJSONObjectPtr(const CJSONObjectPtr& other) noexcept;
    CJSONObjectPtr(CJSONObjectPtr&& other) noexcept : m_pObject(other.m_pObject) { other.m_pObject = nullptr; }
    ~CJSONObjectPtr() { Release(); }

    CJSONObjectPtr& operator=(const CJSONObjectPtr& other) noexcept
    {
        Assign(other);
        return *this;
    }
    CJSONObjectPtr& operator=(CJSONObjectPtr&& other) noexcept;

    void Assign(const CJSONObjectPtr& other) noexcept;
    void Release() noexcept;

    CJSONObject* Get() const noexcept { return m_pObject; }
    CJSONObject* operator->() const noexcept { return m_pObject; }
    bool IsEmpty() const noexcept { return m_pObject == nullptr; }

    // 0 (null) for an empty handle.
    int32_t GetType() const noexcept;

    // Member getters: empty or false (output untouched) when the handle is
    // empty, the value is not an object, the member is absent or (typed
    // forms) of another type. A double member is not converted.
    CJSONObjectPtr GetMember(WideStringView wsName) const;
    bool GetMemberInt(WideStringView wsName, int32_t& iValue) const;
    bool GetMemberString(WideStringView wsName, WideString& wsValue) const;
    bool GetMemberUtf8(WideStringView wsName, std::string& sValue) const;

    // Setters make the value an object first (creating it when the handle is
    // empty). Storing an empty handle or a null value removes the name.
    void SetMemberInt(WideStringView wsName, int32_t iValue);
    void SetMemberString(WideStringView wsName, WideStringView wsValue);
    void SetMemberWText(WideStringView wsName, const char16_t* wszValue);
    void SetMemberUtf8(WideStringView wsName, const std::string& sValue);
    void SetMember(WideStringView wsName, CJSONObjectPtr value);

    // "null" for an empty handle. Both replace the output.
    void ToText(WideString& wsText) const;
    void ToUtf8Text(std::string& sText) const;

    // Fill the held value (created when the handle is empty) from a text; on
    // false the value may be partly built and is to be dropped.
    bool ParseUtf8(const char* pText, int32_t iLength);
    bool ParseText(const char16_t* wszText);
    // One value at the cursor, which is left behind it; null once the text
    // ended where a value was expected. New values go into pArena (the heap
    // when null).
    bool ReadValue(const char16_t*& pCursor, int32_t iDepth, CJSONArena* pArena);

private:
    // Creates the value when the handle is empty and makes it an object.
    CJSONVariablesMap* EnsureObject();

    CJSONObject* m_pObject;
};

// One member: its name and its value, never a null one.
struct SJSONMember
{
    SJSONText* m_pName;
    CJSONObjectPtr m_Value;

    WideStringView GetName() const noexcept { return m_pName->View(); }
};

// Members of an object, ordered by the ordinal comparison of their UTF-16
// names (shorter prefix first), each name once. Never holds a null value.
class CJSONVariablesMap
{
public:
    explicit CJSONVariablesMap(std::pmr::memory_resource* pResource) : m_Members(pResource) {}
    ~CJSONVariablesMap();
    CJSONVariablesMap(const CJSONVariablesMap&) = delete;
    CJSONVariablesMap& operator=(const CJSONVariablesMap&) = delete;

    CJSONObjectPtr Find(WideStringView wsName) const;
    void SetInt(WideStringView wsName, int32_t iValue);
    void SetString(WideStringView wsName, WideStringView wsValue);
    void SetUtf8(WideStringView wsName, const std::string& sValue);
    // The general store: a value of any type but null replaces or inserts the
    // member; an empty handle or a null value erases the name.
    void Set(WideStringView wsName, CJSONObjectPtr value);

    void AppendText(WideString& wsText) const;
    bool ReadStruct(const char16_t*& pCursor, int32_t iDepth, CJSONArena* pArena);

    const std::pmr::vector<SJSONMember>& GetMembers() const noexcept { return m_Members; }
    size_t GetCount() const noexcept { return m_Members.size(); }
    void Clear() noexcept;

private:
    std::pmr::memory_resource* GetResource() const noexcept { return m_Members.get_allocator().resource(); }
    // Applies members read in text order as the general store would have,
    // one after the other.
    void SettleReadMembers();

    std::pmr::vector<SJSONMember> m_Members;
};

// Elements of an array in document order; null values are kept.
class CJSONArray
{
public:
    explicit CJSONArray(std::pmr::memory_resource* pResource) : m_Elements(pResource) {}

    void AppendText(WideString& wsText) const;
    bool ReadArray(const char16_t*& pCursor, int32_t iDepth, CJSONArena* pArena);

    const std::pmr::vector<CJSONObjectPtr>& GetElements() const noexcept { return m_Elements; }
    size_t GetCount() const noexcept { return m_Elements.size(); }

private:
    std::pmr::vector<CJSONObjectPtr> m_Elements;
};

// One JSON value. It holds what its type needs: a number or boolean, its
// string, its members or its elements; changing the type frees the rest.
class CJSONObject
{
public:
    // A null value on the heap.
    CJSONObject() noexcept = default;
    // A null value in the arena (on the heap when null).
    static CJSONObject* Create(CJSONArena* pArena);
    CJSONObject(const CJSONObject&) = delete;
    CJSONObject& operator=(const CJSONObject&) = delete;

    int32_t GetType() const noexcept { return m_iType; }
    // The scalars: meaningful for their own type only (0, false or empty
    // otherwise).
    int32_t GetInt() const noexcept { return m_iType == jtInteger ? m_Value.m_iInt : 0; }
    double GetDouble() const noexcept { return m_iType == jtDouble ? m_Value.m_dDouble : 0.0; }
    bool GetBool() const noexcept { return m_iType == jtBoolean && m_Value.m_bBool; }
    WideStringView GetString() const noexcept
    {
        return m_iType == jtString && m_Value.m_pString ? m_Value.m_pString->View() : WideStringView();
    }
    const CJSONVariablesMap* GetMembers() const noexcept { return m_iType == jtObject ? m_Value.m_pMembers : nullptr; }
    const CJSONArray* GetElements() const noexcept { return m_iType == jtArray ? m_Value.m_pElements : nullptr; }

    // Scalar setters for code that builds values to store with SetMember.
    void SetNull();
    void SetInt(int32_t iValue);
    void SetDouble(double dValue);
    void SetBool(bool bValue);
    void SetString(WideStringView wsValue);

    // Type 5 with a members map (kept when it already is an object).
    CJSONVariablesMap* MakeObject();
    // Type 6 with an elements vector (kept when it already is an array).
    CJSONArray* MakeArray();

    void AppendText(WideString& wsText) const;

    // The whole text must be one value with nothing but blanks after it.
    bool FromText(const char16_t* wszText);
    bool FromText(const char16_t*& pCursor, int32_t iDepth, CJSONArena* pArena);
    bool ReadString(const char16_t*& pCursor);
    bool ReadNonStringValue(const char16_t*& pCursor);

    void AddRef() noexcept { ++m_uiRefCount; }
    // Destroys the value when the last reference goes.
    void ReleaseRef() noexcept
    {
        if (--m_uiRefCount == 0)
            Destroy();
    }
    uint32_t GetRefCount() const noexcept { return m_uiRefCount; }

private:
    explicit CJSONObject(CJSONArena* pArena) noexcept : m_pArena(pArena) {}
    ~CJSONObject();
    void Destroy() noexcept;
    std::pmr::memory_resource* GetResource() const noexcept;
    // Frees what the current type holds and takes the new type.
    void SetType(int32_t iType) noexcept;

    int32_t m_iType = jtNull;
    uint32_t m_uiRefCount = 0;
    union UValue
    {
        int32_t m_iInt;
        double m_dDouble;
        bool m_bBool;
        SJSONText* m_pString;             // null for an empty string
        CJSONVariablesMap* m_pMembers;
        CJSONArray* m_pElements;
    } m_Value{};
    CJSONArena* m_pArena = nullptr;
};

// Appends the text quoted, with the escapes JSON needs (and \/ for the slash).
void AppendQuotedJSONString(WideString& wsText, WideStringView wsValue);
