#include "storage/HistoryLogFile.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <cstring>
#include <functional>
#include <iterator>

bool CHistoryLogFile::OpenForAppend(WideStringView wsvPath)
{
    TRACE_FRAME("HLF::OFA");
    Close();
    if (!m_File.Open(wsvPath, FILE_MODE_OPEN_ALWAYS, true))
        return false;
    m_wsPath = WideString(wsvPath);
    m_bEndChecked = false;
    return true;
}

bool CHistoryLogFile::OpenForReading(WideStringView wsvPath)
{
    TRACE_FRAME("HLF::OFR");
    Close();
    if (!m_File.Open(wsvPath, FILE_MODE_READ, true))
        return false;
    m_wsPath = WideString(wsvPath);
    m_bEndChecked = false;
    return true;
}

bool CHistoryLogFile::Create(WideStringView wsvPath)
{
    TRACE_FRAME("HLF::Cr");
    Close();
    if (!m_File.Open(wsvPath, FILE_MODE_CREATE, false))
        return false;
    m_wsPath = WideString(wsvPath);
    // A new file has no broken line to end.
    m_bEndChecked = true;
    return true;
}

bool CHistoryLogFile::CreateWithFolders(WideStringView wsvPath)
{
    TRACE_FRAME("HLF::CWF");
    WideString wsFolder(wsvPath);
    WideString wsName;
    SplitFileNameFromPath(wsFolder, wsName);
    if (!wsFolder.empty() && !CreateDirectoryPath(wsFolder))
        return false;
    return Create(wsvPath);
}

void CHistoryLogFile::Close()
{
    TRACE_FRAME("HLF::Cl");
    m_File.Close();
    m_wsPath.clear();
    m_bEndChecked = false;
}

namespace
{
// Appends to one file from several history objects (a device's history of
// an old and of a new channel, a history and an export) are serialised per
// path: an append finds the end and writes there, so two at once would
// write over each other.
CMutualExclusion& AppendLockOf(const WideString& wsPath)
{
    static CMutualExclusion s_aLocks[64];
    return s_aLocks[std::hash<WideString>{}(wsPath) % std::size(s_aLocks)];
}
} // namespace

bool CHistoryLogFile::AppendLine(std::string_view svLine)
{
    TRACE_FRAME("HLF::AL");
    if (!m_File.IsOpen() || svLine.empty() || svLine.size() > INT32_MAX)
        return false;
    CMutualExclusionLock lock(AppendLockOf(m_wsPath));
    return AppendLocked(svLine);
}

bool CHistoryLogFile::AppendLocked(std::string_view svLine)
{
    // Lines go at the end even when the position was moved by a load.
    const uint64_t ullSize = m_File.GetSize();
    if (!m_bEndChecked)
    {
        // A crash can leave a last line without its end: end it first so the
        // new line stands on its own and the broken one stays one line.
        if (ullSize > 0)
        {
            char acTail[2] = {0, 0};
            const uint64_t ullTail = ullSize >= 2 ? ullSize - 2 : 0;
            const int iTail = static_cast<int>(ullSize - ullTail);
            if (!m_File.SetPosition(ullTail) || m_File.Read(acTail, iTail) != iTail)
                return false;
            const bool bEnded = iTail == 2 && acTail[0] == '\r' && acTail[1] == '\n';
            if (!bEnded && !m_File.WriteAt(ullSize, 2, "\r\n"))
                return false;
        }
        m_bEndChecked = true;
        return AppendLocked(svLine);
    }
    if (m_File.WriteAt(ullSize, static_cast<int>(svLine.size()), svLine.data()))
        return true;
    // Part of the line may have reached the file: the next line checks the
    // end again.
    m_bEndChecked = false;
    return false;
}

bool CHistoryLogFile::SplitLine(std::string_view& svRest, std::string_view& svLine)
{
    // Over-long lines are stepped over: one long line must not hide the rest
    // of the day.
    while (!svRest.empty())
    {
        const size_t uiEnd = svRest.find("\r\n");
        if (uiEnd == std::string_view::npos)
            return false;
        std::string_view svCandidate = svRest.substr(0, uiEnd);
        svRest.remove_prefix(uiEnd + 2);
        if (uiEnd + 2 <= static_cast<size_t>(HISTORY_MAX_LINE_BYTES))
        {
            svLine = svCandidate;
            return true;
        }
    }
    return false;
}

bool CHistoryLogFile::ParseLineTime(std::string_view svLine, uint64_t& ullTime)
{
    TRACE_FRAME("HLF::PLT");
    if (svLine.size() < static_cast<size_t>(SDateTime::TEXT_LENGTH))
        return false;
    char16_t awcText[SDateTime::TEXT_LENGTH];
    for (int i = 0; i < SDateTime::TEXT_LENGTH; ++i)
        awcText[i] = static_cast<unsigned char>(svLine[static_cast<size_t>(i)]);
    SDateTime dateTime;
    if (!ParseDateTimeText(WideStringView(awcText, SDateTime::TEXT_LENGTH), &dateTime))
        return false;
    return LocalDateTimeToFileTime(ullTime, dateTime);
}

bool CHistoryLogFile::BeginRead(std::string& strBuffer)
{
    TRACE_FRAME("HLF::BR");
    strBuffer.clear();
    m_uiReadPos = 0;
    m_bReadEnd = false;
    m_bSkipping = false;
    return m_File.IsOpen();
}

bool CHistoryLogFile::NextLine(std::string& strBuffer, std::string_view& svLine)
{
    TRACE_FRAME("HLF::NL");
    for (;;)
    {
        std::string_view svRest(strBuffer);
        svRest.remove_prefix(m_uiReadPos);
        if (m_bSkipping)
        {
            // The rest of an over-long line: dropped up to its end.
            const size_t uiEnd = svRest.find("\r\n");
            if (uiEnd != std::string_view::npos)
            {
                m_uiReadPos += uiEnd + 2;
                m_bSkipping = false;
                continue;
            }
        }
        else
        {
            const size_t uiBefore = svRest.size();
            std::string_view svProbe = svRest;
            std::string_view svFound;
            if (SplitLine(svProbe, svFound))
            {
                m_uiReadPos += uiBefore - svProbe.size();
                svLine = svFound;
                return true;
            }
            // Complete lines that SplitLine stepped over can go.
            const size_t uiLastEnd = svRest.rfind("\r\n");
            if (uiLastEnd != std::string_view::npos)
            {
                m_uiReadPos += uiLastEnd + 2;
                svRest.remove_prefix(uiLastEnd + 2);
            }
            // An unended line already too long is skipped, not buffered.
            if (svRest.size() > static_cast<size_t>(HISTORY_MAX_LINE_BYTES))
                m_bSkipping = true;
        }
        if (m_bReadEnd)
            return false;
        if (m_bSkipping)
        {
            // Keep a final CR: its LF may come with the next read.
            const size_t uiKeep = strBuffer.size() > m_uiReadPos && strBuffer.back() == '\r' ? 1 : 0;
            m_uiReadPos = strBuffer.size() - uiKeep;
        }
        strBuffer.erase(0, m_uiReadPos);
        m_uiReadPos = 0;
        const size_t uiOld = strBuffer.size();
        strBuffer.resize(uiOld + HISTORY_READ_BUFFER_BYTES);
        const int iRead = m_File.Read(strBuffer.data() + uiOld, HISTORY_READ_BUFFER_BYTES);
        strBuffer.resize(uiOld + (iRead > 0 ? static_cast<size_t>(iRead) : 0));
        if (iRead <= 0)
            m_bReadEnd = true;
    }
}

namespace
{
// Folder kind of the dated history folders.
constexpr int32_t HISTORY_FOLDER_KIND = 1;
} // namespace

bool CHistoryLogWriter::IsOtherDay(const SDateTime& local) const
{
    TRACE_FRAME("HLW::IOD");
    return local.m_iYear != m_CurrentLogDate.m_iYear || local.m_iMonth != m_CurrentLogDate.m_iMonth ||
           local.m_iDay != m_CurrentLogDate.m_iDay;
}

bool CHistoryLogWriter::OpenDayFile(PFN_HISTORY_FILE_NAME pfnFileName, const char16_t* wszOpenError, WideString& wsPath)
{
    TRACE_FRAME("HLW::ODF");
    if (!m_CurrentLogDate.IsValid() || !m_pConfiguration)
        return false;
    WideString wsRelative;
    if (!m_pConfiguration->CreateRecordingFolderForTime(HISTORY_FOLDER_KIND, m_CurrentLogDate, m_iDeviceID, wsRelative,
                                                        wsPath))
    {
        m_bWritingDisabled = true;
        return false;
    }
    AppendPathSeparator(wsPath);
    pfnFileName(m_CurrentLogDate, m_iDeviceID, wsPath);
    const bool bOpened = m_File.OpenForAppend(wsPath);
    m_bWritingDisabled = !bOpened;
    if (!bOpened && wszOpenError && IsLogLevelEnabled(m_pLogger, LOG_LEVEL_ERROR))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, wszOpenError);
        std::string strPath;
        Utf16ToUtf8String(wsPath, strPath);
        AppendParameterElementText(message, u"File", strPath.c_str());
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_ERROR);
    }
    return bOpened;
}
