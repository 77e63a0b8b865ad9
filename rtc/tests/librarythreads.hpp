// The threads of this process that the library started, by name ("rtc-ice", "rtc-websocket",
// "rtc-release"); for tests of the library and of programs that embed it (Linux only).
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

namespace rtctest {

inline std::vector<std::string> libraryThreads()
{
	std::vector<std::string> names;
	DIR *dir = opendir("/proc/self/task");
	if (!dir)
		return names;
	while (dirent *entry = readdir(dir)) {
		if (entry->d_name[0] == '.')
			continue;
		std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
		std::string name;
		std::getline(comm, name);
		if (name.rfind("rtc-", 0) == 0)
			names.push_back(name);
	}
	closedir(dir);
	return names;
}

} // namespace rtctest
