#pragma once

#include <string>

namespace duetcast {

// A database or relay address as it may be logged or shown: any password in it (URL user info,
// a password= parameter of a URL or of a libpq key=value string) is replaced by "***".
std::string redacted(const std::string &address);

} // namespace duetcast
