#pragma once
// Helpers of the documents tests: temporary folders, files, shell oracles
// (python3, gzip, tar, jq, pngcheck) and a logger that keeps what it is given.

#include "foundation/Logging.h"
#include "foundation/SimpleThread.h"

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace doctest_tools
{

// A fresh folder under the system's temporary folder, removed with its content.
class CScopedTempDir
{
public:
    CScopedTempDir()
    {
        std::string sPattern = (std::filesystem::temp_directory_path() / "velvane-docs-XXXXXX").string();
        char* szMade = mkdtemp(sPattern.data());
        if (szMade)
            m_Path = szMade;
    }
    ~CScopedTempDir()
    {
        std::error_code error;
        if (!m_Path.empty())
            std::filesystem::remove_all(m_Path, error);
    }
    CScopedTempDir(const CScopedTempDir&) = delete;
    CScopedTempDir& operator=(const CScopedTempDir&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    std::string File(const std::string& sName) const { return (m_Path / sName).string(); }

private:
    std::filesystem::path m_Path;
};

inline bool WriteFileBytes(const std::string& sPath, const std::string& sBytes)
{
    std::ofstream file(sPath, std::ios::binary | std::ios::trunc);
    file.write(sBytes.data(), static_cast<std::streamsize>(sBytes.size()));
    return static_cast<bool>(file);
}

inline std::string ReadFileBytes(const std::string& sPath)
{
    std::ifstream file(sPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs a shell command; its exit status, with the standard output in *pOutput.
inline int RunShell(const std::string& sCommand, std::string* pOutput = nullptr)
{
    FILE* pPipe = popen(sCommand.c_str(), "r");
    if (!pPipe)
        return -1;
    std::string sOutput;
    char buffer[65536];
    size_t uiRead;
    while ((uiRead = fread(buffer, 1, sizeof(buffer), pPipe)) > 0)
        sOutput.append(buffer, uiRead);
    int iStatus = pclose(pPipe);
    if (pOutput)
        *pOutput = std::move(sOutput);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// Quoted for a POSIX shell.
inline std::string ShellQuote(const std::string& sText)
{
    std::string sQuoted = "'";
    for (char c : sText)
    {
        if (c == '\'')
            sQuoted += "'\\''";
        else
            sQuoted += c;
    }
    return sQuoted + "'";
}

// Keeps every line that reaches it, at every level.
class CCapturingLogger : public ITextLogger
{
public:
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return LOG_LEVEL_UNDEFINED; }
    void LogText(int iLevel, const char* szText) override { m_Lines.emplace_back(iLevel, szText ? szText : ""); }
    void LogFormatted(int iLevel, const char*, ...) override { m_Lines.emplace_back(iLevel, "(unformatted)"); }
    void LogFormattedV(int iLevel, const char*, va_list) override { m_Lines.emplace_back(iLevel, "(unformatted)"); }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const auto& line : m_Lines)
            texts.push_back(line.second);
        return texts;
    }

    std::vector<std::pair<int, std::string>> m_Lines;
};

// Runs the work on a thread started the way the server starts its threads,
// with their small stack, and returns once it has ended; false when no thread
// could be started. Input from peers is read on such threads.
inline bool RunOnServerThread(const std::function<void()>& work)
{
    class CWorkThread : public CSimpleThread
    {
    public:
        uint32_t Run(void* pParameter) override
        {
            (*static_cast<const std::function<void()>*>(pParameter))();
            return 0;
        }
    };
    CWorkThread thread;
    if (!thread.Start("documents test", const_cast<std::function<void()>*>(&work)))
        return false;
    return WaitForKernelThread(thread.GetThreadHandle(), WAIT_INFINITE) == WAIT_RESULT_SIGNALLED;
}

// Installs a capturing logger as the service logger for a scope.
class CScopedServiceLogger
{
public:
    CScopedServiceLogger() : m_pPrevious(g_pServiceTextLogger) { g_pServiceTextLogger = &m_Logger; }
    ~CScopedServiceLogger() { g_pServiceTextLogger = m_pPrevious; }
    CCapturingLogger& Logger() { return m_Logger; }

private:
    CCapturingLogger m_Logger;
    ITextLogger* m_pPrevious;
};

// A small deterministic generator for the mutation tests (the same runs on
// every machine).
class CTestRandom
{
public:
    explicit CTestRandom(uint64_t ullSeed) : m_ullState(ullSeed * 6364136223846793005ULL + 1442695040888963407ULL) {}
    uint32_t Next()
    {
        m_ullState = m_ullState * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(m_ullState >> 33);
    }
    uint32_t Below(uint32_t uiLimit) { return uiLimit == 0 ? 0 : Next() % uiLimit; }

    // One to four random edits: flip, replace, insert, delete, duplicate a
    // span, or cut the end.
    std::string Mutate(const std::string& sInput, const std::string& sAlphabet = std::string())
    {
        std::string s = sInput;
        int iEdits = 1 + static_cast<int>(Below(4));
        for (int i = 0; i < iEdits; ++i)
        {
            uint32_t uiPos = Below(static_cast<uint32_t>(s.size() + 1));
            auto RandomByte = [&]() -> char {
                if (!sAlphabet.empty() && Below(4) != 0)
                    return sAlphabet[Below(static_cast<uint32_t>(sAlphabet.size()))];
                return static_cast<char>(Below(256));
            };
            switch (Below(6))
            {
            case 0:
                if (uiPos < s.size())
                    s[uiPos] = static_cast<char>(s[uiPos] ^ (1 << Below(8)));
                break;
            case 1:
                if (uiPos < s.size())
                    s[uiPos] = RandomByte();
                break;
            case 2:
                s.insert(s.begin() + uiPos, RandomByte());
                break;
            case 3:
                if (uiPos < s.size())
                    s.erase(uiPos, 1 + Below(8));
                break;
            case 4:
                if (uiPos < s.size())
                {
                    std::string sSpan = s.substr(uiPos, 1 + Below(16));
                    s.insert(Below(static_cast<uint32_t>(s.size() + 1)), sSpan);
                }
                break;
            default:
                s.resize(uiPos);
                break;
            }
        }
        return s;
    }

private:
    uint64_t m_ullState;
};

// Log-like text of the given length: words of the server's own texts and,
// one position in iNoiseOneIn (never when 0), a random byte.
inline std::string TextLike(size_t uiLength, uint64_t ullSeed, uint32_t uiNoiseOneIn = 10)
{
    static const char* s_Words[] = {"device ", "12654 ", "stream ", "KZT ", "recording\n", "monitor ", "2024/03/07 "};
    CTestRandom random(ullSeed);
    std::string s;
    while (s.size() < uiLength)
    {
        if (uiNoiseOneIn != 0 && random.Below(uiNoiseOneIn) == 0)
            s += static_cast<char>(random.Next());
        else
            s += s_Words[random.Below(7)];
    }
    s.resize(uiLength);
    return s;
}

} // namespace doctest_tools
