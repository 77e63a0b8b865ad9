/*
 * Hands out the build's DUETCAST_DEFAULT_SERVER_URL, which QStringLiteral needs as a string
 * literal.
 */
#include "default-server-url.hpp"

namespace korvan {

QString default_server_url()
{
	return QStringLiteral(DUETCAST_DEFAULT_SERVER_URL);
}

} // namespace korvan
