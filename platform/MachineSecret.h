#pragma once
// Stand-in for the system's data protection for the local machine: one
// random secret per machine, kept in a file that only the service's account
// can read, made on first use. Settings files keep their passwords and keys
// encrypted under it (security/DataProtection.h), so a copied settings file
// does not give them away.

#include <cstddef>
#include <cstdint>

constexpr size_t MACHINE_SECRET_SIZE = 64;

// Where the secret lives; start-up and tests may move it before first use.
// The default is "/var/lib/velvane/machine-secret".
void SetMachineSecretPath(const char* szPath);

// The machine's secret, read once and kept. When the file is missing it is
// made (mode 0600, its folder 0700 when that is missing too) from the
// kernel's random source. False with an errno value when the secret can
// neither be read nor made; a file of the wrong size is never replaced
// (EINVAL), since what it protected would be lost with it.
bool PlatformGetMachineSecret(uint8_t* pSecret, int* piError);
