#pragma once
// --set-admin-password: reads the new administrator password from stdin
// (the first line, without its line end), stores its salted hash in the
// settings file of the data root and saves. The password is never echoed,
// logged or passed on a command line.

struct SServiceHostSettings;

// The exit status: 0 stored, 65 no password on stdin, 1 the save failed.
int RunSetAdminPasswordCommand(const SServiceHostSettings& settings);
