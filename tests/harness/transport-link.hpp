// Two transports inside the loaded module, linked to each other with media flowing, for tests
// that need the module's own copy of the WebRTC library busy (unload, shutdown).
#pragma once

namespace duetcast_test {

class TransportLink;

// Starts the link; the receiving side stops itself from inside its own frame handler (a library
// thread, as a session reacting to the peer would) once some frames have arrived.
TransportLink *start_transport_link();
// True once the receiving side has stopped itself, false after timeout_ms.
bool transport_link_stopped(TransportLink *link, int timeout_ms);
// Stops the media and the sending side, and frees the link.
void finish_transport_link(TransportLink *link);

} // namespace duetcast_test
