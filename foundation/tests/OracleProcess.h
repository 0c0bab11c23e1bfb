#pragma once
// Runs a reference program (python3, iconv...) as a test oracle: the script
// and the input go through temporary files, the program's standard output
// comes back as text.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

inline std::string RunOracle(const std::string& strProgram, const std::string& strScript, const std::string& strInput)
{
    char szFolder[] = "/tmp/velvane-oracle-XXXXXX";
    if (!mkdtemp(szFolder))
        return {};
    const std::string strFolder = szFolder;
    std::ofstream(strFolder + "/script") << strScript;
    std::ofstream(strFolder + "/input", std::ios::binary) << strInput;
    const std::string strCommand = strProgram + " " + strFolder + "/script < " + strFolder + "/input";
    std::string strOutput;
    if (FILE* pPipe = popen(strCommand.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pPipe)) > 0)
            strOutput.append(buffer, n);
        pclose(pPipe);
    }
    std::remove((strFolder + "/script").c_str());
    std::remove((strFolder + "/input").c_str());
    rmdir(szFolder);
    return strOutput;
}
