// The TAR writer and the entry look-up.

#include "documents/TarFileWriter.h"

#include "foundation/ByteOrder.h"
#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr int g_iTarBlockSize = 512;
// Content moves in large pieces: a piece per block would cost two system
// calls for every 512 bytes.
constexpr int g_iTarCopyBufferSize = 256 * 1024;
constexpr uint64_t g_ullBase256SizeFrom = 8589934592ULL;  // 8 GiB
constexpr size_t g_uiNameFieldSize = 100;
// GNU tar's record for a name that does not fit the name field: its content
// is the whole name and a NUL, and it applies to the entry that follows.
constexpr const char* g_szLongNameRecord = "././@LongLink";
constexpr char g_cLongNameType = 'L';
// A long name read back is at most this long; longer records are skipped.
constexpr uint64_t g_ullMaxLongName = 65536;
// GNU tar's record for a long link target: nothing to do with the name.
constexpr char g_cLongLinkType = 'K';
// pax extended headers: for the next entry, and for every entry after it.
constexpr char g_cPaxEntryType = 'x';
constexpr char g_cPaxGlobalType = 'g';
// A pax header longer than this is not read: the look-up fails.
constexpr uint64_t g_ullMaxPaxHeader = 65536;
// The magic of POSIX ustar headers (bytes 257 to 264), whose prefix field
// (bytes 345 to 499) holds the leading folders of a long name; GNU headers
// carry "ustar  \0" and use that room otherwise.
constexpr const char g_szUstarMagic[8] = {'u', 's', 't', 'a', 'r', 0, '0', '0'};
constexpr const char g_szGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', 0};

// What a pax header says about entries: the ones a look-up needs.
struct SPaxValues
{
    std::string m_sPath;
    bool m_bHasPath = false;
    uint64_t m_ullSize = 0;
    bool m_bHasSize = false;
};

// The records of a pax header, "<length> <key>=<value>\n", the length
// counting the whole record. false for a malformed one: a length that does
// not fit, a record that does not end in a newline, no '='.
bool ParsePaxRecords(const std::string& sData, SPaxValues& values)
{
    size_t uiPos = 0;
    while (uiPos < sData.size())
    {
        const size_t uiLeft = sData.size() - uiPos;
        size_t uiDigits = 0;
        uint64_t ullLength = 0;
        while (uiDigits < uiLeft && sData[uiPos + uiDigits] >= '0' && sData[uiPos + uiDigits] <= '9')
        {
            ullLength = ullLength * 10 + static_cast<uint64_t>(sData[uiPos + uiDigits] - '0');
            if (ullLength > uiLeft)
                return false;
            ++uiDigits;
        }
        // Digits, a space, a key of one character at least, '=', a newline.
        if (uiDigits == 0 || uiDigits >= uiLeft || sData[uiPos + uiDigits] != ' ' || ullLength < uiDigits + 4)
            return false;
        const size_t uiEnd = uiPos + static_cast<size_t>(ullLength);
        if (sData[uiEnd - 1] != '\n')
            return false;
        const size_t uiKey = uiPos + uiDigits + 1;
        const size_t uiEquals = sData.find('=', uiKey);
        if (uiEquals == std::string::npos || uiEquals >= uiEnd - 1 || uiEquals == uiKey)
            return false;
        const std::string_view svKey(sData.data() + uiKey, uiEquals - uiKey);
        const std::string_view svValue(sData.data() + uiEquals + 1, uiEnd - 1 - uiEquals - 1);
        if (svKey == "path")
        {
            values.m_sPath.assign(svValue);
            values.m_bHasPath = true;
        }
        else if (svKey == "size")
        {
            uint64_t ullSize = 0;
            if (svValue.empty() || svValue.size() > 19)
                return false;
            for (char c : svValue)
            {
                if (c < '0' || c > '9')
                    return false;
                ullSize = ullSize * 10 + static_cast<uint64_t>(c - '0');
            }
            values.m_ullSize = ullSize;
            values.m_bHasSize = true;
        }
        uiPos = uiEnd;
    }
    return true;
}

// The name a header block gives its entry by itself: the ustar prefix and
// name, or the name field (up to its first NUL).
std::string HeaderName(const uint8_t* pBlock)
{
    const char* szBlock = reinterpret_cast<const char*>(pBlock);
    std::string sName(szBlock, strnlen(szBlock, g_uiNameFieldSize));
    if (std::memcmp(pBlock + 257, g_szUstarMagic, sizeof(g_szUstarMagic)) == 0 && pBlock[345] != 0)
        return std::string(szBlock + 345, strnlen(szBlock + 345, 155)) + "/" + sName;
    return sName;
}

uint64_t RoundUpToBlock(uint64_t ullSize)
{
    return (ullSize + g_iTarBlockSize - 1) / g_iTarBlockSize * g_iTarBlockSize;
}

// Tells a symbolic link by the entry's own name, without following it.
bool IsSymbolicLink(const WideString& wsPath)
{
    std::string sPath;
    return ToSystemPath(wsPath, sPath) && PlatformIsSymbolicLink(sPath.c_str());
}

// The header fields of one entry, checksum included.
void BuildHeader(uint8_t* pBlock, const char* pName, size_t uiNameLength, uint64_t ullSize, char cType,
                 int64_t llModified)
{
    std::memset(pBlock, 0, g_iTarBlockSize);
    std::memcpy(pBlock, pName, std::min(uiNameLength, g_uiNameFieldSize));
    std::memcpy(pBlock + 100, "0000777", 8);
    std::memcpy(pBlock + 108, "0000000", 8);
    std::memcpy(pBlock + 116, "0000000", 8);
    char* szBlock = reinterpret_cast<char*>(pBlock);
    if (ullSize < g_ullBase256SizeFrom)
    {
        FormatText(szBlock + 124, 12, "%011llo", static_cast<unsigned long long>(ullSize));
    }
    else
    {
        pBlock[124] = 0x80;
        WriteUInt64BE(ullSize, pBlock + 128);
    }
    // Eleven octal digits; times before 1970 or after their range are clamped.
    int64_t llSeconds = std::clamp<int64_t>(llModified, 0, 077777777777LL);
    FormatText(szBlock + 136, 12, "%011llo", static_cast<long long>(llSeconds));
    pBlock[156] = static_cast<uint8_t>(cType);

    std::memset(pBlock + 148, ' ', 8);
    int32_t iSignedSum = 0;
    uint32_t uiUnsignedSum = 0;
    for (int i = 0; i < g_iTarBlockSize; ++i)
    {
        iSignedSum += static_cast<int8_t>(pBlock[i]);
        uiUnsignedSum += pBlock[i];
    }
    // Readers accept the signed or the unsigned sum; the signed one goes
    // negative for long non-ASCII names, which six octal digits cannot show.
    uint32_t uiChecksum = iSignedSum >= 0 ? static_cast<uint32_t>(iSignedSum) : uiUnsignedSum;
    FormatText(szBlock + 148, 7, "%06o", uiChecksum);
    pBlock[155] = ' ';
}

// The size field: base-256 when bit 7 of its first byte is set, else octal
// digits up to the first NUL or space.
uint64_t ParseHeaderSize(const uint8_t* pBlock)
{
    if (pBlock[124] & 0x80)
        return ReadUInt64BE(pBlock + 128);
    uint64_t ullSize = 0;
    for (int i = 124; i < 136; ++i)
    {
        uint8_t c = pBlock[i];
        if (c == 0 || c == ' ')
            break;
        if (c < '0' || c > '7')
            break;
        if (ullSize >> 61)
            return UINT64_MAX;
        ullSize = ullSize * 8 + (c - '0');
    }
    return ullSize;
}

int64_t FileTimeToSecondsSince1970(uint64_t ullFileTime)
{
    // Times before 1970 have no record: they give 0.
    SDateTime dateTime;
    if (!FileTimeToDateTime(ullFileTime, dateTime))
        return 0;
    return dateTime.ToSecondsSince1970();
}

std::string ToUtf8Text(const WideString& wsText)
{
    std::string sText;
    Utf16ToUtf8String(wsText.data(), static_cast<int32_t>(wsText.size()), sText);
    return sText;
}

} // namespace

CTarFileWriter::CTarFileWriter() : m_pLogger(g_pServiceTextLogger)
{
}

CTarFileWriter::~CTarFileWriter() = default;

bool CTarFileWriter::SetWriter(IFileWriter* pWriter)
{
    TRACE_FRAME("TFW::SW");
    m_pReader = nullptr;
    Close();
    m_pWriter = pWriter;
    return true;
}

bool CTarFileWriter::SetReader(IFileReader* pReader)
{
    TRACE_FRAME("TFW::SR");
    Close();
    m_pReader = pReader;
    return true;
}

void CTarFileWriter::Close()
{
    TRACE_FRAME("TFW::Cl");
    m_pReader = nullptr;
    if (!m_pWriter)
        return;
    LogText(m_pLogger, LOG_LEVEL_STATUS, "Closing TAR file.");
    std::memset(m_Block, 0, sizeof(m_Block));
    WriteBlock(m_Block);
    WriteBlock(m_Block);
    m_pWriter->Flush();
    m_pWriter = nullptr;
}

bool CTarFileWriter::WriteBlock(const void* pBlock)
{
    return m_pWriter->Write(pBlock, g_iTarBlockSize) == g_iTarBlockSize;
}

bool CTarFileWriter::WriteHeader(const std::string& sName, uint64_t ullSize, int iType, uint64_t ullLastWrite)
{
    TRACE_FRAME("TFW::WH");
    TRACE_WATCH(ullSize);
    TRACE_WATCH(iType);
    if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_STATUS))
        LogFormatted(m_pLogger, LOG_LEVEL_STATUS, "Adding %s %s size %lld to TAR file.",
                     iType == TAR_TYPE_DIRECTORY ? "directory" : "file", sName.c_str(), static_cast<long long>(ullSize));
    if (!m_pWriter)
        return false;
    int64_t llModified = FileTimeToSecondsSince1970(ullLastWrite);
    bool bWritten = true;
    if (sName.size() > g_uiNameFieldSize)
    {
        BuildHeader(m_Block, g_szLongNameRecord, std::strlen(g_szLongNameRecord), sName.size() + 1, g_cLongNameType, 0);
        bWritten = WriteBlock(m_Block);
        for (size_t uiPos = 0; bWritten && uiPos <= sName.size(); uiPos += g_iTarBlockSize)
        {
            std::memset(m_Block, 0, sizeof(m_Block));
            std::memcpy(m_Block, sName.data() + uiPos, std::min<size_t>(g_iTarBlockSize, sName.size() - uiPos));
            bWritten = WriteBlock(m_Block);
        }
    }
    if (bWritten)
    {
        BuildHeader(m_Block, sName.data(), sName.size(), ullSize, iType == TAR_TYPE_DIRECTORY ? '5' : '0', llModified);
        bWritten = WriteBlock(m_Block);
    }
    if (!bWritten)
    {
        if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_ERROR))
            LogFormatted(m_pLogger, LOG_LEVEL_ERROR, "Failed to write TAR header for %s.", sName.c_str());
        return false;
    }
    return true;
}

bool CTarFileWriter::Add(const WideString& wsRoot, const WideString& wsName, bool bDirectory, bool bDeleteAfter)
{
    TRACE_FRAME("TFW::Add");
    TRACE_WATCH(bDirectory);
    TRACE_WATCH(bDeleteAfter);
    if (!m_pWriter)
        return false;
    return AddEntry(wsRoot, WideString(), wsName, bDirectory, bDeleteAfter);
}

bool CTarFileWriter::CopyContent(CFileAccess& file, const std::string& sEntryName, uint64_t ullSize, bool& bWhole)
{
    TRACE_FRAME("TFW::CC");
    TRACE_WATCH(ullSize);
    bWhole = false;
    if (!m_pCopyBuffer)
    {
        m_pCopyBuffer.reset(new (std::nothrow) uint8_t[g_iTarCopyBufferSize]);
        if (!m_pCopyBuffer)
            return false;
    }
    uint8_t* pBuffer = m_pCopyBuffer.get();
    uint64_t ullCopied = 0;
    while (ullCopied < ullSize)
    {
        int iAsked = static_cast<int>(std::min<uint64_t>(g_iTarCopyBufferSize, ullSize - ullCopied));
        int iRead = file.Read(pBuffer, iAsked);
        if (iRead < 1 || iRead > iAsked)
        {
            if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_ERROR))
                LogFormatted(m_pLogger, LOG_LEVEL_ERROR, "Failed to read %d bytes from %s: read %d bytes instead.", iAsked,
                             sEntryName.c_str(), iRead);
            break;
        }
        int iWritten = m_pWriter->Write(pBuffer, iRead);
        // A short write would shift everything behind it: the copy ends.
        if (iWritten != iRead)
        {
            if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_ERROR))
                LogFormatted(m_pLogger, LOG_LEVEL_ERROR, "Failed to write %d bytes from %s: wrote %d bytes instead.",
                             iRead, sEntryName.c_str(), iWritten);
            if (iWritten > 0 && iWritten < iRead)
                ullCopied += static_cast<uint64_t>(iWritten);
            break;
        }
        ullCopied += static_cast<uint64_t>(iRead);
    }
    bool bCopied = ullCopied == ullSize;
    // Pad to the declared size's blocks even after a failure, so the
    // archive stays aligned to what the header says.
    uint64_t ullLeft = RoundUpToBlock(ullSize) - ullCopied;
    bool bPadded = true;
    if (ullLeft > 0)
    {
        std::memset(pBuffer, 0, static_cast<size_t>(std::min<uint64_t>(ullLeft, g_iTarCopyBufferSize)));
        while (ullLeft > 0)
        {
            int iPiece = static_cast<int>(std::min<uint64_t>(ullLeft, g_iTarCopyBufferSize));
            if (m_pWriter->Write(pBuffer, iPiece) != iPiece)
            {
                bPadded = false;
                break;
            }
            ullLeft -= static_cast<uint64_t>(iPiece);
        }
    }
    bWhole = bCopied && bPadded;
    return bWhole;
}

bool CTarFileWriter::AddEntry(WideString wsRoot, const WideString& wsRelativeFolder, const WideString& wsName,
                              bool bDirectory, bool bDeleteAfter)
{
    TRACE_FRAME("TFW::AE");
    TRACE_WATCH(bDirectory);
    TRACE_WATCH(bDeleteAfter);
    if (!m_pWriter)
        return false;
    // The root's contents are named relative to it; a root given without a
    // final separator still joins as a folder.
    AppendPathSeparator(wsRoot);
    WideString wsEntryName = wsRelativeFolder + wsName;
    WideString wsPath = wsRoot + wsRelativeFolder + wsName;
    const char16_t* wszPath = wsPath.c_str();
    TRACE_WATCH(wszPath);
    // A root that is itself a single file would have no entry name.
    if (!bDirectory && wsEntryName.empty())
        return false;
    // Walks never follow a link out of the tree, and never delete through one.
    if (!wsEntryName.empty() && IsSymbolicLink(wsPath))
    {
        if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
            LogFormatted(m_pLogger, LOG_LEVEL_WARNING, "Not adding symbolic link %s to TAR file.",
                         ToUtf8Text(wsPath).c_str());
        return false;
    }
    uint64_t ullLastWrite = 0;
    if (!GetFileTimes(wsPath, nullptr, nullptr, &ullLastWrite))
        return false;

    CFileAccess file;
    uint64_t ullSize = 0;
    if (bDirectory)
    {
        // The root itself gets no entry.
        if (!wsEntryName.empty())
            wsEntryName.push_back(u'/');
    }
    else
    {
        if (!file.Open(wsPath, FILE_MODE_READ, true))
            return false;
        ullSize = file.GetSize();
    }

    std::string sEntryName = ToUtf8Text(wsEntryName);
    bool bHeaderWritten = false;
    if (!wsEntryName.empty())
    {
        if (!WriteHeader(sEntryName, ullSize, bDirectory ? TAR_TYPE_DIRECTORY : TAR_TYPE_FILE, ullLastWrite))
        {
            file.Close();
            return false;
        }
        bHeaderWritten = true;
    }

    if (bDirectory)
    {
        std::vector<WideString> files;
        ListFiles(wsPath, u"*.*", files);
        for (const WideString& wsFile : files)
            AddEntry(wsRoot, wsEntryName, wsFile, false, bDeleteAfter);
        std::vector<WideString> folders;
        ListSubfolders(wsPath, folders);
        for (const WideString& wsFolder : folders)
            AddEntry(wsRoot, wsEntryName, wsFolder, true, bDeleteAfter);
        if (bDeleteAfter)
        {
            if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_STATUS))
                LogFormatted(m_pLogger, LOG_LEVEL_STATUS, "Removing directory: %s", ToUtf8Text(wsPath).c_str());
            RemoveDirectoryLogged(wsPath);
        }
        return true;
    }

    bool bWhole = false;
    CopyContent(file, sEntryName, ullSize, bWhole);
    file.Close();
    if (bDeleteAfter && bHeaderWritten && bWhole)
    {
        if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_STATUS))
            LogFormatted(m_pLogger, LOG_LEVEL_STATUS, "Deleting file: %s", ToUtf8Text(wsPath).c_str());
        DeleteFileLogged(wsPath);
    }
    return true;
}

bool CTarFileWriter::FindEntry(const char* szName, uint64_t& ullSize)
{
    TRACE_FRAME("TFW::FE");
    TRACE_WATCH(szName);
    if (!m_pReader || !szName || !*szName)
        return false;
    const size_t uiWantedLength = std::strlen(szName);
    uint64_t ullHeaderPosition = 0;
    if (!m_pReader->SetPosition(0))
        return false;
    // Names (and sizes) given by records before an entry: a GNU long name and
    // a pax header apply to the next entry, a global pax header to all after
    // it; the entry's own pax header wins over the others.
    std::string sLongName;
    bool bHasLongName = false;
    SPaxValues entryValues;
    SPaxValues globalValues;
    for (;;)
    {
        if (m_pReader->Read(m_Block, g_iTarBlockSize) != g_iTarBlockSize)
            return false;
        const char cType = static_cast<char>(m_Block[156]);
        const bool bPaxHeader = cType == g_cPaxEntryType || cType == g_cPaxGlobalType;
        const bool bLongNameRecord = cType == g_cLongNameType &&
                                     std::strncmp(reinterpret_cast<const char*>(m_Block), g_szLongNameRecord, 100) == 0;
        const bool bRecord = bPaxHeader || bLongNameRecord || cType == g_cLongLinkType;
        uint64_t ullEntrySize = ParseHeaderSize(m_Block);
        if (!bRecord && entryValues.m_bHasSize)
            ullEntrySize = entryValues.m_ullSize;
        else if (!bRecord && globalValues.m_bHasSize)
            ullEntrySize = globalValues.m_ullSize;
        if (ullEntrySize > UINT64_MAX - 2 * g_iTarBlockSize - ullHeaderPosition)
            return false;
        uint64_t ullContent = ullHeaderPosition + g_iTarBlockSize;
        uint64_t ullNext = ullContent + RoundUpToBlock(ullEntrySize);
        if (ullNext < ullContent)
            return false;

        if (bLongNameRecord)
        {
            bHasLongName = false;
            if (ullEntrySize > 0 && ullEntrySize <= g_ullMaxLongName)
            {
                sLongName.assign(static_cast<size_t>(ullEntrySize), '\0');
                if (m_pReader->GetPosition() != ullContent && !m_pReader->SetPosition(ullContent))
                    return false;
                if (m_pReader->Read(sLongName.data(), static_cast<int>(ullEntrySize)) != static_cast<int>(ullEntrySize))
                    return false;
                sLongName.resize(std::strlen(sLongName.c_str()));
                bHasLongName = true;
            }
        }
        else if (bPaxHeader)
        {
            // A pax header that cannot be read whole decides nothing by guess:
            // the look-up fails.
            if (ullEntrySize > g_ullMaxPaxHeader)
                return false;
            std::string sRecords(static_cast<size_t>(ullEntrySize), '\0');
            if (m_pReader->GetPosition() != ullContent && !m_pReader->SetPosition(ullContent))
                return false;
            if (ullEntrySize > 0 &&
                m_pReader->Read(sRecords.data(), static_cast<int>(ullEntrySize)) != static_cast<int>(ullEntrySize))
                return false;
            if (!ParsePaxRecords(sRecords, cType == g_cPaxEntryType ? entryValues : globalValues))
                return false;
        }
        else if (cType != g_cLongLinkType)
        {
            const bool bHasMagic = std::memcmp(m_Block + 257, g_szUstarMagic, sizeof(g_szUstarMagic)) == 0 ||
                                   std::memcmp(m_Block + 257, g_szGnuMagic, sizeof(g_szGnuMagic)) == 0;
            bool bMatch;
            if (entryValues.m_bHasPath)
                bMatch = entryValues.m_sPath == szName;
            else if (bHasLongName)
                bMatch = sLongName == szName;
            else if (globalValues.m_bHasPath)
                bMatch = globalValues.m_sPath == szName;
            else if (bHasMagic)
                bMatch = HeaderName(m_Block) == szName;
            else
                // An old header without magic: its name may have been cut to
                // the field's 100 bytes, and matches by those.
                bMatch = std::strncmp(reinterpret_cast<const char*>(m_Block), szName, g_uiNameFieldSize) == 0 &&
                         (uiWantedLength <= g_uiNameFieldSize || m_Block[g_uiNameFieldSize - 1] != 0);
            bHasLongName = false;
            entryValues = SPaxValues();
            if (bMatch)
            {
                // Memory blocks do not move on by reading.
                if (m_pReader->GetPosition() != ullContent && !m_pReader->SetPosition(ullContent))
                    return false;
                ullSize = ullEntrySize;
                return true;
            }
        }
        if (!m_pReader->SetPosition(ullNext))
            return false;
        ullHeaderPosition = ullNext;
    }
}

int CTarFileWriter::Read(void* pBuffer, int iCount)
{
    TRACE_FRAME("TFW::Rd");
    if (!m_pReader)
        return -1;
    return m_pReader->Read(pBuffer, iCount);
}
