#pragma once
// xmllint (libxml2-utils) as the oracle of well-formedness: documents go to a
// temporary folder, one xmllint run checks them all, and a document counts as
// accepted when xmllint reports nothing about its file (namespace errors,
// which do not change xmllint's exit status, count as rejections).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct SXmlLintResult
{
    bool m_bRan = false;             // xmllint could be run
    std::vector<bool> m_Accepted;    // per document
    std::string m_sErrors;           // everything xmllint reported
};

inline SXmlLintResult RunXmlLint(const std::vector<std::string>& documents)
{
    SXmlLintResult result;
    char szFolder[] = "/tmp/velvane-xmllint-XXXXXX";
    if (!mkdtemp(szFolder))
        return result;
    const std::string sFolder = szFolder;
    std::vector<std::string> paths;
    for (size_t i = 0; i < documents.size(); ++i)
    {
        char szName[32];
        std::snprintf(szName, sizeof(szName), "/d%06zu.xml", i);
        paths.push_back(sFolder + szName);
        std::ofstream(paths.back(), std::ios::binary) << documents[i];
    }
    const std::string sErrorsPath = sFolder + "/errors.txt";
    std::string sCommand = "xmllint --noout --nonet";
    for (const std::string& sPath : paths)
        sCommand += " " + sPath;
    sCommand += " 2>" + sErrorsPath;
    int iStatus = std::system(sCommand.c_str());
    std::ifstream errors(sErrorsPath);
    std::stringstream text;
    text << errors.rdbuf();
    result.m_sErrors = text.str();
    // Exit status 127 from the shell: the program is missing.
    result.m_bRan = iStatus != -1 && !(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 127);
    for (const std::string& sPath : paths)
    {
        result.m_Accepted.push_back(result.m_sErrors.find(sPath + ":") == std::string::npos);
        std::remove(sPath.c_str());
    }
    std::remove(sErrorsPath.c_str());
    rmdir(szFolder);
    return result;
}
