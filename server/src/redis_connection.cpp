#include "redis_connection.hpp"

#include "connection_pool.hpp"

#include <hiredis/hiredis.h>

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <stdexcept>

namespace duetcast {
namespace {

struct ReplyFree {
	void operator()(redisReply *reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

std::string percent_decoded(const std::string &text)
{
	std::string out;
	for (std::size_t i = 0; i < text.size(); ++i) {
		if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
		    std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
			out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
			i += 2;
		} else {
			out += text[i];
		}
	}
	return out;
}

int number(const std::string &text, const char *what)
{
	std::size_t used = 0;
	int value = -1;
	try {
		value = std::stoi(text, &used);
	} catch (const std::exception &) {
		used = 0;
	}
	if (used != text.size() || value < 0 || value > 65535)
		throw std::runtime_error(std::string("redis address: bad ") + what);
	return value;
}

RedisValue copied(const redisReply *reply)
{
	RedisValue value;
	switch (reply->type) {
	case REDIS_REPLY_ERROR:
		throw std::runtime_error("redis: " + std::string(reply->str, reply->len));
	case REDIS_REPLY_INTEGER:
		value.type = RedisValue::Type::Integer;
		value.integer = reply->integer;
		break;
	case REDIS_REPLY_STRING:
	case REDIS_REPLY_STATUS:
		value.type = RedisValue::Type::Text;
		value.text.assign(reply->str, reply->len);
		break;
	case REDIS_REPLY_ARRAY:
		value.type = RedisValue::Type::Array;
		for (std::size_t i = 0; i < reply->elements; ++i)
			value.items.push_back(copied(reply->element[i]));
		break;
	default:
		break;
	}
	return value;
}

timeval as_timeval(std::chrono::milliseconds ms)
{
	return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

} // namespace

RedisAddress RedisAddress::parse(const std::string &url)
{
	const std::string scheme = "redis://";
	if (url.rfind(scheme, 0) != 0)
		throw std::runtime_error("relay address must start with redis://");
	RedisAddress address;
	std::string rest = url.substr(scheme.size());
	const auto slash = rest.find('/');
	if (slash != std::string::npos) {
		const std::string db = rest.substr(slash + 1);
		if (!db.empty())
			address.database = number(db, "database number");
		rest.erase(slash);
	}
	const auto at = rest.rfind('@');
	if (at != std::string::npos) {
		const std::string user_info = rest.substr(0, at);
		const auto colon = user_info.find(':');
		address.username = percent_decoded(user_info.substr(0, colon));
		if (colon != std::string::npos)
			address.password = percent_decoded(user_info.substr(colon + 1));
		rest.erase(0, at + 1);
	}
	std::string port;
	if (!rest.empty() && rest.front() == '[') { // [::1]:6379
		const auto close = rest.find(']');
		if (close == std::string::npos)
			throw std::runtime_error("redis address: bad host");
		address.host = rest.substr(1, close - 1);
		if (close + 1 < rest.size() && rest[close + 1] == ':')
			port = rest.substr(close + 2);
	} else {
		const auto colon = rest.rfind(':');
		address.host = rest.substr(0, colon);
		if (colon != std::string::npos)
			port = rest.substr(colon + 1);
	}
	if (address.host.empty())
		throw std::runtime_error("redis address: no host");
	if (!port.empty())
		address.port = number(port, "port");
	return address;
}

void RedisConnection::Free::operator()(redisContext *context) const
{
	redisFree(context);
}

RedisConnection::RedisConnection(const RedisAddress &address, std::chrono::milliseconds timeout)
{
	const timeval limit = as_timeval(timeout.count() > 0 ? timeout : std::chrono::milliseconds(5000));
	context_.reset(redisConnectWithTimeout(address.host.c_str(), address.port, limit));
	if (!context_)
		throw std::runtime_error("redis: out of memory");
	if (context_->err)
		fail("cannot connect");
	if (timeout.count() > 0 && redisSetTimeout(context_.get(), limit) != REDIS_OK)
		fail("cannot set a timeout");
	if (redisEnableKeepAlive(context_.get()) != REDIS_OK)
		fail("cannot enable keepalive");
	if (!address.password.empty()) {
		if (address.username.empty())
			command({"AUTH", address.password});
		else
			command({"AUTH", address.username, address.password});
	}
	if (address.database != 0)
		command({"SELECT", std::to_string(address.database)});
}

RedisConnection::~RedisConnection() = default;

void RedisConnection::fail(const char *what)
{
	throw std::runtime_error(std::string("redis: ") + what + ": " + context_->errstr);
}

bool RedisConnection::healthy() const
{
	return context_->err == 0;
}

bool RedisConnection::alive() const
{
	return healthy() && idle_socket_open(context_->fd);
}

void RedisConnection::append(const std::vector<std::string> &args)
{
	std::vector<const char *> argv;
	std::vector<std::size_t> lengths;
	for (const auto &arg : args) {
		argv.push_back(arg.data());
		lengths.push_back(arg.size());
	}
	if (redisAppendCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
	    REDIS_OK)
		fail("cannot send");
}

RedisValue RedisConnection::read()
{
	void *raw = nullptr;
	if (redisGetReply(context_.get(), &raw) != REDIS_OK || !raw)
		fail("connection lost");
	Reply reply(static_cast<redisReply *>(raw));
	return copied(reply.get());
}

std::optional<RedisValue> RedisConnection::read_for(std::chrono::milliseconds wait)
{
	const auto deadline = std::chrono::steady_clock::now() + wait;
	void *raw = nullptr;
	// A reply may already sit in hiredis' buffer, read along with an earlier one.
	if (redisReaderGetReply(context_->reader, &raw) != REDIS_OK)
		fail("bad reply");
	while (!raw) {
		const auto left =
			std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return std::nullopt;
		pollfd ready{context_->fd, POLLIN, 0};
		if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
			continue; // time-out or a signal: the deadline decides
		if (redisBufferRead(context_.get()) != REDIS_OK)
			fail("connection lost");
		if (redisReaderGetReply(context_->reader, &raw) != REDIS_OK)
			fail("bad reply");
	}
	Reply reply(static_cast<redisReply *>(raw));
	return copied(reply.get());
}

void RedisConnection::send(const std::vector<std::string> &args)
{
	append(args);
	for (int done = 0; !done;)
		if (redisBufferWrite(context_.get(), &done) != REDIS_OK)
			fail("cannot send");
}

RedisValue RedisConnection::command(const std::vector<std::string> &args)
{
	append(args);
	return read();
}

std::vector<RedisValue> RedisConnection::pipeline(const std::vector<std::vector<std::string>> &commands)
{
	for (const auto &args : commands)
		append(args);
	std::vector<RedisValue> out;
	std::string error;
	// Every reply is read even after an error one, so the connection stays in step.
	for (std::size_t i = 0; i < commands.size(); ++i) {
		try {
			out.push_back(read());
		} catch (const std::runtime_error &e) {
			if (!healthy())
				throw;
			error = e.what();
			out.emplace_back();
		}
	}
	if (!error.empty())
		throw std::runtime_error(error);
	return out;
}

void RedisConnection::interrupt()
{
	::shutdown(context_->fd, SHUT_RDWR);
}

} // namespace duetcast
