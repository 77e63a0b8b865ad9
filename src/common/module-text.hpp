// The module's text lookup, shared by every piece that shows a translatable text. The loaded
// translations are replaced only by the module's locale entry points, on the thread that loads the
// module; module_text() reads them on the threads OBS asks for a name on.
#pragma once

#include <util/text-lookup.h>

// Returns the translation of key from the module's locale, or key itself when there is none.
const char *module_text(const char *key);

// The loaded translations, null when none.
lookup_t *module_lookup();
// Takes `lookup` (null for none) as the loaded translations and destroys the ones before.
void set_module_lookup(lookup_t *lookup);
