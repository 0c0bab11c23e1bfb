#pragma once
// The in-memory XML document: a counted tree of element nodes, each with a
// qualified name, ordered attributes, owned children and one text string.
// CXMLDocument is the counted handle on a tree; CXMLElement is a light,
// non-owning handle on one node. Text conversion is in XMLText.cpp.

#include "documents/DocumentArena.h"
#include "documents/ProgramConstants.h"
#include "foundation/WideText.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <memory_resource>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class CXMLValueTree;
class CXMLElement;

// Received XML comes from peers and threads have small stacks: the parser
// refuses deeper documents, and every walk over a tree uses an explicit stack.
constexpr int32_t XML_MAX_PARSE_DEPTH = 256;

// Equality of two names or texts. Equal units are equal bytes, so the units are
// compared eight bytes at a time, in place (the standard traits compare
// char16_t one unit at a time); every lookup by name goes through here. Names
// of one length mostly differ near their end (they share "kzt:"), so the last
// eight bytes go first.
inline bool XMLTextEquals(WideStringView wsvA, WideStringView wsvB)
{
    if (wsvA.size() != wsvB.size())
        return false;
    // The same units: a constant a tree points at, asked for by its own
    // address.
    if (wsvA.data() == wsvB.data())
        return true;
    const size_t uiBytes = wsvA.size() * sizeof(char16_t);
    const char* pA = reinterpret_cast<const char*>(wsvA.data());
    const char* pB = reinterpret_cast<const char*>(wsvB.data());
    auto equalAt = [pA, pB](size_t uiOffset, auto block) {
        decltype(block) a, b;
        std::memcpy(&a, pA + uiOffset, sizeof(a));
        std::memcpy(&b, pB + uiOffset, sizeof(b));
        return a == b;
    };
    if (uiBytes >= 8)
    {
        if (!equalAt(uiBytes - 8, uint64_t()))
            return false;
        for (size_t i = 0; i + 8 < uiBytes; i += 8)
        {
            if (!equalAt(i, uint64_t()))
                return false;
        }
        return true;
    }
    if (uiBytes >= 4)
        return equalAt(0, uint32_t()) && equalAt(uiBytes - 4, uint32_t());
    return uiBytes == 0 || equalAt(0, uint16_t());
}

// Ordinal order of two unit strings, four units at a time: the names of one
// element share long prefixes ("kzt:"), and the standard traits compare
// char16_t one unit at a time.
inline __attribute__((always_inline)) int XMLCompareUnits(WideStringView wsvA, WideStringView wsvB)
{
    const char16_t* pA = wsvA.data();
    const char16_t* pB = wsvB.data();
    const size_t uiCommon = std::min(wsvA.size(), wsvB.size());
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little)
    {
        for (; i + 4 <= uiCommon; i += 4)
        {
            uint64_t ullA, ullB;
            std::memcpy(&ullA, pA + i, sizeof(ullA));
            std::memcpy(&ullB, pB + i, sizeof(ullB));
            if (ullA != ullB)
            {
                // The lowest differing bit lies in the first differing unit.
                i += static_cast<size_t>(std::countr_zero(ullA ^ ullB)) / 16;
                return pA[i] < pB[i] ? -1 : 1;
            }
        }
    }
    for (; i < uiCommon; ++i)
    {
        if (pA[i] != pB[i])
            return pA[i] < pB[i] ? -1 : 1;
    }
    return wsvA.size() == wsvB.size() ? 0 : (wsvA.size() < wsvB.size() ? -1 : 1);
}

// Copies bytes to fresh memory. Names and values are mostly a few dozen
// bytes: copied in place with overlapping words, not through a library call.
inline void XMLCopyBytes(char* pTo, const char* pFrom, size_t uiBytes)
{
    auto copyAt = [pTo, pFrom](size_t uiOffset, auto block) {
        std::memcpy(&block, pFrom + uiOffset, sizeof(block));
        std::memcpy(pTo + uiOffset, &block, sizeof(block));
    };
    struct SBlock16
    {
        uint64_t m_a, m_b;
    };
    if (uiBytes > 64)
    {
        std::memcpy(pTo, pFrom, uiBytes);
    }
    else if (uiBytes > 32)
    {
        copyAt(0, SBlock16());
        copyAt(16, SBlock16());
        copyAt(uiBytes - 32, SBlock16());
        copyAt(uiBytes - 16, SBlock16());
    }
    else if (uiBytes > 16)
    {
        copyAt(0, SBlock16());
        copyAt(uiBytes - 16, SBlock16());
    }
    else if (uiBytes >= 8)
    {
        copyAt(0, uint64_t());
        copyAt(uiBytes - 8, uint64_t());
    }
    else if (uiBytes >= 4)
    {
        copyAt(0, uint32_t());
        copyAt(uiBytes - 4, uint32_t());
    }
    else if (uiBytes >= 2)
    {
        copyAt(0, uint16_t());
        copyAt(uiBytes - 2, uint16_t());
    }
    else if (uiBytes == 1)
    {
        *pTo = *pFrom;
    }
}

// The same for UTF-16 units.
inline void XMLCopyUnits(char16_t* pOut, const char16_t* pIn, size_t uiUnits)
{
    XMLCopyBytes(reinterpret_cast<char*>(pOut), reinterpret_cast<const char*>(pIn), uiUnits * sizeof(char16_t));
}

// Memory of one tree: the documents arena (documents/DocumentArena.h).
using CXMLArena = CDocumentArena;

// An element name, attribute name, attribute value or element text: units
// always followed by a terminating 0. A parsed tree's texts lie in memory the
// tree holds for all of them ("borrowed", never given back one by one): the
// tree's own copy of wide input, unescaped there in place, or the blocks that
// UTF-8 input is decoded into; texts set later are copied into the tree's
// arena and given back when their node or attribute goes, unless they are
// program constants (literals), which are borrowed as they are.
//
// One word: the units' address (user space addresses take 47 bits, and units
// lie on even addresses, so the lowest bit marks a borrowed text) and the
// length in the top 16 bits. A text of LONG_TEXT units or more is copied into
// the arena behind a word that holds its length. Every node holds two texts and
// every attribute two, so their size is most of a parsed tree's.
class CXMLTreeText
{
public:
    CXMLTreeText() = default;

    const char16_t* data() const { return reinterpret_cast<const char16_t*>(m_uiBits & ADDRESS_BITS); }
    const char16_t* c_str() const { return data(); }
    size_t size() const
    {
        const size_t uiLength = m_uiBits >> LENGTH_SHIFT;
        if (uiLength != LONG_TEXT) [[likely]]
            return uiLength;
        size_t uiLong;
        std::memcpy(&uiLong, data() - HEADER_UNITS, sizeof(uiLong));
        return uiLong;
    }
    size_t length() const { return size(); }
    // size() == uiLength, for a length known when compiling: one compare of
    // the length field below LONG_TEXT.
    __attribute__((always_inline)) bool HasLength(size_t uiLength) const
    {
        if (uiLength < LONG_TEXT)
            return (m_uiBits >> LENGTH_SHIFT) == uiLength;
        return size() == uiLength;
    }
    bool empty() const { return size() == 0; }
    const char16_t* begin() const { return data(); }
    const char16_t* end() const { return data() + size(); }
    char16_t operator[](size_t uiIndex) const { return data()[uiIndex]; }
    operator WideStringView() const { return WideStringView(data(), size()); }

    // The units copied into the arena, terminated; the empty text costs nothing.
    // Terminated units in the program's constants (the names and enumeration
    // texts records write, given as literals) are pointed at, not copied.
    static __attribute__((always_inline)) CXMLTreeText Copy(CDocumentArena& arena, WideStringView wsText)
    {
        CXMLTreeText text;
        if (TakeWithoutCopy(wsText, text))
            return text;
        return CopyUnits(arena, wsText.data(), wsText.size());
    }
    // Copy for a caller that finds the arena only when it is needed: fnArena()
    // gives it.
    template <typename FArena>
    static __attribute__((always_inline)) CXMLTreeText CopyInto(FArena fnArena, WideStringView wsText)
    {
        CXMLTreeText text;
        if (TakeWithoutCopy(wsText, text))
            return text;
        return CopyUnits(fnArena(), wsText.data(), wsText.size());
    }
    // The empty text and program constants, which need no copy.
    static __attribute__((always_inline)) bool TakeWithoutCopy(WideStringView wsText, CXMLTreeText& text)
    {
        if (wsText.empty())
        {
            text = CXMLTreeText();
            return true;
        }
        const size_t uiLength = wsText.size();
        if (IsProgramConstant(wsText.data(), (uiLength + 1) * sizeof(char16_t)) && uiLength < LONG_TEXT &&
            (reinterpret_cast<uintptr_t>(wsText.data()) & BORROWED) == 0 && wsText.data()[uiLength] == 0)
        {
            text = CXMLTreeText(wsText.data(), uiLength, true);
            return true;
        }
        return false;
    }
    // The text of a number as CXMLValueText writes it ("%lld"), laid out in
    // the arena at once (XMLElementValues.cpp).
    static CXMLTreeText Number(CDocumentArena& arena, int64_t llValue);
    // "True" or "False", as CXMLValueText writes a boolean: constants, which
    // the tree points at.
    static CXMLTreeText Boolean(bool bValue)
    {
        return bValue ? CXMLTreeText(TRUE_TEXT, std::size(TRUE_TEXT) - 1, true)
                      : CXMLTreeText(FALSE_TEXT, std::size(FALSE_TEXT) - 1, true);
    }
    static constexpr char16_t TRUE_TEXT[] = u"True";
    static constexpr char16_t FALSE_TEXT[] = u"False";
    // Whether Release gives anything back.
    bool IsCopy() const { return (m_uiBits & BORROWED) == 0 && data() != EMPTY; }
    // The copy itself, out of line: most names written are borrowed.
    __attribute__((noinline)) static CXMLTreeText CopyUnits(CDocumentArena& arena, const char16_t* pUnits, size_t uiLength)
    {
        const size_t uiHeader = uiLength >= LONG_TEXT ? HEADER_UNITS : 0;
        char16_t* pBlock = static_cast<char16_t*>(arena.Allocate((uiHeader + uiLength + 1) * sizeof(char16_t)));
        if (uiHeader != 0)
            std::memcpy(pBlock, &uiLength, sizeof(uiLength));
        char16_t* pCopy = pBlock + uiHeader;
        XMLCopyUnits(pCopy, pUnits, uiLength);
        pCopy[uiLength] = 0;
        return CXMLTreeText(pCopy, uiLength, false);
    }
    // Units of the tree's own input copy, terminated there; never released.
    // A long one is copied, since its length needs a word of its own.
    static CXMLTreeText Borrow(CDocumentArena& arena, const char16_t* pUnits, size_t uiLength)
    {
        if (uiLength >= LONG_TEXT) [[unlikely]]
            return Copy(arena, WideStringView(pUnits, uiLength));
        return uiLength == 0 ? CXMLTreeText() : CXMLTreeText(pUnits, uiLength, true);
    }
    // Gives a copied text's units back to the arena.
    void Release(CDocumentArena& arena) const
    {
        if (!IsCopy())
            return;
        const size_t uiLength = size();
        const size_t uiHeader = uiLength >= LONG_TEXT ? HEADER_UNITS : 0;
        arena.deallocate(const_cast<char16_t*>(data()) - uiHeader, (uiHeader + uiLength + 1) * sizeof(char16_t));
    }

    friend bool operator==(const CXMLTreeText& a, const CXMLTreeText& b)
    {
        return XMLTextEquals(WideStringView(a), WideStringView(b));
    }
    friend bool operator==(const CXMLTreeText& a, WideStringView b) { return XMLTextEquals(WideStringView(a), b); }

private:
    static constexpr uint64_t BORROWED = 1;
    static constexpr unsigned LENGTH_SHIFT = 48;
    static constexpr uint64_t ADDRESS_BITS = ((uint64_t(1) << LENGTH_SHIFT) - 1) & ~BORROWED;
    static constexpr size_t LONG_TEXT = 0xFFFF;
    static constexpr size_t HEADER_UNITS = sizeof(size_t) / sizeof(char16_t);
    static constexpr char16_t EMPTY[1] = {0};

    __attribute__((always_inline)) CXMLTreeText(const char16_t* pUnits, size_t uiLength, bool bBorrowed)
    {
        const auto uiAddress = reinterpret_cast<uintptr_t>(pUnits);
        // Never so on the systems we build for; refused rather than cut.
        if ((uiAddress & ~ADDRESS_BITS) != 0) [[unlikely]]
            throw std::bad_alloc();
        const uint64_t uiLengthField = uiLength < LONG_TEXT ? uiLength : LONG_TEXT;
        m_uiBits = uiAddress | (uiLengthField << LENGTH_SHIFT) | (bBorrowed ? BORROWED : 0);
    }

    uint64_t m_uiBits = reinterpret_cast<uintptr_t>(EMPTY);
};

struct SXMLNode;

// What the items of a node's children start with: the tree the node belongs
// to (a child finds its tree through its parent's list, so that a node needs
// no word of its own for it), their count and room.
struct SXMLChildRoomHeader
{
    CXMLValueTree* m_pTree;
    uint32_t m_uiSize;
    uint32_t m_uiCapacity;
};

// What the items of a node's attributes start with: their count and room.
struct SXMLAttributeRoomHeader
{
    uint32_t m_uiSize;
    uint32_t m_uiCapacity;
};

// A word of a node that holds an address in its low 48 bits (user space
// addresses take 47) and 16 spare bits above it, which carry half of the
// node's index among its parent's children (CXMLNodePosition).
class CXMLAddressWord
{
public:
    uintptr_t GetAddress() const { return m_uiBits & ADDRESS_BITS; }
    // The spare bits stay as they are.
    void SetAddress(uintptr_t uiAddress)
    {
        // Never so on the systems we build for; refused rather than cut.
        if ((uiAddress & ~ADDRESS_BITS) != 0) [[unlikely]]
            throw std::bad_alloc();
        m_uiBits = (m_uiBits & ~ADDRESS_BITS) | uiAddress;
    }
    // Address and spare bits at once, for a word written whole.
    void Set(uintptr_t uiAddress, uint32_t uiSpare)
    {
        if ((uiAddress & ~ADDRESS_BITS) != 0) [[unlikely]]
            throw std::bad_alloc();
        m_uiBits = uiAddress | (static_cast<uintptr_t>(uiSpare & 0xFFFF) << SPARE_SHIFT);
    }
    uint32_t GetSpare() const { return static_cast<uint32_t>(m_uiBits >> SPARE_SHIFT); }
    void SetSpare(uint32_t uiSpare)
    {
        m_uiBits = GetAddress() | (static_cast<uintptr_t>(uiSpare & 0xFFFF) << SPARE_SHIFT);
    }

private:
    static constexpr unsigned SPARE_SHIFT = 48;
    static constexpr uintptr_t ADDRESS_BITS = (uintptr_t(1) << SPARE_SHIFT) - 1;

    uintptr_t m_uiBits = 0;
};

// The size of a node (static_assert below): a room of children may hold the
// nodes themselves.
constexpr size_t XML_NODE_SIZE = 32;
// The offset of the word of a node's rooms (SXMLRooms) within SXMLNode.
constexpr size_t XML_NODE_ROOMS_OFFSET = 16;

// A position in a node's children, read as the child's address: the room
// holds either the children's addresses or, as a parsed tree lays them out,
// the children themselves one after the other.
class CXMLChildIterator
{
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = SXMLNode*;
    using difference_type = std::ptrdiff_t;
    using pointer = SXMLNode* const*;
    using reference = SXMLNode*;

    CXMLChildIterator() = default;
    CXMLChildIterator(uintptr_t uiAt, bool bNodes) : m_uiAt(uiAt), m_uiStride(bNodes ? XML_NODE_SIZE : sizeof(SXMLNode*))
    {
    }

    SXMLNode* operator*() const
    {
        if (m_uiStride == sizeof(SXMLNode*))
            return *reinterpret_cast<SXMLNode* const*>(m_uiAt);
        return reinterpret_cast<SXMLNode*>(m_uiAt);
    }
    SXMLNode* operator[](difference_type iOffset) const { return *(*this + iOffset); }
    CXMLChildIterator& operator++()
    {
        m_uiAt += m_uiStride;
        return *this;
    }
    CXMLChildIterator operator++(int)
    {
        CXMLChildIterator old = *this;
        m_uiAt += m_uiStride;
        return old;
    }
    CXMLChildIterator& operator--()
    {
        m_uiAt -= m_uiStride;
        return *this;
    }
    CXMLChildIterator operator--(int)
    {
        CXMLChildIterator old = *this;
        m_uiAt -= m_uiStride;
        return old;
    }
    CXMLChildIterator& operator+=(difference_type iOffset)
    {
        m_uiAt += static_cast<uintptr_t>(iOffset * static_cast<difference_type>(m_uiStride));
        return *this;
    }
    CXMLChildIterator& operator-=(difference_type iOffset) { return *this += -iOffset; }
    friend CXMLChildIterator operator+(CXMLChildIterator it, difference_type iOffset) { return it += iOffset; }
    friend CXMLChildIterator operator+(difference_type iOffset, CXMLChildIterator it) { return it += iOffset; }
    friend CXMLChildIterator operator-(CXMLChildIterator it, difference_type iOffset) { return it -= iOffset; }
    friend difference_type operator-(const CXMLChildIterator& a, const CXMLChildIterator& b)
    {
        return (static_cast<difference_type>(a.m_uiAt) - static_cast<difference_type>(b.m_uiAt)) /
               static_cast<difference_type>(a.m_uiStride);
    }
    friend bool operator==(const CXMLChildIterator& a, const CXMLChildIterator& b) { return a.m_uiAt == b.m_uiAt; }
    friend auto operator<=>(const CXMLChildIterator& a, const CXMLChildIterator& b) { return a.m_uiAt <=> b.m_uiAt; }

private:
    uintptr_t m_uiAt = 0;
    size_t m_uiStride = sizeof(SXMLNode*);
};

// The rooms of a node's attributes and children share one block of arena
// memory behind one word of the node, so that a node takes 32 bytes (the
// nodes are most of a parsed tree's memory). The block is laid out by what
// the node has; the word points at the items, its low bits tell the layout:
//   attributes only: [attribute header][attributes]           -> attributes
//   children only:   [child header][children]                 -> children, CHILDREN
//   both: [attributes][attribute header][child header][children]
//                                                             -> children, CHILDREN | BOTH
// Children in place (NODES, as a parsed tree lays them out) are the nodes
// themselves behind the child header: they are given back one by one, as
// their subtrees go, and the block is the part before them.
struct SXMLRooms
{
    using SAttribute = std::pair<CXMLTreeText, CXMLTreeText>;
    static constexpr uintptr_t NODES = 1;
    static constexpr uintptr_t CHILDREN = 2;
    static constexpr uintptr_t BOTH = 4;
    static constexpr uintptr_t TAGS = 7;

    static char* Items(uintptr_t uiBits) { return reinterpret_cast<char*>(uiBits & ~TAGS); }
    // Only with CHILDREN.
    static SXMLChildRoomHeader* ChildHeader(uintptr_t uiBits)
    {
        return reinterpret_cast<SXMLChildRoomHeader*>(Items(uiBits)) - 1;
    }
    static SXMLChildRoomHeader* ChildHeaderIfAny(uintptr_t uiBits)
    {
        return (uiBits & CHILDREN) != 0 ? ChildHeader(uiBits) : nullptr;
    }
    static SXMLAttributeRoomHeader* AttributeHeaderIfAny(uintptr_t uiBits)
    {
        if ((uiBits & CHILDREN) == 0)
            return uiBits != 0 ? reinterpret_cast<SXMLAttributeRoomHeader*>(Items(uiBits)) - 1 : nullptr;
        if ((uiBits & BOTH) == 0)
            return nullptr;
        return reinterpret_cast<SXMLAttributeRoomHeader*>(ChildHeader(uiBits)) - 1;
    }
    static SAttribute* Attributes(uintptr_t uiBits)
    {
        if ((uiBits & CHILDREN) == 0)
            return reinterpret_cast<SAttribute*>(Items(uiBits));
        if ((uiBits & BOTH) == 0)
            return nullptr;
        SXMLAttributeRoomHeader* pHeader = AttributeHeaderIfAny(uiBits);
        return reinterpret_cast<SAttribute*>(pHeader) - pHeader->m_uiCapacity;
    }
    static SXMLNode** Children(uintptr_t uiBits)
    {
        return (uiBits & CHILDREN) != 0 ? reinterpret_cast<SXMLNode**>(Items(uiBits)) : nullptr;
    }
    // The block in arena memory and its size; null without rooms.
    static void* Block(uintptr_t uiBits, size_t& uiBytes);
    // A new block of those capacities (none below its count) takes the items,
    // children in place by their addresses; the old block is given back.
    static void Rebuild(CXMLAddressWord& word, CXMLValueTree* pTree, CDocumentArena& arena,
                        size_t uiAttributeCapacity, size_t uiChildCapacity);
    static void Free(CXMLAddressWord& word, CDocumentArena& arena);
    // The node, without children yet, takes uiCount nodes laid out from
    // pFirst on in place, behind PrefixBytes() left free before pFirst: its
    // attributes move there.
    // Attributes kept apart by the parser (uiKept of them, the node then
    // having none in a room) come there instead.
    static void AdoptNodes(CXMLAddressWord& word, SXMLNode* pFirst, size_t uiCount, CXMLValueTree* pTree,
                           const SAttribute* pKept = nullptr, size_t uiKept = 0);
    // A node without rooms takes exactly these attributes and children, in
    // one block.
    static void Build(CXMLAddressWord& word, CXMLValueTree* pTree, const SAttribute* pAttributes, size_t uiAttributes,
                      SXMLNode* const* ppChildren, size_t uiChildren);
    // The room a node of so many attributes needs before its first child in
    // place.
    static constexpr size_t PrefixBytes(size_t uiAttributes)
    {
        return sizeof(SXMLChildRoomHeader) +
               (uiAttributes != 0 ? sizeof(SXMLAttributeRoomHeader) + uiAttributes * sizeof(SAttribute) : 0);
    }
};

// The room of a node's children or attributes: items in arena memory behind a
// header, with count and capacity in 32 bits, in the node's block of rooms
// (SXMLRooms). The arena is the one of the tree the owning node belongs to,
// found through the node (each list is a member of exactly one node), so that
// both take one word of the node, where a vector with its allocator takes
// four; the list itself takes no room.
//
// A parsed tree's children of one element mostly lie one after the other
// behind the room's header (HoldsNodes): the room then takes no word per
// child. Reading them is the same; a change of the list (or a reference to
// one of its items) first turns the room into one of addresses, and the nodes
// stay where they are.
template <typename TItem, size_t MEMBER_OFFSET, bool CHILDREN>
class CXMLNodeRoom
{
    using THeader = std::conditional_t<CHILDREN, SXMLChildRoomHeader, SXMLAttributeRoomHeader>;
    static_assert(sizeof(THeader) % alignof(TItem) == 0);
    // Items read by value where they may be nodes in place.
    using TRead = std::conditional_t<CHILDREN, TItem, const TItem&>;

public:
    using value_type = TItem;
    using iterator = std::conditional_t<CHILDREN, CXMLChildIterator, TItem*>;
    using const_iterator = std::conditional_t<CHILDREN, CXMLChildIterator, const TItem*>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    CXMLNodeRoom() = default;
    CXMLNodeRoom(const CXMLNodeRoom&) = delete;
    CXMLNodeRoom& operator=(const CXMLNodeRoom&) = delete;

    size_t size() const
    {
        const THeader* pHeader = HeaderIfAny();
        return pHeader ? pHeader->m_uiSize : 0;
    }
    size_t capacity() const
    {
        const THeader* pHeader = HeaderIfAny();
        return pHeader ? pHeader->m_uiCapacity : 0;
    }
    bool empty() const { return size() == 0; }
    // Whether the room holds its nodes in place rather than their addresses.
    bool HoldsNodes() const
    {
        if constexpr (CHILDREN)
            return (Bits() & (SXMLRooms::CHILDREN | SXMLRooms::NODES)) == (SXMLRooms::CHILDREN | SXMLRooms::NODES);
        else
            return false;
    }
    TItem* data()
    {
        MakeAddresses();
        return Items();
    }
    const TItem* data() const
        requires(!CHILDREN)
    {
        return Items();
    }
    iterator begin()
    {
        if constexpr (CHILDREN)
            return std::as_const(*this).begin();
        else
            return Items();
    }
    iterator end() { return begin() + static_cast<std::ptrdiff_t>(size()); }
    const_iterator begin() const
    {
        if constexpr (CHILDREN)
            return CXMLChildIterator(reinterpret_cast<uintptr_t>(Items()), HoldsNodes());
        else
            return Items();
    }
    const_iterator end() const { return begin() + static_cast<std::ptrdiff_t>(size()); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    TItem& operator[](size_t uiIndex)
    {
        MakeAddresses();
        return Items()[uiIndex];
    }
    __attribute__((always_inline)) TRead operator[](size_t uiIndex) const
    {
        if constexpr (CHILDREN)
        {
            if (HoldsNodes())
                return reinterpret_cast<TItem>(reinterpret_cast<char*>(Items()) + uiIndex * XML_NODE_SIZE);
        }
        return Items()[uiIndex];
    }
    TItem& front() { return (*this)[0]; }
    TRead front() const { return (*this)[0]; }
    TItem& back() { return (*this)[size() - 1]; }
    TRead back() const { return (*this)[size() - 1]; }

    // The last item, or null for none.
    const TItem* LastIfAny() const
        requires(!CHILDREN)
    {
        const uintptr_t uiBits = Bits();
        THeader* pHeader = HeaderOf(uiBits);
        return pHeader && pHeader->m_uiSize != 0 ? ItemsOf(uiBits, pHeader) + pHeader->m_uiSize - 1 : nullptr;
    }
    // The room, empty, takes the uiCount nodes laid out from pFirst on,
    // behind SXMLRooms::PrefixBytes left free before pFirst (the parser's).
    void AdoptNodes(SXMLNode* pFirst, size_t uiCount, CXMLValueTree* pTree,
                    const SXMLRooms::SAttribute* pKept = nullptr, size_t uiKept = 0)
        requires CHILDREN
    {
        SXMLRooms::AdoptNodes(Word(), pFirst, uiCount, pTree, pKept, uiKept);
    }
    // A room of nodes in place becomes one of their addresses.
    void MakeAddresses()
    {
        if (HoldsNodes()) [[unlikely]]
            Reallocate(capacity());
    }

    void reserve(size_t uiCount)
    {
        if (uiCount > capacity())
            Reallocate(uiCount);
    }
    // reserve for a caller that knows the owning node's tree.
    void reserve(size_t uiCount, CXMLValueTree* pTree)
    {
        if (uiCount > capacity())
            Reallocate(uiCount, pTree);
    }
    __attribute__((always_inline)) void push_back(const TItem& item)
    {
        // One look at the word and the header for the usual case of room left.
        const uintptr_t uiBits = Bits();
        if (THeader* pHeader = HeaderOf(uiBits))
        {
            if (pHeader->m_uiSize < pHeader->m_uiCapacity) [[likely]]
            {
                ItemsOf(uiBits, pHeader)[pHeader->m_uiSize++] = item;
                return;
            }
        }
        GrowAndPush(item);
    }
    void pop_back() { SetSize(size() - 1); }
    void clear()
    {
        if (Items())
            SetSize(0);
    }
    // Shrinking, or growing with value-initialized items.
    void resize(size_t uiCount)
    {
        MakeAddresses();
        reserve(uiCount);
        for (size_t i = size(); i < uiCount; ++i)
            new (&Items()[i]) TItem();
        if (Items())
            SetSize(uiCount);
    }
    // Room for uiCount items at uiPosition, the items from there moved up;
    // the new items are left for the caller to set.
    TItem* Open(size_t uiPosition, size_t uiCount)
    {
        MakeAddresses();
        const size_t uiSize = size();
        const size_t uiCapacity = capacity();
        // Grown only when full: each insertion inside a full list doubled it
        // before, so that 32 names set out of order took 2^31 rooms.
        if (uiSize + uiCount > uiCapacity)
            reserve(uiSize + uiCount < 4 ? 4 : std::max(uiSize + uiCount, 2 * uiCapacity));
        std::memmove(static_cast<void*>(Items() + uiPosition + uiCount), Items() + uiPosition,
                     (uiSize - uiPosition) * sizeof(TItem));
        SetSize(uiSize + uiCount);
        return Items() + uiPosition;
    }
    // Appends uiCount items in one move, with room for just that many more
    // when the room is full.
    __attribute__((always_inline)) void Append(const TItem* pItems, size_t uiCount, size_t uiGrowTo = 0)
    {
        THeader* pHeader = HeaderOf(Bits());
        const size_t uiSize = pHeader ? pHeader->m_uiSize : 0;
        if (!pHeader || uiSize + uiCount > pHeader->m_uiCapacity || HoldsNodes()) [[unlikely]]
        {
            Reallocate(std::max(uiSize + uiCount, uiGrowTo));
            pHeader = HeaderOf(Bits());
        }
        std::memcpy(static_cast<void*>(ItemsOf(Bits(), pHeader) + uiSize), pItems, uiCount * sizeof(TItem));
        pHeader->m_uiSize = static_cast<uint32_t>(uiSize + uiCount);
    }
    // Gives the room back to the tree's arena (the node is going; its parent
    // may be gone already, so the arena is given).
    // Both rooms go at once, attributes and children.
    void Free(CDocumentArena& arena) { SXMLRooms::Free(Word(), arena); }
    // The tree of the owning node when it has a room of children.
    CXMLValueTree* GetTreeIfAny() const
    {
        if constexpr (CHILDREN)
        {
            const SXMLChildRoomHeader* pHeader = SXMLRooms::ChildHeaderIfAny(Bits());
            return pHeader ? pHeader->m_pTree : nullptr;
        }
        else
        {
            return nullptr;
        }
    }

private:
    CXMLAddressWord& Word()
    {
        return *reinterpret_cast<CXMLAddressWord*>(reinterpret_cast<char*>(this) - MEMBER_OFFSET + XML_NODE_ROOMS_OFFSET);
    }
    const CXMLAddressWord& Word() const
    {
        return *reinterpret_cast<const CXMLAddressWord*>(reinterpret_cast<const char*>(this) - MEMBER_OFFSET +
                                                         XML_NODE_ROOMS_OFFSET);
    }
    uintptr_t Bits() const { return Word().GetAddress(); }
    static THeader* HeaderOf(uintptr_t uiBits)
    {
        if constexpr (CHILDREN)
            return SXMLRooms::ChildHeaderIfAny(uiBits);
        else
            return SXMLRooms::AttributeHeaderIfAny(uiBits);
    }
    // The items of a room that has its header there.
    static TItem* ItemsOf(uintptr_t uiBits, THeader* pHeader)
    {
        if constexpr (CHILDREN)
            return reinterpret_cast<TItem*>(SXMLRooms::Items(uiBits));
        else if ((uiBits & SXMLRooms::CHILDREN) == 0)
            return reinterpret_cast<TItem*>(pHeader + 1);
        else
            return reinterpret_cast<TItem*>(pHeader) - pHeader->m_uiCapacity;
    }
    THeader* HeaderIfAny() const { return HeaderOf(Bits()); }
    // Only with items. A room of nodes in place keeps its capacity at its
    // size, so that every growth goes through Reallocate.
    void SetSize(size_t uiSize)
    {
        THeader* pHeader = HeaderIfAny();
        pHeader->m_uiSize = static_cast<uint32_t>(uiSize);
        if (HoldsNodes())
            pHeader->m_uiCapacity = static_cast<uint32_t>(uiSize);
    }
    // New room, in the arena of the given tree or else of the owning node's.
    __attribute__((noinline)) void Reallocate(size_t uiCapacity, CXMLValueTree* pTree = nullptr);
    __attribute__((noinline)) void GrowAndPush(const TItem& item)
    {
        const size_t uiSize = size();
        if (uiSize == capacity())
            Reallocate(uiSize < 4 ? 4 : uiSize * 2);
        Items()[uiSize] = item;
        SetSize(uiSize + 1);
    }
    CXMLValueTree* Tree() const;

    TItem* Items() const
    {
        if constexpr (CHILDREN)
            return SXMLRooms::Children(Bits());
        else
            return SXMLRooms::Attributes(Bits());
    }
};

// Member offsets within SXMLNode, which a list uses to find its node: the
// lists take no room, and lie at the node's start.
constexpr size_t XML_NODE_ATTRIBUTES_OFFSET = 0;
constexpr size_t XML_NODE_CHILDREN_OFFSET = 0;

// Attributes of one element: unique qualified names, ordered by ordinal
// comparison of their UTF-16 units. A sorted list: the writer emits names in
// order, so parsed lists mostly arrive sorted and stay cheap to keep. Only a
// node holds one.
class CXMLAttributeMap
{
public:
    using SAttribute = std::pair<CXMLTreeText, CXMLTreeText>;
    using const_iterator = const SAttribute*;

    CXMLAttributeMap() = default;
    // Texts are copied into this map's arena: a copy of another tree's
    // element must not point into that tree.
    CXMLAttributeMap(const CXMLAttributeMap&) = delete;
    CXMLAttributeMap& operator=(const CXMLAttributeMap& other);

    const CXMLTreeText* Find(WideStringView wsName) const;
    // Find for a reader that asks for names in order: the entry at uiNext is
    // tried first. On success uiNext is moved past the entry found.
    const CXMLTreeText* FindFrom(WideStringView wsName, size_t& uiNext) const;
    // Inserts the attribute or replaces the value of the existing one.
    void Set(WideStringView wsName, WideStringView wsValue);
    // Set for a writer that knows the node's tree (the record binder, once
    // per attribute of every record written): the first attribute of a node
    // without rooms, or a name past the last one while room is left, is put
    // in line; everything else takes Set.
    inline void SetInTree(WideStringView wsName, WideStringView wsValue, CXMLValueTree* pTree);
    // The same with the value's text made already for this tree (a constant,
    // or units in the tree's arena, which the map then takes).
    inline void SetTextInTree(WideStringView wsName, CXMLTreeText value, CXMLValueTree* pTree);
    // Inserts the attribute unless one of that name exists; true when inserted.
    bool InsertIfAbsent(WideStringView wsName, WideStringView wsValue);

    size_t GetCount() const { return m_Entries.size(); }
    bool IsEmpty() const { return m_Entries.empty(); }
    // The last entry (the greatest name), or null for none: one look at the
    // node's rooms.
    const SAttribute* LastIfAny() const { return m_Entries.LastIfAny(); }
    const_iterator begin() const { return m_Entries.begin(); }
    const_iterator end() const { return m_Entries.end(); }

    // Bulk reading: entries are appended as they come and put in order once at
    // the end, keeping the first of each name (existing entries come first).
    // Keeps reading a list of n attributes at O(n log n) whatever their order.
    void AppendUnordered(WideStringView wsName, WideStringView wsValue);
    // The same for entries whose texts are taken as they are (borrowed by the
    // parser); the first ones get just the room they need, later ones grow
    // the list as usual.
    void AppendTexts(const SAttribute* pEntries, size_t uiCount) { m_Entries.Append(pEntries, uiCount, 2 * m_Entries.capacity()); }
    void RestoreOrder(size_t uiFirstAppended);
    // Gives every name and value and the room back to the tree's arena (the
    // node is going).
    void Free(CDocumentArena& arena);

private:
    // Room made on the first insertion: records and settings elements carry
    // up to about eight attributes, which then need no growing one by one.
    static constexpr size_t FIRST_ATTRIBUTE_ROOM = 8;

    // The index of the entry of that name, or the count when there is none.
    size_t IndexOf(WideStringView wsName) const;
    // The entry of that name, or null with the index where it would go.
    SAttribute* Locate(WideStringView wsName, size_t& uiPosition);
    const SAttribute* Locate(WideStringView wsName, size_t& uiPosition) const;
    void InsertAt(size_t uiPosition, WideStringView wsName, WideStringView wsValue);
    CDocumentArena& Arena() const;
    CXMLTreeText Copy(WideStringView wsText)
    {
        return CXMLTreeText::CopyInto([this]() -> CDocumentArena& { return Arena(); }, wsText);
    }
    void Release(const CXMLTreeText& text)
    {
        if (text.IsCopy())
            text.Release(Arena());
    }
    // Gives every name and value back; the entries stay.
    void ReleaseAll(CDocumentArena& arena);
    // The in-line part of SetInTree: appends the name and fnValue() when the
    // name goes last and room is left; false, with nothing changed, when not.
    template <typename FValue>
    __attribute__((always_inline)) inline bool AppendInTree(WideStringView wsName, CXMLValueTree* pTree,
                                                            FValue fnValue);

    [[no_unique_address]] CXMLNodeRoom<SAttribute, XML_NODE_ATTRIBUTES_OFFSET, false> m_Entries;
};

using CXMLChildList = CXMLNodeRoom<SXMLNode*, XML_NODE_CHILDREN_OFFSET, true>;

// A node's parent, used as the pointer itself; a node without parent (the
// root, or one not yet placed) keeps its tree here instead, marked in the
// lowest bit. A placed node finds its tree in its parent's list of children
// (SXMLNode::Tree), so that a node takes 32 bytes: the nodes are most of a
// parsed tree's memory. The word also holds the other half of the node's
// index among its parent's children.
class CXMLParentLink
{
public:
    explicit CXMLParentLink(CXMLValueTree* pTree) { SetTree(pTree); }
    // A placed node's parent with the high half of its position.
    CXMLParentLink(SXMLNode* pParent, uint32_t uiPositionHigh)
    {
        m_Bits.Set(reinterpret_cast<uintptr_t>(pParent), uiPositionHigh);
    }
    // Only ever a member of its node: never copied out of it.
    CXMLParentLink(const CXMLParentLink&) = delete;
    CXMLParentLink& operator=(const CXMLParentLink& other) { return *this = other.Get(); }
    // The parent; none keeps the node's tree.
    inline CXMLParentLink& operator=(SXMLNode* pParent);

    SXMLNode* Get() const
    {
        const uintptr_t uiBits = m_Bits.GetAddress();
        return (uiBits & TREE) != 0 ? nullptr : reinterpret_cast<SXMLNode*>(uiBits);
    }
    operator SXMLNode*() const { return Get(); }
    SXMLNode* operator->() const { return Get(); }
    // The tree kept by a node without parent; null for a placed node.
    CXMLValueTree* GetTreeIfUnplaced() const
    {
        const uintptr_t uiBits = m_Bits.GetAddress();
        return (uiBits & TREE) != 0 ? reinterpret_cast<CXMLValueTree*>(uiBits & ~TREE) : nullptr;
    }
    void SetParent(SXMLNode* pParent) { m_Bits.SetAddress(reinterpret_cast<uintptr_t>(pParent)); }
    void SetTree(CXMLValueTree* pTree) { m_Bits.SetAddress(reinterpret_cast<uintptr_t>(pTree) | TREE); }

private:
    friend class CXMLNodePosition;

    static constexpr uintptr_t TREE = 1;

    inline SXMLNode& Node();

    CXMLAddressWord m_Bits;
};

// A node's tree, read as a pointer; takes no room of its own.
class CXMLNodeTree
{
public:
    CXMLNodeTree() = default;
    // Only ever a member of its node: never copied out of it.
    CXMLNodeTree(const CXMLNodeTree&) = delete;
    CXMLNodeTree& operator=(const CXMLNodeTree&) = delete;
    inline CXMLValueTree* Get() const;
    operator CXMLValueTree*() const { return Get(); }
    CXMLValueTree* operator->() const { return Get(); }

private:
    inline const SXMLNode& Node() const;
};

// A node's index among its parent's children, read and set as a number, kept
// in the spare top bits of the node's parent and children words (16 each);
// takes no room of its own.
class CXMLNodePosition
{
public:
    CXMLNodePosition() = default;
    // Only ever a member of its node: never copied out of it.
    CXMLNodePosition(const CXMLNodePosition&) = delete;
    CXMLNodePosition& operator=(const CXMLNodePosition& other) { return *this = static_cast<int32_t>(other); }
    inline CXMLNodePosition& operator=(int32_t iPosition);
    inline operator int32_t() const;

private:
    inline SXMLNode& Node();
    inline const SXMLNode& Node() const;
};

// One element node; created and destroyed only through CXMLValueTree.
struct SXMLNode
{
    SXMLNode(CXMLValueTree* pTree, CXMLTreeText name) : m_wszName(name), m_pParent(pTree) {}
    // A node placed at once as pParent's child at uiPosition: each word is
    // written whole (CXMLNodePosition keeps the position's halves there).
    SXMLNode(CXMLTreeText name, SXMLNode* pParent, uint32_t uiPosition)
        : m_wszName(name), m_pParent(pParent, uiPosition >> 16)
    {
        m_Rooms.Set(0, uiPosition & 0xFFFF);
    }
    SXMLNode(const SXMLNode&) = delete;
    SXMLNode& operator=(const SXMLNode&) = delete;
    // Name, text and the lists' room are given back by
    // CXMLValueTree::DestroyNode.
    ~SXMLNode() = default;

    // The text is set through CXMLElement::SetText.
    CXMLTreeText m_wszName;
    CXMLTreeText m_wszText;
    // The block of both lists' rooms (SXMLRooms); its spare bits hold half of
    // the node's index among its parent's children.
    CXMLAddressWord m_Rooms;
    CXMLParentLink m_pParent;
    [[no_unique_address]] CXMLAttributeMap m_Attributes;
    [[no_unique_address]] CXMLChildList m_Children;
    [[no_unique_address]] CXMLNodeTree m_pTree;
    // The index among the parent's children (0 for the root).
    [[no_unique_address]] CXMLNodePosition m_iPosition;

    // The tree: kept by a node without parent, else in its parent's list of
    // children. A parent without such a list (a node pointed at one by hand)
    // is asked in turn.
    CXMLValueTree* Tree() const
    {
        const SXMLNode* pNode = this;
        for (;;)
        {
            if (CXMLValueTree* pTree = pNode->m_pParent.GetTreeIfUnplaced())
                return pTree;
            pNode = pNode->m_pParent.Get();
            if (CXMLValueTree* pTree = pNode->m_Children.GetTreeIfAny())
                return pTree;
        }
    }
    // Parent and position at once, as a node is appended.
    void SetPlace(SXMLNode* pParent, uint32_t uiPosition)
    {
        m_pParent.SetParent(pParent);
        m_iPosition = static_cast<int32_t>(uiPosition);
    }
};

static_assert(sizeof(SXMLNode) == XML_NODE_SIZE);

inline SXMLNode& CXMLParentLink::Node()
{
    return *reinterpret_cast<SXMLNode*>(reinterpret_cast<char*>(this) - offsetof(SXMLNode, m_pParent));
}

inline CXMLParentLink& CXMLParentLink::operator=(SXMLNode* pParent)
{
    if (pParent)
        SetParent(pParent);
    else
        SetTree(Node().Tree());
    return *this;
}

inline const SXMLNode& CXMLNodeTree::Node() const
{
    return *reinterpret_cast<const SXMLNode*>(reinterpret_cast<const char*>(this) - offsetof(SXMLNode, m_pTree));
}

inline CXMLValueTree* CXMLNodeTree::Get() const { return Node().Tree(); }

inline SXMLNode& CXMLNodePosition::Node()
{
    return *reinterpret_cast<SXMLNode*>(reinterpret_cast<char*>(this) - offsetof(SXMLNode, m_iPosition));
}

inline const SXMLNode& CXMLNodePosition::Node() const
{
    return *reinterpret_cast<const SXMLNode*>(reinterpret_cast<const char*>(this) - offsetof(SXMLNode, m_iPosition));
}

inline CXMLNodePosition& CXMLNodePosition::operator=(int32_t iPosition)
{
    SXMLNode& node = Node();
    const auto uiPosition = static_cast<uint32_t>(iPosition);
    node.m_pParent.m_Bits.SetSpare(uiPosition >> 16);
    node.m_Rooms.SetSpare(uiPosition & 0xFFFF);
    return *this;
}

inline CXMLNodePosition::operator int32_t() const
{
    const SXMLNode& node = Node();
    return static_cast<int32_t>((node.m_pParent.m_Bits.GetSpare() << 16) | node.m_Rooms.GetSpare());
}

// The shared core of a document: root element, write-declaration flag and
// the count of CXMLDocument handles. Documents cross threads (log records are
// kept and trimmed by the recorder while others log), so the count is atomic;
// the tree itself is used by one thread at a time.
class CXMLValueTree
{
public:
    static constexpr size_t FIRST_CHILDREN_ROOM = 4;

    CXMLValueTree() = default;
    ~CXMLValueTree();
    // Every message is a document made and dropped again: each thread keeps
    // the memory of a few dropped trees for the next it makes.
    static void* operator new(size_t uiBytes);
    static void operator delete(void* pMemory) noexcept;
    CXMLValueTree(const CXMLValueTree&) = delete;
    CXMLValueTree& operator=(const CXMLValueTree&) = delete;

    // A detached node of this tree. Inline, with the node appended below:
    // the parser and every record field make one node after the other.
    SXMLNode* NewNode(WideStringView wsName) { return NewNodeNamed(CXMLTreeText::Copy(m_Arena, wsName)); }
    // The same with a name the node takes as it is.
    SXMLNode* NewNodeNamed(CXMLTreeText name)
    {
        void* pMemory = m_Arena.Allocate(sizeof(SXMLNode));
        return new (pMemory) SXMLNode(this, name);
    }
    // A new node under pParent (appended) or, without parent, the new root
    // (the old root is destroyed). No namespace declaration is made here.
    SXMLNode* CreateNode(WideStringView wsName, SXMLNode* pParent)
    {
        SXMLNode* pNode = NewNode(wsName);
        if (pParent)
            AppendChild(pParent, pNode, this);
        else
            SetRoot(pNode);
        return pNode;
    }
    // A new node of that name appended to pParent's children, in line, when
    // their room of addresses has space left (the binder reserves it): one
    // look at the room. Null otherwise, for the caller to take CreateNode.
    __attribute__((always_inline)) SXMLNode* AppendNewNode(SXMLNode* pParent, CXMLTreeText name)
    {
        const uintptr_t uiBits = pParent->m_Rooms.GetAddress();
        if ((uiBits & (SXMLRooms::CHILDREN | SXMLRooms::NODES)) != SXMLRooms::CHILDREN)
            return nullptr;
        SXMLChildRoomHeader* pHeader = SXMLRooms::ChildHeader(uiBits);
        const uint32_t uiSize = pHeader->m_uiSize;
        if (uiSize >= pHeader->m_uiCapacity)
            return nullptr;
        SXMLNode* pNode = new (m_Arena.Allocate(sizeof(SXMLNode))) SXMLNode(name, pParent, uiSize);
        reinterpret_cast<SXMLNode**>(SXMLRooms::Items(uiBits))[uiSize] = pNode;
        pHeader->m_uiSize = uiSize + 1;
        return pNode;
    }
    // Appends a detached node to the children of pParent (of the tree given,
    // if the caller knows it). Room for a few children is made at once: an
    // element with one child usually has more.
    static void AppendChild(SXMLNode* pParent, SXMLNode* pChild, CXMLValueTree* pTree = nullptr)
    {
        auto& children = pParent->m_Children;
        if (children.capacity() == 0)
            children.reserve(FIRST_CHILDREN_ROOM, pTree);
        pChild->SetPlace(pParent, static_cast<uint32_t>(children.size()));
        children.push_back(pChild);
    }
    // Destroys the node with its whole subtree, without recursion. The caller
    // has detached it from its parent.
    void DestroyNode(SXMLNode* pNode);
    void SetRoot(SXMLNode* pRoot);
    // Gives a node without rooms both at once, for a node about to get
    // attributes and children both (a message's root, a record's element):
    // neither room is then rebuilt when the other kind comes.
    // Both counts are above 0; laid out as SXMLRooms::Rebuild lays out both.
    void ReserveRooms(SXMLNode* pNode, uint32_t uiAttributes, uint32_t uiChildren)
    {
        if (pNode->m_Rooms.GetAddress() != 0)
            return;
        const size_t uiAttributeBytes = uiAttributes * sizeof(SXMLRooms::SAttribute);
        char* pBlock = static_cast<char*>(m_Arena.Allocate(uiAttributeBytes + sizeof(SXMLAttributeRoomHeader) +
                                                           sizeof(SXMLChildRoomHeader) + uiChildren * sizeof(SXMLNode*)));
        auto* pAttributeHeader = reinterpret_cast<SXMLAttributeRoomHeader*>(pBlock + uiAttributeBytes);
        pAttributeHeader->m_uiSize = 0;
        pAttributeHeader->m_uiCapacity = uiAttributes;
        auto* pChildHeader = reinterpret_cast<SXMLChildRoomHeader*>(pAttributeHeader + 1);
        pChildHeader->m_pTree = this;
        pChildHeader->m_uiSize = 0;
        pChildHeader->m_uiCapacity = uiChildren;
        pNode->m_Rooms.SetAddress(reinterpret_cast<uintptr_t>(pChildHeader + 1) | SXMLRooms::CHILDREN | SXMLRooms::BOTH);
    }
    std::pmr::memory_resource* GetArena() { return &m_Arena; }

    // Text form (XMLText.cpp).
    bool ToXML(WideString& wsOut) const;
    int32_t ToXMLLength() const;
    bool FromXML(const char16_t* wszXML);
    // FromXML that also reports, on failure, the offset at which the text
    // was refused.
    bool FromXMLWithPosition(const char16_t* wszXML, size_t& uiErrorOffset);
    // A buffer of the tree for uiUnits units of input, their terminator and
    // the padding the parser's scans read ahead into; handed to ParseInput.
    char16_t* NewInput(size_t uiUnits);
    // Parses the input made by NewInput, terminated after its units, in place:
    // the new tree's texts stay in it. On success the buffer replaces the
    // tree's former input; on failure it is given back.
    bool ParseInput(char16_t* pInput, size_t& uiErrorOffset);
    // Parses UTF-8 text without a wide copy of the whole: names, values and
    // texts are decoded into blocks of the tree's own as they are met, the
    // markup around them left out. On success the blocks replace the tree's
    // former input and blocks; on failure they are given back.
    bool ParseUtf8(const char* pText, size_t uiBytes);

    // First member: destroyed last, after everything that lives in it.
    CXMLArena m_Arena;
    SXMLNode* m_pRoot = nullptr;
    // The wide input the tree was parsed from, which its texts point into,
    // and the one made for the next parse.
    char16_t* m_pInput = nullptr;
    size_t m_uiInputBytes = 0;
    char16_t* m_pPendingInput = nullptr;
    size_t m_uiPendingInputBytes = 0;
    // The blocks of texts decoded from UTF-8 input (XMLText.cpp), linked.
    struct STextBlock;
    STextBlock* m_pTextBlocks = nullptr;
    // The length of the text the tree was parsed from, in units or bytes; a
    // guess of its written length.
    size_t m_uiParsedLength = 0;
    bool m_bWriteDeclaration = false;
    std::atomic<int32_t> m_iRefCount{1};

    // Exact length of the text form in UTF-16 units, or in UTF-8 bytes.
    size_t ComputeXMLLength(bool bUtf8) const;

private:
    // The end of a parse: on success the new root replaces the old one, and
    // the new texts (the pending input or the given blocks) the old ones; on
    // failure the new nodes and texts are given back.
    bool FinishParse(bool bResult, SXMLNode* pNewRoot, STextBlock* pNewBlocks, size_t uiParsedLength);
    void ReleaseTextBlocks(STextBlock* pBlocks);
};

static_assert(std::is_standard_layout_v<SXMLNode>);
static_assert(offsetof(SXMLNode, m_Attributes) == XML_NODE_ATTRIBUTES_OFFSET);
static_assert(offsetof(SXMLNode, m_Children) == XML_NODE_CHILDREN_OFFSET);
static_assert(offsetof(SXMLNode, m_Rooms) == XML_NODE_ROOMS_OFFSET);
static_assert(std::is_empty_v<CXMLAttributeMap> && std::is_empty_v<CXMLChildList>);

template <typename TItem, size_t MEMBER_OFFSET, bool CHILDREN>
CXMLValueTree* CXMLNodeRoom<TItem, MEMBER_OFFSET, CHILDREN>::Tree() const
{
    if (CXMLValueTree* pTree = GetTreeIfAny())
        return pTree;
    return reinterpret_cast<const SXMLNode*>(reinterpret_cast<const char*>(this) - MEMBER_OFFSET)->Tree();
}

template <typename TItem, size_t MEMBER_OFFSET, bool CHILDREN>
void CXMLNodeRoom<TItem, MEMBER_OFFSET, CHILDREN>::Reallocate(size_t uiCapacity, CXMLValueTree* pTree)
{
    if (uiCapacity > UINT32_MAX)
        throw std::bad_alloc();
    if (!pTree)
        pTree = Tree();
    const uintptr_t uiBits = Bits();
    if (uiBits == 0)
    {
        // The node's first room: most are made so, in line.
        auto* pHeader = static_cast<THeader*>(pTree->m_Arena.Allocate(sizeof(THeader) + uiCapacity * sizeof(TItem)));
        pHeader->m_uiSize = 0;
        pHeader->m_uiCapacity = static_cast<uint32_t>(uiCapacity);
        if constexpr (CHILDREN)
        {
            pHeader->m_pTree = pTree;
            Word().SetAddress(reinterpret_cast<uintptr_t>(pHeader + 1) | SXMLRooms::CHILDREN);
        }
        else
        {
            Word().SetAddress(reinterpret_cast<uintptr_t>(pHeader + 1));
        }
        return;
    }
    if constexpr (CHILDREN)
    {
        const SXMLAttributeRoomHeader* pAttributes = SXMLRooms::AttributeHeaderIfAny(uiBits);
        SXMLRooms::Rebuild(Word(), pTree, pTree->m_Arena, pAttributes ? pAttributes->m_uiCapacity : 0, uiCapacity);
    }
    else
    {
        const SXMLChildRoomHeader* pChildren = SXMLRooms::ChildHeaderIfAny(uiBits);
        SXMLRooms::Rebuild(Word(), pTree, pTree->m_Arena, uiCapacity, pChildren ? pChildren->m_uiCapacity : 0);
    }
}

template <typename FValue>
inline bool CXMLAttributeMap::AppendInTree(WideStringView wsName, CXMLValueTree* pTree, FValue fnValue)
{
    auto* pNode = reinterpret_cast<SXMLNode*>(reinterpret_cast<char*>(this) - XML_NODE_ATTRIBUTES_OFFSET);
    const uintptr_t uiBits = pNode->m_Rooms.GetAddress();
    // No rooms yet, or a room of attributes, alone or before the children's.
    // A node without rooms gets both at once: an element written with
    // attributes mostly gets children after them, and its rooms are then not
    // rebuilt for them.
    SXMLAttributeRoomHeader* pHeader = nullptr;
    SAttribute* pEntries = nullptr;
    if (uiBits == 0)
    {
        pTree->ReserveRooms(pNode, FIRST_ATTRIBUTE_ROOM, CXMLValueTree::FIRST_CHILDREN_ROOM);
        const uintptr_t uiRooms = pNode->m_Rooms.GetAddress();
        pHeader = reinterpret_cast<SXMLAttributeRoomHeader*>(SXMLRooms::ChildHeader(uiRooms)) - 1;
        pEntries = reinterpret_cast<SAttribute*>(pHeader) - FIRST_ATTRIBUTE_ROOM;
    }
    else if ((uiBits & SXMLRooms::CHILDREN) == 0)
    {
        pHeader = reinterpret_cast<SXMLAttributeRoomHeader*>(SXMLRooms::Items(uiBits)) - 1;
        pEntries = reinterpret_cast<SAttribute*>(pHeader + 1);
    }
    else if ((uiBits & SXMLRooms::BOTH) != 0)
    {
        pHeader = reinterpret_cast<SXMLAttributeRoomHeader*>(SXMLRooms::ChildHeader(uiBits)) - 1;
        pEntries = reinterpret_cast<SAttribute*>(pHeader) - pHeader->m_uiCapacity;
    }
    if (pHeader)
    {
        const uint32_t uiSize = pHeader->m_uiSize;
        if (uiSize < pHeader->m_uiCapacity && (uiSize == 0 || XMLCompareUnits(pEntries[uiSize - 1].first, wsName) < 0))
        {
            pEntries[uiSize] = SAttribute(CXMLTreeText::Copy(pTree->m_Arena, wsName), fnValue());
            pHeader->m_uiSize = uiSize + 1;
            return true;
        }
    }
    return false;
}

inline void CXMLAttributeMap::SetInTree(WideStringView wsName, WideStringView wsValue, CXMLValueTree* pTree)
{
    if (!AppendInTree(wsName, pTree, [pTree, wsValue] { return CXMLTreeText::Copy(pTree->m_Arena, wsValue); }))
        Set(wsName, wsValue);
}

inline void CXMLAttributeMap::SetTextInTree(WideStringView wsName, CXMLTreeText value, CXMLValueTree* pTree)
{
    if (AppendInTree(wsName, pTree, [value] { return value; }))
        return;
    Set(wsName, value);
    value.Release(pTree->m_Arena);
}

inline CDocumentArena& CXMLAttributeMap::Arena() const
{
    const auto* pNode = reinterpret_cast<const SXMLNode*>(reinterpret_cast<const char*>(this) -
                                                          XML_NODE_ATTRIBUTES_OFFSET);
    return pNode->Tree()->m_Arena;
}

class CXMLDocument
{
public:
    CXMLDocument();
    CXMLDocument(const CXMLDocument& other);
    CXMLDocument& operator=(const CXMLDocument& other);
    // The two documents trade trees: this one takes the other's, the other
    // keeps this one's former tree until it is itself assigned or destroyed.
    // No reference count changes (a fresh document assigned per message).
    CXMLDocument& operator=(CXMLDocument&& other) noexcept;
    ~CXMLDocument();

    CXMLElement CreateRoot(WideStringView wsName, const char16_t* wszNamespaceURI);
    CXMLElement GetRoot() const;
    bool GetWriteDeclaration() const;
    void SetWriteDeclaration(bool bWrite);
    void GetNamespacePrefixes(std::map<WideString, WideString>& prefixes) const;

    CXMLElement LoadFromText(const char16_t* wszText);
    CXMLElement LoadFromUtf8Text(const char* szText, int32_t iTextLength);
    CXMLElement LoadFromFile(WideStringView wsPath);
    bool SaveToText(WideString& wsOut) const;
    bool SaveToUtf8Text(std::string& sOut) const;
    bool SaveToFile(WideStringView wsPath) const;

    CXMLValueTree* GetTree() const { return m_pTree; }

private:
    void ReleaseTree();

    CXMLValueTree* m_pTree;
};

// The text of a number ("%d", "%lld", "%g") or a boolean ("True"/"False")
// as the typed setters write it, laid out in place: writers that fill a
// node's strings directly (the record binder, once per field) take it
// without a string of its own in between.
class CXMLValueText
{
public:
    explicit CXMLValueText(int32_t iValue) : CXMLValueText(static_cast<int64_t>(iValue)) {}
    explicit CXMLValueText(int64_t llValue);
    explicit CXMLValueText(double dValue);
    explicit CXMLValueText(bool bValue);
    operator WideStringView() const { return WideStringView(m_pConstant ? m_pConstant : m_wszUnits, m_uiLength); }

private:
    void Widen(const char* pBegin, const char* pEnd);

    // The booleans and the most common numbers (-1 to 99) are constant
    // texts, which a tree takes without a copy (CXMLTreeText::Copy).
    const char16_t* m_pConstant = nullptr;
    char16_t m_wszUnits[32];
    size_t m_uiLength;
};

// The per-field operations (finding and adding a child, texts, attributes,
// namespace declarations) open no trace frame of their own: records run them
// once per field of every message, inside their own routine's frame.
class CXMLElement
{
public:
    CXMLElement(SXMLNode* pNode = nullptr) : m_pNode(pNode) {}

    bool IsValid() const { return m_pNode != nullptr; }
    void Reset() { m_pNode = nullptr; }
    SXMLNode* GetNode() const { return m_pNode; }
    bool operator==(const CXMLElement& other) const { return m_pNode == other.m_pNode; }

    // Structure and navigation.
    bool GetName(WideString& wsName) const;
    // The name where the tree keeps it (empty for no element): valid while the
    // node lives and is not renamed. For comparing without a copy.
    WideStringView GetNameView() const { return m_pNode ? WideStringView(m_pNode->m_wszName) : WideStringView(); }
    bool SplitName(WideString& wsLocalName, WideString& wsNamespaceURI) const;
    CXMLElement GetFirstChild() const;
    CXMLElement GetNextSibling() const;
    CXMLElement GetChild(WideStringView wsName) const;
    CXMLElement GetChildByParts(WideStringView wsLocalName, WideStringView wsNamespaceURI) const;
    CXMLElement AddChild(WideStringView wsName, const char16_t* wszNamespaceURI);
    CXMLElement GetOrAddChild(WideStringView wsName, const char16_t* wszNamespaceURI, bool bCreate);
    CXMLElement AddChildCopy(const CXMLElement& source);
    int32_t RemoveChildren(WideStringView wsName);
    bool RemoveLastChild();
    void DeclareNamespace(WideStringView wsPrefix, WideStringView wsNamespaceURI);

    // Text.
    void SetText(WideStringView wsText);
    void SetTextUtf8(std::string_view sText);
    void SetTextInt(int32_t iValue);
    void SetTextBool(bool bValue);
    void SetTextDouble(double dValue);
    void SetTextInt64(int64_t llValue);
    bool GetText(WideString& wsText) const;
    bool GetTextUtf8(std::string& sText) const;
    bool GetTextInt(int32_t& iValue) const;
    bool GetTextInt64(int64_t& llValue) const;
    bool GetTextDouble(double& dValue) const;
    bool GetTextBool(bool& bValue) const;

    // Attributes. The namespace URI arguments of the setters are not used;
    // attributes are keyed by their qualified name.
    void SetAttribute(WideStringView wsName, const char16_t* wszNamespaceURI, WideStringView wsValue);
    void SetAttributeText(WideStringView wsName, const char16_t* wszNamespaceURI, const char* szValue);
    void SetAttributeString(WideStringView wsName, const char16_t* wszNamespaceURI, std::string_view sValue);
    void SetAttributeInt(WideStringView wsName, const char16_t* wszNamespaceURI, int32_t iValue);
    void SetAttributeBool(WideStringView wsName, const char16_t* wszNamespaceURI, bool bValue);
    void SetAttributeDouble(WideStringView wsName, const char16_t* wszNamespaceURI, double dValue);
    void SetAttributeInt64(WideStringView wsName, const char16_t* wszNamespaceURI, int64_t llValue);
    bool GetAttribute(WideStringView wsName, WideString& wsValue) const;
    bool GetAttributeUtf8(WideStringView wsName, std::string& sValue) const;
    bool GetAttributeInt(WideStringView wsName, int32_t& iValue) const;
    bool GetAttributeBool(WideStringView wsName, bool& bValue) const;
    bool GetAttributeDouble(WideStringView wsName, double& dValue) const;
    bool GetAttributeInt64(WideStringView wsName, int64_t& llValue) const;
    bool GetAttributeNS(WideStringView wsLocalName, WideStringView wsNamespaceURI, WideString& wsValue) const;
    bool GetAttributesText(WideString& wsText) const;
    bool SetAttributesFromText(const WideString& wsText);

private:
    SXMLNode* m_pNode;
};

void SetElementTextFromCString(CXMLElement element, const char16_t* wszText);
void SetAttributeFromCString(CXMLElement element, WideStringView wsName, const char16_t* wszNamespaceURI,
                             const char16_t* wszValue);

// Escaping shared with the web pages: replaces the six characters of the
// escape table (U+0000, quotation mark, '&', apostrophe, '<', '>'). A narrow
// string is treated byte by byte, so UTF-8 sequences pass unchanged.
void EscapeXMLText(WideString& wsText);
void EscapeXMLText(std::string& sText);
// Replaces every entity and character reference by its character.
void DecodeXMLEntities(WideString& wsText);
// Reads "name='value'" pairs from the position up to '/', '>' or the
// terminator (0 for none), leaving the position on it; false at the end of
// the text or on a syntax error. The first value of a repeated name wins.
bool ReadAttributeList(CXMLAttributeMap& attributes, const char16_t*& pPosition, char16_t wcTerminator);
