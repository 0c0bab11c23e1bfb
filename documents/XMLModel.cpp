/*
 * Holds a reference-counted XML tree whose nodes and texts live in one arena, with the handles
 * that build, search and change it. A node's attributes and children share one block, described by
 * a single tagged word that SXMLRooms builds, regrows and frees. Attributes are kept sorted by
 * name, which lookups and namespace resolution depend on. A child knows its index in its parent,
 * which makes stepping to the next sibling cheap but obliges code that moves children to renumber
 * them. New texts are copied before the old ones are released, because callers may pass views into
 * the same tree.
 */
#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"

#include "foundation/TraceFrame.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <sanitizer/asan_interface.h>  // its poison macros do nothing without the sanitizer
#include <utility>

namespace
{
// Up to this many attributes are sorted in place, without a buffer.
constexpr size_t SMALL_SORT = 16;

// Orders by the whole name, prefix included, with the same comparison that Locate and LowerBound
// use. A different order here would make their searches miss entries.
bool NameLess(const CXMLAttributeMap::SAttribute& a, const CXMLAttributeMap::SAttribute& b)
{
    return XMLCompareUnits(a.first, b.first) < 0;
}

// Room for the attributes of a new root that declares a namespace: the
// declaration and a few more.
constexpr size_t ROOT_ATTRIBUTE_ROOM = 4;

// The declaration attribute of a prefix ("xmlns" for the empty prefix), built
// in place: every element added with a namespace looks its prefix up, and that
// must not cost an allocation.
class CDeclarationName
{
public:
    explicit CDeclarationName(WideStringView wsvPrefix)
    {
        // The name is a view of a literal, of m_Buffer or of m_wsLong. With 64 units of buffer and
        // 6 for "xmlns:", prefixes of up to 58 units need no allocation.
        constexpr WideStringView XMLNS_COLON = u"xmlns:";
        if (wsvPrefix.empty())
        {
            m_wsvName = WideStringView(u"xmlns");
        }
        else if (wsvPrefix.size() <= std::size(m_Buffer) - XMLNS_COLON.size())
        {
            std::memcpy(m_Buffer, XMLNS_COLON.data(), XMLNS_COLON.size() * sizeof(char16_t));
            std::memcpy(m_Buffer + XMLNS_COLON.size(), wsvPrefix.data(), wsvPrefix.size() * sizeof(char16_t));
            m_wsvName = WideStringView(m_Buffer, XMLNS_COLON.size() + wsvPrefix.size());
        }
        else
        {
            m_wsLong.assign(XMLNS_COLON);
            m_wsLong.append(wsvPrefix);
            m_wsvName = m_wsLong;
        }
    }
    // A copy's view would still point into the buffer of the original, so copying is ruled out.
    CDeclarationName(const CDeclarationName&) = delete;
    CDeclarationName& operator=(const CDeclarationName&) = delete;

    // The view holds as long as this object does, and it is not terminated when it lies in the
    // buffer.
    WideStringView Get() const { return m_wsvName; }

private:
    char16_t m_Buffer[64];
    WideString m_wsLong;
    WideStringView m_wsvName;
};

// Prefixes are a few units long: searched in place, not by call.
WideStringView PrefixOf(WideStringView wsName)
{
    for (size_t i = 0; i < wsName.size(); ++i)
    {
        if (wsName[i] == u':')
            return wsName.substr(0, i);
    }
    // No colon means the empty prefix, which CDeclarationName turns into plain "xmlns", the
    // default namespace.
    return WideStringView();
}

// Splits at the first colon, as PrefixOf does, so the two always agree: "a:b:c" gives prefix "a"
// and local part "b:c".
WideStringView LocalPartOf(WideStringView wsName)
{
    size_t uiColon = wsName.find(u':');
    return uiColon == WideStringView::npos ? wsName : wsName.substr(uiColon + 1);
}

// The URI the declaration binds, seen from pNode upward; null when unbound.
const CXMLTreeText* ResolveDeclaration(const SXMLNode* pNode, WideStringView wsvDeclaration)
{
    // The nearest declaration wins, so an inner one hides an outer one of the same prefix. The
    // walk needs m_pParent to read as null at the root, although SetRoot stores the tree in it.
    for (; pNode; pNode = pNode->m_pParent)
    {
        const CXMLAttributeMap& attributes = pNode->m_Attributes;
        // Declarations sort after the prefixed names ("xmlns" after "kzt"):
        // the last entry is tried first, and mostly it is the only one.
        const CXMLAttributeMap::SAttribute* pLast = attributes.LastIfAny();
        if (!pLast)
            continue;
        if (XMLTextEquals(pLast->first, wsvDeclaration))
            return &pLast->second;
        // The last entry is also the first, so it was the only one and has just been ruled out.
        if (pLast == attributes.begin())
            continue;
        if (const CXMLTreeText* pURI = attributes.Find(wsvDeclaration))
            return pURI;
    }
    return nullptr;
}

// The URI the prefix is bound to, seen from pNode upward; null when unbound.
const CXMLTreeText* ResolvePrefix(const SXMLNode* pNode, WideStringView wsPrefix)
{
    CDeclarationName declaration(wsPrefix);
    return ResolveDeclaration(pNode, declaration.Get());
}

// Brings m_iPosition back in line with the order of the children. GetNextSibling uses it as an
// index, so this must follow any change that shifts children.
void Renumber(SXMLNode* pNode)
{
    const auto& children = pNode->m_Children;
    for (size_t i = 0; i < children.size(); ++i)
        children[i]->m_iPosition = static_cast<int32_t>(i);
}
}

// ---------------------------------------------------------------------------
// SXMLRooms

void* SXMLRooms::Block(uintptr_t uiBits, size_t& uiBytes)
{
    uiBytes = 0;
    if ((uiBits & CHILDREN) == 0)
    {
        SXMLAttributeRoomHeader* pHeader = AttributeHeaderIfAny(uiBits);
        if (!pHeader)
            return nullptr;
        uiBytes = sizeof(SXMLAttributeRoomHeader) + pHeader->m_uiCapacity * sizeof(SAttribute);
        return pHeader;
    }
    SXMLChildRoomHeader* pChildren = ChildHeader(uiBits);
    // With NODES the children are nodes lying in a row, not pointers to nodes. They are left out
    // of the size because DestroyNode gives nodes back one at a time.
    const size_t uiChildBytes = (uiBits & NODES) != 0 ? 0 : pChildren->m_uiCapacity * sizeof(SXMLNode*);
    if ((uiBits & BOTH) == 0)
    {
        uiBytes = sizeof(SXMLChildRoomHeader) + uiChildBytes;
        return pChildren;
    }
    SXMLAttributeRoomHeader* pAttributes = AttributeHeaderIfAny(uiBits);
    uiBytes = pAttributes->m_uiCapacity * sizeof(SAttribute) + sizeof(SXMLAttributeRoomHeader) +
              sizeof(SXMLChildRoomHeader) + uiChildBytes;
    // The entries start a full capacity before their header, not m_uiSize: with room for 4 and 1
    // in use, the block still begins 4 entries back.
    return reinterpret_cast<SAttribute*>(pAttributes) - pAttributes->m_uiCapacity;
}

// Moves the rooms to a new block with the given capacities and frees the old one. The counts are
// carried over unchecked, so a capacity that is not zero must be at least the number in use. A
// capacity of zero drops that kind, and two zeros leave the word empty.
void SXMLRooms::Rebuild(CXMLAddressWord& word, CXMLValueTree* pTree, CDocumentArena& arena,
                        size_t uiAttributeCapacity, size_t uiChildCapacity)
{
    const uintptr_t uiOld = word.GetAddress();
    const SXMLAttributeRoomHeader* pOldAttributeHeader = AttributeHeaderIfAny(uiOld);
    const SXMLChildRoomHeader* pOldChildHeader = ChildHeaderIfAny(uiOld);
    const size_t uiAttributes = pOldAttributeHeader ? pOldAttributeHeader->m_uiSize : 0;
    const size_t uiChildren = pOldChildHeader ? pOldChildHeader->m_uiSize : 0;
    const SAttribute* pOldAttributes = Attributes(uiOld);
    // Items may be pointers or whole nodes, depending on the NODES bit, so they are held as bytes
    // until that is known.
    const char* pOldChildren = (uiOld & CHILDREN) != 0 ? Items(uiOld) : nullptr;

    uintptr_t uiNew = 0;
    SAttribute* pAttributes = nullptr;
    SXMLAttributeRoomHeader* pAttributeHeader = nullptr;
    SXMLChildRoomHeader* pChildHeader = nullptr;
    const size_t uiAttributeBytes = uiAttributeCapacity * sizeof(SAttribute);
    const size_t uiChildBytes = uiChildCapacity * sizeof(SXMLNode*);
    if (uiChildCapacity == 0 && uiAttributeCapacity != 0)
    {
        pAttributeHeader = static_cast<SXMLAttributeRoomHeader*>(
            arena.Allocate(sizeof(SXMLAttributeRoomHeader) + uiAttributeBytes));
        pAttributes = reinterpret_cast<SAttribute*>(pAttributeHeader + 1);
        // Without children the word is the plain address of the entries, and the header is found
        // just in front of them.
        uiNew = reinterpret_cast<uintptr_t>(pAttributes);
    }
    else if (uiChildCapacity != 0 && uiAttributeCapacity == 0)
    {
        pChildHeader = static_cast<SXMLChildRoomHeader*>(arena.Allocate(sizeof(SXMLChildRoomHeader) + uiChildBytes));
        uiNew = reinterpret_cast<uintptr_t>(pChildHeader + 1) | CHILDREN;
    }
    else if (uiChildCapacity != 0)
    {
        pAttributes = static_cast<SAttribute*>(arena.Allocate(
            uiAttributeBytes + sizeof(SXMLAttributeRoomHeader) + sizeof(SXMLChildRoomHeader) + uiChildBytes));
        pAttributeHeader = reinterpret_cast<SXMLAttributeRoomHeader*>(pAttributes + uiAttributeCapacity);
        pChildHeader = reinterpret_cast<SXMLChildRoomHeader*>(pAttributeHeader + 1);
        // The flags sit in the low bits of the address, which alignment leaves free. BOTH tells
        // later readers that an attribute header lies in front of the child header.
        uiNew = reinterpret_cast<uintptr_t>(pChildHeader + 1) | CHILDREN | BOTH;
    }
    if (pAttributeHeader)
    {
        pAttributeHeader->m_uiSize = static_cast<uint32_t>(uiAttributes);
        pAttributeHeader->m_uiCapacity = static_cast<uint32_t>(uiAttributeCapacity);
        // Entries are copied as bytes, so their texts stay where they are in the arena and simply
        // change block.
        if (uiAttributes != 0)
            std::memcpy(static_cast<void*>(pAttributes), pOldAttributes, uiAttributes * sizeof(SAttribute));
    }
    if (pChildHeader)
    {
        pChildHeader->m_pTree = pTree;
        pChildHeader->m_uiSize = static_cast<uint32_t>(uiChildren);
        pChildHeader->m_uiCapacity = static_cast<uint32_t>(uiChildCapacity);
        auto** ppChildren = reinterpret_cast<SXMLNode**>(pChildHeader + 1);
        // A run of nodes becomes a list of pointers to the same nodes: child i lies i *
        // XML_NODE_SIZE bytes in. The nodes do not move, so existing pointers to them stay good.
        if ((uiOld & NODES) != 0)
        {
            for (size_t i = 0; i < uiChildren; ++i)
                ppChildren[i] = reinterpret_cast<SXMLNode*>(const_cast<char*>(pOldChildren) + i * XML_NODE_SIZE);
        }
        else if (uiChildren != 0)
        {
            std::memcpy(static_cast<void*>(ppChildren), pOldChildren, uiChildren * sizeof(SXMLNode*));
        }
    }
    // Freed last, since the old entries and children were the source of the copies above.
    size_t uiOldBytes = 0;
    if (void* pOldBlock = Block(uiOld, uiOldBytes))
        arena.deallocate(pOldBlock, uiOldBytes);
    word.SetAddress(uiNew);
}

void SXMLRooms::Free(CXMLAddressWord& word, CDocumentArena& arena)
{
    size_t uiBytes = 0;
    if (void* pBlock = Block(word.GetAddress(), uiBytes))
        arena.deallocate(pBlock, uiBytes);
    word.SetAddress(0);
}

// Makes rooms of exactly the given sizes in one allocation. The word is overwritten without
// freeing what it held, so it must be empty. Parents and positions of the children are not set
// here and remain the caller's task.
void SXMLRooms::Build(CXMLAddressWord& word, CXMLValueTree* pTree, const SAttribute* pAttributes, size_t uiAttributes,
                      SXMLNode* const* ppChildren, size_t uiChildren)
{
    auto* pBlock = static_cast<SAttribute*>(pTree->m_Arena.Allocate(
        uiAttributes * sizeof(SAttribute) + sizeof(SXMLAttributeRoomHeader) + sizeof(SXMLChildRoomHeader) +
        uiChildren * sizeof(SXMLNode*)));
    std::memcpy(static_cast<void*>(pBlock), pAttributes, uiAttributes * sizeof(SAttribute));
    auto* pAttributeHeader = reinterpret_cast<SXMLAttributeRoomHeader*>(pBlock + uiAttributes);
    pAttributeHeader->m_uiSize = static_cast<uint32_t>(uiAttributes);
    pAttributeHeader->m_uiCapacity = static_cast<uint32_t>(uiAttributes);
    auto* pChildHeader = reinterpret_cast<SXMLChildRoomHeader*>(pAttributeHeader + 1);
    pChildHeader->m_pTree = pTree;
    pChildHeader->m_uiSize = static_cast<uint32_t>(uiChildren);
    pChildHeader->m_uiCapacity = static_cast<uint32_t>(uiChildren);
    std::memcpy(static_cast<void*>(pChildHeader + 1), ppChildren, uiChildren * sizeof(SXMLNode*));
    // BOTH is set even for zero attributes, because the attribute header is always part of this
    // block. Block then steps back by a capacity of 0 and still finds the start.
    word.SetAddress(reinterpret_cast<uintptr_t>(pChildHeader + 1) | CHILDREN | BOTH);
}

// Takes over a run of nodes already lying side by side and writes the headers into the space in
// front of it. The caller must have left room there for the child header and, when there are
// attributes, for their header and entries too. Children in the old rooms are not carried over.
void SXMLRooms::AdoptNodes(CXMLAddressWord& word, SXMLNode* pFirst, size_t uiCount, CXMLValueTree* pTree,
                           const SAttribute* pKept, size_t uiKept)
{
    const uintptr_t uiOld = word.GetAddress();
    const SXMLAttributeRoomHeader* pOldHeader = AttributeHeaderIfAny(uiOld);
    // Attributes passed in pKept replace those of the old rooms; with uiKept at 0 the old ones are
    // kept.
    const size_t uiAttributes = uiKept != 0 ? uiKept : pOldHeader ? pOldHeader->m_uiSize : 0;
    auto* pChildHeader = reinterpret_cast<SXMLChildRoomHeader*>(pFirst) - 1;
    pChildHeader->m_pTree = pTree;
    pChildHeader->m_uiSize = static_cast<uint32_t>(uiCount);
    pChildHeader->m_uiCapacity = static_cast<uint32_t>(uiCount);
    uintptr_t uiNew = reinterpret_cast<uintptr_t>(pFirst) | CHILDREN | NODES;
    if (uiAttributes != 0)
    {
        auto* pAttributeHeader = reinterpret_cast<SXMLAttributeRoomHeader*>(pChildHeader) - 1;
        pAttributeHeader->m_uiSize = static_cast<uint32_t>(uiAttributes);
        pAttributeHeader->m_uiCapacity = static_cast<uint32_t>(uiAttributes);
        // The entries end exactly where their header begins. With 2 attributes they start 2
        // entries before it, and a capacity equal to the count lets Block find that start again.
        std::memcpy(static_cast<void*>(reinterpret_cast<SAttribute*>(pAttributeHeader) - uiAttributes),
                    uiKept != 0 ? pKept : Attributes(uiOld), uiAttributes * sizeof(SAttribute));
        uiNew |= BOTH;
    }
    size_t uiOldBytes = 0;
    // The old attributes may have been the source of the copy, so their block goes back only now.
    if (void* pOldBlock = Block(uiOld, uiOldBytes))
        pTree->m_Arena.deallocate(pOldBlock, uiOldBytes);
    word.SetAddress(uiNew);
}

// ---------------------------------------------------------------------------
// CXMLAttributeMap

namespace
{
// Maps this small are searched in a line: unequal lengths settle most
// comparisons at once, and equal names compare as bytes.
constexpr size_t LINEAR_FIND_LIMIT = 8;

// A template so that the same search serves const and changeable entry lists. It needs them
// sorted, so it must not run between AppendUnordered and RestoreOrder.
template <typename TEntries>
auto LowerBound(TEntries& entries, WideStringView wsName)
{
    return std::lower_bound(entries.begin(), entries.end(), wsName,
                            [](const CXMLAttributeMap::SAttribute& entry, WideStringView wsKey) {
                                return XMLCompareUnits(entry.first, wsKey) < 0;
                            });
}
}

// Returns the entry with this name, or null with uiPosition set to where the name belongs. When an
// entry is found, uiPosition may be left unset, so callers should use it on null alone.
const CXMLAttributeMap::SAttribute* CXMLAttributeMap::Locate(WideStringView wsName, size_t& uiPosition) const
{
    // Writers mostly set attributes in name order: past the last one, the
    // new name goes at the end without a search.
    if (m_Entries.empty() || XMLCompareUnits(m_Entries.back().first, wsName) < 0)
    {
        uiPosition = m_Entries.size();
        return nullptr;
    }
    if (m_Entries.size() <= LINEAR_FIND_LIMIT)
    {
        size_t i = 0;
        for (; i < m_Entries.size(); ++i)
        {
            int iOrder = XMLCompareUnits(m_Entries[i].first, wsName);
            if (iOrder == 0)
                return &m_Entries[i];
            // The first greater name marks the gap: looking for "d" among "a", "c", "e" stops at
            // "e" and gives position 2.
            if (iOrder > 0)
                break;
        }
        uiPosition = i;
        return nullptr;
    }
    auto it = LowerBound(m_Entries, wsName);
    uiPosition = static_cast<size_t>(it - m_Entries.begin());
    return it != m_Entries.end() && XMLTextEquals(it->first, wsName) ? &*it : nullptr;
}

CXMLAttributeMap::SAttribute* CXMLAttributeMap::Locate(WideStringView wsName, size_t& uiPosition)
{
    // Casting the const away is sound, as this overload is called on a map that is itself not
    // const.
    return const_cast<SAttribute*>(std::as_const(*this).Locate(wsName, uiPosition));
}

// The position must be the one Locate gave for this very name; it is not checked, and a wrong one
// would break the order.
void CXMLAttributeMap::InsertAt(size_t uiPosition, WideStringView wsName, WideStringView wsValue)
{
    if (m_Entries.capacity() == 0)
        m_Entries.reserve(FIRST_ATTRIBUTE_ROOM);
    // Copied before the room opens: the texts may be views of this list's own.
    SAttribute entry(Copy(wsName), Copy(wsValue));
    *m_Entries.Open(uiPosition, 1) = entry;
}

void CXMLAttributeMap::Free(CDocumentArena& arena)
{
    // The texts go first, while the entries that point to them can still be read.
    ReleaseAll(arena);
    m_Entries.Free(arena);
}

// Leaves the entries in place with released texts, so the caller must clear or free the list
// straight after.
void CXMLAttributeMap::ReleaseAll(CDocumentArena& arena)
{
    for (const SAttribute& entry : m_Entries)
    {
        entry.first.Release(arena);
        entry.second.Release(arena);
    }
}

CXMLAttributeMap& CXMLAttributeMap::operator=(const CXMLAttributeMap& other)
{
    // Assigning a map to itself would release the very texts it is about to copy.
    if (this == &other)
        return *this;
    ReleaseAll(Arena());
    m_Entries.clear();
    m_Entries.reserve(other.m_Entries.size());
    // Each text is copied into this map's arena, so the source may belong to another tree. The
    // source is sorted already, which lets plain appending keep the order.
    for (const SAttribute& entry : other.m_Entries)
        m_Entries.push_back(SAttribute(Copy(entry.first), Copy(entry.second)));
    return *this;
}

// Returns the number of entries when the name is absent. Short maps are tested for equality alone,
// longer ones by binary search.
size_t CXMLAttributeMap::IndexOf(WideStringView wsName) const
{
    if (m_Entries.size() <= LINEAR_FIND_LIMIT)
    {
        for (size_t i = 0; i < m_Entries.size(); ++i)
        {
            if (XMLTextEquals(m_Entries[i].first, wsName))
                return i;
        }
        return m_Entries.size();
    }
    auto it = LowerBound(m_Entries, wsName);
    if (it != m_Entries.end() && XMLTextEquals(it->first, wsName))
        return static_cast<size_t>(it - m_Entries.begin());
    return m_Entries.size();
}

const CXMLTreeText* CXMLAttributeMap::Find(WideStringView wsName) const
{
    size_t i = IndexOf(wsName);
    return i < m_Entries.size() ? &m_Entries[i].second : nullptr;
}

// Lets a reader that asks for names in stored order hit each with one comparison. With "a", "b",
// "c" and uiNext at 1, asking for "b" matches at once and moves uiNext to 2. A miss leaves uiNext
// alone, and a name out of turn falls back to IndexOf.
const CXMLTreeText* CXMLAttributeMap::FindFrom(WideStringView wsName, size_t& uiNext) const
{
    size_t i = uiNext < m_Entries.size() && XMLTextEquals(m_Entries[uiNext].first, wsName) ? uiNext : IndexOf(wsName);
    if (i == m_Entries.size())
        return nullptr;
    uiNext = i + 1;
    return &m_Entries[i].second;
}

void CXMLAttributeMap::Set(WideStringView wsName, WideStringView wsValue)
{
    // Writers set attributes in name order: the first one, or a name past
    // the last one, goes at the end.
    const SAttribute* pLast = m_Entries.LastIfAny();
    if (!pLast || XMLCompareUnits(pLast->first, wsName) < 0)
    {
        if (m_Entries.capacity() == 0)
            m_Entries.reserve(FIRST_ATTRIBUTE_ROOM);
        m_Entries.push_back(SAttribute(Copy(wsName), Copy(wsValue)));
        return;
    }
    size_t uiPosition = 0;
    if (SAttribute* pEntry = Locate(wsName, uiPosition))
    {
        // Copied before the old value goes: the new one may be a view of it.
        CXMLTreeText old = pEntry->second;
        // The name is already stored and stays as it is; the value alone is replaced.
        pEntry->second = Copy(wsValue);
        Release(old);
    }
    else
    {
        InsertAt(uiPosition, wsName, wsValue);
    }
}

// The first value wins: a name already present keeps its value and false is returned, where Set
// would replace it.
bool CXMLAttributeMap::InsertIfAbsent(WideStringView wsName, WideStringView wsValue)
{
    size_t uiPosition = 0;
    if (Locate(wsName, uiPosition))
        return false;
    InsertAt(uiPosition, wsName, wsValue);
    return true;
}

// Adds without looking for order or duplicates. Until RestoreOrder has run, lookups that rely on
// sorted names may miss entries, so the two belong together.
void CXMLAttributeMap::AppendUnordered(WideStringView wsName, WideStringView wsValue)
{
    if (m_Entries.capacity() == 0)
        m_Entries.reserve(FIRST_ATTRIBUTE_ROOM);
    m_Entries.push_back(SAttribute(Copy(wsName), Copy(wsValue)));
}

// The argument is the number of entries there were before the first AppendUnordered. Those must
// already be sorted and free of duplicates, since checking starts where the new ones meet them.
void CXMLAttributeMap::RestoreOrder(size_t uiFirstAppended)
{
    if (uiFirstAppended >= m_Entries.size())
        return;
    // Usual case: the new entries continue the order strictly.
    size_t i = uiFirstAppended == 0 ? 1 : uiFirstAppended;
    for (; i < m_Entries.size(); ++i)
    {
        // Equal neighbours count as out of order too, so that duplicates reach the removal below.
        if (XMLCompareUnits(m_Entries[i - 1].first, m_Entries[i].first) >= 0)
            break;
    }
    if (i == m_Entries.size())
        return;
    // Stable: of equal names the earliest (an existing one, or the first read)
    // stays in front, and the later ones are dropped.
    // A message's few attributes are put in order in place: the library's
    // stable sort takes a buffer from the heap for every element.
    if (m_Entries.size() <= SMALL_SORT)
    {
        // Insertion sort from the first entry out of place, as all before it are in order. For
        // "b", "d", "a", "b" it starts at "a" and ends with "a", "b", "b", "d". The strict
        // comparison stops behind an equal name, which keeps the earlier one in front.
        for (size_t j = i; j < m_Entries.size(); ++j)
        {
            const SAttribute entry = m_Entries[j];
            size_t k = j;
            for (; k > 0 && NameLess(entry, m_Entries[k - 1]); --k)
                m_Entries[k] = m_Entries[k - 1];
            m_Entries[k] = entry;
        }
    }
    else
    {
        std::stable_sort(m_Entries.begin(), m_Entries.end(), NameLess);
    }
    // Closes the gaps in place by comparing each entry with the last one kept. Equal names are
    // neighbours after the sort, so that one comparison finds every duplicate.
    size_t uiKept = 0;
    for (size_t j = 0; j < m_Entries.size(); ++j)
    {
        if (uiKept > 0 && XMLTextEquals(m_Entries[uiKept - 1].first, m_Entries[j].first))
        {
            Release(m_Entries[j].first);
            Release(m_Entries[j].second);
            continue;
        }
        m_Entries[uiKept++] = m_Entries[j];
    }
    // What lies past uiKept has either moved forward or had its texts released, so it can be cut
    // off.
    m_Entries.resize(uiKept);
}

// ---------------------------------------------------------------------------
// CXMLValueTree

// Nothing to destroy one by one: every node and string lives in the arena.
CXMLValueTree::~CXMLValueTree() = default;

namespace
{
// The memory of the last trees dropped on this thread (a message and its
// answer, say), freed when the thread ends. Under the address sanitizer the
// kept memory is poisoned, so that a use of a dropped tree is still reported.
struct STreeMemoryCache
{
    static constexpr int32_t SLOTS = 2;
    void* m_pSlots[SLOTS] = {};
    int32_t m_iCount = 0;
    bool m_bClosed = false;

    ~STreeMemoryCache()
    {
        while (m_iCount > 0)
        {
            void* pMemory = m_pSlots[--m_iCount];
            // The memory was poisoned when it was cached and must be opened again before the heap
            // gets it back.
            ASAN_UNPOISON_MEMORY_REGION(pMemory, sizeof(CXMLValueTree));
            ::operator delete(pMemory);
        }
        // Trees dropped by later thread-exit code go back to the heap.
        m_bClosed = true;
    }
};

// One cache for each thread, so no lock is needed. A tree's memory goes to the cache of the thread
// that drops it, which may not be the one that made it.
thread_local STreeMemoryCache t_TreeMemory;
}

void* CXMLValueTree::operator new(size_t uiBytes)
{
    STreeMemoryCache& cache = t_TreeMemory;
    // The slots hold blocks of exactly this size, so any other request goes to the heap. The block
    // cached last is handed out first.
    if (uiBytes == sizeof(CXMLValueTree) && cache.m_iCount > 0)
    {
        void* pMemory = cache.m_pSlots[--cache.m_iCount];
        ASAN_UNPOISON_MEMORY_REGION(pMemory, sizeof(CXMLValueTree));
        return pMemory;
    }
    return ::operator new(uiBytes);
}

void CXMLValueTree::operator delete(void* pMemory) noexcept
{
    STreeMemoryCache& cache = t_TreeMemory;
    // A full cache, or one already closed at thread exit, sends the memory to the heap instead.
    if (pMemory && !cache.m_bClosed && cache.m_iCount < STreeMemoryCache::SLOTS)
    {
        ASAN_POISON_MEMORY_REGION(pMemory, sizeof(CXMLValueTree));
        cache.m_pSlots[cache.m_iCount++] = pMemory;
        return;
    }
    ::operator delete(pMemory);
}

// Destroys the node with everything below it, but does not take it out of its parent's list.
// Callers must do that themselves and not follow the pointer afterwards.
void CXMLValueTree::DestroyNode(SXMLNode* pNode)
{
    if (!pNode)
        return;
    // Depth first with an explicit stack: a tree may be far deeper than a
    // thread's stack could follow by recursion.
    std::vector<SXMLNode*> pending;
    pending.push_back(pNode);
    while (!pending.empty())
    {
        SXMLNode* pCurrent = pending.back();
        pending.pop_back();
        // The children are noted before anything is freed, because the list naming them is given
        // back a few lines below.
        pending.insert(pending.end(), pCurrent->m_Children.begin(), pCurrent->m_Children.end());
        pCurrent->m_wszName.Release(m_Arena);
        pCurrent->m_wszText.Release(m_Arena);
        pCurrent->m_Attributes.Free(m_Arena);
        pCurrent->m_Children.Free(m_Arena);
        pCurrent->~SXMLNode();
        m_Arena.deallocate(pCurrent, sizeof(SXMLNode), alignof(SXMLNode));
    }
}

// Installs the new root before destroying the old one. Null leaves the tree without a root, and
// passing the current root again destroys nothing.
void CXMLValueTree::SetRoot(SXMLNode* pRoot)
{
    SXMLNode* pOld = m_pRoot;
    m_pRoot = pRoot;
    if (pRoot)
    {
        pRoot->m_pParent.SetTree(this);
        pRoot->m_iPosition = 0;
    }
    if (pOld != pRoot)
        DestroyNode(pOld);
}

// ---------------------------------------------------------------------------
// CXMLDocument

CXMLDocument::CXMLDocument() : m_pTree(new CXMLValueTree) {}

// Copies share one tree, so a change made through one document shows in the others. The relaxed
// increment is enough because the source holds a reference and keeps the tree alive meanwhile.
CXMLDocument::CXMLDocument(const CXMLDocument& other) : m_pTree(other.m_pTree)
{
    m_pTree->m_iRefCount.fetch_add(1, std::memory_order_relaxed);
}

CXMLDocument& CXMLDocument::operator=(const CXMLDocument& other)
{
    if (m_pTree == other.m_pTree)
        return *this;
    other.m_pTree->m_iRefCount.fetch_add(1, std::memory_order_relaxed);
    ReleaseTree();
    m_pTree = other.m_pTree;
    return *this;
}

// Swapping hands the old tree to the other document, which drops its reference when it is itself
// destroyed or reassigned.
CXMLDocument& CXMLDocument::operator=(CXMLDocument&& other) noexcept
{
    std::swap(m_pTree, other.m_pTree);
    return *this;
}

CXMLDocument::~CXMLDocument() { ReleaseTree(); }

void CXMLDocument::ReleaseTree()
{
    // The count before the decrement is tested, so 1 means this was the last holder. The acquire
    // and release order makes the writes of other holders visible before the tree is deleted.
    if (m_pTree->m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete m_pTree;
    // The null is for the moment between: operator= stores the next tree at once, and otherwise
    // the document is being destroyed.
    m_pTree = nullptr;
}

CXMLElement CXMLDocument::CreateRoot(WideStringView wsName, const char16_t* wszNamespaceURI)
{
    TRACE_FRAME("EXML::CR");
    // Made whole before the old root goes: the name or namespace may be
    // texts of the old tree.
    SXMLNode* pRoot = m_pTree->NewNode(wsName);
    CXMLElement root(pRoot);
    // A null or empty URI means no declaration is written, and the root gets just its name.
    if (wszNamespaceURI && *wszNamespaceURI)
    {
        // A root that declares its namespace is a message, which gets
        // children next.
        m_pTree->ReserveRooms(pRoot, ROOT_ATTRIBUTE_ROOM, CXMLValueTree::FIRST_CHILDREN_ROOM);
        // Mostly the product's namespace, whose length is known. The new
        // root has neither attributes nor a parent: no declaration in scope
        // to look for first.
        const WideStringView wsvURI =
            wszNamespaceURI == XML_PRODUCT_NAMESPACE ? XML_PRODUCT_NAMESPACE_VIEW : WideStringView(wszNamespaceURI);
        // The product's prefix, mostly: its units are compared in place, and
        // the declaration goes into the empty room just made as its first
        // entry, with no order to keep.
        if (HasProductPrefix(wsName))
        {
            // Read after the rooms were reserved, since reserving changes the word.
            const uintptr_t uiRooms = pRoot->m_Rooms.GetAddress();
            SXMLRooms::Attributes(uiRooms)[0] = CXMLAttributeMap::SAttribute(
                CXMLTreeText::Copy(m_pTree->m_Arena, XML_PRODUCT_DECLARATION_VIEW), CXMLTreeText::Copy(m_pTree->m_Arena, wsvURI));
            // The entry was written past the map's own methods, so the count has to be raised by
            // hand or the entry would stay unseen.
            SXMLRooms::AttributeHeaderIfAny(uiRooms)->m_uiSize = 1;
            m_pTree->SetRoot(pRoot);
            return root;
        }
        CDeclarationName declaration(PrefixOf(wsName));
        // The tree is passed along because SetRoot, which ties the node to it, has not run yet.
        pRoot->m_Attributes.SetInTree(declaration.Get(), wsvURI, m_pTree);
    }
    m_pTree->SetRoot(pRoot);
    return root;
}

CXMLElement CXMLDocument::GetRoot() const { return CXMLElement(m_pTree->m_pRoot); }

bool CXMLDocument::GetWriteDeclaration() const { return m_pTree->m_bWriteDeclaration; }

void CXMLDocument::SetWriteDeclaration(bool bWrite) { m_pTree->m_bWriteDeclaration = bWrite; }

// Adds to the map without clearing it, with the default namespace under the empty key. If a prefix
// is declared more than once, the last declaration in document order stays.
void CXMLDocument::GetNamespacePrefixes(std::map<WideString, WideString>& prefixes) const
{
    TRACE_FRAME("EXML::GNSPFX");
    if (!m_pTree->m_pRoot)
        return;
    // Document order: an element before its children, children in order.
    std::vector<const SXMLNode*> pending{m_pTree->m_pRoot};
    while (!pending.empty())
    {
        const SXMLNode* pNode = pending.back();
        pending.pop_back();
        for (const auto& [wsName, wsValue] : pNode->m_Attributes)
        {
            WideStringView wsDeclaration(wsName);
            // "xmlns:" is 6 units long, so "xmlns:a" gives key "a", and a declaration with nothing
            // after the colon is passed over.
            if (wsDeclaration == u"xmlns")
                prefixes[WideString()].assign(wsValue);
            else if (wsDeclaration.size() > 6 && wsDeclaration.starts_with(u"xmlns:"))
                prefixes[WideString(wsDeclaration.substr(6))].assign(wsValue);
        }
        // Pushed in reverse, so that the first child is on top of the stack and comes off next.
        pending.insert(pending.end(), pNode->m_Children.rbegin(), pNode->m_Children.rend());
    }
}

// ---------------------------------------------------------------------------
// CXMLElement: structure and navigation

bool CXMLElement::GetName(WideString& wsName) const
{
    if (!m_pNode)
    {
        wsName.clear();
        return false;
    }
    wsName = m_pNode->m_wszName;
    return true;
}

// Returns false when the prefix is unbound, yet the local name is filled in even then and the URI
// is empty. An invalid handle clears both.
bool CXMLElement::SplitName(WideString& wsLocalName, WideString& wsNamespaceURI) const
{
    TRACE_FRAME("XE::SN");
    wsNamespaceURI.clear();
    if (!m_pNode)
    {
        wsLocalName.clear();
        return false;
    }
    wsLocalName.assign(LocalPartOf(m_pNode->m_wszName));
    const CXMLTreeText* pURI = ResolvePrefix(m_pNode, PrefixOf(m_pNode->m_wszName));
    if (!pURI)
        return false;
    wsNamespaceURI = *pURI;
    return true;
}

CXMLElement CXMLElement::GetFirstChild() const
{
    if (!m_pNode || m_pNode->m_Children.empty())
        return CXMLElement();
    return CXMLElement(std::as_const(m_pNode->m_Children).front());
}

CXMLElement CXMLElement::GetNextSibling() const
{
    // The root has no parent and so no siblings; GetNextSibling answers it with an invalid handle.
    if (!m_pNode || !m_pNode->m_pParent)
        return CXMLElement();
    // The stored position stands in for a search through the parent's list, so it must be kept
    // exact by whatever adds or removes children.
    size_t uiNext = static_cast<size_t>(m_pNode->m_iPosition) + 1;
    const auto& siblings = m_pNode->m_pParent->m_Children;
    return uiNext < siblings.size() ? CXMLElement(siblings[uiNext]) : CXMLElement();
}

CXMLElement CXMLElement::GetChild(WideStringView wsName) const
{
    if (!m_pNode)
        return CXMLElement();
    for (SXMLNode* pChild : m_pNode->m_Children)
    {
        // The whole name is compared, prefix included, and the first match in order is returned.
        if (XMLTextEquals(pChild->m_wszName, wsName))
            return CXMLElement(pChild);
    }
    return CXMLElement();
}

CXMLElement CXMLElement::GetChildByParts(WideStringView wsLocalName, WideStringView wsNamespaceURI) const
{
    TRACE_FRAME("XE::GCBP");
    if (!m_pNode)
        return CXMLElement();
    for (SXMLNode* pChild : m_pNode->m_Children)
    {
        // The local name is compared first, as it is cheaper than looking for a declaration up the
        // tree.
        if (!XMLTextEquals(LocalPartOf(pChild->m_wszName), wsLocalName))
            continue;
        // Resolved from the child, not from this element, so that a declaration on the child
        // itself counts.
        const CXMLTreeText* pURI = ResolvePrefix(pChild, PrefixOf(pChild->m_wszName));
        if (pURI && XMLTextEquals(*pURI, wsNamespaceURI))
            return CXMLElement(pChild);
    }
    return CXMLElement();
}

CXMLElement CXMLElement::AddChild(WideStringView wsName, const char16_t* wszNamespaceURI)
{
    if (!m_pNode)
        return CXMLElement();
    // The child is attached before its namespace is declared, so the search for an existing
    // declaration can climb to the ancestors. If a parent already binds the prefix to this URI,
    // the child gets no attribute.
    CXMLElement child(m_pNode->m_pTree->CreateNode(wsName, m_pNode));
    if (wszNamespaceURI && *wszNamespaceURI)
        child.DeclareNamespace(PrefixOf(wsName), wszNamespaceURI);
    return child;
}

// An existing child is matched by name alone; the URI matters just when a child has to be made.
// Without bCreate a missing child gives an invalid handle.
CXMLElement CXMLElement::GetOrAddChild(WideStringView wsName, const char16_t* wszNamespaceURI, bool bCreate)
{
    CXMLElement child = GetChild(wsName);
    if (!child.IsValid() && bCreate)
        child = AddChild(wsName, wszNamespaceURI);
    return child;
}

// Copies the element with all below it, from this tree or another, and appends it as the last
// child. Declarations come along when they sit on copied elements; a prefix bound above the source
// must be bound at the destination as well.
CXMLElement CXMLElement::AddChildCopy(const CXMLElement& source)
{
    TRACE_FRAME("XE::ACC");
    if (!m_pNode || !source.m_pNode)
        return CXMLElement();
    CXMLValueTree* pTree = m_pNode->m_pTree;
    // The copy is built apart and attached at the end, so copying an element
    // into its own subtree copies the subtree as it was.
    auto copyNode = [pTree](const SXMLNode* pSource) {
        SXMLNode* pCopy = pTree->NewNode(pSource->m_wszName);
        pCopy->m_Attributes = pSource->m_Attributes;
        pCopy->m_wszText = CXMLTreeText::Copy(pTree->m_Arena, pSource->m_wszText);
        // Room for all children at once, so the appends below need not regrow the list.
        pCopy->m_Children.reserve(pSource->m_Children.size());
        return pCopy;
    };
    SXMLNode* pTop = copyNode(source.m_pNode);
    std::vector<std::pair<const SXMLNode*, SXMLNode*>> pending{{source.m_pNode, pTop}};
    while (!pending.empty())
    {
        auto [pSource, pCopy] = pending.back();
        pending.pop_back();
        // Children are created in order here, so positions come out right;
        // their subtrees are filled in later from the stack.
        for (const SXMLNode* pChild : pSource->m_Children)
        {
            SXMLNode* pChildCopy = copyNode(pChild);
            CXMLValueTree::AppendChild(pCopy, pChildCopy);
            pending.emplace_back(pChild, pChildCopy);
        }
    }
    CXMLValueTree::AppendChild(m_pNode, pTop);
    return CXMLElement(pTop);
}

// Removes every direct child of this name and returns how many there were. Deeper descendants of
// the same name stay unless a removed child holds them.
int32_t CXMLElement::RemoveChildren(WideStringView wsName)
{
    TRACE_FRAME("XE::RC");
    if (!m_pNode)
        return 0;
    auto& children = m_pNode->m_Children;
    // Kept children move to the front in order, removed ones gather behind
    // them, and are destroyed only after the last comparison: the name may be
    // a child's own.
    size_t uiKept = 0;
    for (size_t i = 0; i < children.size(); ++i)
    {
        // With children a, x, b, x and the name x, a stays, b swaps with the first x, and the list
        // ends as a, b, x, x with uiKept at 2.
        if (!XMLTextEquals(children[i]->m_wszName, wsName))
            std::swap(children[uiKept++], children[i]);
    }
    const auto iRemoved = static_cast<int32_t>(children.size() - uiKept);
    if (iRemoved == 0)
        return 0;
    for (size_t i = uiKept; i < children.size(); ++i)
        m_pNode->m_pTree->DestroyNode(children[i]);
    // The list still points at destroyed nodes until it is cut here, so nothing may walk it in
    // between.
    children.resize(uiKept);
    // Kept children may have moved forward, like b from 2 to 1 in the case above, and their stored
    // positions must follow.
    Renumber(m_pNode);
    return iRemoved;
}

bool CXMLElement::RemoveLastChild()
{
    TRACE_FRAME("XE::RLC");
    if (!m_pNode || m_pNode->m_Children.empty())
        return false;
    SXMLNode* pLast = std::as_const(m_pNode->m_Children).back();
    // Taken off the list before it is destroyed. The children before it keep their places, so no
    // renumbering is needed.
    m_pNode->m_Children.pop_back();
    m_pNode->m_pTree->DestroyNode(pLast);
    return true;
}

void CXMLElement::DeclareNamespace(WideStringView wsPrefix, WideStringView wsNamespaceURI)
{
    if (!m_pNode)
        return;
    // Both "a" and "a:" are accepted as the prefix; one trailing colon is dropped.
    if (wsPrefix.ends_with(u':'))
        wsPrefix.remove_suffix(1);
    auto declare = [this, wsNamespaceURI](WideStringView wsvDeclaration) {
        // Nothing is written if the binding in scope is already this URI. If the prefix is
        // unbound, or bound to another URI further up, the declaration goes on this element and
        // hides the outer one below here.
        const CXMLTreeText* pURI = ResolveDeclaration(m_pNode, wsvDeclaration);
        if (pURI && XMLTextEquals(*pURI, wsNamespaceURI))
            return;
        m_pNode->m_Attributes.SetInTree(wsvDeclaration, wsNamespaceURI, m_pNode->Tree());
    };
    // The product's declaration name exists as a constant, so it need not be put together.
    if (XMLTextEquals(wsPrefix, XML_PRODUCT_PREFIX_VIEW))
    {
        declare(XML_PRODUCT_DECLARATION_VIEW);
        return;
    }
    CDeclarationName declaration(wsPrefix);
    declare(declaration.Get());
}

// ---------------------------------------------------------------------------
// CXMLElement: text and attributes as wide strings

void CXMLElement::SetText(WideStringView wsText)
{
    if (!m_pNode)
        return;
    // Copied before the old text goes: the new one may be a view of it. The
    // tree is looked up only for a copy made or given back.
    SXMLNode* pNode = m_pNode;
    auto arena = [pNode]() -> CDocumentArena& { return pNode->Tree()->m_Arena; };
    CXMLTreeText old = pNode->m_wszText;
    pNode->m_wszText = CXMLTreeText::CopyInto(arena, wsText);
    // Constant texts belong to the program and not to the arena, so just a copy is given back.
    if (old.IsCopy())
        old.Release(arena());
}

bool CXMLElement::GetText(WideString& wsText) const
{
    // An invalid handle leaves the output as it was, unlike GetName, which clears it.
    if (!m_pNode)
        return false;
    wsText = m_pNode->m_wszText;
    return true;
}

void SetElementTextFromCString(CXMLElement element, const char16_t* wszText)
{
    // Null is taken as the empty text, since a view cannot be built from a null pointer.
    element.SetText(wszText ? WideStringView(wszText) : WideStringView());
}

// The namespace URI is ignored and declares nothing: the attribute is stored under wsName as
// given, and an existing value is replaced.
void CXMLElement::SetAttribute(WideStringView wsName, const char16_t*, WideStringView wsValue)
{
    if (m_pNode)
        m_pNode->m_Attributes.Set(wsName, wsValue);
}

void SetAttributeFromCString(CXMLElement element, WideStringView wsName, const char16_t* wszNamespaceURI,
                             const char16_t* wszValue)
{
    // A null value stores an empty attribute; it does not remove one.
    element.SetAttribute(wsName, wszNamespaceURI, wszValue ? WideStringView(wszValue) : WideStringView());
}

bool CXMLElement::GetAttribute(WideStringView wsName, WideString& wsValue) const
{
    if (!m_pNode)
        return false;
    const CXMLTreeText* pValue = m_pNode->m_Attributes.Find(wsName);
    if (!pValue)
        return false;
    wsValue = *pValue;
    return true;
}

// Walks the attributes in name order and returns the first whose local part and resolved URI both
// match. The output is untouched when none does.
bool CXMLElement::GetAttributeNS(WideStringView wsLocalName, WideStringView wsNamespaceURI, WideString& wsValue) const
{
    TRACE_FRAME("XE::GANS");
    if (!m_pNode)
        return false;
    for (const auto& [wsName, wsAttributeValue] : m_pNode->m_Attributes)
    {
        if (!XMLTextEquals(LocalPartOf(wsName), wsLocalName))
            continue;
        // Prefixes are resolved from the element that carries the attribute, so its own
        // declarations count before those of its ancestors.
        const CXMLTreeText* pURI = ResolvePrefix(m_pNode, PrefixOf(wsName));
        if (pURI && XMLTextEquals(*pURI, wsNamespaceURI))
        {
            wsValue = wsAttributeValue;
            return true;
        }
    }
    return false;
}
