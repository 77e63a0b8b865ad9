// Sanitizer builds of the test programs only: libraries that libobs and Mesa unload at shutdown
// stay mapped, so that whatever they leaked is reported with their symbols (and can be matched by
// the suppression files) instead of as an unknown module. The program's dlclose takes precedence
// over libc's for every library in the process.
extern "C" int dlclose(void *)
{
	return 0;
}
