// What one side measured, as printed and as passed between the benchmark's processes.
#pragma once

#include <string>

namespace bench {

struct Report {
	std::string side;
	double cpuSeconds = 0;
	double mediaSeconds = 0;
	unsigned videoSent = 0, audioSent = 0;
	std::string videoReceived, audioReceived; // DelayStats summaries

	std::string serialize() const;
	static Report Deserialize(const std::string &text);
	void print() const;
};

} // namespace bench
