#pragma once
// Secrets at rest: passwords and keys that settings files must keep are
// written encrypted under the machine's secret (platform/MachineSecret.h),
// never as plain text. A protected value reads as "kztprot1:" and the base64
// of a random IV, the AES-256-CBC cipher text of the secret's UTF-8 form and
// an HMAC-SHA-1 over the marker, IV and cipher text. Only a value that
// carries the marker and whose MAC checks under this machine's secret is
// taken as protected; anything else is plain text from an older file.

#include "foundation/WideText.h"

// The protected form of the text; false (logged at level 3) when the
// machine's secret cannot be had.
bool ProtectSecretText(WideStringView wsvPlain, WideString& wsProtected);
// True with the plain text when the value is one this machine protected;
// false, output untouched, otherwise.
bool UnprotectSecretText(WideStringView wsvProtected, WideString& wsPlain);
