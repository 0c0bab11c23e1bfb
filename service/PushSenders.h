#pragma once
// The push-messaging applications the server registers with the hub: their
// sender ids and server keys are the deployment's secrets, so they come only
// from "PushSenders.conf" in the configuration folder, never from the
// program, and are never logged. One application per line:
//   <application name> <12-digit sender id> <server key>
// Blank lines and lines starting with '#' are skipped. Known applications
// are "pellow_android" and "brisko"; they are registered in that order.

#include <string>
#include <vector>

struct SPushSender
{
    std::string m_ApplicationName;
    std::string m_SenderID;
    std::string m_ServerKey;
};

constexpr char PUSH_SENDERS_FILE_NAME[] = "PushSenders.conf";

// Parses the file's text. Lines that are not a known application with a
// well-formed id and key are left out and described in *pProblems (line
// number and reason, never the values).
std::vector<SPushSender> ParsePushSenders(const std::string& text, std::vector<std::string>* pProblems);

// Reads the file; none at all is no problem (no push messaging). A file that
// everybody may read or change is refused, since it holds secrets.
std::vector<SPushSender> ReadPushSenders(const std::string& path, std::vector<std::string>* pProblems);
