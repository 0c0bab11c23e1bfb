#pragma once
// Impossible internal states of the cryptographic code (allocation failures,
// bad arguments from the program itself) end the process: carrying on would
// mean encrypting or signing with garbage.

// Reports the text through the crash layer (FatalProgramError) and ends the
// process.
[[noreturn]] void CryptoFatalError(const char* szText);
