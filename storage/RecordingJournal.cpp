#include "storage/RecordingJournal.h"

#include "documents/XMLRecords.h"
#include "foundation/FileAccess.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <cstdio>

namespace
{
constexpr char16_t JOURNAL_ROOT[] = u"kzt:OpenRecordings";
constexpr char16_t JOURNAL_SET[] = u"kzt:Set";
// Codec headers are short records; a longer text is not a header.
constexpr size_t MAX_HEADER_BYTES = 65536;

void WriteHeader(CXMLElement parent, const char16_t* wszName, const std::vector<uint8_t>& header)
{
    if (header.empty())
        return;
    std::string strHex;
    BytesToHexString(header.data(), static_cast<int32_t>(header.size()), 0, strHex);
    parent.AddChild(wszName, XML_PRODUCT_NAMESPACE).SetTextUtf8(strHex);
}

void ReadHeader(CXMLElement parent, const char16_t* wszName, std::vector<uint8_t>& header)
{
    header.clear();
    CXMLElement element = parent.GetChild(wszName);
    std::string strHex;
    if (!element.IsValid() || !element.GetTextUtf8(strHex) || strHex.size() > 2 * MAX_HEADER_BYTES)
        return;
    for (char c : strHex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return;
    header.resize(strHex.size() / 2);
    DecodeHex(strHex.data(), static_cast<int32_t>(strHex.size()), header.data());
}

void WriteEntry(CXMLElement root, const SRecordingJournalEntry& entry)
{
    CXMLElement set = root.AddChild(JOURNAL_SET, XML_PRODUCT_NAMESPACE);
    set.SetAttribute(u"kzt:BasePath", XML_PRODUCT_NAMESPACE, entry.m_wsBasePath);
    set.SetAttribute(u"kzt:MediaExtension", XML_PRODUCT_NAMESPACE, entry.m_wsMediaExtension);
    set.SetAttributeInt(u"kzt:FormatType", XML_PRODUCT_NAMESPACE, entry.m_iFormatType);
    set.SetAttributeInt(u"kzt:DeviceID", XML_PRODUCT_NAMESPACE, entry.m_iDeviceID);
    set.SetAttributeInt(u"kzt:AudioChannelIndex", XML_PRODUCT_NAMESPACE, entry.m_iAudioChannelIndex);
    set.SetAttributeInt(u"kzt:VideoChannelIndex", XML_PRODUCT_NAMESPACE, entry.m_iVideoChannelIndex);
    set.SetAttributeBool(u"kzt:Scrambled", XML_PRODUCT_NAMESPACE, entry.m_bScrambled);
    set.SetAttributeBool(u"kzt:CloseFailed", XML_PRODUCT_NAMESPACE, entry.m_bCloseFailed);
    if (entry.m_iAudioChannelIndex >= 0)
    {
        SAudioChannelParameters audio = entry.m_Audio;
        audio.Write(set);
    }
    if (entry.m_iVideoChannelIndex >= 0)
    {
        SVideoChannelParameters video = entry.m_Video;
        video.Write(set);
    }
    WriteHeader(set, u"kzt:AudioCodecHeader", entry.m_AudioCodecHeader);
    WriteHeader(set, u"kzt:VideoCodecHeader", entry.m_VideoCodecHeader);
}

bool ReadEntry(CXMLElement set, SRecordingJournalEntry& entry)
{
    if (!set.GetAttribute(u"kzt:BasePath", entry.m_wsBasePath) || entry.m_wsBasePath.empty())
        return false;
    // Only absolute paths without "." or ".." steps name a set: the file is
    // ours, but a set is deleted when found empty.
    if (!IsPathSeparator(entry.m_wsBasePath[0]) || !IsSafeRelativePath(WideStringView(entry.m_wsBasePath).substr(1)))
        return false;
    set.GetAttribute(u"kzt:MediaExtension", entry.m_wsMediaExtension);
    if (entry.m_wsMediaExtension.empty() || !IsPlainFileName(entry.m_wsMediaExtension))
        return false;
    set.GetAttributeInt(u"kzt:FormatType", entry.m_iFormatType);
    set.GetAttributeInt(u"kzt:DeviceID", entry.m_iDeviceID);
    set.GetAttributeInt(u"kzt:AudioChannelIndex", entry.m_iAudioChannelIndex);
    set.GetAttributeInt(u"kzt:VideoChannelIndex", entry.m_iVideoChannelIndex);
    set.GetAttributeBool(u"kzt:Scrambled", entry.m_bScrambled);
    set.GetAttributeBool(u"kzt:CloseFailed", entry.m_bCloseFailed);
    entry.m_Audio.Read(set);
    entry.m_Video.Read(set);
    ReadHeader(set, u"kzt:AudioCodecHeader", entry.m_AudioCodecHeader);
    ReadHeader(set, u"kzt:VideoCodecHeader", entry.m_VideoCodecHeader);
    return true;
}
} // namespace

WideString MakeRecordingJournalPath(WideStringView wsvDataRoot)
{
    TRACE_FRAME("RJ::MRJP");
    WideString wsPath(wsvDataRoot);
    AppendPathSeparator(wsPath);
    wsPath += RECORDING_JOURNAL_FILE_NAME;
    return wsPath;
}

bool CRecordingJournal::SetPath(WideStringView wsvPath)
{
    TRACE_FRAME("RJ::SP");
    CMutualExclusionLock lock(m_Mutex);
    m_wsPath.assign(wsvPath);
    m_Entries.clear();
    if (m_wsPath.empty() || !FileExists(m_wsPath))
        return true;
    // A journal of more sets than this is not one this server wrote.
    constexpr int64_t MAX_ENTRIES = 100000;
    return ReadFile(m_wsPath, m_Entries, MAX_ENTRIES);
}

bool CRecordingJournal::ReadFile(WideStringView wsvPath, std::vector<SRecordingJournalEntry>& entries,
                                 int64_t llMaxEntries)
{
    TRACE_FRAME("RJ::RF");
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(wsvPath);
    WideString wsName;
    if (!root.IsValid() || !root.GetName(wsName) || wsName != JOURNAL_ROOT)
        return false;
    for (CXMLElement set = root.GetFirstChild(); set.IsValid(); set = set.GetNextSibling())
    {
        if (llMaxEntries > 0 && static_cast<int64_t>(entries.size()) >= llMaxEntries)
            break;
        if (!set.GetName(wsName) || wsName != JOURNAL_SET)
            continue;
        SRecordingJournalEntry entry;
        if (ReadEntry(set, entry))
            entries.push_back(std::move(entry));
    }
    return true;
}

bool CRecordingJournal::SaveLocked()
{
    TRACE_FRAME("RJ::SL");
    if (m_wsPath.empty())
        return true;
    if (m_Entries.empty())
    {
        // Nothing open: no journal file at all.
        if (FileExists(m_wsPath))
            return DeleteFileLogged(m_wsPath);
        return true;
    }
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(JOURNAL_ROOT, XML_PRODUCT_NAMESPACE);
    if (!root.IsValid())
        return false;
    for (const SRecordingJournalEntry& entry : m_Entries)
        WriteEntry(root, entry);
    std::string strText;
    if (!document.SaveToUtf8Text(strText))
        return false;
    // Written aside, made durable, then renamed over the journal: a crash
    // leaves the old or the new list, never half of one.
    WideString wsTemporary = m_wsPath + u".new";
    CFileAccess file;
    if (!file.Open(wsTemporary, FILE_MODE_CREATE, false))
        return false;
    bool bWritten = file.Write(strText.data(), static_cast<int>(strText.size())) == static_cast<int>(strText.size());
    bWritten = file.Flush() && bWritten;
    file.Close();
    std::string strFrom, strTo;
    if (!bWritten || !ToSystemPath(wsTemporary, strFrom) || !ToSystemPath(m_wsPath, strTo) ||
        std::rename(strFrom.c_str(), strTo.c_str()) != 0)
    {
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Failed to write the open recordings journal %ls",
                     m_wsPath.c_str());
        DeleteFileLogged(wsTemporary);
        return false;
    }
    return true;
}

bool CRecordingJournal::AddSet(const SRecordingJournalEntry& entry)
{
    TRACE_FRAME("RJ::AS");
    CMutualExclusionLock lock(m_Mutex);
    bool bFound = false;
    for (SRecordingJournalEntry& existing : m_Entries)
        if (existing.m_wsBasePath == entry.m_wsBasePath)
        {
            existing = entry;
            bFound = true;
            break;
        }
    if (!bFound)
        m_Entries.push_back(entry);
    return SaveLocked();
}

bool CRecordingJournal::RemoveSet(WideStringView wsvBasePath)
{
    TRACE_FRAME("RJ::RS");
    CMutualExclusionLock lock(m_Mutex);
    for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
        if (it->m_wsBasePath == wsvBasePath)
        {
            m_Entries.erase(it);
            return SaveLocked();
        }
    return true;
}

bool CRecordingJournal::MarkCloseFailed(WideStringView wsvBasePath)
{
    TRACE_FRAME("RJ::MCF");
    CMutualExclusionLock lock(m_Mutex);
    for (SRecordingJournalEntry& entry : m_Entries)
        if (entry.m_wsBasePath == wsvBasePath)
        {
            entry.m_bCloseFailed = true;
            return SaveLocked();
        }
    return false;
}

std::vector<SRecordingJournalEntry> CRecordingJournal::GetFailedCloses()
{
    TRACE_FRAME("RJ::GFC");
    CMutualExclusionLock lock(m_Mutex);
    std::vector<SRecordingJournalEntry> failed;
    for (const SRecordingJournalEntry& entry : m_Entries)
        if (entry.m_bCloseFailed)
            failed.push_back(entry);
    return failed;
}

std::vector<SRecordingJournalEntry> CRecordingJournal::GetEntries()
{
    TRACE_FRAME("RJ::GE");
    CMutualExclusionLock lock(m_Mutex);
    return m_Entries;
}

bool CRecordingJournal::HasSet(WideStringView wsvBasePath)
{
    TRACE_FRAME("RJ::HS");
    CMutualExclusionLock lock(m_Mutex);
    for (const SRecordingJournalEntry& entry : m_Entries)
        if (entry.m_wsBasePath == wsvBasePath)
            return true;
    return false;
}
