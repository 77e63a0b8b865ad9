#include "report.hpp"

#include <cstdio>
#include <sstream>

namespace bench {

std::string Report::serialize() const
{
	std::ostringstream out;
	out << side << '\n'
	    << cpuSeconds << '\n'
	    << mediaSeconds << '\n'
	    << videoSent << '\n'
	    << audioSent << '\n'
	    << videoReceived << '\n'
	    << audioReceived << '\n';
	return out.str();
}

Report Report::Deserialize(const std::string &text)
{
	std::istringstream in(text);
	Report report;
	std::string line;
	std::getline(in, report.side);
	std::getline(in, line);
	report.cpuSeconds = std::stod(line);
	std::getline(in, line);
	report.mediaSeconds = std::stod(line);
	std::getline(in, line);
	report.videoSent = unsigned(std::stoul(line));
	std::getline(in, line);
	report.audioSent = unsigned(std::stoul(line));
	std::getline(in, report.videoReceived);
	std::getline(in, report.audioReceived);
	return report;
}

void Report::print() const
{
	std::printf("%s: %.3f CPU s per media s (%.2f CPU s over %.1f s)\n", side.c_str(),
		    mediaSeconds > 0 ? cpuSeconds / mediaSeconds : 0.0, cpuSeconds, mediaSeconds);
	std::printf("  sent %u video frames, %u audio packets\n", videoSent, audioSent);
	std::printf("  received video: %s\n", videoReceived.c_str());
	std::printf("  received audio: %s\n", audioReceived.c_str());
}

} // namespace bench
