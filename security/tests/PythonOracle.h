#pragma once
// Runs a python3 program as a test oracle: the input text goes to its
// standard input, its standard output comes back.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

inline std::string RunPythonOracle(const std::string& strProgram, const std::string& strInput)
{
    char szDir[] = "/tmp/velvane-oracle-XXXXXX";
    if (!mkdtemp(szDir))
    {
        ADD_FAILURE() << "mkdtemp failed";
        return {};
    }
    const std::string strDir = szDir;
    std::ofstream(strDir + "/oracle.py") << strProgram;
    std::ofstream(strDir + "/input.txt") << strInput;
    const std::string strCommand =
        "python3 " + strDir + "/oracle.py < " + strDir + "/input.txt > " + strDir + "/output.txt";
    const int iStatus = system(strCommand.c_str());
    EXPECT_EQ(iStatus, 0) << strCommand;
    std::stringstream output;
    output << std::ifstream(strDir + "/output.txt").rdbuf();
    std::string strCleanup = "rm -rf " + strDir;
    if (system(strCleanup.c_str()) != 0)
        ADD_FAILURE() << "cleanup failed";
    return output.str();
}
