#include "server.hpp"

#include "http_session.hpp"
#include "local_relay.hpp"
#include "log.hpp"
#include "postgres_store.hpp"
#include "redacted.hpp"
#include "redis_relay.hpp"
#include "sqlite_store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <set>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace duetcast {
namespace {

// Refused connections are logged once a second at most, with a count of the others.
constexpr auto refusals_log_every = std::chrono::seconds(1);
// How long a graceful stop waits for connections to finish before it ends the loop anyway.
constexpr auto stop_grace = std::chrono::seconds(3);
// After a failed accept (out of descriptors): a pause, not a spin, before the next try.
constexpr auto accept_retry = std::chrono::milliseconds(100);
// How long a removed member's channel may outlive a lost close at most (as often as the Redis
// relay refreshes its presence entries).
constexpr auto membership_check_every = std::chrono::seconds(5);

Config checked(Config config)
{
	if (const std::string problem = config.problem(); !problem.empty())
		throw ConfigError(problem);
	return config;
}

std::unique_ptr<Services> make_services(Config config, std::shared_ptr<Clock> clock)
{
	config = checked(std::move(config));
	std::shared_ptr<Store> store;
	if (config.uses_postgresql())
		store = std::make_shared<PostgresStore>(config.db_path,
							std::chrono::seconds(config.db_timeout_seconds));
	else
		store = std::make_shared<SqliteStore>(config.db_path);
	std::shared_ptr<Relay> relay;
	if (config.relay_url.empty())
		relay = std::make_shared<LocalRelay>();
	else
		relay = std::make_shared<RedisRelay>(config.relay_url);
	return std::make_unique<Services>(std::move(config), std::move(store), std::move(relay), std::move(clock));
}

unsigned worker_count(const Config &config)
{
	return std::max(2u, static_cast<unsigned>(config.threads));
}

// Half the hashing places (rounded down) are kept for logins: registrations, which anyone can
// send in any number, never lock the members out.
std::size_t login_reserve(const Config &config)
{
	return static_cast<std::size_t>(config.hash_threads + config.hash_queue) / 2;
}

} // namespace

Server::Server(Config config, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), services_(make_services(std::move(config), clock_)),
      api_(std::make_unique<Api>(*services_)), workers_(worker_count(services_->config)),
      hashing_(static_cast<std::size_t>(services_->config.hash_threads),
	       static_cast<std::size_t>(services_->config.hash_queue), login_reserve(services_->config)),
      store_work_(static_cast<std::size_t>(services_->config.store_threads),
		  static_cast<std::size_t>(services_->config.store_queue)),
      client_address_(services_->config.trusted_proxies), ws_per_user_(services_->config.max_ws_per_user),
      ws_per_address_(services_->config.max_ws_per_address),
      connections_per_address_(services_->config.max_connections_per_address), refusals_log_(refusals_log_every),
      outbox_budget_(std::make_shared<OutboxBudget>(services_->config.ws_outbox_total_bytes)),
      context_{*services_,   *api_,           workers_,     hashing_,        store_work_,
	       connections_, client_address_, ws_per_user_, ws_per_address_, outbox_budget_},
      io_(services_->config.threads), tls_(make_tls_context()), acceptor_(io_), accept_timer_(io_), sweep_timer_(io_),
      membership_timer_(io_), stop_timer_(io_)
{
}

Server::~Server()
{
	stop();
	hashing_.join();
	store_work_.join();
	workers_.join();
	// Sessions the relay still holds must go while the connections table and the loop exist.
	services_->relay->clear();
}

std::shared_ptr<net::ssl::context> Server::make_tls_context() const
{
	const Config &config = services_->config;
	if (config.tls_cert.empty())
		return nullptr;
	auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
	tls->set_options(net::ssl::context::default_workarounds);
	SSL_CTX *native = tls->native_handle();
	SSL_CTX_set_min_proto_version(native, config.tls_min_version == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
	// A client asking to renegotiate could make us do handshakes over and over for free.
	SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
	tls->use_certificate_chain_file(config.tls_cert);
	tls->use_private_key_file(config.tls_key, net::ssl::context::pem);
	return tls;
}

std::shared_ptr<net::ssl::context> Server::tls() const
{
	std::lock_guard<std::mutex> lock(tls_mutex_);
	return tls_;
}

void Server::reload_tls()
{
	if (!tls())
		return;
	try {
		auto fresh = make_tls_context();
		std::lock_guard<std::mutex> lock(tls_mutex_);
		// Connections made with the old context hold their own reference to OpenSSL's SSL_CTX.
		tls_ = std::move(fresh);
		Log::info("tls_reloaded", {{"cert", services_->config.tls_cert}});
	} catch (const std::exception &e) {
		Log::error("tls_reload_failed", {{"what", e.what()}});
	}
}

std::uint16_t Server::start()
{
	const Config &config = services_->config;
	const tcp::endpoint endpoint(net::ip::make_address(config.listen_host), config.listen_port);
	acceptor_.open(endpoint.protocol());
	acceptor_.set_option(net::socket_base::reuse_address(true));
	acceptor_.bind(endpoint);
	acceptor_.listen(net::socket_base::max_listen_connections);
	const auto bound = acceptor_.local_endpoint();
	Log::info("listening", {{"address", bound.address().to_string()},
				{"port", std::to_string(bound.port())},
				{"tls", tls_ ? "on" : "off"},
				{"db", redacted(config.db_path)},
				{"relay", config.relay_url.empty() ? "in-process" : redacted(config.relay_url)}});
	accept();
	schedule_sweep();
	schedule_membership_check();
	return bound.port();
}

void Server::accept()
{
	acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
		if (!ec) {
			serve(std::move(socket));
			return accept();
		}
		if (ec == net::error::operation_aborted || !acceptor_.is_open())
			return;
		// Out of descriptors and the like: keep serving those already connected, retry shortly
		// (at once would spin, the failing connection still waiting in the backlog).
		Log::warn("accept_failed", {{"what", ec.message()}});
		accept_timer_.expires_after(accept_retry);
		accept_timer_.async_wait([this](beast::error_code ec) {
			if (!ec)
				accept();
		});
	});
}

void Server::serve(tcp::socket socket)
{
	beast::error_code ignored;
	if (connections_.size() >= services_->config.max_connections)
		return refuse(socket, "max-connections");
	const auto remote = socket.remote_endpoint(ignored).address().to_string();
	// A trusted proxy carries many clients: only the overall cap applies to it.
	ConnectionQuota::Ticket place;
	if (!client_address_.is_trusted_proxy(remote)) {
		place = connections_per_address_.try_acquire(ClientAddress::group(remote));
		if (!place)
			return refuse(socket, "max-connections-per-address");
	}
	// Signalling frames are small and answered at once: Nagle would hold them back ~40 ms.
	socket.set_option(tcp::no_delay(true), ignored);
	if (auto tls_context = tls()) {
		std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
			beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls_context), context_, remote,
			std::move(place))
			->run();
	} else {
		std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), context_, remote,
								 std::move(place))
			->run();
	}
}

void Server::refuse(tcp::socket &socket, const char *reason)
{
	beast::error_code ignored;
	socket.close(ignored);
	std::size_t suppressed = 0;
	if (refusals_log_.due(suppressed))
		Log::warn("connection_refused", {{"reason", reason}, {"suppressed", std::to_string(suppressed)}});
}

void Server::schedule_sweep()
{
	sweep_timer_.expires_after(std::chrono::seconds(services_->config.sweep_interval));
	sweep_timer_.async_wait([this](beast::error_code ec) {
		if (ec)
			return;
		run_store_work("sweep", [this] {
			try {
				const std::int64_t now = clock_->now();
				const auto removed = services_->store->sweep(now - services_->config.room_idle_ttl,
									     services_->relay->live_rooms(), now);
				if (removed)
					Log::info("rooms_expired", {{"count", std::to_string(removed)}});
			} catch (const std::exception &e) {
				Log::error("sweep_failed", {{"what", e.what()}});
			}
		});
		schedule_sweep();
	});
}

void Server::schedule_membership_check()
{
	membership_timer_.expires_after(membership_check_every);
	membership_timer_.async_wait([this](beast::error_code ec) {
		if (ec)
			return;
		run_store_work("membership_check", [this] { check_memberships(); });
		schedule_membership_check();
	});
}

void Server::run_store_work(const char *what, std::function<void()> work)
{
	// A round skipped while the database is stuck is made up by the next one.
	if (!store_work_.try_post(std::move(work)))
		Log::warn("store_busy", {{"skipped", what}});
}

void Server::check_memberships()
{
	try {
		const auto held = services_->relay->held();
		std::set<std::string> rooms;
		for (const auto &channel : held)
			rooms.insert(channel.first);
		if (rooms.empty())
			return;
		const auto current = services_->store->memberships(rooms);
		for (const auto &[room_id, user_id] : held) {
			if (current.count({room_id, user_id}))
				continue;
			Log::info("member_gone", {{"room_id", room_id}, {"user_id", user_id}});
			services_->relay->disconnect(room_id, user_id, "removed from the room");
		}
	} catch (const std::exception &e) {
		Log::error("membership_check_failed", {{"what", e.what()}});
	}
}

void Server::run()
{
	std::vector<std::thread> extra;
	for (int i = 1; i < services_->config.threads; ++i)
		extra.emplace_back([this] { io_.run(); });
	io_.run();
	for (auto &t : extra)
		t.join();
}

void Server::stop()
{
	if (stopping_.exchange(true))
		return;
	net::post(io_, [this] {
		Log::info("stopping");
		beast::error_code ignored;
		acceptor_.close(ignored);
		sweep_timer_.cancel();
		membership_timer_.cancel();
		accept_timer_.cancel();
		if (signals_)
			signals_->cancel();
		if (hangup_)
			hangup_->cancel();
		services_->relay->close_all("server shutting down");
		connections_.shutdown_all();
		wait_for_drain(std::chrono::steady_clock::now() + stop_grace);
	});
}

void Server::wait_for_drain(std::chrono::steady_clock::time_point deadline)
{
	if (connections_.size() == 0 || std::chrono::steady_clock::now() >= deadline) {
		io_.stop();
		return;
	}
	stop_timer_.expires_after(std::chrono::milliseconds(20));
	stop_timer_.async_wait([this, deadline](beast::error_code) { wait_for_drain(deadline); });
}

void Server::stop_on_signals()
{
	signals_.emplace(io_, SIGTERM, SIGINT);
	signals_->async_wait([this](beast::error_code ec, int) {
		if (!ec)
			stop();
	});
	hangup_.emplace(io_, SIGHUP);
	wait_for_hangup();
}

void Server::wait_for_hangup()
{
	hangup_->async_wait([this](beast::error_code ec, int) {
		if (ec)
			return;
		reload_tls();
		wait_for_hangup();
	});
}

} // namespace duetcast
