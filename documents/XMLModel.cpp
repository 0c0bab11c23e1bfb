#include "documents/XMLDocument.h"

#include "foundation/TraceFrame.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace
{
bool NameLess(const CXMLAttributeMap::SAttribute& a, const CXMLAttributeMap::SAttribute& b)
{
    return a.first < b.first;
}

// The declaration attribute of a prefix: "xmlns" for the empty prefix.
WideString DeclarationName(WideStringView wsPrefix)
{
    if (wsPrefix.empty())
        return u"xmlns";
    WideString wsName(u"xmlns:");
    wsName.append(wsPrefix);
    return wsName;
}

WideStringView PrefixOf(WideStringView wsName)
{
    size_t uiColon = wsName.find(u':');
    return uiColon == WideStringView::npos ? WideStringView() : wsName.substr(0, uiColon);
}

WideStringView LocalPartOf(WideStringView wsName)
{
    size_t uiColon = wsName.find(u':');
    return uiColon == WideStringView::npos ? wsName : wsName.substr(uiColon + 1);
}

// The URI the prefix is bound to, seen from pNode upward; null when unbound.
const XMLString* ResolvePrefix(const SXMLNode* pNode, WideStringView wsPrefix)
{
    WideString wsDeclaration = DeclarationName(wsPrefix);
    for (; pNode; pNode = pNode->m_pParent)
    {
        if (const XMLString* pURI = pNode->m_Attributes.Find(wsDeclaration))
            return pURI;
    }
    return nullptr;
}

void Renumber(SXMLNode* pNode)
{
    for (size_t i = 0; i < pNode->m_Children.size(); ++i)
        pNode->m_Children[i]->m_iPosition = static_cast<int32_t>(i);
}
}

// ---------------------------------------------------------------------------
// CXMLAttributeMap

namespace
{
template <typename TEntries>
auto LowerBound(TEntries& entries, WideStringView wsName)
{
    return std::lower_bound(entries.begin(), entries.end(), wsName,
                            [](const CXMLAttributeMap::SAttribute& entry, WideStringView wsKey) {
                                return WideStringView(entry.first) < wsKey;
                            });
}
}

const XMLString* CXMLAttributeMap::Find(WideStringView wsName) const
{
    auto it = LowerBound(m_Entries, wsName);
    if (it != m_Entries.end() && it->first == wsName)
        return &it->second;
    return nullptr;
}

void CXMLAttributeMap::Set(WideStringView wsName, WideStringView wsValue)
{
    auto it = LowerBound(m_Entries, wsName);
    if (it != m_Entries.end() && it->first == wsName)
        it->second.assign(wsValue);
    else
        m_Entries.emplace(it, wsName, wsValue);
}

bool CXMLAttributeMap::InsertIfAbsent(WideStringView wsName, WideStringView wsValue)
{
    auto it = LowerBound(m_Entries, wsName);
    if (it != m_Entries.end() && it->first == wsName)
        return false;
    m_Entries.emplace(it, wsName, wsValue);
    return true;
}

XMLString& CXMLAttributeMap::AppendUnordered(WideStringView wsName)
{
    return m_Entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(wsName), std::forward_as_tuple())
        .second;
}

void CXMLAttributeMap::RestoreOrder(size_t uiFirstAppended)
{
    if (uiFirstAppended >= m_Entries.size())
        return;
    // Usual case: the new entries continue the order strictly.
    size_t i = uiFirstAppended == 0 ? 1 : uiFirstAppended;
    for (; i < m_Entries.size(); ++i)
    {
        if (!(m_Entries[i - 1].first < m_Entries[i].first))
            break;
    }
    if (i == m_Entries.size())
        return;
    // Stable: of equal names the earliest (an existing one, or the first read)
    // stays in front, and unique keeps the front one.
    std::stable_sort(m_Entries.begin(), m_Entries.end(), NameLess);
    auto itEnd = std::unique(m_Entries.begin(), m_Entries.end(),
                             [](const SAttribute& a, const SAttribute& b) { return a.first == b.first; });
    m_Entries.erase(itEnd, m_Entries.end());
}

// ---------------------------------------------------------------------------
// CXMLValueTree

// Nothing to destroy one by one: every node and string lives in the arena.
CXMLValueTree::~CXMLValueTree() = default;

SXMLNode* CXMLValueTree::NewNode(WideStringView wsName)
{
    void* pMemory = m_Arena.allocate(sizeof(SXMLNode), alignof(SXMLNode));
    SXMLNode* pNode = new (pMemory) SXMLNode(this, &m_Arena);
    pNode->m_wszName.assign(wsName);
    return pNode;
}

SXMLNode* CXMLValueTree::CreateNode(WideStringView wsName, SXMLNode* pParent)
{
    SXMLNode* pNode = NewNode(wsName);
    pNode->m_pParent = pParent;
    if (pParent)
    {
        pNode->m_iPosition = static_cast<int32_t>(pParent->m_Children.size());
        pParent->m_Children.push_back(pNode);
    }
    else
    {
        SetRoot(pNode);
    }
    return pNode;
}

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
        pending.insert(pending.end(), pCurrent->m_Children.begin(), pCurrent->m_Children.end());
        pCurrent->~SXMLNode();
        m_Arena.deallocate(pCurrent, sizeof(SXMLNode), alignof(SXMLNode));
    }
}

void CXMLValueTree::SetRoot(SXMLNode* pRoot)
{
    SXMLNode* pOld = m_pRoot;
    m_pRoot = pRoot;
    if (pRoot)
    {
        pRoot->m_pParent = nullptr;
        pRoot->m_iPosition = 0;
    }
    if (pOld != pRoot)
        DestroyNode(pOld);
}

// ---------------------------------------------------------------------------
// CXMLDocument

CXMLDocument::CXMLDocument() : m_pTree(new CXMLValueTree) {}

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

CXMLDocument::~CXMLDocument() { ReleaseTree(); }

void CXMLDocument::ReleaseTree()
{
    if (m_pTree->m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete m_pTree;
    m_pTree = nullptr;
}

CXMLElement CXMLDocument::CreateRoot(WideStringView wsName, const char16_t* wszNamespaceURI)
{
    TRACE_FRAME("EXML::CR");
    CXMLElement root(m_pTree->CreateNode(wsName, nullptr));
    if (wszNamespaceURI && *wszNamespaceURI)
        root.DeclareNamespace(PrefixOf(wsName), wszNamespaceURI);
    return root;
}

CXMLElement CXMLDocument::GetRoot() const { return CXMLElement(m_pTree->m_pRoot); }

bool CXMLDocument::GetWriteDeclaration() const { return m_pTree->m_bWriteDeclaration; }

void CXMLDocument::SetWriteDeclaration(bool bWrite) { m_pTree->m_bWriteDeclaration = bWrite; }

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
            if (wsDeclaration == u"xmlns")
                prefixes[WideString()].assign(wsValue);
            else if (wsDeclaration.size() > 6 && wsDeclaration.starts_with(u"xmlns:"))
                prefixes[WideString(wsDeclaration.substr(6))].assign(wsValue);
        }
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
    const XMLString* pURI = ResolvePrefix(m_pNode, PrefixOf(m_pNode->m_wszName));
    if (!pURI)
        return false;
    wsNamespaceURI = *pURI;
    return true;
}

CXMLElement CXMLElement::GetFirstChild() const
{
    if (!m_pNode || m_pNode->m_Children.empty())
        return CXMLElement();
    return CXMLElement(m_pNode->m_Children.front());
}

CXMLElement CXMLElement::GetNextSibling() const
{
    if (!m_pNode || !m_pNode->m_pParent)
        return CXMLElement();
    size_t uiNext = static_cast<size_t>(m_pNode->m_iPosition) + 1;
    const auto& siblings = m_pNode->m_pParent->m_Children;
    return uiNext < siblings.size() ? CXMLElement(siblings[uiNext]) : CXMLElement();
}

CXMLElement CXMLElement::GetChild(WideStringView wsName) const
{
    TRACE_FRAME("XE::GC");
    if (!m_pNode)
        return CXMLElement();
    for (SXMLNode* pChild : m_pNode->m_Children)
    {
        if (pChild->m_wszName == wsName)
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
        if (LocalPartOf(pChild->m_wszName) != wsLocalName)
            continue;
        const XMLString* pURI = ResolvePrefix(pChild, PrefixOf(pChild->m_wszName));
        if (pURI && *pURI == wsNamespaceURI)
            return CXMLElement(pChild);
    }
    return CXMLElement();
}

CXMLElement CXMLElement::AddChild(WideStringView wsName, const char16_t* wszNamespaceURI)
{
    TRACE_FRAME("XE::AC");
    if (!m_pNode)
        return CXMLElement();
    CXMLElement child(m_pNode->m_pTree->CreateNode(wsName, m_pNode));
    if (wszNamespaceURI && *wszNamespaceURI)
        child.DeclareNamespace(PrefixOf(wsName), wszNamespaceURI);
    return child;
}

CXMLElement CXMLElement::GetOrAddChild(WideStringView wsName, const char16_t* wszNamespaceURI, bool bCreate)
{
    TRACE_FRAME("XE::GOAC");
    CXMLElement child = GetChild(wsName);
    if (!child.IsValid() && bCreate)
        child = AddChild(wsName, wszNamespaceURI);
    return child;
}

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
        pCopy->m_wszText = pSource->m_wszText;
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
            pChildCopy->m_pParent = pCopy;
            pChildCopy->m_iPosition = static_cast<int32_t>(pCopy->m_Children.size());
            pCopy->m_Children.push_back(pChildCopy);
            pending.emplace_back(pChild, pChildCopy);
        }
    }
    pTop->m_pParent = m_pNode;
    pTop->m_iPosition = static_cast<int32_t>(m_pNode->m_Children.size());
    m_pNode->m_Children.push_back(pTop);
    return CXMLElement(pTop);
}

int32_t CXMLElement::RemoveChildren(WideStringView wsName)
{
    TRACE_FRAME("XE::RC");
    if (!m_pNode)
        return 0;
    auto& children = m_pNode->m_Children;
    int32_t iRemoved = 0;
    size_t uiKept = 0;
    for (size_t i = 0; i < children.size(); ++i)
    {
        SXMLNode* pChild = children[i];
        if (pChild->m_wszName == wsName)
        {
            m_pNode->m_pTree->DestroyNode(pChild);
            ++iRemoved;
        }
        else
        {
            children[uiKept++] = pChild;
        }
    }
    children.resize(uiKept);
    if (iRemoved)
        Renumber(m_pNode);
    return iRemoved;
}

bool CXMLElement::RemoveLastChild()
{
    TRACE_FRAME("XE::RLC");
    if (!m_pNode || m_pNode->m_Children.empty())
        return false;
    SXMLNode* pLast = m_pNode->m_Children.back();
    m_pNode->m_Children.pop_back();
    m_pNode->m_pTree->DestroyNode(pLast);
    return true;
}

void CXMLElement::DeclareNamespace(WideStringView wsPrefix, WideStringView wsNamespaceURI)
{
    TRACE_FRAME("XE::DNS");
    if (!m_pNode)
        return;
    if (wsPrefix.ends_with(u':'))
        wsPrefix.remove_suffix(1);
    const XMLString* pURI = ResolvePrefix(m_pNode, wsPrefix);
    if (pURI && *pURI == wsNamespaceURI)
        return;
    m_pNode->m_Attributes.Set(DeclarationName(wsPrefix), wsNamespaceURI);
}

// ---------------------------------------------------------------------------
// CXMLElement: text and attributes as wide strings

void CXMLElement::SetText(WideStringView wsText)
{
    if (m_pNode)
        m_pNode->m_wszText.assign(wsText);
}

bool CXMLElement::GetText(WideString& wsText) const
{
    if (!m_pNode)
        return false;
    wsText = m_pNode->m_wszText;
    return true;
}

void SetElementTextFromCString(CXMLElement element, const char16_t* wszText)
{
    element.SetText(wszText ? WideStringView(wszText) : WideStringView());
}

void CXMLElement::SetAttribute(WideStringView wsName, const char16_t*, WideStringView wsValue)
{
    TRACE_FRAME("XE::SA");
    if (m_pNode)
        m_pNode->m_Attributes.Set(wsName, wsValue);
}

void SetAttributeFromCString(CXMLElement element, WideStringView wsName, const char16_t* wszNamespaceURI,
                             const char16_t* wszValue)
{
    element.SetAttribute(wsName, wszNamespaceURI, wszValue ? WideStringView(wszValue) : WideStringView());
}

bool CXMLElement::GetAttribute(WideStringView wsName, WideString& wsValue) const
{
    TRACE_FRAME("XE::GA");
    if (!m_pNode)
        return false;
    const XMLString* pValue = m_pNode->m_Attributes.Find(wsName);
    if (!pValue)
        return false;
    wsValue = *pValue;
    return true;
}

bool CXMLElement::GetAttributeNS(WideStringView wsLocalName, WideStringView wsNamespaceURI, WideString& wsValue) const
{
    TRACE_FRAME("XE::GANS");
    if (!m_pNode)
        return false;
    for (const auto& [wsName, wsAttributeValue] : m_pNode->m_Attributes)
    {
        if (LocalPartOf(wsName) != wsLocalName)
            continue;
        const XMLString* pURI = ResolvePrefix(m_pNode, PrefixOf(wsName));
        if (pURI && *pURI == wsNamespaceURI)
        {
            wsValue = wsAttributeValue;
            return true;
        }
    }
    return false;
}
