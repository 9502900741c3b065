// RandomPassword: passwords that QuorvaneSetup generates (the default management password, an
// administrator password when none is given), drawn from OpenSSL's random generator.
#pragma once
#include <cstddef>
#include <string>

namespace qv {

// length characters from 0-9, A-Z, a-z, each equally likely (rejection sampling over random
// bytes). Throws std::runtime_error when the random generator fails.
std::string RandomPassword(std::size_t length);

}  // namespace qv
