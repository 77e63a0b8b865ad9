// One ICE server as the web service hands it out.
#pragma once

#include <string>

namespace korvan {

struct IceServerEntry {
	// A TURN, TURNS or STUN URL: scheme, colon, host with an optional port, optional query.
	std::string url;
	// TURN user name and password; both empty for a server without credentials.
	std::string username;
	std::string credential;
};

} // namespace korvan
