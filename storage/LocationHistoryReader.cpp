/*
 * Answers where a device was at a given play time by asking a list of location files in turn. Open
 * fills the list from the recording's folder through AddFile, which adds a history only once its
 * file has opened. FindNearestLocation walks the list in that same order and lets the first
 * decisive answer end the walk, so the order in which files are added decides which one wins.
 */
#include "storage/LocationHistoryReader.h"

#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "storage/DeviceLocationsHistory.h"

#include <string>
#include <vector>

struct CLocationHistoryReader::SImplementation
{
    std::vector<std::unique_ptr<CDeviceLocationsHistory>> m_Histories;
    int32_t m_iDeviceID = 0;
    WideString m_wsFolder;
};

CLocationHistoryReader::CLocationHistoryReader() : m_pImplementation(std::make_unique<SImplementation>())
{
    TRACE_FRAME("LHR::LHR");
}

CLocationHistoryReader::~CLocationHistoryReader()
{
    TRACE_FRAME("LHR::~LHR");
    Close();
}

bool CLocationHistoryReader::Open(const WideString& wsOpenFolder, int32_t iDeviceID)
{
    TRACE_FRAME("LHR::Op");
    m_pImplementation->m_iDeviceID = iDeviceID;
    WideString wsFolder = wsOpenFolder;
    // Must come first, as the file names below are joined straight onto the folder.
    AppendPathSeparator(wsFolder);
    m_pImplementation->m_wsFolder = wsFolder;
    if (FileExists(wsFolder + u"ServerLocations.txt"))
        AddFile(wsFolder + u"ServerLocations.txt");
    const WideString wsDeviceFile = wsFolder + u"DeviceLocations_" + ToUtf16(std::to_string(iDeviceID)) + u".txt";
    if (FileExists(wsDeviceFile))
        AddFile(wsDeviceFile);
    std::vector<WideString> names;
    ListFiles(wsFolder, u".txt", names);
    for (const WideString& wsName : names)
    {
        // 13 is the length of "LocationsLog_"; a shorter name fails the size test before any text
        // is compared.
        if (wsName.size() >= 13 && WideStringView(wsName).substr(0, 13) == u"LocationsLog_")
            AddFile(wsFolder + wsName);
    }
    return !m_pImplementation->m_Histories.empty();
}

bool CLocationHistoryReader::AddFile(WideStringView wsvPath)
{
    TRACE_FRAME("LHR::AF");
    auto pHistory = std::make_unique<CDeviceLocationsHistory>();
    if (!pHistory->OpenForSearch(wsvPath))
        return false;
    m_pImplementation->m_Histories.push_back(std::move(pHistory));
    return true;
}

bool CLocationHistoryReader::FindNearestLocation(uint64_t ullTime, SLocationFix& location)
{
    TRACE_FRAME("LHR::FNL");
    for (const auto& pHistory : m_pImplementation->m_Histories)
    {
        SLocationEntry entry;
        const int32_t iResult = pHistory->FindByTime(m_pImplementation->m_iDeviceID, ullTime, entry);
        // Result 2 ends the search without a new location and 3 hands one over; after another
        // result the next file is asked.
        if (iResult == 2)
            return false;
        if (iResult == 3)
        {
            location = entry.m_Location;
            return true;
        }
    }
    return false;
}

void CLocationHistoryReader::Close()
{
    TRACE_FRAME("LHR::Cl");
    for (const auto& pHistory : m_pImplementation->m_Histories)
        pHistory->CloseFile();
}

int32_t CLocationHistoryReader::GetFilesCount() const
{
    TRACE_FRAME("LHR::GFC");
    return static_cast<int32_t>(m_pImplementation->m_Histories.size());
}
