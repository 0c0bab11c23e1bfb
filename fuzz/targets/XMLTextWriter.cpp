// The document writer against the tree. The input is a list of calls: a
// selector byte (0 start, 1 attribute, 2 attribute from UTF-8, 3 text, 4 text
// from UTF-8, 5 end, 6 a "kzt:Message" element with the product's
// declaration, 7 end down to the depth of the next byte, 8 a child holding a
// text, 9 a child holding a number, 10 an attribute holding a number, 11 an
// attribute holding a boolean, 12 a child holding a boolean), then for each name
// or value a field up to a zero byte: a name or wide value takes every byte
// as one piece of a small alphabet with the characters that need escapes,
// surrogates among them; a UTF-8 value is the bytes themselves. The calls the
// writer must refuse are foreseen here and must make it fail; otherwise its
// text must be the bytes the tree built by the same calls writes.

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "documents/XMLTextWriter.h"
#include "foundation/TextEncodings.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

namespace
{
WideString Units(std::string_view sField)
{
    static const WideStringView PIECES[] = {u"a", u"b", u"A", u"kzt:", u"0", u"&", u"<", u">", u"\"", u"'",
                                           u" ", u"\t", u"\n", u"\r", u"\u00e9", u"\U0001F600", u"\xD800",
                                           u"\xDC00", u"\uFFFD", u"\uFF21", std::u16string_view(u"\0", 1), u";"};
    WideString wsText;
    for (unsigned char c : sField)
        wsText += PIECES[c % std::size(PIECES)];
    return wsText;
}

// A number from a field's first eight bytes.
int64_t Number(std::string_view sField)
{
    int64_t llValue = 0;
    for (unsigned char c : sField.substr(0, 8))
        llValue = static_cast<int64_t>(static_cast<uint64_t>(llValue) << 8 | c);
    return llValue;
}

struct SOpen
{
    CXMLElement m_Element;
    uint32_t m_uiSerial;
    bool m_bContent;
    bool m_bText;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 16))
        return 0;
    CFuzzInput input(pData, uiSize);
    CXMLDocument document;
    std::string sOut;
    CXMLTextWriter writer(sOut);
    std::vector<SOpen> open;
    bool bRoot = false;
    bool bRefused = false;
    while (!input.IsEmpty() && !bRefused)
    {
        const uint8_t uiCall = input.TakeByte() % 13;
        switch (uiCall)
        {
        case 0:
        case 6:
        {
            const WideString wsName = uiCall == 0 ? Units(input.TakeField()) : WideString(u"kzt:Message");
            if (open.empty() ? bRoot : open.back().m_bText)
            {
                bRefused = true;
                writer.StartElement(wsName);
                break;
            }
            CXMLElement element;
            if (open.empty())
                element = document.CreateRoot(wsName, uiCall == 6 ? XML_PRODUCT_NAMESPACE : nullptr);
            else
                element = open.back().m_Element.AddChild(wsName, nullptr);
            // Below the root, the declaration as the writer's caller gives it.
            if (uiCall == 6 && !open.empty())
                element.SetAttribute(XML_PRODUCT_DECLARATION_VIEW, nullptr, XML_PRODUCT_NAMESPACE_VIEW);
            if (!open.empty())
                open.back().m_bContent = true;
            bRoot = true;
            const uint32_t uiSerial = writer.StartElement(wsName);
            if (uiCall == 6)
                writer.Attribute(XML_PRODUCT_DECLARATION_VIEW, XML_PRODUCT_NAMESPACE_VIEW);
            open.push_back({element, uiSerial, false, false});
            break;
        }
        case 1:
        case 2:
        {
            const WideString wsName = Units(input.TakeField());
            const std::string_view sValue = input.TakeField();
            if (open.empty() || open.back().m_bContent)
                bRefused = true;
            else if (uiCall == 1)
                open.back().m_Element.SetAttribute(wsName, nullptr, Units(sValue));
            else
                open.back().m_Element.SetAttributeString(wsName, nullptr, sValue);
            if (uiCall == 1)
                writer.Attribute(wsName, Units(sValue));
            else
                writer.AttributeUtf8(wsName, sValue);
            break;
        }
        case 10:
        case 11:
        {
            // An attribute holding a number or a boolean, without escapes.
            const WideString wsName = Units(input.TakeField());
            const int64_t llValue = Number(input.TakeField());
            const WideString wsText = uiCall == 10 ? WideString(CXMLValueText(llValue))
                                                   : WideString(CXMLValueText((llValue & 1) != 0));
            if (open.empty() || open.back().m_bContent)
                bRefused = true;
            else
                open.back().m_Element.SetAttribute(wsName, nullptr, wsText);
            if (uiCall == 10)
                writer.IntegerAttribute(wsName, llValue);
            else
                writer.BooleanAttribute(wsName, (llValue & 1) != 0);
            break;
        }
        case 3:
        case 4:
        {
            const std::string_view sText = input.TakeField();
            const WideString wsText = uiCall == 3 ? Units(sText) : ToUtf16(sText);
            if (!wsText.empty())
            {
                if (open.empty() || open.back().m_bText)
                {
                    bRefused = true;
                }
                else
                {
                    if (uiCall == 3)
                        open.back().m_Element.SetText(wsText);
                    else
                        open.back().m_Element.SetTextUtf8(sText);
                    open.back().m_bText = open.back().m_bContent = true;
                }
            }
            if (uiCall == 3)
                writer.Text(wsText);
            else
                writer.TextUtf8(sText);
            break;
        }
        case 5:
            if (open.empty())
                bRefused = true;
            else
                open.pop_back();
            writer.EndElement();
            break;
        case 8:
        case 9:
        case 12:
        {
            // A child holding only a text, a number or a boolean, in one call.
            const WideString wsName = Units(input.TakeField());
            const std::string_view sText = input.TakeField();
            const int64_t llValue = Number(sText);
            const WideString wsText = uiCall == 8   ? Units(sText)
                                      : uiCall == 9 ? WideString(CXMLValueText(llValue))
                                                    : WideString(CXMLValueText((llValue & 1) != 0));
            if (open.empty() ? bRoot : open.back().m_bText)
            {
                bRefused = true;
            }
            else
            {
                CXMLElement element = open.empty() ? document.CreateRoot(wsName, nullptr)
                                                   : open.back().m_Element.AddChild(wsName, nullptr);
                element.SetText(wsText);
                if (!open.empty())
                    open.back().m_bContent = true;
                bRoot = true;
            }
            if (uiCall == 8)
                writer.TextElement(wsName, wsText);
            else if (uiCall == 9)
                writer.IntegerElement(wsName, llValue);
            else
                writer.BooleanElement(wsName, (llValue & 1) != 0);
            break;
        }
        case 7:
        {
            const size_t uiDepth = input.TakeByte() % 8;
            if (open.size() > uiDepth)
                open.resize(uiDepth);
            writer.EndElementsTo(uiDepth);
            break;
        }
        }
        FUZZ_CHECK(writer.HasFailed() == bRefused);
        if (!bRefused)
        {
            FUZZ_CHECK(writer.GetDepth() == open.size());
            for (size_t i = 0; i < open.size(); ++i)
                FUZZ_CHECK(writer.IsOpenAt(i + 1, open[i].m_uiSerial));
        }
    }
    const bool bFinished = writer.Finish();
    FUZZ_CHECK(bFinished == (bRoot && !bRefused));
    if (bFinished)
    {
        std::string sTree;
        FUZZ_CHECK(document.SaveToUtf8Text(sTree));
        FUZZ_CHECK(sOut == sTree);
    }
    return 0;
}
