#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace duetcast {

class Closable {
public:
	virtual ~Closable() = default;
	// Thread-safe: ends the connection soon, politely where the protocol allows.
	virtual void shutdown() = 0;
};

// Every open connection, so a graceful stop can reach the idle ones too.
class Connections {
public:
	std::uint64_t add(std::weak_ptr<Closable> connection);
	void remove(std::uint64_t id);
	void shutdown_all();
	std::size_t size();

private:
	std::mutex mutex_;
	std::uint64_t next_ = 0;
	std::map<std::uint64_t, std::weak_ptr<Closable>> open_;
};

} // namespace duetcast
