// Reads the dynamic section of a 64-bit ELF shared object: what it exports and what it needs.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace duetcast_test {

struct ElfDynamicInfo {
	std::set<std::string> defined_symbols; // global or weak symbols the file defines
	std::vector<std::string> needed;       // DT_NEEDED libraries
};

// Throws std::runtime_error when the file cannot be read as a 64-bit ELF object.
ElfDynamicInfo read_elf_dynamic_info(const std::string &path);

} // namespace duetcast_test
