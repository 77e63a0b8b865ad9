/* Sends WM_DELETE_WINDOW to every mapped top-level window whose name starts with a prefix, as a
 * window manager's close button does: OBS under a bare X server then exits cleanly.
 * Usage: xclose "OBS " ; exit status 2 when no window matched. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
	const char *prefix = argc > 1 ? argv[1] : "OBS ";
	Display *display = XOpenDisplay(NULL);
	if (!display) {
		fprintf(stderr, "xclose: no display\n");
		return 1;
	}
	Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
	Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
	Window root_return, parent, *children = NULL;
	unsigned count = 0;
	int sent = 0;
	XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count);
	for (unsigned i = 0; i < count; i++) {
		XWindowAttributes attributes;
		char *name = NULL;
		if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
			continue;
		if (XFetchName(display, children[i], &name) && name && !strncmp(name, prefix, strlen(prefix))) {
			XEvent event;
			memset(&event, 0, sizeof(event));
			event.xclient.type = ClientMessage;
			event.xclient.window = children[i];
			event.xclient.message_type = protocols;
			event.xclient.format = 32;
			event.xclient.data.l[0] = (long)delete_window;
			event.xclient.data.l[1] = CurrentTime;
			XSendEvent(display, children[i], False, NoEventMask, &event);
			printf("xclose: closing \"%s\"\n", name);
			sent++;
		}
		if (name)
			XFree(name);
	}
	if (children)
		XFree(children);
	XFlush(display);
	XCloseDisplay(display);
	return sent ? 0 : 2;
}
