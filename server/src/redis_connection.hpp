#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct redisContext;

namespace duetcast {

// Where a Redis server is: redis://[[user]:password@]host[:port][/db].
struct RedisAddress {
	std::string host = "127.0.0.1";
	int port = 6379;
	std::string username;
	std::string password;
	int database = 0;

	// Throws std::runtime_error (without the password) for anything else.
	static RedisAddress parse(const std::string &url);
};

// One reply, hiredis' tree copied into plain values.
struct RedisValue {
	enum class Type { Nil, Integer, Text, Array };
	Type type = Type::Nil;
	long long integer = 0;
	std::string text; // bulk and status strings
	std::vector<RedisValue> items;
};

// One blocking connection to Redis. Not thread-safe, except interrupt().
class RedisConnection {
public:
	// `timeout` bounds connecting and every command; zero leaves reads unbounded (a subscriber
	// waits for messages). TCP keepalive is on, so a peer gone for good is noticed even by a
	// connection that only listens. Throws std::runtime_error when Redis cannot be reached or
	// refuses the login.
	RedisConnection(const RedisAddress &address, std::chrono::milliseconds timeout);
	~RedisConnection();
	RedisConnection(const RedisConnection &) = delete;
	RedisConnection &operator=(const RedisConnection &) = delete;

	// Arguments go to Redis as they are (binary-safe); an error reply throws std::runtime_error.
	RedisValue command(const std::vector<std::string> &args);
	// Sends every command, then reads their replies in order: one round trip for all of them.
	std::vector<RedisValue> pipeline(const std::vector<std::vector<std::string>> &commands);
	// The next message pushed by the server (after SUBSCRIBE).
	RedisValue read();
	// The same, waiting at most `wait`: nullopt when nothing came, and the connection stays usable.
	std::optional<RedisValue> read_for(std::chrono::milliseconds wait);
	// Sends a command without waiting for its reply (a subscriber's PING: the reply comes as a message).
	void send(const std::vector<std::string> &args);
	// Makes a read() blocked in another thread return with an error.
	void interrupt();
	// false once an I/O error broke the connection.
	bool healthy() const;
	// For an idle connection: healthy, and Redis has not hung up meanwhile.
	bool alive() const;

private:
	struct Free {
		void operator()(redisContext *context) const;
	};
	void append(const std::vector<std::string> &args);
	[[noreturn]] void fail(const char *what);

	std::unique_ptr<redisContext, Free> context_;
};

} // namespace duetcast
