/* Sends WM_DELETE_WINDOW to every mapped top-level window whose name starts with a prefix, as a
 * window manager's close button does: OBS under a bare X server then exits cleanly. With
 * --window it closes that one window, for when several OBS windows share a title prefix.
 * Usage: xclose "OBS " | xclose --window ID ; exit status 2 when no window matched. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A window that is already gone is not an error worth exiting for. */
static int ignore_error(Display *display, XErrorEvent *error)
{
	(void)display;
	(void)error;
	return 0;
}

static void send_delete(Display *display, Window window)
{
	XEvent event;
	memset(&event, 0, sizeof(event));
	event.xclient.type = ClientMessage;
	event.xclient.window = window;
	event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
	event.xclient.format = 32;
	event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
	event.xclient.data.l[1] = CurrentTime;
	XSendEvent(display, window, False, NoEventMask, &event);
}

int main(int argc, char **argv)
{
	Display *display = XOpenDisplay(NULL);
	if (!display) {
		fprintf(stderr, "xclose: no display\n");
		return 1;
	}
	XSetErrorHandler(ignore_error);
	if (argc > 2 && !strcmp(argv[1], "--window")) {
		Window window = (Window)strtoul(argv[2], NULL, 0);
		XWindowAttributes attributes;
		int found = window && XGetWindowAttributes(display, window, &attributes);
		if (found) {
			send_delete(display, window);
			printf("xclose: closing window %lu\n", (unsigned long)window);
		}
		XFlush(display);
		XCloseDisplay(display);
		return found ? 0 : 2;
	}
	const char *prefix = argc > 1 ? argv[1] : "OBS ";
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
			send_delete(display, children[i]);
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
