#include "service/PushSenders.h"

#include "foundation/TraceFrame.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace
{
constexpr const char* KNOWN_APPLICATIONS[] = {"pellow_android", "brisko"};

bool IsDigits(const std::string& text)
{
    TRACE_FRAME("IsDigits");
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
    }
    return !text.empty();
}

bool IsUrlSafeBase64(const std::string& text)
{
    TRACE_FRAME("IsUrlSafeBase64");
    for (char c : text)
    {
        const bool bOK = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
        if (!bOK)
            return false;
    }
    return !text.empty();
}

// An 11-character id, a colon and a URL-safe base64 token.
bool IsServerKey(const std::string& key)
{
    TRACE_FRAME("IsServerKey");
    return key.size() > 12 && key[11] == ':' && IsUrlSafeBase64(key.substr(0, 11)) && IsUrlSafeBase64(key.substr(12));
}
}

std::vector<SPushSender> ParsePushSenders(const std::string& text, std::vector<std::string>* pProblems)
{
    TRACE_FRAME("ParsePushSenders");
    std::vector<SPushSender> found;
    std::istringstream lines(text);
    std::string line;
    int iLine = 0;
    while (std::getline(lines, line))
    {
        ++iLine;
        std::istringstream fields(line);
        SPushSender sender;
        std::string extra;
        if (!(fields >> sender.m_ApplicationName) || sender.m_ApplicationName[0] == '#')
            continue;
        const std::string where = "line " + std::to_string(iLine) + ": ";
        if (!(fields >> sender.m_SenderID >> sender.m_ServerKey) || (fields >> extra))
        {
            pProblems->push_back(where + "not three fields");
            continue;
        }
        bool bKnown = false;
        for (const char* szName : KNOWN_APPLICATIONS)
            bKnown = bKnown || sender.m_ApplicationName == szName;
        if (!bKnown)
            pProblems->push_back(where + "unknown application");
        else if (sender.m_SenderID.size() != 12 || !IsDigits(sender.m_SenderID))
            pProblems->push_back(where + "the sender id is not 12 digits");
        else if (!IsServerKey(sender.m_ServerKey))
            pProblems->push_back(where + "the server key is malformed");
        else
        {
            bool bDuplicate = false;
            for (const SPushSender& other : found)
                bDuplicate = bDuplicate || other.m_ApplicationName == sender.m_ApplicationName;
            if (bDuplicate)
                pProblems->push_back(where + "the application is listed twice");
            else
                found.push_back(sender);
        }
    }
    // The registration order is fixed, whatever the file's order.
    std::vector<SPushSender> ordered;
    for (const char* szName : KNOWN_APPLICATIONS)
    {
        for (const SPushSender& sender : found)
        {
            if (sender.m_ApplicationName == szName)
                ordered.push_back(sender);
        }
    }
    return ordered;
}

std::vector<SPushSender> ReadPushSenders(const std::string& path, std::vector<std::string>* pProblems)
{
    TRACE_FRAME("ReadPushSenders");
    struct stat info{};
    if (stat(path.c_str(), &info) != 0)
    {
        if (errno != ENOENT)
            pProblems->push_back(path + ": " + std::strerror(errno));
        return {};
    }
    if ((info.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0)
    {
        pProblems->push_back(path + ": refused, others may read or change it (make it mode 0600 or 0640)");
        return {};
    }
    std::ifstream file(path);
    if (!file)
    {
        pProblems->push_back(path + ": cannot be read");
        return {};
    }
    std::stringstream text;
    text << file.rdbuf();
    return ParsePushSenders(text.str(), pProblems);
}
