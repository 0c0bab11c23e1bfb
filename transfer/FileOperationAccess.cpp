/*
 * Answers whether a connection's user may act on one stored file. IsLocalServerFileAccessAllowed
 * joins the storage folder and name, has IdentifyServerFile find the owning device and kind of
 * file, then compares a granted level with a required one: through VerifyFileCommandPermission and
 * the feature table for a device's file, or against the caller's default level for a file of no
 * device. Each refusal there goes through LogAccessDenied. IsRealPathUnderRoot is a separate test
 * on the file system itself, which callers make on their own.
 */
#include "transfer/FileOperationAccess.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/Paths.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "storage/MediaCatalogue.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <climits>
#include <cstdlib>
#include <string>

namespace
{
// Level by feature code 0 to 31.
constexpr int32_t FEATURE_LEVELS[32] = {
    0, 5, 5, 6, 6, 8, 8, 6,  // 0-7
    6, 6, 8, 6, 6, 6, 6, 6,  // 8-15
    6, 5, 6, 8, 8, 6, 6, 4,  // 16-23
    3, 6, 3, 3, 5, 8, 6, 5,  // 24-31
};

void LogAccessDenied(IXMLLogger* pLogger, const char16_t* wszText, const WideString& wsFolder, WideStringView wsvName,
                     const char16_t* wszAction, int32_t iDeviceID, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("FOA::LAD");
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementWText(message, u"Directory", wsFolder.c_str());
    AppendParameterElementWString(message, u"File", WideString(wsvName));
    // The two refusals made without a device pass 0, so their log entries carry no Device element.
    if (iDeviceID > 0)
        AppendParameterElementInt(message, u"Device", iDeviceID);
    AppendParameterElementWText(message, u"Action", wszAction ? wszAction : u"");
    std::string strAddress;
    if (pContext && pContext->GetRemoteAddressText(strAddress))
        AppendParameterElementText(message, u"Remote Address", strAddress.c_str());
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}

// On false strReal is left as it was; realpath also fails for a path that does not exist.
bool RealPath(WideStringView wsvPath, std::string& strReal)
{
    TRACE_FRAME("FOA::RP");
    std::string strPath;
    if (!ToSystemPath(wsvPath, strPath))
        return false;
    // With a null buffer realpath allocates the result itself, so it has to go back through free
    // once copied.
    char* szReal = realpath(strPath.c_str(), nullptr);
    if (!szReal)
        return false;
    strReal = szReal;
    free(szReal);
    return true;
}
} // namespace

// Code 17 gives 5 and code 23 gives 4; -1 and 32 lie outside the table and give 0.
int32_t GetFileOperationAccessLevel(int32_t iFeatureCode)
{
    TRACE_FRAME("GFOAL");
    if (iFeatureCode < 0 || iFeatureCode >= static_cast<int32_t>(sizeof(FEATURE_LEVELS) / sizeof(FEATURE_LEVELS[0])))
        return 0;
    return FEATURE_LEVELS[iFeatureCode];
}

bool VerifyFileCommandPermission(IFileAccessLevels& levels, int32_t iDeviceID, int32_t iFeatureCode,
                                 CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::VFCP");
    TRACE_WATCH(iDeviceID);
    TRACE_WATCH(iFeatureCode);
    if (!pContext)
        return true;
    const int32_t iRequired = GetFileOperationAccessLevel(iFeatureCode);
    const int32_t iGranted = iDeviceID != 0 ? levels.GetFileDeviceAccessLevel(iDeviceID, pContext)
                                            : levels.GetFileDefaultAccessLevel(pContext);
    // Levels are ordered numbers and an equal one is enough: recordings, code 17, need 5, so a
    // grant of 5 passes and 4 does not.
    return iGranted >= iRequired;
}

bool GetStorageFolder(const CMediaRecorderConfiguration* pConfiguration, int32_t iStorageSource,
                      WideStringView wsvDirectory, WideString& wsFolder)
{
    TRACE_FRAME("GSF");
    if (!pConfiguration)
        return false;
    const WideString& wsRoot = pConfiguration->GetRootDirectory(
        iStorageSource == RECORDING_FOLDER_KIND_DOWNLOADS ? RECORDING_FOLDER_KIND_DOWNLOADS
                                                          : RECORDING_FOLDER_KIND_RECORDINGS);
    if (wsRoot.empty())
        return false;
    WideString wsResult = wsRoot;
    AppendPathSeparator(wsResult);
    wsResult += wsvDirectory;
    AppendPathSeparator(wsResult);
    // The output is written only on success. IsLocalServerFileAccessAllowed relies on this: it
    // ignores the result and takes an empty folder as failure.
    wsFolder = wsResult;
    return true;
}

bool IsLocalServerFileAccessAllowed(IFileAccessLevels& levels, const CMediaRecorderConfiguration* pConfiguration,
                                    IXMLLogger* pLogger, CMessagingConnectionContext* pContext, int32_t iStorageSource,
                                    WideStringView wsvDirectory, WideStringView wsvName, const char16_t* wszAction,
                                    int32_t iFeatureCode, int32_t iDefaultLevel)
{
    TRACE_FRAME("MPM::ILSFAA");
    TRACE_WATCH(iStorageSource);
    if (iStorageSource == 2 || !pContext)
        return true;
    WideString wsFolder;
    GetStorageFolder(pConfiguration, iStorageSource, wsvDirectory, wsFolder);
    int32_t iDeviceID = 0;
    int32_t iOperation = 0;
    if (wsFolder.empty() || !IdentifyServerFile(wsFolder + WideString(wsvName), iDeviceID, iOperation))
    {
        LogAccessDenied(pLogger, u"Server file access denied of unidentified file", wsFolder, wsvName, wszAction, 0,
                        pContext);
        return false;
    }
    // A file of no device is judged by iDefaultLevel alone; the feature code plays no part.
    if (iDeviceID < 1)
    {
        if (levels.GetFileDefaultAccessLevel(pContext) >= iDefaultLevel)
            return true;
        LogAccessDenied(pLogger, u"Server file access denied by default permission", wsFolder, wsvName, wszAction, 0,
                        pContext);
        return false;
    }
    // A nonzero feature code from the caller replaces the kind that IdentifyServerFile found, so
    // renaming a recording can ask for code 18 (level 6) where viewing it asks for 17 (level 5).
    if (!VerifyFileCommandPermission(levels, iDeviceID, iFeatureCode != 0 ? iFeatureCode : iOperation, pContext))
    {
        LogAccessDenied(pLogger, u"Server file access denied by device feature", wsFolder, wsvName, wszAction,
                        iDeviceID, pContext);
        return false;
    }
    return true;
}

bool IsRealPathUnderRoot(WideStringView wsvRoot, WideStringView wsvPath)
{
    TRACE_FRAME("IRPUR");
    std::string strRoot;
    std::string strPath;
    if (!RealPath(wsvRoot, strRoot) || !RealPath(wsvPath, strPath))
        return false;
    // This test comes before the separator is added, because "/data/rec" does not begin with
    // "/data/rec/".
    if (strPath == strRoot)
        return true;
    // The separator keeps siblings out: without it the root "/data/rec" would also match
    // "/data/rec2/a". A root of "/" already ends in one and stays as it is.
    if (!strRoot.empty() && strRoot.back() != '/')
        strRoot += '/';
    return strPath.size() > strRoot.size() && strPath.compare(0, strRoot.size(), strRoot) == 0;
}
