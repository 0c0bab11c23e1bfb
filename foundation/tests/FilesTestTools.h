/*
 * Between SetUp and TearDown the process-wide g_pServiceTextLogger points at the fixture's own
 * logger, so what the code under test logs lands in a vector that TakeLog empties. Tests name
 * files by short names. WriteBytes and ReadBytes go around the code under test through plain
 * streams, while WidePathOf gives the UTF-16 path. TearDown puts the former logger back before it
 * deletes the folder.
 */
#pragma once
// A temporary folder per test and a logger that keeps what the file layer
// reports.

#include "foundation/Logging.h"
#include "foundation/TextEncodings.h"
#include "foundation/WideText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

class CKeepingLogger : public ITextLogger
{
public:
    // The logger is a plain member of the fixture, so the count is fixed at one and a release
    // destroys nothing.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_UNDEFINED; }
    // A null text is kept as an empty line, because a std::string must not be built from a null
    // pointer.
    void LogText(int iLevel, const char* szText) override { m_Lines.emplace_back(iLevel, szText ? szText : ""); }
    void LogFormatted(int, const char*, ...) override { ADD_FAILURE() << "the file layer formats itself"; }
    void LogFormattedV(int, const char*, va_list) override { ADD_FAILURE() << "the file layer formats itself"; }

    std::vector<std::pair<int, std::string>> m_Lines;
};

class FilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char szTemplate[] = "/tmp/velvane-files-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strRoot = szTemplate;
        m_pPreviousLogger = g_pServiceTextLogger;
        g_pServiceTextLogger = &m_Logger;
    }
    void TearDown() override
    {
        g_pServiceTextLogger = m_pPreviousLogger;
        // With an error_code, a failed removal is ignored instead of throwing out of TearDown.
        std::error_code error;
        std::filesystem::remove_all(m_strRoot, error);
    }

    // Narrow (system) and wide (program) paths of a name in the folder.
    std::string PathOf(const std::string& strName) const { return m_strRoot + "/" + strName; }
    WideString WidePathOf(const std::string& strName) const { return ToUtf16(PathOf(strName)); }

    void WriteBytes(const std::string& strName, const std::string& strBytes) const
    {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the caller goes on.
        std::ofstream(PathOf(strName), std::ios::binary) << strBytes;
    }
    std::string ReadBytes(const std::string& strName) const
    {
        std::ifstream in(PathOf(strName), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Exists(const std::string& strName) const { return std::filesystem::exists(PathOf(strName)); }

    // The lines logged since the last call.
    std::vector<std::pair<int, std::string>> TakeLog() { return std::exchange(m_Logger.m_Lines, {}); }

    std::string m_strRoot;
    CKeepingLogger m_Logger;
    ITextLogger* m_pPreviousLogger = nullptr;
};
