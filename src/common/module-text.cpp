#include "common/module-text.hpp"

namespace {

// Written only on the thread that loads the module.
lookup_t *loaded_lookup = nullptr;

} // namespace

const char *module_text(const char *key)
{
	const char *result = key;
	text_lookup_getstr(loaded_lookup, key, &result);
	return result;
}

lookup_t *module_lookup()
{
	return loaded_lookup;
}

void set_module_lookup(lookup_t *lookup)
{
	text_lookup_destroy(loaded_lookup);
	loaded_lookup = lookup;
}
