/*
 * Works on stored recording sets through the base path their files share, with the ".mfd" XML
 * description as the entry point. The summary joins that description with the index file's times
 * and falls back on the numbers in the base name when the description gives no device id. Rename
 * and delete need the media file's extension, the one suffix that varies, so they read it from the
 * description before they move or remove that description. Identification goes by the file name
 * for ".txt" and ".jpg" and loads a description for other paths. The functions share no state and
 * hand results back through reference parameters.
 */
#include "storage/MediaCatalogue.h"

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "records/ChannelParameters.h"
#include "records/MonitorMessage.h"
#include "storage/ServerFileNames.h"

#include <climits>

namespace
{
// Exclusive upper limit for a duration derived from file times; a difference of 86400 seconds or
// more is not used.
constexpr int64_t SECONDS_PER_DAY = 86400;
// File times count in steps of 100 nanoseconds.
constexpr uint64_t FILE_TIME_UNITS_PER_SECOND = 10000000;

// Folder, separator, name.
WideString JoinFolder(WideStringView wsvFolder, WideStringView wsvName)
{
    TRACE_FRAME("MR::JF");
    WideString wsPath(wsvFolder);
    AppendPathSeparator(wsPath);
    wsPath += wsvName;
    return wsPath;
}

// The level is tested before the message document is built, so a disabled level costs little. A
// name with a string pointer adds a text parameter, a name alone adds llValue, and no name logs
// the text only.
void LogLevel2(IXMLLogger* pLogger, const char16_t* wszText, const char16_t* wszName = nullptr,
               const WideString* pwsValue = nullptr, int64_t llValue = 0)
{
    TRACE_FRAME("MR::LL2");
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    if (wszName && pwsValue)
        AppendParameterElementWText(message, wszName, pwsValue->c_str());
    else if (wszName)
        AppendParameterElementInt64(message, wszName, llValue);
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}

// Up to 9 digits of a decimal number starting at the position; false when
// there is none or it would not fit.
bool ReadDecimal(WideStringView wsv, size_t uiBegin, size_t uiEnd, int32_t& iValue)
{
    TRACE_FRAME("MR::RD");
    // Nine digits give at most 999999999, which fits an int32_t, so the loop needs no overflow
    // test. An empty range fails here too, which is how a missing number between two separators is
    // caught.
    if (uiBegin >= uiEnd || uiEnd > wsv.size() || uiEnd - uiBegin > 9)
        return false;
    int32_t iResult = 0;
    for (size_t i = uiBegin; i < uiEnd; ++i)
    {
        if (wsv[i] < u'0' || wsv[i] > u'9')
            return false;
        iResult = iResult * 10 + (wsv[i] - u'0');
    }
    // The output is written only after every character passed, so a failed call leaves the
    // caller's value alone.
    iValue = iResult;
    return true;
}
} // namespace

bool GetMediaFileSummary(WideStringView wsvBasePath, SMediaFileSummary& summary, IXMLLogger* pLogger)
{
    TRACE_FRAME("MR::GMFS");
    const WideString wszBaseFilePath(wsvBasePath);
    const char* szState = "initial";
    TRACE_WATCH(szState);
    summary.m_iMediaFileType = 0;
    summary.m_iDeviceID = 0;
    summary.m_iVideoChannel = -1;
    summary.m_iAudioChannel = -1;

    szState = "load mfd";
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(wszBaseFilePath + u".mfd");
    if (!root.IsValid())
    {
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        {
            const WideString wsText = u"Invalid XML description file: " + wszBaseFilePath + u".mfd";
            LogLevel2(pLogger, wsText.c_str());
        }
        return false;
    }

    szState = "parse mfd";
    int32_t iType = 0;
    // The type is the one required element: without a known value the summary fails, while the
    // other elements may be absent.
    if (!XMLSyncEnumElement(root, u"kzt:MediaFileType", XML_PRODUCT_NAMESPACE, MEDIA_FILE_TYPE_NAMES, false, iType))
    {
        LogLevel2(pLogger, u"Missing valid media file type information");
        return false;
    }
    summary.m_iMediaFileType = iType;
    int32_t iDeviceID = 0;
    if (CXMLElement device = root.GetChild(u"kzt:DeviceID"); device.IsValid())
        device.GetTextInt(iDeviceID);
    if (iDeviceID < 1)
    {
        if (IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        {
            WideString wsText = u"Missing or invalid media file device ID: ";
            wsText += ToUtf16(std::to_string(iDeviceID));
            LogLevel2(pLogger, wsText.c_str());
        }
        // Negative ids are folded into 0, the value the end of this function tests to decide
        // whether the base name must supply the device.
        iDeviceID = 0;
    }
    summary.m_iDeviceID = iDeviceID;
    if (CXMLElement starting = root.GetChild(u"kzt:StartingTime"); starting.IsValid())
        starting.GetText(summary.m_wsStartingTime);
    if (CXMLElement extension = root.GetChild(u"kzt:MediaFileExtension"); extension.IsValid())
        extension.GetText(summary.m_wsExtension);
    WideString wsLocal;
    if (root.GetAttribute(u"kzt:LocalDevice", wsLocal) && !wsLocal.empty())
    {
        // Only the first letter counts, so "True", "true" and "yes" all mean a local device, while
        // other text, "1" included, means it is not.
        const char16_t wc = wsLocal[0];
        summary.m_bLocalDevice = wc == u'T' || wc == u'Y' || wc == u't' || wc == u'y';
    }

    szState = "check mif";
    uint64_t ullCreation = 0;
    uint64_t ullLastWrite = 0;
    bool bTimes = GetFileTimes(wszBaseFilePath + u".mif", &ullCreation, nullptr, &ullLastWrite);
    if (!bTimes)
    {
        szState = "check index";
        bTimes = GetFileTimes(wszBaseFilePath + u".index", &ullCreation, nullptr, &ullLastWrite);
    }
    if (bTimes)
    {
        SDateTime end;
        bool bEnd = false;
        // Equal times give no duration to work with; the ending time then comes from the last
        // write below.
        if (ullLastWrite != ullCreation)
        {
            // A write time before the creation is no duration either.
            const int64_t llDuration = ullLastWrite > ullCreation
                                           ? static_cast<int64_t>((ullLastWrite - ullCreation) / FILE_TIME_UNITS_PER_SECOND)
                                           : 0;
            SDateTime start;
            // The end is the described start plus the duration, not the file's own write time: a
            // start of 23:59:50 and a difference of 25 seconds end at 00:00:15 on the next day. A
            // difference of zero, of a day or more, or a start that does not parse gives duration
            // 0 and leaves bEnd false.
            if (llDuration > 0 && llDuration < SECONDS_PER_DAY && ParseDateTimeText(summary.m_wsStartingTime, &start) &&
                end.FromSecondsSince1970(start.ToSecondsSince1970() + llDuration))
            {
                summary.m_iDuration = static_cast<int32_t>(llDuration);
                bEnd = true;
            }
            else
                summary.m_iDuration = 0;
        }
        // The last write, converted to local time like the start, stands in when no end could be
        // calculated.
        if (!bEnd)
            bEnd = FileTimeToLocalDateTime(ullLastWrite, end);
        if (bEnd)
            end.ToWideString(summary.m_wsEndingTime);
    }

    szState = "read attributes";
    // A stream the description does not have keeps the index -1 set at the top.
    SAudioChannelParameters audio;
    if (audio.Read(root))
        summary.m_iAudioChannel = audio.Index;
    SVideoChannelParameters video;
    if (video.Read(root))
        summary.m_iVideoChannel = video.Index;

    // The name also replaces the channel read above, not just the device. For "10_20_30_0007_2"
    // the device is 7 and the channel index 1; a mixed set gets video channel 1 and audio channel
    // 0, because the name carries a single channel number.
    if (summary.m_iDeviceID == 0)
    {
        WideString wsFolder(wsvBasePath);
        WideString wsName;
        SplitFileNameFromPath(wsFolder, wsName);
        int32_t iHour = 0, iMinute = 0, iSecond = 0, iNameDevice = 0, iChannel = 0;
        if (ParseBaseFileName(wsName, iHour, iMinute, iSecond, iNameDevice, iChannel))
        {
            summary.m_iDeviceID = iNameDevice;
            if (iType == mftAudioFile)
                summary.m_iAudioChannel = iChannel;
            else if (iType == mftVideoFile)
                summary.m_iVideoChannel = iChannel;
            else if (iType == mftMixedFile)
            {
                summary.m_iVideoChannel = iChannel;
                summary.m_iAudioChannel = 0;
            }
        }
    }
    // Missing index files do not fail the call; the duration and ending time are then simply not
    // filled in here.
    return true;
}

bool ParseBaseFileName(WideStringView wsvBaseName, int32_t& iHour, int32_t& iMinute, int32_t& iSecond,
                       int32_t& iDeviceID, int32_t& iChannelIndex)
{
    TRACE_FRAME("MR::PBFN");
    size_t uiUnderscores = 0;
    size_t uiLast = 0;
    for (size_t i = 0; i < wsvBaseName.size(); ++i)
    {
        const char16_t wc = wsvBaseName[i];
        if (wc == u'_')
        {
            ++uiUnderscores;
            uiLast = i;
            // The first three underscores must stand at 3 * n - 1, that is at 2, 5 and 8, which
            // fixes the time fields at two digits each. The fourth may stand anywhere later, since
            // the device number varies in length.
            if (uiUnderscores <= 3 && i != 3 * uiUnderscores - 1)
                return false;
        }
        else if (wc < u'0' || wc > u'9')
            return false;
    }
    int32_t iH = 0, iM = 0, iS = 0, iDevice = 0, iChannel = 0;
    // uiLast is the fourth underscore here, so the device runs from 9 up to it and the channel
    // from behind it to the end. The outputs are assigned only once all five numbers have been
    // read.
    if (uiUnderscores != 4 || !ReadDecimal(wsvBaseName, 0, 2, iH) || !ReadDecimal(wsvBaseName, 3, 5, iM) ||
        !ReadDecimal(wsvBaseName, 6, 8, iS) || !ReadDecimal(wsvBaseName, 9, uiLast, iDevice) ||
        !ReadDecimal(wsvBaseName, uiLast + 1, wsvBaseName.size(), iChannel))
        return false;
    iHour = iH;
    iMinute = iM;
    iSecond = iS;
    iDeviceID = iDevice;
    // Names count channels from 1, so "_2" gives index 1 and "_0" gives -1.
    iChannelIndex = iChannel - 1;
    return true;
}

bool ReadMediaFileExtension(WideStringView wsvBasePath, WideString& wsExtension)
{
    TRACE_FRAME("MR::RMFE");
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(WideString(wsvBasePath) + u".mfd");
    if (!root.IsValid())
        return false;
    CXMLElement child = root.GetChild(u"kzt:MediaFileExtension");
    WideString wsText;
    if (!child.IsValid() || !child.GetText(wsText))
        return false;
    // The extension is joined to names inside the set's folder: it must stay
    // one plain name part there.
    if (wsText.size() < 2 || wsText[0] != u'.' || !IsPlainFileName(u"x" + wsText))
        return false;
    wsExtension = wsText;
    return true;
}

bool RenameMediaFiles(WideStringView wsvFolder, WideStringView wsvOldName, WideStringView wsvNewName)
{
    TRACE_FRAME("MR::RMF");
    if (!IsPlainFileName(wsvOldName) || !IsPlainFileName(wsvNewName))
        return false;
    WideString wsExtension;
    // This has to come before the renames, because the description moves as well and would no
    // longer be found under the old name.
    if (!ReadMediaFileExtension(JoinFolder(wsvFolder, wsvOldName), wsExtension))
        return false;
    const WideString wsOld = JoinFolder(wsvFolder, wsvOldName);
    const WideString wsNew = JoinFolder(wsvFolder, wsvNewName);
    auto rename = [&](WideStringView wsvSuffix) { return MoveFileLogged(wsOld + WideString(wsvSuffix), wsNew + WideString(wsvSuffix)); };
    // Each result is kept in its own variable instead of a && chain, so a failed rename does not
    // stop the remaining ones from being tried.
    const bool bDescription = rename(u".mfd");
    const bool bIndex = rename(u".index");
    const bool bMif = rename(u".mif");
    const bool bMedia = rename(wsExtension);
    // These members are optional: their results are ignored and do not affect the return value.
    rename(u".header");
    rename(u".sig");
    // With ".WAV" as the media extension the file has already been moved above, and a second
    // attempt would find no source.
    if (wsExtension != u".WAV")
        rename(u".WAV");
    return bDescription && bMedia && (bIndex || bMif);
}

bool DeleteMediaFiles(WideStringView wsvFolder, WideStringView wsvName)
{
    TRACE_FRAME("MR::DMF");
    if (!IsPlainFileName(wsvName))
        return false;
    const WideString wsBase = JoinFolder(wsvFolder, wsvName);
    WideString wsExtension;
    // Without a usable description the name is taken literally, its own extension included, and
    // just that file is deleted.
    if (!ReadMediaFileExtension(wsBase, wsExtension))
        return DeleteFileLogged(wsBase);
    const bool bDescription = DeleteFileLogged(wsBase + u".mfd");
    // Covers both index forms and the ".partial" variants. A set rarely has all of these, so the
    // single results are not reported.
    for (const WideString& wsSuffix : {WideString(u".index"), WideString(u".mif"), WideString(u".mif.partial"),
                                       wsExtension, wsExtension + u".partial", WideString(u".header"),
                                       WideString(u".sig"), WideString(u".WAV")})
    {
        if (wsSuffix == u".WAV" && wsExtension == u".WAV")
            continue;
        DeleteFileLogged(wsBase + wsSuffix);
    }
    return bDescription;
}

bool IdentifyServerFile(WideStringView wsvPath, int32_t& iDeviceID, int32_t& iOperation)
{
    TRACE_FRAME("MR::ISF");
    size_t uiMark = WideStringView::npos;
    // The backward search stops at the first dot or separator, so a dot in a folder name is not
    // mistaken for an extension: in "a.b/c" it stops at the slash and the file has none.
    for (size_t i = wsvPath.size(); i-- > 0;)
    {
        if (wsvPath[i] == u'.' || IsPathSeparator(wsvPath[i]))
        {
            uiMark = i;
            break;
        }
    }
    const bool bExtension = uiMark != WideStringView::npos && wsvPath[uiMark] == u'.';
    const WideStringView wsvExtension = bExtension ? wsvPath.substr(uiMark) : WideStringView();
    size_t uiNameStart = 0;
    for (size_t i = wsvPath.size(); i-- > 0;)
    {
        if (IsPathSeparator(wsvPath[i]))
        {
            uiNameStart = i + 1;
            break;
        }
    }
    const WideStringView wsvName = wsvPath.substr(uiNameStart);
    int32_t iID = 0;
    if (wsvExtension == u".txt")
    {
        // The first matching name form decides the operation. The outputs are set only after a
        // match, so a ".txt" file of another name leaves them untouched.
        if (IsLocationsFileName(wsvName, iID))
            iOperation = FILE_OPERATION_LOCATIONS_LOG;
        else if (IsEventsFileName(wsvName, iID))
            iOperation = FILE_OPERATION_EVENTS_LOG;
        else if (IsLogFileName(wsvName, iID))
            iOperation = FILE_OPERATION_DEBUG_LOG;
        else if (IsTransfersListFileName(wsvName, iID))
            iOperation = FILE_OPERATION_TRANSFERS_LIST;
        else
            return false;
        iDeviceID = iID;
        return true;
    }
    if (wsvExtension == u".jpg")
    {
        if (!GetMediaFileDeviceId(wsvName, iID))
            return false;
        iDeviceID = iID;
        iOperation = FILE_OPERATION_IMAGE;
        return true;
    }
    // Any member leads to the description by swapping its extension: "rec.mp4" loads "rec.mfd". A
    // path without an extension gets ".mfd" appended to the whole of it.
    const WideString wsBase(bExtension ? wsvPath.substr(0, uiMark) : wsvPath);
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(wsBase + u".mfd");
    if (!root.IsValid())
        return false;
    iID = 0;
    if (CXMLElement device = root.GetChild(u"kzt:DeviceID"); device.IsValid())
        device.GetTextInt(iID);
    iDeviceID = iID;
    iOperation = FILE_OPERATION_RECORDING;
    return true;
}
