/*
 * Keeps a list of recording file sets in memory and mirrors it in a text file with one XML element
 * per line. A change first alters m_Entries and then adds a line; reading replays the lines in
 * order, and the file is rewritten as plain set lines once its history grows long. SetPath comes
 * first: without a path, changes live in memory only and still report success. m_Mutex guards the
 * list, the line count and the claims, and the methods ending in Locked expect the caller to hold
 * it.
 */
#include "storage/RecordingJournal.h"

#include "documents/XMLRecords.h"
#include "foundation/FileAccess.h"
#include "foundation/MemBlock.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <algorithm>
#include <cstdio>

namespace
{
constexpr char16_t JOURNAL_SET[] = u"kzt:Set";
constexpr char16_t JOURNAL_REMOVE[] = u"kzt:Remove";
constexpr char16_t JOURNAL_CLOSE_FAILED[] = u"kzt:CloseFailed";
// Codec headers are short records; a longer text is not a header.
constexpr size_t MAX_HEADER_BYTES = 65536;

// An empty header writes no element, which ReadHeader turns back into an empty header.
void WriteHeader(CXMLElement parent, const char16_t* wszName, const std::vector<uint8_t>& header)
{
    if (header.empty())
        return;
    std::string strHex;
    BytesToHexString(header.data(), static_cast<int32_t>(header.size()), 0, strHex);
    parent.AddChild(wszName, XML_PRODUCT_NAMESPACE).SetTextUtf8(strHex);
}

// A missing element, a text of more than 131072 digits (two for each of 65536 bytes) or a
// character that is no hex digit leaves the header empty. The whole text is checked before
// decoding, so a damaged header is dropped entirely and not kept in part.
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

void FillEntry(CXMLElement set, const SRecordingJournalEntry& entry)
{
    set.SetAttribute(u"kzt:BasePath", XML_PRODUCT_NAMESPACE, entry.m_wsBasePath);
    set.SetAttribute(u"kzt:MediaExtension", XML_PRODUCT_NAMESPACE, entry.m_wsMediaExtension);
    set.SetAttributeInt(u"kzt:FormatType", XML_PRODUCT_NAMESPACE, entry.m_iFormatType);
    set.SetAttributeInt(u"kzt:DeviceID", XML_PRODUCT_NAMESPACE, entry.m_iDeviceID);
    set.SetAttributeInt(u"kzt:AudioChannelIndex", XML_PRODUCT_NAMESPACE, entry.m_iAudioChannelIndex);
    set.SetAttributeInt(u"kzt:VideoChannelIndex", XML_PRODUCT_NAMESPACE, entry.m_iVideoChannelIndex);
    set.SetAttributeBool(u"kzt:Scrambled", XML_PRODUCT_NAMESPACE, entry.m_bScrambled);
    set.SetAttributeBool(u"kzt:CloseFailed", XML_PRODUCT_NAMESPACE, entry.m_bCloseFailed);
    // Parameters are written only for a channel the set has; a negative index means there is none.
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

// One line of the file: a line break, then the element on one line (line
// breaks inside texts are dropped: no field recovery needs holds one).
std::string MakeLine(const char16_t* wszElement, const SRecordingJournalEntry* pEntry, WideStringView wsvBasePath)
{
    CXMLDocument document;
    // Each line is parsed as a document of its own, so it carries just the element.
    document.SetWriteDeclaration(false);
    CXMLElement element = document.CreateRoot(wszElement, XML_PRODUCT_NAMESPACE);
    // Only a set line needs the full entry. The other two kinds name their set by its base path
    // alone, which is the key used on replay.
    if (pEntry)
        FillEntry(element, *pEntry);
    else
        element.SetAttribute(u"kzt:BasePath", XML_PRODUCT_NAMESPACE, wsvBasePath);
    std::string strText;
    document.SaveToUtf8Text(strText);
    // The break leads the line instead of ending it. If a crash cut the last line short, the next
    // one still starts afresh and only the cut one is lost.
    std::string strLine("\n");
    for (char c : strText)
        if (c != '\n' && c != '\r')
            strLine.push_back(c);
    return strLine;
}

// Returns false if the base path or the extension cannot be used; the caller then skips the line
// and goes on with the next.
bool ReadEntry(CXMLElement set, SRecordingJournalEntry& entry)
{
    if (!set.GetAttribute(u"kzt:BasePath", entry.m_wsBasePath) || entry.m_wsBasePath.empty())
        return false;
    // Only absolute paths without "." or ".." steps name a set: the file is
    // ours, but a set is deleted when found empty.
    if (!IsPathSeparator(entry.m_wsBasePath[0]) || !IsSafeRelativePath(WideStringView(entry.m_wsBasePath).substr(1)))
        return false;
    set.GetAttribute(u"kzt:MediaExtension", entry.m_wsMediaExtension);
    // Held to a plain file name, so that base path and extension together cannot lead into another
    // directory.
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

// An empty path or a file that does not exist yet is a success with an empty list. False means
// that an existing journal could not be read or written anew.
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
    if (!ReadFile(m_wsPath, m_Entries, MAX_ENTRIES))
        return false;
    // Written anew: drops the history of changes and a line a crash cut.
    return RewriteLocked();
}

// Replays the history: Set A, Set B, CloseFailed A, Remove B leaves A alone, marked as failed.
// Lines that do not parse or lack a usable path are passed over, and only an unreadable file
// returns false. A limit of 0 or less means no limit.
bool CRecordingJournal::ReadFile(WideStringView wsvPath, std::vector<SRecordingJournalEntry>& entries,
                                 int64_t llMaxEntries)
{
    TRACE_FRAME("RJ::RF");
    CMemBlockPtr block;
    int64_t llSize = CFileAccess::ReadWholeFile(wsvPath, block);
    if (llSize < 0)
        return false;
    // A view into the block, not a copy, so the block has to stay alive until the loop ends.
    std::string_view svText(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(llSize));
    auto find = [&entries](const WideString& wsBasePath) {
        return std::find_if(entries.begin(), entries.end(),
                            [&](const SRecordingJournalEntry& entry) { return entry.m_wsBasePath == wsBasePath; });
    };
    while (!svText.empty())
    {
        size_t uiEnd = svText.find('\n');
        std::string_view svLine = svText.substr(0, uiEnd);
        // The last line has no break after it: the search then gives npos, substr takes the rest,
        // and the empty view ends the loop.
        svText = uiEnd == std::string_view::npos ? std::string_view() : svText.substr(uiEnd + 1);
        // Each record begins with a break, so a journal starts with an empty line.
        if (svLine.empty())
            continue;
        CXMLDocument document;
        CXMLElement element = document.LoadFromUtf8Text(svLine.data(), static_cast<int32_t>(svLine.size()));
        WideString wsName;
        if (!element.IsValid() || !element.GetName(wsName))
            continue;
        if (wsName == JOURNAL_SET)
        {
            SRecordingJournalEntry entry;
            if (!ReadEntry(element, entry))
                continue;
            auto it = find(entry.m_wsBasePath);
            // A later line for the same path replaces the whole entry, its failed mark included.
            // This works even at the limit, where only new paths are dropped.
            if (it != entries.end())
                *it = std::move(entry);
            else if (llMaxEntries <= 0 || static_cast<int64_t>(entries.size()) < llMaxEntries)
                entries.push_back(std::move(entry));
            continue;
        }
        WideString wsBasePath;
        if (!element.GetAttribute(u"kzt:BasePath", wsBasePath))
            continue;
        auto it = find(wsBasePath);
        // The set may be unknown here, for example because its own line was damaged; there is then
        // nothing to change.
        if (it == entries.end())
            continue;
        if (wsName == JOURNAL_REMOVE)
            entries.erase(it);
        else if (wsName == JOURNAL_CLOSE_FAILED)
            it->m_bCloseFailed = true;
    }
    return true;
}

bool CRecordingJournal::RewriteLocked()
{
    TRACE_FRAME("RJ::RL");
    if (m_wsPath.empty())
        return true;
    m_llLines = 0;
    // An empty list is represented by the absence of the file, which SetPath accepts as an empty
    // journal.
    if (m_Entries.empty())
    {
        // Nothing open: no journal file at all.
        if (FileExists(m_wsPath))
            return DeleteFileLogged(m_wsPath);
        return true;
    }
    std::string strText;
    for (const SRecordingJournalEntry& entry : m_Entries)
        strText += MakeLine(JOURNAL_SET, &entry, WideStringView());
    // Written aside, then renamed over the journal: a crash leaves the old
    // or the new file, never half of one.
    WideString wsTemporary = m_wsPath + u".new";
    std::string strFrom, strTo;
    // The conditions run in order and stop at the first failure, so the rename is reached only
    // after the full text was written. A short write counts as a failure.
    if (CFileAccess::WriteWholeFile(wsTemporary, strText.data(), static_cast<int64_t>(strText.size())) !=
            static_cast<int64_t>(strText.size()) ||
        !ToSystemPath(wsTemporary, strFrom) || !ToSystemPath(m_wsPath, strTo) ||
        std::rename(strFrom.c_str(), strTo.c_str()) != 0)
    {
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Failed to write the open recordings journal %ls",
                     m_wsPath.c_str());
        // Clears away the unfinished copy. The journal itself has not been replaced at this point.
        if (FileExists(wsTemporary))
            DeleteFileLogged(wsTemporary);
        return false;
    }
    // The new file holds exactly one line per entry.
    m_llLines = static_cast<int64_t>(m_Entries.size());
    return true;
}

// The caller must have changed m_Entries already: when this turns into a rewrite, the file is
// built from the list and strLine is not used.
bool CRecordingJournal::AppendLocked(const std::string& strLine)
{
    TRACE_FRAME("RJ::AL");
    if (m_wsPath.empty())
        return true;
    // Bounds the history. With 10 entries the limit is 2 * 10 + 64 = 84, so at 85 lines the file
    // is rewritten with 10. The fixed 64 keeps a short list from being rewritten every few
    // changes. An empty list deletes the file.
    if (m_Entries.empty() || m_llLines > 2 * static_cast<int64_t>(m_Entries.size()) + 64)
        return RewriteLocked();
    CFileAccess file;
    // Creates the file if it is not there, and moves to the end so that earlier lines are kept.
    if (!file.Open(m_wsPath, FILE_MODE_OPEN_ALWAYS, false) || !file.SetPosition(file.GetSize()) ||
        file.Write(strLine.data(), static_cast<int>(strLine.size())) != static_cast<int>(strLine.size()))
    {
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Failed to write the open recordings journal %ls",
                     m_wsPath.c_str());
        return false;
    }
    ++m_llLines;
    return true;
}

// An entry with the same base path is replaced in its place, so this method adds no path twice.
// The appended line has the same effect when ReadFile replays it.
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
    return AppendLocked(MakeLine(JOURNAL_SET, &entry, WideStringView()));
}

// Removing a path that is not listed succeeds and writes nothing.
bool CRecordingJournal::RemoveSet(WideStringView wsvBasePath)
{
    TRACE_FRAME("RJ::RS");
    CMutualExclusionLock lock(m_Mutex);
    for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
        if (it->m_wsBasePath == wsvBasePath)
        {
            // The claim goes before the entry, whose path is needed for it and is gone after the
            // erase. A claim left behind would keep a later set of the same path from being
            // claimed.
            std::erase(m_Claimed, it->m_wsBasePath);
            m_Entries.erase(it);
            return AppendLocked(MakeLine(JOURNAL_REMOVE, nullptr, wsvBasePath));
        }
    return true;
}

// False means an unknown path or a failed write; in the second case the mark is still set in
// memory.
bool CRecordingJournal::MarkCloseFailed(WideStringView wsvBasePath)
{
    TRACE_FRAME("RJ::MCF");
    CMutualExclusionLock lock(m_Mutex);
    for (SRecordingJournalEntry& entry : m_Entries)
        if (entry.m_wsBasePath == wsvBasePath)
        {
            entry.m_bCloseFailed = true;
            return AppendLocked(MakeLine(JOURNAL_CLOSE_FAILED, nullptr, wsvBasePath));
        }
    return false;
}

// Returns copies of all marked entries, claimed or not, and claims none of them.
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

// Hands out each failed close to one caller at a time: testing and claiming share one lock, so two
// callers never get the same set. A second call leaves it out until ReleaseClaim or RemoveSet
// drops the claim. Claims are not written to the journal.
std::vector<SRecordingJournalEntry> CRecordingJournal::ClaimFailedCloses()
{
    TRACE_FRAME("RJ::CFC");
    CMutualExclusionLock lock(m_Mutex);
    std::vector<SRecordingJournalEntry> claimed;
    for (const SRecordingJournalEntry& entry : m_Entries)
        if (entry.m_bCloseFailed &&
            std::find(m_Claimed.begin(), m_Claimed.end(), entry.m_wsBasePath) == m_Claimed.end())
        {
            m_Claimed.push_back(entry.m_wsBasePath);
            claimed.push_back(entry);
        }
    return claimed;
}

// The entry keeps its failed mark, so the next ClaimFailedCloses returns it again for another try.
void CRecordingJournal::ReleaseClaim(WideStringView wsvBasePath)
{
    TRACE_FRAME("RJ::RC");
    CMutualExclusionLock lock(m_Mutex);
    std::erase(m_Claimed, WideString(wsvBasePath));
}

std::vector<SRecordingJournalEntry> CRecordingJournal::GetEntries()
{
    TRACE_FRAME("RJ::GE");
    CMutualExclusionLock lock(m_Mutex);
    // Copied while the lock is held, so the caller can go through the list without it.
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
