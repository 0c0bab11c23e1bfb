// The multipart/form-data parser.

#include "documents/MultipartFormData.h"

#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <string_view>

namespace
{

// Splits an upload body into parts without copying their contents. Parse walks from delimiter to
// delimiter, takes the names from each part's header lines through FindDispositionValue and
// records where the content lies in the caller's buffer. FindPart then looks a part up by name,
// and GetSafeFileName checks and converts the client's file name before it is used.
constexpr std::string_view g_sContentDisposition = "Content-Disposition: ";

// The value of a parameter such as name="x": the character after '=' opens
// it and its next occurrence on the line closes it. The parameter must stand
// on its own: "name=" inside "filename=" is not a match.
std::string FindDispositionValue(std::string_view sLine, std::string_view sKey)
{
    size_t uiPos = 0;
    for (;;)
    {
        uiPos = sLine.find(sKey, uiPos);
        if (uiPos == std::string_view::npos)
            return std::string();
        // A key at the very start counts as having a blank before it. In filename="a"; name="b"
        // the first hit for name= follows an e and is passed over; the second follows a blank and
        // yields b.
        char cBefore = uiPos == 0 ? ' ' : sLine[uiPos - 1];
        if (cBefore == ' ' || cBefore == '\t' || cBefore == ';')
            break;
        ++uiPos;
    }
    size_t uiOpen = uiPos + sKey.size();
    if (uiOpen + 1 >= sLine.size())
        return std::string();
    char cDelimiter = sLine[uiOpen];
    size_t uiClose = sLine.find(cDelimiter, uiOpen + 1);
    if (uiClose == std::string_view::npos)
        return std::string();
    return std::string(sLine.substr(uiOpen + 1, uiClose - uiOpen - 1));
}

} // namespace

// On failure wsName keeps its old contents, because the conversion works on a local string that is
// moved out only after all the checks.
bool SMultipartPart::GetSafeFileName(WideString& wsName) const
{
    TRACE_FRAME("MPP::GSFN");
    if (m_sFileName.empty())
        return false;
    WideString wsConverted;
    int32_t iErrorPosition = -1;
    Utf8ToUtf16String(m_sFileName.data(), static_cast<int32_t>(m_sFileName.size()), wsConverted, &iErrorPosition);
    if (iErrorPosition >= 0 || wsConverted.empty() || !IsSafeRelativePath(wsConverted))
        return false;
    wsName = std::move(wsConverted);
    return true;
}

CMultipartFormData::CMultipartFormData() = default;

CMultipartFormData::~CMultipartFormData() = default;

bool CMultipartFormData::Parse(const void* pBody, int32_t iLength, const std::string& sBoundary)
{
    TRACE_FRAME("MPFD::P");
    TRACE_WATCH(iLength);
    if (!pBody || iLength <= 1)
        return false;
    const uint8_t* pBytes = static_cast<const uint8_t*>(pBody);
    std::string_view sBody(reinterpret_cast<const char*>(pBytes), static_cast<size_t>(iLength));
    // A body of just two dashes is accepted as a form without parts.
    if (sBody == "--")
        return true;

    std::string sDelimiter = "--" + sBoundary;
    if (sBody.size() < sDelimiter.size() || sBody.compare(0, sDelimiter.size(), sDelimiter) != 0)
        return false;
    std::string sSeparator = "\r\n" + sDelimiter;

    size_t uiPos = sDelimiter.size();
    // At the top of each round uiPos stands right behind a delimiter, where either the closing
    // dashes or a line end is expected.
    while (uiPos < sBody.size())
    {
        bool bClosing = false;
        if (sBody.size() - uiPos >= 2 && sBody[uiPos] == '-' && sBody[uiPos + 1] == '-')
        {
            uiPos += 2;
            bClosing = true;
        }
        if (uiPos + 1 < sBody.size() && sBody[uiPos] == '\r' && sBody[uiPos + 1] == '\n')
            uiPos += 2;
        else if (uiPos < sBody.size() && sBody[uiPos] == '\n')
            uiPos += 1;
        // The closing mark ends the parse successfully only if nothing but one optional line end
        // follows it.
        if (bClosing && uiPos >= sBody.size())
            return true;

        SMultipartPart part;
        for (;;)
        {
            size_t uiLineEnd = sBody.find('\n', uiPos);
            if (uiLineEnd == std::string_view::npos)
                return false;
            std::string_view sLine = sBody.substr(uiPos, uiLineEnd - uiPos);
            if (!sLine.empty() && sLine.back() == '\r')
                sLine.remove_suffix(1);
            uiPos = uiLineEnd + 1;
            if (sLine.empty())
                break;
            // The match is exact, including case and the single blank. Other header lines are
            // skipped, and the empty line ends the headers.
            if (sLine.substr(0, g_sContentDisposition.size()) == g_sContentDisposition)
            {
                std::string_view sParameters = sLine.substr(g_sContentDisposition.size());
                part.m_sName = FindDispositionValue(sParameters, "name=");
                part.m_sFileName = FindDispositionValue(sParameters, "filename=");
            }
        }

        // The line break before a delimiter belongs to the separator, not to the content: for abc,
        // CR LF and the delimiter the length is 3.
        size_t uiContentEnd = sBody.find(sSeparator, uiPos);
        if (uiContentEnd == std::string_view::npos)
            return false;
        part.m_iLength = static_cast<int32_t>(uiContentEnd - uiPos);
        part.m_pData = pBytes + uiPos;
        m_Parts.push_back(std::move(part));
        uiPos = uiContentEnd + sSeparator.size();
    }
    // The body ended behind a delimiter that had no closing dashes.
    return false;
}

// The pointer refers into m_Parts, so a further Parse on this object, which appends there, may
// invalidate it.
const SMultipartPart* CMultipartFormData::FindPart(const std::string& sName) const
{
    TRACE_FRAME("MPFD::FP");
    for (const SMultipartPart& part : m_Parts)
        if (part.m_sName == sName)
            return &part;
    return nullptr;
}
