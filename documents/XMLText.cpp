// The XML text form: the compact writer, the single-pass parser, escaping and
// entity decoding.

#include "documents/XMLDocument.h"
#include "documents/XMLTextIndex.h"
#include "documents/XMLTextWriter.h"

#include "foundation/FileAccess.h"
#include "foundation/FileSaving.h"
#include "foundation/Logging.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace
{
constexpr char16_t XML_DECLARATION[] = u"<?xml version='1.0' encoding='UTF-8'?>";
constexpr size_t XML_DECLARATION_LENGTH = sizeof(XML_DECLARATION) / sizeof(char16_t) - 1;
static_assert(XML_DECLARATION_LENGTH == 38);

inline bool IsWhite(char16_t c) { return c == u' ' || c == u'\n' || c == u'\r' || c == u'\t'; }

// Room for a reader's attributes before they have an element, left unset:
// filled one by one, and only the filled ones are read.
template <size_t COUNT>
union UAttributeRoom
{
    UAttributeRoom() {}
    CXMLAttributeMap::SAttribute m_Entries[COUNT];
};

// The texts of open elements with more than one text run (text around child
// elements), joined by depth until the element closes. Both readers use it;
// the buffers are made on the first split text only.
class CSplitTexts
{
public:
    // False when the element has no text yet: the run then becomes its text.
    bool Join(const CXMLTreeText& text, WideStringView wsvRun, int32_t iDepth)
    {
        if (text.empty())
            return false;
        if (m_Joining.empty())
        {
            m_Texts.resize(XML_MAX_PARSE_DEPTH + 1);
            m_Joining.resize(XML_MAX_PARSE_DEPTH + 1);
        }
        if (!m_Joining[iDepth])
        {
            m_Texts[iDepth].assign(text);
            m_Joining[iDepth] = 1;
        }
        m_Texts[iDepth].append(wsvRun);
        return true;
    }
    // The element at iDepth closes: its joined text, if any, goes in place.
    void Close(CXMLTreeText& text, CDocumentArena& arena, int32_t iDepth)
    {
        if (m_Joining.empty() || !m_Joining[iDepth])
            return;
        text = CXMLTreeText::Copy(arena, m_Texts[iDepth]);
        m_Texts[iDepth].clear();
        m_Joining[iDepth] = 0;
    }

private:
    std::vector<WideString> m_Texts;
    std::vector<uint8_t> m_Joining;
};

// The children of the open elements, kept in one list until their parent
// closes, which then gets room for exactly that many: grown from a few by
// doubling, the rooms of a parsed tree left about a third of their items
// unused. A child is placed under its parent only then, so that until its
// parent closes it finds its tree without the parent's list. Both readers use
// it; a small document's children fit the inline room.
class COpenChildren
{
public:
    COpenChildren() { m_pOpen[0] = nullptr; }
    COpenChildren(const COpenChildren&) = delete;
    COpenChildren& operator=(const COpenChildren&) = delete;

    // The element at iDepth opens: the children from here on are its, and
    // so are the attributes kept from uiAttributeMark on (AttributeMark).
    void Open(SXMLNode* pNode, int32_t iDepth, size_t uiAttributeMark = 0)
    {
        m_uiFirst[iDepth] = m_uiCount;
        m_pOpen[iDepth] = pNode;
        m_uiFirstAttribute[iDepth] = static_cast<uint32_t>(uiAttributeMark);
    }
    // The attributes read for an element are kept here until it closes, when
    // one block takes them with its children (one allocation instead of two
    // and a move).
    size_t AttributeMark() const { return m_uiAttributeCount; }
    void KeepAttribute(const CXMLAttributeMap::SAttribute& attribute)
    {
        if (m_uiAttributeCount == m_uiAttributeCapacity) [[unlikely]]
            GrowAttributes();
        m_pAttributes[m_uiAttributeCount++] = attribute;
    }
    // The attributes kept from uiMark on go to the node's room now.
    void PlaceAttributes(SXMLNode* pNode, size_t uiMark)
    {
        if (m_uiAttributeCount != uiMark)
            pNode->m_Attributes.AppendTexts(m_pAttributes + uiMark, m_uiAttributeCount - uiMark);
        m_uiAttributeCount = uiMark;
    }
    // The attributes kept for the element open at iDepth.
    size_t KeptAttributes(int32_t iDepth) const { return m_uiAttributeCount - m_uiFirstAttribute[iDepth]; }
    // The open element at iDepth (null at 0).
    SXMLNode* GetOpen(int32_t iDepth) const { return m_pOpen[iDepth]; }
    void Add(SXMLNode* pChild)
    {
        if (m_uiCount == m_uiCapacity) [[unlikely]]
            Grow();
        m_pNodes[m_uiCount++] = pChild;
    }
    // Whether the element open at iDepth has no child yet.
    bool IsFirst(int32_t iDepth) const { return m_uiCount == m_uiFirst[iDepth]; }
    // The element at iDepth closes and takes its children: in place when they
    // were laid out one after the other behind room for the first part of
    // its block of rooms (CNodeLanes), else by their addresses.
    void Close(int32_t iDepth, CXMLValueTree* pTree = nullptr, bool bInPlace = false)
    {
        const size_t uiFirst = m_uiFirst[iDepth];
        SXMLNode* pNode = m_pOpen[iDepth];
        const size_t uiFirstAttribute = m_uiFirstAttribute[iDepth];
        if (m_uiCount == uiFirst)
        {
            PlaceAttributes(pNode, uiFirstAttribute);
            return;
        }
        if (bInPlace)
        {
            pNode->m_Children.AdoptNodes(m_pNodes[uiFirst], m_uiCount - uiFirst, pTree, m_pAttributes + uiFirstAttribute,
                                         m_uiAttributeCount - uiFirstAttribute);
        }
        else if (m_uiAttributeCount != uiFirstAttribute)
        {
            SXMLRooms::Build(pNode->m_Rooms, pTree ? pTree : pNode->Tree(), m_pAttributes + uiFirstAttribute,
                             m_uiAttributeCount - uiFirstAttribute, m_pNodes + uiFirst, m_uiCount - uiFirst);
        }
        else
        {
            pNode->m_Children.Append(m_pNodes + uiFirst, m_uiCount - uiFirst);
        }
        m_uiAttributeCount = uiFirstAttribute;
        for (size_t i = uiFirst; i < m_uiCount; ++i)
            m_pNodes[i]->SetPlace(pNode, static_cast<uint32_t>(i - uiFirst));
        m_uiCount = uiFirst;
    }
    // A refused text: the elements still open take their children, so that
    // the new tree is given back whole.
    void CloseAll(int32_t iDepth)
    {
        for (; iDepth > 0; --iDepth)
            Close(iDepth);
    }

private:
    static constexpr size_t INLINE_NODES = 64;

    __attribute__((noinline)) void Grow()
    {
        const size_t uiCapacity = m_uiCapacity * 2;
        auto pNodes = std::make_unique<SXMLNode*[]>(uiCapacity);
        std::memcpy(pNodes.get(), m_pNodes, m_uiCount * sizeof(SXMLNode*));
        m_pHeap = std::move(pNodes);
        m_pNodes = m_pHeap.get();
        m_uiCapacity = uiCapacity;
    }

    __attribute__((noinline)) void GrowAttributes()
    {
        const size_t uiCapacity = m_uiAttributeCapacity * 2;
        auto pAttributes = std::make_unique<CXMLAttributeMap::SAttribute[]>(uiCapacity);
        std::copy_n(m_pAttributes, m_uiAttributeCount, pAttributes.get());
        m_pAttributeHeap = std::move(pAttributes);
        m_pAttributes = m_pAttributeHeap.get();
        m_uiAttributeCapacity = uiCapacity;
    }

    static constexpr size_t INLINE_ATTRIBUTES = 32;

    SXMLNode* m_Inline[INLINE_NODES];
    SXMLNode** m_pNodes = m_Inline;
    size_t m_uiCount = 0;
    size_t m_uiCapacity = INLINE_NODES;
    std::unique_ptr<SXMLNode*[]> m_pHeap;
    size_t m_uiFirst[XML_MAX_PARSE_DEPTH + 1];
    SXMLNode* m_pOpen[XML_MAX_PARSE_DEPTH + 1];
    uint32_t m_uiFirstAttribute[XML_MAX_PARSE_DEPTH + 1];
    UAttributeRoom<INLINE_ATTRIBUTES> m_InlineAttributes;
    CXMLAttributeMap::SAttribute* m_pAttributes = m_InlineAttributes.m_Entries;
    size_t m_uiAttributeCount = 0;
    size_t m_uiAttributeCapacity = INLINE_ATTRIBUTES;
    std::unique_ptr<CXMLAttributeMap::SAttribute[]> m_pAttributeHeap;
};

// Memory for the children of the open elements of a large document, one lane
// per depth: while an element is open, the nodes made at the depth below are
// all its children, so that they come one after the other from their lane,
// behind room for their room's header, and the element takes them in place.
// A lane takes its memory in pieces from the arena; a list that outgrows its
// piece is taken by addresses as usual. Made on the heap for large documents
// only: a message's parse keeps to its small stack frame.
class CNodeLanes
{
public:
    explicit CNodeLanes(CDocumentArena& arena) : m_Arena(arena) {}
    CNodeLanes(const CNodeLanes&) = delete;
    CNodeLanes& operator=(const CNodeLanes&) = delete;

    // Memory for a node under the element open at iDepth (1 or more), which
    // has that many attributes: the first child comes behind room for the
    // part of the element's block of rooms that goes before its children.
    void* NewChild(int32_t iDepth, bool bFirst, size_t uiAttributes)
    {
        SLane& lane = m_Lanes[iDepth];
        size_t uiPrefix = bFirst ? SXMLRooms::PrefixBytes(uiAttributes) : 0;
        // That part is given back as one small block of the arena.
        if (uiPrefix > MOST_PREFIX) [[unlikely]]
            uiPrefix = 0;
        const size_t uiNeeded = XML_NODE_SIZE + uiPrefix;
        if (static_cast<size_t>(lane.m_pLimit - lane.m_pCursor) < uiNeeded) [[unlikely]]
        {
            NewPiece(lane, uiNeeded);
            lane.m_bBroken = true;
        }
        if (bFirst)
        {
            lane.m_pCursor += uiPrefix;
            lane.m_bBroken = uiPrefix == 0;
        }
        void* pNode = lane.m_pCursor;
        lane.m_pCursor += XML_NODE_SIZE;
        return pNode;
    }
    // Whether the children of the element open at iDepth lie in one piece.
    bool InPlace(int32_t iDepth) const { return !m_Lanes[iDepth].m_bBroken; }

private:
    static constexpr size_t FIRST_PIECE = 1024;
    static constexpr size_t MOST_PREFIX = 1024;
    static constexpr size_t MOST_PIECE = 16 * 1024;

    struct SLane
    {
        char* m_pCursor = nullptr;
        char* m_pLimit = nullptr;
        size_t m_uiNextPiece = FIRST_PIECE;
        bool m_bBroken = false;
    };

    __attribute__((noinline)) void NewPiece(SLane& lane, size_t uiNeeded)
    {
        size_t uiBytes = 0;
        lane.m_pCursor = static_cast<char*>(m_Arena.AllocatePiece(uiNeeded, lane.m_uiNextPiece, uiBytes));
        lane.m_pLimit = lane.m_pCursor + uiBytes;
        if (lane.m_uiNextPiece < MOST_PIECE)
            lane.m_uiNextPiece *= 2;
    }

    CDocumentArena& m_Arena;
    SLane m_Lanes[XML_MAX_PARSE_DEPTH + 1];
};

inline const char16_t* SkipWhite(const char16_t* p)
{
    while (IsWhite(*p))
        ++p;
    return p;
}

// Escaping. Text uses the escape table; attribute values also write CR, LF
// and TAB as character references, because a conforming reader turns a raw
// line break or tab in an attribute value into a space.
struct SEscape
{
    const char16_t* m_wszText;
    uint8_t m_uiLength;
};

struct SEscapeTable
{
    SEscape m_Entries[128];
    uint8_t m_Extra[128];   // length of the escape beyond the character itself
};

constexpr SEscapeTable MakeEscapeTable(bool bAttribute)
{
    SEscapeTable table{};
    table.m_Entries[0] = {u"&null;", 6};
    table.m_Entries[u'"'] = {u"&quot;", 6};
    table.m_Entries[u'&'] = {u"&amp;", 5};
    table.m_Entries[u'\''] = {u"&apos;", 6};
    table.m_Entries[u'<'] = {u"&lt;", 4};
    table.m_Entries[u'>'] = {u"&gt;", 4};
    if (bAttribute)
    {
        table.m_Entries[u'\t'] = {u"&#9;", 4};
        table.m_Entries[u'\n'] = {u"&#10;", 5};
        table.m_Entries[u'\r'] = {u"&#13;", 5};
    }
    for (int i = 0; i < 128; ++i)
        table.m_Extra[i] = table.m_Entries[i].m_uiLength ? table.m_Entries[i].m_uiLength - 1 : 0;
    return table;
}

constexpr SEscapeTable TEXT_ESCAPES = MakeEscapeTable(false);
constexpr SEscapeTable ATTRIBUTE_ESCAPES = MakeEscapeTable(true);

// Lengths of the text form in UTF-16 units or, with UTF8, in UTF-8 bytes.
// Escapes replace ASCII characters by ASCII, so a string's UTF-8 length is its
// escaped length plus what its non-ASCII characters add.
template <bool UTF8>
size_t EncodedExtra(WideStringView wsText, bool bNonAscii)
{
    if (!UTF8 || !bNonAscii)
        return 0;
    return static_cast<size_t>(Utf8LengthOfUtf16(wsText.data(), static_cast<int32_t>(wsText.size()))) -
           wsText.size();
}

template <bool UTF8 = false>
size_t EscapedLength(WideStringView wsText, const SEscapeTable& table)
{
    size_t uiLength = wsText.size();
    char16_t wcAll = 0;
    for (char16_t c : wsText)
    {
        wcAll |= c;
        if (c < 128)
            uiLength += table.m_Extra[c];
    }
    return uiLength + EncodedExtra<UTF8>(wsText, wcAll >= 128);
}

template <bool UTF8>
size_t RawLength(WideStringView wsText)
{
    if (!UTF8)
        return wsText.size();
    char16_t wcAll = 0;
    for (char16_t c : wsText)
        wcAll |= c;
    return wsText.size() + EncodedExtra<UTF8>(wsText, wcAll >= 128);
}

// Output of the writer into a wide buffer whose exact size was reserved.
class CWideOutput
{
public:
    explicit CWideOutput(char16_t* pOut) : m_pOut(pOut) {}
    void Put(char16_t c) { *m_pOut++ = c; }
    void PutAscii(const char16_t* p, size_t uiCount) { PutUnits(p, uiCount); }
    void PutUnits(const char16_t* p, size_t uiCount)
    {
        std::memcpy(m_pOut, p, uiCount * sizeof(char16_t));
        m_pOut += uiCount;
    }
    char16_t* GetPosition() const { return m_pOut; }

private:
    char16_t* m_pOut;
};

// Output of the writer as UTF-8, streamed into one string that grows as it
// fills. Texts are escaped and encoded in runs: eight units at a time up to
// the next one that needs an escape or more than one byte; runs of non-ASCII
// units go through the shared encoder.
class CUtf8Writer
{
public:
    // The string's own length, and an eighth more, is room too: a string
    // written again and again (a link's output) is then neither zero-filled
    // afresh nor grown at the end of every text.
    CUtf8Writer(std::string& sOut, size_t uiGuess) : m_sOut(sOut)
    {
        m_sOut.resize(std::max({uiGuess, m_sOut.size() + m_sOut.size() / 8, size_t(256)}));
        m_pBegin = m_sOut.data();
        m_pOut = m_pBegin;
        m_pLimit = m_pBegin + m_sOut.size();
    }
    // Markup: ASCII only.
    void Put(char16_t c)
    {
        Room(1);
        *m_pOut++ = static_cast<char>(c);
    }
    void PutAscii(const char16_t* p, size_t uiCount)
    {
        Room(uiCount);
        // Through a copy of the position: a byte stored through the member
        // would make it be read again for every byte.
        char* pOut = m_pOut;
        for (size_t i = 0; i < uiCount; ++i)
            pOut[i] = static_cast<char>(p[i]);
        m_pOut = pOut + uiCount;
    }
    // A name: encoded, not escaped. Names are short and mostly ASCII: copied
    // as bytes at once, and encoded when that was wrong.
    void PutUnits(const char16_t* p, size_t uiCount)
    {
        if (uiCount <= SHORT_NAME)
        {
            Room(uiCount);
            if (NarrowAscii(m_pOut, p, uiCount))
            {
                m_pOut += uiCount;
                return;
            }
        }
        Encode<false>(p, uiCount, TEXT_ESCAPES);
    }
    // ' ', the name, '="', the value's bytes, which need no escapes (digits,
    // "True"), '"': what WriteAttribute gives for such a value. pValue holds
    // PLAIN_VALUE_ROOM readable bytes, copied at once.
    static constexpr size_t PLAIN_VALUE_ROOM = 24;
    void PutPlainAttribute(WideStringView wsvName, const char* pValue, size_t uiValueBytes)
    {
        PutAttributeWith(wsvName, PLAIN_VALUE_ROOM,
                         [pValue, uiValueBytes](char* pOut) { return CopyPlainValue(pOut, pValue, uiValueBytes); });
    }
    // ' ', the name, '="', the value escaped for an attribute, '"', as
    // WriteAttribute gives it: a short value is encoded in one step.
    __attribute__((noinline)) void PutAttribute(WideStringView wsvName, WideStringView wsvValue)
    {
        const char16_t* p = wsvValue.data();
        const char16_t* pEnd = p + wsvValue.size();
        if (wsvValue.size() <= SHORT_VALUE) [[likely]]
        {
            PutAttributeWith(wsvName, wsvValue.size() * MOST_PER_UNIT + 1, [p, pEnd](char* pOut) {
                return EncodeStep<true, true>(pOut, p, pEnd, ATTRIBUTE_ESCAPES);
            });
            return;
        }
        PutAttributeName(wsvName);
        PutEscaped(wsvValue, ATTRIBUTE_ESCAPES);
        Put(u'"');
    }
    // "<name>", the units, "</name>" for units the caller found plain (ASCII
    // without escapes, not starting with white space).
    void PutPlainElement(WideStringView wsvName, WideStringView wsvUnits)
    {
        PutElementWith(wsvName, wsvUnits.size(), [wsvUnits](char* pOut) {
            NarrowAscii(pOut, wsvUnits.data(), wsvUnits.size());
            return pOut + wsvUnits.size();
        });
    }
    // The same for bytes that need no escapes (digits, "True"): pValue holds
    // PLAIN_VALUE_ROOM readable bytes, copied at once.
    void PutPlainElement(WideStringView wsvName, const char* pValue, size_t uiValueBytes)
    {
        PutElementWith(wsvName, PLAIN_VALUE_ROOM,
                       [pValue, uiValueBytes](char* pOut) { return CopyPlainValue(pOut, pValue, uiValueBytes); });
    }
    void PutEscaped(WideStringView wsvText, const SEscapeTable& table)
    {
        if (&table == &ATTRIBUTE_ESCAPES)
            Encode<true, true>(wsvText.data(), wsvText.size(), table);
        else
            Encode<true>(wsvText.data(), wsvText.size(), table);
    }
    void Finish() { m_sOut.resize(static_cast<size_t>(m_pOut - m_pBegin)); }

    // For the writer of a document as it goes (CXMLTextWriter): places in the
    // text written so far, which may move as the string grows.
    size_t GetPosition() const { return static_cast<size_t>(m_pOut - m_pBegin); }
    char* GetData() const { return m_pBegin; }
    // Drops what was written from uiPosition on.
    void Cut(size_t uiPosition) { m_pOut = m_pBegin + uiPosition; }
    // "</", the uiBytes bytes written at uiAt (an element's name in its
    // start tag), '>'.
    void PutEndTag(size_t uiAt, size_t uiBytes)
    {
        Room(uiBytes + 3);
        char* pOut = m_pOut;
        const char* pName = m_pBegin + uiAt;
        pOut[0] = '<';
        pOut[1] = '/';
        XMLCopyBytes(pOut + 2, pName, uiBytes);
        pOut[uiBytes + 2] = '>';
        m_pOut = pOut + uiBytes + 3;
    }

private:
    // Units encoded per step; the room made for a step is what its units can
    // take at most (six bytes for an escape, three for a unit otherwise).
    static constexpr size_t STEP = 4096;
    static constexpr size_t SHORT_NAME = 64;
    static constexpr size_t MOST_PER_UNIT = 6;

    // A value up to this long is encoded in one step: with the whole value in
    // the step, no surrogate pair is split.
    static constexpr size_t SHORT_VALUE = 256;

    void Room(size_t uiBytes)
    {
        if (static_cast<size_t>(m_pLimit - m_pOut) < uiBytes)
            Grow(uiBytes);
    }
    // An attribute or a child holding one value, the value put in place by
    // fnValue(pOut), which may use uiValueRoom bytes and gives the value's
    // end: one room check and the output's place in a register while the
    // name (up to SHORT_NAME units) is ASCII, the general way otherwise.
    template <typename FValue>
    __attribute__((always_inline)) void PutAttributeWith(WideStringView wsvName, size_t uiValueRoom, FValue fnValue)
    {
        const size_t uiName = wsvName.size();
        if (uiName <= SHORT_NAME) [[likely]]
        {
            Room(uiName + uiValueRoom + 4);
            char* pOut = m_pOut;
            pOut[0] = ' ';
            if (NarrowAscii(pOut + 1, wsvName.data(), uiName)) [[likely]]
            {
                pOut += uiName + 1;
                pOut[0] = '=';
                pOut[1] = '"';
                pOut = fnValue(pOut + 2);
                *pOut = '"';
                m_pOut = pOut + 1;
                return;
            }
        }
        PutAttributeName(wsvName);
        Room(uiValueRoom);
        m_pOut = fnValue(m_pOut);
        Put(u'"');
    }
    template <typename FValue>
    __attribute__((always_inline)) void PutElementWith(WideStringView wsvName, size_t uiValueRoom, FValue fnValue)
    {
        const size_t uiName = wsvName.size();
        if (uiName <= SHORT_NAME) [[likely]]
        {
            Room(uiName * 2 + uiValueRoom + 5);
            char* pOut = m_pOut;
            pOut[0] = '<';
            if (NarrowAscii(pOut + 1, wsvName.data(), uiName)) [[likely]]
            {
                pOut += uiName + 1;
                pOut[0] = '>';
                pOut = fnValue(pOut + 1);
                pOut[0] = '<';
                pOut[1] = '/';
                NarrowAscii(pOut + 2, wsvName.data(), uiName);
                pOut[uiName + 2] = '>';
                m_pOut = pOut + uiName + 3;
                return;
            }
        }
        PutTagGeneral(u"<", wsvName);
        Room(uiValueRoom);
        m_pOut = fnValue(m_pOut);
        PutTagGeneral(u"</", wsvName);
    }
    // The general ways, out of line: the short ways are the common ones.
    // ' ', the name, '="'.
    __attribute__((noinline)) void PutAttributeName(WideStringView wsvName)
    {
        Put(u' ');
        PutUnits(wsvName.data(), wsvName.size());
        Put(u'=');
        Put(u'"');
    }
    // "<" or "</", the name, '>'.
    __attribute__((noinline)) void PutTagGeneral(WideStringView wsvOpening, WideStringView wsvName)
    {
        PutAscii(wsvOpening.data(), wsvOpening.size());
        PutUnits(wsvName.data(), wsvName.size());
        Put(u'>');
    }
    static char* CopyPlainValue(char* pOut, const char* pValue, size_t uiValueBytes)
    {
        std::memcpy(pOut, pValue, PLAIN_VALUE_ROOM);
        return pOut + uiValueBytes;
    }
    // Names and short plain texts are mostly ASCII: copied to pOut as bytes at
    // once; false when that was wrong, and the caller encodes them.
    static __attribute__((always_inline)) bool NarrowAscii(char* pOut, const char16_t* p, size_t uiCount)
    {
#if defined(__SSE2__)
        if (uiCount >= 8)
        {
            // Eight units at a time, the last eight overlapping the ones before.
            __m128i all = _mm_setzero_si128();
            auto narrow = [&all, p, pOut](size_t uiAt) {
                const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + uiAt));
                all = _mm_or_si128(all, units);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + uiAt), _mm_packus_epi16(units, units));
            };
            for (size_t i = 0; i + 8 <= uiCount; i += 8)
                narrow(i);
            narrow(uiCount - 8);
            const __m128i high = _mm_and_si128(all, _mm_set1_epi16(static_cast<int16_t>(0xFF80)));
            return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
        }
#endif
        char16_t wcAll = 0;
        for (size_t i = 0; i < uiCount; ++i)
        {
            wcAll |= p[i];
            pOut[i] = static_cast<char>(p[i]);
        }
        return wcAll < 128;
    }
    __attribute__((noinline)) void Grow(size_t uiBytes)
    {
        const size_t uiUsed = static_cast<size_t>(m_pOut - m_pBegin);
        const size_t uiSize = std::max(m_sOut.size() * 2, uiUsed + uiBytes);
        m_sOut.resize(uiSize);
        m_pBegin = m_sOut.data();
        m_pOut = m_pBegin + uiUsed;
        m_pLimit = m_pBegin + uiSize;
    }

    template <bool ESCAPE, bool ATTRIBUTE = false>
    void Encode(const char16_t* p, size_t uiCount, const SEscapeTable& table)
    {
        const char16_t* const pEnd = p + uiCount;
        while (p < pEnd)
        {
            // A step never ends inside a surrogate pair.
            const char16_t* pStepEnd = pEnd;
            if (static_cast<size_t>(pEnd - p) > STEP)
            {
                pStepEnd = p + STEP;
                if (pStepEnd[-1] >= 0xD800 && pStepEnd[-1] <= 0xDBFF)
                    --pStepEnd;
            }
            Room(static_cast<size_t>(pStepEnd - p) * MOST_PER_UNIT + 1);
            m_pOut = EncodeStep<ESCAPE, ATTRIBUTE>(m_pOut, p, pStepEnd, table);
            p = pStepEnd;
        }
    }

    template <bool ESCAPE, bool ATTRIBUTE>
    static char* EncodeStep(char* pOut, const char16_t* p, const char16_t* pEnd, const SEscapeTable& table)
    {
        while (p < pEnd)
        {
#if defined(__SSE2__)
            const __m128i high = _mm_set1_epi16(static_cast<int16_t>(0xFF80));
            const __m128i zero = _mm_setzero_si128();
            while (pEnd - p >= 8)
            {
                const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                __m128i special = _mm_cmpeq_epi16(_mm_and_si128(units, high), zero);
                special = _mm_xor_si128(special, _mm_cmpeq_epi16(zero, zero));
                if constexpr (ESCAPE)
                {
                    auto is = [&units](char16_t c) { return _mm_cmpeq_epi16(units, _mm_set1_epi16(c)); };
                    special = _mm_or_si128(special, _mm_or_si128(_mm_or_si128(is(0), is(u'"')), is(u'&')));
                    special = _mm_or_si128(special, _mm_or_si128(_mm_or_si128(is(u'\''), is(u'<')), is(u'>')));
                    if constexpr (ATTRIBUTE)
                        special = _mm_or_si128(special, _mm_or_si128(_mm_or_si128(is(u'\t'), is(u'\n')), is(u'\r')));
                }
                // The ASCII lanes are right; the rest is written over below.
                _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut), _mm_packus_epi16(units, units));
                const int iMask = _mm_movemask_epi8(special);
                if (iMask == 0)
                {
                    pOut += 8;
                    p += 8;
                    continue;
                }
                const int iPlain = __builtin_ctz(static_cast<unsigned>(iMask)) / 2;
                pOut += iPlain;
                p += iPlain;
                break;
            }
            if (p == pEnd)
                break;
#endif
            // Plain units one by one in a tight loop: the few after the last
            // eight (most values are short numbers), or up to a special one.
            while (p < pEnd && *p < 128 && !(ESCAPE && table.m_Extra[*p]))
                *pOut++ = static_cast<char>(*p++);
            if (p == pEnd)
                break;
            const char16_t c = *p;
            if (c < 128)
            {
                if (ESCAPE && table.m_Entries[c].m_uiLength)
                {
                    const SEscape& escape = table.m_Entries[c];
                    for (uint8_t i = 0; i < escape.m_uiLength; ++i)
                        pOut[i] = static_cast<char>(escape.m_wszText[i]);
                    pOut += escape.m_uiLength;
                }
                else
                {
                    *pOut++ = static_cast<char>(c);
                }
                ++p;
                continue;
            }
            const char16_t* pRun = p + 1;
            while (pRun < pEnd && *pRun >= 128)
                ++pRun;
            // The room holds the encoder's terminator too.
            pOut += Utf16ToUtf8(p, static_cast<int32_t>(pRun - p), pOut, static_cast<int32_t>((pRun - p) * 3 + 1));
            p = pRun;
        }
        return pOut;
    }

    std::string& m_sOut;
    char* m_pBegin;
    char* m_pOut;
    char* m_pLimit;
};

template <typename TOutput>
void WriteEscaped(TOutput& out, WideStringView wsText, const SEscapeTable& table)
{
    const char16_t* p = wsText.data();
    const char16_t* pEnd = p + wsText.size();
    while (p < pEnd)
    {
        // The run of characters that need no escape goes in one piece.
        const char16_t* pRun = p;
        while (p < pEnd && (*p >= 128 || !table.m_Entries[*p].m_uiLength))
            ++p;
        if (p > pRun)
            out.PutUnits(pRun, p - pRun);
        if (p < pEnd)
        {
            const SEscape& escape = table.m_Entries[*p++];
            out.PutAscii(escape.m_wszText, escape.m_uiLength);
        }
    }
}

void WriteEscaped(CUtf8Writer& out, WideStringView wsText, const SEscapeTable& table) { out.PutEscaped(wsText, table); }

// The leading white space of a text is written as character references: the
// parser drops white space at the start of a text run, and a text must read
// back as it was written.
const SEscape* LeadingWhiteEscape(char16_t c)
{
    static constexpr SEscape SPACE{u"&#32;", 5}, TAB{u"&#9;", 4}, LF{u"&#10;", 5}, CR{u"&#13;", 5};
    switch (c)
    {
    case u' ':
        return &SPACE;
    case u'\t':
        return &TAB;
    case u'\n':
        return &LF;
    case u'\r':
        return &CR;
    default:
        return nullptr;
    }
}

template <bool UTF8>
size_t EscapedTextLength(WideStringView wsText)
{
    size_t uiLength = 0;
    size_t i = 0;
    for (; i < wsText.size(); ++i)
    {
        const SEscape* pEscape = LeadingWhiteEscape(wsText[i]);
        if (!pEscape)
            break;
        uiLength += pEscape->m_uiLength;
    }
    return uiLength + EscapedLength<UTF8>(wsText.substr(i), TEXT_ESCAPES);
}

template <typename TOutput>
void WriteEscapedText(TOutput& out, WideStringView wsText)
{
    size_t i = 0;
    for (; i < wsText.size(); ++i)
    {
        const SEscape* pEscape = LeadingWhiteEscape(wsText[i]);
        if (!pEscape)
            break;
        out.PutAscii(pEscape->m_wszText, pEscape->m_uiLength);
    }
    WriteEscaped(out, wsText.substr(i), TEXT_ESCAPES);
}

inline bool HasContent(const SXMLNode* pNode) { return !pNode->m_Children.empty() || !pNode->m_wszText.empty(); }

template <typename TOutput>
void WriteAttribute(TOutput& out, WideStringView wsName, WideStringView wsValue)
{
    out.Put(u' ');
    out.PutUnits(wsName.data(), wsName.size());
    out.Put(u'=');
    out.Put(u'"');
    WriteEscaped(out, wsValue, ATTRIBUTE_ESCAPES);
    out.Put(u'"');
}

void WriteAttribute(CUtf8Writer& out, WideStringView wsName, WideStringView wsValue) { out.PutAttribute(wsName, wsValue); }

// Writes '<', the name and the attributes, then '>' or "/>".
template <typename TOutput>
void WriteStartTag(TOutput& out, const SXMLNode* pNode)
{
    out.Put(u'<');
    out.PutUnits(pNode->m_wszName.data(), pNode->m_wszName.size());
    for (const auto& [wsName, wsValue] : pNode->m_Attributes)
        WriteAttribute(out, wsName, wsValue);
    if (HasContent(pNode))
    {
        out.Put(u'>');
    }
    else
    {
        out.Put(u'/');
        out.Put(u'>');
    }
}

template <typename TOutput>
void WriteEndTag(TOutput& out, const SXMLNode* pNode)
{
    WriteEscapedText(out, pNode->m_wszText);
    out.Put(u'<');
    out.Put(u'/');
    out.PutUnits(pNode->m_wszName.data(), pNode->m_wszName.size());
    out.Put(u'>');
}

// The open elements of a walk in document order, each with the index of its
// next child. Messages nest a few levels: those are kept in place, and only a
// deeper tree takes heap memory (a vector grown from the start cost a message
// three allocations per write).
class COpenElements
{
public:
    using SEntry = std::pair<const SXMLNode*, size_t>;
    COpenElements() = default;
    COpenElements(const COpenElements&) = delete;
    COpenElements& operator=(const COpenElements&) = delete;
    bool empty() const { return m_uiSize == 0; }
    SEntry& back() { return m_Entries[m_uiSize - 1]; }
    void pop_back() { --m_uiSize; }
    void emplace_back(const SXMLNode* pNode, size_t uiNext)
    {
        m_Entries.Reserve(m_uiSize + 1, m_uiSize);
        m_Entries[m_uiSize++] = SEntry(pNode, uiNext);
    }

private:
    CInPlaceArray<SEntry, 32> m_Entries;
    size_t m_uiSize = 0;
};

// The whole text form, walking the tree without recursion in document order.
template <typename TOutput>
void WriteTree(TOutput& out, const SXMLNode* pRoot, bool bDeclaration)
{
    if (bDeclaration)
        out.PutAscii(XML_DECLARATION, XML_DECLARATION_LENGTH);
    COpenElements open;
    WriteStartTag(out, pRoot);
    if (HasContent(pRoot))
        open.emplace_back(pRoot, 0);
    while (!open.empty())
    {
        auto& [pNode, uiNext] = open.back();
        if (uiNext < pNode->m_Children.size())
        {
            const SXMLNode* pChild = pNode->m_Children[uiNext++];
            WriteStartTag(out, pChild);
            if (HasContent(pChild))
                open.emplace_back(pChild, 0);
        }
        else
        {
            WriteEndTag(out, pNode);
            open.pop_back();
        }
    }
}

template <bool UTF8>
size_t NodeLength(const SXMLNode* pNode)
{
    size_t uiName = RawLength<UTF8>(pNode->m_wszName);
    size_t uiLength = uiName + 1;
    for (const auto& [wsName, wsValue] : pNode->m_Attributes)
        uiLength += RawLength<UTF8>(wsName) + EscapedLength<UTF8>(wsValue, ATTRIBUTE_ESCAPES) + 4;
    if (HasContent(pNode))
        uiLength += 1 + EscapedTextLength<UTF8>(pNode->m_wszText) + uiName + 3;
    else
        uiLength += 2;
    return uiLength;
}

// The first unit c in [p, pEnd), or null: eight units at a time, since the
// runs between references are mostly longer than a few units.
inline const char16_t* FindUnit(const char16_t* p, const char16_t* pEnd, char16_t c)
{
#if defined(__SSE2__)
    const __m128i vc = _mm_set1_epi16(static_cast<int16_t>(c));
    while (pEnd - p >= 8)
    {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int iMask = _mm_movemask_epi8(_mm_cmpeq_epi16(units, vc));
        if (iMask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(iMask)) / 2;
        p += 8;
    }
#endif
    for (; p < pEnd; ++p)
    {
        if (*p == c)
            return p;
    }
    return nullptr;
}

// Entity decoding of [p, pEnd) appended to wsOut.
template <typename TString>
void AppendDecoded(TString& wsOut, const char16_t* p, const char16_t* pEnd)
{
    // The next ';' at or after the position, pEnd when there is none: kept
    // between references so that "&#&#&#..." stays linear.
    const char16_t* pSemicolon = p;
    while (p < pEnd)
    {
        const char16_t* pAmpersand = FindUnit(p, pEnd, u'&');
        if (!pAmpersand)
        {
            wsOut.append(p, pEnd);
            return;
        }
        wsOut.append(p, pAmpersand);
        p = pAmpersand + 1;
        if constexpr (std::endian::native == std::endian::little)
        {
            // The named references that escaping writes, told apart by their
            // first four units read as one word.
            if (pEnd - p >= 4)
            {
                constexpr auto word = [](const char16_t* wsz) {
                    uint64_t uiWord = 0;
                    for (int i = 0; i < 4 && wsz[i] != 0; ++i)
                        uiWord |= uint64_t(wsz[i]) << (16 * i);
                    return uiWord;
                };
                uint64_t uiWord;
                std::memcpy(&uiWord, p, sizeof(uiWord));
                const uint64_t uiThree = uiWord & 0xFFFFFFFFFFFFull;
                if (uiWord == word(u"amp;"))
                {
                    wsOut.push_back(u'&');
                    p += 4;
                    continue;
                }
                if (uiThree == word(u"lt;") || uiThree == word(u"gt;"))
                {
                    wsOut.push_back(uiThree == word(u"lt;") ? u'<' : u'>');
                    p += 3;
                    continue;
                }
                if (pEnd - p >= 5 && p[4] == u';' && (uiWord == word(u"quot") || uiWord == word(u"apos")))
                {
                    wsOut.push_back(uiWord == word(u"quot") ? u'"' : u'\'');
                    p += 5;
                    continue;
                }
            }
        }
        WideStringView wsRest(p, pEnd - p);
        struct SNamed
        {
            WideStringView m_wsName;
            char16_t m_wc;
        };
        static constexpr SNamed NAMED[] = {{u"gt;", u'>'},    {u"lt;", u'<'},     {u"amp;", u'&'},
                                           {u"quot;", u'"'}, {u"apos;", u'\''}, {u"null;", u'\0'}};
        // The names differ in their first letter, but for "amp;" and "apos;",
        // which differ in their second: one comparison at most.
        const SNamed* pNamed = nullptr;
        if (!wsRest.empty())
        {
            switch (wsRest[0])
            {
            case u'g':
                pNamed = &NAMED[0];
                break;
            case u'l':
                pNamed = &NAMED[1];
                break;
            case u'a':
                pNamed = wsRest.size() > 1 && wsRest[1] == u'p' ? &NAMED[4] : &NAMED[2];
                break;
            case u'q':
                pNamed = &NAMED[3];
                break;
            case u'n':
                pNamed = &NAMED[5];
                break;
            default:
                break;
            }
        }
        if (pNamed && wsRest.starts_with(pNamed->m_wsName))
        {
            wsOut.push_back(pNamed->m_wc);
            p += pNamed->m_wsName.size();
            continue;
        }
        if (p < pEnd && *p == u'#')
        {
            if (pSemicolon < p)
            {
                pSemicolon = FindUnit(p, pEnd, u';');
                if (!pSemicolon)
                    pSemicolon = pEnd;
            }
            if (pSemicolon < pEnd)
            {
                // Values are saturated just above the last code point.
                constexpr uint32_t OUT_OF_RANGE = 0x110000;
                uint32_t uiValue = 0;
                const char16_t* q = p + 1;
                if (q < pSemicolon && (*q == u'x' || *q == u'X'))
                {
                    for (++q; q < pSemicolon; ++q)
                    {
                        char16_t c = *q;
                        uint32_t uiDigit;
                        if (c >= u'0' && c <= u'9')
                            uiDigit = c - u'0';
                        else if (c >= u'a' && c <= u'f')
                            uiDigit = c - u'a' + 10;
                        else if (c >= u'A' && c <= u'F')
                            uiDigit = c - u'A' + 10;
                        else
                        {
                            uiValue = 0xFFFF;
                            break;
                        }
                        uiValue = uiValue >= OUT_OF_RANGE ? OUT_OF_RANGE : uiValue * 16 + uiDigit;
                    }
                }
                else
                {
                    // Read the lenient way: white space and a sign first,
                    // then digits up to the first other character.
                    while (q < pSemicolon && IsWhite(*q))
                        ++q;
                    bool bNegative = false;
                    if (q < pSemicolon && (*q == u'-' || *q == u'+'))
                        bNegative = *q++ == u'-';
                    for (; q < pSemicolon && *q >= u'0' && *q <= u'9'; ++q)
                        uiValue = uiValue >= OUT_OF_RANGE ? OUT_OF_RANGE : uiValue * 10 + (*q - u'0');
                    if (bNegative && uiValue != 0)
                        uiValue = OUT_OF_RANGE;
                }
                if (uiValue >= OUT_OF_RANGE || (uiValue >= 0xD800 && uiValue <= 0xDFFF))
                {
                    wsOut.push_back(u'\uFFFD');
                }
                else if (uiValue > 0xFFFF)
                {
                    uiValue -= 0x10000;
                    wsOut.push_back(static_cast<char16_t>(0xD800 + (uiValue >> 10)));
                    wsOut.push_back(static_cast<char16_t>(0xDC00 + (uiValue & 0x3FF)));
                }
                else
                {
                    wsOut.push_back(static_cast<char16_t>(uiValue));
                }
                p = pSemicolon + 1;
                continue;
            }
        }
        wsOut.push_back(u'&');
    }
}

// A text read from bytes gets U+FFFD for every surrogate without its partner:
// UTF-8 cannot carry one, so the tree holds only what it can write back.
void ReplaceLoneSurrogates(char16_t* pText, size_t uiLength)
{
    char16_t* wsText = pText;
    size_t uiFirst = 0;
#if defined(__SSE2__)
    // Texts almost never hold a surrogate: eight units at a time up to the
    // first one.
    const char16_t* pUnits = pText;
    const __m128i mask = _mm_set1_epi16(static_cast<int16_t>(0xF800));
    const __m128i surrogate = _mm_set1_epi16(static_cast<int16_t>(0xD800));
    for (; uiFirst + 8 <= uiLength; uiFirst += 8)
    {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pUnits + uiFirst));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, mask), surrogate)) != 0)
            break;
    }
#endif
    for (size_t i = uiFirst; i < uiLength; ++i)
    {
        char16_t c = wsText[i];
        if (c < 0xD800 || c > 0xDFFF)
            continue;
        if (c <= 0xDBFF && i + 1 < uiLength && wsText[i + 1] >= 0xDC00 && wsText[i + 1] <= 0xDFFF)
            ++i;
        else
            wsText[i] = u'\uFFFD';
    }
}

void ReplaceLoneSurrogates(WideString& wsText) { ReplaceLoneSurrogates(wsText.data(), wsText.size()); }

// A tag name runs to the first '/', '>' or white space; null when the text
// ends first.
template <typename TUnit>
inline TUnit* ScanName(TUnit* p)
{
    for (;; ++p)
    {
        char16_t c = *p;
        if (c == u'/' || c == u'>' || IsWhite(c))
            return p;
        if (c == 0)
            return nullptr;
    }
}

// Units the parser's scans may read past the terminator of its input.
constexpr size_t INPUT_PADDING = 8;

// The first of the three units from p on; the input ends in a 0 unit, which
// must be one of them, followed by INPUT_PADDING units of room.
inline char16_t* FindFirstOf(char16_t* p, char16_t wcA, char16_t wcB, char16_t wcC)
{
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi16(static_cast<int16_t>(wcA));
    const __m128i b = _mm_set1_epi16(static_cast<int16_t>(wcB));
    const __m128i c = _mm_set1_epi16(static_cast<int16_t>(wcC));
    for (;; p += 8)
    {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(units, a), _mm_cmpeq_epi16(units, b)),
                                          _mm_cmpeq_epi16(units, c));
        const int iMask = _mm_movemask_epi8(hits);
        if (iMask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(iMask)) / 2;
    }
#else
    while (*p != wcA && *p != wcB && *p != wcC)
        ++p;
    return p;
#endif
}

// ScanName on the parser's input: eight units at a time up to the first that
// is '/', '>' or at most U+0020 (white space and the terminator among them).
inline char16_t* ScanNameFast(char16_t* p)
{
#if defined(__SSE2__)
    const __m128i slash = _mm_set1_epi16(u'/');
    const __m128i greater = _mm_set1_epi16(u'>');
    const __m128i space = _mm_set1_epi16(u' ');
    const __m128i zero = _mm_setzero_si128();
    for (;;)
    {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(units, slash), _mm_cmpeq_epi16(units, greater)),
                         _mm_cmpeq_epi16(_mm_subs_epu16(units, space), zero));
        const int iMask = _mm_movemask_epi8(hits);
        if (iMask == 0)
        {
            p += 8;
            continue;
        }
        p += __builtin_ctz(static_cast<unsigned>(iMask)) / 2;
        const char16_t c = *p;
        if (c == u'/' || c == u'>' || IsWhite(c))
            return p;
        if (c == 0)
            return nullptr;
        // Another control character belongs to the name.
        ++p;
    }
#else
    return ScanName(p);
#endif
}

// The end of an attribute name on the parser's input: the first '=', white
// space or terminator, eight units at a time up to the first that is '=' or
// at most U+0020.
inline char16_t* ScanAttributeNameFast(char16_t* p)
{
#if defined(__SSE2__)
    const __m128i equals = _mm_set1_epi16(u'=');
    const __m128i space = _mm_set1_epi16(u' ');
    const __m128i zero = _mm_setzero_si128();
    for (;;)
    {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits =
            _mm_or_si128(_mm_cmpeq_epi16(units, equals), _mm_cmpeq_epi16(_mm_subs_epu16(units, space), zero));
        const int iMask = _mm_movemask_epi8(hits);
        if (iMask == 0)
        {
            p += 8;
            continue;
        }
        p += __builtin_ctz(static_cast<unsigned>(iMask)) / 2;
        const char16_t c = *p;
        if (c == u'=' || c == 0 || IsWhite(c))
            return p;
        // Another control character belongs to the name.
        ++p;
    }
#else
    while (*p && *p != u'=' && !IsWhite(*p))
        ++p;
    return p;
#endif
}

// SkipWhite on the parser's input, eight units at a time: indented documents
// put a line break and the indentation before every tag.
inline char16_t* SkipWhiteFast(char16_t* p)
{
#if defined(__SSE2__)
    if (!IsWhite(*p))
        return p;
    const __m128i space = _mm_set1_epi16(u' ');
    const __m128i lf = _mm_set1_epi16(u'\n');
    const __m128i cr = _mm_set1_epi16(u'\r');
    const __m128i tab = _mm_set1_epi16(u'\t');
    for (;; p += 8)
    {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i white = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(units, space), _mm_cmpeq_epi16(units, lf)),
                                           _mm_or_si128(_mm_cmpeq_epi16(units, cr), _mm_cmpeq_epi16(units, tab)));
        const int iMask = _mm_movemask_epi8(white) ^ 0xFFFF;
        if (iMask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(iMask)) / 2;
    }
#else
    return const_cast<char16_t*>(SkipWhite(p));
#endif
}

// The entity decoder's output written over its own input: a reference is never
// shorter than what it stands for, so the output never overtakes the input.
class CInPlaceOutput
{
public:
    explicit CInPlaceOutput(char16_t* pOut) : m_pOut(pOut) {}
    void append(const char16_t* pBegin, const char16_t* pEnd)
    {
        const size_t uiCount = static_cast<size_t>(pEnd - pBegin);
        if (m_pOut == pBegin)
        {
            m_pOut += uiCount;
            return;
        }
        // Runs between references are mostly short: moved in place, not by
        // call. The output never lies after the input, so forward is safe.
        if (uiCount <= 16)
        {
            for (size_t i = 0; i < uiCount; ++i)
                m_pOut[i] = pBegin[i];
        }
        else
        {
            std::memmove(m_pOut, pBegin, uiCount * sizeof(char16_t));
        }
        m_pOut += uiCount;
    }
    void push_back(char16_t c) { *m_pOut++ = c; }
    char16_t* GetPosition() const { return m_pOut; }

private:
    char16_t* m_pOut;
};

// Decodes the references of [pAmpersand, pEnd) in place; the end of the
// decoded text.
inline char16_t* DecodeInPlace(char16_t* pAmpersand, char16_t* pEnd)
{
    CInPlaceOutput out(pAmpersand);
    AppendDecoded(out, pAmpersand, pEnd);
    return out.GetPosition();
}

// ReadAttributeList on the parser's own input: names and values stay where
// they are, terminated and unescaped in place.
// The position where reading stopped is returned; bResult tells whether the
// list ended well.
char16_t* ReadAttributesInPlace(CDocumentArena& arena, CXMLAttributeMap& attributes, char16_t* p, bool& bResult)
{
    const size_t uiFirstRead = attributes.GetCount();
    bResult = false;
    // Gathered first, so that the element gets just the room its list needs.
    constexpr size_t GATHERED = 8;
    UAttributeRoom<GATHERED> room;
    CXMLAttributeMap::SAttribute* gathered = room.m_Entries;
    size_t uiGathered = 0;
    for (;;)
    {
        p = const_cast<char16_t*>(SkipWhite(p));
        char16_t c = *p;
        if (c == 0)
            break;
        if (c == u'/' || c == u'>')
        {
            bResult = true;
            break;
        }
        char16_t* pName = p;
        p = ScanAttributeNameFast(p);
        if (*p == 0)
            break;
        char16_t* pNameEnd = p;
        if (*p != u'=')
        {
            p = const_cast<char16_t*>(SkipWhite(p));
            if (*p != u'=')
                break;
        }
        p = const_cast<char16_t*>(SkipWhite(p + 1));
        const char16_t wcQuote = *p;
        if (wcQuote != u'"' && wcQuote != u'\'')
            break;
        char16_t* pValue = ++p;
        p = FindFirstOf(p, wcQuote, u'&', 0);
        char16_t* pValueEnd = p;
        if (*p == u'&')
        {
            char16_t* pQuote = FindFirstOf(p, wcQuote, wcQuote, 0);
            if (*pQuote == 0)
            {
                p = pQuote;
                break;
            }
            pValueEnd = DecodeInPlace(p, pQuote);
            p = pQuote;
        }
        else if (*p == 0)
        {
            break;
        }
        *pNameEnd = 0;
        *pValueEnd = 0;
        if (uiGathered == GATHERED)
        {
            attributes.AppendTexts(gathered, uiGathered);
            uiGathered = 0;
        }
        new (&gathered[uiGathered++])
            CXMLAttributeMap::SAttribute(CXMLTreeText::Borrow(arena, pName, static_cast<size_t>(pNameEnd - pName)),
                                         CXMLTreeText::Borrow(arena, pValue, static_cast<size_t>(pValueEnd - pValue)));
        ++p;
    }
    if (uiGathered != 0)
        attributes.AppendTexts(gathered, uiGathered);
    attributes.RestoreOrder(uiFirstRead);
    return p;
}
}

// ---------------------------------------------------------------------------
// Escaping and decoding

void EscapeXMLText(WideString& wsText)
{
    size_t uiLength = EscapedLength(wsText, TEXT_ESCAPES);
    if (uiLength == wsText.size())
        return;
    WideString wsEscaped(uiLength, u'\0');
    CWideOutput out(wsEscaped.data());
    WriteEscaped(out, wsText, TEXT_ESCAPES);
    wsText.swap(wsEscaped);
}

void EscapeXMLText(std::string& sText)
{
    std::string sEscaped;
    sEscaped.reserve(sText.size());
    for (char c : sText)
    {
        unsigned char uc = static_cast<unsigned char>(c);
        if (uc < 128 && TEXT_ESCAPES.m_Entries[uc].m_uiLength)
        {
            const SEscape& escape = TEXT_ESCAPES.m_Entries[uc];
            for (uint8_t i = 0; i < escape.m_uiLength; ++i)
                sEscaped.push_back(static_cast<char>(escape.m_wszText[i]));
        }
        else
        {
            sEscaped.push_back(c);
        }
    }
    sText.swap(sEscaped);
}

void DecodeXMLEntities(WideString& wsText)
{
    if (wsText.find(u'&') == WideString::npos)
        return;
    WideString wsDecoded;
    wsDecoded.reserve(wsText.size());
    AppendDecoded(wsDecoded, wsText.data(), wsText.data() + wsText.size());
    wsText.swap(wsDecoded);
}

bool ReadAttributeList(CXMLAttributeMap& attributes, const char16_t*& pPosition, char16_t wcTerminator)
{
    size_t uiFirstRead = attributes.GetCount();
    const char16_t* p = pPosition;
    bool bResult = false;
    for (;;)
    {
        p = SkipWhite(p);
        char16_t c = *p;
        if (c == 0)
            break;
        if (c == u'/' || c == u'>' || c == wcTerminator)
        {
            bResult = true;
            break;
        }
        const char16_t* pName = p;
        while (*p && *p != u'=' && !IsWhite(*p))
            ++p;
        if (*p == 0)
            break;
        const char16_t* pNameEnd = p;
        if (*p != u'=')
        {
            p = SkipWhite(p);
            if (*p != u'=')
                break;
        }
        p = SkipWhite(p + 1);
        char16_t wcQuote = *p;
        if (wcQuote != u'"' && wcQuote != u'\'')
            break;
        const char16_t* pValue = ++p;
        while (*p && *p != wcQuote)
            ++p;
        if (*p == 0)
            break;
        WideStringView wsvName(pName, static_cast<size_t>(pNameEnd - pName));
        WideStringView wsvValue(pValue, static_cast<size_t>(p - pValue));
        if (wsvValue.find(u'&') == WideStringView::npos)
        {
            attributes.AppendUnordered(wsvName, wsvValue);
        }
        else
        {
            WideString wsDecoded;
            AppendDecoded(wsDecoded, pValue, p);
            attributes.AppendUnordered(wsvName, wsDecoded);
        }
        ++p;
    }
    attributes.RestoreOrder(uiFirstRead);
    pPosition = p;
    return bResult;
}

// ---------------------------------------------------------------------------
// Writer

template <bool UTF8>
size_t TreeLength(const SXMLNode* pRoot, bool bDeclaration)
{
    size_t uiLength = bDeclaration ? XML_DECLARATION_LENGTH : 0;
    // Document order, the order in which the nodes were laid out.
    COpenElements open;
    uiLength += NodeLength<UTF8>(pRoot);
    open.emplace_back(pRoot, 0);
    while (!open.empty())
    {
        auto& [pNode, uiNext] = open.back();
        if (uiNext < pNode->m_Children.size())
        {
            const SXMLNode* pChild = pNode->m_Children[uiNext++];
            uiLength += NodeLength<UTF8>(pChild);
            if (!pChild->m_Children.empty())
                open.emplace_back(pChild, 0);
        }
        else
        {
            open.pop_back();
        }
    }
    return uiLength;
}

size_t CXMLValueTree::ComputeXMLLength(bool bUtf8) const
{
    return bUtf8 ? TreeLength<true>(m_pRoot, m_bWriteDeclaration) : TreeLength<false>(m_pRoot, m_bWriteDeclaration);
}

int32_t CXMLValueTree::ToXMLLength() const
{
    TRACE_FRAME("VT::TXL");
    int32_t iTotalLength = 0;
    TRACE_WATCH(iTotalLength);
    if (!m_pRoot)
        return 0;
    size_t uiLength = ComputeXMLLength(false);
    iTotalLength = uiLength > INT32_MAX ? INT32_MAX : static_cast<int32_t>(uiLength);
    return iTotalLength;
}

bool CXMLValueTree::ToXML(WideString& wsOut) const
{
    TRACE_FRAME("VT::TXML");
    if (!m_pRoot)
        return false;
    size_t uiLength = ComputeXMLLength(false);
    TRACE_WATCH(uiLength);
    wsOut.clear();
    wsOut.resize(uiLength);
    CWideOutput out(wsOut.data());
    WriteTree(out, m_pRoot, m_bWriteDeclaration);
    wsOut.resize(out.GetPosition() - wsOut.data());
    return true;
}

// ---------------------------------------------------------------------------
// Parser

bool CXMLValueTree::FromXML(const char16_t* wszXML)
{
    TRACE_FRAME("VT::FXML");
    size_t uiErrorOffset = 0;
    return FromXMLWithPosition(wszXML, uiErrorOffset);
}

bool CXMLValueTree::FromXMLWithPosition(const char16_t* wszXML, size_t& uiErrorOffset)
{
    const size_t uiUnits = std::char_traits<char16_t>::length(wszXML);
    char16_t* pInput = NewInput(uiUnits);
    std::memcpy(pInput, wszXML, uiUnits * sizeof(char16_t));
    return ParseInput(pInput, uiErrorOffset);
}

char16_t* CXMLValueTree::NewInput(size_t uiUnits)
{
    if (m_pPendingInput)
        m_Arena.deallocate(m_pPendingInput, m_uiPendingInputBytes);
    m_uiPendingInputBytes = (uiUnits + 1 + INPUT_PADDING) * sizeof(char16_t);
    m_pPendingInput = static_cast<char16_t*>(m_Arena.allocate(m_uiPendingInputBytes, alignof(char16_t)));
    std::fill_n(m_pPendingInput + uiUnits, 1 + INPUT_PADDING, u'\0');
    return m_pPendingInput;
}

bool CXMLValueTree::ParseInput(char16_t* pInput, size_t& uiErrorOffset)
{
    char16_t* p = pInput;
    // The end of the buffer NewInput made, padding included.
    const char16_t* const pInputEnd = pInput + m_uiPendingInputBytes / sizeof(char16_t);
    SXMLNode* pOpen = nullptr;
    SXMLNode* pNewRoot = nullptr;
    int32_t iDepth = 0;
    bool bResult = false;
    CSplitTexts splitTexts;
    COpenChildren children;

    for (;;)
    {
        p = SkipWhiteFast(p);
        if (*p == 0)
        {
            bResult = pNewRoot && !pOpen;
            break;
        }
        if (*p != u'<')
        {
            // A text run: up to the next '<', which must exist.
            if (!pOpen)
                break;
            char16_t* pRun = p;
            p = FindFirstOf(p, u'<', u'&', 0);
            char16_t* pRunEnd = p;
            if (*p == u'&')
            {
                char16_t* pLess = FindFirstOf(p, u'<', u'<', 0);
                if (*pLess == 0)
                {
                    p = pLess;
                    break;
                }
                pRunEnd = DecodeInPlace(p, pLess);
                p = pLess;
            }
            else if (*p == 0)
            {
                break;
            }
            *pRunEnd = 0;
            const WideStringView wsvRun(pRun, static_cast<size_t>(pRunEnd - pRun));
            if (!splitTexts.Join(pOpen->m_wszText, wsvRun, iDepth))
                pOpen->m_wszText = CXMLTreeText::Borrow(m_Arena, pRun, wsvRun.size());
        }
        // The '<' of a tag, or the 0 that ended a text run in its place.
        ++p;
        if (*p == u'?')
        {
            // Processing instruction: name and pseudo-attributes are read and
            // dropped; its presence asks for the declaration on writing.
            char16_t* pNameEnd = ScanName(p);
            if (!pNameEnd)
                break;
            const char16_t* pAttributes = pNameEnd;
            // Read into a node of its own, which goes at once.
            SXMLNode* pScratch = NewNodeNamed(CXMLTreeText());
            bool bRead = ReadAttributeList(pScratch->m_Attributes, pAttributes, u'?');
            DestroyNode(pScratch);
            p = const_cast<char16_t*>(pAttributes);
            if (!bRead)
                break;
            m_bWriteDeclaration = true;
            if (p[0] != u'?' || p[1] != u'>')
                break;
            p += 2;
            continue;
        }
        if (*p == u'/')
        {
            char16_t* pName = ++p;
            // Mostly the open element's name and '>' follow: compared in place
            // when the input holds that many units, without a scan. The name
            // holds no unit that ends a name, so this is what the scan finds.
            const size_t uiOpenName = pOpen ? pOpen->m_wszName.size() : 0;
            if (uiOpenName != 0 && uiOpenName < static_cast<size_t>(pInputEnd - pName) && pName[uiOpenName] == u'>' &&
                XMLTextEquals(pOpen->m_wszName, WideStringView(pName, uiOpenName)))
            {
                p = pName + uiOpenName;
            }
            else
            {
                char16_t* pNameEnd = ScanNameFast(p);
                if (!pNameEnd || pNameEnd == pName)
                    break;
                p = pNameEnd;
                if (!pOpen || *p != u'>' ||
                    !XMLTextEquals(pOpen->m_wszName, WideStringView(pName, static_cast<size_t>(pNameEnd - pName))))
                    break;
            }
            splitTexts.Close(pOpen->m_wszText, m_Arena, iDepth);
            children.Close(iDepth);
            --iDepth;
            pOpen = children.GetOpen(iDepth);
            ++p;
            continue;
        }
        char16_t* pName = p;
        char16_t* pNameEnd = ScanNameFast(p);
        if (!pNameEnd || pNameEnd == pName)
            break;
        p = pNameEnd;
        if ((!pOpen && pNewRoot) || iDepth >= XML_MAX_PARSE_DEPTH)
            break;
        SXMLNode* pNode = NewNodeNamed(CXMLTreeText::Borrow(m_Arena, pName, static_cast<size_t>(pNameEnd - pName)));
        if (pOpen)
            children.Add(pNode);
        else
            pNewRoot = pNode;
        if (IsWhite(*pNameEnd))
        {
            // The white space after the name holds its terminator.
            *pNameEnd = 0;
            bool bRead = false;
            p = ReadAttributesInPlace(m_Arena, pNode->m_Attributes, p + 1, bRead);
            if (!bRead)
                break;
        }
        if (p[0] == u'/' && p[1] == u'>')
        {
            p += 2;
        }
        else if (p[0] == u'>')
        {
            pOpen = pNode;
            ++iDepth;
            children.Open(pNode, iDepth);
            ++p;
        }
        else
        {
            break;
        }
        *pNameEnd = 0;
    }

    if (!bResult)
    {
        uiErrorOffset = static_cast<size_t>(p - pInput);
        children.CloseAll(iDepth);
    }
    return FinishParse(bResult, pNewRoot, nullptr, static_cast<size_t>(pInputEnd - pInput) - 1 - INPUT_PADDING);
}

bool CXMLValueTree::FinishParse(bool bResult, SXMLNode* pNewRoot, STextBlock* pNewBlocks, size_t uiParsedLength)
{
    if (!bResult)
    {
        DestroyNode(pNewRoot);
        if (m_pPendingInput)
            m_Arena.deallocate(m_pPendingInput, m_uiPendingInputBytes);
        m_pPendingInput = nullptr;
        ReleaseTextBlocks(pNewBlocks);
        return false;
    }
    SetRoot(pNewRoot);
    // The former tree is gone, and with it every text in the former input.
    if (m_pInput)
        m_Arena.deallocate(m_pInput, m_uiInputBytes);
    m_pInput = m_pPendingInput;
    m_uiInputBytes = m_uiPendingInputBytes;
    m_pPendingInput = nullptr;
    ReleaseTextBlocks(m_pTextBlocks);
    m_pTextBlocks = pNewBlocks;
    m_uiParsedLength = uiParsedLength;
    return true;
}

// ---------------------------------------------------------------------------
// Parser of UTF-8 text

// A block of decoded texts: the header, then units.
struct CXMLValueTree::STextBlock
{
    STextBlock* m_pNext;
    size_t m_uiBytes;
};

void CXMLValueTree::ReleaseTextBlocks(STextBlock* pBlocks)
{
    while (pBlocks)
    {
        STextBlock* pNext = pBlocks->m_pNext;
        m_Arena.deallocate(pBlocks, pBlocks->m_uiBytes);
        pBlocks = pNext;
    }
}

namespace
{
using Byte = unsigned char;

// Units a decoded text may be followed by: the terminator and what the
// widening writes past its end, sixteen units at a time.
constexpr size_t TEXT_SLACK = 1 + 16;

// Documents from this size on lay the children of an element out in place
// (CNodeLanes): their nodes are most of a large tree's memory, and a word per
// child is a fifth of that again.
constexpr size_t NODES_IN_PLACE_FROM = 16 * 1024;

// The length of the text that reads as Utf8ToUtf16 reads it: up to the first
// zero byte (the wide parser's terminator), invalid or cut sequence. When
// asked, whether those bytes are all ASCII.
#if defined(__x86_64__)
// The bytes from pText on, in whole steps of 64, that are neither zero nor
// above ASCII; on processors with 32-byte vectors, which take this pass over
// the whole input at half the instructions.
__attribute__((target("avx2"))) size_t PlainBytesAvx2(const Byte* pText, size_t uiBytes)
{
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    for (; uiBytes - i >= 64; i += 64)
    {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pText + i));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pText + i + 32));
        const __m256i special = _mm256_or_si256(
            _mm256_or_si256(first, _mm256_cmpeq_epi8(first, zero)),
            _mm256_or_si256(second, _mm256_cmpeq_epi8(second, zero)));
        if (_mm256_movemask_epi8(special) != 0)
            break;
    }
    return i;
}
#endif

size_t ParseableLength(const Byte* pText, size_t uiBytes, bool* pbAscii = nullptr)
{
    if (pbAscii)
        *pbAscii = true;
#if defined(__x86_64__)
    static const bool bAvx2 = __builtin_cpu_supports("avx2");
#endif
    size_t i = 0;
    while (i < uiBytes)
    {
#if defined(__x86_64__)
        if (bAvx2)
            i += PlainBytesAvx2(pText + i, uiBytes - i);
#endif
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        auto special = [zero](__m128i bytes) { return _mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, zero)); };
        // Sixty-four bytes at a time up to the block that holds one to look at.
        while (uiBytes - i >= 64)
        {
            const auto* pBlock = reinterpret_cast<const __m128i*>(pText + i);
            const __m128i all =
                _mm_or_si128(_mm_or_si128(special(_mm_loadu_si128(pBlock)), special(_mm_loadu_si128(pBlock + 1))),
                             _mm_or_si128(special(_mm_loadu_si128(pBlock + 2)), special(_mm_loadu_si128(pBlock + 3))));
            if (_mm_movemask_epi8(all) != 0)
                break;
            i += 64;
        }
        while (uiBytes - i >= 16)
        {
            const int iMask =
                _mm_movemask_epi8(special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pText + i))));
            if (iMask != 0)
            {
                i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(iMask)));
                break;
            }
            i += 16;
        }
        if (i == uiBytes)
            break;
#endif
        const Byte b = pText[i];
        if (b == 0)
            return i;
        if (b < 0x80)
        {
            ++i;
            continue;
        }
        uint32_t uiCodePoint = 0;
        const size_t uiLeft = uiBytes - i;
        const int32_t iLength =
            DecodeUtf8CodePoint(pText + i, uiLeft > INT32_MAX ? INT32_MAX : static_cast<int32_t>(uiLeft), &uiCodePoint);
        if (iLength <= 0)
            return i;
        if (pbAscii)
            *pbAscii = false;
        i += static_cast<size_t>(iLength);
    }
    return uiBytes;
}

inline bool IsWhiteByte(Byte c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline const Byte* SkipWhiteBytes(const Byte* p, const Byte* pEnd)
{
    if (p == pEnd || !IsWhiteByte(*p))
        return p;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i tab = _mm_set1_epi8('\t');
    while (pEnd - p >= 16)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i white = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, lf)),
                                           _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, tab)));
        const int iMask = _mm_movemask_epi8(white) ^ 0xFFFF;
        if (iMask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(iMask));
        p += 16;
    }
#endif
    while (p < pEnd && IsWhiteByte(*p))
        ++p;
    return p;
}

// The first of the two bytes from p on, or pEnd.
inline const Byte* FindFirstOfBytes(const Byte* p, const Byte* pEnd, Byte a, Byte b)
{
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    while (pEnd - p >= 16)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int iMask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, va), _mm_cmpeq_epi8(bytes, vb)));
        if (iMask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(iMask));
        p += 16;
    }
#endif
    while (p < pEnd && *p != a && *p != b)
        ++p;
    return p;
}

// The first byte from p on that is c1, c2 or white space; control bytes
// other than white space belong to the name. pEnd when there is none.
inline const Byte* FindDelimiterBytes(const Byte* p, const Byte* pEnd, Byte c1, Byte c2)
{
#if defined(__SSE2__)
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(c1));
    const __m128i v2 = _mm_set1_epi8(static_cast<char>(c2));
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i tab = _mm_set1_epi8('\t');
    while (pEnd - p >= 16)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, v1), _mm_cmpeq_epi8(bytes, v2)),
                         _mm_cmpeq_epi8(bytes, space)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr)), _mm_cmpeq_epi8(bytes, tab)));
        const int iMask = _mm_movemask_epi8(hits);
        if (iMask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(iMask));
        p += 16;
    }
#endif
    while (p < pEnd && *p != c1 && *p != c2 && !IsWhiteByte(*p))
        ++p;
    return p;
}

// Decodes [p, pEnd), whole checked sequences, to pOut, which has room for
// as many units as bytes and TEXT_SLACK more; the end of the units. Input up
// to pLoadEnd may be read. ASCII goes sixteen bytes at a time (the units
// past the end are written over later), then a byte or sequence at a time; a
// surrogate without its partner becomes U+FFFD, as in text read whole.
__attribute__((always_inline)) inline char16_t* WidenBytes(const Byte* p, const Byte* pEnd,
                                                           const Byte* pLoadEnd, char16_t* pOut)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (p < pEnd && pLoadEnd - p >= 16)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto uiTake = static_cast<size_t>(std::min<ptrdiff_t>(pEnd - p, 16));
        const unsigned uiHigh = static_cast<unsigned>(_mm_movemask_epi8(bytes)) & ((1u << uiTake) - 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 8), _mm_unpackhi_epi8(bytes, zero));
        if (uiHigh != 0)
        {
            const unsigned uiAscii = static_cast<unsigned>(__builtin_ctz(uiHigh));
            p += uiAscii;
            pOut += uiAscii;
            break;
        }
        p += uiTake;
        pOut += uiTake;
    }
#endif
    // The bytes were checked whole before reading: two- and three-byte
    // sequences are decoded here, but for those of surrogates (lead 0xED),
    // which need pairing, and four-byte ones, after which the shared decoder
    // takes the rest.
    while (p < pEnd)
    {
        const Byte b = *p;
        if (b < 0x80)
        {
            *pOut++ = static_cast<char16_t>(b);
            ++p;
        }
        else if (b < 0xE0 && pEnd - p >= 2)
        {
            *pOut++ = static_cast<char16_t>(((b & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        }
        else if (b < 0xF0 && b != 0xED && pEnd - p >= 3)
        {
            *pOut++ = static_cast<char16_t>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        }
        else
        {
            break;
        }
    }
    if (p < pEnd)
    {
        const auto iBytes = static_cast<int32_t>(pEnd - p);
        const int32_t iUnits = Utf8ToUtf16(reinterpret_cast<const char*>(p), iBytes, pOut, iBytes, nullptr);
        ReplaceLoneSurrogates(pOut, static_cast<size_t>(iUnits));
        pOut += iUnits;
    }
    return pOut;
}

// WidenBytes for a text whose first reference starts at pAmpersand. The named
// references escaping writes are decoded from the bytes between widened runs;
// from the first other one on, the rest is widened and decoded whole.
__attribute__((noinline)) char16_t* WidenDecoding(const Byte* p, const Byte* pEnd, const Byte* pAmpersand,
                                                 const Byte* pLoadEnd, char16_t* pOut)
{
    for (;;)
    {
        // '&' ends a sequence, so the runs widen as the whole does.
        pOut = WidenBytes(p, pAmpersand, pLoadEnd, pOut);
        p = pAmpersand;
        const auto uiLeft = static_cast<size_t>(pEnd - p);
        char16_t wc;
        size_t uiLength;
        if (uiLeft >= 5 && std::memcmp(p, "&amp;", 5) == 0)
        {
            wc = u'&';
            uiLength = 5;
        }
        else if (uiLeft >= 4 && (std::memcmp(p, "&lt;", 4) == 0 || std::memcmp(p, "&gt;", 4) == 0))
        {
            wc = p[1] == 'l' ? u'<' : u'>';
            uiLength = 4;
        }
        else if (uiLeft >= 6 && (std::memcmp(p, "&quot;", 6) == 0 || std::memcmp(p, "&apos;", 6) == 0))
        {
            wc = p[1] == 'q' ? u'"' : u'\'';
            uiLength = 6;
        }
        else
        {
            char16_t* pReferences = pOut;
            return DecodeInPlace(pReferences, WidenBytes(p, pEnd, pLoadEnd, pReferences));
        }
        *pOut++ = wc;
        p += uiLength;
        pAmpersand = FindFirstOfBytes(p, pEnd, '&', '&');
    }
}

// The decoded texts of one parse, written one after the other into blocks of
// the tree's arena; each text is terminated.
class CTextBlockWriter
{
    struct SName;

public:
    CTextBlockWriter(CDocumentArena& arena, const Byte* pInput, const Byte* pInputEnd)
        : m_Arena(arena), m_pInputEnd(pInputEnd)
    {
        // A message of a few names has nothing to share worth the table.
        if (pInputEnd - pInput >= SHARED_NAMES_FROM)
        {
            m_pNames = static_cast<SName*>(m_Arena.Allocate(sizeof(SName) * NAME_COUNT));
            for (size_t i = 0; i < NAME_COUNT; ++i)
                new (&m_pNames[i]) SName();
            m_pValues = static_cast<SName*>(m_Arena.Allocate(sizeof(SName) * VALUE_COUNT));
            for (size_t i = 0; i < VALUE_COUNT; ++i)
                new (&m_pValues[i]) SName();
            m_pOrdered = static_cast<SOrderedPair*>(m_Arena.Allocate(sizeof(SOrderedPair) * ORDERED_COUNT));
            for (size_t i = 0; i < ORDERED_COUNT; ++i)
                new (&m_pOrdered[i]) SOrderedPair();
        }
    }
    ~CTextBlockWriter()
    {
        if (m_pNames)
        {
            m_Arena.deallocate(m_pValues, sizeof(SName) * VALUE_COUNT);
            m_Arena.deallocate(m_pOrdered, sizeof(SOrderedPair) * ORDERED_COUNT);
            m_Arena.deallocate(m_pNames, sizeof(SName) * NAME_COUNT);
        }
    }

    // Whether attribute name a goes strictly before b. Shared names come in
    // the same pairs element after element, so a pair found in order is
    // remembered by the addresses of its texts (which stay as they are while
    // the input is read).
    bool Precedes(const CXMLTreeText& a, const CXMLTreeText& b)
    {
        if (!m_pOrdered)
            return XMLCompareUnits(a, b) < 0;
        const auto uiA = reinterpret_cast<uintptr_t>(a.data());
        const auto uiB = reinterpret_cast<uintptr_t>(b.data());
        SOrderedPair& pair =
            m_pOrdered[((uiA * 0x9E3779B97F4A7C15ull) ^ (uiB * 0xC2B2AE3D27D4EB4Full)) >> (64 - ORDERED_BITS)];
        if (pair.m_uiFirst == uiA && pair.m_uiSecond == uiB)
            return true;
        if (XMLCompareUnits(a, b) >= 0)
            return false;
        pair.m_uiFirst = uiA;
        pair.m_uiSecond = uiB;
        return true;
    }
    const Byte* GetInputEnd() const { return m_pInputEnd; }
    CTextBlockWriter(const CTextBlockWriter&) = delete;
    CTextBlockWriter& operator=(const CTextBlockWriter&) = delete;

    CXMLValueTree::STextBlock* GetBlocks() const { return m_pFirst; }

    // A name: every element and attribute of a kind repeats its name, so the
    // text of the last name met with the same bytes is shared (a table with a
    // place per hash of the bytes; a name taking another's place only stops
    // the other from being shared further).
    // In line: the parser meets a name per element and attribute, and the
    // name is mostly found.
    __attribute__((always_inline)) CXMLTreeText PutName(const Byte* p, const Byte* pEnd)
    {
        if (!m_pNames) [[unlikely]]
            return PutNameText(p, pEnd);
        return Shared(m_pNames, NAME_BITS, p, pEnd, nullptr);
    }
    // A value or text: short ones repeat as names do (enumerations, flags,
    // small numbers, a folder or comment many elements share), so they are
    // shared the same way, by their bytes as written, in a table of their
    // own; a decoded unit costs two bytes against the one of its input.
    __attribute__((always_inline)) CXMLTreeText PutValue(const Byte* p, const Byte* pEnd, const Byte* pAmpersand)
    {
        if (!m_pValues || p == pEnd || pEnd - p > SHARED_VALUE_BYTES)
            return Put(p, pEnd, pAmpersand);
        return Shared(m_pValues, VALUE_BITS, p, pEnd, pAmpersand);
    }
    // The text of the bytes from the table, or made and entered there.
    __attribute__((always_inline)) CXMLTreeText Shared(SName* pTable, unsigned uiBits, const Byte* p, const Byte* pEnd,
                                                       const Byte* pAmpersand)
    {
        // The first and last eight bytes, which are the whole of a name of up
        // to sixteen bytes: such a name is compared without its bytes.
        const auto uiLength = static_cast<size_t>(pEnd - p);
        uint64_t uiFirst = 0, uiLast = 0;
        if (uiLength >= 8)
        {
            std::memcpy(&uiFirst, p, 8);
            std::memcpy(&uiLast, pEnd - 8, 8);
        }
        else if (m_pInputEnd - p >= 8)
        {
            std::memcpy(&uiFirst, p, 8);
            uiFirst &= (uint64_t(1) << (8 * uiLength)) - 1;
        }
        else
        {
            for (size_t i = 0; i < uiLength; ++i)
                uiFirst |= uint64_t(p[i]) << (8 * i);
        }
        const uint64_t uiHash =
            (uiFirst * 0x9E3779B97F4A7C15ull) ^ (uiLast * 0xC2B2AE3D27D4EB4Full) ^ (uiLength * 0x165667B19E3779F9ull);
        SName& name = pTable[uiHash >> (64 - uiBits)];
        // One branch for the usual name of up to sixteen bytes; an empty place
        // has a length no name has.
        if (((name.m_uiLength ^ uiLength) | (name.m_uiFirst ^ uiFirst) | (name.m_uiLast ^ uiLast)) == 0 &&
            (uiLength <= 16 || MiddleEquals(name.m_pBytes, p, uiLength))) [[likely]]
            return name.m_Text;
        name.m_pBytes = p;
        name.m_uiLength = uiLength;
        name.m_uiFirst = uiFirst;
        name.m_uiLast = uiLast;
        name.m_Text = PutSharedText(p, pEnd, pAmpersand);
        return name.m_Text;
    }
    // Bytes [8, uiLength - 8) of two names of more than sixteen bytes: one
    // word for a name of up to 24.
    static bool MiddleEquals(const Byte* pA, const Byte* pB, size_t uiLength)
    {
        if (uiLength > 24)
            return std::memcmp(pA + 8, pB + 8, uiLength - 16) == 0;
        uint64_t uiA, uiB;
        std::memcpy(&uiA, pA + 8, 8);
        std::memcpy(&uiB, pB + 8, 8);
        return uiA == uiB;
    }
    // A name's text made, out of line: names are mostly shared.
    __attribute__((noinline)) CXMLTreeText PutNameText(const Byte* p, const Byte* pEnd)
    {
        return Put(p, pEnd, nullptr);
    }
    __attribute__((noinline)) CXMLTreeText PutSharedText(const Byte* p, const Byte* pEnd, const Byte* pAmpersand)
    {
        return Put(p, pEnd, pAmpersand);
    }

    // The text of the bytes [p, pEnd), whose first reference starts at
    // pAmpersand (null when it has none): the units before it are widened
    // only, the rest decoded after widening. In line: the parser puts every
    // name, value and text through here.
    __attribute__((always_inline)) CXMLTreeText Put(const Byte* p, const Byte* pEnd, const Byte* pAmpersand)
    {
        const auto uiBytes = static_cast<size_t>(pEnd - p);
        if (static_cast<size_t>(m_pLimit - m_pOut) < uiBytes + TEXT_SLACK) [[unlikely]]
            NewBlock(p, uiBytes);
        char16_t* pText = m_pOut;
        char16_t* pTextEnd;
        if (pAmpersand) [[unlikely]]
            pTextEnd = WidenDecoding(p, pEnd, pAmpersand, m_pInputEnd, pText);
        else
            pTextEnd = WidenBytes(p, pEnd, m_pInputEnd, pText);
        *pTextEnd = 0;
        m_pOut = pTextEnd + 1;
        return CXMLTreeText::Borrow(m_Arena, pText, static_cast<size_t>(pTextEnd - pText));
    }
private:
    // A block holds the rest of the input's texts, or this many units: a
    // small document takes one block of about its own size. The texts from a
    // position on, each with its terminator, take no more units than the input
    // has bytes from there: every text lies after a byte of markup.
    static constexpr size_t MOST_BLOCK_UNITS = 64 * 1024;

    void NewBlock(const Byte* p, size_t uiBytes)
    {
        const auto uiLeft = static_cast<size_t>(m_pInputEnd - p);
        const size_t uiUnits = std::max(std::min(uiLeft, MOST_BLOCK_UNITS), uiBytes) + TEXT_SLACK;
        const size_t uiBlockBytes = sizeof(CXMLValueTree::STextBlock) + uiUnits * sizeof(char16_t);
        auto* pBlock = static_cast<CXMLValueTree::STextBlock*>(m_Arena.Allocate(uiBlockBytes));
        pBlock->m_pNext = nullptr;
        pBlock->m_uiBytes = uiBlockBytes;
        if (m_pLast)
            m_pLast->m_pNext = pBlock;
        else
            m_pFirst = pBlock;
        m_pLast = pBlock;
        m_pOut = reinterpret_cast<char16_t*>(pBlock + 1);
        m_pLimit = m_pOut + uiUnits;
    }

    struct SName
    {
        const Byte* m_pBytes = nullptr;
        size_t m_uiLength = SIZE_MAX;
        uint64_t m_uiFirst = 0;
        uint64_t m_uiLast = 0;
        CXMLTreeText m_Text;
    };
    struct SOrderedPair
    {
        uintptr_t m_uiFirst = 0;
        uintptr_t m_uiSecond = 0;
    };
    static constexpr unsigned ORDERED_BITS = 5;
    static constexpr size_t ORDERED_COUNT = size_t(1) << ORDERED_BITS;
    static constexpr unsigned NAME_BITS = 7;
    static constexpr size_t NAME_COUNT = size_t(1) << NAME_BITS;
    static constexpr unsigned VALUE_BITS = 8;
    static constexpr size_t VALUE_COUNT = size_t(1) << VALUE_BITS;
    static constexpr ptrdiff_t SHARED_VALUE_BYTES = 64;
    static constexpr ptrdiff_t SHARED_NAMES_FROM = 4096;

    CDocumentArena& m_Arena;
    const Byte* m_pInputEnd;
    SName* m_pNames = nullptr;
    SName* m_pValues = nullptr;
    SOrderedPair* m_pOrdered = nullptr;
    CXMLValueTree::STextBlock* m_pFirst = nullptr;
    CXMLValueTree::STextBlock* m_pLast = nullptr;
    char16_t* m_pOut = nullptr;
    char16_t* m_pLimit = nullptr;
};

// An end tag's name against the open element's.
bool NameEqualsBytes(WideStringView wsvName, const Byte* p, const Byte* pEnd)
{
    const auto uiBytes = static_cast<size_t>(pEnd - p);
    bool bAscii = true;
    for (size_t i = 0; i < uiBytes; ++i)
        bAscii &= p[i] < 0x80;
    if (bAscii)
    {
        if (uiBytes != wsvName.size())
            return false;
        for (size_t i = 0; i < uiBytes; ++i)
        {
            if (wsvName[i] != p[i])
                return false;
        }
        return true;
    }
    WideString wsDecoded(uiBytes + TEXT_SLACK, u'\0');
    const char16_t* pDecodedEnd = WidenBytes(p, pEnd, pEnd, wsDecoded.data());
    return XMLTextEquals(wsvName, WideStringView(wsDecoded.data(), static_cast<size_t>(pDecodedEnd - wsDecoded.data())));
}

// Mostly the open element's name and '>' follow '</': its start tag's bytes
// are compared in place, sixteen at a time for a name of up to 32, before
// any scan. The name holds no byte that ends a name, so this is what the scan
// finds; the start tag lies before, so whatever may be read from p on may be
// read from pStartName on.
inline bool EndTagMatches(const Byte* pStartName, size_t uiLength, const Byte* p, const Byte* pEnd)
{
    if (static_cast<size_t>(pEnd - p) <= uiLength || p[uiLength] != '>')
        return false;
#if defined(__SSE2__)
    if (uiLength <= 32 && pEnd - p >= 32)
    {
        auto equalBytes = [pStartName, p](size_t uiOffset) {
            const __m128i start = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pStartName + uiOffset));
            const __m128i end = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + uiOffset));
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(start, end)));
        };
        // Bits of equal bytes, sixteen from each step.
        const uint32_t uiEqual = equalBytes(0) | (uiLength > 16 ? equalBytes(16) << 16 : 0xFFFF0000u);
        const uint32_t uiWanted = uiLength == 32 ? 0xFFFFFFFFu : (1u << uiLength) - 1;
        return (uiEqual & uiWanted) == uiWanted;
    }
#endif
    return std::memcmp(pStartName, p, uiLength) == 0;
}

// The pseudo-attributes of a processing instruction, checked as
// ReadAttributeList reads them and dropped; the position where reading
// stopped, or null when the list is malformed or the text ends.
const Byte* SkipAttributeListBytes(const Byte* p, const Byte* pEnd)
{
    for (;;)
    {
        p = SkipWhiteBytes(p, pEnd);
        if (p == pEnd)
            return nullptr;
        if (*p == '/' || *p == '>' || *p == '?')
            return p;
        p = FindDelimiterBytes(p, pEnd, '=', '=');
        if (p == pEnd)
            return nullptr;
        if (*p != '=')
        {
            p = SkipWhiteBytes(p, pEnd);
            if (p == pEnd || *p != '=')
                return nullptr;
        }
        p = SkipWhiteBytes(p + 1, pEnd);
        if (p == pEnd || (*p != '"' && *p != '\''))
            return nullptr;
        const Byte bQuote = *p;
        p = FindFirstOfBytes(p + 1, pEnd, bQuote, bQuote);
        if (p == pEnd)
            return nullptr;
        ++p;
    }
}

// The attributes of a start tag in UTF-8 input, each handed to the builder
// as its name's bytes, its value's bytes and the value's first reference
// (null when none): the position where reading stopped, or null when the
// list is malformed or the text ends. The builder's state for one list
// (TBuilder::SAttributeList) stays in this function's registers.
template <typename TBuilder>
__attribute__((noinline)) const Byte* ReadAttributesUtf8(TBuilder& builder, typename TBuilder::SAttributeList& list,
                                                         const Byte* p, const Byte* pEnd)
{
    for (;;)
    {
        p = SkipWhiteBytes(p, pEnd);
        if (p == pEnd)
            return nullptr;
        if (*p == '/' || *p == '>')
            break;
        const Byte* pName = p;
        p = FindDelimiterBytes(p, pEnd, '=', '=');
        if (p == pEnd)
            return nullptr;
        const Byte* pNameEnd = p;
        if (*p != '=')
        {
            p = SkipWhiteBytes(p, pEnd);
            if (p == pEnd || *p != '=')
                return nullptr;
        }
        p = SkipWhiteBytes(p + 1, pEnd);
        if (p == pEnd || (*p != '"' && *p != '\''))
            return nullptr;
        const Byte bQuote = *p;
        const Byte* pValue = ++p;
        p = FindFirstOfBytes(p, pEnd, bQuote, '&');
        const Byte* pAmpersand = nullptr;
        if (p != pEnd && *p == '&')
        {
            pAmpersand = p;
            p = FindFirstOfBytes(p, pEnd, bQuote, bQuote);
        }
        if (p == pEnd)
            return nullptr;
        builder.Attribute(list, pName, pNameEnd, pValue, p, pAmpersand);
        ++p;
    }
    return p;
}

// The markup of UTF-8 text, read once for every kind of result: what makes
// a document (and what refuses one) is decided here, and TBuilder makes the
// elements, attributes and texts it is handed. Element depths count from 1
// (the root); the builder is told:
// - Text(pRun, pRunEnd, pAmpersand, iDepth): a text run of the element open
//   at iDepth (leading white space skipped, pAmpersand its first reference);
// - Declaration(): a processing instruction was read;
// - StartElement(pName, pNameEnd, iDepth): an element at iDepth + 1 starts,
//   then its attributes (SAttributeList, Attribute), then AttributesRead(p)
//   with where they ended (null when malformed), then OpenElement(iDepth + 1)
//   when the tag is not empty;
// - OpenNameEquals(pName, pNameEnd): an end tag's name against the open
//   element's, where the bytes differ;
// - EndElement(iDepth): the element open at iDepth ends;
// - Finish(bResult, iDepth, uiParsed): the end, refused or not.
template <typename TBuilder>
__attribute__((always_inline)) inline bool ParseUtf8Markup(TBuilder& builder, const Byte* const pBegin,
                                                           const Byte* const pEnd)
{
    const Byte* p = pBegin;
    bool bRoot = false;
    int32_t iDepth = 0;
    bool bResult = false;
    // The start tag names of the open elements, by depth.
    const Byte* openNames[XML_MAX_PARSE_DEPTH + 1];
    uint32_t openNameLengths[XML_MAX_PARSE_DEPTH + 1];

    for (;;)
    {
        p = SkipWhiteBytes(p, pEnd);
        if (p == pEnd)
        {
            bResult = bRoot && iDepth == 0;
            break;
        }
        if (*p != '<')
        {
            // A text run: up to the next '<', which must exist.
            if (iDepth == 0)
                break;
            const Byte* pRun = p;
            p = FindFirstOfBytes(p, pEnd, '<', '&');
            const Byte* pAmpersand = nullptr;
            if (p != pEnd && *p == '&')
            {
                pAmpersand = p;
                p = FindFirstOfBytes(p, pEnd, '<', '<');
            }
            if (p == pEnd)
                break;
            builder.Text(pRun, p, pAmpersand, iDepth);
        }
        // The '<' of a tag.
        ++p;
        if (p == pEnd)
            break;
        if (*p == '?')
        {
            // Processing instruction: name and pseudo-attributes are read and
            // dropped; its presence asks for the declaration on writing.
            const Byte* pNameEnd = FindDelimiterBytes(p, pEnd, '/', '>');
            if (pNameEnd == pEnd)
                break;
            p = SkipAttributeListBytes(pNameEnd, pEnd);
            if (!p)
                break;
            builder.Declaration();
            if (pEnd - p < 2 || p[0] != '?' || p[1] != '>')
                break;
            p += 2;
            continue;
        }
        if (*p == '/')
        {
            const Byte* pName = ++p;
            if (iDepth != 0 && EndTagMatches(openNames[iDepth], openNameLengths[iDepth], pName, pEnd))
            {
                p = pName + openNameLengths[iDepth];
            }
            else
            {
                const Byte* pNameEnd = FindDelimiterBytes(p, pEnd, '/', '>');
                if (pNameEnd == pEnd || pNameEnd == pName)
                    break;
                p = pNameEnd;
                if (iDepth == 0 || *p != '>' || !builder.OpenNameEquals(pName, pNameEnd))
                    break;
            }
            builder.EndElement(iDepth);
            --iDepth;
            ++p;
            continue;
        }
        const Byte* pName = p;
        const Byte* pNameEnd = FindDelimiterBytes(p, pEnd, '/', '>');
        if (pNameEnd == pEnd || pNameEnd == pName)
            break;
        p = pNameEnd;
        if ((iDepth == 0 && bRoot) || iDepth >= XML_MAX_PARSE_DEPTH)
            break;
        builder.StartElement(pName, pNameEnd, iDepth);
        bRoot = true;
        if (IsWhiteByte(*pNameEnd))
        {
            typename TBuilder::SAttributeList list;
            p = ReadAttributesUtf8(builder, list, p + 1, pEnd);
            builder.AttributesRead(list, p);
            if (!p)
                break;
        }
        if (pEnd - p >= 2 && p[0] == '/' && p[1] == '>')
        {
            p += 2;
        }
        else if (p < pEnd && p[0] == '>')
        {
            ++iDepth;
            builder.OpenElement(iDepth);
            openNames[iDepth] = pName;
            openNameLengths[iDepth] = static_cast<uint32_t>(pNameEnd - pName);
            ++p;
        }
        else
        {
            break;
        }
    }
    return builder.Finish(bResult, iDepth, static_cast<size_t>(pEnd - pBegin));
}
}

bool CXMLValueTree::ParseUtf8(const char* pText, size_t uiBytes)
{
    const auto* const pBegin = reinterpret_cast<const Byte*>(pText);
    const Byte* const pEnd = pBegin + ParseableLength(pBegin, uiBytes);

    // The tree's builder: nodes with their names and texts decoded (shared
    // where they repeat), attributes kept until their element closes unless
    // it closes at once or they need sorting.
    class CTreeBuilder
    {
    public:
        CTreeBuilder(CXMLValueTree* pTree, const Byte* pBegin, const Byte* pEnd, size_t uiBytes)
            : m_pTree(pTree), m_Texts(pTree->m_Arena, pBegin, pEnd)
        {
            if (uiBytes >= NODES_IN_PLACE_FROM)
                m_pLanes = std::make_unique<CNodeLanes>(pTree->m_Arena);
        }
        __attribute__((always_inline)) void Text(const Byte* pRun, const Byte* pRunEnd, const Byte* pAmpersand,
                                                 int32_t iDepth)
        {
            const CXMLTreeText run = m_Texts.PutValue(pRun, pRunEnd, pAmpersand);
            if (m_pOpen->m_wszText.empty())
                m_pOpen->m_wszText = run;
            else
                m_SplitTexts.Join(m_pOpen->m_wszText, run, iDepth);
        }
        void Declaration() { m_pTree->m_bWriteDeclaration = true; }
        bool OpenNameEquals(const Byte* pName, const Byte* pNameEnd) const
        {
            return NameEqualsBytes(m_pOpen->m_wszName, pName, pNameEnd);
        }
        __attribute__((always_inline)) void EndElement(int32_t iDepth)
        {
            m_SplitTexts.Close(m_pOpen->m_wszText, m_pTree->m_Arena, iDepth);
            m_Children.Close(iDepth, m_pTree, m_pLanes && m_pLanes->InPlace(iDepth));
            m_pOpen = m_Children.GetOpen(iDepth - 1);
        }
        __attribute__((always_inline)) void StartElement(const Byte* pName, const Byte* pNameEnd, int32_t iDepth)
        {
            const CXMLTreeText name = m_Texts.PutName(pName, pNameEnd);
            SXMLNode* pNode =
                m_pOpen && m_pLanes
                    ? new (m_pLanes->NewChild(iDepth, m_Children.IsFirst(iDepth),
                                              m_pOpen->m_Attributes.GetCount() + m_Children.KeptAttributes(iDepth)))
                          SXMLNode(m_pTree, name)
                    : m_pTree->NewNodeNamed(name);
            if (m_pOpen)
                m_Children.Add(pNode);
            else
                m_pNewRoot = pNode;
            m_pNode = pNode;
            m_uiAttributeMark = m_Children.AttributeMark();
        }
        // The attribute names read so far are in strict order as long as
        // m_bOrdered holds.
        struct SAttributeList
        {
            CXMLTreeText m_PreviousName;
            bool m_bFirst = true;
            bool m_bOrdered = true;
        };
        __attribute__((always_inline)) void Attribute(SAttributeList& list, const Byte* pName, const Byte* pNameEnd,
                                                      const Byte* pValue, const Byte* pValueEnd,
                                                      const Byte* pAmpersand)
        {
            const CXMLTreeText name = m_Texts.PutName(pName, pNameEnd);
            list.m_bOrdered = list.m_bOrdered && (list.m_bFirst || m_Texts.Precedes(list.m_PreviousName, name));
            list.m_bFirst = false;
            list.m_PreviousName = name;
            m_Children.KeepAttribute(CXMLAttributeMap::SAttribute(name, m_Texts.PutValue(pValue, pValueEnd, pAmpersand)));
        }
        __attribute__((always_inline)) void AttributesRead(const SAttributeList& list, const Byte* p)
        {
            if (!p || !list.m_bOrdered || *p != '>')
                m_Children.PlaceAttributes(m_pNode, m_uiAttributeMark);
            if (p && !list.m_bOrdered)
                m_pNode->m_Attributes.RestoreOrder(0);
        }
        __attribute__((always_inline)) void OpenElement(int32_t iDepth)
        {
            m_pOpen = m_pNode;
            m_Children.Open(m_pNode, iDepth, m_uiAttributeMark);
        }
        bool Finish(bool bResult, int32_t iDepth, size_t uiParsed)
        {
            if (!bResult)
                m_Children.CloseAll(iDepth);
            return m_pTree->FinishParse(bResult, m_pNewRoot, m_Texts.GetBlocks(), uiParsed);
        }

    private:
        CXMLValueTree* m_pTree;
        CTextBlockWriter m_Texts;
        CSplitTexts m_SplitTexts;
        COpenChildren m_Children;
        std::unique_ptr<CNodeLanes> m_pLanes;
        SXMLNode* m_pOpen = nullptr;
        SXMLNode* m_pNewRoot = nullptr;
        // The element whose start tag is being read, and where its
        // attributes start among the kept ones.
        SXMLNode* m_pNode = nullptr;
        size_t m_uiAttributeMark = 0;
    };

    CTreeBuilder builder(this, pBegin, pEnd, uiBytes);
    return ParseUtf8Markup(builder, pBegin, pEnd);
}

// ---------------------------------------------------------------------------
// CXMLTextIndex: the same markup kept as byte ranges.

// The index's builder: every element and attribute appended in document
// order, an element's children linked as they come.
class CXMLIndexBuilder
{
public:
    using SElement = CXMLTextIndex::SElement;

    explicit CXMLIndexBuilder(CXMLTextIndex& index) : m_Index(index)
    {
        m_Index.m_uiElements = 0;
        m_Index.m_uiAttributes = 0;
    }
    __attribute__((always_inline)) void Text(const Byte* pRun, const Byte* pRunEnd, const Byte* pAmpersand,
                                             int32_t iDepth)
    {
        SElement& open = m_Index.m_Elements[m_uiOpen[iDepth]];
        if (open.m_pText)
        {
            // The tree joins the runs: not rebuilt here.
            open.m_bSplitText = true;
            return;
        }
        open.m_pText = pRun;
        open.m_uiTextBytes = static_cast<uint32_t>(pRunEnd - pRun);
        open.m_pTextAmpersand = pAmpersand;
    }
    void Declaration() {}
    // The tree compares the decoded names.
    bool OpenNameEquals(const Byte* pName, const Byte* pNameEnd) const
    {
        const SElement& open = m_Index.m_Elements[m_uiOpen[m_iOpenDepth]];
        WideString wsOpen(open.m_uiNameBytes + TEXT_SLACK, u'\0');
        const char16_t* pOpenEnd =
            WidenBytes(open.m_pName, open.m_pName + open.m_uiNameBytes, open.m_pName + open.m_uiNameBytes, wsOpen.data());
        wsOpen.resize(static_cast<size_t>(pOpenEnd - wsOpen.data()));
        return NameEqualsBytes(wsOpen, pName, pNameEnd);
    }
    __attribute__((always_inline)) void EndElement(int32_t iDepth) { m_iOpenDepth = iDepth - 1; }
    __attribute__((always_inline)) void StartElement(const Byte* pName, const Byte* pNameEnd, int32_t iDepth)
    {
        const uint32_t uiElement = m_Index.m_uiElements;
        m_Index.m_Elements.Reserve(uiElement + 1, uiElement);
        SElement& element = m_Index.m_Elements[uiElement];
        element.m_pName = pName;
        element.m_pText = nullptr;
        element.m_pTextAmpersand = nullptr;
        element.m_uiNameBytes = static_cast<uint32_t>(pNameEnd - pName);
        element.m_uiTextBytes = 0;
        element.m_uiFirstAttribute = m_Index.m_uiAttributes;
        element.m_uiAttributeCount = 0;
        element.m_uiFirstChild = CXMLTextIndex::NO_ELEMENT;
        element.m_uiNextSibling = CXMLTextIndex::NO_ELEMENT;
        element.m_bSplitText = false;
        if (iDepth != 0)
        {
            const uint32_t uiLast = m_uiLastChild[iDepth];
            if (uiLast != CXMLTextIndex::NO_ELEMENT)
                m_Index.m_Elements[uiLast].m_uiNextSibling = uiElement;
            else
                m_Index.m_Elements[m_uiOpen[iDepth]].m_uiFirstChild = uiElement;
            m_uiLastChild[iDepth] = uiElement;
        }
        m_Index.m_uiElements = uiElement + 1;
    }
    struct SAttributeList
    {
    };
    __attribute__((always_inline)) void Attribute(SAttributeList&, const Byte* pName, const Byte* pNameEnd,
                                                  const Byte* pValue, const Byte* pValueEnd, const Byte* pAmpersand)
    {
        const uint32_t uiAttribute = m_Index.m_uiAttributes;
        m_Index.m_Attributes.Reserve(uiAttribute + 1, uiAttribute);
        CXMLTextIndex::SAttribute& attribute = m_Index.m_Attributes[uiAttribute];
        attribute.m_pName = pName;
        attribute.m_pValue = pValue;
        attribute.m_pAmpersand = pAmpersand;
        attribute.m_uiNameBytes = static_cast<uint32_t>(pNameEnd - pName);
        attribute.m_uiValueBytes = static_cast<uint32_t>(pValueEnd - pValue);
        SElement& element = m_Index.m_Elements[m_Index.m_uiElements - 1];
        const uint32_t uiPlace = uiAttribute - element.m_uiFirstAttribute;
        if (uiPlace < CXMLTextIndex::NAME_LENGTHS)
            element.m_auiNameLengths[uiPlace] = CXMLTextIndex::ClampedLength(attribute.m_uiNameBytes);
        m_Index.m_uiAttributes = uiAttribute + 1;
    }
    __attribute__((always_inline)) void AttributesRead(const SAttributeList&, const Byte*)
    {
        SElement& element = m_Index.m_Elements[m_Index.m_uiElements - 1];
        element.m_uiAttributeCount = m_Index.m_uiAttributes - element.m_uiFirstAttribute;
    }
    __attribute__((always_inline)) void OpenElement(int32_t iDepth)
    {
        m_uiOpen[iDepth] = m_Index.m_uiElements - 1;
        m_uiLastChild[iDepth] = CXMLTextIndex::NO_ELEMENT;
        m_iOpenDepth = iDepth;
    }
    bool Finish(bool bResult, int32_t, size_t)
    {
        if (!bResult)
        {
            m_Index.m_uiElements = 0;
            m_Index.m_uiAttributes = 0;
        }
        return bResult;
    }

private:
    CXMLTextIndex& m_Index;
    // By depth: the open element, and its last child so far.
    uint32_t m_uiOpen[XML_MAX_PARSE_DEPTH + 1];
    uint32_t m_uiLastChild[XML_MAX_PARSE_DEPTH + 1];
    int32_t m_iOpenDepth = 0;
};

bool CXMLTextIndex::Parse(const char* pText, size_t uiBytes)
{
    const auto* const pBegin = reinterpret_cast<const Byte*>(pText);
    m_bAscii = true;
    const size_t uiParseable = pText ? ParseableLength(pBegin, uiBytes, &m_bAscii) : 0;
    const Byte* const pEnd = pBegin + uiParseable;
    m_pInputEnd = pEnd;
    // Room at once for what a message of that size mostly holds at most (a
    // record's message has an element per thirty to seventy bytes, an
    // attribute per thirty), so that the rooms grow once or not at all.
    m_Elements.Reserve(uiParseable / 32 + 4, 0);
    m_Attributes.Reserve(uiParseable / 24 + 4, 0);
    CXMLIndexBuilder builder(*this);
    return ParseUtf8Markup(builder, pBegin, pEnd);
}

void CXMLTextIndex::Trim()
{
    m_Elements.ReleaseAbove(KEPT_ELEMENTS);
    m_Attributes.ReleaseAbove(KEPT_ATTRIBUTES);
    m_Decoded.ReleaseAbove(KEPT_UNITS);
    m_DecodedName.ReleaseAbove(KEPT_UNITS);
    m_uiElements = 0;
    m_uiAttributes = 0;
}

WideStringView CXMLTextIndex::DecodeInto(CDecodeRoom& room, const Byte* p, uint32_t uiBytes,
                                         const Byte* pAmpersand) const
{
    room.Reserve(uiBytes + TEXT_SLACK, 0);
    char16_t* pOut = room.data();
    char16_t* pOutEnd = pAmpersand ? WidenDecoding(p, p + uiBytes, pAmpersand, m_pInputEnd, pOut)
                                   : WidenBytes(p, p + uiBytes, m_pInputEnd, pOut);
    return WideStringView(pOut, static_cast<size_t>(pOutEnd - pOut));
}

bool CXMLTextIndex::DecodedEqual(const Byte* pBytes, uint32_t uiBytes, WideStringView wsvName) const
{
    return XMLTextEquals(DecodeInto(m_DecodedName, pBytes, uiBytes, nullptr), wsvName);
}

uint32_t CXMLTextIndex::FindAttributeByName(const SElement& element, WideStringView wsvName) const
{
    const uint32_t uiEnd = element.m_uiFirstAttribute + element.m_uiAttributeCount;
    for (uint32_t i = element.m_uiFirstAttribute; i < uiEnd; ++i)
    {
        if (BytesEqual(m_Attributes[i].m_pName, m_Attributes[i].m_uiNameBytes, wsvName))
            return i;
    }
    return NO_ATTRIBUTE;
}

WideStringView CXMLTextIndex::GetName(uint32_t uiElement) const
{
    const SElement& element = m_Elements[uiElement];
    return Decode(element.m_pName, element.m_uiNameBytes, nullptr);
}

// ---------------------------------------------------------------------------
// Document and element entry points on wide text

bool CXMLDocument::SaveToText(WideString& wsOut) const
{
    TRACE_FRAME("EXML::STT");
    return m_pTree->ToXML(wsOut);
}

bool CXMLDocument::SaveToUtf8Text(std::string& sOut) const
{
    TRACE_FRAME("EXML::STUT");
    if (!m_pTree->m_pRoot)
    {
        sOut.clear();
        return false;
    }
    // A parsed tree writes back about its input's size. A built one has no
    // such guess and starts from the string's own size (CUtf8Writer): the
    // room beyond that is zero-filled before it is written, which for a short
    // message would cost more than writing it.
    const size_t uiGuess = m_pTree->m_uiParsedLength * 9 / 8;
    CUtf8Writer out(sOut, uiGuess);
    WriteTree(out, m_pTree->m_pRoot, m_pTree->m_bWriteDeclaration);
    out.Finish();
    return true;
}

// The text itself is not watched: messages and settings carry passwords.
CXMLElement CXMLDocument::LoadFromUtf8Text(const char* szText, int32_t iTextLength)
{
    TRACE_FRAME("EXML::LFT");
    TRACE_WATCH(iTextLength);
    const int32_t iBytes = szText && iTextLength > 0 ? iTextLength : 0;
    if (!m_pTree->ParseUtf8(szText, static_cast<size_t>(iBytes)))
        return CXMLElement();
    return GetRoot();
}

// A file that does not parse is reported by its path, size and the place of
// the error, never by its content: settings files hold users and passwords.
CXMLElement CXMLDocument::LoadFromFile(WideStringView wsPath)
{
    TRACE_FRAME("EXML::LFF");
    const WideString wszPath(wsPath);
    WideString wsText;
    if (!CFileAccess::TextFileToString(wszPath, wsText))
    {
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING, "Cannot read XML file \"%ls\"", wszPath.c_str());
        return CXMLElement();
    }
    for (char16_t& c : wsText)
    {
        if (c == 0)
            c = u' ';
    }
    ReplaceLoneSurrogates(wsText);
    size_t uiErrorOffset = 0;
    if (!m_pTree->FromXMLWithPosition(wsText.c_str(), uiErrorOffset))
    {
        if (IsLogLevelEnabled(g_pServiceTextLogger, LOG_LEVEL_WARNING))
        {
            int32_t iLine = 1, iColumn = 1;
            for (size_t i = 0; i < uiErrorOffset && i < wsText.size(); ++i)
            {
                if (wsText[i] == u'\n')
                    ++iLine, iColumn = 1;
                else
                    ++iColumn;
            }
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_WARNING,
                         "Invalid XML file \"%ls\" (%lld characters): error at line %d, column %d",
                         wszPath.c_str(), static_cast<long long>(wsText.size()), iLine, iColumn);
        }
        return CXMLElement();
    }
    return GetRoot();
}

bool CXMLDocument::SaveToFile(WideStringView wsPath) const
{
    TRACE_FRAME("EXML::STF");
    std::string sText;
    if (!SaveToUtf8Text(sText) || sText.size() > INT32_MAX)
        return false;
    // Never truncated in place: a crash or a full disk keeps the old file.
    static const char kUtf8Bom[] = "\xEF\xBB\xBF";
    return SaveFileAtomically(wsPath, {std::string_view(kUtf8Bom, 3), sText});
}

CXMLElement CXMLDocument::LoadFromText(const char16_t* wszText)
{
    TRACE_FRAME("EXML::LFTW");
    if (!wszText || !m_pTree->FromXML(wszText))
        return CXMLElement();
    return GetRoot();
}

bool CXMLElement::GetAttributesText(WideString& wsText) const
{
    TRACE_FRAME("XE::GAT");
    if (!m_pNode)
        return false;
    for (const auto& [wsName, wsValue] : m_pNode->m_Attributes)
    {
        if (wsName == u"xmlns" || WideStringView(wsName).starts_with(u"xmlns:"))
            continue;
        size_t uiStart = wsText.size();
        wsText.resize(uiStart + wsName.size() + EscapedLength(wsValue, ATTRIBUTE_ESCAPES) + 4);
        CWideOutput out(wsText.data() + uiStart);
        WriteAttribute(out, wsName, wsValue);
    }
    return true;
}

bool CXMLElement::SetAttributesFromText(const WideString& wsText)
{
    TRACE_FRAME("XE::SAFT");
    if (!m_pNode)
        return false;
    const char16_t* p = wsText.c_str();
    return ReadAttributeList(m_pNode->m_Attributes, p, 0);
}

// ---------------------------------------------------------------------------
// CXMLTextWriter: the tree writer's output, escapes and tags, fed by calls
// instead of a walk.

namespace
{
// Whether a short text is ASCII that the table leaves as it is: written so,
// its units narrowed, without the escaping loop (most record texts are
// numbers and names).
constexpr size_t SHORT_PLAIN = 24;

inline bool IsShortPlain(WideStringView wsvText, const SEscapeTable& table)
{
    if (wsvText.size() > SHORT_PLAIN)
        return false;
    char16_t wcAll = 0;
    uint8_t uiEscapes = 0;
    for (char16_t c : wsvText)
    {
        wcAll |= c;
        uiEscapes |= table.m_Extra[c & 0x7F];
    }
    return wcAll < 128 && uiEscapes == 0;
}

// A text as the tree writer puts it out (leading white space takes
// references), short plain ones without the escaping loop.
inline void PutText(CUtf8Writer& out, WideStringView wsvText)
{
    if (!IsWhite(wsvText[0]) && IsShortPlain(wsvText, TEXT_ESCAPES))
        out.PutAscii(wsvText.data(), wsvText.size());
    else
        WriteEscapedText(out, wsvText);
}

// '<' and an element's name: where the name's bytes start (its end tag copies
// them) and, in uiBytes, how many they are.
inline size_t PutTagName(CUtf8Writer& out, WideStringView wsvName, size_t& uiBytes)
{
    out.Put(u'<');
    const size_t uiName = out.GetPosition();
    out.PutUnits(wsvName.data(), wsvName.size());
    uiBytes = out.GetPosition() - uiName;
    return uiName;
}
}

// Used as the CUtf8Writer it is, so that the writing functions take the
// tree writer's own overloads.
class CXMLTextWriter::COutput : public CUtf8Writer
{
public:
    using CUtf8Writer::CUtf8Writer;
};

CXMLTextWriter::CXMLTextWriter(std::string& sOut)
{
    static_assert(sizeof(COutput) <= OUTPUT_BYTES && alignof(COutput) <= 8);
    static_assert(std::is_trivially_destructible_v<COutput>);
    // As a built tree writes: no guess but the string's own size.
    new (m_Output) COutput(sOut, 0);
}

CXMLTextWriter::~CXMLTextWriter() = default;

inline CXMLTextWriter::COutput& CXMLTextWriter::Output() { return *std::launder(reinterpret_cast<COutput*>(m_Output)); }

inline WideStringView CXMLTextWriter::AttributeName(size_t uiIndex) const
{
    const SAttribute& attribute = m_Attributes[uiIndex];
    return WideStringView(attribute.m_pName ? attribute.m_pName : m_Names.data() + attribute.m_uiName,
                          attribute.m_uiNameLength);
}

// Content comes: the open start tag takes its '>'.
inline void CXMLTextWriter::CloseStartTag()
{
    if (m_bStartTagOpen)
    {
        Output().Put(u'>');
        m_bStartTagOpen = false;
    }
}

uint32_t CXMLTextWriter::StartElement(WideStringView wsvName)
{
    if (m_bFailed) [[unlikely]]
        return 0;
    CUtf8Writer& out = Output();
    if (m_uiDepth == 0)
    {
        if (m_bRoot) [[unlikely]]
        {
            Fail();
            return 0;
        }
        m_bRoot = true;
    }
    else
    {
        if (m_Open[m_uiDepth - 1].m_bText) [[unlikely]]
        {
            Fail();
            return 0;
        }
        CloseStartTag();
    }
    m_Open.Reserve(m_uiDepth + 1, m_uiDepth);
    SOpen& open = m_Open[m_uiDepth++];
    open.m_uiName = PutTagName(out, wsvName, open.m_uiNameBytes);
    open.m_uiSerial = ++m_uiSerial;
    open.m_bText = false;
    m_bStartTagOpen = true;
    m_uiAttributes = 0;
    m_uiNameUnits = 0;
    return m_uiSerial;
}

__attribute__((always_inline)) inline bool CXMLTextWriter::AppendAttribute(WideStringView wsvName)
{
    if (m_bFailed) [[unlikely]]
        return false;
    if (!m_bStartTagOpen) [[unlikely]]
    {
        Fail();
        return false;
    }
    // Mostly past the last name: the attribute goes at the end of the tag.
    if (m_uiAttributes != 0 && XMLCompareUnits(AttributeName(m_uiAttributes - 1), wsvName) >= 0) [[unlikely]]
        return false;
    m_Attributes.Reserve(m_uiAttributes + 1, m_uiAttributes);
    m_Attributes[m_uiAttributes].m_uiStart = Output().GetPosition();
    KeepName(m_uiAttributes, wsvName);
    ++m_uiAttributes;
    return true;
}

void CXMLTextWriter::Attribute(WideStringView wsvName, WideStringView wsvValue)
{
    if (AppendAttribute(wsvName)) [[likely]]
        Output().PutAttribute(wsvName, wsvValue);
    else if (!m_bFailed)
        PlaceAttribute(wsvName, wsvValue);
}

namespace
{
// The decimal digits of a number, as CXMLValueText's: the end of them.
inline char* PutDecimal(char (&szDigits)[CUtf8Writer::PLAIN_VALUE_ROOM], int64_t llValue)
{
    return std::to_chars(szDigits, szDigits + sizeof(szDigits), llValue).ptr;
}

// The booleans' texts, with the room the plain attribute writer copies.
constexpr char TRUE_BYTES[CUtf8Writer::PLAIN_VALUE_ROOM] = "True";
constexpr char FALSE_BYTES[CUtf8Writer::PLAIN_VALUE_ROOM] = "False";
}

void CXMLTextWriter::IntegerAttribute(WideStringView wsvName, int64_t llValue)
{
    if (AppendAttribute(wsvName)) [[likely]]
    {
        char szDigits[CUtf8Writer::PLAIN_VALUE_ROOM];
        Output().PutPlainAttribute(wsvName, szDigits, static_cast<size_t>(PutDecimal(szDigits, llValue) - szDigits));
    }
    else if (!m_bFailed)
    {
        PlaceAttribute(wsvName, CXMLValueText(llValue));
    }
}

void CXMLTextWriter::BooleanAttribute(WideStringView wsvName, bool bValue)
{
    if (AppendAttribute(wsvName)) [[likely]]
        Output().PutPlainAttribute(wsvName, bValue ? TRUE_BYTES : FALSE_BYTES, bValue ? 4 : 5);
    else if (!m_bFailed)
        PlaceAttribute(wsvName, CXMLValueText(bValue));
}

// A name not past the last: the attribute is written at the end of the tag
// and its bytes moved to their place in name order, or over the attribute of
// that name, whose value it replaces (as the tree's attributes keep).
__attribute__((noinline)) void CXMLTextWriter::PlaceAttribute(WideStringView wsvName, WideStringView wsvValue)
{
    TRACE_FRAME("XTW::PA");
    size_t uiIndex = 0;
    int iOrder = 1;
    for (; uiIndex < m_uiAttributes; ++uiIndex)
    {
        iOrder = XMLCompareUnits(AttributeName(uiIndex), wsvName);
        if (iOrder >= 0)
            break;
    }
    CUtf8Writer& out = Output();
    const size_t uiNewStart = out.GetPosition();
    WriteAttribute(out, wsvName, wsvValue);
    const size_t uiNewEnd = out.GetPosition();
    const size_t uiNewBytes = uiNewEnd - uiNewStart;
    char* pData = out.GetData();
    const size_t uiAt = m_Attributes[uiIndex].m_uiStart;
    std::rotate(pData + uiAt, pData + uiNewStart, pData + uiNewEnd);
    if (iOrder == 0)
    {
        // The old attribute now follows the new one: it goes.
        const size_t uiOldStart = uiAt + uiNewBytes;
        const size_t uiOldEnd =
            uiIndex + 1 < m_uiAttributes ? m_Attributes[uiIndex + 1].m_uiStart + uiNewBytes : uiNewEnd;
        const size_t uiOldBytes = uiOldEnd - uiOldStart;
        std::memmove(pData + uiOldStart, pData + uiOldEnd, uiNewEnd - uiOldEnd);
        out.Cut(uiNewEnd - uiOldBytes);
        for (size_t i = uiIndex + 1; i < m_uiAttributes; ++i)
            m_Attributes[i].m_uiStart = m_Attributes[i].m_uiStart + uiNewBytes - uiOldBytes;
        return;
    }
    m_Attributes.Reserve(m_uiAttributes + 1, m_uiAttributes);
    for (size_t i = m_uiAttributes; i > uiIndex; --i)
    {
        m_Attributes[i] = m_Attributes[i - 1];
        m_Attributes[i].m_uiStart += uiNewBytes;
    }
    m_Attributes[uiIndex].m_uiStart = uiAt;
    KeepName(uiIndex, wsvName);
    ++m_uiAttributes;
}

// The name of the attribute at uiIndex, copied: the caller's units need not
// outlive the call.
inline void CXMLTextWriter::KeepName(size_t uiIndex, WideStringView wsvName)
{
    SAttribute& attribute = m_Attributes[uiIndex];
    attribute.m_uiNameLength = wsvName.size();
    // A constant of the program outlives the tag: pointed at, not copied.
    if (IsProgramConstant(wsvName.data(), wsvName.size() * sizeof(char16_t))) [[likely]]
    {
        attribute.m_pName = wsvName.data();
        return;
    }
    m_Names.Reserve(m_uiNameUnits + wsvName.size(), m_uiNameUnits);
    XMLCopyUnits(m_Names.data() + m_uiNameUnits, wsvName.data(), wsvName.size());
    attribute.m_pName = nullptr;
    attribute.m_uiName = m_uiNameUnits;
    m_uiNameUnits += wsvName.size();
}

void CXMLTextWriter::Text(WideStringView wsvText)
{
    if (m_bFailed || wsvText.empty()) [[unlikely]]
        return;
    if (m_uiDepth == 0 || m_Open[m_uiDepth - 1].m_bText) [[unlikely]]
    {
        Fail();
        return;
    }
    CloseStartTag();
    PutText(Output(), wsvText);
    m_Open[m_uiDepth - 1].m_bText = true;
}

namespace
{
// UTF-8 as CXMLElement::SetTextUtf8 and SetAttributeString take it (through
// Utf8ToUtf16String): a short one into the caller's room, a longer one into
// wsLong.
constexpr size_t SHORT_UTF8 = 256;

WideStringView ConvertUtf8(std::string_view sText, char16_t (&room)[SHORT_UTF8 + 1], WideString& wsLong)
{
    if (sText.size() <= SHORT_UTF8)
    {
        const int32_t iBytes = static_cast<int32_t>(sText.size());
        const int32_t iUnits = Utf8ToUtf16(sText.data(), iBytes, room, iBytes, nullptr);
        return WideStringView(room, static_cast<size_t>(iUnits));
    }
    Utf8ToUtf16String(sText, wsLong);
    return wsLong;
}
}

void CXMLTextWriter::TextUtf8(std::string_view sText)
{
    if (m_bFailed) [[unlikely]]
        return;
    char16_t room[SHORT_UTF8 + 1];
    Text(ConvertUtf8(sText, room, m_wsConverted));
}

void CXMLTextWriter::AttributeUtf8(WideStringView wsvName, std::string_view sValue)
{
    if (m_bFailed) [[unlikely]]
        return;
    char16_t room[SHORT_UTF8 + 1];
    Attribute(wsvName, ConvertUtf8(sValue, room, m_wsConverted));
}

void CXMLTextWriter::EndElement()
{
    if (m_bFailed) [[unlikely]]
        return;
    if (m_uiDepth == 0) [[unlikely]]
    {
        Fail();
        return;
    }
    CUtf8Writer& out = Output();
    const SOpen& open = m_Open[--m_uiDepth];
    if (m_bStartTagOpen)
    {
        // No content: "<name/>".
        out.Put(u'/');
        out.Put(u'>');
        m_bStartTagOpen = false;
        return;
    }
    out.PutEndTag(open.m_uiName, open.m_uiNameBytes);
}

void CXMLTextWriter::EndElementsAbove(size_t uiDepth)
{
    while (m_uiDepth > uiDepth && !m_bFailed)
        EndElement();
}

inline bool CXMLTextWriter::OpenChild()
{
    if (m_bFailed) [[unlikely]]
        return false;
    // A root, or a child after the element's text, takes the general way
    // (which fails the latter).
    if (m_uiDepth == 0 || m_Open[m_uiDepth - 1].m_bText) [[unlikely]]
        return false;
    CloseStartTag();
    return true;
}

void CXMLTextWriter::TextElement(WideStringView wsvName, WideStringView wsvText)
{
    if (!OpenChild()) [[unlikely]]
    {
        StartElement(wsvName);
        Text(wsvText);
        EndElement();
        return;
    }
    CUtf8Writer& out = Output();
    if (!wsvText.empty() && !IsWhite(wsvText[0]) && IsShortPlain(wsvText, TEXT_ESCAPES)) [[likely]]
    {
        out.PutPlainElement(wsvName, wsvText);
        return;
    }
    size_t uiNameBytes = 0;
    const size_t uiName = PutTagName(out, wsvName, uiNameBytes);
    if (wsvText.empty())
    {
        out.Put(u'/');
        out.Put(u'>');
        return;
    }
    out.Put(u'>');
    PutText(out, wsvText);
    out.PutEndTag(uiName, uiNameBytes);
}

void CXMLTextWriter::IntegerElement(WideStringView wsvName, int64_t llValue)
{
    if (!OpenChild()) [[unlikely]]
    {
        TextElement(wsvName, CXMLValueText(llValue));
        return;
    }
    char szDigits[CUtf8Writer::PLAIN_VALUE_ROOM];
    Output().PutPlainElement(wsvName, szDigits, static_cast<size_t>(PutDecimal(szDigits, llValue) - szDigits));
}

void CXMLTextWriter::BooleanElement(WideStringView wsvName, bool bValue)
{
    if (!OpenChild()) [[unlikely]]
    {
        TextElement(wsvName, CXMLValueText(bValue));
        return;
    }
    Output().PutPlainElement(wsvName, bValue ? TRUE_BYTES : FALSE_BYTES, bValue ? 4 : 5);
}

void CXMLTextWriter::Fail()
{
    m_bFailed = true;
    m_bStartTagOpen = false;
}

bool CXMLTextWriter::HasFailed() const { return m_bFailed; }

bool CXMLTextWriter::Finish()
{
    TRACE_FRAME("XTW::F");
    EndElementsTo(0);
    Output().Finish();
    return m_bRoot && !m_bFailed;
}
