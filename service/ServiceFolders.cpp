#include "service/ServiceFolders.h"

#include "foundation/Paths.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"

#include <cstdlib>
#include <unistd.h>

namespace
{
std::string WithoutTrailingSeparators(std::string path)
{
    TRACE_FRAME("WithoutTrailingSeparators");
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string OwnExecutablePath(const char* szProgramPath)
{
    TRACE_FRAME("OwnExecutablePath");
    char szBuffer[4096];
    const ssize_t lLength = readlink("/proc/self/exe", szBuffer, sizeof(szBuffer) - 1);
    if (lLength > 0)
        return std::string(szBuffer, static_cast<size_t>(lLength));
    return szProgramPath ? szProgramPath : "";
}
}

WideString GetProgramFolderOfPath(const char* szProgramPath)
{
    TRACE_FRAME("GetProgramFolderOfPath");
    WideString wsPath = ToUtf16(szProgramPath ? szProgramPath : "");
    const size_t uiSeparator = wsPath.find_last_of(u"/\\");
    if (uiSeparator == WideString::npos)
        return WideString();
    wsPath.resize(uiSeparator + 1);
    return wsPath;
}

bool ResolveServiceFolders(const SServiceCommandLine& commandLine, const char* szProgramPath, SServiceFolders* pFolders,
                           std::string* pError)
{
    TRACE_FRAME("ResolveServiceFolders");
    *pFolders = SServiceFolders();
    if (!commandLine.m_ConfigFolder.empty())
    {
        pFolders->m_wsProgramFolder = ToUtf16(WithoutTrailingSeparators(commandLine.m_ConfigFolder));
        AppendPathSeparator(pFolders->m_wsProgramFolder);
    }
    else if (commandLine.m_eMode == srmService)
        pFolders->m_wsProgramFolder = u"/etc/velvane/";
    else
    {
        // A bare program name was found on the PATH: ask the kernel where.
        const char* szPath = szProgramPath;
        std::string ownPath;
        if (!szPath || std::string(szPath).find('/') == std::string::npos)
        {
            ownPath = OwnExecutablePath(szProgramPath);
            szPath = ownPath.c_str();
        }
        pFolders->m_wsProgramFolder = GetProgramFolderOfPath(szPath);
        if (pFolders->m_wsProgramFolder.empty())
            pFolders->m_wsProgramFolder = u"./";
    }

    if (!commandLine.m_DataFolder.empty())
        pFolders->m_CommonDataFolder = WithoutTrailingSeparators(commandLine.m_DataFolder);
    else if (commandLine.m_eMode == srmService)
        pFolders->m_CommonDataFolder = "/var/lib/velvane";
    else
    {
        const char* szXdg = std::getenv("XDG_DATA_HOME");
        const char* szHome = std::getenv("HOME");
        // Only an absolute XDG_DATA_HOME counts; a relative one is ignored.
        if (szXdg && szXdg[0] == '/')
            pFolders->m_CommonDataFolder = WithoutTrailingSeparators(szXdg) + "/velvane";
        else if (szHome && szHome[0] == '/')
            pFolders->m_CommonDataFolder = WithoutTrailingSeparators(szHome) + "/.local/share/velvane";
        else
        {
            *pError = "no data folder: give --data, or set XDG_DATA_HOME or HOME";
            return false;
        }
    }

    if (commandLine.m_eMode == srmService && commandLine.m_DataFolder.empty())
        pFolders->m_ReportsFolder = "/var/log/velvane";
    else
        pFolders->m_ReportsFolder = pFolders->m_CommonDataFolder + "/Logs";
    pFolders->m_MachineSecretPath = pFolders->m_CommonDataFolder + "/machine-secret";
    return true;
}

WideString GetProductFolderName(WideStringView wsvProductName)
{
    TRACE_FRAME("GetProductFolderName");
    if (IsPlainFileName(wsvProductName))
        return WideString(wsvProductName);
    return u"KZT";
}

WideString MakeDataRoot(const std::string& commonDataFolder, WideStringView wsvProductName)
{
    TRACE_FRAME("MakeDataRoot");
    WideString wsRoot = ToUtf16(commonDataFolder);
    AppendPathSeparator(wsRoot);
    wsRoot += GetProductFolderName(wsvProductName);
    AppendPathSeparator(wsRoot);
    return wsRoot;
}
