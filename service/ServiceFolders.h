#pragma once
// Where the server keeps its files, by run mode:
//   service:    configuration /etc/velvane/, common data /var/lib/velvane,
//               crash reports /var/log/velvane
//   foreground: configuration = the program's own folder, common data
//               --data or $XDG_DATA_HOME/velvane (~/.local/share/velvane),
//               crash reports <common data>/Logs
// --config-dir and --data replace the configuration and common data folder
// in either mode. The data root is <common data>/<product name>/; the
// machine's secret lives in the common data folder. There is no per-user
// folder.

#include "foundation/WideText.h"
#include "service/CommandLine.h"

#include <string>

struct SServiceFolders
{
    WideString m_wsProgramFolder;    // with its trailing separator
    std::string m_CommonDataFolder;  // without one
    std::string m_ReportsFolder;     // without one
    std::string m_MachineSecretPath;
};

// The folder part of the program path including its last separator; empty
// when the path has none.
WideString GetProgramFolderOfPath(const char* szProgramPath);

// Fills *pFolders for the command line; szProgramPath is argv[0] (resolved
// through /proc/self/exe when it names no folder). False when the foreground
// mode finds neither --data, $XDG_DATA_HOME nor $HOME (*pError says so).
bool ResolveServiceFolders(const SServiceCommandLine& commandLine, const char* szProgramPath, SServiceFolders* pFolders,
                           std::string* pError);

// The product name as a folder name: the name itself when it is a plain file
// name, else "KZT".
WideString GetProductFolderName(WideStringView wsvProductName);

// Data root = common data folder + "/" + product folder name + "/".
WideString MakeDataRoot(const std::string& commonDataFolder, WideStringView wsvProductName);
