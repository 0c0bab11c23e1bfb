#pragma once
// xmllint (libxml2-utils) as the oracle of well-formedness: documents go to a
// temporary folder, one xmllint run checks them all, and a document counts as
// accepted when xmllint reports nothing about its file (namespace errors,
// which do not change xmllint's exit status, count as rejections).

#include "documents/tests/DocumentsTestTools.h"

#include <cstdio>
#include <string>
#include <vector>

struct SXmlLintResult
{
    bool m_bRan = false;             // xmllint could be run
    std::vector<bool> m_Accepted;    // per document
    std::string m_sErrors;           // everything xmllint reported
};

inline SXmlLintResult RunXmlLint(const std::vector<std::string>& documents)
{
    using namespace doctest_tools;
    SXmlLintResult result;
    CScopedTempDir folder;
    std::vector<std::string> paths;
    std::string sCommand = "xmllint --noout --nonet";
    for (size_t i = 0; i < documents.size(); ++i)
    {
        char szName[32];
        std::snprintf(szName, sizeof(szName), "d%06zu.xml", i);
        paths.push_back(folder.File(szName));
        WriteFileBytes(paths.back(), documents[i]);
        sCommand += " " + ShellQuote(paths.back());
    }
    const std::string sErrorsPath = folder.File("errors.txt");
    // The shell answers 127 when the program is missing.
    result.m_bRan = RunShell(sCommand + " 2>" + ShellQuote(sErrorsPath)) != 127;
    result.m_sErrors = ReadFileBytes(sErrorsPath);
    for (const std::string& sPath : paths)
        result.m_Accepted.push_back(result.m_sErrors.find(sPath + ":") == std::string::npos);
    return result;
}
