// Relay benchmark: many rooms, both members relaying signalling messages through a real
// duetcast-server process. Prints throughput, latency and the server's CPU and memory.
//
//   duetcast-server-bench [--rooms 500] [--seconds 10] [--window 4] [--threads 1] [--server PATH]
//                         [--paced 10] [--instances 2 --db postgresql://... --relay redis://...]
//
// By default each client keeps `window` messages in flight: the saturation throughput. With
// --paced S each pair instead negotiates once every S seconds (an offer, an answer and 20 ICE
// candidates each way, at a random phase): latency at a realistic load. With --seconds 0 the
// clients only join, which gives the server's memory per idle joined connection. With --instances 2
// (on a shared --db and --relay) the two members of each room connect to different instances, so
// every message crosses the relay between them.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
	int rooms = 500;
	int seconds = 10;
	// Counted per client, so a pair has twice this number of messages under way: 8 by default.
	int window = 4;
	// Passed on to the server; the clients of this benchmark share a single thread.
	int threads = 1;
	int paced = 0; // seconds between negotiations of one pair; 0: saturate
	std::string server = DUETCAST_SERVER_BINARY;
	int instances = 1;
	std::string db;    // empty: a fresh SQLite file
	std::string relay; // empty: in-process
};

Options parse(int argc, char **argv)
{
	Options o;
	// Options come in pairs of name and value. A value that is not a number makes std::stoi throw,
	// which main() reports like an unknown option.
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string key = argv[i], value = argv[i + 1];
		if (key == "--rooms")
			o.rooms = std::stoi(value);
		else if (key == "--seconds")
			o.seconds = std::stoi(value);
		else if (key == "--window")
			o.window = std::stoi(value);
		else if (key == "--threads")
			o.threads = std::stoi(value);
		else if (key == "--paced")
			o.paced = std::stoi(value);
		else if (key == "--server")
			o.server = value;
		else if (key == "--instances")
			o.instances = std::stoi(value);
		else if (key == "--db")
			o.db = value;
		else if (key == "--relay")
			o.relay = value;
		else
			throw std::runtime_error("unknown option " + key);
	}
	if (o.instances < 1 || (o.instances > 1 && (o.db.empty() || o.relay.empty())))
		throw std::runtime_error(
			"several --instances need a shared --db postgresql://... and --relay redis://...");
	return o;
}

// The server under test as a child process, with limits lifted so only its relay is measured.
class ServerUnderTest {
public:
	ServerUnderTest(const Options &o, const std::filesystem::path &dir, int index)
	{
		// The index gives each instance its own log, from which its own port is read below.
		log_ = (dir / ("server" + std::to_string(index) + ".log")).string();
		// Port 0 lets the system choose a free port, so several instances can run side by side.
		// The vector is complete before fork(), and the child passes pointers into its own copy of
		// it to execv().
		std::vector<std::string> args = {o.server,
						 "--listen",
						 "127.0.0.1:0",
						 "--db",
						 o.db.empty() ? (dir / "bench.sqlite3").string() : o.db,
						 "--ice-url",
						 "stun:127.0.0.1:3478",
						 "--password-hash",
						 "min",
						 "--login-burst",
						 "1000000",
						 "--login-rate",
						 "1000000",
						 "--ws-burst",
						 "1000000",
						 "--ws-rate",
						 "1000000",
						 "--room-burst",
						 "1000000",
						 "--room-rate",
						 "1000000",
						 "--max-ws-per-address",
						 "1000000",
						 "--max-connections-per-address",
						 "1000000",
						 "--threads",
						 std::to_string(o.threads)};
		if (!o.relay.empty())
			args.insert(args.end(), {"--relay", o.relay});
		pid_ = fork();
		if (pid_ == 0) {
			const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			// The server's standard error becomes the log file that the parent polls for the
			// listening event.
			dup2(fd, 2);
			std::vector<char *> argv;
			for (const auto &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			// Reached only if execv() failed. _exit() ends the child without running the exit
			// handlers or flushing the output buffers it inherited from the parent.
			_exit(127);
		}
		// Looks up to 500 times at 20 ms intervals, so about 10 s, and reads the log from its
		// beginning each time.
		for (int i = 0; i < 500 && port_ == 0; ++i) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			std::ifstream in(log_);
			for (std::string line; std::getline(in, line);) {
				// With an error code, a line that is not JSON, or one that is only half written,
				// is skipped instead of throwing; a later round reads it again.
				json::error_code ec;
				auto v = json::parse(line, ec);
				if (!ec && v.is_object() && v.as_object().contains("event") &&
				    v.at("event") == "listening")
					port_ = static_cast<std::uint16_t>(
						std::stoi(std::string(v.at("port").as_string())));
			}
		}
		if (port_ == 0)
			throw std::runtime_error("server did not start; see " + log_);
	}
	~ServerUnderTest()
	{
		// SIGTERM asks the server to end, and waitpid() blocks until it has done so, which also
		// reaps the child process.
		kill(pid_, SIGTERM);
		waitpid(pid_, nullptr, 0);
	}
	std::uint16_t port() const { return port_; }
	// User plus system CPU seconds so far.
	double cpu_seconds() const
	{
		std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
		std::string content((std::istreambuf_iterator<char>(in)), {});
		// The second field is the program name in parentheses and may itself contain spaces or
		// parentheses. Starting two characters after the last ")" lands on field 3, from where
		// counting by spaces is reliable.
		std::istringstream fields(content.substr(content.rfind(')') + 2));
		std::string f;
		unsigned long long utime = 0, stime = 0;
		// Fields 14 and 15 hold user and system time in clock ticks. With 100 ticks per second,
		// 250 and 50 ticks give 3.0 seconds.
		for (int i = 3; i <= 15 && fields >> f; ++i) {
			if (i == 14)
				utime = std::stoull(f);
			if (i == 15)
				stime = std::stoull(f);
		}
		return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
	}
	// Returns the text after the name and its padding, so a line "VmRSS:", a tab and "1234 kB"
	// gives "1234 kB". A missing field gives "?", which kib() turns into 0.
	std::string status_field(const std::string &name) const
	{
		std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
		for (std::string line; std::getline(in, line);)
			if (line.rfind(name + ":", 0) == 0)
				return line.substr(line.find_first_not_of(" \t", name.size() + 1));
		return "?";
	}

private:
	pid_t pid_ = -1;
	std::uint16_t port_ = 0;
	std::string log_;
};

// Set-up requests on one keep-alive connection.
class RestClient {
public:
	explicit RestClient(std::uint16_t port) : stream_(io_)
	{
		stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
	}
	// Sends one request and blocks for its reply. Any status but 200 throws with the reply's body,
	// so callers can read the fields they expect straight away.
	json::value call(const std::string &method, const std::string &target, const json::value &body,
			 const std::string &bearer = {})
	{
		http::request<http::string_body> req{http::string_to_verb(method), target, 11};
		req.set(http::field::host, "127.0.0.1");
		req.set(http::field::content_type, "application/json");
		if (!bearer.empty())
			req.set(http::field::authorization, "Bearer " + bearer);
		// A null body sends no content at all, which is how the ws-token request is made.
		if (!body.is_null())
			req.body() = json::serialize(body);
		// Works out Content-Length from the body, so it must come after the body is set.
		req.prepare_payload();
		http::write(stream_, req);
		http::response<http::string_body> res;
		http::read(stream_, buffer_, res);
		if (res.result_int() != 200)
			throw std::runtime_error(target + " answered " + std::to_string(res.result_int()) + ": " +
						 res.body());
		return json::parse(res.body());
	}

private:
	net::io_context io_;
	beast::tcp_stream stream_;
	// Kept between calls because a read may take in more bytes than one response needs.
	beast::flat_buffer buffer_;
};

// What one user needs: token authorises REST calls, room_token joins the room over the WebSocket,
// and peer_id addresses messages to the other member.
struct Member {
	std::string id, token, room_token, peer_id;
};

// Shared by the clients without a lock, since their handlers all run on the one thread that drives
// the io_context. Messages count only while measuring is set; joined counts regardless of it.
struct Stats {
	bool measuring = false;
	std::uint64_t received = 0;
	std::vector<double> latencies_us;
	int joined = 0;
};

// One signalling client: joins, then keeps `window` relayed messages in flight to its peer.
class BenchClient : public std::enable_shared_from_this<BenchClient> {
public:
	BenchClient(net::io_context &io, Member member, Stats &stats, int window)
	    : ws_(io), member_(std::move(member)), stats_(stats), window_(window)
	{
	}

	// Connects, upgrades with the token in the query, sends the join and starts reading. Each
	// handler holds a shared pointer, which keeps the client alive while an operation is pending.
	void start(std::uint16_t port, const std::string &ws_token)
	{
		auto self = shared_from_this();
		beast::get_lowest_layer(ws_).async_connect(
			tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
			[self, ws_token](beast::error_code ec) {
				// An exception from a handler leaves the io_context's run call and so reaches the
				// catch block in main(), ending the benchmark.
				if (ec)
					throw std::runtime_error("connect: " + ec.message());
				// Turns off Nagle's algorithm, which could hold back small messages and add to the
				// latency being measured.
				beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
				self->ws_.async_handshake(
					"127.0.0.1", "/ws?token=" + ws_token, [self](beast::error_code ec) {
						if (ec)
							throw std::runtime_error("handshake: " + ec.message());
						self->send(json::serialize(json::object{
							{"type", "join"}, {"room_token", self->member_.room_token}}));
						self->read();
					});
			});
	}

	void begin_relaying()
	{
		// Fills the window once. After that on_frame() sends one new probe for each one received,
		// so the number under way in a pair stays constant and the server sets the pace.
		for (int i = 0; i < window_; ++i)
			send_probe();
	}

	// The other side of a pair only answers.
	void answer_only() { paced_ = true; }

	// One side of a pair opens a negotiation every `period`, starting at `phase`.
	void begin_negotiating(std::chrono::milliseconds phase, std::chrono::seconds period)
	{
		// Stops on_frame() from answering each candidate with another, which would turn the paced
		// load back into saturation.
		paced_ = true;
		period_ = period;
		timer_.expires_after(phase);
		timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
			if (!ec)
				self->negotiate("offer");
		});
	}

	void stop() { stopped_ = true; }

private:
	static std::int64_t now_ns()
	{
		// Sender and receiver live in this process and read the same steady clock, so subtracting
		// the two times gives the one-way latency with no clock adjustment.
		return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
	}

	void send_probe()
	{
		if (stopped_)
			return;
		send(json::serialize(
			json::object{{"type", "ice-candidate"},
				     {"to_user_id", member_.peer_id},
				     {"payload",
				      {{"candidate", "candidate:1 1 UDP 2122317823 127.0.0.1 40000 typ host"},
				       {"mid", "0"},
				       {"sent_ns", now_ns()}}}}));
	}

	// An offer or answer of a typical size, then this side's 20 candidates.
	void negotiate(const char *type)
	{
		if (stopped_)
			return;
		// The send time is part of the payload, which the peer gets back through the server and
		// hands to record().
		send(json::serialize(json::object{
			{"type", type},
			{"to_user_id", member_.peer_id},
			{"payload", {{"type", type}, {"sdp", std::string(3000, 's')}, {"sent_ns", now_ns()}}}}));
		// A full negotiation is an offer, an answer and 20 candidates each way, so 42 messages.
		// With 500 rooms and a period of 10 s that offers about 2100 messages per second.
		for (int i = 0; i < 20; ++i)
			send_probe();
		// Only the side that makes offers sets the timer again; the answering side waits for the
		// next offer.
		if (std::string(type) != "offer")
			return;
		timer_.expires_after(period_);
		timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
			if (!ec)
				self->negotiate("offer");
		});
	}

	void record(const json::value &v)
	{
		const auto sent = v.at("payload").at("sent_ns").to_number<std::int64_t>();
		// Messages from the warm-up are dropped here. Nanoseconds are divided by 1000 and stored
		// as microseconds.
		if (stats_.measuring) {
			++stats_.received;
			stats_.latencies_us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
		}
	}

	void read()
	{
		// One read is pending at a time, and the next starts only after the frame has been
		// handled. An error ends the chain and releases this client's pointer.
		ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
			if (ec)
				return;
			self->on_frame(beast::buffers_to_string(self->buffer_.data()));
			// Without this, the next frame would be appended to the old one and the combined text
			// would not parse.
			self->buffer_.consume(self->buffer_.size());
			self->read();
		});
	}

	void on_frame(const std::string &text)
	{
		const json::value v = json::parse(text);
		const auto type = v.at("type").as_string();
		if (type == "joined") {
			// main() waits until this count equals the number of clients before any relaying
			// starts.
			++stats_.joined;
		} else if (type == "ice-candidate") {
			record(v);
			if (!paced_)
				send_probe();
		} else if (type == "offer" || type == "answer") {
			record(v);
			// Only an offer gets a reply; answering an answer as well would keep a pair
			// negotiating without end.
			if (type == "offer")
				negotiate("answer");
		} else if (type == "error") {
			std::cerr << "server refused: " << text << "\n";
		}
	}

	void send(std::string text)
	{
		// Beast allows one pending write per stream, so messages queue here. A size of 1 after the
		// push means no write was running and one must be started; otherwise write_next() gets to
		// it. With a window of 4, the first probe is written at once and three wait their turn.
		outbox_.push_back(std::move(text));
		if (outbox_.size() == 1)
			write_next();
	}

	void write_next()
	{
		// The buffer only points at the front string, which must stay put until the handler runs.
		// Pushing to the back of a deque leaves references to its elements valid.
		ws_.async_write(net::buffer(outbox_.front()),
				[self = shared_from_this()](beast::error_code ec, std::size_t) {
					// The failed message stays at the front, so later calls to send() find a queue
					// that is not empty and start no further write.
					if (ec)
						return;
					self->outbox_.pop_front();
					if (!self->outbox_.empty())
						self->write_next();
				});
	}

	websocket::stream<beast::tcp_stream> ws_;
	Member member_;
	Stats &stats_;
	int window_;
	bool paced_ = false;
	std::chrono::seconds period_{10};
	// Built from the stream's executor, so ws_ has to be declared before it.
	net::steady_timer timer_{ws_.get_executor()};
	beast::flat_buffer buffer_;
	std::deque<std::string> outbox_;
	bool stopped_ = false;
};

double kib(const std::string &status_value) // "1234 kB"
{
	try {
		// std::stod() reads the leading number and ignores the unit; text without a number throws
		// and counts as 0.
		return std::stod(status_value);
	} catch (const std::exception &) {
		return 0;
	}
}

// Two sockets per room in this process too.
void raise_descriptor_limit()
{
	rlimit limit{};
	// Raising the soft limit up to the hard one needs no privileges. The default 500 rooms already
	// take 1000 sockets on this side.
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
		limit.rlim_cur = limit.rlim_max;
		setrlimit(RLIMIT_NOFILE, &limit);
	}
}

// Takes the element at rank p * (n - 1), rounded down: for 4 values the median is index 1, and for
// 101 values p99 is index 99. It reorders the vector, which does not matter to a later call
// because each one selects afresh.
double percentile(std::vector<double> &values, double p)
{
	if (values.empty())
		return 0;
	const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
	std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
	return values[at];
}

// Runs the handlers in slices of 10 ms and tests the condition between them; throws if it still
// fails at the limit.
void run_until(net::io_context &io, const std::function<bool()> &done, std::chrono::seconds limit)
{
	const auto deadline = Clock::now() + limit;
	while (!done() && Clock::now() < deadline)
		io.run_for(std::chrono::milliseconds(10));
	if (!done())
		throw std::runtime_error("timed out waiting for the clients");
}

} // namespace

int main(int argc, char **argv)
{
	try {
		const Options o = parse(argc, argv);
		// Done before the servers are started, because a child process inherits the raised limit.
		raise_descriptor_limit();
		const auto dir =
			std::filesystem::temp_directory_path() / ("duetcast-bench-" + std::to_string(getpid()));
		std::filesystem::create_directories(dir);
		std::vector<std::unique_ptr<ServerUnderTest>> servers;
		for (int i = 0; i < o.instances; ++i)
			servers.push_back(std::make_unique<ServerUnderTest>(o, dir, i));
		// Member a of each room on the first instance, member b on the last.
		const ServerUnderTest &server = *servers.front();
		// With a single instance both references name the same server; with more, every message
		// has to pass between two of them.
		const ServerUnderTest &other = *servers.back();
		auto cpu_seconds = [&] {
			double sum = 0;
			for (const auto &s : servers)
				sum += s->cpu_seconds();
			return sum;
		};

		const auto setup_start = Clock::now();
		RestClient rest(server.port());
		RestClient rest_other(other.port());
		std::vector<Member> members;
		std::vector<std::string> ws_tokens;
		for (int r = 0; r < o.rooms; ++r) {
			Member a, b;
			for (Member *m : {&a, &b}) {
				// The room number keeps the user names distinct within a run, such as alice0 and
				// bob0.
				const auto name = std::string(m == &a ? "alice" : "bob") + std::to_string(r);
				const auto reply =
					(m == &a ? rest : rest_other)
						.call("POST", "/api/register",
						      json::object{{"username", name}, {"password", "bench-password"}});
				m->id = std::string(reply.at("user").at("id").as_string());
				m->token = std::string(reply.at("access_token").as_string());
			}
			const auto created = rest.call("POST", "/api/rooms", json::object{{"name", "bench"}}, a.token);
			a.room_token = std::string(created.at("room_token").as_string());
			// The second member joins through its own instance with an invite code created on the
			// first, which is why several instances need a common store.
			const auto joined = rest_other.call(
				"POST", "/api/rooms/join",
				json::object{{"invite_code", created.at("room").at("invite_code")}}, b.token);
			b.room_token = std::string(joined.at("room_token").as_string());
			a.peer_id = b.id;
			b.peer_id = a.id;
			// Appends a and then b to both lists, so index i means the same member in each, and
			// even indices are always the first member of a room. The loops below depend on that
			// order.
			for (Member *m : {&a, &b}) {
				ws_tokens.push_back(
					std::string((m == &a ? rest : rest_other)
							    .call("POST", "/api/ws-token", nullptr, m->token)
							    .at("ws_token")
							    .as_string()));
				members.push_back(*m);
			}
		}
		const double setup_seconds = std::chrono::duration<double>(Clock::now() - setup_start).count();

		net::io_context io;
		Stats stats;
		std::vector<std::shared_ptr<BenchClient>> clients;
		// Taken after the REST set-up and before any WebSocket opens, so the difference later on
		// is due to the joined connections.
		const double rss_before_kib = kib(server.status_field("VmRSS"));
		for (std::size_t i = 0; i < members.size(); ++i) {
			clients.push_back(std::make_shared<BenchClient>(io, members[i], stats, o.window));
			clients.back()->start((i % 2 == 0 ? server : other).port(), ws_tokens[i]);
		}
		run_until(
			io, [&] { return stats.joined == static_cast<int>(clients.size()); }, std::chrono::seconds(60));
		const std::string rss_idle = server.status_field("VmRSS");
		// Only the first instance's memory is read, so the growth is divided by its share of the
		// clients: 1000 clients on 2 instances count as 500. The lower bound of 1 avoids dividing
		// by zero when there are no rooms.
		const double per_connection_kib = (kib(rss_idle) - rss_before_kib) /
						  static_cast<double>(std::max<std::size_t>(
							  1, clients.size() / static_cast<std::size_t>(o.instances)));

		// A fixed seed gives the same starting phases in each run. With --paced 10 they lie
		// between 0 and 9999 ms, which spreads the offers instead of sending them in one burst.
		std::mt19937 random(42);
		for (std::size_t i = 0; i < clients.size(); ++i) {
			if (o.paced == 0)
				clients[i]->begin_relaying();
			else if (i % 2 == 1)
				clients[i]->answer_only();
			else // one side of each pair opens
				clients[i]->begin_negotiating(
					std::chrono::milliseconds(random() % (static_cast<unsigned>(o.paced) * 1000u)),
					std::chrono::seconds(o.paced));
		}
		io.run_for(std::chrono::milliseconds(500)); // warm-up
		stats.measuring = true;
		// Read after the warm-up, so the CPU used for registration, joining and warm-up does not
		// count towards the result.
		const double cpu_before = cpu_seconds();
		const auto t0 = Clock::now();
		io.run_for(std::chrono::seconds(o.seconds));
		const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
		const double cpu = cpu_seconds() - cpu_before;
		stats.measuring = false;
		const std::string rss_busy = server.status_field("VmRSS");
		// VmHWM is the largest resident size since the process started, so it includes the set-up
		// phase as well as the load.
		const std::string rss_peak = server.status_field("VmHWM");
		for (auto &c : clients)
			c->stop();

		std::printf("duetcast-server relay benchmark\n");
		std::printf(
			"  rooms                 %d (%zu WebSocket clients, %d in flight each, server threads %d)\n",
			o.rooms, clients.size(), o.window, o.threads);
		std::printf("  set-up (REST)         %.1f s for %zu registrations, %d rooms, joins and ws-tokens\n",
			    setup_seconds, members.size(), o.rooms);
		std::printf("  measured              %.1f s\n", elapsed);
		std::printf("  relayed messages      %llu\n", static_cast<unsigned long long>(stats.received));
		std::printf("  messages per second   %.0f (%s)\n", static_cast<double>(stats.received) / elapsed,
			    o.paced ? "offered load: a negotiation per pair and period" : "saturation");
		std::printf("  relay latency median  %.3f ms\n", percentile(stats.latencies_us, 0.50) / 1000.0);
		std::printf("  relay latency p99     %.3f ms\n", percentile(stats.latencies_us, 0.99) / 1000.0);
		std::printf("  instances             %d (store %s, relay %s)\n", o.instances,
			    o.db.empty() ? "SQLite" : "PostgreSQL", o.relay.empty() ? "in-process" : "Redis");
		// Can exceed 100 %: 15 CPU seconds over 10 seconds of measuring print as 150 %.
		std::printf("  server CPU            %.0f %% of one core (all instances)\n", 100.0 * cpu / elapsed);
		std::printf("  server RSS            idle %s, under load %s, peak %s%s\n", rss_idle.c_str(),
			    rss_busy.c_str(), rss_peak.c_str(), o.instances > 1 ? " (first instance)" : "");
		std::printf("  RSS per joined idle connection  %.1f KiB\n", per_connection_kib);
		clients.clear();
		std::filesystem::remove_all(dir);
		return 0;
	} catch (const std::exception &e) {
		std::fprintf(stderr, "duetcast-server-bench: %s\n", e.what());
		return 1;
	}
}
