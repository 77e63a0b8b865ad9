#pragma once

#include "api.hpp"
#include "bounded_pool.hpp"
#include "client_address.hpp"
#include "connection_quota.hpp"
#include "connections.hpp"
#include "outbox_budget.hpp"
#include "services.hpp"

#include <boost/asio/thread_pool.hpp>

namespace duetcast {

// What every connection of one server needs to reach.
struct ServerContext {
	Services &services;
	Api &api;
	boost::asio::thread_pool &workers; // signalling, off the network threads
	BoundedPool &hashing;              // argon2id, with a cap on what may wait
	BoundedPool &store_work;           // REST calls and other database work, with a cap on what may wait
	Connections &connections;
	const ClientAddress &client_address;
	ConnectionQuota &ws_per_user;
	ConnectionQuota &ws_per_address;
	std::shared_ptr<OutboxBudget> outbox_budget; // bytes queued for slow readers, all connections together
};

} // namespace duetcast
