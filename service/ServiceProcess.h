#pragma once
// The process entry. The first thread parses the command line, blocks
// SIGTERM, SIGINT and SIGHUP before any other thread exists (so every thread
// inherits the block and only this one receives them), runs ServiceMain on a
// thread of its own and waits for signals: SIGTERM and SIGINT become the stop
// control, SIGHUP the request to report the status again.

// Returns the process exit status (see service/CommandLine.h).
int ServiceProcessMain(int argc, char** argv);
