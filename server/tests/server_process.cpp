#include "server_process.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

namespace duetcast::testing {

ServerProcess::ServerProcess(const std::vector<std::string> &args, const std::vector<std::string> &env,
			     unsigned file_limit)
    : child_(std::make_unique<ChildProcess>(DUETCAST_SERVER_BINARY, args, (dir_.path() / "server.log").string(), env,
					    file_limit))
{
}

std::string ServerProcess::log() const
{
	std::ifstream in(dir_.path() / "server.log");
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

std::uint16_t ServerProcess::wait_listening(std::chrono::milliseconds wait)
{
	const auto deadline = std::chrono::steady_clock::now() + wait;
	while (std::chrono::steady_clock::now() < deadline) {
		std::istringstream lines(log());
		for (std::string line; std::getline(lines, line);) {
			boost::json::error_code ec;
			auto value = boost::json::parse(line, ec);
			if (!ec && value.is_object() && value.as_object().contains("event") &&
			    value.at("event") == "listening")
				return static_cast<std::uint16_t>(std::stoi(std::string(value.at("port").as_string())));
		}
		if (!child_->running())
			return 0;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return 0;
}

} // namespace duetcast::testing
