// The module's text lookup, shared by every piece that shows a translatable text.
#pragma once

// Returns the translation of key from the module's locale, or key itself when there is none.
const char *module_text(const char *key);
