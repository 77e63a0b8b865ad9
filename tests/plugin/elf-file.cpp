/*
 * Reads a whole file into memory and walks its section headers, gathering the names it exports and
 * the libraries it needs. The file header is checked first, then each dynamic symbol table or
 * dynamic section is read together with the string table it links to. A file that cannot be opened
 * gives an empty buffer, so the first header read throws.
 */
#include "elf-file.hpp"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace duetcast_test {
namespace {

// Copies the bytes out, because an offset in the buffer need not be aligned for T.
template <typename T> T read_at(const std::vector<char> &file, size_t offset)
{
	if (offset + sizeof(T) > file.size())
		throw std::runtime_error("truncated ELF file");
	T value;
	std::memcpy(&value, file.data() + offset, sizeof(T));
	return value;
}

// The length is capped at the table's end, so a name without a terminator stops there.
std::string string_at(const std::vector<char> &file, size_t table, size_t size, size_t index)
{
	if (index >= size || table + size > file.size())
		throw std::runtime_error("bad ELF string index");
	const char *begin = file.data() + table + index;
	return std::string(begin, strnlen(begin, size - index));
}

} // namespace

ElfDynamicInfo read_elf_dynamic_info(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	const auto header = read_at<Elf64_Ehdr>(file, 0);
	if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
		throw std::runtime_error(path + " is not a 64-bit ELF file");

	ElfDynamicInfo info;
	for (size_t i = 0; i < header.e_shnum; i++) {
		const auto section = read_at<Elf64_Shdr>(file, header.e_shoff + i * header.e_shentsize);
		if (section.sh_type != SHT_DYNSYM && section.sh_type != SHT_DYNAMIC)
			continue;
		// For both section types sh_link is the index of the string table that holds their names.
		const auto strings = read_at<Elf64_Shdr>(file, header.e_shoff + section.sh_link * header.e_shentsize);
		if (section.sh_type == SHT_DYNSYM) {
			for (size_t off = 0; off + sizeof(Elf64_Sym) <= section.sh_size; off += sizeof(Elf64_Sym)) {
				const auto symbol = read_at<Elf64_Sym>(file, section.sh_offset + off);
				const int binding = ELF64_ST_BIND(symbol.st_info);
				// Undefined symbols are imports, and local ones cannot be linked against from
				// outside.
				if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK))
					continue;
				info.defined_symbols.insert(
					string_at(file, strings.sh_offset, strings.sh_size, symbol.st_name));
			}
		} else {
			// Walks the section by its size instead of stopping at DT_NULL; closing entries are
			// passed over because their tag is not DT_NEEDED.
			for (size_t off = 0; off + sizeof(Elf64_Dyn) <= section.sh_size; off += sizeof(Elf64_Dyn)) {
				const auto entry = read_at<Elf64_Dyn>(file, section.sh_offset + off);
				if (entry.d_tag == DT_NEEDED)
					info.needed.push_back(
						string_at(file, strings.sh_offset, strings.sh_size, entry.d_un.d_val));
			}
		}
	}
	return info;
}

} // namespace duetcast_test
