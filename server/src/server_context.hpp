#pragma once

#include "api.hpp"
#include "connections.hpp"
#include "services.hpp"

#include <boost/asio/thread_pool.hpp>

namespace duetcast {

// What every connection of one server needs to reach.
struct ServerContext {
	Services &services;
	Api &api;
	boost::asio::thread_pool &workers; // slow work (argon2id, SQLite) off the network threads
	Connections &connections;
};

} // namespace duetcast
