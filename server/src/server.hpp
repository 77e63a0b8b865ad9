#pragma once

#include "api.hpp"
#include "clock.hpp"
#include "config.hpp"
#include "connections.hpp"
#include "log_throttle.hpp"
#include "server_context.hpp"
#include "services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace duetcast {

// The whole service: store (SQLite or PostgreSQL), relay (in-process or Redis), HTTP(S)/WS
// listener, room sweeper.
class Server {
public:
	// Throws ConfigError for a configuration that cannot run, and std::runtime_error when the
	// database cannot be opened.
	explicit Server(Config config, std::shared_ptr<Clock> clock = std::make_shared<Clock>());
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// Binds and listens; returns the port actually bound (useful with port 0).
	std::uint16_t start();
	// Serves on config.threads threads until stop(); returns when every thread is done.
	void run();
	// Thread-safe and idempotent: stops accepting, closes connections politely, then ends run().
	void stop();
	// SIGTERM and SIGINT trigger stop(); SIGHUP reload_tls().
	void stop_on_signals();
	// Reads the certificate and key again for new connections (after a renewal); open ones keep
	// theirs. A pair that does not load is logged and the old one stays.
	void reload_tls();

	Services &services() { return *services_; }
	std::size_t open_connections() { return connections_.size(); }
	// Bytes queued for slow readers, all connections together.
	std::size_t outbox_bytes() const { return outbox_budget_->total(); }

private:
	void accept();
	void serve(boost::asio::ip::tcp::socket socket);
	void refuse(boost::asio::ip::tcp::socket &socket, const char *reason);
	void schedule_sweep();
	// Every few seconds: channels held here whose user is no longer a member of their room are
	// closed, whichever way the removal's own close was lost.
	void schedule_membership_check();
	void check_memberships();
	// On the database's pool, when it has room; otherwise skipped with a log line.
	void run_store_work(const char *what, std::function<void()> work);
	void wait_for_drain(std::chrono::steady_clock::time_point deadline);
	void wait_for_hangup();
	std::shared_ptr<boost::asio::ssl::context> make_tls_context() const;
	std::shared_ptr<boost::asio::ssl::context> tls() const;

	std::shared_ptr<Clock> clock_;
	std::unique_ptr<Services> services_;
	std::unique_ptr<Api> api_;
	boost::asio::thread_pool workers_;
	BoundedPool hashing_;
	BoundedPool store_work_;
	Connections connections_;
	ClientAddress client_address_;
	ConnectionQuota ws_per_user_;
	ConnectionQuota ws_per_address_;
	ConnectionQuota connections_per_address_;
	LogThrottle refusals_log_;
	std::shared_ptr<OutboxBudget> outbox_budget_;
	ServerContext context_;
	boost::asio::io_context io_;
	mutable std::mutex tls_mutex_;
	std::shared_ptr<boost::asio::ssl::context> tls_;
	boost::asio::ip::tcp::acceptor acceptor_;
	boost::asio::steady_timer accept_timer_;
	boost::asio::steady_timer sweep_timer_;
	boost::asio::steady_timer membership_timer_;
	boost::asio::steady_timer stop_timer_;
	std::optional<boost::asio::signal_set> signals_;
	std::optional<boost::asio::signal_set> hangup_;
	std::atomic<bool> stopping_{false};
};

} // namespace duetcast
