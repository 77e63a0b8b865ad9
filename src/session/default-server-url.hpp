// The service address the dock offers until the user types another one; set when building.
#pragma once

#include <QString>

namespace korvan {

QString default_server_url();

} // namespace korvan
