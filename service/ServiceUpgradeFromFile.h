#pragma once
// The self-upgrade probe the administration pages call after writing an
// uploaded file: an upgrade package of the server is recognised by its name
// and handed to the installation command given with --upgrade-command, which
// checks the package itself. Without that command nothing is an upgrade
// package and nothing is installed.

#include "foundation/WideText.h"
#include "web/admin/SelfUpgradeFileProbe.h"

#include <string>
#include <vector>

class CServiceUpgradeFromFile : public ISelfUpgradeFileProbe
{
public:
    // The installation command (empty: self-upgrade is off) and the data
    // root, whose "UpgradeLog.txt" the command writes.
    static void Configure(const std::string& command, WideStringView wsvDataRoot);

    // True exactly when an upgrade command is set and the file name (after
    // the last separator) is longer than 20 characters, begins with
    // "setup_kzt_service" and ends with ".msi", ignoring the case of A-Z.
    bool IsUpgradeFile(const char16_t* wszPath) override;
    // Starts the command with the arguments package path and log path (no
    // shell in between), then asks the main loop to quit so that the service
    // stops while the command runs. False when there is no command or it
    // could not be started (logged).
    bool RunUpgrade(const char16_t* wszPath) override;

    // The argument vector RunUpgrade starts, command first.
    static std::vector<std::string> GetUpgradeArguments(const char16_t* wszPath);
    // The process RunUpgrade started last (0: none), for tests.
    static int GetLastUpgradeProcess();
};

// The one probe; start-up hands its address to the administration extension.
CServiceUpgradeFromFile& GetServiceUpgradeProbe();
