// The hook table of the test build of the module (korvan-duetcast-hooks). That build is the shipped
// module plus one more export, korvan_duetcast_test_hooks, so that a test process reaches the
// internals of the very module instance libobs loaded. The shipped module exports only the eight
// OBS entry points.
//
// Growing the table: append fields at the end and raise kDuetcastTestHooksVersion; readers check
// `size` before using a field that a newer table added.
#pragma once

#include "remote/remote-receiver.hpp"
#include "transport/encoded-frame.hpp"

#include <cstddef>
#include <cstdint>

class QWidget;

namespace duetcast_test {
class TransportLink;
}

inline constexpr uint32_t kDuetcastTestHooksVersion = 3;

struct DuetcastTestHooks {
	uint32_t version;
	size_t size; // sizeof(DuetcastTestHooks) of the module that filled the table

	// The receiver's fan-out functions; wrap them in a FrameHandler to feed a transport's output
	// into the remote source.
	void (*on_remote_video_frame)(korvan::EncodedFrame frame);
	void (*on_remote_audio_frame)(korvan::EncodedFrame frame);
	RemoteDecoderStats (*remote_decoder_stats)();

	// Version 2. The control dock as build_dock builds it, but not handed to the OBS frontend
	// (headless libobs has none): the caller owns the widget. Needs a QApplication.
	QWidget *(*create_dock_widget)();

	// Version 3. Two of the module's transports linked to each other (harness/transport-link.hpp).
	duetcast_test::TransportLink *(*start_transport_link)();
	bool (*transport_link_stopped)(duetcast_test::TransportLink *link, int timeout_ms);
	void (*finish_transport_link)(duetcast_test::TransportLink *link);
};

// The symbol the harness looks up in the loaded module.
inline constexpr const char *kDuetcastTestHooksSymbol = "korvan_duetcast_test_hooks";
using DuetcastTestHooksFunction = const DuetcastTestHooks *(*)();
